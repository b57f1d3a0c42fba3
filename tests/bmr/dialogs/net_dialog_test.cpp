// Network Settings over fixture adapters: what is shown, the validation rule
// and its focus, what counts as a change, what is applied and recorded, the
// speed and duplex write, and the adapter switch that refuses bad fields.
#include <gtest/gtest.h>

#include <thread>

#include "bmr/dialogs/net_dialog.hpp"
#include "bmr/dialogs/resource.hpp"
#include "bmr/dialogs/strings.hpp"
#include "platform/ui/driver.hpp"
#include "platform/ui/host.hpp"
#include "tessel/windows/registry.hpp"

namespace ui = platform::ui;
using namespace bmr;
using namespace bmr::res;
using tessel::windows::registry;

namespace {

struct applied {
  std::wstring setting_id, connection;
  std::vector<std::wstring> addresses, masks, dns, gateways;
  bool operator==(const applied&) const = default;
};

struct fixture_network : network_environment {
  std::vector<adapter_entry> list;
  bool fail_listing = false;
  std::vector<applied> applies;
  std::vector<std::wstring> commands;
  std::vector<network_record> records;
  // Whether the application's commands, or the interface restart's, fail.
  bool apply_fails = false, command_fails = false;
  std::vector<adapter_entry> adapters() override {
    if (fail_listing) throw std::runtime_error("Win32_NetworkAdapter query failed");
    return list;
  }
  std::shared_ptr<adapter_config_entry> read_config(const adapter_entry& a) override { return a.config; }
  bool apply_network_settings(const std::wstring& setting_id, const std::wstring& connection,
                              const std::vector<std::wstring>& addresses, const std::vector<std::wstring>& masks,
                              const std::vector<std::wstring>& dns, const std::vector<std::wstring>& gateways,
                              const std::wstring& metric, const std::vector<std::wstring>& wins) override {
    EXPECT_EQ(metric, L"0");
    EXPECT_TRUE(wins.empty());
    applies.push_back({setting_id, connection, addresses, masks, dns, gateways});
    return !apply_fails;
  }
  bool run_command(const std::wstring& c) override {
    commands.push_back(c);
    return !command_fails;
  }
  void record(const network_record& r) override { records.push_back(r); }
};

adapter_entry adapter(std::wstring name, std::uint32_t index, bool dhcp, std::vector<std::wstring> address = {},
                      std::vector<std::wstring> mask = {}, std::vector<std::wstring> gateway = {},
                      std::vector<std::wstring> dns = {}) {
  adapter_entry a;
  a.physical_adapter = a.net_enabled = true;
  a.net_connection_id = name;
  a.description = L"Adapter " + name;
  a.mac_address = L"00:11:22:33:44:0" + std::to_wstring(index);
  a.config = std::make_shared<adapter_config_entry>();
  a.config->index = index;
  a.config->mac_address = a.mac_address;
  a.config->ip_enabled = true;
  a.config->dhcp_enabled = dhcp;
  a.config->ip_address = std::move(address);
  a.config->ip_subnet = std::move(mask);
  a.config->default_ip_gateway = std::move(gateway);
  a.config->dns_server_search_order = std::move(dns);
  a.config->setting_id = L"{GUID-" + std::to_wstring(index) + L"}";
  return a;
}

std::wstring class_key(std::uint32_t index) {
  wchar_t n[8];
  std::swprintf(n, 8, L"%04u", index);
  return std::wstring(L"SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e972-e325-11ce-bfc1-08002be10318}\\") + n;
}

void set_value(const std::wstring& key, const std::wstring& name, const std::wstring& text) {
  registry k(registry::create);
  ASSERT_TRUE(k.open(key));
  k[name].set_string(text.c_str());
}

std::wstring read_value(const std::wstring& key, const std::wstring& name) {
  registry k(registry::read_only);
  if (!k.open(key)) return L"<no key>";
  return k[name].exists() ? std::wstring(k[name]) : L"<none>";
}

// The DNS servers of an adapter count as fixed only when the interface key says so.
void fixed_dns(const adapter_entry& a) {
  set_value(L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" + a.config->setting_id,
            L"NameServer", L"8.8.8.8");
}

struct running_net {
  CNetDlg dlg;
  std::atomic<int> result{-100};
  std::thread gui;
  ui::driver drv;
  explicit running_net(fixture_network& env) : dlg(env), gui([this] { result = dlg.do_modal(); }) {
    EXPECT_EQ(drv.wait_for(IDD_NET), &dlg);
  }
  ~running_net() {
    if (dlg.is_running()) drv.close(dlg);
    gui.join();
  }
  std::wstring ip(int id) {
    std::uint32_t packed;
    auto filled = dlg.ip_get_address(id, packed);
    return filled == 0 ? L"" : dotted(packed);
  }
  void ok() {
    ASSERT_TRUE(drv.click(dlg, ui::IDOK));
    finish();
  }
  // Waits for the modal loop to return its result.
  void finish() {
    ASSERT_TRUE(drv.wait_closed(IDD_NET));
    gui.join();
    gui = std::thread([] {});
  }
};

std::vector<std::wstring> box_texts() {
  std::vector<std::wstring> out;
  for (const auto& b : ui::read_boxes_log()) out.push_back(b.text);
  return out;
}

void fresh_ui() {
  std::error_code ec;
  std::filesystem::remove(ui::boxes_log_path(), ec);
  ui::clear_answers();
}

}  // namespace

