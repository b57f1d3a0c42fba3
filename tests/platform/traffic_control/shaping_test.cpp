// The Traffic Control stand-in on real traffic. The cases that shape run in
// a network namespace each makes for itself (velmor_test::own_network), so
// that only their own loopback is ever shaped, and skip where none can be
// made; there a flow and its filter hold a TCP stream to a listener of the
// test's to the flow's rate, leave other traffic alone, and leave nothing
// behind once deleted, also when the process that added them was killed.
// Where shaping is not allowed, or no tc program is there, the library
// reports no interface and says why.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_env.hpp"
#include "platform/traffic_control/kernel_shaping.hpp"
#include "platform/traffic_control/traffic_control.hpp"
#include "platform/utf.hpp"
#include "program_process.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace tc = platform::tc;
using clock_type = std::chrono::steady_clock;

constexpr std::uint32_t MiB = 1 << 20;

// The library as its callers reach it: loaded by name, its functions bound
// by name; one client registered, every interface it reports opened.
struct tc_client {
  std::shared_ptr<tc::module> library = tc::load_library(L"Traffic.dll");
  template <class F>
  F bound(const char* name) {
    return reinterpret_cast<F>(library ? tc::get_proc_address(*library, name) : nullptr);
  }
  tc::TcRegisterClient_t TcRegisterClient = bound<tc::TcRegisterClient_t>("TcRegisterClient");
  tc::TcEnumerateInterfaces_t TcEnumerateInterfaces = bound<tc::TcEnumerateInterfaces_t>("TcEnumerateInterfaces");
  tc::TcOpenInterfaceW_t TcOpenInterfaceW = bound<tc::TcOpenInterfaceW_t>("TcOpenInterfaceW");
  tc::TcCloseInterface_t TcCloseInterface = bound<tc::TcCloseInterface_t>("TcCloseInterface");
  tc::TcAddFlow_t TcAddFlow = bound<tc::TcAddFlow_t>("TcAddFlow");
  tc::TcAddFilter_t TcAddFilter = bound<tc::TcAddFilter_t>("TcAddFilter");
  tc::TcDeregisterClient_t TcDeregisterClient = bound<tc::TcDeregisterClient_t>("TcDeregisterClient");
  tc::TcDeleteFlow_t TcDeleteFlow = bound<tc::TcDeleteFlow_t>("TcDeleteFlow");
  tc::TcDeleteFilter_t TcDeleteFilter = bound<tc::TcDeleteFilter_t>("TcDeleteFilter");

  tc::HANDLE client = nullptr;
  std::map<std::wstring, tc::HANDLE> interfaces;

  tc_client() {
    static const tc::TCI_CLIENT_FUNC_LIST handlers{
        [](tc::HANDLE, tc::HANDLE, platform::ULONG, tc::HANDLE, platform::ULONG, void*) {}, nullptr, nullptr,
        nullptr};
    if (!TcRegisterClient || TcRegisterClient(tc::CURRENT_TCI_VERSION, nullptr, &handlers, &client) != 0) return;
    std::vector<std::uint64_t> buffer(512);
    platform::ULONG size = static_cast<platform::ULONG>(buffer.size() * 8);
    if (TcEnumerateInterfaces(client, &size, reinterpret_cast<tc::TC_IFC_DESCRIPTOR*>(buffer.data())) != 0) return;
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
    for (std::size_t at = 0; at < size;) {
      const auto* d = reinterpret_cast<const tc::TC_IFC_DESCRIPTOR*>(bytes + at);
      tc::HANDLE ifc = nullptr;
      if (TcOpenInterfaceW(d->pInterfaceName, client, nullptr, &ifc) == 0) interfaces[d->pInterfaceName] = ifc;
      at += d->Length;
    }
  }
  ~tc_client() {
    for (auto& [name, ifc] : interfaces) TcCloseInterface(ifc);
    if (client) TcDeregisterClient(client);
  }
  tc_client(const tc_client&) = delete;
  tc_client& operator=(const tc_client&) = delete;

  std::set<std::wstring> names() const {
    std::set<std::wstring> out;
    for (const auto& [name, ifc] : interfaces) out.insert(name);
    return out;
  }

