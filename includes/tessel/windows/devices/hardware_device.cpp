#include "tessel/windows/devices/hardware_device.hpp"

#include <filesystem>

#include "platform/errors.hpp"
#include "platform/host/host_profile.hpp"
#include "platform/registry/registry_api.hpp"
#include "platform/setupapi/device_tree.hpp"
#include "platform/utf.hpp"
#include "tessel/windows/registry.hpp"

namespace tessel::windows {
namespace {

namespace pd = platform::devices;
using platform::DWORD;

constexpr std::size_t max_path = 260;

// Reads a property with the short-buffer protocol: the first buffer of the
// given size, grown to what the platform asks for while the property has the
// expected type. Empty on any other failure.
bool read_property(const std::wstring& machine, const std::wstring& id, DWORD property, DWORD expected_type,
                   DWORD first_size, std::vector<std::uint8_t>& data) {
  data.assign(first_size, 0);
  for (;;) {
    DWORD type = 0, required = 0;
    DWORD e = pd::get_device_property(machine, id, property, &type, data.data(), static_cast<DWORD>(data.size()),
                                      &required);
    if (e == platform::ERROR_SUCCESS) {
      data.resize(std::min<std::size_t>(required, data.size()));
      return true;
    }
    platform::SetLastError(e);
    if (e != platform::ERROR_INSUFFICIENT_BUFFER || type != expected_type || required <= data.size()) return false;
    data.assign(required, 0);
  }
}

std::vector<std::wstring> utf16_items(const std::vector<std::uint8_t>& data) {
  std::wstring text = platform::utf16le_to_wide(data.data(), data.size());
  std::vector<std::wstring> items;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find(L'\0', start);
    if (end == std::wstring::npos) end = text.size();
    if (end == start) break;
    items.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

}  // namespace

std::wstring get_device_registry_property(const std::wstring& machine, const std::wstring& id, std::uint32_t property) {
  std::vector<std::uint8_t> data;
  if (!read_property(machine, id, property, platform::REG_SZ, 1024, data)) return {};
  auto items = utf16_items(data);
  return items.empty() ? std::wstring() : items.front();
}

std::vector<std::wstring> get_device_registry_multi_property(const std::wstring& machine, const std::wstring& id,
                                                             std::uint32_t property) {
  std::vector<std::uint8_t> data;
  if (!read_property(machine, id, property, platform::REG_MULTI_SZ, 8192, data)) return {};
  return utf16_items(data);
}

std::wstring get_device_name(const std::wstring& machine, const std::wstring& id) {
  std::wstring name = get_device_registry_property(machine, id, pd::SPDRP_FRIENDLYNAME);
  return name.empty() ? get_device_registry_property(machine, id, pd::SPDRP_DEVICEDESC) : name;
}

hardware_device_ptr get_device_info(const std::wstring& machine, const std::wstring& id) {
  auto d = std::make_shared<hardware_device>();
  d->device_instance_id = id;
  DWORD status = 0, problem = 0;
  if (pd::get_device_status(machine, id, status, problem) == platform::ERROR_SUCCESS) {
    d->status = status;
    d->problem_number = problem;
  }
  d->hardware_ids = get_device_registry_multi_property(machine, id, pd::SPDRP_HARDWAREID);
  d->compatible_ids = get_device_registry_multi_property(machine, id, pd::SPDRP_COMPATIBLEIDS);
  d->description = get_device_name(machine, id);
  d->class_name = get_device_registry_property(machine, id, pd::SPDRP_CLASS);
  std::vector<std::uint8_t> number;
  if (read_property(machine, id, pd::SPDRP_UI_NUMBER, platform::REG_DWORD, 4, number) && number.size() == 4)
    d->ui_number = number[0] | (number[1] << 8) | (number[2] << 16) | (std::uint32_t(number[3]) << 24);
  if (!d->class_name.empty()) {
    d->class_guid = get_device_registry_property(machine, id, pd::SPDRP_CLASSGUID);
    d->manufacturer = get_device_registry_property(machine, id, pd::SPDRP_MFG);
    d->enumerator_name = get_device_registry_property(machine, id, pd::SPDRP_ENUMERATOR_NAME);
    d->physical_device_object_name = get_device_registry_property(machine, id, pd::SPDRP_PHYSICAL_DEVICE_OBJECT_NAME);
    std::vector<std::uint8_t> type;
    if (read_property(machine, id, pd::SPDRP_DEVTYPE, platform::REG_DWORD, 4, type) && type.size() == 4)
      d->device_type = std::to_wstring(type[0] | (type[1] << 8) | (type[2] << 16) | (std::uint32_t(type[3]) << 24));
    d->location_information = get_device_registry_property(machine, id, pd::SPDRP_LOCATION_INFORMATION);
    d->location_path = get_device_registry_property(machine, id, pd::SPDRP_LOCATION_PATHS);
    d->service_name = get_device_registry_property(machine, id, pd::SPDRP_SERVICE);
    d->driver_key = get_device_registry_property(machine, id, pd::SPDRP_DRIVER);
  }
  // The driver key's "InfPath" (the device's driver key, whatever its class).
  std::wstring driver = d->driver_key.empty() ? get_device_registry_property(machine, id, pd::SPDRP_DRIVER) : d->driver_key;
  if (!driver.empty()) {
    registry key(registry::read_only);
    if (key.open(L"SYSTEM\\CurrentControlSet\\Control\\Class\\" + driver)) {
      auto& v = key[L"InfPath"];
      if (v.exists() && v.type() == platform::REG_SZ) d->inf_path = std::wstring(v);
    }
  }
  std::wstring parent;
  if (pd::get_parent(machine, id, parent) == platform::ERROR_SUCCESS) d->parent_instance_id = parent;
  std::vector<std::wstring> children;
  if (pd::get_children(machine, id, children) == platform::ERROR_SUCCESS && !children.empty()) d->children = children;
  return d;
}

std::vector<hardware_device_ptr> get_devices(const std::wstring& machine, const std::wstring& class_name) {
  std::vector<hardware_device_ptr> result;
  DWORD first_error = platform::ERROR_SUCCESS;
  auto note = [&](DWORD e) {
    if (first_error == platform::ERROR_SUCCESS) first_error = e;
  };
  std::wstring guid;
  if (!class_name.empty()) {
    std::vector<std::wstring> guids;
    DWORD e = pd::class_guids_from_name(machine, class_name, guids);
    if (e != platform::ERROR_SUCCESS || guids.empty()) {
      platform::SetLastError(e != platform::ERROR_SUCCESS ? e : pd::ERROR_INVALID_CLASS);
      return result;
    }
    if (guids.size() > 1) note(platform::ERROR_INSUFFICIENT_BUFFER);
    guid = guids.front();
  }
  std::vector<std::wstring> ids;
  if (DWORD e = pd::present_devices(machine, guid, ids); e != platform::ERROR_SUCCESS) {
    platform::SetLastError(e);
    return result;
  }
  for (const auto& id : ids) result.push_back(get_device_info(machine, id));
  platform::SetLastError(first_error);
  return result;
}

bool remove_device(const std::wstring& machine, const std::wstring& id, bool& restart_needed) {
  bool restart = false;
  DWORD e = pd::remove_device(machine, id, restart);
  platform::SetLastError(e);
  if (e != platform::ERROR_SUCCESS) return false;
  if (restart) restart_needed = true;
  return true;
}

std::wstring get_device_interface_path(const std::wstring& machine, const std::wstring& id) {
  std::wstring path;
  DWORD e = pd::storage_port_interface(machine, id, path);
  platform::SetLastError(e);
  return e == platform::ERROR_SUCCESS ? path : std::wstring();
}

namespace {

// The absolute form of a path; empty when it is too long for the platform.
std::wstring full_path(const std::wstring& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(std::filesystem::path(platform::wide_to_utf8(path)), ec);
  if (ec) return {};
  std::wstring result = platform::utf8_to_wide(absolute.lexically_normal().string());
  return result.empty() || result.size() >= max_path ? std::wstring() : result;
}

}  // namespace

bool update_driver(const std::wstring& machine, const std::wstring& inf_path, const std::wstring& hardware_id) {
  if (!machine.empty() || hardware_id.empty()) return false;
  std::wstring inf = full_path(inf_path);
  std::error_code ec;
  if (inf.empty() || !std::filesystem::is_regular_file(std::filesystem::path(platform::wide_to_utf8(inf)), ec)) {
    platform::SetLastError(platform::ERROR_FILE_NOT_FOUND);
    return false;
  }
  // Loaded from the system folder by its full path, never by bare name.
  std::wstring module_path = platform::utf8_to_wide((platform::system_folder() / "newdev.dll").string());
  void* module = pd::load_library(module_path);
  if (module == nullptr) return false;
  auto update = reinterpret_cast<pd::update_driver_function>(
      pd::get_proc_address(module, "UpdateDriverForPlugAndPlayDevicesW"));
  bool result = false;
  if (update != nullptr) {
    platform::BOOL restart = 0;
    result = update(nullptr, hardware_id.c_str(), inf.c_str(), 1 /* INSTALLFLAG_FORCE */, &restart) != 0;
  }
  pd::free_library(module);
  return result;
}

bool install_root_device(std::wstring machine, std::wstring inf_path, std::wstring hardware_id) {
  if (!machine.empty() || inf_path.empty() || hardware_id.empty()) return false;
  std::wstring inf = full_path(inf_path);
  if (inf.empty() || hardware_id.size() > 255) return false;
  std::wstring guid, name;
  if (DWORD e = pd::inf_class(inf, guid, name); e != platform::ERROR_SUCCESS) {
    platform::SetLastError(e);
    return false;
  }
  std::wstring id;
  if (DWORD e = pd::register_root_device(name, guid, {hardware_id}, id); e != platform::ERROR_SUCCESS) {
    platform::SetLastError(e);
    return false;
  }
  if (update_driver(machine, inf_path, hardware_id)) return true;
  // A root device without its driver serves nothing: take it away again.
  DWORD error = platform::GetLastError();
  bool restart = false;
  pd::remove_device(L"", id, restart);
  platform::SetLastError(error);
  return false;
}

}  // namespace tessel::windows
