#include "tessel/windows/storage/win32_storage.hpp"

#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/wmi_detail.hpp"

namespace tessel::windows {

using platform::FAILED;
using platform::S_OK;
using platform::SUCCEEDED;
using wmi_detail::traced;

namespace {

template <class T>
std::vector<std::shared_ptr<T>> wrap_all(const std::vector<wmi_object>& objects) {
  std::vector<std::shared_ptr<T>> out;
  out.reserve(objects.size());
  for (auto& o : objects) out.push_back(std::make_shared<T>(o));
  return out;
}

// Runs a method of the volume's class; true when it ran and returned 0.
bool call_volume_method(wmi_object& object, const wchar_t* method, const wmi_object& in) {
  wmi_object out;
  std::uint32_t return_value = 0;
  std::wstring text;
  HRESULT hr = object.exec_method(method, in, out, return_value, text);
  if (FAILED(hr) || return_value != 0) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Error (%d) - (0x%08X)", return_value, static_cast<std::uint32_t>(hr));
    return false;
  }
  return true;
}

}  // namespace

bool win32_volume::mount() {
  HRESULT hr = S_OK;
  trace_scope scope(L"win32_volume::mount", traced(hr));
  wmi_object in;
  _object.get_input_parameters(L"Mount", in);
  return call_volume_method(_object, L"Mount", in);
}

bool win32_volume::dismount(bool force, bool permanent) {
  HRESULT hr = S_OK;
  trace_scope scope(L"win32_volume::dismount", traced(hr));
  wmi_object in;
  _object.get_input_parameters(L"Dismount", in);
  in.set_parameter(L"Force", force);
  in.set_parameter(L"Permanent", permanent);
  return call_volume_method(_object, L"Dismount", in);
}

std::vector<std::shared_ptr<win32_directory>> win32_volume::get_mount_points() {
  return wrap_all<win32_directory>(_object.get_relateds(L"Win32_Directory", L"Win32_MountPoint"));
}

win32_storage::win32_storage(std::wstring host, std::wstring domain, std::wstring user, std::wstring password) {
  HRESULT hr = S_OK;
  trace_scope scope(L"win32_storage::win32_storage", traced(hr));
  wmi_services root;
  if (host.empty())
    root.connect(L"", L".", L"", L"", L"");
  else
    root.connect(L"", host, domain, user, password);
  hr = root.open_namespace(L"CIMV2", _services);
}

win32_storage::win32_storage(wmi_services& root) {
  HRESULT hr = S_OK;
  trace_scope scope(L"win32_storage::win32_storage", traced(hr));
  hr = root.open_namespace(L"CIMV2", _services);
}

std::vector<std::shared_ptr<win32_disk_drive>> win32_storage::get_disk_drives() {
  if (use_cache && !_disk_drives.empty()) return _disk_drives;
  auto fresh = wrap_all<win32_disk_drive>(_services.query_wmi_objects(L"Win32_DiskDrive"));
  _disk_drives = fresh;
  return fresh;
}

std::shared_ptr<win32_disk_drive> win32_storage::get_disk_drive(std::int32_t index) {
  std::shared_ptr<win32_disk_drive> found;
  for (auto& o : _services.exec_query(wformat(L"Select * From Win32_DiskDrive Where Index=%d", index)))
    found = std::make_shared<win32_disk_drive>(o);
  return found;
}

std::vector<std::shared_ptr<win32_volume>> win32_storage::get_volumes() {
  if (use_cache && !_volumes.empty()) return _volumes;
  auto fresh = wrap_all<win32_volume>(_services.query_wmi_objects(L"Win32_Volume"));
  _volumes = fresh;
  return fresh;
}

std::shared_ptr<win32_volume> win32_storage::get_volume(std::wstring volume_path) {
  // Only the volume GUID path form is asked for; its text goes into the
  // query through the WQL escaper, so no character of it changes the query.
  if (volume_path.rfind(L"\\\\?\\", 0) != 0) return {};
  if (!volume_path.empty() && volume_path.back() == L'\\') volume_path.pop_back();
  std::wstring device_id = volume_path + L"\\";
  std::shared_ptr<win32_volume> found;
  try {
    for (auto& o : _services.exec_query(wformat(L"Select * from Win32_Volume where DeviceID = '%s'", wql_escape(device_id))))
      found = std::make_shared<win32_volume>(o);
  } catch (const wmi_exception&) {
    return {};
  }
  return found;
}

void win32_storage::clear_cache() {
  use_cache = false;
  _volumes.clear();
  _disk_drives.clear();
}

}  // namespace tessel::windows
