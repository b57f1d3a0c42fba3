#include "bmr/program/dialog_machine.hpp"

#ifdef HAVE_BMR_DIALOGS
#include <cstdint>
#include <cwctype>

#include "bmr/dialogs/device_mgmt_dialog.hpp"
#include "bmr/dialogs/mgmt_dialog.hpp"
#include "bmr/dialogs/net_dialog.hpp"
#include "bmr/dialogs/system_device_catalog.hpp"
#include "common/network/network_settings.hpp"
#include "platform/host/host_profile.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/network_adapter.hpp"
#include "tessel/windows/process.hpp"
#include "tessel/windows/storage/local_storage.hpp"
#include "tessel/windows/storage/storage.hpp"
#include "platform/host_path.hpp"

namespace bmr {

using tessel::windows::process;

namespace {

std::shared_ptr<adapter_config_entry> config_of(tessel::windows::network::adapter& a) {
  try {
    auto c = a.get_adapter_config();
    if (!c) return nullptr;
    auto e = std::make_shared<adapter_config_entry>();
    e->index = c->index();
    e->mac_address = c->mac_address();
    e->ip_enabled = c->ip_enabled();
    e->dhcp_enabled = c->dhcp_enabled();
    e->ip_address = c->ip_address();
    e->ip_subnet = c->ip_subnet();
    e->default_ip_gateway = c->default_ip_gateway();
    e->dns_server_search_order = c->dns_server_search_order();
    e->setting_id = c->setting_id();
    return e;
  } catch (const std::exception& ex) {
    // An adapter whose configuration cannot be read is not offered.
    tessel::trace_log(1, L"Reading an adapter's configuration failed: %S", ex.what());
    return nullptr;
  }
}

}  // namespace

// The WMI and storage queries need COM on the calling thread (the GUI
// thread has none of its own).
std::vector<adapter_entry> system_network::adapters() {
  tessel::windows::com_init com;
  std::vector<adapter_entry> out;
  for (const auto& a : tessel::windows::network::get_network_adapters(L"", L"", L"")) {
    adapter_entry e;
    e.physical_adapter = a->physical_adapter();
    e.net_enabled = e.physical_adapter && a->net_enabled();
    e.net_connection_id = a->net_connection_id();
    e.description = a->description();
    e.mac_address = a->mac_address();
    if (e.physical_adapter && e.net_enabled) e.config = config_of(*a);
    out.push_back(std::move(e));
  }
  return out;
}

std::shared_ptr<adapter_config_entry> system_network::read_config(const adapter_entry& adapter) {
  tessel::windows::com_init com;
  try {
    for (const auto& a : tessel::windows::network::get_network_adapters(L"", L"", L""))
      if (a->mac_address() == adapter.mac_address) return config_of(*a);
  } catch (const std::exception& ex) {
    tessel::trace_log(1, L"Listing the network adapters failed: %S", ex.what());
  }
  return nullptr;
}

bool system_network::apply_network_settings(const std::wstring& setting_id, const std::wstring& connection_id,
                                            const std::vector<std::wstring>& addresses,
                                            const std::vector<std::wstring>& masks,
                                            const std::vector<std::wstring>& dns_servers,
                                            const std::vector<std::wstring>& gateways, const std::wstring& gateway_metric,
                                            const std::vector<std::wstring>& wins_servers) {
  return network::apply_network_settings(setting_id, connection_id, addresses, masks, dns_servers, gateways,
                                         gateway_metric, wins_servers);
}

bool system_network::run_command(const std::wstring& command) {
  std::wstring output;
  return process::exec_console_application_with_retry(command, output);
}

void system_network::record(const network_record& entry) {
  settings_.lock();
  settings_.network_table[entry.mac] = {entry.mac, entry.addresses, entry.masks, entry.dns_servers, entry.gateways};
  settings_.unlock();
}

std::wstring system_main::computer_name() {
  auto name = tessel::windows::get_computer_name();
  return name.size() > 15 ? std::wstring() : name;  // no room for more than 15 and the terminator
}

int system_main::native_architecture() {
  platform::SYSTEM_INFO info{};
  platform::GetNativeSystemInfo(info);
  return info.wProcessorArchitecture;
}

bool system_main::services_beside_program() {
  std::error_code ec;
  return std::filesystem::exists(folder_ / "Velmor.exe", ec) || std::filesystem::exists(folder_ / "Ferrow.exe", ec);
}

// The drive of the Windows folder (this machine's folders are native paths,
// so the drive is the one the disk table names as the system drive).
bool system_main::installed_kit() {
  const auto windows = tessel::windows::system_drive_letter();
  if (windows.empty()) return false;
  tessel::windows::com_init com;
  try {
    auto storage = tessel::windows::storage::get(L"", L"", L"");
    if (!storage) return false;
    for (const auto& disk : storage->get_disks()) {
      if (!disk->is_boot()) continue;
      for (const auto& volume : storage->get_volumes(disk->number())) {
        auto letter = volume->drive_letter();
        if (!letter.empty() && std::towupper(letter[0]) == std::towupper(windows[0])) return true;
      }
    }
  } catch (const std::exception& ex) {
    tessel::trace_log(1, L"The storage query failed: %S", ex.what());
  }
  return false;
}

bool system_main::is_winpe() { return tessel::windows::is_winpe(); }

std::wstring system_main::system_tool(const wchar_t* name) { return tessel::windows::get_system_tool(name); }

std::wstring system_main::run(const std::wstring& command) {
  return process::run_logged(command, UINT64_MAX).failure();  // no time limit
}

void system_main::suspend_logon_processes() {
  for (const auto& p : process::find_by_name(L"winlogon.exe")) {
    tessel::trace_log(-1, L"Initializing ....");
    tessel::trace_log(10, L"Suspend process (%u)", static_cast<unsigned>(p->id));
    process::suspend(p->id);
  }
}

std::wstring system_main::start_command_prompt() {
  if (process::start(L"cmd.exe")) return {};
  return tessel::windows::command_result::not_started(platform::GetLastError()).failure();
}

void system_main::registration_tool(platform::ui::dialog& parent) {
  CMgmtDlg dlg(view_, &parent);
  dlg.do_modal();
}

void system_main::network_settings(platform::ui::dialog& parent) {
  CNetDlg dlg(network_, &parent);
  dlg.do_modal();
}

void system_main::devices_management(platform::ui::dialog& parent) {
  system_device_catalog catalog;
  CDeviceMgmtDlg dlg(catalog, &parent);
  dlg.do_modal();
}

}  // namespace bmr
#endif
