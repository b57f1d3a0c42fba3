#include "agent/vmware_removal.hpp"

#include <filesystem>

#include "agent/agent_action.hpp"
#include "platform/scm/service_manager.hpp"
#include "tessel/common/guid.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/process.hpp"
#include "tessel/windows/registry.hpp"
#include "tessel/windows/service.hpp"
#include "tessel/windows/wmi.hpp"
#include "platform/host_path.hpp"

namespace agent {

namespace fs = std::filesystem;
namespace scm = platform::scm;
using tessel::TRACE_LOG_LEVEL_ALWAYS;
using tessel::TRACE_LOG_LEVEL_ERROR;
using tessel::windows::registry;

namespace {

constexpr const wchar_t* uninstall_key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr const wchar_t* run_once_key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

bool removable_service(const tessel::windows::service& s) {
  if (s.get_service_type() & (scm::SERVICE_KERNEL_DRIVER | scm::SERVICE_FILE_SYSTEM_DRIVER)) return false;
  std::wstring display = s.get_display_name();
  if (display.find(L"VMware") != std::wstring::npos) return true;
  return tessel::to_lower(display) == L"gisvc";
}

// Stops and deletes the service's registration.
void remove_service(tessel::windows::service& s) {
  s.stop();
  auto manager = scm::OpenSCManagerW(L"", scm::SC_MANAGER_ALL_ACCESS);
  if (!manager) return;
  if (auto handle = scm::OpenServiceW(manager, s.get_name(), scm::DELETE_ACCESS)) {
    scm::DeleteService(handle);
    scm::CloseServiceHandle(handle);
  }
  scm::CloseServiceHandle(manager);
}

bool before_windows_10() {
  tessel::windows::operating_system system;
  return system.version.dwPlatformId != 2 || system.version.dwMajorVersion < 10;
}

std::wstring joined(const std::wstring& folder, const std::wstring& rest) {
  if (folder.empty()) return rest;
  return platform::wide_name(platform::host_path(folder) / platform::host_path(rest));
}

}  // namespace

std::wstring machine_manufacturer() {
  tessel::windows::wmi_services wmi;
  wmi.connect(L"CIMV2", L".", L"", L"");
  auto system = wmi.query_wmi_object(L"Win32_ComputerSystem");
  std::wstring text = static_cast<std::wstring>(system[L"Manufacturer"]);
  return tessel::to_lower(text);
}

void force_uninstall_vmware_tools(const std::wstring& install_location) {
  std::wstring packed, product;
  {
    registry products;
    if (!products.open(L"Installer\\Products", platform::HKEY_CLASSES_ROOT) || !products.refresh_subkeys()) return;
    for (std::size_t i = 0; i < products.subkey_count(); ++i) {
      auto& sub = products.subkey(static_cast<int>(i));
      auto& name = sub[L"ProductName"];
      if (!name.exists() || static_cast<std::wstring>(name) != L"VMware Tools") continue;
      packed = sub.get_key_name();
      std::wstring icon = sub[L"ProductIcon"];
      auto open = icon.find(L"\\{");
      if (open != std::wstring::npos) {
        auto close = icon.find(L"}\\", open + 2);
        if (close != std::wstring::npos) product = icon.substr(open + 2, close - open - 2);
      }
      break;
    }
  }
  if (packed.empty() || product.empty()) return;
  trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"Force uninstall vmware tools: %s", product.c_str());
  try {
    for (auto& s : tessel::windows::service::enumerate()) {
      if (!removable_service(s)) continue;
      trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"Remove service : %s", s.get_display_name().c_str());
      remove_service(s);
    }
  } catch (...) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"%s", current_exception_text().c_str());
  }
  tessel::windows::process::run_logged(
      L"Regsvr32 /s /u " +
          tessel::windows::process::quote_argument(joined(install_location, L"vmStatsProvider\\win64\\vmStatsProvider.dll")),
      UINT64_MAX);
  const bool old = before_windows_10();
  std::vector<std::wstring> classes = {L"Installer\\Features\\" + packed, L"Installer\\Products\\" + packed};
  if (old) classes.push_back(L"CLSID\\{D86ADE52-C4D9-4B98-AA0D-9B0C7F1EBBC8}");
  std::vector<std::wstring> machine = {
      L"SOFTWARE\\Classes\\Installer\\Features\\" + packed, L"SOFTWARE\\Classes\\Installer\\Products\\" + packed,
      L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18\\Products\\" + packed,
      std::wstring(uninstall_key) + L"\\{" + product + L"}", L"SOFTWARE\\VMware, Inc."};
  if (old) {
    machine.push_back(std::wstring(uninstall_key) + L"\\{9709436B-5A41-4946-8BE7-2AA433CAF108}");
    machine.push_back(std::wstring(uninstall_key) + L"\\{FE2F6A2C-196E-4210-9C04-2B1BC21F07EF}");
  }
  for (const auto& path : classes) {
    registry key;
    if (!key.open(path, platform::HKEY_CLASSES_ROOT)) continue;
    trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"Remove registry key : HKEY_CLASSES_ROOT\\%s", path.c_str());
    key.delete_key();
  }
  for (const auto& path : machine) {
    registry key;
    if (!key.open(path)) continue;
    trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"Remove registry key : HKEY_LOCAL_MACHINE\\%s", path.c_str());
    key.delete_key();
  }
  std::vector<std::wstring> folders;
  // Without an installation folder the first folder is relative and comes
  // to nothing; it is never joined to the current folder.
  if (!install_location.empty()) folders.push_back(install_location);
  auto env = [](const wchar_t* name) { return tessel::windows::get_environment_variable(name); };
  if (!env(L"ProgramFiles").empty()) folders.push_back(joined(env(L"ProgramFiles"), L"VMware"));
  if (!env(L"CommonProgramFiles").empty()) folders.push_back(joined(env(L"CommonProgramFiles"), L"VMware"));
  if (!env(L"ProgramData").empty())
    folders.push_back(joined(env(L"ProgramData"), L"Microsoft\\Windows\\Start Menu\\Programs\\VMware"));
  for (const auto& folder : folders) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(platform::host_path(folder), ec))) continue;
    trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"Remove folder : %s", folder.c_str());
    fs::remove_all(platform::host_path(folder), ec);
    if (ec) trace_log_located(TRACE_LOG_LEVEL_ERROR, L"%S", ec.message().c_str());
  }
}

