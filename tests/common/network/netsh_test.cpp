#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "common/network/network_settings.hpp"
#include "platform/host/host_profile.hpp"
#include "platform/net/adapter_model.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"
#include "test_support.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/network_adapter.hpp"
#include "tessel/windows/process.hpp"
#include "tessel/windows/registry.hpp"
#include "log_capture.hpp"

namespace {

namespace pn = platform::net;
using tessel::windows::process;
using strings = std::vector<std::wstring>;

// The stand-in tools come first on the path, as in a machine's system folder.
class netsh_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (std::string(TOOLS_DIR) + ":" + old_path_).c_str(), 1);
    std::error_code ec;
    std::filesystem::remove(platform::machine_root() / "net" / "netsh.log", ec);
    pn::model_adapter a;
    a.set("Index", "7");
    a.set("NetConnectionID", "LAN 1");
    a.set("MACAddress", "00:15:5D:01:02:03");
    a.set("SettingID", "{5A1F0C3E-9B3D-4E22-8F10-2B6C7D8E9F01}");
    a.set("IPEnabled", "TRUE");
    a.set("DHCPEnabled", "TRUE");
    pn::model_adapter b;
    b.set("Index", "8");
    b.set("NetConnectionID", "LAN 2");
    b.set("MACAddress", "00:15:5D:01:02:04");
    ASSERT_TRUE(pn::save_adapter_model({a, b}));
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  static bool run(const std::wstring& line) {
    std::wstring output;
    return process::exec_console_application_with_timeout(line, output, 60);
  }
  static pn::model_adapter lan(int n) { return pn::load_adapter_model().at(static_cast<std::size_t>(n - 1)); }
  static std::string log() { return velmor_test::read_file(platform::machine_root() / "net" / "netsh.log"); }

  std::string old_path_;
};

