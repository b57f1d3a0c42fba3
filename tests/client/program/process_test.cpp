// The built client as a real process: started from a copy in a temporary
// program folder with its own machine root and key pair, called over
// loopback, installed, restarted and removed through the service table,
// stopped with the termination signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <future>
#include <thread>
#include <vector>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "client_service.h"
#include "peers/keyed_time_outs.hpp"
#include "peers/test_certificates.hpp"
#include "peers/test_console.hpp"
#include "peers/test_relay.hpp"
#include "platform/process_env.hpp"
#include "program_process.hpp"
#include "python_peer.hpp"
#include "test_support.hpp"
#include "tessel/common/archive.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/windows/registry.hpp"
#include "tls_keys.hpp"

namespace {

namespace fs = std::filesystem;
using velmor_test::port_listening;
using velmor_test::read_file;

constexpr int port = 20005;

class client_folder {
 public:
  explicit client_folder(bool with_keys = true) : dir_("client") {
    fs::copy_file(CLIENT_BINARY, program());
    if (with_keys) {
      velmor_test::key_pair_options o;
      o.common_name = "localhost";
      o.alt_names = {"DNS:localhost", "IP:127.0.0.1"};
      velmor_test::tls_key_pair(o).write(folder());
    }
  }
  ~client_folder() { stop(); }
  pid_t pid() const { return pid_; }

  fs::path folder() const { return dir_.path(); }
  fs::path program() const { return dir_ / "client"; }
  fs::path key() const { return dir_ / "server.key"; }
  fs::path cert() const { return dir_ / "server.crt"; }
  fs::path machine_root() const { return dir_ / "machine"; }
  fs::path output() const { return dir_ / "output.txt"; }
  fs::path log() const { return dir_ / "logs" / "client.log"; }

