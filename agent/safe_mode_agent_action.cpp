#include "agent/safe_mode_agent_action.hpp"

#include <filesystem>

#include "agent/driver_packages.hpp"
#include "agent/network_adapters.hpp"
#include "common/network/network_settings.hpp"
#include "agent/resources.hpp"
#include "agent/storage_repair.hpp"
#include "agent/system_cleanup.hpp"
#include "agent/vmware_removal.hpp"
#include "platform/durable_file.hpp"
#include "platform/errors.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/files.hpp"
#include "tessel/windows/process.hpp"
#include "tessel/windows/registry.hpp"
#include "tessel/windows/service.hpp"
#include "platform/host_path.hpp"

namespace agent {

namespace fs = std::filesystem;
using tessel::TRACE_LOG_LEVEL_ALWAYS;
using tessel::TRACE_LOG_LEVEL_ERROR;
using tessel::windows::registry;

namespace {

constexpr const wchar_t* orvane = L"Software\\Orvane";

bool flag_set(const wchar_t* name) {
  registry key;
  if (!key.open(orvane)) return false;
  auto& value = key[name];
  return value.exists() && value.to_dword() != 0;
}

void remove_flag(const wchar_t* name) {
  registry key;
  if (!key.open(orvane)) return;
  auto& value = key[name];
  if (value.exists()) value.remove();
}

}  // namespace

bool is_driver_package_force() { return flag_set(L"DriverPackageForce"); }
bool is_auto_reboot_disabled() { return flag_set(L"DisableAutoReboot"); }
void remove_disable_auto_reboot() { remove_flag(L"DisableAutoReboot"); }
void remove_driver_package_force() { remove_flag(L"DriverPackageForce"); }
void remove_force_normal_boot() { remove_flag(L"ForceNormalBoot"); }

safe_boot_network_service::safe_boot_network_service(const std::wstring& service_name)
    : key_path(L"SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Network\\" + service_name),
      marker(L"SafeBootNetworkAdded_" + service_name) {
  {
    registry key;
    existed = key.open(key_path) && !flag_set(marker.c_str());
  }
  if (!existed) {
    {
      registry agent(registry::create);
      if (agent.open(orvane)) agent[marker].set_dword(1);
    }
    registry key(registry::create);
    if (key.open(key_path)) key[L""].set_string(L"Service");
  }
  try {
    auto service = tessel::windows::service::get_service(service_name);
    if (!service.start()) throw std::runtime_error("not started");
  } catch (...) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Failed to start service (%s).", service_name.c_str());
  }
}

safe_boot_network_service::~safe_boot_network_service() {
  if (existed) return;
  try {
    registry key;
    if (key.open(key_path)) key.delete_key();
    if (!registry().open(key_path)) remove_flag(marker.c_str());
  } catch (...) {
  }
}

safe_mode_agent_action::safe_mode_agent_action(const operating_system& system)
    : agent_action(system), _msiserver(L"msiserver") {}

void safe_mode_agent_action::run() {
  guarded_step(L"driver packages", [] { install_driver_packages(); });
  guarded_step(L"agent.cmd", [] { run_agent_script(L"agent.cmd"); });
  guarded_step(L"firewall", [] { enable_remote_desktop_rules(); });
  guarded_step(L"network adapters", [] { configure_network_adapters(); });
  guarded_step(L"time", [] { network::sync_time_from_ntp(); });
  guarded_step(L"volume journals", [] { disable_volume_journals(); });
  guarded_step(L"client jobs folder", [] { remove_client_jobs_folder(); });
  guarded_step(L"run-safe.cmd", [] {
    const std::wstring script = agent_file(L"run-safe.cmd");
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(platform::host_path(script), ec))) extract_binary_resource(L"BINARIES", 103, script);
    run_agent_script(L"run-safe.cmd");
  });
  guarded_step(L"storage repair", [] { repair_storage(); });
  guarded_step(L"backup keys", [] {
    tessel::windows::reg_native_edit native;
    for (const wchar_t* key : {L"SYSTEM\\CurrentControlSet\\Control\\SafeBoot_", L"SYSTEM\\CurrentControlSet\\Services_",
                               L"SYSTEM\\MountedDevices_"})
      native.delete_tree(platform::HKEY_LOCAL_MACHINE, key);
  });
  guarded_step(L"VMware Tools removal", [] { remove_vmware_tools(); });
  // The restart is decided now, from the value and the marker as they are
  // before the next steps change them, and requested once they are done.
  bool restart = true;
  guarded_step(L"restart decision", [&] {
    std::error_code ec;
    if (is_auto_reboot_disabled() || fs::exists(fs::symlink_status(platform::host_path(agent_file(L"disable_auto_reboot")), ec))) {
      restart = false;
      trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"Disabled auto system reboot.");
    }
  });
  guarded_step(L"flags", [] {
    remove_disable_auto_reboot();
    remove_driver_package_force();
    remove_force_normal_boot();
  });
  guarded_step(L"client identity", [] { reset_client_identity(); });
  guarded_step(L"safe boot", [this] {
    if (remove_safe_boot(_system)) {
      if (!platform::replace_file_contents(platform::host_path(agent_file(L"disable_auto_reboot")), "disable_auto_reboot"))
        trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Unable to write (%s).", agent_file(L"disable_auto_reboot").c_str());
    }
  });
  guarded_step(L"log copy", [] { create_logs_folder(); });
  if (!restart) return;
  guarded_step(L"restart", [] {
    if (tessel::windows::shutdown_system(L"agent - auto system reboot.", 5)) {
      trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"Succeeded to shutdown system.");
    } else {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Unable to shutdown system (%d).", platform::GetLastError());
      trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"shutdown -r -f -t 5");
      tessel::windows::process::start(L"shutdown -r -f -t 5");
    }
    create_logs_folder();
  });
}

}  // namespace agent