TEST(NetworkSettings, OpensOnTheFirstConnectedAdapterWithItsFixedSettings) {
  fresh_ui();
  fixture_network env;
  auto virt = adapter(L"Virtual", 1, true);
  virt.physical_adapter = false;
  auto off = adapter(L"Off", 2, true);
  off.net_enabled = false;
  auto unreadable = adapter(L"Unreadable", 3, true);
  unreadable.config.reset();
  auto lan = adapter(L"LAN", 7, false, {L"192.168.1.10", L"fe80::1"}, {L"255.255.255.0"}, {L"192.168.1.1"},
                     {L"192.168.1.2", L"192.168.1.3"});
  fixed_dns(lan);
  env.list = {virt, off, unreadable, lan, adapter(L"WAN", 8, true)};
  running_net r(env);
  EXPECT_EQ(r.dlg.count(IDC_NET_ADAPTER), 2);
  EXPECT_EQ(r.dlg.item_text(IDC_NET_ADAPTER, 0), L"LAN - Adapter LAN");
  EXPECT_EQ(r.dlg.cur_sel(IDC_NET_ADAPTER), 0);
  EXPECT_EQ(r.dlg.text(IDC_NET_MAC), L"00:11:22:33:44:07");
  EXPECT_TRUE(r.dlg.is_checked(IDC_NET_STATIC_IP));
  EXPECT_FALSE(r.dlg.is_checked(IDC_NET_AUTO_IP));
  EXPECT_TRUE(r.dlg.is_checked(IDC_NET_STATIC_DNS));
  EXPECT_FALSE(r.dlg.is_enabled(IDC_NET_AUTO_DNS));
  EXPECT_EQ(r.ip(IDC_NET_IP), L"192.168.1.10");
  EXPECT_EQ(r.ip(IDC_NET_MASK), L"255.255.255.0");
  EXPECT_EQ(r.ip(IDC_NET_GATEWAY), L"192.168.1.1");
  EXPECT_EQ(r.ip(IDC_NET_DNS1), L"192.168.1.2");
  EXPECT_EQ(r.ip(IDC_NET_DNS2), L"192.168.1.3");
  // Unchanged fixed settings with fixed DNS servers are applied again on OK.
  r.ok();
  ASSERT_EQ(env.applies.size(), 1u);
  EXPECT_EQ(env.applies[0], (applied{L"{GUID-7}", L"LAN", {L"192.168.1.10"}, {L"255.255.255.0"},
                                     {L"192.168.1.2", L"192.168.1.3"}, {L"192.168.1.1"}}));
  ASSERT_EQ(env.records.size(), 1u);
  EXPECT_EQ(env.records[0].mac, L"00:11:22:33:44:07");
  EXPECT_TRUE(env.commands.empty());
}

