#include "common/network/network_settings.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <mutex>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "common/handlers/common_service_handler.hpp"
#include "platform/host/system_time.hpp"
#include "platform/utf.hpp"
#include "tessel/common/ntp_client.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/process.hpp"
#include "tessel/windows/registry.hpp"

namespace network {

namespace {

using tessel::windows::registry;

const wchar_t* const interfaces_key = L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";

std::mutex runner_lock;
command_runner& runner_slot() {
  static command_runner runner;
  return runner;
}

bool run_command_line(const std::wstring& command_line) {
  command_runner runner;
  {
    std::lock_guard g(runner_lock);
    runner = runner_slot();
  }
  if (runner) return runner(command_line);
  std::wstring output;
  return tessel::windows::process::exec_console_application_with_retry(command_line, output);
}

bool is_ipv4(const std::wstring& text) {
  in_addr a;
  return !text.empty() && inet_pton(AF_INET, platform::wide_to_utf8(text).c_str(), &a) == 1;
}

bool is_decimal(const std::wstring& text) {
  return !text.empty() && text.size() <= 9 &&
         std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; });
}

// The items that are dotted IPv4 texts; the others are logged and left out.
std::vector<std::wstring> checked(std::vector<std::wstring> items, const wchar_t* what) {
  std::vector<std::wstring> kept;
  for (auto& item : items) {
    if (is_ipv4(item)) {
      kept.push_back(std::move(item));
    } else {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR,
                                L"The %s (%s) is not a dotted IPv4 address; it is left out.", what, item);
    }
  }
  return kept;
}

// The command line "cmd.exe /C netsh ... name="<name>"<tail>".
std::wstring command(const wchar_t* prefix, const std::wstring& name, const std::wstring& tail) {
  return std::wstring(prefix) + L"\"" + name + L"\"" + tail;
}

// Opens the interface key (never made) for one registry step; false when
// the setting id cannot name a key below the interfaces or it is missing.
bool open_interface(registry& key, const std::wstring& setting_id) {
  if (setting_id.empty() || setting_id.find(L'\\') != std::wstring::npos || setting_id.find(L'/') != std::wstring::npos)
    return false;
  return key.open(std::wstring(interfaces_key) + L"\\" + setting_id);
}

bool list_holds(registry& key, const wchar_t* value, const std::wstring& item) {
  auto& v = key[value];
  const auto& items = v.multi_string_items();
  return v.exists() && std::find(items.begin(), items.end(), item) != items.end();
}

// Writes a list as REG_MULTI_SZ (an empty list is the single NUL).
void write_list(registry& key, const wchar_t* value, const std::vector<std::wstring>& items) {
  auto data = tessel::windows::reg_value::encode_multi_string(items);
  key[value].set(platform::REG_MULTI_SZ, data.data(), static_cast<platform::DWORD>(data.size()));
}

void append(registry& key, const wchar_t* value, const std::wstring& item) {
  auto& v = key[value];
  std::vector<std::wstring> items = v.exists() && v.is_multi_string() ? v.multi_string_items() : std::vector<std::wstring>{};
  items.push_back(item);
  write_list(key, value, items);
}

void clear(registry& key, const wchar_t* value) {
  if (key[value].exists()) write_list(key, value, {});
}

}  // namespace

void set_command_runner(command_runner runner) {
  std::lock_guard g(runner_lock);
  runner_slot() = std::move(runner);
}

