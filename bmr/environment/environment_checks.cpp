#include "bmr/environment/environment_checks.hpp"

#include <map>

#include "bmr/dialogs/resource.hpp"
#include "bmr/dialogs/strings.hpp"
#include "platform/errors.hpp"
#include "platform/ui/host.hpp"
#include "platform/ui/ui_types.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/devices/device_driver.hpp"
#include "tessel/windows/devices/hardware_device.hpp"
#include "tessel/windows/wmi.hpp"

namespace bmr {

namespace {

void show_box(const std::wstring& text) { platform::ui::show_message_box(nullptr, text, platform::ui::MB_OK, {}); }

// Class GUID texts compared as GUIDs: letter case and braces aside.
std::wstring guid_key(std::wstring text) {
  if (!text.empty() && text.front() == L'{') text.erase(0, 1);
  if (!text.empty() && text.back() == L'}') text.pop_back();
  tessel::to_lower(text);
  return text;
}

}  // namespace

int initialize_network(const initialize_network_entry& entry) {
  if (!entry) return static_cast<int>(platform::GetLastError());
  const std::uint32_t result = entry(nullptr, nullptr, L"", 5);
  if (result == 0) return 0;
  show_box(tessel::wformat(L"Initialize failed: 0x%08x", result));
  return static_cast<int>(result);
}

device_check check_device_classes() {
  device_check seen;
  std::map<std::wstring, bool*, std::less<>> counted = {
      {L"usbdevice", &seen.usb_device}, {L"hdc", &seen.hdc},     {L"net", &seen.net},
      {L"diskdrive", &seen.disk_drive}, {L"scsiadapter", &seen.scsi_adapter}, {L"unknown", &seen.unknown}};
  const auto classes = tessel::windows::get_device_classes(L"");
  const auto devices = tessel::windows::get_devices(L"", L"");
  for (const auto& c : classes) {
    std::wstring name = c->name;
    tessel::to_lower(name);
    auto slot = counted.find(name);
    if (slot == counted.end() || *slot->second) continue;
    for (const auto& d : devices) {
      if (guid_key(d->class_guid) != guid_key(c->guid)) continue;
      if (tessel::windows::is_excluded_device(c->name, d->class_name, d->enumerator_name)) continue;
      *slot->second = true;
      break;
    }
  }
  return seen;
}

bool check_device_drivers() { return check_device_classes().passed(); }

std::optional<memory_check> measure_memory(bool kit) {
  memory_check m;
  m.threshold_mib = kit ? 1024 : 2048;
  m.string_id = kit ? res::IDS_LOW_MEMORY_1GB : res::IDS_LOW_MEMORY_2GB;
  try {
    tessel::windows::com_init com;
    tessel::windows::wmi_services root, cimv2;
    root.connect(L"", L".", L"", L"", L"");
    root.open_namespace(L"CIMV2", cimv2);
    auto system = cimv2.query_wmi_object(L"Win32_ComputerSystem");
    auto banks = cimv2.query_wmi_objects(L"Win32_PhysicalMemory");
    std::uint64_t bytes = 0;
    if (!banks.empty()) {
      for (auto& bank : banks) bytes += static_cast<std::uint64_t>(bank[L"Capacity"]);
    } else {
      bytes = static_cast<std::uint64_t>(system[L"TotalPhysicalMemory"]);
    }
    m.total_mib = bytes / 1048576;
    return m;
  } catch (const boost::exception& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s", tessel::get_diagnostic_message(&e));
  } catch (const std::exception& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s", tessel::from_utf8(e.what()));
  } catch (...) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Unknown Exception.");
  }
  return std::nullopt;
}

void check_memory(bool kit) {
  auto m = measure_memory(kit);
  if (m && m->low()) show_box(load_string(m->string_id));
}

}  // namespace bmr
