#include "bmr/program/settings_view.hpp"

#include "tessel/common/strings.hpp"

namespace bmr {

namespace {

struct held {
  explicit held(winpe_settings& s) : s_(s) { s_.lock(); }
  ~held() { s_.unlock(); }
  winpe_settings& s_;
};

}  // namespace

std::wstring settings_view::host_name() {
  held g(s_);
  return s_.host_name;
}
void settings_view::set_host_name(const std::wstring& name) {
  held g(s_);
  s_.host_name = name;
}
std::string settings_view::session_id() {
  held g(s_);
  return tessel::to_utf8(s_.session_id);
}
std::string settings_view::management() {
  held g(s_);
  return tessel::to_utf8(s_.management);
}
int settings_view::language_index() {
  held g(s_);
  return s_.language_index;
}
void settings_view::set_language_index(int index) {
  held g(s_);
  s_.language_index = index;
}
bool settings_view::is_keep() {
  held g(s_);
  return s_.is_keep;
}
void settings_view::set_keep(bool keep) {
  held g(s_);
  s_.is_keep = keep;
}
bool settings_view::save() {
  s_.save();
  return true;
}
bool settings_view::save_cleared(int language_index) {
  winpe_settings cleared;
  cleared.program_path = s_.program_path;
  cleared.free_space = s_.free_space;
  cleared.language_index = language_index;
  cleared.is_keep = false;
  cleared.save();
  return true;
}
void settings_view::set_registration(const registration_result& r) {
  held g(s_);
  s_.session_id = tessel::from_utf8(r.session_id);
  s_.management = tessel::from_utf8(r.management);
  s_.client_id = tessel::from_utf8(r.client_id);
  s_.machine_id = tessel::from_utf8(r.machine_id);
  s_.mode = r.mode;
}
void settings_view::clear_registration() {
  held g(s_);
  s_.session_id.clear();
  s_.management.clear();
  s_.client_id.clear();
  s_.machine_id.clear();
}

}  // namespace bmr
