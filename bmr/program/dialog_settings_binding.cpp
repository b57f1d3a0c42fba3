#include "bmr/program/dialog_settings_binding.hpp"

#ifdef HAVE_BMR_DIALOGS
#include "bmr/dialogs/registration.hpp"
#include "tessel/common/strings.hpp"

namespace bmr {

namespace {
// Holds the settings object's lock for a scope.
class held {
 public:
  explicit held(winpe_settings& s) : s_(s) { s_.lock(); }
  ~held() { s_.unlock(); }
  held(const held&) = delete;
  held& operator=(const held&) = delete;

 private:
  winpe_settings& s_;
};
}  // namespace

std::wstring winpe_dialog_settings::host_name() {
  held g(s_);
  return s_.host_name;
}
void winpe_dialog_settings::set_host_name(const std::wstring& name) {
  held g(s_);
  s_.host_name = name;
}
std::string winpe_dialog_settings::session_id() {
  held g(s_);
  return tessel::to_utf8(s_.session_id);
}
std::string winpe_dialog_settings::management() {
  held g(s_);
  return tessel::to_utf8(s_.management);
}
int winpe_dialog_settings::language_index() {
  held g(s_);
  return s_.language_index;
}
void winpe_dialog_settings::set_language_index(int index) {
  held g(s_);
  s_.language_index = index;
}
bool winpe_dialog_settings::is_keep() {
  held g(s_);
  return s_.is_keep;
}
void winpe_dialog_settings::set_keep(bool keep) {
  held g(s_);
  s_.is_keep = keep;
}
bool winpe_dialog_settings::save() {
  s_.save();  // under the object's own lock
  return true;
}
bool winpe_dialog_settings::save_cleared(int language_index) {
  winpe_settings cleared;
  {
    held g(s_);
    cleared.program_path = s_.program_path;
    cleared.free_space = s_.free_space;
  }
  cleared.is_keep = false;
  cleared.language_index = language_index;
  cleared.save();
  return true;
}
void winpe_dialog_settings::set_registration(const registration_result& r) {
  held g(s_);
  s_.session_id = tessel::from_utf8(r.session_id);
  s_.management = tessel::from_utf8(r.management);
  s_.client_id = tessel::from_utf8(r.client_id);
  s_.machine_id = tessel::from_utf8(r.machine_id);
  s_.mode = r.mode;
}
void winpe_dialog_settings::clear_registration() {
  held g(s_);
  s_.session_id.clear();
  s_.management.clear();
}

std::string register_without_boxes(const std::string& management, const std::string& code, winpe_settings* settings) {
  if (!settings) return {};
  winpe_dialog_settings view(*settings);
  std::string result;
  registration(view).register_to_management(management, code, result);
  return result;
}

}  // namespace bmr
#endif
