/*
 * Checks the network settings code by what it leaves behind: netsh command lines, registry values
 * of an interface key, log lines and the record of clock settings. The re-apply tests save a
 * Windows version first, because it picks the netsh wording, then write an interface key and
 * capture the commands through a replaced runner. The orphan tests work on registry keys alone,
 * and the time tests ask loopback ports that are closed or answered by a responder. Registry, host
 * profile and clock record outlast a single test, so each test sets up the ones it depends on
 * before it acts.
 */
#include "common/network/network_settings.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "../../tessel/common/fake_time.hpp"
#include "../../tessel/common/log_capture.hpp"
#include "../../tessel/common/time_responder.hpp"
#include "loopback_port.hpp"
#include "platform/host/host_profile.hpp"
#include "platform/host/system_time.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"
#include "tessel/windows/process.hpp"
#include "tessel/windows/registry.hpp"

namespace {

using tessel::windows::registry;
using strings = std::vector<std::wstring>;

// Ends in a backslash so that a setting id can be appended directly.
const std::wstring interfaces = L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";
const std::wstring guid = L"{5A1F0C3E-9B3D-4E22-8F10-2B6C7D8E9F01}";

// Collects the command lines instead of running them.
struct recorded_commands {
  std::vector<std::wstring> lines;
  recorded_commands() {
    // The runner keeps a pointer to this object, so the object must stay where it was built.
    // Returning true makes every command look successful to the code under test.
    network::set_command_runner([this](const std::wstring& l) {
      lines.push_back(l);
      return true;
    });
  }
  // Takes the runner out before the list it writes to is gone. It clears whatever runner is
  // installed, so two of these objects must not overlap.
  ~recorded_commands() { network::set_command_runner(nullptr); }
};

// A failed ASSERT leaves only this helper, not the test that called it. The saved version stays in
// force until the next call, so tests that compare command lines set it first.
void set_version(platform::DWORD major, platform::DWORD minor) {
  platform::host_profile p;
  p.major = major;
  p.minor = minor;
  ASSERT_TRUE(platform::save_host_profile(p));
}

// The interface key with a few values of an earlier static configuration.
void make_interface_key(const std::wstring& id = guid) {
  {
    // The old key is deleted and its handle closed before the key is made again. Otherwise
    // add_multi_string would append to the lists an earlier test left.
    registry old;
    if (old.open(interfaces + id)) old.delete_key();
  }
  registry key(registry::create);
  ASSERT_TRUE(key.open(interfaces + id));
  key[L"IPAddress"].add_multi_string(L"192.168.9.9");
  key[L"SubnetMask"].add_multi_string(L"255.255.255.0");
  key[L"DefaultGateway"].add_multi_string(L"192.168.9.1");
  key[L"DefaultGatewayMetric"].add_multi_string(L"1");
  // Starts at 1 so that a static configuration has to change it visibly to 0.
  key[L"EnableDHCP"] = platform::DWORD{1};
}

// Compares raw bytes, so that terminators and empty lists count too. The text "<missing>" keeps an
// absent key or value apart from one that exists but is empty.
std::string bytes_of(const std::wstring& id, const wchar_t* value) {
  registry key(registry::read_only);
  if (!key.open(interfaces + id) || !key[value].exists()) return "<missing>";
  auto b = key[value].get_binary();
  return std::string(b.begin(), b.end());
}

std::string utf16(const std::string& ascii) {
  std::string out;
  // Each character becomes two bytes, low byte first, as the registry stores UTF-16: "1" gives 31
  // 00 in hex. This holds for ASCII input only.
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}
// REG_MULTI_SZ bytes of a list.
std::string multi(std::initializer_list<const char*> items) {
  std::string out;
  for (const char* i : items) out += utf16(i) + std::string(2, '\0');
  return out + std::string(2, '\0');
}

// The values as the registry tool of another process prints them.
std::string reg_query(const std::wstring& id) {
  std::wstring out;
  // The result of the run is not looked at here; a tool that fails shows up as text the caller
  // does not find.
  tessel::windows::process::exec_console_application_with_timeout(
      tessel::windows::process::make_command_line(platform::utf8_to_wide(REG_TOOL),
                                                  {L"query", L"HKLM\\" + interfaces + id}),
      out, 60);
  return platform::wide_to_utf8(out);
}

TEST(network_reapply, command_lines_of_each_windows_generation_and_the_interface_key) {
  struct row {
    platform::DWORD major, minor;
    std::vector<std::wstring> lines;
  } rows[] = {
      {5, 1,
       {LR"(cmd.exe /C netsh interface ip set address name="LAN 1" source=static addr=10.0.0.5 mask=255.255.255.0)",
        LR"(cmd.exe /C netsh interface ip add address name="LAN 1" addr=10.0.0.6 mask=255.255.0.0)",
        LR"(cmd.exe /C netsh interface ip add address name="LAN 1" gateway=10.0.0.1 gwmetric=0)",
        LR"(cmd.exe /C netsh interface ip add address name="LAN 1" gateway=10.0.0.2 gwmetric=0)",
        LR"(cmd.exe /C netsh interface ip set dns name="LAN 1" source=static addr=8.8.8.8 register=PRIMARY)",
        LR"(cmd.exe /C netsh interface ip add dns name="LAN 1" addr=8.8.4.4 index=2)",
        LR"(cmd.exe /C netsh interface ip add dns name="LAN 1" addr=1.1.1.1 index=3)",
        LR"(cmd.exe /C netsh interface ip set wins name="LAN 1" source=static addr=10.0.0.9)",
        LR"(cmd.exe /C netsh interface ip add wins name="LAN 1" addr=10.0.0.10 index=2)",
        LR"(cmd.exe /C netsh interface ip add wins name="LAN 1" addr=10.0.0.11 index=2)"}},
      {6, 0,
       {LR"(cmd.exe /C netsh interface ip set address name="LAN 1" source=static address=10.0.0.5 mask=255.255.255.0)",
        LR"(cmd.exe /C netsh interface ip add address name="LAN 1" address=10.0.0.6 mask=255.255.0.0)",
        LR"(cmd.exe /C netsh interface ip add address name="LAN 1" gateway=10.0.0.1 gwmetric=0)",
        LR"(cmd.exe /C netsh interface ip add address name="LAN 1" gateway=10.0.0.2 gwmetric=0)",
        LR"(cmd.exe /C netsh interface ip set dnsserver name="LAN 1" source=static address=8.8.8.8 register=PRIMARY)",
        LR"(cmd.exe /C netsh interface ip add dnsserver name="LAN 1" address=8.8.4.4 index=2)",
        LR"(cmd.exe /C netsh interface ip add dnsserver name="LAN 1" address=1.1.1.1 index=3)",
        LR"(cmd.exe /C netsh interface ip set winsserver name="LAN 1" source=static address=10.0.0.9)",
        LR"(cmd.exe /C netsh interface ip add winsserver name="LAN 1" address=10.0.0.10 index=2)",
        LR"(cmd.exe /C netsh interface ip add winsserver name="LAN 1" address=10.0.0.11 index=2)"}},
      {6, 1,
       {LR"(cmd.exe /C netsh interface ip set address name="LAN 1" source=static address=10.0.0.5 mask=255.255.255.0)",
        LR"(cmd.exe /C netsh interface ip add address name="LAN 1" address=10.0.0.6 mask=255.255.0.0)",
        LR"(cmd.exe /C netsh interface ip add address name="LAN 1" gateway=10.0.0.1 gwmetric=0)",
        LR"(cmd.exe /C netsh interface ip add address name="LAN 1" gateway=10.0.0.2 gwmetric=0)",
        LR"(cmd.exe /C netsh interface ip set dnsserver name="LAN 1" source=static address=8.8.8.8 register=PRIMARY)",
        LR"(cmd.exe /C netsh interface ip add dnsserver name="LAN 1" address=8.8.4.4 index=2)",
        LR"(cmd.exe /C netsh interface ip add dnsserver name="LAN 1" address=1.1.1.1 index=3)",
        LR"(cmd.exe /C netsh interface ip set winsservers name="LAN 1" source=static address=10.0.0.9)",
        LR"(cmd.exe /C netsh interface ip add winsservers name="LAN 1" address=10.0.0.10 index=2)",
        LR"(cmd.exe /C netsh interface ip add winsservers name="LAN 1" address=10.0.0.11 index=2)"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.major) + "." + std::to_string(r.minor));
    set_version(r.major, r.minor);
    // Written anew for each version, so that each pass has to replace the old values itself
    // instead of finding those of the pass before.
    make_interface_key();
    // Lives for one pass of the loop, so every version starts with an empty list of lines.
    recorded_commands commands;
    network::apply_network_settings(guid, L"LAN 1", {L"10.0.0.5", L"10.0.0.6"}, {L"255.255.255.0", L"255.255.0.0"},
                                    {L"8.8.8.8", L"8.8.4.4", L"1.1.1.1"}, {L"10.0.0.1", L"10.0.0.2"}, L"0",
                                    {L"10.0.0.9", L"10.0.0.10", L"10.0.0.11"});
    // Whole lists are compared, so an extra line or a changed order fails as well.
    EXPECT_EQ(commands.lines, r.lines);
    // The earlier configuration is replaced, not extended.
    EXPECT_EQ(bytes_of(guid, L"IPAddress"), multi({"10.0.0.5", "10.0.0.6"}));
    EXPECT_EQ(bytes_of(guid, L"SubnetMask"), multi({"255.255.255.0", "255.255.0.0"}));
    EXPECT_EQ(bytes_of(guid, L"DefaultGateway"), multi({"10.0.0.1", "10.0.0.2"}));
    // The one metric "0" is stored once for each of the two gateways, which keeps both lists the
    // same length.
    EXPECT_EQ(bytes_of(guid, L"DefaultGatewayMetric"), multi({"0", "0"}));
    // A DWORD of 0 is four zero bytes.
    EXPECT_EQ(bytes_of(guid, L"EnableDHCP"), std::string(4, '\0'));
  }
  // Another process reads the same key.
  const std::string shown = reg_query(guid);
  EXPECT_NE(shown.find("IPAddress    REG_MULTI_SZ    10.0.0.5\\010.0.0.6"), std::string::npos) << shown;
  EXPECT_NE(shown.find("EnableDHCP    REG_DWORD    0"), std::string::npos) << shown;
}

// The last argument decides what empty lists mean: with false they change nothing, with true they
// hand addresses, DNS and WINS back to DHCP.
TEST(network_reapply, empty_lists_restore_dhcp_only_when_asked) {
  set_version(6, 1);
  make_interface_key();
  {
    recorded_commands commands;
    network::reapply_interface_addresses(guid, L"LAN 1", strings{}, strings{}, strings{}, strings{}, L"", strings{}, false);
    EXPECT_TRUE(commands.lines.empty());
    // The gateway of the earlier configuration is still stored, so the key was left alone along
    // with the commands.
    EXPECT_EQ(bytes_of(guid, L"DefaultGateway"), multi({"192.168.9.1"}));
  }
  // The recorder of the block above is already destroyed here; if it ended later, its destructor
  // would remove this one's runner.
  recorded_commands commands;
  network::reapply_interface_addresses(guid, L"LAN 1", strings{}, strings{}, strings{}, strings{}, L"", strings{}, true);
  EXPECT_EQ(commands.lines, (strings{LR"(cmd.exe /C netsh interface ip set address name="LAN 1" source=dhcp)",
                                     LR"(cmd.exe /C netsh interface ip set dnsserver name="LAN 1" source=dhcp)",
                                     LR"(cmd.exe /C netsh interface ip set winsservers name="LAN 1" source=dhcp)"}));
  // The stored gateways become empty lists (one NUL); addresses stay.
  EXPECT_EQ(bytes_of(guid, L"DefaultGateway"), std::string(2, '\0'));
  EXPECT_EQ(bytes_of(guid, L"DefaultGatewayMetric"), std::string(2, '\0'));
  EXPECT_EQ(bytes_of(guid, L"IPAddress"), multi({"192.168.9.9"}));
}

// The refused calls come first and share one recorder with the accepted call, so the list must
// still be empty when that call begins.
TEST(network_reapply, mismatched_refused_and_repeated_items) {
  set_version(6, 1);
  make_interface_key();
  recorded_commands commands;
  velmor_test::log_capture log(1);
  // Two addresses and one mask: nothing at all.
  network::apply_network_settings(guid, L"LAN 1", {L"10.0.0.5", L"10.0.0.6"}, {L"255.0.0.0"}, {L"8.8.8.8"},
                                  {L"10.0.0.1"}, L"0", {});
  // The DNS server and the gateway were valid, yet they are held back too: the lengths are checked
  // before any command is made or the key is written.
  EXPECT_TRUE(commands.lines.empty());
  EXPECT_EQ(bytes_of(guid, L"IPAddress"), multi({"192.168.9.9"}));

  // A name that could close its quotes, or a metric that is no number: nothing.
  network::apply_network_settings(guid, L"LAN\" & calc & \"", {}, {}, {}, {}, L"0", {});
  network::apply_network_settings(guid, L"LAN 1", {}, {}, {}, {L"10.0.0.1"}, L"0 & calc", {});
  // Ten digits are refused, although 1234567890 would fit into 32 bits; the nine digits of
  // 999999999 pass further down. The limit is therefore on the length of the text, not on
  // overflow.
  network::apply_network_settings(guid, L"LAN 1", {}, {}, {}, {L"10.0.0.1"}, L"1234567890", {});
  EXPECT_TRUE(commands.lines.empty());

  // Items that are no dotted IPv4 text are left out; a repeated address is
  // given to netsh again but stored once.
  network::apply_network_settings(guid, L"LAN 1", {L"10.0.0.5", L"10.0.0.5"}, {L"255.0.0.0", L"255.0.0.0"},
                                  {L"1.2.3.4 & x", L"8.8.8.8", L"8.8.8.8|y"}, {L"10.0.0.1 & x", L"10.0.0.1"},
                                  L"999999999", {L"10.1.1.1\"z"});
  EXPECT_EQ(commands.lines,
            (strings{LR"(cmd.exe /C netsh interface ip set address name="LAN 1" source=static address=10.0.0.5 mask=255.0.0.0)",
                     LR"(cmd.exe /C netsh interface ip add address name="LAN 1" address=10.0.0.5 mask=255.0.0.0)",
                     LR"(cmd.exe /C netsh interface ip add address name="LAN 1" gateway=10.0.0.1 gwmetric=999999999)",
                     LR"(cmd.exe /C netsh interface ip set dnsserver name="LAN 1" source=static address=8.8.8.8 register=PRIMARY)",
                     LR"(cmd.exe /C netsh interface ip set winsservers name="LAN 1" source=dhcp)"}));
  EXPECT_EQ(bytes_of(guid, L"IPAddress"), multi({"10.0.0.5"}));
  // The mask of the repeated address is dropped with it, so that addresses and masks still pair up
  // by position.
  EXPECT_EQ(bytes_of(guid, L"SubnetMask"), multi({"255.0.0.0"}));
  EXPECT_TRUE(log.contains(L"(1.2.3.4 & x) is not a dotted IPv4 address"));

  // A setting id that leaves the interfaces folder writes nothing there.
  network::apply_network_settings(L"..\\..\\Run", L"LAN 1", {L"10.0.0.7"}, {L"255.0.0.0"}, {}, {}, L"0", {});
  // From the Interfaces folder, "..\..\Run" would climb over Parameters to Tcpip and end at
  // Tcpip\Run. The key is opened read-only, so the check cannot create what it looks for.
  registry run(registry::read_only);
  EXPECT_FALSE(run.open(L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Run"));
}

TEST(network_reapply, narrow_lists_drop_empty_items) {
  set_version(6, 0);
  make_interface_key();
  recorded_commands commands;
  network::reapply_interface_addresses(guid, L"LAN 1", std::vector<std::string>{"10.0.0.5", ""},
                                       std::vector<std::string>{"", "255.0.0.0"}, std::vector<std::string>{},
                                       std::vector<std::string>{"", "10.0.0.1"}, L"0", false);
  EXPECT_EQ(commands.lines,
            (strings{LR"(cmd.exe /C netsh interface ip set address name="LAN 1" source=static address=10.0.0.5 mask=255.0.0.0)",
                     LR"(cmd.exe /C netsh interface ip add address name="LAN 1" gateway=10.0.0.1 gwmetric=0)"}));
}

// Both adapters get identical keys, so the list of present ids alone decides which one is changed.
TEST(network_orphans, removes_the_first_match_from_absent_adapters_only) {
  const std::wstring online = L"{11111111-0000-0000-0000-000000000001}";
  const std::wstring offline = L"{22222222-0000-0000-0000-000000000002}";
  for (const auto& id : {online, offline}) {
    {
      registry old;
      if (old.open(interfaces + id)) old.delete_key();
    }
    registry key(registry::create);
    ASSERT_TRUE(key.open(interfaces + id));
    for (const wchar_t* a : {L"10.0.0.5", L"10.0.0.6", L"10.0.0.5"}) key[L"IPAddress"].add_multi_string(a);
    for (const wchar_t* m : {L"255.0.0.0", L"255.255.0.0", L"255.255.255.0"}) key[L"SubnetMask"].add_multi_string(m);
  }
  velmor_test::log_capture log(4);
  network::remove_orphan_addresses(std::vector<std::string>{"10.0.0.5"}, strings{online});
  EXPECT_EQ(bytes_of(online, L"IPAddress"), multi({"10.0.0.5", "10.0.0.6", "10.0.0.5"}));
  EXPECT_EQ(bytes_of(offline, L"IPAddress"), multi({"10.0.0.6", "10.0.0.5"}));
  EXPECT_EQ(bytes_of(offline, L"SubnetMask"), multi({"255.255.0.0", "255.255.255.0"}));
  EXPECT_TRUE(log.contains(L"Found online adapter"));
  EXPECT_TRUE(log.contains(L"Find and remove the duplicated and orphan ip address (10.0.0.5)"));

  // With no addresses to look for, the call only logs that the list is empty.
  network::remove_orphan_addresses(strings{}, strings{online});
  EXPECT_TRUE(log.contains(L"tbIPAddress is empty"));
}

// An offline key whose mask list is shorter than its address list (or
// missing): the address goes, the masks it has no partner in stay; a
// present adapter without a setting id keeps no key from being cleaned.
TEST(network_orphans, short_mask_lists_and_online_adapters_without_an_id) {
  const std::wstring offline = L"{33333333-0000-0000-0000-000000000003}";
  struct row {
    const char* name;
    std::vector<const wchar_t*> masks;
    // Raw bytes, as bytes_of returns them.
    std::string masks_after;
  };
  // The address removed below is the third, at position 2. Two masks fill positions 0 and 1 only,
  // so neither may be taken out in its place. Without a mask list the value is expected afterwards
  // as an empty list of two zero bytes, not as "<missing>".
  const std::vector<row> rows = {
      {"two masks for three addresses", {L"255.0.0.0", L"255.255.0.0"}, multi({"255.0.0.0", "255.255.0.0"})},
      {"no mask list", {}, std::string(2, '\0')},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    {
      // Each row needs a new key, since the lists are built by appending.
      registry old;
      if (old.open(interfaces + offline)) old.delete_key();
    }
    {
      // The block closes the key before the call under test works on it.
      registry key(registry::create);
      ASSERT_TRUE(key.open(interfaces + offline));
      for (const wchar_t* a : {L"10.0.0.5", L"10.0.0.6", L"10.0.0.7"}) key[L"IPAddress"].add_multi_string(a);
      for (const wchar_t* m : r.masks) key[L"SubnetMask"].add_multi_string(m);
    }
    // A present adapter without a setting id names no key.
    network::remove_orphan_addresses(strings{L"10.0.0.7"}, strings{L""});
    EXPECT_EQ(bytes_of(offline, L"IPAddress"), multi({"10.0.0.5", "10.0.0.6"}));
    EXPECT_EQ(bytes_of(offline, L"SubnetMask"), r.masks_after);
  }
  // Removes the key, which a later orphan clean-up would otherwise take for one of an absent
  // adapter.
  registry done;
  if (done.open(interfaces + offline)) done.delete_key();
}

// Shared start for the time tests: no recorded clock settings and sync not switched off. It also
// supplies servers that do not answer.
class time_sync : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::clear_clock_record();
    registry key(registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    // One of the tests leaves this value set to 1, which would keep the others from asking any
    // server.
    key[L"DisableTimerSync"].remove();
  }
  static network::time_server closed_port() {
    // Picks a UDP port that nothing is bound to, so a query sent there gets no time back.
    return {"127.0.0.1", std::to_string(velmor_test::unused_loopback_port(SOCK_DGRAM))};
  }
};

// Two dead servers stand before the live one, so the walk has to get past failures and then set
// the clock exactly once.
TEST_F(time_sync, the_first_server_that_answers_sets_the_clock) {
  velmor_test::fake_time time("2024-04-10 09:00:00");
  velmor_test::log_capture log(2);
  using boost::posix_time::ptime;
  const ptime answer = boost::posix_time::time_from_string("2030-01-02 03:04:05");
  velmor_test::responder server([&](const std::string& request) {
    // NTP counts seconds from 1900. The answer is 4102542245, which fits into the unsigned 32-bit
    // field but not into a signed one.
    auto seconds = static_cast<std::uint32_t>((answer - ptime(boost::gregorian::date(1900, 1, 1))).total_seconds());
    return std::vector<std::string>{velmor_test::reply(request, {.seconds = seconds, .fraction = 0})};
  });
  network::sync_time_from_ntp({closed_port(), closed_port(), {"127.0.0.1", server.service()}});
  EXPECT_EQ(log.count(L"Failed to get time from time server(127.0.0.1)."), 2u);
  EXPECT_EQ(log.count(L"Succeed to set time from time server(127.0.0.1). UTC time (2030-Jan-02 03:04:05)"), 1u);
  auto settings = platform::recorded_clock_settings();
  // A single entry: the failed servers must not have touched the clock.
  ASSERT_EQ(settings.size(), 1u);
  // The clock record counts from 1970, so the same instant is 1893553445 here, 2208988800 less
  // than in the reply.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(settings[0].time_since_epoch()).count(),
            (answer - ptime(boost::gregorian::date(1970, 1, 1))).total_seconds());
}

TEST_F(time_sync, no_answer_or_disabled_leaves_the_clock) {
  velmor_test::log_capture log(2);
  // All three are tried, one failure line each, and the clock record stays empty.
  network::sync_time_from_ntp({closed_port(), closed_port(), closed_port()});
  EXPECT_EQ(log.count(L"Failed to get time from time server("), 3u);
  EXPECT_TRUE(platform::recorded_clock_settings().empty());

  // Disabled: nobody is asked.
  registry key(registry::create);
  ASSERT_TRUE(key.open(L"Software\\Orvane"));
  key[L"DisableTimerSync"] = platform::DWORD{1};
  std::atomic<int> requests{0};
  // Counts the request and sends nothing back, so a query that did go out would show both in the
  // counter and as a fourth failure line.
  velmor_test::responder server([&](const std::string&) {
    ++requests;
    return std::vector<std::string>{};
  });
  network::sync_time_from_ntp({{"127.0.0.1", server.service()}});
  EXPECT_EQ(requests, 0);
  // The capture still holds the three failures from the first half; an unchanged count means the
  // disabled call added none.
  EXPECT_EQ(log.count(L"Failed to get time from time server("), 3u);
  EXPECT_EQ(network::default_time_servers().size(), 15u);
}

// DisableTimerSync stops the walk only as a DWORD other than 0.
TEST_F(time_sync, a_zero_or_non_dword_disable_value_leaves_sync_on) {
  velmor_test::fake_time time("2024-04-10 09:00:00");
  // Each entry stores the value in its own way: the first has the right type but is zero, the
  // second is a 1 of the wrong type. Neither may switch the sync off.
  const std::vector<std::pair<const char*, std::function<void(registry&)>>> values = {
      {"DWORD 0", [](registry& k) { k[L"DisableTimerSync"] = platform::DWORD{0}; }},
      {"string 1", [](registry& k) { k[L"DisableTimerSync"].set_string(L"1"); }},
  };
  for (const auto& [name, set] : values) {
    SCOPED_TRACE(name);
    // SetUp runs once for the test and not for each entry, so the record is cleared here;
    // otherwise the second pass would count two settings.
    platform::clear_clock_record();
    registry key(registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    set(key);
    std::atomic<int> requests{0};
    velmor_test::responder server([&](const std::string& request) {
      ++requests;
      // 4000000000 seconds after 1900 falls in 2026, well away from the faked start time, and is
      // too large for a signed 32-bit number.
      return std::vector<std::string>{velmor_test::reply(request, {.seconds = 4000000000u, .fraction = 0})};
    });
    network::sync_time_from_ntp({{"127.0.0.1", server.service()}});
    // One request and one clock setting show that the server was asked and its answer used.
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(platform::recorded_clock_settings().size(), 1u);
  }
}

}  // namespace
