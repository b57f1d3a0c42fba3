#include "tessel/windows/devices/device_driver.hpp"

#include <filesystem>

#include "platform/errors.hpp"
#include "platform/host/host_profile.hpp"
#include "platform/setupapi/device_classes.hpp"
#include "platform/setupapi/device_tree.hpp"
#include "platform/setupapi/inf_signature.hpp"
#include "platform/utf.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/devices/hardware_device.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/inf/setup_inf_file.hpp"
#include "tessel/windows/registry.hpp"
#include "platform/host_path.hpp"

namespace tessel::windows {

namespace {

namespace pd = platform::devices;

// A driver-key value when it is a string of at most 520 bytes.
std::wstring string_value(registry& key, const wchar_t* name) {
  auto& v = key[name];
  if (!v.exists() || !v.is_string()) return {};
  std::wstring text = v;
  if ((text.size() + 1) * 2 > 520) return {};
  return text;
}

bool local(const std::wstring& machine) {
  std::wstring name = machine;
  while (!name.empty() && name[0] == L'\\') name.erase(0, 1);
  return name.empty() || name == L"." || iequals(name, L"localhost");
}

std::wstring from_utf16(const char16_t* text) {
  std::wstring out;
  for (; *text; ++text) out += static_cast<wchar_t>(*text);
  return out;
}

// The INF of the driver key: its InfPath in the Windows folder's INF folder,
// or the path itself when it is absolute.
std::filesystem::path inf_location(const std::wstring& inf_path) {
  std::filesystem::path p(platform::wide_to_utf8(inf_path));
  if (p.is_absolute()) return p;
  return platform::windows_folder() / "INF" / p;
}

}  // namespace

std::vector<device_class_ptr> get_device_classes(const std::wstring& machine) {
  std::vector<device_class_ptr> result;
  std::vector<pd::setup_class> classes;
  platform::DWORD error = pd::list_setup_classes(machine, classes);
  if (error != platform::ERROR_SUCCESS) {
    platform::SetLastError(error);
    return result;
  }
  for (const auto& c : classes) {
    // What the fixed buffers of the setup calls hold.
    if (c.name.empty() || c.name.size() > 31 || c.description.empty()) continue;
    result.push_back(std::make_shared<device_class>(
        device_class{c.name, c.description.substr(0, 255), c.guid}));
  }
  platform::SetLastError(platform::ERROR_SUCCESS);
  return result;
}

bool DumpDeviceDriverFiles(const std::wstring& machine, const std::wstring& device_instance_id, driver_info& info) {
  // The current driver: the driver key's INF and install section.
  const std::wstring driver = get_device_registry_property(machine, device_instance_id, pd::SPDRP_DRIVER);
  registry key(registry::read_only);
  std::wstring inf_path, section;
  if (!driver.empty() && key.open(L"SYSTEM\\CurrentControlSet\\Control\\Class\\" + driver)) {
    inf_path = string_value(key, L"InfPath");
    section = string_value(key, L"InfSection");
  }
  setup_inf_file inf;
  const auto location = inf_path.empty() ? std::filesystem::path() : inf_location(inf_path);
  if (inf_path.empty() || section.empty() || !inf.load(platform::utf8_to_wide(location.string())) ||
      !inf.has_section(section)) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"DumpDeviceDriverFiles - FindCurrentDriver Error.");
    return false;
  }
  info.inf_file = platform::utf8_to_wide(location.string());
  info.inf_section = section;
  if (!local(machine)) return false;

  // The files of the install section, as the queue lists them.
  info.files.clear();
  const std::wstring system_root = platform::utf8_to_wide(platform::windows_folder().string());
  std::wstring architecture;
  try {
    architecture = operating_system().get_architecture();
  } catch (...) {
  }
  for (const auto& action : inf.get_section_actions(section, system_root, architecture, L"", L"")) {
    auto file = std::dynamic_pointer_cast<setup_inf_file::setup_action_file>(action);
    if (!file || file->refused) continue;
    auto f = std::make_shared<driver_file>();
    f->target = platform::wide_name(std::filesystem::path(platform::wide_to_utf8(file->target_folder)) /
                 platform::wide_to_utf8(file->target_name));
    f->source = platform::wide_name(std::filesystem::path(platform::wide_to_utf8(file->source_folder)) /
                 platform::wide_to_utf8(file->source_name));
    f->flags = file->copy_flags;
    info.files.push_back(f);
  }
  return true;
}

driver_info_ptr get_device_driver(const std::wstring& machine, const std::wstring& device_instance_id) {
  platform::DWORD status = 0, problem = 0;
  platform::DWORD error = pd::get_device_status(machine, device_instance_id, status, problem);
  if (error != platform::ERROR_SUCCESS) {
    platform::SetLastError(error);
    return nullptr;
  }
  auto info = std::make_shared<driver_info>();
  info->driver = get_device_registry_property(machine, device_instance_id, pd::SPDRP_DRIVER);
  info->service = get_device_registry_property(machine, device_instance_id, pd::SPDRP_SERVICE);
  if (!info->driver.empty()) {
    registry key(registry::read_only);
    if (key.open(L"SYSTEM\\CurrentControlSet\\Control\\Class\\" + info->driver)) {
      info->inf_path = string_value(key, L"InfPath");
      info->driver_version = string_value(key, L"DriverVersion");
      info->matching_device_id = string_value(key, L"MatchingDeviceId");
      info->driver_date = string_value(key, L"DriverDate");
    }
  }
  DumpDeviceDriverFiles(machine, device_instance_id, *info);
  if (!info->inf_file.empty()) {
    setup_inf_file inf;
    if (inf.load(info->inf_file)) {
      info->original_inf_name = platform::wide_name(std::filesystem::path(platform::wide_to_utf8(info->inf_file)).filename());
      info->original_catalog_name = inf.get_catalog_file();
    }
  }
  if (!info->original_catalog_name.empty()) {
    platform::SP_INF_SIGNER_INFO_V2_W signer{};
    signer.cbSize = sizeof signer;
    if (platform::SetupVerifyInfFileW(info->inf_file.c_str(), nullptr, &signer)) {
      info->signer_catalog = from_utf16(signer.CatalogFile);
      info->digital_signer = from_utf16(signer.DigitalSigner);
      info->signer_version = from_utf16(signer.DigitalSignerVersion);
    }
  }
  platform::SetLastError(platform::ERROR_SUCCESS);
  return info;
}

const std::vector<device_exclusion>& device_exclusions() {
  static const std::vector<device_exclusion> table = {
      {L"LegacyDriver", {L"LegacyDriver"}}, {L"Volume", {L"Volume"}},      {L"System", {L"Root"}},
      {L"Net", {L"Root", L"SW", L"SWD"}},   {L"SCSIAdapter", {L"Root"}},   {L"Display", {L"Root"}},
      {L"Processor", {L"Processor"}},
  };
  return table;
}

bool is_excluded_device(const std::wstring& device_class, const std::wstring& class_name,
                        const std::wstring& enumerator_name) {
  for (const auto& e : device_exclusions()) {
    if (!iequals(e.device_class, device_class)) continue;
    for (const wchar_t* n : e.names)
      if (iequals(n, class_name) || iequals(n, enumerator_name)) return true;
  }
  return false;
}

}  // namespace tessel::windows