void remove_vmware_tools() {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(platform::host_path(agent_file(L"dont_remove_vmware")), ec))) return;
  try {
    tessel::windows::com_init com;
    if (machine_manufacturer().find(L"vmware") != std::wstring::npos) return;
    std::wstring entry, location;
    {
      registry key;
      if (!key.open(uninstall_key) || !key.refresh_subkeys()) return;
      for (std::size_t i = 0; i < key.subkey_count(); ++i) {
        auto& sub = key.subkey(static_cast<int>(i));
        auto& name = sub[L"DisplayName"];
        if (!name.exists() || static_cast<std::wstring>(name) != L"VMware Tools") continue;
        entry = sub.get_key_name();
        auto& where = sub[L"InstallLocation"];
        if (where.exists()) location = static_cast<std::wstring>(where);
        break;
      }
    }
    if (entry.empty()) return;
    // The key name goes onto a command line: only a product code in braces.
    tessel::guid_ code;
    try {
      if (entry.size() != 38 || entry.front() != L'{' || entry.back() != L'}') throw std::invalid_argument("form");
      code = entry;
    } catch (...) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"The uninstall entry (%s) is not a product code.", entry.c_str());
      return;
    }
    const std::wstring now = system_tool(L"msiexec.exe") + L" /X" + entry + L" /quiet /norestart";
    const std::wstring later = system_tool(L"msiexec.exe") + L" /X" + entry + L" /passive /norestart";
    trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"Uninstall VMware Tools (%s)", now.c_str());
    const auto result = tessel::windows::process::run_logged(now, 300);
    trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"Result: \n%s", result.output.c_str());
    force_uninstall_vmware_tools(location);
    registry run_once;
    if (run_once.open(run_once_key)) run_once[L"!UninstallVMTools"].set_string(later.c_str());
    create_logs_folder();
  } catch (...) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"%s", current_exception_text().c_str());
  }
}

}  // namespace agent
