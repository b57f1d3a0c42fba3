#include <cstdint>
#include <filesystem>
#include <limits>

#include "common/offline_edit/bcd_edit.hpp"
#include "common/offline_edit/reg_hive_edit.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/files/file_layer.hpp"
#include "platform/utf.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/process.hpp"
#include "platform/host_path.hpp"

namespace offline_edit {

using namespace platform;

namespace {

// Text that may stand as one argument of a command line.
bool plain_argument(const std::wstring& text) {
  for (wchar_t c : text)
    if (c == L'"' || c < 0x20 || c == 0x7F) return false;
  return true;
}

const wchar_t* const boot_manager = L"{9dea862c-5cdd-4e70-acc1-f32b344d4795}";

std::wstring lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

}  // namespace

bool bcd_edit_cli::run(std::vector<std::wstring> arguments) {
  if (!plain_argument(_store_file)) return false;
  for (const auto& a : arguments)
    if (!plain_argument(a)) return false;
  if (!_store_file.empty()) arguments.insert(arguments.begin(), {L"/store", _store_file});
  std::wstring command = tessel::windows::process::make_command_line(L"bcdedit", arguments);
  trace_log_located(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Command: %s", command);
  std::wstring output;
  bool ok = tessel::windows::process::exec_console_application_with_timeout(
      command, output, std::numeric_limits<std::uint64_t>::max());
  trace_log_located(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Result: %s\n%s", ok ? L"true" : L"false", output);
  return ok;
}

bool bcd_edit_cli::set_safe_mode(bool enable, bool dsrepair) {
  if (!enable) return run({L"/deletevalue", L"{default}", L"safeboot"});
  return run({L"/set", L"{default}", L"safeboot", dsrepair ? L"dsrepair" : L"network"});
}

bool bcd_edit_cli::set_boot_status_policy_option(bool set, int policy) {
  static const wchar_t* const policies[] = {L"displayallfailures", L"ignoreallfailures", L"ignoreshutdownfailures",
                                            L"ignorebootfailures"};
  if (!set) return run({L"/deletevalue", L"{default}", L"bootstatuspolicy"});
  if (policy < 0 || policy > 3) return false;
  return run({L"/set", L"{default}", L"bootstatuspolicy", policies[policy]});
}

bool bcd_edit_cli::set_detect_hal_option(bool detect) {
  return run({L"/set", L"{default}", L"detecthal", detect ? L"yes" : L"no"});
}

bool bcd_edit_cli::set_debug_settings(bool kernel_debugging, bool boot_debugging) {
  if (!run({L"/debug", L"{default}", kernel_debugging ? L"on" : L"off"})) return false;
  return run({L"/bootdebug", L"{bootmgr}", boot_debugging ? L"on" : L"off"});
}

bool bcd_edit_cli::set_boot_system_device(std::wstring volume, bool on_virtual_disk) {
  if (volume.empty()) return false;
  // The volume's NT device name, found before anything changes.
  std::wstring name;
  if (volume.rfind(L"\\\\?\\", 0) == 0) {
    if (volume.back() == L'\\') volume.pop_back();
    name = volume.substr(4);
  } else {
    name = volume.substr(0, 1) + L":";
  }
  wchar_t device[260];
  DWORD n = disks::QueryDosDeviceW(name.c_str(), device, 260);
  if (n == 0) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"QueryDosDeviceW(%s) failed ( 0x%08X ).", name,
                      static_cast<unsigned>(GetLastError()));
    return false;
  }
  std::wstring device_name(device);
  if (!plain_argument(device_name)) return false;
  if (!run({L"/deletevalue", L"{bootmgr}", L"path"})) return false;
  if (!run({L"/set", L"{bootmgr}", L"device", L"boot"})) return false;
  if (!run({L"/set", L"{default}", L"device", (on_virtual_disk ? L"hd_partition=" : L"partition=") + device_name}))
    return false;
  if (!on_virtual_disk && !run({L"/set", L"{default}", L"osdevice", L"partition=" + device_name})) return false;
  std::wstring path = _get_default_entry_path();
  // A firmware loader cannot start from BIOS: winload.efi becomes winload.exe.
  if (path.size() > 3 && lower(path.substr(path.size() - 3)) == L"efi") {
    path.replace(path.size() - 3, 3, L"exe");
    return run({L"/set", L"{default}", L"path", path});
  }
  return true;
}

bool bcd_edit_cli::add_driver_disabled_boot_entry(const std::wstring&) { return false; }
bool bcd_edit_cli::remove_driver_disabled_boot_entry(const std::wstring&) { return false; }

std::wstring bcd_edit_cli::_get_default_entry_path() {
  if (_store_file.empty()) return {};
  // The store's folder: a path on a volume keeps its backslashes.
  std::wstring folder = platform::files::is_volume_path(_store_file)
                            ? _store_file.substr(0, _store_file.find_last_of(L'\\') + 1)
                            : platform::wide_name(std::filesystem::path(wide_to_utf8(_store_file)).parent_path());
  reg_hive_edit editor(folder);
  auto read = [&](const std::wstring& key, DWORD& type, std::vector<BYTE>& data) {
    HKEY k = nullptr;
    if (editor.open_key(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    DWORD size = 0;
    LSTATUS st = editor.query_value(k, L"Element", nullptr, &type, nullptr, &size);
    if (st == ERROR_SUCCESS && size <= (1u << 16)) {
      data.resize(size);
      st = editor.query_value(k, L"Element", nullptr, &type, data.data(), &size);
      data.resize(std::min<std::size_t>(size, data.size()));
    } else if (st == ERROR_SUCCESS) {
      st = ERROR_INVALID_DATA;
    }
    editor.close_key(k);
    return st == ERROR_SUCCESS;
  };
  auto text = [](const std::vector<BYTE>& data) {
    std::wstring t = utf16le_to_wide(data.data(), data.size() & ~std::size_t(1));
    return t.substr(0, t.find(L'\0'));
  };
  const std::wstring manager = std::wstring(L"BCD\\Objects\\") + boot_manager + L"\\Elements\\";
  DWORD type = 0;
  std::vector<BYTE> data;
  std::wstring id;
  HKEY probe = nullptr;
  if (editor.open_key(HKEY_LOCAL_MACHINE, (manager + L"23000003").c_str(), 0, KEY_READ, &probe) == ERROR_SUCCESS) {
    editor.close_key(probe);
    if (read(manager + L"23000003", type, data) && (type == REG_SZ || type == REG_EXPAND_SZ)) id = text(data);
  } else if (read(manager + L"24000001", type, data) && type == REG_MULTI_SZ) {
    id = text(data);
  }
  if (id.empty()) return {};
  if (!read(L"BCD\\Objects\\" + id + L"\\Elements\\12000002", type, data)) return {};
  return text(data);
}

}  // namespace offline_edit
