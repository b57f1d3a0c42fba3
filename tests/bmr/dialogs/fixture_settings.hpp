// Saved settings for dialog tests: a host name the dialogs may change, no
// registration, no language, every save accepted.
#pragma once
#include <string>

#include "bmr/dialogs/dialog_settings.hpp"

namespace bmr_test {

struct fixture_settings : bmr::dialog_settings {
  std::wstring host = L"MININT-1";
  std::wstring host_name() override { return host; }
  void set_host_name(const std::wstring& n) override { host = n; }
  std::string session_id() override { return ""; }
  std::string management() override { return ""; }
  int language_index() override { return 0; }
  void set_language_index(int) override {}
  bool is_keep() override { return false; }
  void set_keep(bool) override {}
  bool save() override { return true; }
  bool save_cleared(int) override { return true; }
  void set_registration(const bmr::registration_result&) override {}
  void clear_registration() override {}
};

}  // namespace bmr_test
