#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <regex>
#include <chrono>
#include <sstream>
#include <thread>

#include "bmr_peer.hpp"
#include "peers/connection_crowd.hpp"
#include "peers/test_certificates.hpp"
#include "peers/test_console.hpp"
#include "disk_images.hpp"
#include "bmr/program/winpe_settings.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/files/file_layer.hpp"
#include "platform/host/host_profile.hpp"
#include "platform/net/adapter_model.hpp"
#include "platform/process_env.hpp"
#include "platform/setupapi/device_tree.hpp"
#include "platform/ui/host.hpp"
#include "platform/ui/ui_types.hpp"
#include "platform/utf.hpp"
#include "platform/scm/service_manager.hpp"
#include "program_process.hpp"
#include "x_display.hpp"
#include "tessel/windows/registry.hpp"
#include "tessel/windows/service.hpp"
#include "test_support.hpp"
#include "tls_keys.hpp"

namespace {

namespace fs = std::filesystem;
namespace scm = platform::scm;
namespace pd = platform::devices;

pd::device_node device(const std::wstring& id, const wchar_t* cls, const wchar_t* guid, const wchar_t* description) {
  pd::device_node n;
  n.instance_id = id;
  n.properties = {{pd::SPDRP_DEVICEDESC, 1, description},
                  {pd::SPDRP_CLASS, 1, cls},
                  {pd::SPDRP_CLASSGUID, 1, guid},
                  {pd::SPDRP_ENUMERATOR_NAME, 1, L"PCI"}};
  return n;
}

// The program in a folder of its own beside copies of the server and the
// client, over a Windows PE machine root whose system folder holds wpeutil.
class bmr_process : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int port : {20001, 20005, 20007})
      if (!velmor_test::port_free(port)) GTEST_SKIP() << "port " << port << " is taken";
    ASSERT_TRUE(velmor_test::enter_winpe());
    folder_ = dir_.path() / "kit";
    fs::create_directories(folder_);
    fs::copy_file(BMR_BINARY, folder_ / "bmr");
    fs::copy_file(SERVER_BINARY, folder_ / "Velmor.exe");
    fs::copy_file(CLIENT_BINARY, folder_ / "Ferrow.exe");
    velmor_test::key_pair_options o;
    o.common_name = "localhost";
    velmor_test::tls_key_pair(o).write(folder_);
    const auto system32 = platform::machine_root() / "Windows" / "System32";
    fs::create_directories(system32);
    fs::copy_file(WPEUTIL_BINARY, system32 / "wpeutil.exe", fs::copy_options::overwrite_existing);
    // No time server is asked from a test.
    {
      tessel::windows::registry key(tessel::windows::registry::create);
      ASSERT_TRUE(key.open(L"Software\\Orvane"));
      key[L"DisableTimerSync"] = platform::DWORD(1);
    }
    // A disk, its controller and a network adapter: the driver check passes.
    ASSERT_TRUE(pd::save_device_tree(
        {device(L"PCI\\DISK\\1", L"DiskDrive", L"{4d36e967-e325-11ce-bfc1-08002be10318}", L"QEMU HARDDISK"),
         device(L"PCI\\VEN_8086&DEV_2922\\1", L"hdc", L"{4d36e96a-e325-11ce-bfc1-08002be10318}",
                L"Intel(R) ICH9 SATA AHCI Controller"),
         device(L"PCI\\VEN_8086&DEV_100E\\1", L"Net", L"{4d36e972-e325-11ce-bfc1-08002be10318}",
                L"Intel(R) PRO/1000 MT Network Connection")}));
  }
  // The services go with the test's program folder: the next test's
  // program installs them again from its own folder (a registration left
  // behind names programs that are gone, and every start of it fails).
  void TearDown() override {
    for (const wchar_t* name : {L"Velmor", L"Ferrow"}) {
      try {
        if (!tessel::windows::service::exists(name)) continue;
        auto s = tessel::windows::service::get_service(name);
        s.stop();
        s.remove();
      } catch (...) {
      }
    }
  }
  pid_t start(const std::vector<std::string>& args, const std::string& log) {
    std::vector<std::string> all = {(folder_ / "bmr").string()};
    all.insert(all.end(), args.begin(), args.end());
    return velmor_test::spawn(all, dir_.path() / log, platform::machine_root());
  }
  static bool wait_for(const std::function<bool()>& ready, int seconds = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    do {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  static scm::service_failure_actions failure_actions(const wchar_t* name) {
    scm::service_failure_actions a;
    auto manager = scm::OpenSCManagerW(L"", scm::SC_MANAGER_ALL_ACCESS);
    auto service = scm::OpenServiceW(manager, name, scm::SERVICE_QUERY_CONFIG);
    EXPECT_TRUE(service && scm::QueryServiceConfig2W(service, scm::SERVICE_CONFIG_FAILURE_ACTIONS, &a));
    if (service) scm::CloseServiceHandle(service);
    scm::CloseServiceHandle(manager);
    return a;
  }

  velmor_test::temp_dir dir_{"bmrproc"};
  fs::path folder_;
};

TEST_F(bmr_process, starts_the_services_serves_20007_admits_one_instance_and_ends_on_sigterm) {
  {
    // The telemetry service of the image, running; start-up removes it.
    auto manager = scm::OpenSCManagerW(L"", scm::SC_MANAGER_ALL_ACCESS);
    scm::service_definition d;
    d.name = L"DiagTrack";
    auto h = scm::CreateServiceW(manager, d, scm::SERVICE_ALL_ACCESS);
    ASSERT_NE(h, nullptr);
    scm::CloseServiceHandle(h);
    scm::CloseServiceHandle(manager);
    ASSERT_TRUE(scm::simulate(L"", L"DiagTrack", {}));
  }
  ASSERT_TRUE(tessel::windows::service::exists(L"DiagTrack"));
  auto profile = platform::load_host_profile();
  profile.architecture = platform::PROCESSOR_ARCHITECTURE_INTEL;
  ASSERT_TRUE(platform::save_host_profile(profile));
  // An OEM's start-up script beside the program.
  const fs::path oem_mark = dir_.path() / "oem.ran";
  fs::create_directories(folder_ / "oem");
  velmor_test::write_file(folder_ / "oem" / "run.cmd", "#!/bin/sh\necho ran > '" + oem_mark.string() + "'\n");
  fs::permissions(folder_ / "oem" / "run.cmd", fs::perms::owner_all);
  // What an earlier run left beside the program: without kept settings it
  // goes before the services start (the current log file stays).
  fs::create_directories(folder_ / "jobs" / "earlier");
  fs::create_directories(folder_ / "logs");
  velmor_test::write_file(folder_ / "jobs" / "earlier" / "status", "x");
  velmor_test::write_file(folder_ / "logs" / "earlier.log", "x");
  const pid_t first = start({}, "first.txt");
  ASSERT_TRUE(wait_for([] { return velmor_test::port_listening(20007); }))
      << velmor_test::read_file(dir_.path() / "first.txt");
  EXPECT_FALSE(fs::exists(folder_ / "jobs" / "earlier"));
  EXPECT_FALSE(fs::exists(folder_ / "logs" / "earlier.log"));
  EXPECT_TRUE(fs::exists(folder_ / "logs" / "bmr.log"));

  for (const wchar_t* name : {L"Velmor", L"Ferrow"}) {
    auto a = failure_actions(name);
    EXPECT_EQ(a.reset_period, 86400u);
    ASSERT_EQ(a.actions.size(), 3u);
    for (const auto& action : a.actions) {
      EXPECT_EQ(action.type, scm::SC_ACTION_RESTART);
      EXPECT_EQ(action.delay, 60000u);
    }
    EXPECT_TRUE(wait_for([&] { return tessel::windows::service::get_service(name).query_status() == scm::SERVICE_RUNNING; },
                         20));
  }
  EXPECT_TRUE(wait_for([] { return velmor_test::port_listening(20005) && velmor_test::port_listening(20001); }, 30));
  EXPECT_TRUE(wait_for([&] { return fs::exists(oem_mark); })) << "the OEM script did not run";
  const std::string wpeutil = velmor_test::read_file(platform::machine_root() / "host" / "wpeutil.log");
  EXPECT_NE(wpeutil.find("InitializeNetwork\n"), std::string::npos) << wpeutil;
  EXPECT_NE(wpeutil.find("DisableFirewall\n"), std::string::npos) << wpeutil;
  EXPECT_EQ(wpeutil.find("InitializeNetworkW"), std::string::npos) << "a 32-bit system has the tool only";
  EXPECT_EQ(wpeutil.find("SetMuiLanguageW"), std::string::npos) << wpeutil;
  {
    tessel::windows::registry policy(tessel::windows::registry::read_only);
    ASSERT_TRUE(policy.open(L"SOFTWARE\\Policies\\Microsoft\\Windows\\DataCollection"));
    EXPECT_EQ(policy[L"AllowTelemetry"].to_dword(), 0u);
    tessel::windows::registry env(tessel::windows::registry::read_only);
    ASSERT_TRUE(env.open(L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment"));
    EXPECT_EQ(fs::path(std::wstring(env[L"DAVROOT"])), folder_ / "imagex");
  }
  EXPECT_FALSE(tessel::windows::service::exists(L"DiagTrack"));

  auto ping = bmr_test::run_peer("winpe_peer.py", {"20007", (folder_ / "server.crt").string(),
                                                   (folder_ / "server.crt").string(), (folder_ / "server.key").string(),
                                                   "ping"});
  EXPECT_EQ(ping.exit_code, 0) << ping.output;
  // The machine has no disk to recover onto.
  auto recovery = bmr_test::run_peer("winpe_peer.py", {"20007", (folder_ / "server.crt").string(),
                                                       (folder_ / "server.crt").string(),
                                                       (folder_ / "server.key").string(), "no_recovery_disk"});
  EXPECT_EQ(recovery.exit_code, 0) << recovery.output;

  // A second instance changes nothing and says why.
  velmor_test::write_file(folder_ / "logs" / "keep.txt", "x");
  const pid_t second = start({"-c"}, "second.txt");
  EXPECT_EQ(velmor_test::wait_exit(second, std::chrono::seconds(60)), 1);
  EXPECT_NE(velmor_test::read_file(dir_.path() / "second.txt").find("Failed to Lock DodIZAdo"), std::string::npos);
  EXPECT_TRUE(fs::exists(folder_ / "logs" / "keep.txt"));

  EXPECT_EQ(velmor_test::terminate(first), 0) << velmor_test::read_file(dir_.path() / "first.txt");
  EXPECT_FALSE(velmor_test::port_listening(20007));
  // Its stop has ended the two services it started: nothing listens on
  // their ports once it is gone.
  for (int port : {20000, 20001, 20005}) EXPECT_FALSE(velmor_test::port_listening(port)) << port;
  for (const wchar_t* name : {L"Velmor", L"Ferrow"})
    EXPECT_EQ(tessel::windows::service::get_service(name).query_status(), scm::SERVICE_STOPPED)
        << platform::wide_to_utf8(name);
  // A service that already ran when it started is not its to end.
  ASSERT_TRUE(tessel::windows::service::get_service(L"Ferrow").start());
  ASSERT_TRUE(wait_for([] { return velmor_test::port_listening(20005); }, 30));
  const pid_t again = start({}, "again.txt");
  ASSERT_TRUE(wait_for([] { return velmor_test::port_listening(20001) && velmor_test::port_listening(20007); }))
      << velmor_test::read_file(dir_.path() / "again.txt");
  EXPECT_EQ(velmor_test::terminate(again), 0) << velmor_test::read_file(dir_.path() / "again.txt");
  EXPECT_FALSE(velmor_test::port_listening(20001));
  EXPECT_TRUE(velmor_test::port_listening(20005));
  EXPECT_EQ(tessel::windows::service::get_service(L"Ferrow").query_status(), scm::SERVICE_RUNNING);
}

// 2,000 silent TCP peers against winpe_service (from an address of their
// own): the listener serves at most the address's share of its connections
// at once, cuts each at its handshake deadline, and once they are gone its
// threads and memory are back near where they were; a client with the key
// is answered while the crowd is there, never waiting behind it.
TEST_F(bmr_process, a_crowd_of_silent_peers_is_cut_and_its_threads_and_memory_are_given_back) {
  if (!velmor_test::bindable("127.0.0.2", 0)) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    key[L"HandshakeTimeout"] = platform::DWORD(2);
  }
  const pid_t bmr = start({}, "crowd.txt");
  ASSERT_TRUE(wait_for([] { return velmor_test::port_listening(20007); }))
      << velmor_test::read_file(dir_.path() / "crowd.txt");
  const std::vector<std::string> key = {"20007", (folder_ / "server.crt").string(), (folder_ / "server.crt").string(),
                                        (folder_ / "server.key").string(), "ping"};
  ASSERT_EQ(bmr_test::run_peer("winpe_peer.py", key).exit_code, 0);
  // Idle once the thread count has held still for two seconds.
  auto settled = [&] { return velmor_test::settled_threads(bmr, 20, 300); };
  const long idle_threads = settled();
  [[maybe_unused]] const long idle_kib = velmor_test::process_status(bmr, "VmRSS");
  std::atomic<bool> crowding{true};
  std::atomic<long> threads_peak{0};
  std::thread sampler([&] {
    while (crowding) {
      const long n = velmor_test::process_status(bmr, "Threads");
      if (n > threads_peak) threads_peak = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::vector<int> crowd;
  for (int i = 0; i < 2000; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(20007);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
      crowd.push_back(fd);
    else if (fd >= 0)
      ::close(fd);
  }
  EXPECT_GT(crowd.size(), 1500u);
  auto ping = bmr_test::run_peer("winpe_peer.py", key);
  EXPECT_EQ(ping.exit_code, 0) << ping.output;
  const double answered = velmor_test::printed_seconds(ping.output, "ping ok");
  EXPECT_GE(answered, 0) << ping.output;
  EXPECT_LT(answered, velmor_test::crowded_ping_bound) << ping.output;
  // Every silent peer is cut by the listener (the ones past the share at
  // once, the others at their handshake deadline).
  size_t cut = 0;
  for (int fd : crowd) {
    if (velmor_test::closed_by_peer(fd, 10)) ++cut;
    ::close(fd);
  }
  EXPECT_EQ(cut, crowd.size());
  crowding = false;
  sampler.join();
  // (a quarter of the 1,000 connections for the crowd's address)
  EXPECT_LE(threads_peak - idle_threads, 250 + 16) << "threads at idle: " << idle_threads;
  EXPECT_LE(settled() - idle_threads, 4) << "threads at idle: " << idle_threads;
  // The threads' stacks are given back (the allocator keeps a few). (A
  // sanitizer's shadow and quarantine keep what was touched: the figure
  // holds for the plain build.)
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(velmor_test::process_status(bmr, "VmRSS") - idle_kib, 64 * 1024) << "KiB at idle: " << idle_kib;
#endif
  EXPECT_EQ(bmr_test::run_peer("winpe_peer.py", key).exit_code, 0);
  EXPECT_EQ(velmor_test::terminate(bmr), 0) << velmor_test::read_file(dir_.path() / "crowd.txt");
}

// Crowds of 250 peers from each of 4 and of 16 addresses that never prove
// anything (silent, or the start of a ClientHello made again each time it is
// dropped): the listener holds them without a thread each; pings with the
// key on new connections are answered within two seconds all along, and
// the threads stay within a hundred of their count at idle.
TEST_F(bmr_process, crowds_that_prove_nothing_take_no_threads_and_leave_pings_answered) {
  if (!velmor_test::bindable("127.0.0.17", 0)) GTEST_SKIP() << "127.0.0.17 cannot be bound here";
  const pid_t bmr = start({}, "crowds.txt");
  ASSERT_TRUE(wait_for([] { return velmor_test::port_listening(20007); }))
      << velmor_test::read_file(dir_.path() / "crowds.txt");
  auto settled = [&] { return velmor_test::settled_threads(bmr); };
  using kind = velmor_test::connection_crowd::kind;
  struct row {
    int addresses;
    kind what;
    bool reconnect;
  } rows[] = {{4, kind::silent, false}, {16, kind::silent, false}, {16, kind::unfinished_hello, true}};
  for (const auto& r : rows) {
    const std::string what = std::to_string(r.addresses) + " x 250" + (r.reconnect ? ", reconnecting" : "");
    const long idle = settled();
    std::atomic<bool> crowding{true};
    std::atomic<long> peak{0};
    std::thread sampler([&] {
      while (crowding) {
        const long n = velmor_test::process_status(bmr, "Threads");
        if (n > peak) peak = n;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    velmor_test::connection_crowd crowd(20007, velmor_test::loopback_sources(r.addresses), 250, r.what,
                                        r.reconnect);
    for (int i = 0; i < 100 && crowd.open() < 250L * r.addresses * 9 / 10; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto pinged = bmr_test::run_peer("../../peers/hostile_peer.py",
                                     {"--attack", "idle", "--port", "20007", "--connections", "0", "--hold", "3",
                                      "--ping-port", "20007", "--ping-every", "0.25", "--ping-tls",
                                      (folder_ / "server.crt").string(), (folder_ / "server.key").string()});
    crowding = false;
    sampler.join();
    crowd.stop();
    EXPECT_EQ(pinged.exit_code, 0) << what << "\n" << pinged.output;
    const double slowest = velmor_test::printed_seconds(pinged.output);
    EXPECT_GE(slowest, 0) << what << "\n" << pinged.output;
    EXPECT_LT(slowest, velmor_test::crowded_ping_bound) << what << "\n" << pinged.output;
    EXPECT_LT(peak - idle, 100) << what << ": " << idle << " threads at idle";
    std::cout << what << ": " << crowd.connects() << " connections, " << crowd.cut() << " cut, slowest ping " << slowest
              << " s, " << peak - idle << " threads above idle\n";
  }
  EXPECT_EQ(velmor_test::terminate(bmr), 0) << velmor_test::read_file(dir_.path() / "crowds.txt");
}

// The three TLS ports of a kit (the server's 20001, the client's 20005 and
// bmr's 20007), each under a crowd from four /24s while a peer with the key
// of another /24 pings it four times a second: a flood of whole
// ClientHellos, each of which the program answers with a signature before
// the peer stalls (as fast as the peer can make them again once dropped),
// and a thousand connections that finish their handshake with the key and
// then stay silent. Every ping is answered within two seconds; the silent
// ones are cut at the idle time-out after their handshake, and what they
// took is given back.
TEST_F(bmr_process, tls_crowds_on_every_port_of_the_kit_leave_pings_answered) {
  if (!velmor_test::bindable("127.0.5.5", 0)) GTEST_SKIP() << "127.0.5.5 cannot be bound here";
  constexpr int idle_timeout = 6;
  {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    key[L"IdleTimeout"] = platform::DWORD(idle_timeout);
    key[L"MessageTimeout"] = platform::DWORD(2 * idle_timeout);
  }
  const pid_t bmr = start({}, "tls_crowds.txt");
  ASSERT_TRUE(wait_for([] {
    return velmor_test::port_listening(20001) && velmor_test::port_listening(20005) &&
           velmor_test::port_listening(20007);
  })) << velmor_test::read_file(dir_.path() / "tls_crowds.txt");
  const std::string cert = (folder_ / "server.crt").string(), key = (folder_ / "server.key").string();
  using kind = velmor_test::connection_crowd::kind;
  struct row {
    int port;
    kind what;
  } rows[] = {{20001, kind::stalled_hello}, {20005, kind::stalled_hello}, {20007, kind::stalled_hello},
              {20001, kind::keyed_idle},    {20005, kind::keyed_idle},    {20007, kind::keyed_idle}};
  auto ping = [&](int port, double seconds) {
    return bmr_test::run_peer("../../peers/hostile_peer.py",
                              {"--attack", "idle", "--port", std::to_string(port), "--connections", "0", "--hold",
                               std::to_string(seconds), "--ping-port", std::to_string(port), "--ping-every", "0.25",
                               "--ping-tls", cert, key});
  };
  for (const auto& r : rows) {
    ASSERT_EQ(ping(r.port, 0.5).exit_code, 0) << r.port;
    const bool flood = r.what == kind::stalled_hello;
    const std::string what = std::to_string(r.port) + (flood ? ", a flood of hellos" : ", 1000 silent with the key");
    [[maybe_unused]] const long idle_kib = velmor_test::process_status(bmr, "VmRSS");
    // 16 addresses in four /24s that make their hellos again once answered
    // (or dropped), or four addresses in two /24s whose thousand
    // connections fill the listener's bound between them.
    velmor_test::connection_crowd crowd(r.port, velmor_test::network_sources(flood ? 4 : 2, flood ? 4 : 2),
                                        flood ? 64 : 250, r.what, flood, {cert, key});
    if (!flood)
      for (int i = 0; i < 300 && crowd.shaken() < 1000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    else
      std::this_thread::sleep_for(std::chrono::seconds(1));
    auto pinged = ping(r.port, flood ? 8 : idle_timeout);
    EXPECT_EQ(pinged.exit_code, 0) << what << "\n" << pinged.output;
    const double slowest = velmor_test::printed_seconds(pinged.output);
    EXPECT_GE(slowest, 0) << what << "\n" << pinged.output;
    EXPECT_LT(slowest, 2.0) << what << "\n" << pinged.output;
    // (a flood that one thread signs for keeps every ping waiting: 1.4-2.3 s
    // each; signed a /24 at a time, a few hundredths, a few tenths in a
    // sanitizer's build)
    if (flood) {
      EXPECT_LT(velmor_test::printed_seconds(pinged.output, "median ping"), 1.0) << what << "\n" << pinged.output;
    }
    std::cout << what << ": " << crowd.connects() << " connections, " << crowd.answered() << " hellos answered, "
              << crowd.shaken() << " with the key, " << crowd.cut() << " cut, slowest ping " << slowest << " s, median "
              << velmor_test::printed_seconds(pinged.output, "median ping") << " s\n";
    if (!flood) {
      EXPECT_GE(crowd.shaken(), 1000) << what;
      for (int i = 0; i < 100 && crowd.cut() < crowd.shaken(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // Cut at the idle time-out after its handshake, each of them (those
      // that gave way to the pings earlier; the idle time runs from the
      // first read of the connection's thread, which a sanitizer's build
      // makes slowly for a thousand of them).
      EXPECT_GE(crowd.cut(), crowd.shaken()) << what;
      EXPECT_LE(crowd.last_cut_after(), 3 * idle_timeout) << what;
      std::cout << what << ": cut " << crowd.first_cut_after() << " to " << crowd.last_cut_after()
                << " s after their handshakes\n";
    }
    crowd.stop();
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    if (r.port == 20007) {
      // What the crowd took goes back once it has gone.
      long kib = velmor_test::process_status(bmr, "VmRSS");
      for (int i = 0; i < 30 && kib - idle_kib > 16 * 1024; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        kib = velmor_test::process_status(bmr, "VmRSS");
      }
      std::cout << what << ": " << (kib - idle_kib) / 1024 << " MiB above idle after the crowd\n";
      EXPECT_LE(kib - idle_kib, 16 * 1024) << what << ": KiB at idle " << idle_kib;
    }
#endif
  }
  EXPECT_EQ(velmor_test::terminate(bmr), 0) << velmor_test::read_file(dir_.path() / "tls_crowds.txt");
}

// A 64-bit Windows PE with neither program beside bmr: the network through
// the library (whose failure is shown in a box), the saved language set at
// start-up and again by the GUI thread, the kept adapter settings applied
// through netsh, and a privilege the account lacks logged without stopping
// start-up.
TEST_F(bmr_process, a_64bit_environment_starts_in_the_saved_language_with_the_kept_adapter_settings) {
  fs::remove(folder_ / "Velmor.exe");
  fs::remove(folder_ / "Ferrow.exe");
  fs::remove(platform::machine_root() / "host" / "wpeutil.log");
  auto profile = platform::load_host_profile();
  profile.architecture = platform::PROCESSOR_ARCHITECTURE_AMD64;
  profile.privileges = std::vector<std::wstring>{L"SeBackupPrivilege", L"SeRestorePrivilege"};
  ASSERT_TRUE(platform::save_host_profile(profile));
  fs::create_directories(platform::machine_root() / "wpeutil");
  velmor_test::write_file(platform::machine_root() / "wpeutil" / "settings", "InitializeNetworkW=0x80070005\n");
  // The saved entry's adapter, and one that is not physical with the same MAC.
  auto adapter = [](const char* index, const char* name, bool physical) {
    platform::net::model_adapter a;
    a.set("Index", index);
    a.set("NetConnectionID", name);
    a.set("MACAddress", "00:15:5D:00:00:01");
    a.set("PhysicalAdapter", physical ? "TRUE" : "FALSE");
    a.set("NetEnabled", "TRUE");
    a.set("IPEnabled", "TRUE");
    a.set("SettingID", std::string("{00000000-0000-0000-0000-00000000000") + index + "}");
    return a;
  };
  ASSERT_TRUE(platform::net::save_adapter_model({adapter("1", "LAN", true), adapter("2", "Virtual", false)}));
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (std::string(TOOLS_DIR) + ":" + old_path).c_str(), 1);
  {
    bmr::winpe_settings saved;
    saved.program_path = folder_ / "bmr";
    saved.language_index = 1;
    saved.network_table[L"00:15:5D:00:00:01"] = {L"00:15:5D:00:00:01", {L"10.0.0.9"}, {L"255.0.0.0"}, {L"10.0.0.53"},
                                                 {L"10.0.0.254"}};
    saved.save();
  }
  // Kept settings keep what an earlier run left beside the program.
  fs::create_directories(folder_ / "jobs" / "earlier");
  fs::create_directories(folder_ / "logs");
  velmor_test::write_file(folder_ / "jobs" / "earlier" / "status", "x");
  velmor_test::write_file(folder_ / "logs" / "earlier.log", "x");
  const pid_t run = start({}, "run.txt");
  ASSERT_TRUE(wait_for([] { return velmor_test::port_listening(20007); })) << velmor_test::read_file(dir_.path() / "run.txt");
  const auto log_file = platform::machine_root() / "host" / "wpeutil.log";
  EXPECT_TRUE(wait_for([&] {
    const std::string t = velmor_test::read_file(log_file);
    return t.find("SetMuiLanguageW") != t.rfind("SetMuiLanguageW");
  }, 20)) << velmor_test::read_file(log_file);
  EXPECT_EQ(velmor_test::terminate(run), 0) << velmor_test::read_file(dir_.path() / "run.txt");
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_TRUE(fs::exists(folder_ / "jobs" / "earlier" / "status"));
  EXPECT_TRUE(fs::exists(folder_ / "logs" / "earlier.log"));

  // The kept settings went to the physical adapter only, through netsh.
  const std::string netsh = velmor_test::read_file(platform::machine_root() / "net" / "netsh.log");
  EXPECT_NE(netsh.find("address=10.0.0.9 mask=255.0.0.0"), std::string::npos) << netsh;
  EXPECT_NE(netsh.find("gateway=10.0.0.254 gwmetric=0"), std::string::npos) << netsh;
  EXPECT_NE(netsh.find("10.0.0.53"), std::string::npos) << netsh;
  EXPECT_EQ(netsh.find("Virtual"), std::string::npos) << netsh;
  // And reached the adapter model that WMI reads, read back here.
  for (const auto& a : platform::net::load_adapter_model()) {
    SCOPED_TRACE(a.get("NetConnectionID").value_or(""));
    const auto addresses = a.list("IPAddress");
    const bool has = std::find(addresses.begin(), addresses.end(), "10.0.0.9") != addresses.end();
    EXPECT_EQ(has, a.get("NetConnectionID") == std::optional<std::string>("LAN"));
  }

  std::vector<std::string> lines;
  {
    std::istringstream in(velmor_test::read_file(log_file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "InitializeNetworkW");
  EXPECT_EQ(lines[1], "SetMuiLanguageW ZH-TW;en-US");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "DisableFirewall"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "InitializeNetwork"), 0) << "the tool is not run on 64-bit";
  bool shown = false;
  for (const auto& box : platform::ui::read_boxes_log())
    if (box.text == L"Initialize failed: 0x80070005") shown = true;
  EXPECT_TRUE(shown);
  const std::string log = velmor_test::read_file(folder_ / "logs" / "bmr.log");
  EXPECT_NE(log.find("Failed to set token privilege (SE_SYSTEM_ENVIRONMENT_NAME). "), std::string::npos) << log;
  EXPECT_EQ(log.find("(SE_BACKUP_NAME)"), std::string::npos);
  EXPECT_EQ(log.find("(SE_RESTORE_NAME)"), std::string::npos);
}

// With a display the program's dialogs are windows a person uses: the main
// dialog comes up on the private X server, a click on its "Network Settings"
// button opens that dialog, and SIGTERM still ends the program with 0.
TEST_F(bmr_process, shows_its_dialogs_on_a_display) {
  if (!velmor_test::x_tools_present()) GTEST_SKIP() << "Xvfb, xdotool or import missing";
  velmor_test::xvfb x;
  ASSERT_FALSE(x.display().empty());
  ::setenv("DISPLAY", x.display().c_str(), 1);
  std::vector<std::string> all = {(folder_ / "bmr").string()};
  const pid_t bmr = velmor_test::spawn(all, dir_.path() / "gui.txt", platform::machine_root(), {{"DISPLAY", x.display()}});
  auto main = velmor_test::find_window("Ready for Replication", 150);
  ASSERT_FALSE(main.empty()) << velmor_test::read_file(dir_.path() / "gui.txt");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const fs::path shots = SCREENSHOT_FOLDER;
  fs::create_directories(shots);
  EXPECT_TRUE(velmor_test::screenshot(shots / "bmr-main-dialog.png"));
  // "Network Settings": 86..161 of 343 units across, 126..140 of 147 down.
  ASSERT_EQ(velmor_test::click_in_window(main, 123, 133, 343, 147), 0);
  auto net = velmor_test::find_window("Network Settings", 20);
  EXPECT_FALSE(net.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(velmor_test::screenshot(shots / "bmr-network-settings.png"));
  EXPECT_EQ(velmor_test::terminate(bmr), 0) << velmor_test::read_file(dir_.path() / "gui.txt");
  ::unsetenv("DISPLAY");
}

// The program on the tests' private X server, as a person uses it: the
// dialogs are found by their titles, clicked where their templates place
// the controls, and typed into key by key.
class bmr_on_screen : public bmr_process {
 protected:
  void SetUp() override {
    if (!velmor_test::x_tools_present()) GTEST_SKIP() << "Xvfb, xdotool or import missing";
    bmr_process::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(x_.display().empty());
    ::setenv("DISPLAY", x_.display().c_str(), 1);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (std::string(TOOLS_DIR) + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    if (bmr_ > 0) {
      EXPECT_EQ(velmor_test::terminate(bmr_), 0) << log();
    }
    if (!old_path_.empty()) ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("DISPLAY");
    bmr_process::TearDown();
  }
  // Starts the program (with these variables set too) and waits for its
  // main dialog.
  std::string start_on_screen(std::vector<std::pair<std::string, std::string>> environment = {}) {
    std::vector<std::string> all = {(folder_ / "bmr").string()};
    environment.emplace_back("DISPLAY", x_.display());
    bmr_ = velmor_test::spawn(all, dir_.path() / "gui.txt", platform::machine_root(), environment);
    // The program starts its two services first: on a loaded machine that
    // alone can take a minute.
    auto main = velmor_test::find_window("Ready for Replication", 150);
    if (main.empty()) {
      // Where start-up stands: the program's own log, the processes it
      // waits for and the windows there are. (Its view, which answers
      // SIGUSR1, may not be up yet: the signal would end it.)
      std::string processes, windows;
      velmor_test::sh("ps -o pid,stat,etime,args --ppid " + std::to_string(bmr_) + " 2>&1", &processes);
      velmor_test::x_sh("xdotool search --name . getwindowname %@ 2>&1", &windows);
      ADD_FAILURE() << "no main dialog\n--- its output\n" << log() << "\n--- its log\n"
                    << velmor_test::read_file(folder_ / "logs" / "bmr.log") << "\n--- what it started\n"
                    << processes << "\n--- windows\n" << windows;
      return main;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The main dialog is the one window drawn (the program's hidden main
    // window is not, nor anything else over the dialog).
    std::vector<std::wstring> drawn;
    for (const auto& w : drawn_widgets())
      if (w.depth == 0 && w.drawn) drawn.push_back(w.text);
    EXPECT_EQ(drawn, std::vector<std::wstring>{L"Ready for Replication"});
    return main;
  }
  std::string log() const { return velmor_test::read_file(dir_.path() / "gui.txt"); }
  // A click at a point of a template of cx by cy dialog units; the window
  // gets the keyboard focus first, as a person's click gives it.
  static void click(const std::string& window, int x, int y, int cx, int cy) {
    velmor_test::focus_window(window);
    ASSERT_EQ(velmor_test::click_in_window(window, x, y, cx, cy), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  static void shoot(const std::string& name) {
    const fs::path shots = SCREENSHOT_FOLDER;
    fs::create_directories(shots);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(velmor_test::screenshot(shots / (name + ".png")));
  }
  static platform::net::model_adapter dhcp_adapter(const char* index, const std::string& name,
                                                   const std::string& description, const std::string& mac) {
    platform::net::model_adapter a;
    a.set("Index", index);
    a.set("NetConnectionID", name);
    a.set("Description", description);
    a.set("MACAddress", mac);
    a.set("PhysicalAdapter", "TRUE");
    a.set("NetEnabled", "TRUE");
    a.set("IPEnabled", "TRUE");
    a.set("DHCPEnabled", "TRUE");
    a.set_list("IPAddress", {std::string("192.168.7.") + index});
    a.set_list("IPSubnet", {"255.255.255.0"});
    a.set("SettingID", std::string("{00000000-0000-0000-0000-00000000000") + index + "}");
    return a;
  }
  // One adapter with a fixed address and mask, no gateway and no DNS server.
  static platform::net::model_adapter fixed_adapter(const std::string& address, const std::string& mask) {
    auto a = dhcp_adapter("1", "LAN", "Intel(R) PRO/1000 MT", "00:15:5D:00:00:01");
    a.set("DHCPEnabled", "FALSE");
    a.set_list("IPAddress", {address});
    a.set_list("IPSubnet", {mask});
    return a;
  }
  // The program's live widget tree, which its view writes on SIGUSR1.
  std::vector<platform::ui::widget_record> drawn_widgets() const {
    const fs::path file = platform::ui::widget_tree_path();
    std::error_code ec;
    fs::remove(file, ec);
    if (::kill(bmr_, SIGUSR1) != 0 || !wait_for([&] { return fs::exists(file); }, 10)) return {};
    return platform::ui::read_widget_tree();
  }
  // The widgets of the shown window with this title, the window first.
  static std::vector<platform::ui::widget_record> window_widgets(const std::vector<platform::ui::widget_record>& all,
                                                                 const std::string& title) {
    std::vector<platform::ui::widget_record> out;
    for (const auto& w : all) {
      if (w.depth == 0) {
        if (!out.empty()) break;
        if (w.text != platform::utf8_to_wide(title)) continue;
      }
      if (w.depth == 0 || !out.empty()) out.push_back(w);
    }
    return out;
  }
  // In the program's own widget tree, the controls of the dialog with this
  // title (the children of its client area) lie within its window and no
  // two overlap (a group box holds others).
  void controls_within_and_apart(const std::string& title) const {
    SCOPED_TRACE(title);
    const auto widgets = window_widgets(drawn_widgets(), title);
    ASSERT_GE(widgets.size(), 2u);
    const auto& top = widgets[0];
    std::vector<platform::ui::widget_record> controls;
    for (const auto& w : widgets)
      if (w.depth == 2 && w.drawn) controls.push_back(w);
    ASSERT_FALSE(controls.empty());
    for (std::size_t i = 0; i < controls.size(); ++i) {
      const auto& a = controls[i];
      EXPECT_TRUE(a.x >= top.x && a.y >= top.y && a.x + a.width <= top.x + top.width &&
                  a.y + a.height <= top.y + top.height)
          << "control " << a.id << " runs out of the window";
      for (std::size_t j = i + 1; j < controls.size(); ++j) {
        const auto& b = controls[j];
        if (a.type == L"GtkFrame" || b.type == L"GtkFrame") continue;
        const bool apart =
            a.x + a.width <= b.x || b.x + b.width <= a.x || a.y + a.height <= b.y || b.y + b.height <= a.y;
        EXPECT_TRUE(apart) << "controls " << a.id << " and " << b.id << " overlap";
      }
    }
  }
  std::string netsh_log() const { return velmor_test::read_file(platform::machine_root() / "net" / "netsh.log"); }
  // With one adapter on DHCP: Network Settings opened from the main dialog,
  // "Use the following IP address" clicked and the first part of IP
  // Address clicked, ready for the keys. Template of 309 by 267 units: the
  // radio button at 15,96; IP Address at 130,111 and the gateway at
  // 130,143, each 100 by 14; OK at 198,246.
  std::string start_typing_a_static_address() {
    EXPECT_TRUE(platform::net::save_adapter_model({dhcp_adapter("1", "LAN", "Intel(R) PRO/1000 MT", "00:15:5D:00:00:01")}));
    const auto main = start_on_screen();
    if (main.empty()) return main;
    click(main, 123, 133, 343, 147);
    const auto net = velmor_test::find_window("Network Settings", 20);
    if (net.empty()) {
      ADD_FAILURE() << log();
      return net;
    }
    click(net, 40, 101, 309, 267);
    click(net, 140, 118, 309, 267);
    return net;
  }

  velmor_test::xvfb x_;
  pid_t bmr_ = -1;
  std::string old_path_;
};

// Network Settings: a click on "Use the following IP address", then the
// address typed key by key into IP Address ("." and a third digit move on
// to the next part), the gateway with Right between its parts; OK applies
// what was typed.
TEST_F(bmr_on_screen, a_static_address_is_typed_into_network_settings_key_by_key) {
  const std::string net = start_typing_a_static_address();
  ASSERT_FALSE(net.empty());
  ASSERT_EQ(velmor_test::x_type("172.16.5.20"), 0);
  click(net, 140, 150, 309, 267);
  ASSERT_EQ(velmor_test::x_type("10"), 0);
  ASSERT_EQ(velmor_test::x_key("Right"), 0);
  ASSERT_EQ(velmor_test::x_type("16"), 0);
  ASSERT_EQ(velmor_test::x_key("Right"), 0);
  ASSERT_EQ(velmor_test::x_type("5"), 0);
  ASSERT_EQ(velmor_test::x_key("Right"), 0);
  ASSERT_EQ(velmor_test::x_type("1"), 0);
  shoot("bmr-network-settings-typed");
  click(net, 223, 253, 309, 267);
  // The address, the default mask the dialog filled in and the gateway.
  EXPECT_TRUE(wait_for([&] { return netsh_log().find("gwmetric=0") != std::string::npos; }, 20)) << netsh_log();
  EXPECT_NE(netsh_log().find("address=172.16.5.20 mask=255.255.255.0"), std::string::npos) << netsh_log();
  EXPECT_NE(netsh_log().find("gateway=10.16.5.1 gwmetric=0"), std::string::npos) << netsh_log();
}

// Answers a message box as a person at the keyboard does: Return takes its
// default button.
void click_box_button(const std::string& box) {
  velmor_test::focus_window(box);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  velmor_test::x_key("Return");
}

// A refused address in Network Settings: the warning box, then the dialog
// is still there with the edits, the refused part selected, so that the
// person's next keys mend it; OK then applies the mended address.
TEST_F(bmr_on_screen, a_refused_address_keeps_network_settings_open_on_the_refused_part) {
  const std::string net = start_typing_a_static_address();
  ASSERT_FALSE(net.empty());
  ASSERT_EQ(velmor_test::x_type("10.1.2.0"), 0);
  click(net, 223, 253, 309, 267);
  const auto box = velmor_test::find_window("bmr", 20);
  ASSERT_FALSE(box.empty()) << log();
  shoot("bmr-network-settings-refused");
  click_box_button(box);
  ASSERT_TRUE(wait_for([] { return !platform::ui::read_boxes_log().empty(); }, 10));
  const auto boxes = platform::ui::read_boxes_log();
  EXPECT_EQ(boxes.back().text, L"Unable to change network settings!");
  EXPECT_EQ(boxes.back().type, platform::ui::MB_OK | platform::ui::MB_ICONWARNING);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_FALSE(velmor_test::find_window("Network Settings", 5).empty()) << "the dialog closed";
  // The focus is on the last part, its text selected: "7" replaces the 0.
  velmor_test::focus_window(net);
  ASSERT_EQ(velmor_test::x_type("7"), 0);
  click(net, 223, 253, 309, 267);
  EXPECT_TRUE(wait_for([&] { return netsh_log().find("address=10.1.2.7 ") != std::string::npos; }, 20)) << netsh_log();
  EXPECT_EQ(netsh_log().find("10.1.2.0"), std::string::npos) << netsh_log();
}

// With two adapters of long names the main dialog keeps the proportions of
// its template (it does not widen to the longest name), its controls, as
// the program drew them, stay within it and apart, and a click placed by
// the template still reaches its button; Network Settings the same.
TEST_F(bmr_on_screen, two_adapters_of_long_names_leave_the_main_dialog_its_size) {
  ASSERT_TRUE(platform::net::save_adapter_model(
      {dhcp_adapter("1", "Ethernet connection of the first port on the main board",
                    "Intel(R) 82574L Gigabit Network Connection with a long description", "00:15:5D:00:00:01"),
       dhcp_adapter("2", "Ethernet connection of the second port on the expansion card",
                    "Intel(R) 82574L Gigabit Network Connection with a long description #2", "00:15:5D:00:00:02")}));
  const auto main = start_on_screen();
  ASSERT_FALSE(main.empty()) << log();
  shoot("bmr-main-dialog-two-adapters");
  const auto g = velmor_test::window_geometry(main);
  ASSERT_GT(g.height, 0);
  // 343 by 147 units: a unit across is half a unit down in pixels, give or
  // take the rounding of the font's metrics.
  const double ratio = double(g.width) / g.height, want = 343.0 / 147 * 0.5 * 2;
  EXPECT_NEAR(ratio / want, 1.0, 0.25) << g.width << "x" << g.height;
  controls_within_and_apart("Ready for Replication");
  click(main, 123, 133, 343, 147);
  const auto net = velmor_test::find_window("Network Settings", 20);
  ASSERT_FALSE(net.empty()) << log();
  shoot("bmr-network-settings-two-adapters");
  const auto n = velmor_test::window_geometry(net);
  // Both dialogs are drawn in the same units: 309 units across each.
  EXPECT_NEAR(double(n.width) / g.width, 309.0 / 343, 0.02) << n.width << " and " << g.width;
  controls_within_and_apart("Network Settings");
}

// Devices Management as a person uses it: a right click on a device shows
// the popup menu at the pointer ("Properties"), its item opens Properties;
// Install Drivers shows a file chooser where a typed path, confirmed,
// reaches the driver installation (which refuses the unsigned package).
TEST_F(bmr_on_screen, devices_management_menu_and_file_chooser_are_drawn_and_answered) {
  const fs::path inf = dir_.path() / "drivers" / "other.inf";
  fs::create_directories(inf.parent_path());
  velmor_test::write_file(inf,
                          "[Version]\r\nSignature=\"$WINDOWS NT$\"\r\nClass=Net\r\n"
                          "ClassGuid={4d36e972-e325-11ce-bfc1-08002be10318}\r\nProvider=%P%\r\n"
                          "[Manufacturer]\r\n%P%=Models,NTamd64\r\n[Models.NTamd64]\r\n"
                          "%D%=Install,PCI\\VEN_FFFF&DEV_FFFF\r\n[Install]\r\n[Strings]\r\nP=\"Test\"\r\nD=\"Test adapter\"\r\n");
  const auto main = start_on_screen();
  ASSERT_FALSE(main.empty()) << log();
  click(main, 205, 133, 343, 147);
  const auto devices = velmor_test::find_window("Devices Management", 20);
  ASSERT_FALSE(devices.empty()) << log();
  shoot("bmr-devices-management");
  // Right clicks down the tree (309 by 177 units, the tree 7,7 to 302,147)
  // until one falls on a device: the root and class rows have no menu.
  const auto g = velmor_test::window_geometry(devices);
  const fs::path menus = platform::ui::menus_log_path();
  std::string menu;
  for (int y = 14; y < g.height * 140 / 177 && menu.empty(); y += 8) {
    velmor_test::x_sh("xdotool mousemove --window " + devices + " " + std::to_string(g.width / 3) + " " +
                      std::to_string(y) + " click 3");
    menu = velmor_test::find_window("Devices Management menu", 1);
  }
  ASSERT_FALSE(menu.empty()) << "no menu came up";
  shoot("bmr-devices-management-menu");
  const auto m = velmor_test::window_geometry(menu);
  // The menu stands at the pointer, over the dialog.
  EXPECT_GE(m.x, g.x);
  EXPECT_LT(m.x, g.x + g.width);
  // What the menu holds, as drawn: the program's own widget tree has the
  // menu's window where the X server has it, a GtkMenu in it, and its
  // items with their texts and whether they can be chosen.
  const auto drawn = window_widgets(drawn_widgets(), "Devices Management menu");
  ASSERT_FALSE(drawn.empty()) << "the widget tree has no menu";
  EXPECT_EQ(drawn[0].x, m.x);
  EXPECT_EQ(drawn[0].y, m.y);
  EXPECT_EQ(drawn[0].width, m.width);
  EXPECT_EQ(drawn[0].height, m.height);
  std::vector<platform::ui::widget_record> items;
  bool has_menu = false;
  for (const auto& w : drawn) {
    has_menu = has_menu || w.type == L"GtkMenu";
    if (w.type == L"GtkMenuItem") items.push_back(w);
  }
  EXPECT_TRUE(has_menu);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].text, L"Properties");
  EXPECT_TRUE(items[0].drawn);
  EXPECT_TRUE(items[0].sensitive);
  // The item lies within the menu's window.
  EXPECT_GE(items[0].x, m.x);
  EXPECT_GE(items[0].y, m.y);
  EXPECT_LE(items[0].x + items[0].width, m.x + m.width);
  EXPECT_LE(items[0].y + items[0].height, m.y + m.height);
  // A click where "Properties" is drawn opens the device's properties.
  velmor_test::x_sh("xdotool mousemove " + std::to_string(items[0].x + items[0].width / 2) + " " +
                    std::to_string(items[0].y + items[0].height / 2) + " click 1");
  const auto props = velmor_test::find_window("Properties", 20);
  ASSERT_FALSE(props.empty()) << velmor_test::read_file(menus);
  shoot("bmr-device-properties");
  click(props, 277, 162, 309, 176);
  ASSERT_TRUE(wait_for([] { return velmor_test::find_window("Properties", 1).empty(); }, 10));

  click(devices, 42, 163, 309, 177);
  const auto chooser = velmor_test::find_window("Open", 20);
  ASSERT_FALSE(chooser.empty()) << log();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  velmor_test::focus_window(chooser);
  // Ctrl+L opens the chooser's location field, where the path is typed.
  ASSERT_EQ(velmor_test::x_key("ctrl+l"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(velmor_test::x_type(inf.string()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  shoot("bmr-install-drivers-open");
  ASSERT_EQ(velmor_test::x_key("Return"), 0);
  ASSERT_TRUE(wait_for([] { return velmor_test::find_window("Open", 1).empty(); }, 20));
  const auto box = velmor_test::find_window("bmr", 20);
  ASSERT_FALSE(box.empty()) << log();
  shoot("bmr-install-drivers-result");
  EXPECT_NE(velmor_test::read_file(platform::ui::files_log_path()).find(inf.string()), std::string::npos)
      << velmor_test::read_file(platform::ui::files_log_path());
  click_box_button(box);
  ASSERT_TRUE(wait_for([] { return !platform::ui::read_boxes_log().empty(); }, 10));
  // The installation took the file: an unsigned package, refused silently.
  EXPECT_EQ(platform::ui::read_boxes_log().back().text, L"The driver package is not signed.");
}

// The Registration Tool as a person uses it: Connect with the fields empty
// names the missing address; an address no server can be asked for ends
// "Connecting" with a box naming the cause; the dialog stays usable.
TEST_F(bmr_on_screen, registration_tool_tells_why_it_did_not_connect) {
  const auto main = start_on_screen();
  ASSERT_FALSE(main.empty()) << log();
  ASSERT_TRUE(wait_for([] { return velmor_test::port_listening(20001); }, 60)) << log();
  const std::size_t shown = platform::ui::read_boxes_log().size();
  click(main, 44, 133, 343, 147);
  const auto tool = velmor_test::find_window("Registration Tool", 20);
  ASSERT_FALSE(tool.empty()) << log();
  // 309 by 146 units: the address at 80,23, the code at 80,47, Connect at 198,125.
  click(tool, 223, 132, 309, 146);
  auto box = velmor_test::find_window("bmr", 20);
  ASSERT_FALSE(box.empty()) << log();
  shoot("bmr-registration-empty");
  click_box_button(box);
  ASSERT_TRUE(wait_for([&] { return platform::ui::read_boxes_log().size() == shown + 1; }, 10));
  EXPECT_EQ(platform::ui::read_boxes_log().back().text, L"The address of the management server is required.");
  // The box's window goes after its answer is recorded: the next box is
  // looked for once it has gone.
  ASSERT_TRUE(wait_for([] { return velmor_test::find_window("bmr", 1).empty(); }, 20));
  const std::string unresolvable = std::string(64, 'a') + ".test";
  click(tool, 120, 30, 309, 146);
  ASSERT_EQ(velmor_test::x_type(unresolvable), 0);
  click(tool, 120, 54, 309, 146);
  ASSERT_EQ(velmor_test::x_type("123456"), 0);
  click(tool, 223, 132, 309, 146);
  box = velmor_test::find_window("bmr", 60);
  ASSERT_FALSE(box.empty()) << log();
  shoot("bmr-registration-unresolved");
  click_box_button(box);
  ASSERT_TRUE(wait_for([&] { return platform::ui::read_boxes_log().size() == shown + 2; }, 10));
  const std::wstring text = platform::ui::read_boxes_log().back().text;
  EXPECT_EQ(text.find(L"Unable to connect to the management server \"" + platform::utf8_to_wide(unresolvable) + L"\": "),
            0u)
      << text;
  EXPECT_NE(text.find(L"resolve"), std::wstring::npos) << text;
  shoot("bmr-registration-after");
  ASSERT_FALSE(velmor_test::find_window("Registration Tool", 5).empty()) << "the dialog closed";
  // A box left unanswered does not hold the program at its stop (the
  // fixture's SIGTERM ends it with 0).
  click(tool, 223, 132, 309, 146);
  ASSERT_FALSE(velmor_test::find_window("bmr", 60).empty()) << log();
}


// The program as a kit delivers it, without the server and the client
// beside it and with the tools only where Windows has them: the machine's
// system folder holds wpeutil, powercfg, cmd and netsh by their Windows
// names, and no tool is on the PATH. What each command did is read from
// the record of the tool that ran it.
class bmr_commands : public bmr_on_screen {
 protected:
  void SetUp() override {
    bmr_on_screen::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove(folder_ / "Velmor.exe");
    fs::remove(folder_ / "Ferrow.exe");
    for (const char* tool : {"wpeutil", "powercfg", "cmd", "netsh"})
      fs::copy_file(fs::path(TOOLS_DIR) / tool, system32() / (std::string(tool) + ".exe"),
                    fs::copy_options::overwrite_existing);
  }
  static fs::path system32() { return platform::machine_root() / "Windows" / "System32"; }
  static std::string record(const fs::path& relative) { return velmor_test::read_file(platform::machine_root() / relative); }
  std::string program_log() const { return velmor_test::read_file(folder_ / "logs" / "bmr.log"); }
  // Whether the main dialog's Reboot can be pressed (once its watch has
  // seen the recovery's end).
  bool reboot_enabled() const {
    for (const auto& w : window_widgets(drawn_widgets(), "Ready for Replication"))
      if (w.id == 1 && w.type == L"GtkButton") return w.sensitive;
    return false;
  }
  // Answers the box now shown with Return; its text.
  static std::wstring answer_box(std::size_t shown_before) {
    const auto box = velmor_test::find_window("bmr", 20);
    if (box.empty()) return L"<no box>";
    click_box_button(box);
    if (!wait_for([&] { return platform::ui::read_boxes_log().size() > shown_before; }, 10)) return L"<no answer>";
    // Its window goes after the answer is recorded (a next box may be up).
    wait_for([&] { return velmor_test::find_window("bmr", 1) != box; }, 20);
    return platform::ui::read_boxes_log().back().text;
  }
};

// Each control of the main dialog that starts a command runs the tool it
// names, found in the system folder, and that tool records it: the power
// plan when the dialog comes up, the command prompt, the firewall after the
// Registration Tool, netsh through cmd after Network Settings, and the
// reboot, after which the dialog is shown anew.
TEST_F(bmr_commands, each_control_runs_the_tool_it_names) {
  {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    key[L"RecoveryImageReady"] = platform::DWORD(1);
  }
  const std::string net = start_typing_a_static_address();
  ASSERT_FALSE(net.empty()) << log();
  // Start-up's firewall command and the dialog's power plan.
  EXPECT_TRUE(wait_for([] { return record("host/wpeutil.log").find("DisableFirewall\n") != std::string::npos; }, 20))
      << record("host/wpeutil.log") << program_log();
  EXPECT_EQ(record("logs/powercfg.args"), "/s\t8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c\n") << program_log();
  ASSERT_EQ(velmor_test::x_type("10.1.2.3"), 0);
  click(net, 223, 253, 309, 267);
  ASSERT_TRUE(wait_for([] { return velmor_test::find_window("Network Settings", 1).empty(); }, 30)) << log();
  const auto main = velmor_test::find_window("Ready for Replication", 20);
  ASSERT_FALSE(main.empty());
  ASSERT_TRUE(wait_for([&] { return reboot_enabled(); }, 20)) << log();
  const std::string applied = "interface ip set address name=\"LAN\" source=static address=10.1.2.3 mask=255.255.255.0";
  EXPECT_NE(record("net/netsh.log").find(applied), std::string::npos) << record("net/netsh.log") << program_log();
  EXPECT_NE(record("logs/cmd.args").find("/C\tnetsh\tinterface\tip\tset\taddress"), std::string::npos)
      << record("logs/cmd.args");

  struct row {
    const char* control;
    std::function<void()> use;
    const char* record;
    std::string added;  // what the tool's record gains first
  } rows[] = {
      {"Command Prompt", [&] { click(main, 42, 117, 343, 147); }, "logs/cmd.args", "\n"},
      {"Registration Tool, then Cancel",
       [&] {
         click(main, 44, 133, 343, 147);
         const auto tool = velmor_test::find_window("Registration Tool", 20);
         ASSERT_FALSE(tool.empty()) << log();
         click(tool, 277, 132, 309, 146);
       },
       "host/wpeutil.log", "DisableFirewall\n"},
      {"Reboot, then OK",
       [&] {
         const std::size_t shown = platform::ui::read_boxes_log().size();
         click(main, 311, 133, 343, 147);
         EXPECT_EQ(answer_box(shown), L"System will start to reboot. Please remove media!");
       },
       "host/wpeutil.log", "Reboot\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.control);
    const std::string before = record(r.record);
    r.use();
    if (HasFatalFailure()) return;
    // (After the reboot the dialog made anew sets its language through the
    // utility's library, which the record shows too.)
    EXPECT_TRUE(wait_for([&] { return record(r.record).rfind(before + r.added, 0) == 0; }, 20))
        << record(r.record) << "\n--- its log\n" << program_log();
  }
  // The reboot reached the restart record, and the dialog is made anew.
  const std::string restarts = record("host/restart.log");
  EXPECT_NE(restarts.find("\treboot=1\tforce=1\ttimeout=0\tresult=0\twpeutil reboot"), std::string::npos) << restarts;
  EXPECT_TRUE(wait_for([&] {
    const auto shown = velmor_test::find_window("Ready for Replication", 1);
    return !shown.empty() && shown != main;
  }, 20)) << log();
  EXPECT_EQ(program_log().find("The command ("), std::string::npos) << program_log();
}

// A command that fails is never dropped: start-up logs the command, its
// exit code and why as an error line and goes on; a reboot that did not
// happen is told in a box that names the command and why, and the dialog
// stays open and usable. Once with no wpeutil at all, once with a wpeutil
// that the restart refuses (the account holds no shutdown right).
TEST_F(bmr_commands, a_failed_command_is_logged_and_a_failed_reboot_is_shown) {
  struct row {
    const char* name;
    bool tool_present;
    std::wstring reason;
  } rows[] = {
      {"no tool", false, L"not started, error 2: The system cannot find the file specified."},
      {"refused", true, L"exit code 1: Failed to reboot: A required privilege is not held by the client."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path wpeutil = system32() / "wpeutil.exe";
    if (!r.tool_present) fs::remove(wpeutil);
    auto profile = platform::load_host_profile();
    profile.privileges = std::vector<std::wstring>{L"SeBackupPrivilege", L"SeRestorePrivilege"};
    ASSERT_TRUE(platform::save_host_profile(profile));
    {
      tessel::windows::registry key(tessel::windows::registry::create);
      ASSERT_TRUE(key.open(L"Software\\Orvane"));
      key[L"RecoveryImageReady"] = platform::DWORD(1);
    }
    const std::string wpeutil_before = record("host/wpeutil.log"), restarts_before = record("host/restart.log");
    const auto main = start_on_screen();
    ASSERT_FALSE(main.empty()) << log();
    const std::string tool = wpeutil.string();
    if (!r.tool_present) {
      // Start-up's firewall command: an error line, and start-up went on.
      EXPECT_NE(platform::utf8_to_wide(program_log())
                    .find(L"The command (" + platform::utf8_to_wide(tool) + L" DisableFirewall) failed: " + r.reason),
                std::wstring::npos)
          << program_log();
    }
    ASSERT_TRUE(wait_for([&] { return reboot_enabled(); }, 20)) << log();
    const std::size_t shown = platform::ui::read_boxes_log().size();
    click(main, 311, 133, 343, 147);
    EXPECT_EQ(answer_box(shown), L"System will start to reboot. Please remove media!");
    shoot(std::string("bmr-reboot-failed-") + (r.tool_present ? "refused" : "missing"));
    EXPECT_EQ(answer_box(shown + 1), L"The command \"" + platform::utf8_to_wide(tool) + L" Reboot\" failed (" + r.reason + L").");
    EXPECT_NE(platform::utf8_to_wide(program_log())
                  .find(L"The command (" + platform::utf8_to_wide(tool) + L" Reboot) failed: " + r.reason),
              std::wstring::npos)
        << program_log();
    // The same dialog, still usable: the Registration Tool opens from it.
    EXPECT_EQ(velmor_test::find_window("Ready for Replication", 5), main);
    click(main, 44, 133, 343, 147);
    const auto registration = velmor_test::find_window("Registration Tool", 20);
    EXPECT_FALSE(registration.empty()) << log();
    // The refused reboot was asked for, and not one was taken.
    if (r.tool_present) {
      EXPECT_NE(record("host/wpeutil.log").find("Reboot\n", wpeutil_before.size()), std::string::npos);
    }
    EXPECT_EQ(record("host/restart.log").find("result=0", restarts_before.size()), std::string::npos)
        << record("host/restart.log");
    EXPECT_EQ(velmor_test::terminate(bmr_), 0) << log();
    bmr_ = -1;
    fs::copy_file(WPEUTIL_BINARY, wpeutil, fs::copy_options::overwrite_existing);
  }
}

// The dialogs by keyboard alone, as at a recovery console: under a window
// manager, which gives each new window the keyboard focus as a desktop
// does, every key through the X server.
class bmr_by_keyboard : public bmr_on_screen {
 protected:
  void SetUp() override {
    std::string openbox;
    if (velmor_test::x_sh("command -v openbox", &openbox) != 0) GTEST_SKIP() << "no window manager (openbox)";
    bmr_on_screen::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    wm_ = velmor_test::spawn({openbox.substr(0, openbox.find('\n')), "--sm-disable"}, dir_.path() / "wm.txt", platform::machine_root(),
                             {{"DISPLAY", x_.display()}});
    // Openbox owns the screen once it has put up its own check window.
    ASSERT_TRUE(wait_for([] { return velmor_test::x_sh("xdotool search --class Openbox") == 0; }, 20))
        << velmor_test::read_file(dir_.path() / "wm.txt");
  }
  void TearDown() override {
    bmr_on_screen::TearDown();
    if (wm_ > 0) velmor_test::terminate(wm_);
  }
  using records = std::vector<platform::ui::widget_record>;
  records widgets_of(const std::string& title) const { return window_widgets(drawn_widgets(), title); }
  // The entries of a control: an edit's one, an IP address control's four.
  static records entries(const records& widgets, int id) {
    records out;
    for (const auto& w : widgets)
      if (w.id == id && w.type == L"GtkEntry") out.push_back(w);
    return out;
  }
  // What a control shows: an edit's text, an IP address control's four
  // fields joined by dots ("8.8.." for two blank ones).
  std::string shown(const std::string& title, int id) const {
    std::string out;
    const auto e = entries(widgets_of(title), id);
    for (std::size_t i = 0; i < e.size(); ++i) out += (i ? "." : "") + platform::wide_to_utf8(e[i].text);
    return out;
  }
  // The control that holds the keyboard focus, and its field for an IP
  // address control ({0, -1}: none).
  std::pair<int, int> focus(const std::string& title) const {
    const auto w = widgets_of(title);
    std::pair<int, int> at{0, -1};
    for (const auto& r : w)
      if (r.focused && r.id != 0) at.first = r.id;
    const auto e = entries(w, at.first);
    for (std::size_t i = 0; i < e.size(); ++i)
      if (e[i].focused && e.size() == 4) at.second = static_cast<int>(i);
    return at;
  }
  bool gone(const std::string& title, int seconds = 10) const {
    return wait_for([&] { return velmor_test::find_window(title, 1).empty(); }, seconds);
  }
  static void keys(const std::string& k) {
    ASSERT_EQ(velmor_test::x_key(k), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  static void type(const std::string& t) {
    ASSERT_EQ(velmor_test::x_type(t), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Pastes text through the clipboard with a key (Ctrl+V, Shift+Insert) or
  // through the primary selection with a middle click at the point (in
  // dialog units of a cx by cy template).
  void paste(const std::string& how, const std::string& text, const std::string& window, int x, int y, int cx,
             int cy) const {
    const fs::path file = dir_.path() / "clip.txt";
    velmor_test::write_file(file, text);
    const std::string selection = how == "middle" ? "primary" : "clipboard";
    // xclip serves the selection until another program takes it.
    velmor_test::x_sh("xclip -selection " + selection + " -i '" + file.string() + "' </dev/null >/dev/null 2>&1 &");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (how == "middle") {
      const auto g = velmor_test::window_geometry(window);
      velmor_test::x_sh("xdotool mousemove --window " + window + " " + std::to_string(g.width * x / cx) + " " +
                        std::to_string(g.height * y / cy) + " click 2");
    } else {
      velmor_test::x_key(how);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // Tab (at most once round the dialog) until the control has the focus;
  // whether it got it.
  bool tab_to(const std::string& title, int id) const {
    for (int i = 0; i < 16 && focus(title).first != id; ++i) {
      velmor_test::x_key("Tab");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return focus(title).first == id;
  }
  std::string open_from_main(const std::string& main, int x, const std::string& title) {
    click(main, x, 133, 343, 147);
    return velmor_test::find_window(title, 20);
  }
  // Devices Management's Properties of the first device a right click
  // falls on (the root and the class rows have no menu), chosen by keys.
  std::string open_properties(const std::string& devices) {
    const auto g = velmor_test::window_geometry(devices);
    std::string menu;
    for (int y = 14; y < g.height * 140 / 177 && menu.empty(); y += 8) {
      velmor_test::x_sh("xdotool mousemove --window " + devices + " " + std::to_string(g.width / 3) + " " +
                        std::to_string(y) + " click 3");
      menu = velmor_test::find_window("Devices Management menu", 1);
    }
    if (menu.empty()) return {};
    velmor_test::x_key("Down Return");
    return velmor_test::find_window("Properties", 20);
  }
  pid_t wm_ = -1;
};

// Each of the five dialogs opens with the focus on its first tab stop, so
// that keys typed at once land there, and Escape ends it as Cancel does:
// nothing of what was typed is applied, and the main dialog (which has no
// Cancel of its own) is made anew, as after its close box.
TEST_F(bmr_by_keyboard, each_dialog_opens_on_its_first_tab_stop_and_escape_cancels_it) {
  ASSERT_TRUE(platform::net::save_adapter_model({dhcp_adapter("1", "LAN", "Intel(R) PRO/1000 MT", "00:15:5D:00:00:01")}));
  const auto main = start_on_screen();
  ASSERT_FALSE(main.empty()) << log();
  const std::size_t boxes = platform::ui::read_boxes_log().size();

  // The main dialog: the host name, its text selected, is replaced by what
  // is typed; Escape shows the dialog anew with the host name it had.
  const std::string host = shown("Ready for Replication", 1019);
  EXPECT_EQ(focus("Ready for Replication"), std::make_pair(1019, -1));
  type("kbd7");
  EXPECT_EQ(shown("Ready for Replication", 1019), "kbd7");
  shoot("bmr-keys-main-typed");
  keys("Escape");
  std::string again;
  EXPECT_TRUE(wait_for([&] {
    again = velmor_test::find_window("Ready for Replication", 1);
    return !again.empty() && again != main;
  }, 20)) << "the main dialog was not closed";
  EXPECT_EQ(shown("Ready for Replication", 1019), host);

  struct dialog_case {
    const char* title;
    int button_x;           // its button in the main dialog
    std::pair<int, int> first;  // the first tab stop
    const char* typed;      // typed at once (nothing: no text field first)
    int typed_into;
  };
  const dialog_case cases[] = {
      {"Network Settings", 123, {1010, -1}, nullptr, 0},
      {"Registration Tool", 44, {1001, -1}, "10.9.9.9", 1001},
      {"Devices Management", 205, {1008, -1}, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const auto window = open_from_main(again, c.button_x, c.title);
    ASSERT_FALSE(window.empty()) << log();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(focus(c.title), c.first);
    if (c.typed) {
      type(c.typed);
      EXPECT_EQ(shown(c.title, c.typed_into), c.typed);
    }
    if (std::string(c.title) == "Network Settings") {
      // A fixed address typed that Escape must not apply.
      click(window, 40, 101, 309, 267);
      click(window, 140, 118, 309, 267);
      type("172.16.5.20");
    }
    if (std::string(c.title) == "Devices Management") {
      const auto props = open_properties(window);
      ASSERT_FALSE(props.empty()) << "no Properties";
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(focus("Properties"), std::make_pair(1009, -1));
      shoot("bmr-keys-properties");
      keys("Escape");
      EXPECT_TRUE(gone("Properties"));
      ASSERT_FALSE(velmor_test::find_window(c.title, 2).empty()) << "Escape in Properties closed Devices Management";
      velmor_test::focus_window(window);
    }
    shoot(std::string("bmr-keys-escape-") + c.title);
    keys("Escape");
    EXPECT_TRUE(gone(c.title));
  }
  // Nothing was applied, connected or asked.
  EXPECT_EQ(netsh_log().find("address="), std::string::npos) << netsh_log();
  EXPECT_EQ(platform::ui::read_boxes_log().size(), boxes);
  ASSERT_FALSE(velmor_test::find_window("Ready for Replication", 2).empty());
}

// Enter in a field presses the dialog's default button: Reboot of the main
// dialog (once a recovery has made it usable), Connect of the Registration
// Tool, OK of Network Settings, Devices Management and Properties.
TEST_F(bmr_by_keyboard, enter_in_a_field_presses_the_default_button) {
  ASSERT_TRUE(platform::net::save_adapter_model({dhcp_adapter("1", "LAN", "Intel(R) PRO/1000 MT", "00:15:5D:00:00:01")}));
  {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    key[L"RecoveryImageReady"] = platform::DWORD(1);
  }
  const auto main = start_on_screen();
  ASSERT_FALSE(main.empty()) << log();
  const auto last_box = [] {
    const auto b = platform::ui::read_boxes_log();
    return b.empty() ? std::wstring() : b.back().text;
  };
  // Reboot is enabled once the dialog's watch has seen the recovery's end.
  ASSERT_TRUE(wait_for([&] {
    for (const auto& w : widgets_of("Ready for Replication"))
      if (w.id == 1 && w.type == L"GtkButton") return w.sensitive;
    return false;
  }, 20));
  velmor_test::focus_window(main);
  keys("Return");
  auto box = velmor_test::find_window("bmr", 20);
  ASSERT_FALSE(box.empty()) << "Enter in the host name did not press Reboot";
  shoot("bmr-keys-enter-main");
  velmor_test::focus_window(box);
  keys("Escape");
  ASSERT_TRUE(wait_for([&] { return last_box() == L"System will start to reboot. Please remove media!"; }, 10));
  ASSERT_TRUE(gone("bmr"));
  ASSERT_EQ(velmor_test::find_window("Ready for Replication", 5), main) << "the box's Escape reached the main dialog";

  // The Registration Tool: Enter in the empty address is Connect, which
  // names the missing address.
  auto tool = open_from_main(main, 44, "Registration Tool");
  ASSERT_FALSE(tool.empty()) << log();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  keys("Return");
  box = velmor_test::find_window("bmr", 20);
  ASSERT_FALSE(box.empty()) << "Enter in the address did not press Connect";
  velmor_test::focus_window(box);
  keys("Return");
  ASSERT_TRUE(wait_for([&] { return last_box() == L"The address of the management server is required."; }, 10));
  ASSERT_TRUE(gone("bmr"));
  velmor_test::focus_window(tool);
  keys("Escape");
  ASSERT_TRUE(gone("Registration Tool"));

  // Network Settings: Enter in the last part of IP Address is OK, which
  // applies the address.
  const auto net = open_from_main(main, 123, "Network Settings");
  ASSERT_FALSE(net.empty()) << log();
  click(net, 40, 101, 309, 267);
  click(net, 140, 118, 309, 267);
  type("172.16.5.20");
  keys("Return");
  EXPECT_TRUE(wait_for([&] { return netsh_log().find("address=172.16.5.20 mask=255.255.255.0") != std::string::npos; },
                       20))
      << netsh_log();
  EXPECT_TRUE(gone("Network Settings"));

  // Devices Management with no disk shown: Enter in the tree is OK, which
  // refuses with the missing class; Properties' Enter is its OK.
  ASSERT_TRUE(pd::save_device_tree(
      {device(L"PCI\\VEN_8086&DEV_2922\\1", L"hdc", L"{4d36e96a-e325-11ce-bfc1-08002be10318}",
              L"Intel(R) ICH9 SATA AHCI Controller"),
       device(L"PCI\\VEN_8086&DEV_100E\\1", L"Net", L"{4d36e972-e325-11ce-bfc1-08002be10318}",
              L"Intel(R) PRO/1000 MT Network Connection")}));
  const auto devices = open_from_main(main, 205, "Devices Management");
  ASSERT_FALSE(devices.empty()) << log();
  const auto props = open_properties(devices);
  ASSERT_FALSE(props.empty()) << "no Properties";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  keys("Return");
  EXPECT_TRUE(gone("Properties"));
  velmor_test::focus_window(devices);
  const std::size_t shown_boxes = platform::ui::read_boxes_log().size();
  keys("Return");
  box = velmor_test::find_window("bmr", 20);
  ASSERT_FALSE(box.empty()) << "Enter in the tree did not press OK";
  shoot("bmr-keys-enter-devices");
  velmor_test::focus_window(box);
  keys("Return");
  ASSERT_TRUE(wait_for([&] { return platform::ui::read_boxes_log().size() == shown_boxes + 1; }, 10));
  EXPECT_NE(last_box().find(L"disk"), std::wstring::npos) << platform::wide_to_utf8(last_box());
  ASSERT_FALSE(velmor_test::find_window("Devices Management", 2).empty());
}

// Network Settings' access keys, each as Alt and the underlined letter: a
// radio button's clicks it, a label's moves the focus to the control that
// follows it in the template (the first part of an IP address control),
// where the next key lands. The Registration Tool's labels and buttons
// have none.
TEST_F(bmr_by_keyboard, access_keys_of_network_settings_click_their_buttons_and_focus_their_fields) {
  ASSERT_TRUE(platform::net::save_adapter_model({dhcp_adapter("1", "LAN", "Intel(R) PRO/1000 MT", "00:15:5D:00:00:01")}));
  const auto main = start_on_screen();
  ASSERT_FALSE(main.empty()) << log();
  ASSERT_FALSE(open_from_main(main, 123, "Network Settings").empty()) << log();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto sensitive = [&](int id) {
    for (const auto& w : widgets_of("Network Settings"))
      if (w.id == id) return w.sensitive;
    return false;
  };
  // Radio buttons: "U&se the following IP address:" enables the address,
  // "&Obtain an IP address automatically" disables it again.
  keys("alt+s");
  EXPECT_TRUE(sensitive(1017));
  keys("alt+o");
  EXPECT_FALSE(sensitive(1017));
  keys("alt+s");
  ASSERT_TRUE(sensitive(1017));
  struct label_case {
    const char* keys;
    int control;
  };
  for (const auto& c : std::vector<label_case>{{"alt+i", 1017}, {"alt+u", 1018}, {"alt+d", 1020}, {"alt+p", 1022},
                                               {"alt+a", 1024}, {"alt+i", 1017}}) {
    SCOPED_TRACE(c.keys);
    keys(c.keys);
    EXPECT_EQ(focus("Network Settings"), std::make_pair(c.control, 0));
  }
  type("7");
  EXPECT_EQ(shown("Network Settings", 1017).substr(0, 2), "7.");
  EXPECT_EQ(shown("Network Settings", 1024), "...");
  shoot("bmr-keys-access-keys");
  // "Us&e the following DNS server address:" and "O&btain DNS server
  // address automatically" are the DNS pair; with a fixed address only the
  // first can be chosen, as the dialog has it.
  keys("alt+e");
  EXPECT_TRUE(sensitive(1022));
}

// Pasting into the last part of each IP address control, by Ctrl+V,
// Shift+Insert and a middle click: a dotted address fills the four parts,
// the blanks and line ends around it dropped; digits that fit the part go
// into it; any other text (commas, words, a number too long or too big for
// a part, a part over 255) is refused whole and the address stays as it
// was, never typed in key by key, and no box is shown.
// The Registration Tool's address drops a pasted line end too.
TEST_F(bmr_by_keyboard, an_address_pasted_into_an_ip_field_fills_its_four_parts) {
  const std::string net = start_typing_a_static_address();
  ASSERT_FALSE(net.empty());
  struct paste_case {
    const char* name;
    const char* text;
    const char* how;
    const char* shows;  // nullptr: as it was
    bool every_control;  // else in IP Address only
  };
  const paste_case cases[] = {
      {"clean", "10.0.0.5", "ctrl+v", "10.0.0.5", true},
      {"blanks", "  10.20.30.41  ", "shift+Insert", "10.20.30.41", true},
      {"line end", " 10.0.0.6\n", "ctrl+v", "10.0.0.6", true},
      {"commas", "1,2,3,4", "ctrl+v", nullptr, true},
      {"words", "ten.zero.0.1", "shift+Insert", nullptr, true},
      {"middle click", "8.8.4.4", "middle", "8.8.4.4", false},
      {"too long for a part", "12345", "ctrl+v", nullptr, false},
      {"more than a part holds", "300", "ctrl+v", nullptr, false},
      {"a part over 255", "1.2.3.400", "ctrl+v", nullptr, false},
      {"a part", "45", "ctrl+v", "8.8.4.45", false},
      {"a part of 255", "255", "ctrl+v", "8.8.4.255", false},
      {"a first part of 255", "255.0.0.9", "ctrl+v", "255.0.0.9", false},
      {"a first part over 255", "256.1.1.1", "ctrl+v", nullptr, false},
  };
  // The controls in the dialog's units: y of their row; their last part
  // at 218 across.
  const std::pair<int, int> controls[] = {{1017, 118}, {1018, 134}, {1020, 150}, {1022, 202}, {1024, 218}};
  click(net, 40, 185, 309, 267);
  for (const auto& [id, y] : controls) {
    click(net, 140, y, 309, 267);
    paste("ctrl+v", "1.1.1.1", net, 140, y, 309, 267);
    ASSERT_EQ(shown("Network Settings", id), "1.1.1.1");
    for (const auto& c : cases) {
      if (!c.every_control && id != 1017) continue;
      SCOPED_TRACE(std::to_string(id) + " " + c.name + " by " + c.how);
      const std::string before = shown("Network Settings", id);
      click(net, 218, y, 309, 267);
      if (std::string(c.how) != "middle") keys("ctrl+a");
      paste(c.how, c.text, net, 218, y, 309, 267);
      EXPECT_EQ(shown("Network Settings", id), c.shows ? c.shows : before);
    }
  }
  shoot("bmr-keys-pasted");
  // Nothing was refused with a box on the way.
  for (const auto& b : platform::ui::read_boxes_log()) ADD_FAILURE() << platform::wide_to_utf8(b.text);
  keys("Escape");
  ASSERT_TRUE(gone("Network Settings"));
  const auto tool = open_from_main(velmor_test::find_window("Ready for Replication", 5), 44, "Registration Tool");
  ASSERT_FALSE(tool.empty()) << log();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  paste("ctrl+v", "10.0.0.5\r\n", tool, 120, 30, 309, 146);
  EXPECT_EQ(shown("Registration Tool", 1001), "10.0.0.5");
  shoot("bmr-keys-pasted-registration");
}

// The manners of an IP address control's parts: Backspace at the start of
// a part goes back to the end of the one before; a digit typed at the end
// of a full part goes on into the next part; "300" is refused with the box
// that names the range, and the part set to 255.
TEST_F(bmr_by_keyboard, ip_fields_go_back_on_backspace_go_on_when_full_and_refuse_300) {
  const std::string net = start_typing_a_static_address();
  ASSERT_FALSE(net.empty());
  struct key_case {
    const char* typed;  // typed: text through x_type, "<Key>" through x_key
    const char* shows;
    std::pair<int, int> focus;
  };
  const key_case cases[] = {
      {"10.1", "10.1..", {1017, 1}},
      {"<BackSpace>", "10...", {1017, 1}},
      {"<BackSpace>", "10...", {1017, 0}},
      {"<BackSpace>", "1...", {1017, 0}},
      {"72", "172...", {1017, 1}},
      {"<BackSpace>", "172...", {1017, 0}},
      {"4", "172.4..", {1017, 1}},
      {"5.3.20", "172.45.3.20", {1017, 3}},
      {"9", "172.45.3.209", {1017, 3}},
      {"1", "172.45.3.209", {1017, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const std::string t = c.typed;
    if (t.front() == '<')
      keys(t.substr(1, t.size() - 2));
    else
      type(t);
    EXPECT_EQ(shown("Network Settings", 1017), c.shows);
    EXPECT_EQ(focus("Network Settings"), c.focus);
  }
  shoot("bmr-keys-ip-manners");
  // "300" in the gateway's first part.
  click(net, 140, 150, 309, 267);
  type("300");
  const auto box = velmor_test::find_window("Error", 20);
  ASSERT_FALSE(box.empty()) << "no box for 300";
  shoot("bmr-keys-ip-300");
  velmor_test::focus_window(box);
  keys("Return");
  ASSERT_TRUE(gone("Error"));
  // The box is recorded with its answer.
  ASSERT_TRUE(wait_for([] { return !platform::ui::read_boxes_log().empty(); }, 10));
  EXPECT_EQ(platform::ui::read_boxes_log().back().text,
            L"300 is not a valid entry. Please specify a value between 0 and 255.");
  EXPECT_EQ(shown("Network Settings", 1020), "255...");
}

// DNS servers set with a fixed address stay set: reopened, the dialog
// shows the address and both servers; a change of the address alone keeps
// the servers in what is applied.
TEST_F(bmr_by_keyboard, dns_servers_set_in_network_settings_are_shown_again_and_kept) {
  const std::string net = start_typing_a_static_address();
  ASSERT_FALSE(net.empty());
  type("172.16.5.20");
  click(net, 140, 202, 309, 267);
  type("8.8.4.4");
  click(net, 140, 218, 309, 267);
  type("1.1.1.1");
  click(net, 223, 253, 309, 267);
  ASSERT_TRUE(wait_for([&] { return netsh_log().find("1.1.1.1") != std::string::npos; }, 20)) << netsh_log();
  ASSERT_TRUE(gone("Network Settings"));
  const auto main = velmor_test::find_window("Ready for Replication", 5);
  const auto again = open_from_main(main, 123, "Network Settings");
  ASSERT_FALSE(again.empty()) << log();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  shoot("bmr-keys-dns-reopened");
  EXPECT_EQ(shown("Network Settings", 1017), "172.16.5.20");
  EXPECT_EQ(shown("Network Settings", 1022), "8.8.4.4");
  EXPECT_EQ(shown("Network Settings", 1024), "1.1.1.1");
  // The address's last part retyped, nothing else.
  const std::size_t before = netsh_log().size();
  click(again, 218, 118, 309, 267);
  keys("ctrl+a");
  type("21");
  EXPECT_EQ(shown("Network Settings", 1017), "172.16.5.21");
  click(again, 223, 253, 309, 267);
  ASSERT_TRUE(wait_for([&] { return netsh_log().find("address=172.16.5.21 ", before) != std::string::npos; }, 20))
      << netsh_log();
  ASSERT_TRUE(gone("Network Settings"));
  const std::string applied = netsh_log().substr(before);
  EXPECT_NE(applied.find("dnsserver name=\"LAN\" source=static address=8.8.4.4"), std::string::npos) << applied;
  EXPECT_NE(applied.find("address=1.1.1.1"), std::string::npos) << applied;
  EXPECT_EQ(applied.find("dnsserver name=\"LAN\" source=dhcp"), std::string::npos) << applied;
}


// Tab visits a dialog's tab stops in the order of its template, Shift+Tab
// goes back the same way: an IP address control is one stop (its first
// part), a group of radio buttons is one (its checked button), a disabled
// or hidden control is none; the Registration Tool's Reset follows the
// address. Network Settings is shown with a fixed address chosen.
TEST_F(bmr_by_keyboard, tab_visits_the_template_order_an_address_and_a_radio_group_each_once) {
  ASSERT_TRUE(platform::net::save_adapter_model({dhcp_adapter("1", "LAN", "Intel(R) PRO/1000 MT", "00:15:5D:00:00:01")}));
  const auto main = start_on_screen();
  ASSERT_FALSE(main.empty()) << log();
  using stop = std::pair<int, int>;
  struct order_case {
    const char* title;
    int button_x;  // its button in the main dialog (0: the main dialog)
    std::vector<stop> stops;  // from the first, once round
  };
  const order_case cases[] = {
      {"Ready for Replication", 0, {{1019, -1}, {1030, -1}, {1000, -1}, {1005, -1}, {1026, -1}, {1023, -1}, {1025, -1}}},
      {"Registration Tool", 44, {{1001, -1}, {1004, -1}, {1002, -1}, {1, -1}, {2, -1}}},
      {"Network Settings", 123, {{1014, -1}, {1017, 0}, {1018, 0}, {1020, 0}, {1016, -1}, {1022, 0}, {1024, 0}, {1, -1},
                                 {2, -1}, {1010, -1}, {1011, -1}, {1012, -1}}},
      {"Devices Management", 205, {{1008, -1}, {1007, -1}, {1, -1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const auto window = c.button_x ? open_from_main(main, c.button_x, c.title) : main;
    ASSERT_FALSE(window.empty()) << log();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // "Use the following IP address:", clicked, has the focus.
    if (std::string(c.title) == "Network Settings") click(window, 40, 101, 309, 267);
    ASSERT_EQ(focus(c.title), c.stops[0]);
    std::vector<stop> forth{focus(c.title)}, back{focus(c.title)};
    for (std::size_t i = 0; i < c.stops.size(); ++i) {
      keys("Tab");
      forth.push_back(focus(c.title));
    }
    for (std::size_t i = 0; i < c.stops.size(); ++i) {
      keys("shift+Tab");
      back.push_back(focus(c.title));
    }
    std::vector<stop> want_forth = c.stops, want_back{c.stops[0]};
    want_forth.push_back(c.stops[0]);
    for (std::size_t i = c.stops.size(); i-- > 0;) want_back.push_back(c.stops[i]);
    EXPECT_EQ(forth, want_forth);
    EXPECT_EQ(back, want_back);
    if (c.button_x) {
      keys("Escape");
      EXPECT_TRUE(gone(c.title));
      velmor_test::focus_window(main);
    }
  }
}

// The keys of Network Settings' address and radio buttons as Windows takes
// them: with a part's text selected (by Tab, or by an access key) a key an
// address cannot hold changes nothing, and "." moves on to the next part
// with the address as it was; Right at the end of a part goes on to the
// next part. Up and Down move within a group of radio buttons and choose
// the button they move to, as its click does.
TEST_F(bmr_by_keyboard, keys_an_address_cannot_hold_change_nothing_and_arrows_move_in_radio_groups) {
  const std::string net = start_typing_a_static_address();
  ASSERT_FALSE(net.empty());
  type("172.16.9.20");
  ASSERT_EQ(shown("Network Settings", 1017), "172.16.9.20");
  struct key_case {
    const char* to_part;  // how the first part is reached, its text selected
    const char* key;
    std::pair<int, int> focus;
  };
  const key_case cases[] = {
      {"shift+Tab Tab", "a", {1017, 0}},     {"shift+Tab Tab", "space", {1017, 0}},
      {"shift+Tab Tab", "minus", {1017, 0}}, {"shift+Tab Tab", "comma", {1017, 0}},
      {"alt+i", "x", {1017, 0}},             {"alt+i", "slash", {1017, 0}},
      {"shift+Tab Tab", "period", {1017, 1}}, {"alt+i", "period", {1017, 1}},
      {"shift+Tab Tab End", "Right", {1017, 1}},
      // "." in the last part stays there.
      {"shift+Tab Tab", "period period period period", {1017, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.to_part) + " " + c.key);
    keys(c.to_part);
    ASSERT_EQ(focus("Network Settings"), std::make_pair(1017, 0));
    keys(c.key);
    EXPECT_EQ(shown("Network Settings", 1017), "172.16.9.20");
    EXPECT_EQ(focus("Network Settings"), c.focus);
  }
  shoot("bmr-keys-refused-keys");
  // Right in the middle of a part moves the caret only.
  keys("shift+Tab Tab End Left Right");
  EXPECT_EQ(focus("Network Settings"), std::make_pair(1017, 0));

  const auto sensitive = [&](int id) {
    for (const auto& w : widgets_of("Network Settings"))
      if (w.id == id) return w.sensitive;
    return false;
  };
  // From the address back to its radio group, then up to "Obtain an IP
  // address automatically" (the address cleared and disabled), down again
  // to the fixed address and on round to the group's first button. Then
  // the DNS group, the next stop past the disabled address controls, on
  // its chosen button "Use the following DNS server address:"; up to
  // "Obtain DNS server address automatically", which disables the
  // servers, and down again.
  struct arrow_step {
    const char* key;
    int focus;
    int control;  // the control the choice enables or disables
    bool enabled;
  };
  const arrow_step steps[] = {
      {"shift+Tab", 1014, 1017, true}, {"Up", 1013, 1017, false}, {"Down", 1014, 1017, true},
      {"Down", 1013, 1017, false},     {"Tab", 1016, 1022, true}, {"Up", 1015, 1022, false},
      {"Down", 1016, 1022, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.key) + " to " + std::to_string(step.focus));
    keys(step.key);
    EXPECT_EQ(focus("Network Settings"), std::make_pair(step.focus, -1));
    EXPECT_EQ(sensitive(step.control), step.enabled);
    if (step.focus == 1013) {
      EXPECT_EQ(shown("Network Settings", 1017), "...");
    }
  }
  shoot("bmr-keys-radio-arrows");
}

// Addresses typed and pasted over what Network Settings shows, as the
// Windows control takes them: the third digit of a part moves on to the
// next part, and a "." typed right after that is ignored, so that a
// person who types every dot gets what was typed, over a filled control
// as over an empty one. Each row reaches its control by its access key
// (its first part then selected) and is read back from the control; each
// round's Enter is OK, which applies what its rows typed (read back from
// netsh's record), and the next round starts from what was applied.
TEST_F(bmr_by_keyboard, addresses_typed_or_pasted_over_filled_and_empty_controls_are_what_was_typed) {
  ASSERT_TRUE(platform::net::save_adapter_model({fixed_adapter("1.2.3.4", "255.255.0.0")}));
  const auto main = start_on_screen();
  ASSERT_FALSE(main.empty()) << log();
  struct address_case {
    int round;
    const char* control;  // its access key
    int id;
    const char* showed;   // before the keys
    // Typed, one step a blank apart: "<Key>" through x_key, "paste:text"
    // through the clipboard, "click:n" a click into part n, else x_type.
    const char* keys;
    const char* shows;
  };
  const address_case cases[] = {
      // Three-digit parts over a filled address: none is skipped.
      {1, "alt+i", 1017, "1.2.3.4", "172.16.5.20", "172.16.5.20"},
      {1, "alt+u", 1018, "255.255.0.0", "255.255.255.0", "255.255.255.0"},
      {1, "alt+d", 1020, "...", "172.16.5.1", "172.16.5.1"},
      // One-digit parts and three-digit ones over empty addresses.
      {1, "alt+p", 1022, "...", "1.1.1.1", "1.1.1.1"},
      {1, "alt+a", 1024, "...", "192.168.100.200", "192.168.100.200"},
      {2, "alt+i", 1017, "172.16.5.20", "192.168.100.200", "192.168.100.200"},
      {2, "alt+u", 1018, "255.255.255.0", "1.1.1.1", "1.1.1.1"},
      // A dotted address pasted over the selected first part.
      {2, "alt+p", 1022, "1.1.1.1", "paste:9.9.9.9", "9.9.9.9"},
      // Backspace back across a dot into the part before, then on again.
      {2, "alt+a", 1024, "192.168.100.200", "10.0.0.9 <BackSpace> <BackSpace> <BackSpace> 7.3", "10.0.7.3"},
      // Another key after the advance: the "." that follows moves on again.
      {2, "alt+d", 1020, "172.16.5.1", "192 <Left> .7", "192.16.7.1"},
      {3, "alt+i", 1017, "192.168.100.200", "10.0.0.1", "10.0.0.1"},
      {3, "alt+u", 1018, "1.1.1.1", "255.255.255.0", "255.255.255.0"},
      // Digits pasted over the selected first part replace it alone.
      {3, "alt+p", 1022, "9.9.9.9", "paste:45", "45.9.9.9"},
      // A click after the advance: the "." that follows moves on again.
      {3, "alt+a", 1024, "10.0.7.3", "172 click:1 .5.1", "172.0.5.1"},
      // On a French keyboard, where the digits and "." are typed with
      // Shift: a Shift alone is no key after the advance.
      {4, "alt+i", 1017, "10.0.0.1", "192.168.100.200", "192.168.100.200"},
  };
  // The keyboard layout of a round (the X server's own, "us", otherwise).
  const std::map<int, std::string> layout = {{4, "fr"}};
  // What each round's OK applies, as netsh recorded it.
  const std::map<int, std::vector<std::string>> applied = {
      {1,
       {"source=static address=172.16.5.20 mask=255.255.255.0", "gateway=172.16.5.1 gwmetric=0",
        "source=static address=1.1.1.1 register=PRIMARY", "address=192.168.100.200 index=2"}},
      {2,
       {"source=static address=192.168.100.200 mask=1.1.1.1", "gateway=192.16.7.1 gwmetric=0",
        "source=static address=9.9.9.9 register=PRIMARY", "address=10.0.7.3 index=2"}},
      {3,
       {"source=static address=10.0.0.1 mask=255.255.255.0", "source=static address=45.9.9.9 register=PRIMARY",
        "address=172.0.5.1 index=2"}},
      {4, {"source=static address=192.168.100.200 mask=255.255.255.0"}},
  };
  // The rows of the controls in the dialog's units (309 by 267): y of
  // each; part n of a control at 143 + 25 n across.
  const std::map<int, int> row_of = {{1017, 118}, {1018, 134}, {1020, 150}, {1022, 202}, {1024, 218}};
  std::string net;
  int round = 0;
  std::size_t before = 0;
  const auto close_round = [&] {
    SCOPED_TRACE("round " + std::to_string(round));
    keys("Return");
    EXPECT_TRUE(gone("Network Settings", 20)) << netsh_log();
    const std::string record = netsh_log().substr(before);
    for (const auto& line : applied.at(round)) EXPECT_NE(record.find(line), std::string::npos) << line << "\n" << record;
  };
  for (const auto& c : cases) {
    if (c.round != round) {
      if (round) close_round();
      if (HasFatalFailure()) return;
      round = c.round;
      before = netsh_log().size();
      if (layout.count(round)) {
        ASSERT_EQ(velmor_test::x_sh("setxkbmap " + layout.at(round)), 0);
      }
      net = open_from_main(velmor_test::find_window("Ready for Replication", 5), 123, "Network Settings");
      ASSERT_FALSE(net.empty()) << log();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    SCOPED_TRACE(std::to_string(c.round) + " " + c.control + " " + c.keys);
    EXPECT_EQ(shown("Network Settings", c.id), c.showed);
    keys(c.control);
    std::istringstream steps(c.keys);
    for (std::string step; steps >> step;) {
      if (step.front() == '<')
        keys(step.substr(1, step.size() - 2));
      else if (step.rfind("paste:", 0) == 0)
        paste("ctrl+v", step.substr(6), net, 0, 0, 1, 1);
      else if (step.rfind("click:", 0) == 0)
        click(net, 143 + 25 * std::stoi(step.substr(6)), row_of.at(c.id), 309, 267);
      else
        type(step);
    }
    EXPECT_EQ(shown("Network Settings", c.id), c.shows);
    // No part was refused on the way.
    ASSERT_EQ(velmor_test::drawn_window_titles().find("Error"), std::string::npos) << "a part was refused";
  }
  shoot("bmr-keys-typed-over");
  close_round();
}

// Devices Management's context menu from the keyboard: Shift+F10 and the
// Menu key open it for the device the tree's cursor is on, as a right
// click does; on a class row they open none. Its item, chosen by keys,
// opens the device's Properties.
TEST_F(bmr_by_keyboard, shift_f10_and_the_menu_key_open_the_device_lists_menu) {
  const auto main = start_on_screen();
  ASSERT_FALSE(main.empty()) << log();
  const auto devices = open_from_main(main, 205, "Devices Management");
  ASSERT_FALSE(devices.empty()) << log();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(focus("Devices Management"), std::make_pair(1008, -1));
  // The pointer away from the dialog: a menu placed at it would be too.
  velmor_test::x_sh("xdotool mousemove 3 3");
  // The computer, then its first class, then the class's first device.
  keys("Home");
  keys("Down");
  keys("shift+F10");
  EXPECT_TRUE(velmor_test::find_window("Devices Management menu", 2).empty()) << "a class row has a menu";
  keys("Down");
  keys("shift+F10");
  auto menu = velmor_test::find_window("Devices Management menu", 10);
  ASSERT_FALSE(menu.empty()) << "Shift+F10 opened no menu";
  shoot("bmr-keys-device-menu");
  // The menu stands over the row, in the dialog.
  const auto d = velmor_test::window_geometry(devices), m = velmor_test::window_geometry(menu);
  EXPECT_TRUE(m.x >= d.x && m.x < d.x + d.width && m.y >= d.y && m.y < d.y + d.height)
      << m.x << "," << m.y << " outside " << d.x << "," << d.y << " " << d.width << "x" << d.height;
  keys("Escape");
  ASSERT_TRUE(gone("Devices Management menu"));
  keys("Menu");
  menu = velmor_test::find_window("Devices Management menu", 10);
  ASSERT_FALSE(menu.empty()) << "the Menu key opened no menu";
  keys("Down Return");
  const auto props = velmor_test::find_window("Properties", 20);
  ASSERT_FALSE(props.empty()) << velmor_test::read_file(platform::ui::menus_log_path());
  shoot("bmr-keys-device-properties");
  keys("Escape");
  EXPECT_TRUE(gone("Properties"));
}

// While a dialog, a box or the file chooser it opened is up, its owner takes
// no input, as a Windows owner is disabled: the owner's buttons, clicked
// where a person sees them, open and close nothing. Each such window stands
// over its owner: transient for it, modal, and (the program's own dialogs)
// centred on it, with a dialog's frame: a title and a close box, no
// minimise or maximise box, as the window manager reports what it allows.
// A minimise asked of the window manager, for the window or for its owner,
// leaves both shown, the main dialog too. Once it is gone, the owner works
// again.
TEST_F(bmr_by_keyboard, a_dialog_or_box_keeps_its_owner_from_input_and_stands_over_it) {
  ASSERT_TRUE(platform::net::save_adapter_model({dhcp_adapter("1", "LAN", "Intel(R) PRO/1000 MT", "00:15:5D:00:00:01")}));
  const auto main = start_on_screen();
  ASSERT_FALSE(main.empty()) << log();
  // The main dialog in the middle of the screen, where a child centred on
  // it fits.
  const auto screen_middle = [](const std::string& window) {
    const auto g = velmor_test::window_geometry(window);
    velmor_test::x_sh("xdotool windowmove --sync " + window + " " + std::to_string((1024 - g.width) / 2) + " " +
                      std::to_string((768 - g.height) / 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  };
  screen_middle(main);
  const std::string host = shown("Ready for Replication", 1019);
  struct owner_buttons {
    const char* title;
    int cx, cy;
    std::vector<std::pair<int, int>> clicks;  // its buttons in its units
  };
  const owner_buttons main_buttons{"Ready for Replication", 343, 147, {{44, 133}, {123, 133}, {205, 133}}};
  const owner_buttons devices_buttons{"Devices Management", 309, 177, {{42, 163}, {277, 163}}};
  const owner_buttons tool_buttons{"Registration Tool", 309, 146, {{223, 132}, {277, 132}}};
  const owner_buttons net_buttons{"Network Settings", 309, 267, {{223, 253}, {277, 253}}};
  struct owned_case {
    const char* title;
    bool own_dialog;  // one of the program's templates (not a GTK box or chooser)
    const owner_buttons* owner;
    std::function<std::string()> open;  // opens it (and what owns it), its window
    std::function<void()> close;        // closes it and what was opened for it
  };
  // A key in a window that ends it (Escape, a box's Return).
  const auto key_in = [&](const char* title, const char* key) {
    velmor_test::focus_window(velmor_test::find_window(title, 2));
    keys(key);
    EXPECT_TRUE(gone(title)) << title;
  };
  const auto escape_in = [&](const char* title) { key_in(title, "Escape"); };
  const owned_case cases[] = {
      {"Registration Tool", true, &main_buttons, [&] { return open_from_main(main, 44, "Registration Tool"); },
       [&] { escape_in("Registration Tool"); }},
      {"Network Settings", true, &main_buttons, [&] { return open_from_main(main, 123, "Network Settings"); },
       [&] { escape_in("Network Settings"); }},
      {"Devices Management", true, &main_buttons, [&] { return open_from_main(main, 205, "Devices Management"); },
       [&] { escape_in("Devices Management"); }},
      {"Properties", true, &devices_buttons,
       [&] {
         const auto devices = open_from_main(main, 205, "Devices Management");
         if (devices.empty()) return devices;
         screen_middle(devices);
         return open_properties(devices);
       },
       [&] {
         escape_in("Properties");
         escape_in("Devices Management");
       }},
      {"Open", false, &devices_buttons,
       [&] {
         const auto devices = open_from_main(main, 205, "Devices Management");
         if (devices.empty()) return devices;
         screen_middle(devices);
         click(devices, 42, 163, 309, 177);
         return velmor_test::find_window("Open", 20);
       },
       [&] {
         escape_in("Open");
         escape_in("Devices Management");
       }},
      // Connect with the fields empty names the missing address in a box.
      {"bmr", false, &tool_buttons,
       [&] {
         const auto tool = open_from_main(main, 44, "Registration Tool");
         if (tool.empty()) return tool;
         screen_middle(tool);
         velmor_test::focus_window(tool);
         keys("Return");
         return velmor_test::find_window("bmr", 20);
       },
       [&] {
         key_in("bmr", "Return");
         escape_in("Registration Tool");
       }},
      // "300" in the gateway's first part names the range in a box.
      {"Error", false, &net_buttons,
       [&] {
         const auto net = open_from_main(main, 123, "Network Settings");
         if (net.empty()) return net;
         screen_middle(net);
         click(net, 40, 101, 309, 267);
         keys("alt+d");
         type("300");
         return velmor_test::find_window("Error", 20);
       },
       [&] {
         key_in("Error", "Return");
         escape_in("Network Settings");
       }},
  };
  // Whether a window is drawn and not minimised (hidden) by the window
  // manager.
  const auto shown_window = [](const std::string& window) {
    std::string out;
    velmor_test::x_sh("xdotool search --onlyvisible --name . 2>/dev/null", &out);
    return ("\n" + out).find("\n" + window + "\n") != std::string::npos &&
           velmor_test::x_property(window, "_NET_WM_STATE").find("_NET_WM_STATE_HIDDEN") == std::string::npos;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string window = c.open();
    ASSERT_FALSE(window.empty()) << log();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string owner = velmor_test::find_window(c.owner->title, 2);
    ASSERT_FALSE(owner.empty());
    EXPECT_EQ(velmor_test::transient_for(window), owner);
    EXPECT_NE(velmor_test::x_property(window, "_NET_WM_STATE").find("_NET_WM_STATE_MODAL"), std::string::npos)
        << velmor_test::x_property(window, "_NET_WM_STATE");
    // The frame asked of the window manager (flags, functions,
    // decorations): moved and closed (and resized, the file chooser), no
    // minimising or maximising; a title, a border and the window menu, no
    // minimise or maximise box. The program's own dialogs are of a fixed
    // size: moved and closed only.
    const std::string motif = velmor_test::x_property(window, "_MOTIF_WM_HINTS");
    unsigned long flags = 0, functions = 0, decorations = 0;
    ASSERT_EQ(std::sscanf(motif.c_str() + std::min(motif.size(), motif.find("= ") + 2), "%lx, %lx, %lx", &flags,
                          &functions, &decorations),
              3)
        << motif;
    EXPECT_EQ(flags & 0x3, 0x3u) << motif;
    EXPECT_EQ(functions & (0x4u | 0x20u), 0x4u | 0x20u) << motif;  // move, close
    EXPECT_EQ(functions & (0x1u | 0x8u | 0x10u), 0u) << motif;     // not all, minimise, maximise
    EXPECT_EQ(decorations & (0x2u | 0x8u), 0x2u | 0x8u) << motif;  // border, title
    EXPECT_EQ(decorations & (0x1u | 0x20u | 0x40u), 0u) << motif;  // not all, minimise, maximise
    // What the window manager then allows: closing, neither minimising
    // nor maximising.
    const std::string actions = velmor_test::x_property(window, "_NET_WM_ALLOWED_ACTIONS");
    EXPECT_NE(actions.find("_NET_WM_ACTION_CLOSE"), std::string::npos) << actions;
    EXPECT_EQ(actions.find("_NET_WM_ACTION_MINIMIZE"), std::string::npos) << actions;
    EXPECT_EQ(actions.find("_NET_WM_ACTION_MAXIMIZE"), std::string::npos) << actions;
    if (c.own_dialog) {
      EXPECT_EQ(functions, 0x4u | 0x20u) << motif;           // move, close
      EXPECT_EQ(decorations, 0x2u | 0x8u | 0x10u) << motif;  // border, title, menu
      const auto o = velmor_test::window_geometry(owner), w = velmor_test::window_geometry(window);
      EXPECT_NEAR(w.x + w.width / 2, o.x + o.width / 2, 30) << w.x << "," << w.y << " over " << o.x << "," << o.y;
      EXPECT_NEAR(w.y + w.height / 2, o.y + o.height / 2, 30) << w.x << "," << w.y << " over " << o.x << "," << o.y;
    }
    shoot(std::string("bmr-owned-") + c.title);
    // A minimise asked of the window manager for the window, then for its
    // owner: after the window manager had time to act, all are shown.
    for (const std::string& asked : {window, owner}) {
      SCOPED_TRACE("minimise asked for " + asked);
      velmor_test::x_sh("xdotool windowminimize " + asked);
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      EXPECT_TRUE(wait_for([&] { return shown_window(window) && shown_window(owner) && shown_window(main); }, 5))
          << velmor_test::drawn_window_titles() << velmor_test::x_property(owner, "_NET_WM_STATE");
    }
    velmor_test::focus_window(window);
    // Out of the way of the owner's buttons: below them (a window may
    // stand partly off the screen).
    const auto o = velmor_test::window_geometry(owner);
    velmor_test::x_sh("xdotool windowmove --sync " + window + " " + std::to_string(o.x) + " " +
                      std::to_string(o.y + o.height + 40));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string titles = velmor_test::drawn_window_titles();
    const std::size_t boxes = platform::ui::read_boxes_log().size();
    for (const auto& [x, y] : c.owner->clicks) {
      ASSERT_EQ(velmor_test::click_in_window(owner, x, y, c.owner->cx, c.owner->cy), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    shoot(std::string("bmr-owned-clicked-") + c.title);
    EXPECT_EQ(velmor_test::drawn_window_titles(), titles);
    EXPECT_EQ(platform::ui::read_boxes_log().size(), boxes);
    c.close();
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(shown("Ready for Replication", 1019), host);
  // The owner takes input again.
  EXPECT_FALSE(open_from_main(main, 123, "Network Settings").empty());
}

// The management console of a whole recovery: it registers the server
// program beside bmr with a session of its own, and hands out the detail
// of the provision it has that server run onto disk 1.
struct recovery_console : velmor_test::peers::console_handler {
  void register_server(cloud::quill::registration_return& out, const std::string& session_id,
                       const cloud::quill::registration_info&, const cloud::quill::machine&) override {
    count("register_server", session_id);
    out.session = session;
    out.__set_mode(cloud::quill::transport_type::RPC_SSL);
  }
  const std::string session = "session-of-the-recovery";
};

// One whole recovery at the keyboard alone, as a person at the recovery
// console does it: Tab to "Network Settings" and Enter; a fixed address,
// its mask and a gateway typed over the ones shown, Enter (OK); Tab to
// "Registration Tool" and Enter; the console's address and the security
// code typed, Enter (Connect). The console then has the server beside
// bmr run the provision with the session it gave; once the main dialog
// has seen its end, Tab to Reboot, Enter, and Enter on the box that asks.
// What counts is what the tools recorded: the address and mask in netsh's
// record, the reboot in wpeutil's.
TEST_F(bmr_by_keyboard, a_whole_recovery_by_keyboard_only) {
  ASSERT_TRUE(platform::net::save_adapter_model({fixed_adapter("1.2.3.4", "255.255.0.0")}));
  // The disk the provision is for: blank, of the machine, not its boot disk.
  velmor_test::write_file(dir_.path() / "target.img", "");
  fs::resize_file(dir_.path() / "target.img", 64ull << 20);
  velmor_test::add_image_disk(1, dir_.path() / "target.img");
  const auto handler = std::make_shared<recovery_console>();
  const auto certs = velmor_test::peers::make_test_certificates(dir_.path() / "pki");
  velmor_test::peers::test_console console(certs, handler);
  const std::string provision_id = "5d1c2b3a-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  handler->with_state([&](auto& s) {
    cloud::quill::recovery_job_create_detail p;
    p.detect_type = cloud::quill::detect_type::LOCAL_DISK;
    p.lun_mapping["boot"] = R"({"serial_number":"VLM1001"})";
    p.skip_system_injection = true;
    s.recovery_details[provision_id] = p;
  });
  const auto main = start_on_screen({{"VELMOR_CURL_CA_FILE", certs.ca.string()}});
  ASSERT_FALSE(main.empty()) << log();
  const std::string title = "Ready for Replication";
  ASSERT_EQ(focus(title), std::make_pair(1019, -1));

  // Network Settings.
  ASSERT_TRUE(tab_to(title, 1023));
  keys("Return");
  ASSERT_FALSE(velmor_test::find_window("Network Settings", 20).empty()) << log();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  keys("alt+i");
  type("172.16.5.20");
  keys("alt+u");
  type("255.255.255.0");
  keys("alt+d");
  type("172.16.5.1");
  shoot("bmr-whole-recovery-network");
  keys("Return");
  ASSERT_TRUE(gone("Network Settings", 20)) << netsh_log();

  // Registration with the console, once the server beside bmr serves.
  ASSERT_TRUE(wait_for([] { return velmor_test::port_listening(20001); }, 90)) << log();
  velmor_test::focus_window(main);
  ASSERT_TRUE(tab_to(title, 1026));
  keys("Return");
  ASSERT_FALSE(velmor_test::find_window("Registration Tool", 20).empty()) << log();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  type(console.host());
  keys("Tab Tab");
  type("123456");
  shoot("bmr-whole-recovery-registration");
  keys("Return");
  ASSERT_TRUE(gone("Registration Tool", 60)) << log() << velmor_test::read_file(folder_ / "logs" / "bmr.log");
  ASSERT_EQ(handler->calls("register_server"), 1);

  // The recovery: the console has the server (restarted with the session)
  // run the provision, and watches it to its end.
  ASSERT_TRUE(wait_for([] { return velmor_test::port_listening(20001); }, 90)) << log();
  const fs::path report = dir_.path() / "provision.jsonl";
  const auto provision = bmr_test::run_peer(
      "../../server/program/writing_console.py",
      {"--recovery", "--gen", BMR_PEER_PY, "20001", (folder_ / "server.crt").string(), (folder_ / "server.key").string(),
       provision_id, std::to_string(console.port()), "120", report.string(), "create", "-"});
  ASSERT_EQ(provision.exit_code, 0) << provision.output << velmor_test::read_file(report);

  // Reboot, once the main dialog has seen the recovery's end.
  ASSERT_TRUE(wait_for([&] {
    for (const auto& w : widgets_of(title))
      if (w.id == 1 && w.type == L"GtkButton") return w.sensitive;
    return false;
  }, 30));
  velmor_test::focus_window(main);
  ASSERT_TRUE(tab_to(title, 1));
  keys("Return");
  const auto box = velmor_test::find_window("bmr", 20);
  ASSERT_FALSE(box.empty()) << log();
  shoot("bmr-whole-recovery-reboot");
  keys("Return");
  ASSERT_TRUE(wait_for([] {
    const auto b = platform::ui::read_boxes_log();
    return !b.empty() && b.back().text == L"System will start to reboot. Please remove media!";
  }, 10));

  // What the tools recorded.
  const std::string applied = netsh_log();
  EXPECT_NE(applied.find("source=static address=172.16.5.20 mask=255.255.255.0"), std::string::npos) << applied;
  EXPECT_NE(applied.find("gateway=172.16.5.1 gwmetric=0"), std::string::npos) << applied;
  const fs::path wpeutil = platform::machine_root() / "host" / "wpeutil.log";
  EXPECT_TRUE(wait_for([&] { return velmor_test::read_file(wpeutil).find("Reboot\n") != std::string::npos; }, 20))
      << velmor_test::read_file(wpeutil);
}
}  // namespace

namespace {

// The media's Windows PE tree: what boot.wim holds.
const std::vector<std::pair<std::string, std::string>> winpe_tree = {
    {"Windows/System32/bcdboot.exe", "boot file tool"},
    {"Windows/System32/winload.efi", "loader"},
    {"Windows/Boot/PCAT/bootmgr", "legacy boot manager"},
    {"Windows/Boot/EFI/bootmgfw.efi", "firmware boot manager"},
    {"Program Files/bmr/readme.txt", std::string(70000, 'r')},
};

std::wstring volume_path(const char* drive, const std::string& path) {
  std::string p = std::string(drive) + ":\\" + path;
  for (auto& c : p)
    if (c == '/') c = '\\';
  return platform::utf8_to_wide(p);
}

// The file system another process finds at a byte offset of an image.
std::string probe_label(const fs::path& image, std::uint64_t offset) {
  std::string out;
  velmor_test::sh("blkid -p -O " + std::to_string(offset) + " -o export " + velmor_test::quoted(image) +
                      " | grep -E '^(TYPE|LABEL)=' | sort | tr '\\n' ' '",
                  &out);
  return out;
}

std::string read_range(const fs::path& file, std::uint64_t offset, std::size_t length) {
  std::ifstream in(file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(length, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(length));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

std::string volume_file(const std::wstring& path) {
  std::string bytes;
  return platform::files::read_file(path, bytes) == 0 ? bytes : "(missing)";
}

}  // namespace

// Started from the media with "-p": the last 5 GiB of the 7 GiB media disk
// become the kit (UEFI: the MBR disk first turns GPT with the media's bytes
// kept), the image is applied, the boot files written, the marker set, and
// the program asks for a reboot. Everything is read back after it ended.
TEST_F(bmr_process, prepares_a_kit_disk_from_the_media_and_asks_for_a_reboot) {
  const auto system32 = platform::machine_root() / "Windows" / "System32";
  for (const char* tool : {"diskpart", "dism", "bcdboot"})
    fs::copy_file(fs::path(TOOLS_DIR) / tool, system32 / tool, fs::copy_options::overwrite_existing);
  const fs::path tree = dir_.path() / "winpe";
  for (const auto& [path, bytes] : winpe_tree) {
    fs::create_directories((tree / path).parent_path());
    velmor_test::write_file(tree / path, bytes);
  }
  const fs::path wim = dir_.path() / "boot.wim";
  std::string out;
  ASSERT_EQ(velmor_test::sh("wimlib-imagex capture " + velmor_test::quoted(tree) + " " + velmor_test::quoted(wim) +
                                " WinPE >/dev/null 2>&1",
                            &out),
            0)
      << out;
  const std::uint64_t size = 7ull << 30, k = 2097152;  // the kit starts at 2 GiB
  struct row {
    bool uefi;
  } rows[] = {{true}, {false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.uefi ? "UEFI" : "BIOS");
    auto profile = platform::load_host_profile();
    profile.uefi = r.uefi;
    ASSERT_TRUE(platform::save_host_profile(profile));
    ASSERT_TRUE(platform::disks::set_system_drive(L"X"));  // the RAM disk
    fs::remove_all(platform::machine_root() / "logs");
    fs::remove(platform::machine_root() / "host" / "wpeutil.log");
    const fs::path image = dir_.path() / "media.img";
    velmor_test::make_mbr_image(image, size, "label: dos\nstart=2048, size=131072, type=7\n");
    velmor_test::format_range(image, 1ull << 20, 64ull << 20, "mkntfs -F -Q -L MEDIA {}");
    velmor_test::add_image_disk(1, image);
    for (const auto& v : platform::disks::list_volumes())
      if (v.disk_number == 1) {
        ASSERT_TRUE(platform::disks::add_mount_point(L"D:\\", v.name));
      }
    for (const wchar_t* folder : {L"D:\\sources", L"D:\\emulator", L"D:\\apache24\\bin"})
      ASSERT_EQ(platform::files::create_folder(folder), 0u);
    ASSERT_EQ(platform::files::replace_file(L"D:\\sources\\boot.wim", velmor_test::read_file(wim)), 0u);
    ASSERT_EQ(platform::files::replace_file(L"D:\\emulator\\qemu.txt", "emulator"), 0u);
    ASSERT_EQ(platform::files::replace_file(L"D:\\apache24\\bin\\httpd.exe", "web server"), 0u);
    const fs::path media_before = dir_.path() / "media-before.img";
    ASSERT_EQ(velmor_test::sh("dd if=" + velmor_test::quoted(image) + " of=" + velmor_test::quoted(media_before) +
                                  " bs=1M skip=1 count=64 status=none",
                              &out),
              0);

    const pid_t pid = start({"-p"}, "prepare.txt");
    ASSERT_EQ(velmor_test::wait_exit(pid, std::chrono::seconds(180)), 0)
        << velmor_test::read_file(dir_.path() / "prepare.txt");

    // The table as another process reads it: the media partition is gone.
    auto t = velmor_test::read_sfdisk_json(image);
    const std::uint64_t mib_sectors = 2048;
    if (r.uefi) {
      ASSERT_EQ(t.label, "gpt");
      ASSERT_EQ(t.partitions.size(), 3u);
      EXPECT_EQ(t.partitions[0].start, k * 2);
      EXPECT_EQ(t.partitions[0].size, 3995 * mib_sectors);
      EXPECT_EQ(t.partitions[1].start, (k + 4090880) * 2);
      EXPECT_EQ(t.partitions[1].size, 100 * mib_sectors);
      EXPECT_EQ(t.partitions[1].type, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
      EXPECT_EQ(t.partitions[2].start, (k + 4193280) * 2);
      EXPECT_EQ(t.partitions[2].size, 1024 * mib_sectors);
      EXPECT_EQ(velmor_test::sh("sgdisk -v " + velmor_test::quoted(image) + " | grep -q 'No problems found'", &out), 0)
          << out;
      EXPECT_EQ(probe_label(image, (k + 4090880) * 1024), "LABEL=System TYPE=vfat ");
      EXPECT_EQ(velmor_test::sh("dd if=" + velmor_test::quoted(image) + " of=" +
                                    velmor_test::quoted(dir_.path() / "esp.img") + " bs=1K skip=" +
                                    std::to_string(k + 4090880) + " count=102400 status=none && fsck.fat -n " +
                                    velmor_test::quoted(dir_.path() / "esp.img"),
                                &out),
                0)
          << out;
      // The conversion put the media's first bytes back: its old place reads as before.
      EXPECT_EQ(velmor_test::sh("dd if=" + velmor_test::quoted(image) + " bs=1M skip=1 count=64 status=none | cmp - " +
                                    velmor_test::quoted(media_before),
                                &out),
                0)
          << out;
      EXPECT_EQ(volume_file(L"Q:\\EFI\\Boot\\bootx64.efi"), "firmware boot manager");
      EXPECT_EQ(volume_file(L"Q:\\EFI\\Microsoft\\Boot\\bootmgfw.efi"), "firmware boot manager");
      EXPECT_EQ(volume_file(L"Q:\\EFI\\Microsoft\\Boot\\BCD").substr(0, 4), "regf");
    } else {
      ASSERT_EQ(t.label, "dos");
      ASSERT_EQ(t.partitions.size(), 2u);
      EXPECT_EQ(t.partitions[0].start, k * 2);
      EXPECT_TRUE(t.partitions[0].bootable);
      EXPECT_EQ(t.partitions[1].start, (k + 4090880) * 2);
      EXPECT_EQ(t.partitions[1].size, 1024 * mib_sectors);
      EXPECT_EQ(velmor_test::sh("sfdisk --verify " + velmor_test::quoted(image) + " >/dev/null 2>&1", &out), 0) << out;
      EXPECT_FALSE(platform::disks::resolve_volume(L"Q:\\"));
    }
    EXPECT_FALSE(platform::disks::resolve_volume(L"D:\\"));
    EXPECT_EQ(probe_label(image, k * 1024), "LABEL=WinPE TYPE=ntfs ");
    EXPECT_EQ(probe_label(image, (k + (r.uefi ? 4193280 : 4090880)) * 1024), "LABEL=ImageX TYPE=ntfs ");

    // The applied image and the copied folders on the Windows PE volume.
    for (const auto& [path, bytes] : winpe_tree) EXPECT_EQ(volume_file(volume_path("P", path)), bytes) << path;
    EXPECT_EQ(volume_file(L"P:\\emulator\\qemu.txt"), "emulator");
    EXPECT_EQ(volume_file(L"P:\\Orvane\\apache24\\bin\\httpd.exe"), "web server");
    if (!r.uefi) {
      EXPECT_EQ(volume_file(L"P:\\bootmgr"), "legacy boot manager");
      EXPECT_EQ(volume_file(L"P:\\Boot\\BCD").substr(0, 4), "regf");
    }
    EXPECT_EQ(velmor_test::read_file(platform::machine_root() / "logs" / "bcdboot.args"),
              std::string("P:\\Windows\t/s\t") + (r.uefi ? "Q:" : "P:") + "\t/f\tALL\n");

    // The marker: a GUID at bytes 496-511 of its sector, the rest untouched.
    const std::string sector = read_range(image, (size / 512 - 40) * 512, 512);
    EXPECT_NE(sector.substr(496), std::string(16, '\0'));
    EXPECT_EQ(sector.substr(0, 496), std::string(496, '\0'));

    // The reboot was asked for; nothing was installed.
    EXPECT_TRUE(wait_for([] {
      return velmor_test::read_file(platform::machine_root() / "host" / "wpeutil.log").find("reboot") != std::string::npos;
    }, 10));
    EXPECT_FALSE(tessel::windows::service::exists(L"Velmor"));
  }

  // The next boot runs from the kit's Windows PE volume (BIOS, the last
  // row): the image store comes to Z:, the server program is copied there
  // and start-up goes on in kit mode up to its listener.
  ASSERT_TRUE(platform::disks::set_system_drive(L"P"));
  const pid_t kit = start({"-p"}, "kit.txt");
  ASSERT_TRUE(wait_for([] { return velmor_test::port_listening(20007); }))
      << velmor_test::read_file(dir_.path() / "kit.txt");
  ::kill(kit, SIGTERM);
  EXPECT_EQ(velmor_test::wait_exit(kit, std::chrono::seconds(60)), 0);
  auto z = platform::disks::resolve_volume(L"Z:\\");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->offset, (k + 4090880) * 1024);
  EXPECT_EQ(volume_file(L"Z:\\kit\\Velmor.exe"), velmor_test::read_file(folder_ / "Velmor.exe"));
  EXPECT_EQ(volume_file(L"Z:\\kit\\server.crt"), velmor_test::read_file(folder_ / "server.crt"));
  tessel::windows::registry key(tessel::windows::registry::read_only);
  ASSERT_TRUE(key.open(L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment"));
  EXPECT_EQ(std::wstring(key[L"DAVROOT"]), L"Z:");
  tessel::windows::registry orvane(tessel::windows::registry::read_only);
  ASSERT_TRUE(orvane.open(L"Software\\Orvane"));
  EXPECT_EQ(std::wstring(orvane[L"DrvRoot"]), folder_.wstring());
  EXPECT_NE(velmor_test::read_file(folder_ / "logs" / "bmr.log").find("Velmor.exe --add"), std::string::npos);
}