TEST(NetworkSettings, ValidationRefusesAndFocusesTheFirstZeroField) {
  struct row {
    int control;
    ui::ip_fields fields;
    int focus_control;  // 0: valid
    int focus_field;
    std::size_t applies;  // when valid: 0 when nothing changed
  } rows[] = {
      {IDC_NET_IP, ui::make_ip(10, 0, 0, 0), IDC_NET_IP, 1, 0},
      {IDC_NET_IP, ui::make_ip(0, 1, 2, 3), IDC_NET_IP, 0, 0},
      {IDC_NET_IP, ui::make_ip(10, 1, -1, 3), IDC_NET_IP, 2, 0},
      {IDC_NET_IP, ui::make_ip(10, 1, 2, 3), 0, 0, 1},
      {IDC_NET_MASK, ui::make_ip(255, 255, 255, 0), 0, 0, 0},
      {IDC_NET_MASK, ui::make_ip(0, 255, 255, 0), IDC_NET_MASK, 0, 0},
      {IDC_NET_GATEWAY, ui::make_ip(-1, -1, -1, -1), 0, 0, 1},
      {IDC_NET_GATEWAY, ui::make_ip(192, 168, 1, 0), IDC_NET_GATEWAY, 3, 0},
      // The alternate server moves up before it is judged.
      {IDC_NET_DNS2, ui::make_ip(9, 9, 9, -1), IDC_NET_DNS1, 3, 0},
  };
  for (const auto& row : rows) {
    fresh_ui();
    fixture_network env;
    env.list = {adapter(L"LAN", 7, false, {L"192.168.1.10"}, {L"255.255.255.0"}, {L"192.168.1.1"})};
    running_net r(env);
    ASSERT_TRUE(r.drv.set_ip(r.dlg, row.control, row.fields));
    SCOPED_TRACE(row.control);
    if (row.focus_control == 0) {
      r.ok();
      EXPECT_EQ(r.result.load(), ui::IDOK);
      EXPECT_TRUE(box_texts().empty());
      EXPECT_EQ(env.applies.size(), row.applies);
    } else {
      // Refused: the warning, and the dialog stays open with the edits and
      // the focus on the refused field.
      ASSERT_TRUE(r.drv.click(r.dlg, ui::IDOK));
      EXPECT_TRUE(r.dlg.is_running());
      auto boxes = ui::read_boxes_log();
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].type, ui::MB_OK | ui::MB_ICONWARNING);
      if (row.control != IDC_NET_DNS2) {
        EXPECT_EQ(r.dlg.ip_get_fields(row.control), row.fields);
      }
      EXPECT_EQ(box_texts(), std::vector<std::wstring>{load_string(IDS_NETWORK_CHANGE_FAILED)});
      EXPECT_TRUE(env.applies.empty());
      EXPECT_TRUE(env.records.empty());
      EXPECT_EQ(r.dlg.focus(), row.focus_control);
      EXPECT_EQ(r.dlg.ip_focus_field(row.focus_control), row.focus_field);
    }
  }
}

