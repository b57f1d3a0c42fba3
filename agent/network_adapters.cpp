#include "agent/network_adapters.hpp"

#include <filesystem>
#include <set>

#include "agent/agent_action.hpp"
#include "common/network/network_settings.hpp"
#include "idl/t_serialize_transport.hpp"
#include "platform/clock.hpp"
#include "quill_types.h"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/files.hpp"
#include "tessel/windows/network_adapter.hpp"
#include "tessel/windows/process.hpp"
#include "platform/host_path.hpp"

namespace agent {

namespace fs = std::filesystem;
namespace net = tessel::windows::network;
using tessel::TRACE_LOG_LEVEL_ALWAYS;
using tessel::TRACE_LOG_LEVEL_ERROR;
using tessel::TRACE_LOG_LEVEL_WARNING;

namespace {

bool eligible(const net::adapter_ptr& a, std::shared_ptr<net::adapter_config>& config) {
  config = a ? a->get_adapter_config() : nullptr;
  if (!config || !config->ip_enabled()) return false;
  std::wstring caption = config->caption();
  return tessel::to_lower(caption).find(L"loopback") == std::wstring::npos;
}

void log_adapter(const net::adapter_ptr& a, const std::shared_ptr<net::adapter_config>& c) {
  trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"Configure network settings :");
  trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"mac address :       %s", c->mac_address().c_str());
  trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"net connection id : %s", a->net_connection_id().c_str());
  trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"setting id :        %s", c->setting_id().c_str());
  trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"adapter name :      %s", a->name().c_str());
}

bool before_vista() {
  tessel::windows::operating_system system;
  return system.version.dwPlatformId != 2 || system.version.dwMajorVersion < 6;
}

}  // namespace

bool is_plain_mtu(const std::wstring& text) {
  return !text.empty() && text.size() <= 6 &&
         std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; });
}

void configure_network_adapters() {
  tessel::windows::com_init com;
  for (const auto& a : net::get_network_adapters(L"", L"", L"")) {
    std::shared_ptr<net::adapter_config> config;
    if (!eligible(a, config)) continue;
    if (config->dhcp_enabled()) {
      trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"Enabled DHCP on adapter '%s'.", a->name().c_str());
      continue;
    }
    log_adapter(a, config);
    network::reapply_interface_addresses(config->setting_id(), a->net_connection_id(), std::vector<std::wstring>{},
                                         std::vector<std::wstring>{}, std::vector<std::wstring>{},
                                         std::vector<std::wstring>{}, L"", std::vector<std::wstring>{}, true);
  }
}

void load_network_settings(const std::string& text, cloud::quill::network_settings& settings) {
  settings = ::deserialize_from_string<cloud::quill::network_settings>(text);
}

void apply_agent_network_settings() {
  const fs::path cfg = platform::host_path(agent_file(L"agent.cfg"));
  std::error_code ec;
  if (!fs::exists(cfg, ec)) return;
  tessel::windows::com_init com;
  auto adapters = net::get_network_adapters(L"", L"", L"");
  cloud::quill::network_settings settings;
  try {
    load_network_settings(tessel::windows::read_binary_file(platform::wide_name(cfg)), settings);
  } catch (...) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"agent.cfg cannot be read: %s", current_exception_text().c_str());
    return;
  }
  std::set<std::wstring> configured;
  if (before_vista()) {
    std::vector<std::wstring> online;
    for (const auto& a : adapters) {
      auto c = a ? a->get_adapter_config() : nullptr;
      if (c && c->ip_enabled() && !c->setting_id().empty()) online.push_back(c->setting_id());
    }
    for (const auto& info : settings.network_infos) {
      if (info.addresses.empty()) continue;
      std::vector<std::string> addresses;
      for (const auto& ip : info.addresses) addresses.push_back(ip.address);
      network::remove_orphan_addresses(addresses, online);
    }
  }
  adapters = net::get_network_adapters(L"", L"", L"");

  auto configure = [&](const net::adapter_ptr& a, const std::shared_ptr<net::adapter_config>& c,
                       const cloud::quill::network_info& info) {
    log_adapter(a, c);
    std::vector<std::string> addresses, masks;
    for (const auto& ip : info.addresses) {
      if (ip.address.empty()) continue;
      addresses.push_back(ip.address);
      masks.push_back(ip.subnet_mask);
    }
    network::reapply_interface_addresses(c->setting_id(), a->net_connection_id(), addresses, masks, info.dnss,
                                         info.gateways, L"0", info.is_dhcp_v4);
  };
  // Up to five attempts 30 s apart to find the adapter the test accepts;
  // each enumeration is kept, so that the MTU reaches the adapters as the
  // last one found them.
  auto find = [&](const std::function<bool(const std::wstring&)>& accept) {
    for (int attempt = 1; attempt <= 5; ++attempt) {
      adapters = net::get_network_adapters(L"", L"", L"");
      for (const auto& a : adapters) {
        std::shared_ptr<net::adapter_config> c;
        if (eligible(a, c) && accept(c->mac_address())) return std::make_pair(a, c);
      }
      trace_log_located(TRACE_LOG_LEVEL_WARNING, L"Configure network settings(%d)", attempt);
      if (attempt < 5) platform::current_clock().sleep_ms(30000);
    }
    return std::make_pair(net::adapter_ptr(), std::shared_ptr<net::adapter_config>());
  };
  for (const auto& info : settings.network_infos) {
    if (info.mac.empty()) continue;
    std::wstring mac = tessel::to_wstring(info.mac);
    auto [a, c] = find([&](std::wstring candidate) {
      std::wstring wanted = mac;
      return tessel::to_lower(candidate) == tessel::to_lower(wanted);
    });
    if (!a) continue;
    configured.insert(c->mac_address());
    configure(a, c, info);
  }
  for (const auto& info : settings.network_infos) {
    if (!info.mac.empty()) continue;
    auto [a, c] = find([&](const std::wstring& candidate) { return configured.count(candidate) == 0; });
    if (!a) continue;
    configured.insert(c->mac_address());
    configure(a, c, info);
  }
  if (settings.default_mtu.empty()) return;
  const std::wstring mtu = tessel::to_wstring(settings.default_mtu);
  // The MTU goes onto a command line run as the system account.
  if (!is_plain_mtu(mtu)) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"The MTU of agent.cfg (%s) is not a number; no MTU is set.", mtu.c_str());
    return;
  }
  for (const auto& a : adapters) {
    std::shared_ptr<net::adapter_config> c;
    if (!eligible(a, c)) continue;
    const std::wstring name = a->net_connection_id();
    trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"Configure network settings :");
    trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"net connection id : %s", name.c_str());
    trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"mtu : %s", mtu.c_str());
    if (name.find(L'"') != std::wstring::npos) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"The connection name (%s) holds a double quote; no MTU is set.",
                        name.c_str());
      continue;
    }
    std::wstring output;
    tessel::windows::process::exec_console_application_with_retry(
        L"cmd.exe /C netsh interface ipv4 set subinterface \"" + name + L"\" mtu=" + mtu + L" store=persistent", output);
  }
}

}  // namespace agent
