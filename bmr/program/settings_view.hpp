// The dialogs' and the registration's view of the program's settings
// object: every read and change under the object's lock.
#pragma once
#include "bmr/dialogs/dialog_settings.hpp"
#include "bmr/program/winpe_settings.hpp"

namespace bmr {

class settings_view final : public dialog_settings {
 public:
  explicit settings_view(winpe_settings& s) : s_(s) {}
  std::wstring host_name() override;
  void set_host_name(const std::wstring& name) override;
  std::string session_id() override;
  std::string management() override;
  int language_index() override;
  void set_language_index(int index) override;
  bool is_keep() override;
  void set_keep(bool keep) override;
  bool save() override;
  bool save_cleared(int language_index) override;
  void set_registration(const registration_result& r) override;
  void clear_registration() override;

 private:
  winpe_settings& s_;
};

}  // namespace bmr