  // A flow of the rate (bytes per second, its bucket as large) on the
  // interface; its handle, null when refused (the error in `error`).
  tc::HANDLE flow(const std::wstring& name, std::uint32_t rate, platform::ULONG* error = nullptr) {
    tc::FLOWSPEC spec{rate, rate, tc::QOS_NOT_SPECIFIED, tc::QOS_NOT_SPECIFIED, tc::QOS_NOT_SPECIFIED,
                      tc::SERVICETYPE_GUARANTEED, tc::QOS_NOT_SPECIFIED, tc::QOS_NOT_SPECIFIED};
    tc::TC_GEN_FLOW f{spec, spec, 0};
    tc::HANDLE h = nullptr;
    const platform::ULONG e = TcAddFlow(interfaces.at(name), nullptr, 0, &f, &h);
    if (error) *error = e;
    return e == 0 ? h : nullptr;
  }
  // A filter into the flow: the destination (address and port in host
  // order; 0 matches any).
  tc::HANDLE filter(tc::HANDLE flow, std::uint32_t address, std::uint16_t port) {
    tc::IP_PATTERN pattern{}, mask{};
    pattern.DstAddr = htonl(address);
    mask.DstAddr = address ? 0xFFFFFFFF : 0;
    pattern.tcDstPort = htons(port);
    mask.tcDstPort = port ? 0xFFFF : 0;
    tc::TC_GEN_FILTER f{tc::NDIS_PROTOCOL_ID_TCP_IP, sizeof(tc::IP_PATTERN), &pattern, &mask};
    tc::HANDLE h = nullptr;
    return TcAddFilter(flow, &f, &h) == 0 ? h : nullptr;
  }
};

// Runs a shell command line; its exit status, its output (with errors) in out.
int sh(const std::string& command, std::string& out) {
  out.clear();
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  const int status = ::pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string tc_show(const std::string& what) {
  std::string out;
  sh("tc " + what, out);
  return out;
}

// The minors of the classes of the stand-in's root qdisc on lo.
std::set<unsigned> classes_on_lo() {
  std::set<unsigned> out;
  const std::string text = tc_show("class show dev lo");
  std::regex id(R"(class htb 7e1:([0-9a-f]+) )");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), id); it != std::sregex_iterator(); ++it)
    out.insert(static_cast<unsigned>(std::stoul((*it)[1], nullptr, 16)));
  return out;
}

