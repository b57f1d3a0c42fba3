// The network steps over the machine root's adapter model, with the netsh
// and cmd stand-ins on the path: static adapters back on DHCP, the entries
// of agent.cfg on the adapters of their MACs, and the MTU.
#include "agent/network_adapters.hpp"
#include "agent_fixture.hpp"
#include "idl/t_serialize_transport.hpp"
#include "platform/host/host_profile.hpp"
#include "platform/net/adapter_model.hpp"
#include "platform/process_env.hpp"
#include "quill_types.h"
#include "static_adapters.hpp"
#include "stepping_clock.hpp"

namespace agent_test {
namespace {

namespace pn = platform::net;

// A third adapter, "LAN 3" with the MAC 00:15:5D:00:00:0C, made from the
// first of the model and enumerated after the others (the loopback too).
pn::model_adapter third_adapter(const std::vector<pn::model_adapter>& model) {
  pn::model_adapter late = model.at(0);
  late.set("Index", "10");
  late.set("NetConnectionID", "LAN 3");
  late.set("MACAddress", "00:15:5D:00:00:0C");
  late.set("SettingID", "{5A1F0C3E-9B3D-4E22-8F10-2B6C7D8E9F03}");
  return late;
}

class network_test : public agent_folder_test {
 protected:
  void SetUp() override {
    agent_folder_test::SetUp();
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (std::string(TOOLS_DIR) + ":" + old_path_).c_str(), 1);
    std::error_code ec;
    fs::remove(platform::machine_root() / "net" / "netsh.log", ec);
    auto adapters = two_static_adapters();
    pn::model_adapter loop;
    loop.set("Index", "9");
    loop.set("NetConnectionID", "Loopback");
    loop.set("Caption", "[00000009] Software LOOPBACK Interface 1");
    loop.set("MACAddress", "00:00:00:00:00:00");
    loop.set("SettingID", "{00000000-0000-0000-0000-000000000009}");
    loop.set("IPEnabled", "TRUE");
    loop.set("DHCPEnabled", "FALSE");
    adapters.push_back(loop);
    ASSERT_TRUE(pn::save_adapter_model(adapters));
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    agent_folder_test::TearDown();
  }
  static std::string netsh_log() { return velmor_test::read_file(platform::machine_root() / "net" / "netsh.log"); }
  void write_cfg(const std::string& mtu, const std::vector<cloud::quill::network_info>& infos) {
    cloud::quill::network_settings s;
    s.default_mtu = mtu;
    s.network_infos = infos;
    velmor_test::write_file(folder->path() / "agent.cfg", serialize_to_string(s));
  }
  static cloud::quill::network_info entry(const std::string& mac, const std::string& address, bool dhcp) {
    cloud::quill::network_info i;
    i.mac = mac;
    i.is_dhcp_v4 = dhcp;
    if (!address.empty()) {
      cloud::quill::ip_address ip;
      ip.address = address;
      ip.subnet_mask = "255.255.0.0";
      cloud::quill::ip_address empty;
      empty.subnet_mask = "255.0.0.0";
      i.addresses = {empty, ip};
      i.gateways = {"10.9.0.1"};
      i.dnss = {"10.9.0.53"};
    }
    return i;
  }
  std::string old_path_;
};

TEST_F(network_test, static_adapters_go_back_to_dhcp_and_the_loopback_is_left_alone) {
  agent::configure_network_adapters();
  const std::string log = netsh_log();
  EXPECT_NE(log.find("interface ip set address name=\"LAN 1\" source=dhcp"), std::string::npos) << log;
  EXPECT_NE(log.find("interface ip set address name=\"LAN 2\" source=dhcp"), std::string::npos) << log;
  EXPECT_EQ(log.find("Loopback"), std::string::npos) << log;
  EXPECT_EQ(pn::load_adapter_model().at(0).get("DHCPEnabled").value_or(""), "TRUE");
}

TEST_F(network_test, entries_land_on_the_adapters_of_their_macs_and_every_adapter_gets_the_mtu) {
  // Reverse enumeration order, and the MAC in lower case.
  write_cfg("1450", {entry("00:15:5d:00:00:0b", "10.9.0.2", false), entry("00:15:5D:00:00:0A", "10.9.0.1", false)});
  agent::apply_agent_network_settings();
  auto model = pn::load_adapter_model();
  EXPECT_EQ(model.at(0).list("IPAddress"), (std::vector<std::string>{"10.9.0.1"}));
  EXPECT_EQ(model.at(1).list("IPAddress"), (std::vector<std::string>{"10.9.0.2"}));
  EXPECT_EQ(model.at(1).list("IPSubnet"), (std::vector<std::string>{"255.255.0.0"}));
  const std::string log = netsh_log();
  EXPECT_NE(log.find("interface ipv4 set subinterface \"LAN 1\" mtu=1450 store=persistent"), std::string::npos) << log;
  EXPECT_NE(log.find("interface ipv4 set subinterface \"LAN 2\" mtu=1450 store=persistent"), std::string::npos) << log;
  EXPECT_EQ(log.find("\"Loopback\" mtu"), std::string::npos) << log;
}

// An adapter that appears while its entry's MAC is waited for gets the
// entry and the MTU, as the last enumeration shows it.
TEST_F(network_test, an_adapter_that_appears_during_the_wait_gets_the_mtu) {
  struct appearing_clock : stepping_clock {
    void sleep_ms(std::uint64_t d) override {
      stepping_clock::sleep_ms(d);
      if (sleeps.size() != 1) return;
      auto model = pn::load_adapter_model();
      model.push_back(third_adapter(model));
      ASSERT_TRUE(pn::save_adapter_model(model));
    }
  } clock;
  platform::scoped_clock use(clock);
  write_cfg("1450", {entry("00:15:5D:00:00:0C", "10.9.0.3", false)});
  agent::apply_agent_network_settings();
  EXPECT_EQ(clock.sleeps, std::vector<std::uint64_t>{30000});
  const std::string log = netsh_log();
  for (const char* name : {"LAN 1", "LAN 2", "LAN 3"})
    EXPECT_NE(log.find("interface ipv4 set subinterface \"" + std::string(name) + "\" mtu=1450 store=persistent"),
              std::string::npos)
        << name << "\n" << log;
}

// The MTU goes to the adapters of the last enumeration only: one that
// appears after several waits gets it, one that went away meanwhile (still
// in the list read before the waits) does not.
TEST_F(network_test, the_mtu_follows_the_last_enumeration_not_the_one_before_the_waits) {
  struct changing_clock : stepping_clock {
    void sleep_ms(std::uint64_t d) override {
      stepping_clock::sleep_ms(d);
      if (sleeps.size() != 3) return;
      auto model = pn::load_adapter_model();
      auto late = third_adapter(model);
      model.erase(model.begin() + 1);  // LAN 2 goes
      model.push_back(late);
      ASSERT_TRUE(pn::save_adapter_model(model));
    }
  } clock;
  platform::scoped_clock use(clock);
  write_cfg("1450", {entry("00:15:5D:00:00:0C", "10.9.0.3", false)});
  agent::apply_agent_network_settings();
  EXPECT_EQ(clock.sleeps, (std::vector<std::uint64_t>{30000, 30000, 30000}));
  const std::string log = netsh_log();
  auto mtu_of = [&](const char* name) {
    return log.find("interface ipv4 set subinterface \"" + std::string(name) + "\" mtu=1450 store=persistent") !=
           std::string::npos;
  };
  EXPECT_TRUE(mtu_of("LAN 1")) << log;
  EXPECT_TRUE(mtu_of("LAN 3")) << log;
  EXPECT_FALSE(mtu_of("LAN 2")) << log;
  EXPECT_FALSE(mtu_of("Loopback")) << log;
}

// On XP and 2003 only, an entry's addresses are first taken off the TCP/IP
// keys of adapters that are no longer present; a present adapter's key
// keeps them.
TEST_F(network_test, before_vista_the_addresses_leave_the_keys_of_absent_adapters) {
  const std::wstring interfaces = L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";
  const std::wstring gone = L"{99999999-0000-4000-8000-000000000009}";
  const auto saved = platform::load_host_profile();
  struct row {
    platform::DWORD major, minor;
    bool removed;
  };
  for (const row r : {row{5, 1, true}, row{5, 2, true}, row{6, 0, false}, row{10, 0, false}}) {
    SCOPED_TRACE(r.major * 10 + r.minor);
    auto profile = saved;
    profile.major = r.major;
    profile.minor = r.minor;
    ASSERT_TRUE(platform::save_host_profile(profile));
    {
      tessel::windows::registry old;
      if (old.open(interfaces + gone)) old.delete_key();
      tessel::windows::registry key(tessel::windows::registry::create);
      ASSERT_TRUE(key.open(interfaces + gone));
      for (const wchar_t* a : {L"10.9.0.1", L"10.8.0.8"}) key[L"IPAddress"].add_multi_string(a);
      for (const wchar_t* m : {L"255.255.0.0", L"255.0.0.0"}) key[L"SubnetMask"].add_multi_string(m);
    }
    write_cfg("", {entry("00:15:5D:00:00:0A", "10.9.0.1", false)});
    agent::apply_agent_network_settings();
    tessel::windows::registry key(tessel::windows::registry::read_only);
    ASSERT_TRUE(key.open(interfaces + gone));
    const auto addresses = key[L"IPAddress"].multi_string_items();
    const auto masks = key[L"SubnetMask"].multi_string_items();
    if (r.removed) {
      EXPECT_EQ(addresses, (std::vector<std::wstring>{L"10.8.0.8"}));
      EXPECT_EQ(masks, (std::vector<std::wstring>{L"255.0.0.0"}));
    } else {
      EXPECT_EQ(addresses, (std::vector<std::wstring>{L"10.9.0.1", L"10.8.0.8"}));
    }
  }
  ASSERT_TRUE(platform::save_host_profile(saved));
}

TEST_F(network_test, a_missing_adapter_is_tried_five_times_and_a_bad_mtu_runs_nothing) {
  stepping_clock clock;
  platform::scoped_clock use(clock);
  // Dashes never match the colon form; the entry without MAC takes the first adapter.
  write_cfg("1450 & calc", {entry("00-15-5D-00-00-0A", "10.9.0.7", false), entry("", "10.9.0.8", false)});
  agent::apply_agent_network_settings();
  EXPECT_EQ(clock.sleeps, std::vector<std::uint64_t>(4, 30000));
  const std::string text = log_text();
  for (int n = 1; n <= 5; ++n)
    EXPECT_NE(text.find("Configure network settings(" + std::to_string(n) + ")"), std::string::npos);
  EXPECT_NE(text.find("is not a number"), std::string::npos);
  auto model = pn::load_adapter_model();
  EXPECT_EQ(model.at(0).list("IPAddress"), (std::vector<std::string>{"10.9.0.8"}));
  EXPECT_EQ(netsh_log().find("mtu="), std::string::npos);
  // A damaged file applies nothing and says so.
  velmor_test::write_file(folder->path() / "agent.cfg", "{\"1\":{\"str\":");
  agent::apply_agent_network_settings();
  EXPECT_NE(log_text().find("agent.cfg cannot be read"), std::string::npos);
  EXPECT_TRUE(agent::is_plain_mtu(L"9000"));
  EXPECT_FALSE(agent::is_plain_mtu(L"-1"));
  EXPECT_FALSE(agent::is_plain_mtu(L""));
}

}  // namespace
}  // namespace agent_test
