#include "bmr/dialogs/net_dialog.hpp"

#include "bmr/dialogs/resource.hpp"
#include "bmr/dialogs/strings.hpp"
#include "bmr/dialogs/templates.hpp"
#include "tessel/common/format.hpp"
#include "tessel/windows/registry.hpp"

namespace bmr {

using namespace platform::ui;
using namespace res;
using tessel::windows::registry;

namespace {

std::wstring driver_key_path(std::uint32_t index) {
  return tessel::wformat(L"SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e972-e325-11ce-bfc1-08002be10318}\\%04i",
                         static_cast<int>(index));
}

// Whether the first entry of list parses and equals packed.
bool same_first(const std::vector<std::wstring>& list, std::size_t at, std::uint32_t packed) {
  std::uint32_t old = 0;
  return list.size() > at && parse_dotted(list[at], old) && old == packed;
}

}  // namespace

CNetDlg::CNetDlg(network_environment& env, dialog* parent) : dialog(net_dialog_template(), parent), env_(env) {
  on_command(IDC_NET_AUTO_IP, BN_CLICKED, [this] { OnBnClickedAutoIp(); });
  on_command(IDC_NET_STATIC_IP, BN_CLICKED, [this] { OnBnClickedStaticIp(); });
  on_command(IDC_NET_AUTO_DNS, BN_CLICKED, [this] { OnBnClickedAutoDns(); });
  on_command(IDC_NET_STATIC_DNS, BN_CLICKED, [this] { OnBnClickedStaticDns(); });
  on_command(IDC_NET_ADAPTER, CBN_SELCHANGE, [this] { OnCbnSelchangeAdapter(); });
  on_notify(IDC_NET_IP, IPN_FIELDCHANGED, [this] { return OnIpnFieldchangedIpAddress(); });
  on_command(IDOK, BN_CLICKED, [this] { OnBnClickedOk(); });
}

bool CNetDlg::on_init_dialog() {
  m_adapters = connected_adapters(env_);
  for (const auto& a : m_adapters) insert_string(IDC_NET_ADAPTER, -1, tessel::wformat(L"%s - %s", a.net_connection_id, a.description));
  if (m_adapters.empty()) {
    for (int id : {IDC_NET_AUTO_IP, IDC_NET_STATIC_IP, IDC_NET_IP, IDC_NET_MASK, IDC_NET_GATEWAY, IDC_NET_AUTO_DNS,
                   IDC_NET_STATIC_DNS, IDC_NET_DNS1, IDC_NET_DNS2})
      enable(id, false);
    return true;
  }
  set_cur_sel(IDC_NET_ADAPTER, 0);
  m_current_index = 0;
  m_config = m_adapters[0].config;
  ShowAdapterConfig(*m_config);
  return true;
}

bool CNetDlg::has_fixed_dns(const adapter_config_entry& config) const {
  if (config.dns_server_search_order.empty()) return false;
  registry key(registry::read_only);
  if (!key.open(L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" + config.setting_id)) return false;
  auto& v = key[L"NameServer"];
  return v.exists() && !std::wstring(v).empty();
}

void CNetDlg::ShowAdapterConfig(const adapter_config_entry& config) {
  // Speed and duplex: the driver's choices, the current one selected.
  reset_content(IDC_NET_SPEED_DUPLEX);
  m_speed_duplex_values.clear();
  registry choices(registry::read_only);
  if (choices.open(driver_key_path(config.index) + L"\\Ndi\\Params\\*SpeedDuplex\\enum")) {
    for (std::size_t n = 0; n < choices.value_count(); ++n) {
      auto& v = choices[static_cast<int>(n)];
      insert_string(IDC_NET_SPEED_DUPLEX, static_cast<int>(n), std::wstring(v));
      m_speed_duplex_values[static_cast<std::uint32_t>(n)] = v.name();
    }
    registry driver(registry::read_only);
    if (driver.open(driver_key_path(config.index))) {
      auto& current = driver[L"*SpeedDuplex"];
      if (current.exists() && current.is_string()) {
        for (const auto& [pos, name] : m_speed_duplex_values)
          if (name == std::wstring(current)) {
            set_cur_sel(IDC_NET_SPEED_DUPLEX, static_cast<int>(pos));
            break;
          }
      }
    }
  }
  set_text(IDC_NET_MAC, config.mac_address);

  std::uint32_t packed = 0;
  if (config.dhcp_enabled) {
    set_check(IDC_NET_AUTO_IP, true);
    enable(IDC_NET_AUTO_DNS, true);
    set_check(IDC_NET_STATIC_IP, false);
    for (int id : {IDC_NET_IP, IDC_NET_MASK, IDC_NET_GATEWAY}) {
      enable(id, false);
      ip_clear_address(id);
    }
  } else {
    set_check(IDC_NET_AUTO_IP, false);
    set_check(IDC_NET_STATIC_IP, true);
    set_check(IDC_NET_AUTO_DNS, false);
    set_check(IDC_NET_STATIC_DNS, true);
    enable(IDC_NET_AUTO_DNS, false);
    for (int id : {IDC_NET_IP, IDC_NET_MASK, IDC_NET_GATEWAY}) enable(id, true);
    if (!config.ip_address.empty() && parse_dotted(config.ip_address[0], packed)) ip_set_address(IDC_NET_IP, packed);
    if (!config.ip_subnet.empty() && parse_dotted(config.ip_subnet[0], packed)) ip_set_address(IDC_NET_MASK, packed);
    if (!config.default_ip_gateway.empty() && parse_dotted(config.default_ip_gateway[0], packed))
      ip_set_address(IDC_NET_GATEWAY, packed);
  }

  if (has_fixed_dns(config)) {
    set_check(IDC_NET_AUTO_DNS, false);
    set_check(IDC_NET_STATIC_DNS, true);
    enable(IDC_NET_DNS1, true);
    enable(IDC_NET_DNS2, true);
    const auto& dns = config.dns_server_search_order;
    if (parse_dotted(dns[0], packed)) ip_set_address(IDC_NET_DNS1, packed);
    if (dns.size() >= 2) {
      if (parse_dotted(dns[1], packed)) ip_set_address(IDC_NET_DNS2, packed);
    } else {
      ip_clear_address(IDC_NET_DNS2);
    }
  } else {
    ip_clear_address(IDC_NET_DNS1);
    ip_clear_address(IDC_NET_DNS2);
    bool automatic = config.dhcp_enabled;
    set_check(IDC_NET_AUTO_DNS, automatic);
    set_check(IDC_NET_STATIC_DNS, !automatic);
    enable(IDC_NET_DNS1, !automatic);
    enable(IDC_NET_DNS2, !automatic);
  }
}

void CNetDlg::OnBnClickedAutoIp() {
  set_check(IDC_NET_STATIC_IP, false);
  for (int id : {IDC_NET_IP, IDC_NET_MASK, IDC_NET_GATEWAY}) {
    ip_clear_address(id);
    enable(id, false);
  }
  enable(IDC_NET_AUTO_DNS, true);
}

void CNetDlg::OnBnClickedStaticIp() {
  set_check(IDC_NET_AUTO_IP, false);
  for (int id : {IDC_NET_IP, IDC_NET_MASK, IDC_NET_GATEWAY}) enable(id, true);
  set_check(IDC_NET_AUTO_DNS, false);
  enable(IDC_NET_AUTO_DNS, false);
  set_check(IDC_NET_STATIC_DNS, true);
  enable(IDC_NET_DNS1, true);
  enable(IDC_NET_DNS2, true);
}

void CNetDlg::OnBnClickedAutoDns() {
  set_check(IDC_NET_STATIC_DNS, false);
  for (int id : {IDC_NET_DNS1, IDC_NET_DNS2}) {
    ip_clear_address(id);
    enable(id, false);
  }
}

void CNetDlg::OnBnClickedStaticDns() {
  set_check(IDC_NET_AUTO_DNS, false);
  enable(IDC_NET_DNS1, true);
  enable(IDC_NET_DNS2, true);
}

long CNetDlg::OnIpnFieldchangedIpAddress() {
  std::uint32_t packed = 0;
  if (ip_get_address(IDC_NET_IP, packed) == 4 && ip_is_blank(IDC_NET_MASK)) ip_set_address(IDC_NET_MASK, 0xFFFFFF00u);
  return 0;
}

bool CNetDlg::check(int id, bool mask) {
  auto f = ip_get_fields(id);
  bool filled = f[0] && f[1] && f[2] && f[3];
  bool valid = filled && *f[0] != 0 && (mask || *f[3] != 0);
  if (valid) return true;
  int field = 0;
  for (int i = 0; i < 4; ++i)
    if (f[i].value_or(0) == 0) {
      field = i;
      break;
    }
  ip_set_focus(id, field);
  return false;
}

bool CNetDlg::ApplySettings() {
  m_command_failed = false;
  if (!m_config || m_current_index >= m_adapters.size()) return true;
  const adapter_config_entry& config = *m_config;
  const adapter_entry& adapter = m_adapters[m_current_index];
  const auto& old_addresses = config.ip_address;
  const auto& old_masks = config.ip_subnet;
  const auto& old_gateways = config.default_ip_gateway;
  const std::vector<std::wstring> no_dns;
  const auto& old_dns = has_fixed_dns(config) ? config.dns_server_search_order : no_dns;
  bool changed = false;
  std::vector<std::wstring> addresses, masks, gateways, dns;
  std::uint32_t packed = 0;

  if (is_checked(IDC_NET_AUTO_IP)) {
    changed = !config.dhcp_enabled;
  } else if (is_checked(IDC_NET_STATIC_IP)) {
    changed = config.dhcp_enabled;
    if (!check(IDC_NET_IP, false)) return false;
    ip_get_address(IDC_NET_IP, packed);
    addresses.push_back(dotted(packed));
    if (!same_first(old_addresses, 0, packed)) changed = true;
    if (!check(IDC_NET_MASK, true)) return false;
    ip_get_address(IDC_NET_MASK, packed);
    masks.push_back(dotted(packed));
    if (!same_first(old_masks, 0, packed)) changed = true;
    if (ip_is_blank(IDC_NET_GATEWAY)) {
      if (!old_gateways.empty()) changed = true;
    } else {
      if (!check(IDC_NET_GATEWAY, false)) return false;
      ip_get_address(IDC_NET_GATEWAY, packed);
      gateways.push_back(dotted(packed));
      if (!same_first(old_gateways, 0, packed)) changed = true;
    }
  }

  bool apply = false;
  if (is_checked(IDC_NET_STATIC_DNS)) {
    if (ip_is_blank(IDC_NET_DNS1) && !ip_is_blank(IDC_NET_DNS2)) {
      // The alternate server moves up into the preferred one's place.
      ip_get_address(IDC_NET_DNS2, packed);
      ip_set_address(IDC_NET_DNS1, packed);
      ip_clear_address(IDC_NET_DNS2);
    }
    if (ip_is_blank(IDC_NET_DNS1)) {
      if (!old_dns.empty()) changed = true;
    } else {
      if (!check(IDC_NET_DNS1, false)) return false;
      ip_get_address(IDC_NET_DNS1, packed);
      dns.push_back(dotted(packed));
      if (!same_first(old_dns, 0, packed)) changed = true;
    }
    if (ip_is_blank(IDC_NET_DNS2)) {
      if (old_dns.size() >= 2) changed = true;
    } else {
      if (!check(IDC_NET_DNS2, false)) return false;
      ip_get_address(IDC_NET_DNS2, packed);
      dns.push_back(dotted(packed));
      if (!same_first(old_dns, 1, packed)) changed = true;
    }
    apply = changed || (is_checked(IDC_NET_STATIC_IP) && !old_dns.empty());
  } else {
    if (!old_dns.empty()) changed = true;
    apply = changed;
  }

  if (apply) {
    if (!env_.apply_network_settings(config.setting_id, adapter.net_connection_id, addresses, masks, dns, gateways, L"0", {}))
      m_command_failed = true;
    env_.record({adapter.mac_address, addresses, masks, dns, gateways});
  }

  // Speed and duplex: only a selected choice that differs from the driver's.
  int selected = cur_sel(IDC_NET_SPEED_DUPLEX);
  if (!m_speed_duplex_values.empty() && selected >= 0 && m_speed_duplex_values.count(static_cast<std::uint32_t>(selected))) {
    registry driver;
    if (driver.open(driver_key_path(config.index))) {
      auto& current = driver[L"*SpeedDuplex"];
      const auto& wanted = m_speed_duplex_values[static_cast<std::uint32_t>(selected)];
      if (current.exists() && current.is_string() && wanted != std::wstring(current)) {
        current.set_string(wanted.c_str());
        if (!env_.run_command(tessel::wformat(L"cmd.exe /C netsh set interface name=\"%s\" admin=DISABLED ",
                                              adapter.net_connection_id)))
          m_command_failed = true;
        if (!env_.run_command(tessel::wformat(L"cmd.exe /C netsh set interface name=\"%s\" admin=ENABLED ",
                                              adapter.net_connection_id)))
          m_command_failed = true;
      }
    }
  }
  return !m_command_failed;
}

void CNetDlg::OnCbnSelchangeAdapter() {
  if (ApplySettings()) {
    int sel = cur_sel(IDC_NET_ADAPTER);
    if (sel < 0 || static_cast<std::size_t>(sel) >= m_adapters.size()) return;
    m_current_index = static_cast<std::uint32_t>(sel);
    m_config = m_adapters[m_current_index].config;
    ShowAdapterConfig(*m_config);
  } else {
    set_cur_sel(IDC_NET_ADAPTER, static_cast<int>(m_current_index));
    // A refused field has the focus; a failed command is told.
    if (m_command_failed) message_box(load_string(IDS_NETWORK_CHANGE_FAILED), MB_OK | MB_ICONWARNING);
  }
}

void CNetDlg::OnBnClickedOk() {
  if (m_adapters.empty()) {
    message_box(load_string(IDS_NO_CONNECTED_ADAPTER), MB_OK | MB_ICONWARNING);
    end_dialog(IDOK);
    return;
  }
  bool ok;
  {
    wait_cursor busy(*this);
    ok = ApplySettings();
  }
  if (ok) {
    end_dialog(IDOK);
    return;
  }
  // The dialog stays open with the person's edits, the refused field
  // holding the focus (or, after a failed command, as it was), so that it
  // can be mended or tried again.
  message_box(load_string(IDS_NETWORK_CHANGE_FAILED), MB_OK | MB_ICONWARNING);
}

}  // namespace bmr