// A listener of the test's own on 127.0.0.1, on a port the kernel picks.
struct listener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::uint16_t port = 0;
  listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
      port = ntohs(a.sin_port);
  }
  ~listener() { ::close(fd); }
  listener(const listener&) = delete;
  listener& operator=(const listener&) = delete;

  // Streams `bytes` to itself and gives the rate (bytes per second) at
  // which they arrived once the first `burst` bytes had (a token bucket's
  // worth goes at once).
  double stream(std::size_t bytes, std::size_t burst) {
    std::vector<std::pair<clock_type::time_point, std::size_t>> marks;
    std::thread receiver([&] {
      const int c = ::accept(fd, nullptr, nullptr);
      std::vector<char> buffer(256 * 1024);
      for (std::size_t got = 0; got < bytes;) {
        const ssize_t n = ::recv(c, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
        marks.emplace_back(clock_type::now(), got);
      }
      ::close(c);
    });
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const std::string data = velmor_test::noise(bytes, 5);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
      for (std::size_t sent = 0; sent < bytes;) {
        const ssize_t n = ::send(s, data.data() + sent, bytes - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    ::close(s);
    receiver.join();
    if (marks.empty() || marks.back().second < bytes) return 0;
    auto from = std::find_if(marks.begin(), marks.end(), [&](const auto& m) { return m.second >= burst; });
    const double seconds = std::chrono::duration<double>(marks.back().first - from->first).count();
    return seconds > 0 ? static_cast<double>(bytes - from->second) / seconds : 1e12;
  }
};

struct shaping_test : ::testing::Test {
  void SetUp() override {
    if (!velmor_test::own_network()) GTEST_SKIP() << "no network namespace of the test's own: nothing is shaped here";
    ::setenv("VELMOR_ALLOW_TRAFFIC_SHAPING", "1", 1);
    if (tc_show("qdisc show dev lo").find("noqueue") == std::string::npos) GTEST_SKIP() << "no tc program here";
  }
  void TearDown() override { ::unsetenv("VELMOR_ALLOW_TRAFFIC_SHAPING"); }
};

// One flow on lo with a filter of each shape: the streams it matches arrive
// at the flow's rate (after the bucket), the others as fast as the loopback
// goes; once filter and flow are deleted the loopback is as it was.
TEST_F(shaping_test, a_filter_holds_what_it_matches_to_the_rate_and_nothing_once_deleted) {
  const std::uint32_t rate = MiB;
  listener held, other;
  ASSERT_NE(held.port, 0);
  ASSERT_NE(other.port, 0);
  struct {
    const char* what;
    std::uint32_t address;
    std::uint16_t port;
    bool other_held;
  } shapes[] = {
      {"address and port", INADDR_LOOPBACK, held.port, false},
      {"every port of the address", INADDR_LOOPBACK, 0, true},
      {"the port of any address", 0, held.port, false},
  };
  tc_client c;
  ASSERT_EQ(c.names(), std::set<std::wstring>{L"lo"});
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.what);
    tc::HANDLE flow = c.flow(L"lo", rate);
    ASSERT_TRUE(flow);
    tc::HANDLE filter = c.filter(flow, s.address, s.port);
    ASSERT_TRUE(filter);
    EXPECT_EQ(classes_on_lo().size(), 1u) << tc_show("class show dev lo");
    const double got = held.stream(3 * MiB, rate);
    std::cout << s.what << ": held at " << got / rate << " times the rate\n";
    EXPECT_LE(got, 1.1 * rate);
    EXPECT_GE(got, 0.8 * rate);
    const double beside = other.stream(s.other_held ? 3 * MiB : 16 * MiB, rate);
    if (s.other_held) {
      EXPECT_LE(beside, 1.1 * rate);
    } else {
      EXPECT_GE(beside, 20.0 * rate);
    }
    EXPECT_EQ(c.TcDeleteFilter(filter), 0u);
    EXPECT_EQ(c.TcDeleteFlow(flow), 0u);
    EXPECT_NE(tc_show("qdisc show dev lo").find("qdisc noqueue 0: root"), std::string::npos)
        << tc_show("qdisc show dev lo");
    EXPECT_GE(held.stream(16 * MiB, rate), 20.0 * rate);
  }
  // A best-effort flow (no rate) limits nothing and adds nothing.
  tc::HANDLE free_flow = c.flow(L"lo", tc::QOS_NOT_SPECIFIED);
  ASSERT_TRUE(free_flow);
  tc::HANDLE free_filter = c.filter(free_flow, INADDR_LOOPBACK, held.port);
  ASSERT_TRUE(free_filter);
  EXPECT_TRUE(classes_on_lo().empty());
  EXPECT_EQ(c.TcDeleteFilter(free_filter), 0u);
  EXPECT_EQ(c.TcDeleteFlow(free_flow), 0u);
  // What an interface closed, or a client deregistered, still held goes
  // with it.
  for (bool close_first : {true, false}) {
    SCOPED_TRACE(close_first ? "closed, then deregistered" : "deregistered");
    tc_client left;
    tc::HANDLE f = left.flow(L"lo", rate);
    ASSERT_TRUE(f && left.filter(f, INADDR_LOOPBACK, held.port));
    EXPECT_EQ(classes_on_lo().size(), 1u);
    if (close_first) {
      EXPECT_EQ(left.TcCloseInterface(left.interfaces.at(L"lo")), 0u);
      EXPECT_TRUE(classes_on_lo().empty()) << "the interface closed, its flow stayed: " << tc_show("class show dev lo");
    }
    EXPECT_EQ(left.TcDeregisterClient(left.client), 0u);
    left.interfaces.clear();
    left.client = nullptr;
    EXPECT_TRUE(classes_on_lo().empty()) << tc_show("class show dev lo");
    EXPECT_EQ(tc_show("filter show dev lo"), "");
    EXPECT_NE(tc_show("qdisc show dev lo").find("qdisc noqueue 0: root"), std::string::npos);
  }
  // Every change is in the record, with its outcome.
  const std::string record = velmor_test::read_file(platform::machine_root() / "traffic_control" / "shaping.log");
  EXPECT_NE(record.find("Traffic Control reports lo: its throttlings shape their real traffic"), std::string::npos)
      << record;
  EXPECT_NE(record.find("tc class add dev lo parent 7e1: classid 7e1:"), std::string::npos) << record;
  EXPECT_EQ(record.find("failed"), std::string::npos) << record;
}

