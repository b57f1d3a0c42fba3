// The program's settings object as the dialogs and the registration see it:
// every read and change under the object's lock, save writing the file.
#pragma once
#ifdef HAVE_BMR_DIALOGS
#include <string>

#include "bmr/dialogs/dialog_settings.hpp"
#include "bmr/program/winpe_settings.hpp"

namespace bmr {

class winpe_dialog_settings : public dialog_settings {
 public:
  explicit winpe_dialog_settings(winpe_settings& settings) : s_(settings) {}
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

// The winpe_service method's registration: no boxes, the server's text returned.
std::string register_without_boxes(const std::string& management, const std::string& code, winpe_settings* settings);

}  // namespace bmr
#endif