bool reapply_interface_addresses(std::wstring setting_id, std::wstring name, std::vector<std::wstring> addresses,
                                 std::vector<std::wstring> masks, std::vector<std::wstring> dns_servers,
                                 std::vector<std::wstring> gateways, std::wstring gateway_metric,
                                 std::vector<std::wstring> wins_servers, bool restore_dhcp) {
  // What goes into a command line is checked before anything runs.
  if (name.find(L'"') != std::wstring::npos) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR,
                              L"The connection name (%s) holds a double quote; the settings are not applied.", name);
    return false;
  }
  addresses = checked(std::move(addresses), L"address");
  masks = checked(std::move(masks), L"subnet mask");
  dns_servers = checked(std::move(dns_servers), L"DNS server");
  gateways = checked(std::move(gateways), L"gateway");
  wins_servers = checked(std::move(wins_servers), L"WINS server");
  if (!gateways.empty() && !is_decimal(gateway_metric)) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR,
                              L"The gateway metric (%s) is not a decimal number; the settings are not applied.",
                              gateway_metric);
    return false;
  }

  const bool vista = tessel::windows::is_windows_version_or_greater(6, 0, 0);
  const bool seven = tessel::windows::is_windows_version_or_greater(6, 1, 0);
  const std::wstring addr = vista ? L"address=" : L"addr=";
  // Every command runs, a failed one too; the result says whether all did.
  bool applied = true;
  auto run = [&applied](const std::wstring& command_line) {
    if (!run_command_line(command_line)) applied = false;
  };

  // 1. Addresses.
  if (addresses.empty() || masks.empty()) {
    if (restore_dhcp) run(command(L"cmd.exe /C netsh interface ip set address name=", name, L" source=dhcp"));
  } else if (addresses.size() != masks.size()) {
    return false;
  } else {
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      if (i == 0)
        run(command(L"cmd.exe /C netsh interface ip set address name=", name,
                    L" source=static " + addr + addresses[i] + L" mask=" + masks[i]));
      else
        run(command(L"cmd.exe /C netsh interface ip add address name=", name,
                    L" " + addr + addresses[i] + L" mask=" + masks[i]));
      registry key;
      if (!open_interface(key, setting_id)) continue;
      if (i == 0) {
        if (key[L"IPAddress"].exists()) {
          clear(key, L"IPAddress");
          clear(key, L"SubnetMask");
        }
        key[L"EnableDHCP"] = platform::DWORD{0};
        append(key, L"IPAddress", addresses[0]);
        append(key, L"SubnetMask", masks[0]);
      } else if (!list_holds(key, L"IPAddress", addresses[i])) {
        append(key, L"IPAddress", addresses[i]);
        append(key, L"SubnetMask", masks[i]);
      }
    }
  }

  // 2. Gateways.
  if (gateways.empty()) {
    if (restore_dhcp) {
      registry key;
      if (open_interface(key, setting_id) && key[L"DefaultGateway"].exists()) {
        clear(key, L"DefaultGateway");
        clear(key, L"DefaultGatewayMetric");
      }
    }
  } else {
    for (std::size_t i = 0; i < gateways.size(); ++i) {
      run(command(L"cmd.exe /C netsh interface ip add address name=", name,
                  L" gateway=" + gateways[i] + L" gwmetric=" + gateway_metric));
      registry key;
      if (!open_interface(key, setting_id)) continue;
      if (i == 0) {
        if (key[L"DefaultGateway"].exists()) {
          clear(key, L"DefaultGateway");
          clear(key, L"DefaultGatewayMetric");
        }
      } else if (list_holds(key, L"DefaultGateway", gateways[i])) {
        continue;
      }
      append(key, L"DefaultGateway", gateways[i]);
      append(key, L"DefaultGatewayMetric", gateway_metric);
    }
  }

  // 3. DNS servers.
  const wchar_t* set_dns = vista ? L"cmd.exe /C netsh interface ip set dnsserver name="
                                 : L"cmd.exe /C netsh interface ip set dns name=";
  const wchar_t* add_dns = vista ? L"cmd.exe /C netsh interface ip add dnsserver name="
                                 : L"cmd.exe /C netsh interface ip add dns name=";
  if (dns_servers.empty()) {
    if (restore_dhcp) run(command(set_dns, name, L" source=dhcp"));
  } else {
    run(command(set_dns, name, L" source=static " + addr + dns_servers[0] + L" register=PRIMARY"));
    for (std::size_t i = 1; i < dns_servers.size(); ++i)
      run(command(add_dns, name, L" " + addr + dns_servers[i] + L" index=" + std::to_wstring(i + 1)));
  }

  // 4. WINS servers.
  const wchar_t* set_wins = seven   ? L"cmd.exe /C netsh interface ip set winsservers name="
                            : vista ? L"cmd.exe /C netsh interface ip set winsserver name="
                                    : L"cmd.exe /C netsh interface ip set wins name=";
  const wchar_t* add_wins = seven   ? L"cmd.exe /C netsh interface ip add winsservers name="
                            : vista ? L"cmd.exe /C netsh interface ip add winsserver name="
                                    : L"cmd.exe /C netsh interface ip add wins name=";
  if (wins_servers.empty()) {
    if (restore_dhcp) run(command(set_wins, name, L" source=dhcp"));
  } else {
    run(command(set_wins, name, L" source=static " + addr + wins_servers[0]));
    for (std::size_t i = 1; i < wins_servers.size(); ++i)
      run(command(add_wins, name, L" " + addr + wins_servers[i] + L" index=2"));
  }
  return applied;
}

bool reapply_interface_addresses(std::wstring setting_id, std::wstring name, std::vector<std::string> addresses,
                                 std::vector<std::string> masks, std::vector<std::string> dns_servers,
                                 std::vector<std::string> gateways, std::wstring gateway_metric, bool restore_dhcp) {
  auto wide = [](const std::vector<std::string>& items) {
    std::vector<std::wstring> out;
    for (const auto& i : items)
      if (!i.empty()) out.push_back(tessel::to_wstring(i));
    return out;
  };
  return reapply_interface_addresses(std::move(setting_id), std::move(name), wide(addresses), wide(masks),
                                     wide(dns_servers), wide(gateways), std::move(gateway_metric), {}, restore_dhcp);
}

bool apply_network_settings(std::wstring setting_id, std::wstring name, std::vector<std::wstring> addresses,
                            std::vector<std::wstring> masks, std::vector<std::wstring> dns_servers,
                            std::vector<std::wstring> gateways, std::wstring gateway_metric,
                            std::vector<std::wstring> wins_servers) {
  return reapply_interface_addresses(std::move(setting_id), std::move(name), std::move(addresses), std::move(masks),
                                     std::move(dns_servers), std::move(gateways), std::move(gateway_metric),
                                     std::move(wins_servers), true);
}