TEST_F(netsh_fixture, interface_lines_change_the_model_and_bad_lines_fail) {
  struct row {
    std::wstring line;
    bool ok;
  } rows[] = {
      {LR"(cmd.exe /C netsh interface ip set address name="LAN 1" source=static address=10.0.0.5 mask=255.0.0.0)", true},
      {LR"(cmd.exe /C netsh interface ip add address name="LAN 1" addr=10.0.0.6 mask=255.255.0.0)", true},
      {LR"(cmd.exe /C netsh interface ip add address name="LAN 1" gateway=10.0.0.1 gwmetric=0)", true},
      {LR"(cmd.exe /C netsh interface ip set dnsserver name="LAN 1" source=static address=8.8.8.8 register=PRIMARY)", true},
      {LR"(cmd.exe /C netsh interface ip add dns name="LAN 1" addr=1.1.1.1 index=1)", true},
      {LR"(cmd.exe /C netsh interface ip set winsservers name="LAN 1" source=static address=10.0.0.9)", true},
      {LR"(cmd.exe /C netsh interface ip add winsserver name="LAN 1" address=10.0.0.10 index=2)", true},
      {LR"(cmd.exe /C netsh interface ipv4 set subinterface "LAN 1" mtu=1450 store=persistent)", true},
      {LR"(cmd.exe /C netsh set interface name="LAN 2" admin=DISABLED )", true},
      {LR"(cmd.exe /C netsh advfirewall firewall set rule group="remote desktop" new enable=Yes)", true},
      // Malformed: an address that is no IPv4 text, a word netsh lacks, a
      // doubled key, a connection that does not exist.
      {LR"(cmd.exe /C netsh interface ip set address name="LAN 1" source=static address=1.2.3.4&x mask=255.0.0.0)", false},
      {LR"(cmd.exe /C netsh interface ip set address name="LAN 1" source=static address=1.2.3.4 & x mask=255.0.0.0)", false},
      {LR"(cmd.exe /C netsh interface ip frob address name="LAN 1" source=dhcp)", false},
      {LR"(cmd.exe /C netsh interface ip set address name="LAN 1" name="LAN 2" source=dhcp)", false},
      {LR"(cmd.exe /C netsh interface ip set address name="LAN 9" source=dhcp)", false},
  };
  for (const auto& r : rows) EXPECT_EQ(run(r.line), r.ok) << platform::wide_to_utf8(r.line);

  auto a = lan(1);
  EXPECT_EQ(a.list("IPAddress"), (std::vector<std::string>{"10.0.0.5", "10.0.0.6"}));
  EXPECT_EQ(a.list("IPSubnet"), (std::vector<std::string>{"255.0.0.0", "255.255.0.0"}));
  EXPECT_EQ(a.get("DHCPEnabled"), "FALSE");
  EXPECT_EQ(a.list("DefaultIPGateway"), (std::vector<std::string>{"10.0.0.1"}));
  EXPECT_EQ(a.list("DNSServerSearchOrder"), (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
  EXPECT_EQ(a.get("WINSPrimaryServer"), "10.0.0.9");
  EXPECT_EQ(a.get("WINSSecondaryServer"), "10.0.0.10");
  EXPECT_EQ(a.get("MTU"), "1450");
  EXPECT_EQ(lan(2).get("NetEnabled"), "FALSE");
  // Every line is in the log, the refused ones too.
  const std::string text = log();
  EXPECT_NE(text.find("interface ip set address name=\"LAN 1\" source=static address=10.0.0.5 mask=255.0.0.0\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("address=1.2.3.4&x"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 15);

  // DHCP takes the static addresses and gateways away.
  ASSERT_TRUE(run(LR"(cmd.exe /C netsh interface ip set address name="lan 1" source=dhcp)"));
  EXPECT_EQ(lan(1).get("DHCPEnabled"), "TRUE");
  EXPECT_TRUE(lan(1).list("IPAddress").empty());
  EXPECT_TRUE(lan(1).list("DefaultIPGateway").empty());
}

// The address and DNS lines leave in the adapter's interface key what
// Windows leaves there, so that a later reader of the key (Network
// Settings' fixed DNS servers) sees them; after each line, the values it
// set.
TEST_F(netsh_fixture, address_and_dns_lines_write_the_interface_key_as_windows_does) {
  const std::wstring key_path =
      L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\{5A1F0C3E-9B3D-4E22-8F10-2B6C7D8E9F01}";
  {
    tessel::windows::registry old;
    if (old.open(key_path)) old.delete_key();
  }
  const auto value = [&](const wchar_t* name) -> std::wstring {
    tessel::windows::registry key(tessel::windows::registry::read_only);
    if (!key.open(key_path) || !key[name].exists()) return L"<missing>";
    auto& v = key[name];
    if (v.is_dword()) return std::to_wstring(v.to_dword());
    if (v.is_multi_string()) {
      std::wstring out = L"[";
      for (const auto& item : v.multi_string_items()) out += (out.size() > 1 ? L"," : L"") + item;
      return out + L"]";
    }
    return L"'" + std::wstring(v) + L"'";
  };
  struct row {
    std::wstring line;
    std::vector<std::pair<const wchar_t*, std::wstring>> values;
  } rows[] = {
      {LR"(interface ip set address name="LAN 1" source=static address=10.0.0.5 mask=255.0.0.0)",
       {{L"EnableDHCP", L"0"}, {L"IPAddress", L"[10.0.0.5]"}, {L"SubnetMask", L"[255.0.0.0]"}, {L"NameServer", L"<missing>"}}},
      {LR"(interface ip add address name="LAN 1" addr=10.0.0.6 mask=255.255.0.0)",
       {{L"IPAddress", L"[10.0.0.5,10.0.0.6]"}, {L"SubnetMask", L"[255.0.0.0,255.255.0.0]"}}},
      {LR"(interface ip add address name="LAN 1" gateway=10.0.0.1 gwmetric=0)",
       {{L"DefaultGateway", L"[10.0.0.1]"}, {L"DefaultGatewayMetric", L"[0]"}}},
      {LR"(interface ip set dnsserver name="LAN 1" source=static address=8.8.4.4 register=PRIMARY)",
       {{L"NameServer", L"'8.8.4.4'"}, {L"IPAddress", L"[10.0.0.5,10.0.0.6]"}}},
      {LR"(interface ip add dnsserver name="LAN 1" address=1.1.1.1 index=2)", {{L"NameServer", L"'8.8.4.4,1.1.1.1'"}}},
      // WINS and the MTU leave the key alone.
      {LR"(interface ip set winsservers name="LAN 1" source=dhcp)", {{L"NameServer", L"'8.8.4.4,1.1.1.1'"}}},
      {LR"(interface ip set dnsserver name="LAN 1" source=dhcp)", {{L"NameServer", L"''"}}},
      {LR"(interface ip set address name="LAN 1" source=dhcp)",
       {{L"EnableDHCP", L"1"}, {L"IPAddress", L"[]"}, {L"SubnetMask", L"[]"}, {L"DefaultGateway", L"[]"}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(platform::wide_to_utf8(r.line));
    ASSERT_TRUE(run(L"cmd.exe /C netsh " + r.line));
    for (const auto& [name, want] : r.values) EXPECT_EQ(value(name), want) << platform::wide_to_utf8(name);
  }
}

TEST_F(netsh_fixture, cmd_redirects_into_a_file_and_runs_nothing_else) {
  velmor_test::temp_dir dir("cmd");
  const std::string out = (dir / "out.txt").string();
  velmor_test::write_file(out, "old contents that are longer\n");
  ASSERT_TRUE(run(L"cmd.exe /C echo one two > \"" + platform::utf8_to_wide(out) + L"\""));
  EXPECT_EQ(velmor_test::read_file(out), "one two\n");
  // '&' and '|' are plain arguments: no second command starts.
  ASSERT_TRUE(run(L"cmd.exe /C echo a & touch \"" + platform::utf8_to_wide((dir / "x").string()) + L"\""));
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
  EXPECT_FALSE(run(L"cmd.exe /C velmor-no-such-program"));
}

// The re-apply through the real runner, cmd and netsh: the saved lists
// reach the model that WMI reads, in another process's terms.
TEST_F(netsh_fixture, reapply_reaches_the_model_that_wmi_reads) {
  platform::host_profile p;
  p.major = 6;
  p.minor = 1;
  ASSERT_TRUE(platform::save_host_profile(p));
  network::apply_network_settings(L"{5A1F0C3E-9B3D-4E22-8F10-2B6C7D8E9F01}", L"LAN 1", {L"10.0.0.5"}, {L"255.0.0.0"},
                                  {L"8.8.8.8", L"8.8.4.4"}, {L"10.0.0.1"}, L"0", {});
  tessel::windows::com_init com;
  auto adapters = tessel::windows::network::get_network_adapters(L"", L"", L"");
  ASSERT_EQ(adapters.size(), 2u);
  auto config = adapters[0]->get_adapter_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->ip_address(), (strings{L"10.0.0.5"}));
  EXPECT_EQ(config->ip_subnet(), (strings{L"255.0.0.0"}));
  EXPECT_EQ(config->default_ip_gateway(), (strings{L"10.0.0.1"}));
  EXPECT_EQ(config->dns_server_search_order(), (strings{L"8.8.8.8", L"8.8.4.4"}));
  EXPECT_FALSE(config->dhcp_enabled());
  EXPECT_NE(log().find("interface ip set winsservers name=\"LAN 1\" source=dhcp\n"), std::string::npos);
}

// What the caller of an application is told: true when every netsh line
// went through; false when one failed (each failure an error line with its
// command and exit code, the other lines still run) or when the settings
// were refused before any ran.
TEST_F(netsh_fixture, an_application_says_whether_every_command_succeeded) {
  struct row {
    const wchar_t* connection;
    bool applied;
    std::size_t failures;  // error lines of failed commands
    std::size_t lines;     // lines netsh received
  } rows[] = {
      {L"LAN 1", true, 0, 5},
      {L"LAN 9", false, 5, 5},  // no such connection: netsh refuses each line
      {L"LAN \"1", false, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(platform::wide_to_utf8(r.connection));
    std::error_code ec;
    std::filesystem::remove(platform::machine_root() / "net" / "netsh.log", ec);
    velmor_test::log_capture capture(1);
    EXPECT_EQ(network::apply_network_settings(L"{5A1F0C3E-9B3D-4E22-8F10-2B6C7D8E9F01}", r.connection, {L"10.0.0.5"},
                                              {L"255.0.0.0"}, {L"8.8.8.8", L"8.8.4.4"}, {L"10.0.0.1"}, L"0", {}),
              r.applied);
    EXPECT_EQ(capture.count(L") failed: exit code 1"), r.failures);
    const std::string lines = log();
    EXPECT_EQ(static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n')), r.lines) << lines;
  }
}

// netsh processes killed at any instant while this process reads the model
// through WMI: every read sees a whole model, the old or a new one.
TEST_F(netsh_fixture, killed_writers_never_leave_a_torn_model) {
  // A model large enough that a write takes a while.
  ASSERT_TRUE(pn::update_adapter_model([](std::vector<pn::model_adapter>& adapters) {
    for (int i = 0; i < 400; ++i) adapters[1].set("Pad" + std::to_string(i), std::string(200, 'p'));
    return true;
  }));
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    tessel::windows::com_init com;
    while (!stop) {
      try {
        auto adapters = tessel::windows::network::get_network_adapters(L"", L"", L"");
        auto config = adapters.size() == 2 ? adapters[1]->get_adapter_config() : nullptr;
        if (adapters.size() != 2 || !config || config->mac_address() != L"00:15:5D:01:02:04" ||
            config->ip_address().size() != config->ip_subnet().size())
          ++torn;
      } catch (...) {
        ++torn;
      }
      ++reads;
    }
  });
  const std::string netsh = std::string(TOOLS_DIR) + "/netsh";
  for (int i = 0; i < 60; ++i) {
    const std::string address = "address=10.1." + std::to_string(i) + ".1";
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(netsh.c_str(), "netsh", "interface", "ip", i % 2 ? "add" : "set", "address", "name=LAN 2",
              i % 2 ? address.c_str() : "source=static", i % 2 ? "mask=255.0.0.0" : address.c_str(),
              i % 2 ? nullptr : "mask=255.0.0.0", nullptr);
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    ::usleep(static_cast<useconds_t>((i * 37) % 3000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  // A writer after the killed ones still finds the model whole and locked-free.
  ASSERT_TRUE(run(LR"(netsh interface ip set address name="LAN 2" source=static address=10.9.9.9 mask=255.0.0.0)"));
  EXPECT_EQ(lan(2).list("IPAddress"), (std::vector<std::string>{"10.9.9.9"}));
  EXPECT_EQ(lan(2).get("Pad399"), std::string(200, 'p'));
}

}  // namespace