TEST(NetworkSettings, WhatCountsAsAChange) {
  struct row {
    const char* name;
    bool dhcp, dns_fixed;
    std::function<void(running_net&)> act;
    std::optional<applied> expected;
  };
  std::vector<row> rows = {
      {"dhcp left alone", true, false, [](running_net&) {}, std::nullopt},
      {"dhcp with fixed dns switched to automatic dns", true, true,
       [](running_net& r) { ASSERT_TRUE(r.drv.click(r.dlg, IDC_NET_AUTO_DNS)); },
       applied{L"{GUID-7}", L"LAN", {}, {}, {}, {}}},
      {"fixed address typed, the mask set by default", true, false,
       [](running_net& r) {
         ASSERT_TRUE(r.drv.click(r.dlg, IDC_NET_STATIC_IP));
         ASSERT_TRUE(r.drv.set_ip(r.dlg, IDC_NET_IP, ui::make_ip(10, 1, 2, 3)));
         EXPECT_EQ(r.ip(IDC_NET_MASK), L"255.255.255.0");
         ASSERT_TRUE(r.drv.set_ip(r.dlg, IDC_NET_DNS2, ui::make_ip(8, 8, 4, 4)));
       },
       applied{L"{GUID-7}", L"LAN", {L"10.1.2.3"}, {L"255.255.255.0"}, {L"8.8.4.4"}, {}}},
      {"a mask already begun is kept", true, false,
       [](running_net& r) {
         ASSERT_TRUE(r.drv.click(r.dlg, IDC_NET_STATIC_IP));
         ASSERT_TRUE(r.drv.set_ip(r.dlg, IDC_NET_MASK, ui::make_ip(255, 255, -1, -1)));
         ASSERT_TRUE(r.drv.set_ip(r.dlg, IDC_NET_IP, ui::make_ip(10, 1, 2, 3)));
         EXPECT_EQ(r.dlg.ip_get_fields(IDC_NET_MASK), ui::make_ip(255, 255, -1, -1));
         ASSERT_TRUE(r.drv.set_ip(r.dlg, IDC_NET_MASK, ui::make_ip(255, 255, 0, 0)));
       },
       applied{L"{GUID-7}", L"LAN", {L"10.1.2.3"}, {L"255.255.0.0"}, {}, {}}},
      {"fixed adapter back to dhcp", false, false,
       [](running_net& r) { ASSERT_TRUE(r.drv.click(r.dlg, IDC_NET_AUTO_IP)); },
       applied{L"{GUID-7}", L"LAN", {}, {}, {}, {}}},
      {"fixed adapter unchanged without fixed dns", false, false, [](running_net&) {}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fresh_ui();
    registry(registry::create).open(L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces");
    {
      registry k;
      if (k.open(L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\{GUID-7}")) k.delete_key();
    }
    fixture_network env;
    auto lan = row.dhcp ? adapter(L"LAN", 7, true, {}, {}, {}, row.dns_fixed ? std::vector<std::wstring>{L"8.8.8.8"}
                                                                            : std::vector<std::wstring>{})
                        : adapter(L"LAN", 7, false, {L"192.168.1.10"}, {L"255.255.255.0"}, {});
    if (row.dns_fixed) fixed_dns(lan);
    env.list = {lan};
    running_net r(env);
    row.act(r);
    r.ok();
    EXPECT_TRUE(box_texts().empty());
    if (row.expected) {
      ASSERT_EQ(env.applies.size(), 1u);
      EXPECT_EQ(env.applies[0], *row.expected);
      ASSERT_EQ(env.records.size(), 1u);
      EXPECT_EQ(env.records[0].dns_servers, row.expected->dns);
    } else {
      EXPECT_TRUE(env.applies.empty());
      EXPECT_TRUE(env.records.empty());
    }
    EXPECT_TRUE(env.commands.empty());
  }
}

TEST(NetworkSettings, SpeedDuplexChoiceIsWrittenAndRestartsTheInterface) {
  fresh_ui();
  auto key = class_key(3);
  set_value(key + L"\\Ndi\\Params\\*SpeedDuplex\\enum", L"0", L"Auto Negotiation");
  set_value(key + L"\\Ndi\\Params\\*SpeedDuplex\\enum", L"4", L"100 Mbps Full Duplex");
  set_value(key + L"\\Ndi\\Params\\*SpeedDuplex\\enum", L"6", L"1.0 Gbps Full Duplex");
  set_value(key, L"*SpeedDuplex", L"0");
  set_value(class_key(4), L"*SpeedDuplex", L"0");  // no enum key: no list
  set_value(class_key(5) + L"\\Ndi\\Params\\*SpeedDuplex\\enum", L"0", L"Auto Negotiation");
  set_value(class_key(5), L"*SpeedDuplex", L"9");  // matches no choice
  fixture_network env;
  env.list = {adapter(L"LAN", 3, true), adapter(L"Second", 4, true), adapter(L"Third", 5, true)};
  {
    running_net r(env);
    EXPECT_EQ(r.dlg.count(IDC_NET_SPEED_DUPLEX), 3);
    EXPECT_EQ(r.dlg.item_text(IDC_NET_SPEED_DUPLEX, 1), L"100 Mbps Full Duplex");
    EXPECT_EQ(r.dlg.cur_sel(IDC_NET_SPEED_DUPLEX), 0);
    ASSERT_TRUE(r.drv.select(r.dlg, IDC_NET_SPEED_DUPLEX, 1));
    // Switching applies the shown adapter's settings first: the choice is written then.
    ASSERT_TRUE(r.drv.select(r.dlg, IDC_NET_ADAPTER, 1));
    EXPECT_EQ(r.dlg.count(IDC_NET_SPEED_DUPLEX), 0);
    ASSERT_TRUE(r.drv.select(r.dlg, IDC_NET_ADAPTER, 2));
    EXPECT_EQ(r.dlg.count(IDC_NET_SPEED_DUPLEX), 1);
    EXPECT_EQ(r.dlg.cur_sel(IDC_NET_SPEED_DUPLEX), -1);
    r.ok();
  }
  EXPECT_EQ(read_value(key, L"*SpeedDuplex"), L"4");
  EXPECT_EQ(read_value(class_key(4), L"*SpeedDuplex"), L"0");
  EXPECT_EQ(read_value(class_key(5), L"*SpeedDuplex"), L"9");
  EXPECT_EQ(env.commands, (std::vector<std::wstring>{L"cmd.exe /C netsh set interface name=\"LAN\" admin=DISABLED ",
                                                     L"cmd.exe /C netsh set interface name=\"LAN\" admin=ENABLED "}));
  EXPECT_TRUE(env.applies.empty());
}

TEST(NetworkSettings, AnInvalidAddressKeepsTheShownAdapter) {
  fresh_ui();
  fixture_network env;
  env.list = {adapter(L"LAN", 7, false, {L"192.168.1.10"}, {L"255.255.255.0"}, {}), adapter(L"WAN", 8, true)};
  running_net r(env);
  ASSERT_TRUE(r.drv.set_ip(r.dlg, IDC_NET_IP, ui::make_ip(192, 168, 1, 0)));
  ASSERT_TRUE(r.drv.select(r.dlg, IDC_NET_ADAPTER, 1));
  EXPECT_EQ(r.dlg.cur_sel(IDC_NET_ADAPTER), 0);
  EXPECT_EQ(r.dlg.text(IDC_NET_MAC), L"00:11:22:33:44:07");
  EXPECT_EQ(r.dlg.ip_focus_field(IDC_NET_IP), 3);
  EXPECT_TRUE(env.applies.empty());
  ASSERT_TRUE(r.drv.set_ip(r.dlg, IDC_NET_IP, ui::make_ip(192, 168, 1, 20)));
  ASSERT_TRUE(r.drv.select(r.dlg, IDC_NET_ADAPTER, 1));
  EXPECT_EQ(r.dlg.text(IDC_NET_MAC), L"00:11:22:33:44:08");
  EXPECT_TRUE(r.dlg.is_checked(IDC_NET_AUTO_IP));
  ASSERT_EQ(env.applies.size(), 1u);
  EXPECT_EQ(env.applies[0].addresses, std::vector<std::wstring>{L"192.168.1.20"});
  // Cancel keeps what the switch applied and applies nothing more.
  ASSERT_TRUE(r.drv.click(r.dlg, ui::IDCANCEL));
  r.finish();
  EXPECT_EQ(env.applies.size(), 1u);
  EXPECT_EQ(r.result.load(), ui::IDCANCEL);
}

// A change whose commands failed is told with "Unable to change network
// settings!" and the dialog stays as it was, usable: OK leaves it open, a
// switch keeps the shown adapter; the change is recorded all the same, and
// once the commands succeed OK closes it.
TEST(NetworkSettings, AFailedCommandIsToldAndTheDialogStaysOpen) {
  struct row {
    const char* name;
    bool apply_fails, restart_fails;
    bool by_switch;  // else OK
  } rows[] = {
      {"address commands, OK", true, false, false},
      {"interface restart, OK", false, true, false},
      {"address commands, switch", true, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fresh_ui();
    auto key = class_key(7);
    set_value(key + L"\\Ndi\\Params\\*SpeedDuplex\\enum", L"0", L"Auto Negotiation");
    set_value(key + L"\\Ndi\\Params\\*SpeedDuplex\\enum", L"4", L"100 Mbps Full Duplex");
    set_value(key, L"*SpeedDuplex", L"0");
    fixture_network env;
    env.apply_fails = row.apply_fails;
    env.command_fails = row.restart_fails;
    env.list = {adapter(L"LAN", 7, true), adapter(L"WAN", 8, true)};
    running_net r(env);
    if (row.restart_fails) {
      ASSERT_TRUE(r.drv.select(r.dlg, IDC_NET_SPEED_DUPLEX, 1));
    } else {
      ASSERT_TRUE(r.drv.click(r.dlg, IDC_NET_STATIC_IP));
      ASSERT_TRUE(r.drv.set_ip(r.dlg, IDC_NET_IP, ui::make_ip(10, 1, 2, 3)));
      ASSERT_TRUE(r.drv.set_ip(r.dlg, IDC_NET_MASK, ui::make_ip(255, 255, 255, 0)));
    }
    if (row.by_switch)
      ASSERT_TRUE(r.drv.select(r.dlg, IDC_NET_ADAPTER, 1));
    else
      ASSERT_TRUE(r.drv.click(r.dlg, ui::IDOK));
    EXPECT_EQ(box_texts(), std::vector<std::wstring>{L"Unable to change network settings!"});
    EXPECT_TRUE(r.dlg.is_running());
    EXPECT_EQ(r.dlg.cur_sel(IDC_NET_ADAPTER), 0);
    EXPECT_EQ(r.dlg.text(IDC_NET_MAC), L"00:11:22:33:44:07");
    EXPECT_EQ(env.records.size(), row.apply_fails ? 1u : 0u);
    env.apply_fails = env.command_fails = false;
    r.ok();
    EXPECT_EQ(r.result.load(), ui::IDOK);
    EXPECT_EQ(box_texts().size(), 1u);
  }
}

TEST(NetworkSettings, NoConnectedAdapterOrAFailingListing) {
  for (bool failing : {false, true}) {
    fresh_ui();
    fixture_network env;
    auto off = adapter(L"Off", 2, true);
    off.config->ip_enabled = false;
    env.list = {off};
    env.fail_listing = failing;
    running_net r(env);
    EXPECT_EQ(r.dlg.count(IDC_NET_ADAPTER), 0);
    for (int id : {IDC_NET_AUTO_IP, IDC_NET_STATIC_IP, IDC_NET_IP, IDC_NET_MASK, IDC_NET_GATEWAY, IDC_NET_AUTO_DNS,
                   IDC_NET_STATIC_DNS, IDC_NET_DNS1, IDC_NET_DNS2})
      EXPECT_FALSE(r.dlg.is_enabled(id)) << id;
    r.ok();
    EXPECT_EQ(box_texts(), std::vector<std::wstring>{L"Doesn't have any connected network adapter!"});
    EXPECT_EQ(r.result.load(), ui::IDOK);
  }
}