void remove_orphan_addresses(std::vector<std::wstring> addresses, std::vector<std::wstring> online_setting_ids) {
  if (addresses.empty()) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"tbIPAddress is empty");
    return;
  }
  registry interfaces(registry::read_only);
  if (!interfaces.open(interfaces_key)) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"Open registry key error (%d)", platform::GetLastError());
    return;
  }
  if (!interfaces.refresh_subkeys()) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"Enumerate registry key error (%d)", platform::GetLastError());
    return;
  }
  std::vector<std::wstring> paths;
  for (std::size_t i = 0; i < interfaces.subkey_count(); ++i)
    paths.push_back(interfaces.subkey(static_cast<int>(i)).get_key_path());
  for (const auto& address : addresses) {
    for (const auto& path : paths) {
      const bool online = std::any_of(online_setting_ids.begin(), online_setting_ids.end(), [&](const std::wstring& id) {
        return !id.empty() && path.find(id) != std::wstring::npos;
      });
      if (online) {
        tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"Found online adapter (%s)\n", path);
        continue;
      }
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"Offline adapter (%s)\n", path);
      registry key;
      if (!key.open(path)) continue;
      auto& ip = key[L"IPAddress"];
      if (!ip.exists()) continue;
      auto items = ip.multi_string_items();
      for (std::size_t i = 0; i < items.size(); ++i) {
        tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"Offline IPAddress (%s)\n", items[i]);
        if (items[i] != address) continue;
        tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO,
                          L"Find and remove the duplicated and orphan ip address (%s) from the key (%s).\n", address,
                          path);
        auto masks = key[L"SubnetMask"].multi_string_items();
        items.erase(items.begin() + static_cast<long>(i));
        write_list(key, L"IPAddress", items);
        if (i < masks.size()) masks.erase(masks.begin() + static_cast<long>(i));
        write_list(key, L"SubnetMask", masks);
        break;
      }
    }
  }
}

void remove_orphan_addresses(std::vector<std::string> addresses, std::vector<std::wstring> online_setting_ids) {
  std::vector<std::wstring> wide;
  for (const auto& a : addresses) wide.push_back(tessel::to_wstring(a));
  remove_orphan_addresses(std::move(wide), std::move(online_setting_ids));
}

std::vector<time_server> default_time_servers() {
  std::vector<time_server> list;
  for (const char* host :
       {"0.us.pool.ntp.org", "1.us.pool.ntp.org", "2.us.pool.ntp.org", "3.us.pool.ntp.org", "time.google.com",
        "time1.google.com", "time2.google.com", "time3.google.com", "time4.google.com", "time.windows.com",
        "time-a-g.nist.gov", "time-b-g.nist.gov", "time-c-g.nist.gov", "time-d-g.nist.gov", "pool.ntp.org"})
    list.emplace_back(host, "ntp");
  return list;
}

void sync_time_from_ntp() { sync_time_from_ntp(default_time_servers()); }

bool time_sync_disabled() {
  registry key(registry::read_only);
  if (!key.open(server::settings_key)) return false;
  auto& disabled = key[L"DisableTimerSync"];
  return disabled.exists() && disabled.is_dword() && disabled.to_dword() != 0;
}

std::optional<std::pair<std::string, boost::posix_time::ptime>> set_clock_from_time_servers(
    const std::vector<time_server>& servers, const std::function<void(const std::string& host)>& unanswered) {
  for (const auto& [host, service] : servers) {
    boost::posix_time::ptime answer;
    try {
      answer = tessel::ntp_client::get_time(host, service);
    } catch (...) {
      unanswered(host);
      continue;
    }
    const auto date = answer.date();
    const auto time = answer.time_of_day();
    platform::SYSTEMTIME st{static_cast<platform::WORD>(date.year()),
                            static_cast<platform::WORD>(date.month().as_number()),
                            static_cast<platform::WORD>(date.day_of_week().as_number()),
                            static_cast<platform::WORD>(date.day()),
                            static_cast<platform::WORD>(time.hours()),
                            static_cast<platform::WORD>(time.minutes()),
                            static_cast<platform::WORD>(time.seconds()),
                            0};
    if (platform::SetSystemTime(st)) return std::make_pair(host, answer);
  }
  return std::nullopt;
}

void sync_time_from_ntp(const std::vector<time_server>& servers) {
  if (time_sync_disabled()) return;
  auto set = set_clock_from_time_servers(servers, [](const std::string& host) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING, L"Failed to get time from time server(%s).",
                      tessel::from_utf8(host));
  });
  if (set)
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Succeed to set time from time server(%s). UTC time (%s)",
                      tessel::from_utf8(set->first), tessel::from_utf8(boost::posix_time::to_simple_string(set->second)));
}

}  // namespace network