// What a process adds lives in the kernel after the process; what a killed
// one left is swept by the next process that shapes, while a living one's
// stays until that one deletes it.
TEST_F(shaping_test, the_next_process_sweeps_what_a_killed_one_left_and_keeps_a_living_ones) {
  velmor_test::temp_dir dir{"shaping"};
  listener a_port, b_port;
  auto child = [&](const std::string& name, std::uint16_t port) {
    fs::create_directories(dir.path() / name);
    return velmor_test::spawn(
        {fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
         "--gtest_filter=shaping_child.DISABLED_holds_a_throttling_until_released"},
        dir.path() / (name + ".txt"), dir.path() / name,
        {{"VELMOR_TC_CHILD", (dir.path() / name).string()}, {"VELMOR_TC_CHILD_PORT", std::to_string(port)}});
  };
  auto ready = [&](const std::string& name) {
    for (int i = 0; i < 3000; ++i) {
      if (fs::exists(dir.path() / name / "ready")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  const pid_t a = child("a", a_port.port);
  ASSERT_TRUE(ready("a")) << velmor_test::read_file(dir.path() / "a.txt");
  const std::set<unsigned> of_a = classes_on_lo();
  ASSERT_EQ(of_a.size(), 1u);
  const pid_t b = child("b", b_port.port);
  ASSERT_TRUE(ready("b")) << velmor_test::read_file(dir.path() / "b.txt");
  const std::set<unsigned> both = classes_on_lo();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_NE(*both.begin() >> 8, *both.rbegin() >> 8) << "two processes share a slot";

  ::kill(b, SIGKILL);
  EXPECT_EQ(velmor_test::wait_exit(b, std::chrono::seconds(30)), 128 + SIGKILL);
  EXPECT_EQ(classes_on_lo(), both) << "the kernel forgot the killed process's class by itself";
  EXPECT_LE(b_port.stream(3 * MiB, MiB), 1.1 * MiB);
  {
    // A process that shapes takes a slot: the killed one's goes.
    tc_client c;
    ASSERT_EQ(c.names(), std::set<std::wstring>{L"lo"});
    EXPECT_EQ(classes_on_lo(), of_a) << tc_show("class show dev lo") << tc_show("filter show dev lo");
    EXPECT_EQ(tc_show("filter show dev lo").find("pref " + std::to_string(*both.rbegin())), std::string::npos);
    EXPECT_GE(b_port.stream(16 * MiB, MiB), 20.0 * MiB);
    EXPECT_LE(a_port.stream(3 * MiB, MiB), 1.1 * MiB);
  }
  velmor_test::write_file(dir.path() / "a" / "release", "");
  EXPECT_EQ(velmor_test::wait_exit(a, std::chrono::seconds(60)), 0) << velmor_test::read_file(dir.path() / "a.txt");
  EXPECT_TRUE(classes_on_lo().empty());
  EXPECT_NE(tc_show("qdisc show dev lo").find("qdisc noqueue 0: root"), std::string::npos);
}

// Processes add and delete flows and filters on lo at once, each its own
// slot, all of them under the one root qdisc that comes and goes with the
// first class and the last (the namespace's lock keeps one process from
// taking it away under another): every call succeeds, and the loopback is
// as it was at the end.
TEST_F(shaping_test, processes_shape_at_once_and_leave_nothing) {
  velmor_test::temp_dir dir{"shaping"};
  std::vector<pid_t> children;
  for (int n = 0; n < 4; ++n)
    children.push_back(velmor_test::spawn(
        {fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
         "--gtest_filter=shaping_child.DISABLED_shapes_in_rounds"},
        dir.path() / ("child" + std::to_string(n) + ".txt"), dir.path() / ("machine" + std::to_string(n)),
        {{"VELMOR_TC_CHILD_PORT", std::to_string(2000 + n)}}));
  for (std::size_t n = 0; n < children.size(); ++n)
    EXPECT_EQ(velmor_test::wait_exit(children[n], std::chrono::seconds(120)), 0)
        << velmor_test::read_file(dir.path() / ("child" + std::to_string(n) + ".txt"));
  EXPECT_TRUE(classes_on_lo().empty()) << tc_show("class show dev lo");
  EXPECT_EQ(tc_show("filter show dev lo"), "");
  EXPECT_NE(tc_show("qdisc show dev lo").find("qdisc noqueue 0: root"), std::string::npos);
}

// A root qdisc that is not the stand-in's is someone's own shaping: a flow
// on that device is refused and the qdisc stays.
TEST_F(shaping_test, someone_elses_root_qdisc_is_left_as_it_is) {
  std::string out;
  ASSERT_EQ(sh("tc qdisc add dev lo root handle 1: pfifo limit 500", out), 0) << out;
  tc_client c;
  platform::ULONG error = 0;
  EXPECT_FALSE(c.flow(L"lo", MiB, &error));
  EXPECT_EQ(error, 5u);  // ERROR_ACCESS_DENIED
  EXPECT_NE(tc_show("qdisc show dev lo").find("qdisc pfifo 1: root"), std::string::npos);
  const std::string record = velmor_test::read_file(platform::machine_root() / "traffic_control" / "shaping.log");
  EXPECT_NE(record.find("the root qdisc of lo is not ours: left as it is"), std::string::npos) << record;
}

// The child of the sweeping case: throttles its port on lo, says so, and
// deletes it all once released (or after two minutes).
TEST(shaping_child, DISABLED_holds_a_throttling_until_released) {
  const char* folder = std::getenv("VELMOR_TC_CHILD");
  const char* port = std::getenv("VELMOR_TC_CHILD_PORT");
  if (!folder || !port) GTEST_SKIP() << "run by the sweeping case only";
  ::setenv("VELMOR_ALLOW_TRAFFIC_SHAPING", "1", 1);
  tc_client c;
  ASSERT_EQ(c.names(), std::set<std::wstring>{L"lo"});
  tc::HANDLE flow = c.flow(L"lo", MiB);
  ASSERT_TRUE(flow);
  tc::HANDLE filter = c.filter(flow, INADDR_LOOPBACK, static_cast<std::uint16_t>(std::atoi(port)));
  ASSERT_TRUE(filter);
  velmor_test::write_file(fs::path(folder) / "ready", "");
  for (int i = 0; i < 1200 && !fs::exists(fs::path(folder) / "release"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(c.TcDeleteFilter(filter), 0u);
  EXPECT_EQ(c.TcDeleteFlow(flow), 0u);
}

// A child of the case above: rounds of a flow and a filter added and
// deleted on lo.
TEST(shaping_child, DISABLED_shapes_in_rounds) {
  const char* port = std::getenv("VELMOR_TC_CHILD_PORT");
  if (!port) GTEST_SKIP() << "run by the case of processes at once only";
  ::setenv("VELMOR_ALLOW_TRAFFIC_SHAPING", "1", 1);
  tc_client c;
  ASSERT_EQ(c.names(), std::set<std::wstring>{L"lo"});
  for (int round = 0; round < 20; ++round) {
    tc::HANDLE flow = c.flow(L"lo", MiB);
    ASSERT_TRUE(flow) << "round " << round;
    tc::HANDLE filter = c.filter(flow, INADDR_LOOPBACK, static_cast<std::uint16_t>(std::atoi(port)));
    ASSERT_TRUE(filter) << "round " << round;
    ASSERT_EQ(c.TcDeleteFilter(filter), 0u) << "round " << round;
    ASSERT_EQ(c.TcDeleteFlow(flow), 0u) << "round " << round;
  }
}

// Without the setting, or without a tc program, the library reports no
// interface: every throttling fails and its caller keeps its own limit.
// The record says why. (Nothing here reaches the kernel.)
TEST(traffic_control_refusal, without_the_setting_or_tc_no_interface_is_reported) {
  struct {
    const char* what;
    const char* allow;
    const char* settings;
    const char* why;
  } cases[] = {
      {"no setting", nullptr, "", "shaping real traffic is not allowed here (VELMOR_ALLOW_TRAFFIC_SHAPING is not 1)"},
      {"another value", "yes", "", "shaping real traffic is not allowed here (VELMOR_ALLOW_TRAFFIC_SHAPING is not 1)"},
      {"no tc", "1", "tc=\n", "the settings name no tc program"},
      {"tc not there", "1", "tc=/no/such/tc\n", "the tc program /no/such/tc cannot be run"},
  };
  velmor_test::temp_dir root{"machine"};
  platform::set_machine_root(root.path());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    if (k.allow) {
      ::setenv("VELMOR_ALLOW_TRAFFIC_SHAPING", k.allow, 1);
    } else {
      ::unsetenv("VELMOR_ALLOW_TRAFFIC_SHAPING");
    }
    fs::create_directories(root.path() / "traffic_control");
    velmor_test::write_file(root.path() / "traffic_control" / "settings", k.settings);
    fs::remove(root.path() / "traffic_control" / "shaping.log");
    {
      tc_client c;
      EXPECT_TRUE(c.client);
      EXPECT_TRUE(c.names().empty());
    }
    const std::string record = velmor_test::read_file(root.path() / "traffic_control" / "shaping.log");
    EXPECT_NE(record.find(std::string("Traffic Control reports no interface: ") + k.why), std::string::npos)
        << record;
  }
  ::unsetenv("VELMOR_ALLOW_TRAFFIC_SHAPING");
  platform::set_machine_root({});
}

// The stand-in over a tc of the test's own (nothing reaches the kernel): a
// script that shows the default root qdisc and no class or filter, takes
// every change, and refuses one (as tc without a right to the device does)
// while the file "refuse" is beside it, or hangs while "hang" is.
struct fake_tc_test : ::testing::Test {
  velmor_test::temp_dir root{"machine"};
  fs::path folder() const { return root.path() / "tc-folder"; }
  void SetUp() override {
    platform::set_machine_root(root.path());
    fs::create_directories(folder());
    const fs::path tc = folder() / "tc";
    velmor_test::write_file(tc,
                            "#!/bin/sh\n"
                            "here=$(dirname \"$0\")\n"
                            "case \"$1 $2\" in\n"
                            "  'qdisc show') echo 'qdisc noqueue 0: root refcnt 2' ;;\n"
                            "  'class show'|'filter show') ;;\n"
                            "  *) if [ -e \"$here/hang\" ]; then exec sleep 60; fi\n"
                            "     if [ -e \"$here/refuse\" ]; then\n"
                            "       echo 'RTNETLINK answers: Operation not permitted' >&2; exit 2\n"
                            "     fi ;;\n"
                            "esac\n");
    fs::permissions(tc, fs::perms::owner_all);
    fs::create_directories(root.path() / "traffic_control");
    velmor_test::write_file(root.path() / "traffic_control" / "settings", "tc=" + tc.string() + "\n");
    ::setenv("VELMOR_ALLOW_TRAFFIC_SHAPING", "1", 1);
  }
  void TearDown() override {
    ::unsetenv("VELMOR_ALLOW_TRAFFIC_SHAPING");
    platform::set_machine_root({});
  }
  std::string record() const {
    return velmor_test::read_file(root.path() / "traffic_control" / "shaping.log");
  }
};

// A change tc refuses refuses the flow with ERROR_GEN_FAILURE, so that its
// caller keeps its own limit, and the record holds what tc said; a tc that
// hangs is given up within five seconds the same way.
TEST_F(fake_tc_test, a_change_tc_refuses_or_never_finishes_refuses_the_flow_and_says_why) {
  tc_client c;
  ASSERT_TRUE(c.names().count(L"lo"));
  for (const char* how : {"refuse", "hang"}) {
    SCOPED_TRACE(how);
    velmor_test::write_file(folder() / how, "");
    platform::ULONG error = 0;
    const auto started = clock_type::now();
    EXPECT_FALSE(c.flow(L"lo", MiB, &error));
    EXPECT_LT(clock_type::now() - started, std::chrono::seconds(8));
    EXPECT_EQ(error, 31u);  // ERROR_GEN_FAILURE
    fs::remove(folder() / how);
  }
  EXPECT_NE(record().find("tc qdisc add dev lo root handle 7e1: htb: failed (exit code 2) RTNETLINK answers: "
                          "Operation not permitted"),
            std::string::npos)
      << record();
  // Once tc takes changes again, so does the library.
  tc::HANDLE flow = c.flow(L"lo", MiB);
  ASSERT_TRUE(flow);
  EXPECT_EQ(c.TcDeleteFlow(flow), 0u);
}

// A tc that cannot be started (its interpreter is not there) is no tc: no
// interface is reported, and the record says why.
TEST_F(fake_tc_test, a_tc_that_cannot_start_is_none) {
  velmor_test::write_file(folder() / "tc", "#!/no/such/interpreter\n");
  {
    tc_client c;
    EXPECT_TRUE(c.client);
    EXPECT_TRUE(c.names().empty());
  }
  EXPECT_NE(record().find("tc qdisc show dev lo root: not started (error 2)"), std::string::npos) << record();
  EXPECT_NE(record().find("Traffic Control reports no interface: the tc program " + (folder() / "tc").string() +
                          " does not answer"),
            std::string::npos)
      << record();
}

// The record of shaping acts keeps to about a MiB: a fuller one becomes
// "shaping.log.1" and a new one begins.
TEST_F(fake_tc_test, the_record_starts_anew_past_a_mib) {
  const fs::path log = root.path() / "traffic_control" / "shaping.log";
  velmor_test::write_file(log, std::string((1 << 20) + 1, 'x'));
  {
    tc_client c;
  }
  EXPECT_EQ(fs::file_size(root.path() / "traffic_control" / "shaping.log.1"), (1u << 20) + 1);
  EXPECT_LT(fs::file_size(log), 4096u);
  EXPECT_NE(record().find("Traffic Control reports "), std::string::npos);
}

// tc is found in /usr/sbin or /sbin also where PATH does not name them (a
// service's or a user's PATH, say).
TEST(traffic_control_program, tc_is_found_beside_an_unhelpful_path) {
  if (::access("/usr/sbin/tc", X_OK) != 0) GTEST_SKIP() << "no /usr/sbin/tc here";
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", "/nonexistent:/usr/bin", 1);
  EXPECT_EQ(tc::kernel_shaping::find_program(""), fs::path("/usr/sbin/tc"));
  EXPECT_EQ(tc::kernel_shaping::find_program("/usr/sbin/tc"), fs::path("/usr/sbin/tc"));
  EXPECT_EQ(tc::kernel_shaping::find_program("/no/such/tc"), fs::path());
  ::setenv("PATH", path.c_str(), 1);
}

// A client numbers its classes and filters on a device 1 to 255: a number
// comes back when its flow or filter is deleted, or when tc refused it, so
// that a long-lived client (a throttling for each pass) never runs out.
TEST_F(fake_tc_test, numbers_come_back_when_deleted_or_refused) {
  tc_client c;
  ASSERT_TRUE(c.names().count(L"lo"));
  tc::HANDLE flow = c.flow(L"lo", MiB);
  ASSERT_TRUE(flow);
  for (int round = 0; round < 260; ++round) {
    tc::HANDLE filter = c.filter(flow, INADDR_LOOPBACK, static_cast<std::uint16_t>(1000 + round));
    ASSERT_TRUE(filter) << "round " << round;
    ASSERT_EQ(c.TcDeleteFilter(filter), 0u);
  }
  velmor_test::write_file(folder() / "refuse", "");
  for (int round = 0; round < 260; ++round) ASSERT_FALSE(c.filter(flow, INADDR_LOOPBACK, 80)) << "round " << round;
  fs::remove(folder() / "refuse");
  tc::HANDLE filter = c.filter(flow, INADDR_LOOPBACK, 80);
  ASSERT_TRUE(filter);
  EXPECT_EQ(c.TcDeleteFilter(filter), 0u);
  EXPECT_EQ(c.TcDeleteFlow(flow), 0u);
  velmor_test::write_file(folder() / "refuse", "");
  for (int round = 0; round < 260; ++round) ASSERT_FALSE(c.flow(L"lo", MiB)) << "round " << round;
  fs::remove(folder() / "refuse");
  std::vector<tc::HANDLE> flows;
  for (int n = 0; n < 255; ++n) {
    flows.push_back(c.flow(L"lo", MiB));
    ASSERT_TRUE(flows.back()) << "flow " << n;
  }
  // The 256th has no number left.
  platform::ULONG error = 0;
  EXPECT_FALSE(c.flow(L"lo", MiB, &error));
  EXPECT_EQ(error, 8u);  // ERROR_NOT_ENOUGH_MEMORY
  EXPECT_EQ(c.TcDeleteFlow(flows.back()), 0u);
  flows.back() = c.flow(L"lo", MiB);
  EXPECT_TRUE(flows.back());
  for (auto f : flows) c.TcDeleteFlow(f);
}

}  // namespace