  void start(std::vector<std::string> args = {},
             const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    args.insert(args.begin(), program().string());
    pid_ = velmor_test::spawn(args, output(), machine_root(), environment);
  }
  // Kills the process outright (no clean-up of its own); its exit code.
  int kill_hard() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGKILL);
    int rc = velmor_test::wait_exit(pid_, std::chrono::seconds(30));
    pid_ = -1;
    return rc;
  }
  int run_once(std::vector<std::string> args, const std::string& out_name) {
    args.insert(args.begin(), program().string());
    pid_t pid = velmor_test::spawn(args, dir_ / out_name, machine_root());
    return velmor_test::wait_exit(pid, std::chrono::seconds(30));
  }
  std::string out(const std::string& name) const { return read_file(dir_ / name); }
  static bool wait_for(bool listening) {
    for (int i = 0; i < 400; ++i) {
      if (port_listening(port) == listening) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Sends the termination signal; the exit code.
  int stop() {
    if (pid_ <= 0) return -1;
    int rc = velmor_test::terminate(pid_);
    pid_ = -1;
    return rc;
  }

 private:
  velmor_test::temp_dir dir_;
  pid_t pid_ = -1;
};

#define REQUIRE_FREE_PORT() \
  if (!velmor_test::port_free(port)) GTEST_SKIP() << "port " << port << " is taken by another process"

TEST(client_process, serves_20005_refuses_a_second_instance_and_stops_on_sigterm) {
  REQUIRE_FREE_PORT();
  client_folder c;
  c.start();
  ASSERT_TRUE(c.wait_for(true)) << read_file(c.output());
  EXPECT_EQ(c.run_once({}, "second.txt"), 0);
  EXPECT_NE(c.out("second.txt").find("The application (client) is already running."), std::string::npos);
  EXPECT_EQ(c.stop(), 0);
  std::string log = read_file(c.log());
  for (const char* line : {"|R|Running on service mode.", "|R|Enable SSL.", "|R|Stopping..."})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST(client_process, the_tls_port_serves_key_holders_only) {
  REQUIRE_FREE_PORT();
  client_folder c;
  c.start({"--service"});
  ASSERT_TRUE(c.wait_for(true)) << read_file(c.output());
  auto calls = idl_test::run_python_peer("client_peer.py",
                                         {std::to_string(port), c.cert().string(), c.key().string(), "calls"});
  EXPECT_EQ(calls.exit_code, 0) << calls.output;

  // Without a client certificate the handshake is refused.
  std::string script = "echo | openssl s_client -connect 127.0.0.1:20005 -CAfile '" + c.cert().string() +
                       "' -verify_return_error -quiet -no_ign_eof > '" + (c.folder() / "sclient.txt").string() +
                       "' 2>&1";
  int rc = std::system(script.c_str());
  std::string out = c.out("sclient.txt");
  EXPECT_TRUE(rc != 0 || out.find("alert") != std::string::npos) << out;

  // With the deployment's key pair the handshake completes; TLS 1.1 and an
  // anonymous suite are refused.
  auto s_client = [&](const std::string& options, const std::string& name) {
    std::string line = "echo | openssl s_client -connect 127.0.0.1:20005 -CAfile '" + c.cert().string() + "' " +
                       options + " > '" + (c.folder() / name).string() + "' 2>&1";
    return std::system(line.c_str());
  };
  s_client("-cert '" + c.cert().string() + "' -key '" + c.key().string() + "' -verify_return_error", "with.txt");
  const std::string refused = "Cipher is (NONE)";
  EXPECT_EQ(c.out("with.txt").find(refused), std::string::npos) << c.out("with.txt");
  EXPECT_NE(c.out("with.txt").find("Verify return code: 0 (ok)"), std::string::npos) << c.out("with.txt");
  s_client("-cert '" + c.cert().string() + "' -key '" + c.key().string() + "' -tls1_1 -cipher 'ALL:@SECLEVEL=0'",
           "old.txt");
  EXPECT_NE(c.out("old.txt").find(refused), std::string::npos) << c.out("old.txt");
  s_client("-tls1_2 -cipher 'aNULL:@SECLEVEL=0'", "anonymous.txt");
  EXPECT_NE(c.out("anonymous.txt").find(refused), std::string::npos) << c.out("anonymous.txt");
  EXPECT_EQ(c.stop(), 0);
}

// A crowd of silent peers on 20005 while no thread can be made: the
// connections that get no thread are closed and logged, the program and its
// listener go on, and once the crowd is gone the workers made before serve
// real callers.
TEST(client_process, without_threads_to_be_had_the_listener_closes_connections_and_goes_on) {
  REQUIRE_FREE_PORT();
  client_folder c;
  c.start({"--service"});
  ASSERT_TRUE(c.wait_for(true)) << read_file(c.output());
  velmor_test::pids_cgroup group(c.pid());
  if (!group.made()) GTEST_SKIP() << "no pids cgroup can be made here";
  group.limit(std::to_string(group.current() + 3));
  auto calls_once = [&] {
    return idl_test::run_python_peer("client_peer.py",
                                     {std::to_string(port), c.cert().string(), c.key().string(), "calls"});
  };
  // Peers that never shake hands take no thread: the calls are answered
  // beside them.
  std::vector<int> crowd;
  for (int i = 0; i < 2000; ++i) {
    int fd = velmor_test::connect_loopback(port);
    if (fd >= 0) crowd.push_back(fd);
  }
  EXPECT_GT(crowd.size(), 1000u);
  auto beside = calls_once();
  EXPECT_EQ(beside.exit_code, 0) << beside.output;
  for (int fd : crowd) ::close(fd);
  // Peers with the key that hold their connections take a worker each: the
  // crowd needs dozens.
  auto held = std::async(std::launch::async, [&] {
    return idl_test::run_python_peer("../../peers/hostile_peer.py",
                                     {"--attack", "tls-held", "--port", std::to_string(port), "--connections", "40",
                                      "--hold", "3", "--ping-tls", c.cert().string(), c.key().string()});
  });
  // The crowd comes as fast as its peer can start and shake hands: on a
  // loaded machine that alone can take many seconds.
  bool logged = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!logged && std::chrono::steady_clock::now() < give_up) {
    logged = read_file(c.log()).find("No thread for a connection") != std::string::npos;
    if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto crowd_run = held.get();
  EXPECT_TRUE(logged) << read_file(c.log()) << "\n--- the crowd's peer\n" << crowd_run.output;
  // Once the workers made before the limit have taken the crowd's last
  // connections off the queue (a caller that finds them all busy meanwhile
  // is closed: no thread for it), they serve the calls.
  for (int i = 0; i < 20 && calls_once().exit_code != 0; ++i) std::this_thread::sleep_for(std::chrono::seconds(1));
  for (int i = 0; i < 3; ++i) {
    auto calls = calls_once();
    EXPECT_EQ(calls.exit_code, 0) << calls.output << "\n" << read_file(c.log()).substr(0, 20000);
  }
  EXPECT_EQ(::kill(c.pid(), 0), 0) << "the client program is gone";
  EXPECT_TRUE(port_listening(port));
  group.limit("max");
  EXPECT_EQ(c.stop(), 0);
}

TEST(client_process, without_a_key_pair_nothing_listens_and_the_service_still_runs) {
  REQUIRE_FREE_PORT();
  client_folder c(false);
  c.start();
  for (int i = 0; i < 200 && read_file(c.output()).find("Done.") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(read_file(c.output()).find("Done."), std::string::npos);
  EXPECT_EQ(read_file(c.log()).find("Enable SSL."), std::string::npos);
  EXPECT_EQ(c.stop(), 0);
}

// A process that exists and has not ended (an ended child of the init
// process may stay a zombie for a while).
bool alive(int pid) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  return !status.empty() && status.find("State:\tZ") == std::string::npos;
}

// The process ids of the lines "Running on service mode." (written by the
// main thread, whose id is the process's).
std::vector<int> service_pids(const std::string& log) {
  std::vector<int> pids;
  std::regex line(R"(\(T(\d+)\) \|R\|Running on service mode\.)");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
    pids.push_back(std::stoi((*it)[1]));
  return pids;
}

TEST(client_process, installs_restarts_with_a_new_process_and_removes_its_service) {
  REQUIRE_FREE_PORT();
  client_folder c;
  ASSERT_EQ(c.run_once({"-i"}, "install.txt"), 0);
  EXPECT_NE(c.out("install.txt").find("[I] Setup changed the current configuration."), std::string::npos)
      << c.out("install.txt");
  // The installer's table lacks --level: nothing is installed, and the
  // start goes on as the service.
  c.start({"-i", "--level", "3", "--name", "Other"});
  ASSERT_TRUE(c.wait_for(true));
  EXPECT_EQ(c.stop(), 0);
  EXPECT_EQ(read_file(c.output()).find("[I] Setup changed"), std::string::npos);
  EXPECT_EQ(service_pids(read_file(c.log())).size(), 1u);
  std::filesystem::remove(c.log());

  // Service processes are started by the service table, not by the test:
  // whatever the outcome, those still running are stopped at the end.
  struct stopper {
    const client_folder& c;
    ~stopper() {
      for (int pid : service_pids(read_file(c.log()))) {
        if (alive(pid)) ::kill(pid, SIGTERM);
        for (int i = 0; i < 200 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  } stop_services{c};

  ASSERT_EQ(c.run_once({"--restart"}, "restart1.txt"), 0) << c.out("restart1.txt");
  ASSERT_TRUE(c.wait_for(true)) << read_file(c.log());
  ASSERT_EQ(c.run_once({"--restart"}, "restart2.txt"), 0) << c.out("restart2.txt");
  std::vector<int> pids;
  for (int i = 0; i < 200; ++i) {
    pids = service_pids(read_file(c.log()));
    if (pids.size() >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(pids.size(), 2u) << read_file(c.log());
  EXPECT_NE(pids[0], pids[1]);
  EXPECT_FALSE(alive(pids[0]));
  ASSERT_TRUE(c.wait_for(true));
  EXPECT_NE(read_file(c.log()).find("Starting the service Ferrow."), std::string::npos);

  // While the service runs, the installer's start is a second instance.
  EXPECT_EQ(c.run_once({"-u"}, "busy.txt"), 0);
  EXPECT_NE(c.out("busy.txt").find("is already running"), std::string::npos);
  ::kill(pids[1], SIGTERM);
  for (int i = 0; i < 200 && alive(pids[1]); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(alive(pids[1]));
  ASSERT_EQ(c.run_once({"-u"}, "remove.txt"), 0);
  EXPECT_NE(c.out("remove.txt").find("[I] Setup changed the current configuration."), std::string::npos);
  // Without its service the restart fails.
  EXPECT_EQ(c.run_once({"--restart"}, "restart3.txt"), 1);
}

TEST(client_process, throttling_commands_reach_the_service_and_check_rates_first) {
  REQUIRE_FREE_PORT();
  client_folder c;
  EXPECT_EQ(c.run_once({"--list-throttlings"}, "alone.txt"), 0);
  EXPECT_NE(c.out("alone.txt").find("Cannot connect to service."), std::string::npos) << c.out("alone.txt");
  // Traffic Control reports two interfaces; each throttling lands on both.
  fs::create_directories(c.machine_root() / "traffic_control");
  velmor_test::write_file(c.machine_root() / "traffic_control" / "settings", "interfaces=eth0,eth1\n");
  c.start();
  ASSERT_TRUE(c.wait_for(true));
  struct {
    std::vector<std::string> args;
    const char* expected;
    const char* absent;
  } cases[] = {
      {{"--list-throttlings"}, "", " : "},
      {{"--dest", "10.0.0.5", "--throttling", "1"}, "Enable network throttling for destination '10.0.0.5'.", nullptr},
      {{"--list-throttlings"}, "10.0.0.5 : 8192 Kbit/sec", nullptr},
      {{"--dest", "10.0.0.5", "--port", "443", "--throttling", "2"},
       "Enable network throttling for destination '10.0.0.5:443'.", nullptr},
      {{"--dest", "10.0.0.50", "--throttling", "1"}, "Enable network throttling for destination '10.0.0.50'.", nullptr},
      // The port-specific throttling replaced the address-wide one.
      {{"--list-throttlings"}, "10.0.0.5:443 : 16384 Kbit/sec", "10.0.0.5 : "},
      {{"--dest", "backup.example", "--throttling", "1"},
       "Failed to enable throttling for destination 'backup.example'.", nullptr},
      {{"--dest", "10.0.0.5", "--remove-throttling"}, "Remove network throttling for destination '10.0.0.5'.", nullptr},
      // The address's ports went with it, the longer address stayed.
      {{"--list-throttlings"}, "10.0.0.50 : 8192 Kbit/sec", "10.0.0.5:443"},
      {{"--dest", "10.0.0.1", "--throttling", "0"}, "Network throughput throttling rate cannot be zero.", nullptr},
      {{"--dest", "10.0.0.1", "--throttling", "-3"}, "must be between 1 byte/s and 2047 MiB/s.", nullptr},
      {{"--dest", "10.0.0.1", "--throttling", "4096"}, "must be between 1 byte/s and 2047 MiB/s.", nullptr},
      {{"--dest", "10.0.0.1"}, "Please specify network throughput throttling rate.", nullptr},
  };
  int n = 0;
  for (const auto& k : cases) {
    std::string name = "throttle" + std::to_string(n++) + ".txt";
    EXPECT_EQ(c.run_once(k.args, name), 0);
    EXPECT_NE(c.out(name).find(k.expected), std::string::npos) << k.args.back() << "\n" << c.out(name);
    if (k.absent) {
      EXPECT_EQ(c.out(name).find(k.absent), std::string::npos) << k.args.back() << "\n" << c.out(name);
    }
  }
  EXPECT_EQ(c.stop(), 0);
}

TEST(client_process, xray_writes_the_services_archive_with_the_host_description) {
  REQUIRE_FREE_PORT();
  client_folder c;
  c.start();
  ASSERT_TRUE(c.wait_for(true));
  const std::string target = (c.folder() / "x.zip").string();
  EXPECT_EQ(c.run_once({"--xray", target}, "xray.txt"), 0);
  EXPECT_NE(c.out("xray.txt").find("Success: Output file created at '" + target + "' ("), std::string::npos)
      << c.out("xray.txt");
  std::ifstream archive(target, std::ios::binary);
  auto zip = tessel::archive::unzip::open(archive);
  ASSERT_TRUE(zip);
  EXPECT_TRUE(zip->contains("meta.txt"));
  EXPECT_TRUE(zip->contains("logs/client.log"));
  EXPECT_EQ(c.run_once({"--xray", c.folder().string()}, "folder.txt"), 0);
  EXPECT_NE(c.out("folder.txt").find("is a directory"), std::string::npos);
  EXPECT_EQ(c.run_once({"--xray", (c.folder() / "none" / "x.zip").string()}, "parent.txt"), 0);
  EXPECT_NE(c.out("parent.txt").find("does not exist or is not accessible."), std::string::npos);
  EXPECT_EQ(c.stop(), 0);
}

TEST(client_process, usage_and_level_limits) {
  client_folder c(false);
  struct {
    std::vector<std::string> args;
    const char* expected;
  } cases[] = {
      {{"--help", "--dump"}, "Allowed options:"},
      {{"--level", "6"}, "Allowed options:"},
      {{"--level", "-1"}, "Allowed options:"},
      {{"--level", "2", "--level", "3"}, "from option: --level"},
      {{"--bogus"}, "unrecognised option '--bogus'"},
      {{"--dump", "--xray", "/nowhere/x.zip"}, "End time : "},
      {{"--connect", "127.0.0.1:9", "--dump"}, "Start time : "},
      {{"--parser", "0f0f0f0f-0000-0000-0000-000000000000"}, ".src' doesnot exist."},
  };
  int n = 0;
  for (const auto& k : cases) {
    std::string name = "usage" + std::to_string(n++) + ".txt";
    EXPECT_EQ(c.run_once(k.args, name), 0);
    EXPECT_NE(c.out(name).find(k.expected), std::string::npos) << k.args[0] << "\n" << c.out(name);
  }
  // The dumps read the disks with the platform storage back-end installed.
  EXPECT_EQ(read_file(c.log()).find("back-end is not available"), std::string::npos) << read_file(c.log());
}

// The local addresses listening on the port, from the kernel's tables
// ("0100007F" is 127.0.0.1, "00000000" every IPv4 address, 32 digits IPv6).
std::set<std::string> listening_addresses(int p) {
  std::set<std::string> out;
  char port_text[8];
  std::snprintf(port_text, sizeof port_text, ":%04X", p);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(read_file(table));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == port_text)
        out.insert(local.substr(0, local.size() - 5));
    }
  }
  return out;
}

// Registration values in the client's registry (its machine root).
void write_settings(const fs::path& machine_root, const std::vector<std::pair<const wchar_t*, std::wstring>>& texts,
                    const std::vector<std::pair<const wchar_t*, unsigned>>& dwords) {
  platform::set_machine_root(machine_root);
  {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    for (auto& [name, value] : texts) key[name] = value;
    for (auto& [name, value] : dwords) key[name] = static_cast<platform::DWORD>(value);
  }
  platform::set_machine_root({});
}

// Past its handshake a peer with the key is held to the listener's idle and
// message time-outs of the registry, as on the server: a silent one is cut
// at the idle time-out, one that never finishes its message (a byte every
// half second keeps it from idling) at the message time-out.
TEST(client_process, a_peer_with_the_key_is_held_to_the_idle_and_message_time_outs) {
  REQUIRE_FREE_PORT();
  client_folder c;
  // (the server's own peer, which names the node it calls "velmor-node")
  velmor_test::key_pair_options o;
  o.common_name = "localhost";
  o.alt_names = {"DNS:localhost", "DNS:velmor-node", "IP:127.0.0.1"};
  velmor_test::tls_key_pair(o).write(c.folder());
  write_settings(c.machine_root(), {},
                 {{L"IdleTimeout", velmor_test::keyed_idle_timeout}, {L"MessageTimeout", velmor_test::keyed_message_timeout}});
  c.start({"--service"});
  ASSERT_TRUE(c.wait_for(true)) << read_file(c.output());
  velmor_test::expect_cut_at_the_idle_and_message_time_outs([&](const std::string& scenario) {
    return idl_test::run_python_peer("../../server/program/server_client.py",
                                     {std::to_string(port), c.cert().string(), c.key().string(), scenario, "12"});
  });
  EXPECT_EQ(c.stop(), 0);
}

TEST(client_process, registration_and_switches_decide_the_servers) {
  REQUIRE_FREE_PORT();
  const std::string loopback4 = "0100007F", any4 = "00000000";
  const std::vector<std::pair<const wchar_t*, std::wstring>> registration = {
      {L"SessionId", L"s-1"}, {L"Machine", L"m-1"}, {L"MgmtAddr", L"127.0.0.1:9"}};
  struct {
    const char* name;
    bool registered;
    unsigned disable;
    bool foreign_mac;
    bool keys;
    std::set<std::string> addresses;  // IPv4 ones
    bool pulling;
    int key_path = 0;  // KeyPath: 0 none, 1 a folder with both files, 2 one with the certificate only
  } cases[] = {
      {"registered", true, 0, false, true, {loopback4}, true},
      {"registered, listening off", true, 1, false, true, {}, true},
      {"registered, no keys", true, 0, false, false, {}, true},
      {"not registered", false, 0, false, true, {any4}, false},
      {"not registered, listening off", false, 1, false, true, {}, false},
      {"registry of another machine", true, 0, true, true, {any4}, false},
      {"keys where KeyPath says", false, 0, false, false, {any4}, false, 1},
      {"KeyPath to a certificate alone", false, 0, false, true, {}, false, 2},
  };
  for (const auto& k : cases) {
    client_folder c(k.keys);
    auto texts = k.registered ? registration : decltype(registration){};
    if (k.foreign_mac) texts.push_back({L"Mac", L"02:00:00:00:00:01"});
    if (k.key_path) {
      const fs::path keys = c.folder() / "elsewhere";
      fs::create_directories(keys);
      velmor_test::key_pair_options o;
      o.common_name = "localhost";
      o.alt_names = {"DNS:localhost", "IP:127.0.0.1"};
      velmor_test::tls_key_pair(o).write(keys);
      if (k.key_path == 2) fs::remove(keys / "server.key");
      texts.push_back({L"KeyPath", keys.wstring()});
    }
    write_settings(c.machine_root(), texts, {{L"DisableListenPort", k.disable}});
    c.start();
    for (int i = 0; i < 200 && read_file(c.output()).find(k.addresses.empty() && !k.pulling ? "Done." : "Starting the server...") ==
                                   std::string::npos;
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!k.addresses.empty()) {
      EXPECT_TRUE(c.wait_for(true)) << k.name;
    }
    std::set<std::string> v4;
    for (const auto& a : listening_addresses(port))
      if (a.size() == 8) v4.insert(a);
      else if (a == "00000000000000000000000000000000") v4.insert(any4);  // the dual-stack socket
    EXPECT_EQ(v4, k.addresses) << k.name << "\n" << read_file(c.log());
    std::string log = read_file(c.log());
    EXPECT_EQ(log.find("|R|Pulling mode.") != std::string::npos, k.pulling) << k.name << "\n" << log;
    EXPECT_EQ(log.find("|W|Disable Listen Port.") != std::string::npos, k.disable && k.keys) << k.name;
    EXPECT_EQ(c.stop(), 0) << k.name;
  }
}

TEST(client_process, a_registered_client_is_called_through_the_relay) {
  REQUIRE_FREE_PORT();
  client_folder c;
  auto certs = velmor_test::peers::make_test_certificates(c.folder() / "pki");
  velmor_test::peers::test_relay relay(certs, "session-1");
  const int caller_port = relay.start_caller_port();
  write_settings(c.machine_root(),
                 {{L"SessionId", L"session-1"}, {L"Machine", L"machine-1"},
                  {L"MgmtAddr", tessel::from_utf8(relay.https_host())}},
                 {{L"Mode", 2}});
  c.start({}, {{"VELMOR_CURL_CA_FILE", certs.ca.string()}});
  ASSERT_TRUE(c.wait_for(true)) << read_file(c.output());

  // A stock client on the relay's caller port reaches the client's handler.
  auto socket = std::make_shared<apache::thrift::transport::TSocket>("127.0.0.1", caller_port);
  auto transport = std::make_shared<apache::thrift::transport::TBufferedTransport>(socket);
  cloud::quill::client_serviceClient client(std::make_shared<apache::thrift::protocol::TBinaryProtocol>(transport));
  transport->open();
  EXPECT_TRUE(client.ping());
  cloud::quill::service_info info;
  client.get_service_info(info);
  EXPECT_EQ(info.id, "{E414F5D2-5BF0-4E8B-82AC-85C2EB08BEE5}");
  transport->close();
  EXPECT_GE(relay.responses().size(), 2u);
  for (const auto& r : relay.responses()) EXPECT_EQ(r.session, "session-1");
  EXPECT_EQ(c.stop(), 0);
  std::string log = read_file(c.log());
  EXPECT_NE(log.find("|R|Listen from 'localhost'."), std::string::npos) << log;
  EXPECT_NE(log.find("|R|Pulling mode."), std::string::npos) << log;
}

// Waits (for real, at most the seconds given) until the condition holds.
template <class F>
bool eventually(F f, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return f();
}

// A monitoring job started by a Python caller uploads to the console; it
// survives a kill -9 of the client; with the console gone a Python
// server_service on 20001 takes the batches, and its false answer ends the
// job with its file. A job whose console and servers never answer is
// removed after ten failed uploads.
TEST(client_process, a_monitoring_job_uploads_survives_a_kill_and_ends_as_answered) {
  REQUIRE_FREE_PORT();
  if (!velmor_test::port_free(20001)) GTEST_SKIP() << "port 20001 is taken by another process";
  client_folder c;
  auto certs = velmor_test::peers::make_test_certificates(c.folder() / "pki");
  auto handler = std::make_shared<velmor_test::peers::console_handler>();
  auto console = std::make_unique<velmor_test::peers::test_console>(certs, handler);
  const std::vector<std::pair<std::string, std::string>> environment{{"VELMOR_CURL_CA_FILE", certs.ca.string()}};
  auto batches = [&] {
    return handler->with_state([](auto& s) {
      return static_cast<int>(std::count(s.monitor_ids.begin(), s.monitor_ids.end(), "mon-a"));
    });
  };
  const fs::path job_a = c.folder() / "jobs" / "mon-a.mjob", job_b = c.folder() / "jobs" / "mon-b.mjob";

  c.start({"--service"}, environment);
  ASSERT_TRUE(c.wait_for(true)) << read_file(c.output());
  auto started = idl_test::run_python_peer(
      "client_peer.py", {std::to_string(port), c.cert().string(), c.key().string(), "monitor", "mon-a",
                         console->host(), "127.0.0.1"});
  ASSERT_EQ(started.exit_code, 0) << started.output;
  ASSERT_TRUE(eventually([&] { return batches() >= 2; }, 30)) << read_file(c.log());
  EXPECT_TRUE(fs::exists(job_a));
  handler->with_state([](auto& s) {
    const auto& batch = s.monitor_batches.back();
    EXPECT_TRUE(batch.count("Memory")) << "objects: " << batch.size();
  });

  // Killed outright, the client finds the job again at its next start.
  EXPECT_EQ(c.kill_hard(), 128 + SIGKILL);
  const int before = batches();
  c.start({"--service"}, environment);
  ASSERT_TRUE(c.wait_for(true)) << read_file(c.output());
  ASSERT_TRUE(eventually([&] { return batches() >= before + 2; }, 30)) << read_file(c.log());

  // A second job reaches nothing: no console, no server.
  auto lost = idl_test::run_python_peer("client_peer.py", {std::to_string(port), c.cert().string(),
                                                           c.key().string(), "monitor", "mon-b", "127.0.0.1:1", "-"});
  ASSERT_EQ(lost.exit_code, 0) << lost.output;
  EXPECT_TRUE(fs::exists(job_b));

  // The console goes; the first job's batches go to the server on 20001.
  console.reset();
  const fs::path script = c.folder() / "script.json", calls = c.folder() / "calls.jsonl";
  velmor_test::write_file(script, "{\"monitor_answer\": true}");
  velmor_test::port_peer server({std::string(IDL_PEER_SCRIPTS) + "/../../peers/server_service_peer.py", "--gen",
                                 IDL_PEER_PY, "--cert", c.cert().string(), "--key", c.key().string(), "--script",
                                 script.string(), "--calls", calls.string(), "--port", "20001"});
  ASSERT_EQ(server.port, 20001);
  ASSERT_TRUE(eventually([&] { return read_file(calls).find("\"id\": \"mon-a\"") != std::string::npos; }, 30))
      << read_file(c.log());
  EXPECT_TRUE(fs::exists(job_a));

  // Its false answer ends the job with its file.
  velmor_test::write_file(script, "{\"monitor_answer\": false}");
  EXPECT_TRUE(eventually([&] { return !fs::exists(job_a); }, 30)) << read_file(c.log());
  // Ten failed uploads in a row end the other one.
  EXPECT_TRUE(eventually([&] { return !fs::exists(job_b); }, 40)) << read_file(c.log());
  EXPECT_NE(read_file(c.log()).find("Removed due to retry."), std::string::npos);
  EXPECT_EQ(c.stop(), 0);
}

}  // namespace
