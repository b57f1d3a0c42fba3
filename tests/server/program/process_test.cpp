// The built server as a real process: started from a copy in a temporary
// program folder with its own machine root, called over loopback, stopped
// with the termination signal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "platform/hyperv/host_state.hpp"
#include "platform/net/adapters.hpp"
#include "tessel/windows/registry.hpp"
#include "platform/process_env.hpp"
#include "tessel/common/strings.hpp"
#include "peers/connection_crowd.hpp"
#include "peers/keyed_time_outs.hpp"
#include "peers/test_certificates.hpp"
#include "peers/test_relay.hpp"
#include "python_peer.hpp"
#include "server_service.h"
#include "program_process.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

const int ports[] = {20000, 20001, 20002};

using velmor_test::port_free;
using velmor_test::port_listening;
using velmor_test::spawn;
using velmor_test::wait_exit;
int run(const std::vector<std::string>& args) { return velmor_test::run_tool(args); }

// A program folder with a copy of the server, its own key pair (unless
// told otherwise) and its own machine root.
class server_folder {
 public:
  explicit server_folder(bool with_keys = true) : dir_("server") {
    fs::copy_file(SERVER_BINARY, program());
    // The server's clock stays as it is: no time server is asked.
    EXPECT_EQ(run({"env", "VELMOR_MACHINE_ROOT=" + machine_root().string(), REG_TOOL, "add", "HKLM\\Software\\Orvane",
                   "/v", "DisableTimerSync", "/t", "REG_DWORD", "/d", "1", "/f"}),
              0);
    if (with_keys) {
      EXPECT_EQ(run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key().string(), "-out",
                     cert().string(), "-days", "2", "-subj", "/CN=velmor-node", "-addext",
                     "subjectAltName=DNS:velmor-node"}),
                0);
      ::chmod(key().c_str(), 0600);
    }
  }
  ~server_folder() { stop(); }

  fs::path folder() const { return dir_.path(); }
  fs::path program() const { return dir_ / "server"; }
  fs::path key() const { return dir_ / "server.key"; }
  fs::path cert() const { return dir_ / "server.crt"; }
  fs::path machine_root() const { return dir_ / "machine"; }
  fs::path output() const { return dir_ / "output.txt"; }
  fs::path log() const { return dir_ / "logs" / "server.log"; }

  void start(std::vector<std::string> args = {}, std::vector<std::pair<std::string, std::string>> environment = {}) {
    args.insert(args.begin(), program().string());
    pid_ = spawn(args, output(), machine_root(), environment);
  }
  // Runs the program to its end (a second instance, an action).
  int run_once(std::vector<std::string> args, fs::path out) {
    args.insert(args.begin(), program().string());
    pid_t pid = spawn(args, out, machine_root());
    return wait_exit(pid, std::chrono::seconds(30));
  }
  bool wait_listening() {
    for (int i = 0; i < 400; ++i) {
      if (port_listening(20000) && port_listening(20001) && port_listening(20002)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Kills the process (SIGKILL) and reaps it.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait_exit(pid_, std::chrono::seconds(30));
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }
  // A REG_DWORD under the program's settings key.
  void set_dword(const std::string& name, unsigned value) {
    EXPECT_EQ(run({"env", "VELMOR_MACHINE_ROOT=" + machine_root().string(), REG_TOOL, "add", "HKLM\\Software\\Orvane",
                   "/v", name, "/t", "REG_DWORD", "/d", std::to_string(value), "/f"}),
              0);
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

#define REQUIRE_FREE_PORTS()                                                           \
  for (int p : ports)                                                                  \
    if (!port_free(p)) GTEST_SKIP() << "port " << p << " is taken by another process"

TEST(server_process, listens_logs_refuses_a_second_instance_and_stops_on_sigterm) {
  REQUIRE_FREE_PORTS();
  server_folder s;
  s.start();
  ASSERT_TRUE(s.wait_listening()) << velmor_test::read_file(s.output());
  EXPECT_EQ(s.run_once({}, s.folder() / "second.txt"), 0);
  EXPECT_NE(velmor_test::read_file(s.folder() / "second.txt").find("The application (server) is already running."),
            std::string::npos);
  EXPECT_EQ(s.stop(), 0);
  std::string log = velmor_test::read_file(s.log());
  for (const char* line : {"It is running on service mode.", "boost::thread::hardware_concurrency : ", "SSL link enabled.",
                           "Stopping application..."})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  std::regex format(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \(T\d+\) \|[A-Z]\|.*)");
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) EXPECT_TRUE(std::regex_match(line, format)) << line;
  for (int p : ports) EXPECT_FALSE(port_listening(p)) << p;
}

// A port check of the TLS port (a connection closed before its handshake)
// prints nothing on the terminal: Thrift's note of it is in the log, at the
// debug level.
TEST(server_process, a_port_check_of_the_tls_port_leaves_thrift_s_note_in_the_debug_log_only) {
  REQUIRE_FREE_PORTS();
  server_folder s;
  s.start({"--level", "5"});
  ASSERT_TRUE(s.wait_listening()) << velmor_test::read_file(s.output());
  for (int i = 0; i < 3; ++i) {
    int fd = velmor_test::connect_loopback(20001);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto noted = [&] { return velmor_test::read_file(s.log()).find("Thrift: ") != std::string::npos; };
  for (int i = 0; i < 200 && !noted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(s.stop(), 0);
  std::string output = velmor_test::read_file(s.output());
  EXPECT_EQ(output.find("Thrift"), std::string::npos) << output;
  std::string log = velmor_test::read_file(s.log());
  std::istringstream lines(log);
  std::string line;
  int notes = 0;
  while (std::getline(lines, line))
    if (line.find("Thrift: ") != std::string::npos) {
      ++notes;
      EXPECT_NE(line.find("|D|Thrift: "), std::string::npos) << line;
    }
  EXPECT_GE(notes, 1) << log;
}

TEST(server_process, tls_port_serves_key_holders_only) {
  REQUIRE_FREE_PORTS();
  server_folder s;
  s.start();
  ASSERT_TRUE(s.wait_listening()) << velmor_test::read_file(s.output());

  auto calls = idl_test::run_python_peer(
      "server_client.py", {"20001", s.cert().string(), s.key().string(), "calls"});
  EXPECT_EQ(calls.exit_code, 0) << calls.output;

  // Without a client certificate the handshake is refused.
  std::string script = "echo | openssl s_client -connect 127.0.0.1:20001 -CAfile '" + s.cert().string() +
                       "' -verify_return_error -quiet -no_ign_eof > '" + (s.folder() / "sclient.txt").string() +
                       "' 2>&1";
  int rc = std::system(script.c_str());
  std::string out = velmor_test::read_file(s.folder() / "sclient.txt");
  EXPECT_TRUE(rc != 0 || out.find("alert") != std::string::npos) << out;
  EXPECT_EQ(s.stop(), 0);
}

idl_test::peer_result client(server_folder& s, const std::string& scenario, const std::string& job_id = "") {
  std::vector<std::string> args{"20001", s.cert().string(), s.key().string(), scenario};
  if (!job_id.empty()) args.push_back(job_id);
  return idl_test::run_python_peer("server_client.py", args);
}

TEST(server_process, a_client_of_its_own_runs_a_whole_job_life_over_tls) {
  REQUIRE_FREE_PORTS();
  server_folder s;
  s.start();
  ASSERT_TRUE(s.wait_listening()) << velmor_test::read_file(s.output());
  auto life = client(s, "life", "1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
  EXPECT_EQ(life.exit_code, 0) << life.output;
  EXPECT_EQ(s.stop(), 0);
  for (const char* folder : {"jobs", "db"}) {
    struct stat st {};
    ASSERT_EQ(::stat((s.folder() / folder).c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 077, 0u) << "the folder " << folder << " is open to others";
  }
}

TEST(server_process, stored_jobs_and_pending_removals_come_back_after_a_restart) {
  REQUIRE_FREE_PORTS();
  const std::string kept = "0f7d1c52-8a8e-4b8e-9d55-3f3e0e6a1a01", removed = "0f7d1c52-8a8e-4b8e-9d55-3f3e0e6a1a02";
  server_folder s;
  s.start();
  ASSERT_TRUE(s.wait_listening()) << velmor_test::read_file(s.output());
  for (const auto& id : {kept, removed}) {
    auto created = client(s, "create", id);
    ASSERT_EQ(created.exit_code, 0) << created.output;
  }
  // Stopped with a removal recorded but not finished.
  ASSERT_EQ(s.stop(), 0);
  velmor_test::write_file(s.folder() / "jobs" / "removing",
                          "{\n    \"removing_job\": [\n        \"" + removed + ".scr\"\n    ]\n}\n");

  s.start();
  ASSERT_TRUE(s.wait_listening()) << velmor_test::read_file(s.output());
  // The stored jobs are loaded at the scheduler's first pass.
  auto get = client(s, "get", kept);
  for (int i = 0; i < 20 && get.exit_code != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    get = client(s, "get", kept);
  }
  EXPECT_EQ(get.exit_code, 0) << get.output << velmor_test::read_file(s.log());
  auto absent = client(s, "absent", removed);
  EXPECT_EQ(absent.exit_code, 0) << absent.output;
  bool gone = false;
  for (int i = 0; i < 400 && !gone; ++i) {
    gone = !fs::exists(s.folder() / "jobs" / (removed + ".scr")) &&
           velmor_test::read_file(s.folder() / "jobs" / "removing").find(removed) == std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone) << velmor_test::read_file(s.folder() / "jobs" / "removing");
  EXPECT_TRUE(fs::exists(s.folder() / "jobs" / (kept + ".scr")));
  EXPECT_EQ(s.stop(), 0);
}

TEST(server_process, a_taken_port_ends_only_its_own_listener) {
  REQUIRE_FREE_PORTS();
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A connection an earlier server closed may linger on the port (TIME_WAIT);
  // it does not keep the port from being taken by a listener.
  int one = 1;
  ::setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(20002);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  server_folder s;
  s.start();
  bool others = false;
  for (int i = 0; i < 400 && !others; ++i) {
    others = port_listening(20000) && port_listening(20001);
    if (!others) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(others);
  auto calls = client(s, "calls");
  EXPECT_EQ(calls.exit_code, 0) << calls.output;
  EXPECT_EQ(s.stop(), 0);
  ::close(taken);
  EXPECT_NE(velmor_test::read_file(s.log()).find("Listener http failed"), std::string::npos)
      << velmor_test::read_file(s.log());
}

// The bytes of one ping call of server_service, and the answer of a reply.
std::string ping_call() {
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  cloud::quill::server_serviceClient c(std::make_shared<apache::thrift::protocol::TBinaryProtocol>(buffer));
  c.send_ping();
  return buffer->getBufferAsString();
}

bool ping_answer(const std::string& reply) {
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  buffer->write(reinterpret_cast<const uint8_t*>(reply.data()), static_cast<uint32_t>(reply.size()));
  cloud::quill::server_serviceClient c(std::make_shared<apache::thrift::protocol::TBinaryProtocol>(buffer));
  return c.recv_ping();
}

// One ping call over a plain connection to the address and port; whether
// the answer came back true.
bool ping_at(const std::string& address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string call = ping_call();
    if (::send(fd, call.data(), call.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(call.size())) {
      std::string reply;
      char buffer[4096];
      for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
        try {
          ok = ping_answer(reply);
          break;
        } catch (const std::exception&) {  // not all of it yet
        }
      }
    }
  }
  ::close(fd);
  return ok;
}

TEST(server_process, two_servers_share_the_fixed_ports_on_their_own_listen_addresses) {
  REQUIRE_FREE_PORTS();
  if (!velmor_test::bindable("127.0.0.2", 20000)) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  server_folder a, b;
  auto set_address = [](server_folder& s, const std::string& address) {
    EXPECT_EQ(run({"env", "VELMOR_MACHINE_ROOT=" + s.machine_root().string(), REG_TOOL, "add",
                   "HKLM\\Software\\Orvane", "/v", "ListenAddress", "/t", "REG_SZ", "/d", address, "/f"}),
              0);
  };
  set_address(a, "127.0.0.1");
  set_address(b, "127.0.0.2");
  a.start();
  b.start();
  bool up = false;
  for (int i = 0; i < 400 && !up; ++i) {
    up = true;
    for (const char* address : {"127.0.0.1", "127.0.0.2"})
      for (int p : ports) up = up && !velmor_test::bindable(address, p);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up) << velmor_test::read_file(a.output()) << velmor_test::read_file(b.output());
  // Each answers on its own address; neither holds the other addresses.
  EXPECT_TRUE(ping_at("127.0.0.1", 20000));
  EXPECT_TRUE(ping_at("127.0.0.2", 20000));
  for (int p : ports) EXPECT_TRUE(velmor_test::bindable("127.0.0.3", p)) << p;
  // Stopping one leaves the other serving.
  EXPECT_EQ(a.stop(), 0);
  EXPECT_TRUE(ping_at("127.0.0.2", 20000));
  for (int p : ports) EXPECT_TRUE(velmor_test::bindable("127.0.0.1", p)) << p;
  EXPECT_EQ(b.stop(), 0);
  for (const char* log : {"Listener image failed", "Listener ssl failed", "Listener http failed"}) {
    EXPECT_EQ(velmor_test::read_file(a.log()).find(log), std::string::npos) << log;
    EXPECT_EQ(velmor_test::read_file(b.log()).find(log), std::string::npos) << log;
  }
}

TEST(server_process, in_pulling_mode_the_console_calls_arrive_through_the_relay) {
  REQUIRE_FREE_PORTS();
  server_folder s;
  auto certs = velmor_test::peers::make_test_certificates(s.folder() / "pki");
  velmor_test::peers::test_relay relay(certs, "session-1");
  {
    // The settings a registration leaves: session, relay address, HTTPS.
    for (std::vector<std::string> value : {std::vector<std::string>{"SessionId", "REG_SZ", "session-1"},
                                            {"MgmtAddr", "REG_SZ", relay.https_host()},
                                            {"Mode", "REG_DWORD", "2"}})
      ASSERT_EQ(run({"env", "VELMOR_MACHINE_ROOT=" + s.machine_root().string(), REG_TOOL, "add",
                     "HKLM\\Software\\Orvane", "/v", value[0], "/t", value[1], "/d", value[2], "/f"}),
                0);
  }
  s.start({}, {{"VELMOR_CURL_CA_FILE", certs.ca.string()}});
  std::string reply;
  try {
    reply = relay.call(ping_call(), std::chrono::seconds(30));
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what() << "\n" << velmor_test::read_file(s.log());
  }
  if (!reply.empty()) {
    EXPECT_TRUE(ping_answer(reply));
  }
  EXPECT_EQ(s.stop(), 0);
  std::string log = velmor_test::read_file(s.log());
  EXPECT_NE(log.find("Running in pulling mode."), std::string::npos) << log;
  EXPECT_NE(log.find("Only listen management operation from 'localhost'."), std::string::npos) << log;
}

// A registration bound to a network adapter this machine does not have
// puts the server in no pulling mode: it serves "ssl" on every address, as
// without a registration. A start without "Mac" binds the settings to the
// first adapter that has a MAC address.
TEST(server_process, a_registration_bound_to_another_adapter_does_not_pull) {
  REQUIRE_FREE_PORTS();
  server_folder s;
  auto reg = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"env", "VELMOR_MACHINE_ROOT=" + s.machine_root().string(), REG_TOOL});
    return run(args);
  };
  for (std::vector<std::string> value : {std::vector<std::string>{"SessionId", "REG_SZ", "session-1"},
                                          {"MgmtAddr", "REG_SZ", "127.0.0.1:9"},
                                          {"Machine", "REG_SZ", "5d0c2a7e-1b3f-4e6a-9c8d-7f6e5d4c3b2a"},
                                          {"Mode", "REG_DWORD", "2"},
                                          {"Mac", "REG_SZ", "02:00:5E:00:53:99"}})
    ASSERT_EQ(reg({"add", "HKLM\\Software\\Orvane", "/v", value[0], "/t", value[1], "/d", value[2], "/f"}), 0);
  s.start();
  ASSERT_TRUE(s.wait_listening()) << velmor_test::read_file(s.log());
  EXPECT_EQ(s.stop(), 0);
  std::string log = velmor_test::read_file(s.log());
  EXPECT_NE(log.find("Mismatch mac address for https mode."), std::string::npos) << log;
  EXPECT_NE(log.find("SSL link enabled."), std::string::npos) << log;
  EXPECT_EQ(log.find("Running in pulling mode."), std::string::npos) << log;
  EXPECT_EQ(log.find("Only listen management operation"), std::string::npos) << log;

  // Without "Mac" (and without a session, so that no relay is asked for),
  // the start writes it.
  struct own_root {
    explicit own_root(const fs::path& root) { platform::set_machine_root(root); }
    ~own_root() { platform::set_machine_root({}); }
  };
  {
    own_root root(s.machine_root());
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    key[L"Mac"].remove();
    key[L"SessionId"].remove();
  }
  s.start();
  ASSERT_TRUE(s.wait_listening()) << velmor_test::read_file(s.log());
  EXPECT_EQ(s.stop(), 0);
  std::wstring mac;
  {
    own_root root(s.machine_root());
    tessel::windows::registry key(tessel::windows::registry::read_only);
    if (key.open(L"Software\\Orvane") && key[L"Mac"].exists()) mac = key[L"Mac"];
  }
  // It is the first adapter of the host record, one with an address: in a
  // network namespace of its own the machine may show none (its adapters'
  // names are the host's, its addresses the namespace's), and then nothing
  // is written.
  bool any = false;
  for (const auto& a : platform::net::list_adapters())
    for (const auto& [address, mask] : a.ipv4) any = any || (!address.empty() && address != "0.0.0.0");
  EXPECT_EQ(mac.size(), any ? 17u : 0u) << tessel::to_utf8(mac);
}

TEST(server_process, without_key_files_no_listener_is_opened) {
  REQUIRE_FREE_PORTS();
  server_folder s(false);
  s.start();
  for (int i = 0; i < 200 && velmor_test::read_file(s.output()).find("Done.") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(velmor_test::read_file(s.output()).find("Done."), std::string::npos);
  for (int p : ports) EXPECT_FALSE(port_listening(p)) << p;
  EXPECT_EQ(s.stop(), 0);
}

TEST(server_process, help_and_bad_options_end_with_zero_before_any_action) {
  server_folder s(false);
  EXPECT_EQ(s.run_once({"--help"}, s.folder() / "help.txt"), 0);
  EXPECT_NE(velmor_test::read_file(s.folder() / "help.txt").find("Allowed options"), std::string::npos);
  EXPECT_EQ(s.run_once({"--no-such-option"}, s.folder() / "bad.txt"), 0);
  EXPECT_NE(velmor_test::read_file(s.folder() / "bad.txt").find("Allowed options"), std::string::npos);
}

// What the sqlite3 tool prints for a statement on a database file.
std::string sqlite3_tool(const fs::path& db, const std::string& statement, const fs::path& out) {
  std::string cmd = "sqlite3 '" + db.string() + "' '" + statement + "' > '" + out.string() + "' 2>&1";
  std::system(cmd.c_str());
  return velmor_test::read_file(out);
}

TEST(server_process, monitoring_samples_survive_a_kill_and_stop_removes_the_job_and_its_database) {
  REQUIRE_FREE_PORTS();
  server_folder s;
  s.start();
  ASSERT_TRUE(s.wait_listening()) << velmor_test::read_file(s.output());
  auto started = client(s, "monitor-start", "mon-a");
  ASSERT_EQ(started.exit_code, 0) << started.output;
  const fs::path db = s.folder() / "db" / "monitor.db", job = s.folder() / "jobs" / "mon-a.mjob";
  EXPECT_TRUE(fs::exists(job));
  // The first batch after about five seconds.
  idl_test::peer_result data;
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    data = client(s, "monitor-data", "60");
    if (data.exit_code == 0) break;
  }
  ASSERT_EQ(data.exit_code, 0) << data.output << velmor_test::read_file(s.log());
  std::string schema = sqlite3_tool(db, ".schema", s.folder() / "schema.txt");
  EXPECT_NE(schema.find("\"data\" (\"id\" INTEGER NOT NULL, \"time\" INTEGER NOT NULL,\"value\" INTEGER NOT NULL)"),
            std::string::npos)
      << schema;
  const std::string counters = sqlite3_tool(db, "SELECT * FROM counters ORDER BY id", s.folder() / "counters.txt");
  ASSERT_FALSE(counters.empty());

  // Killed: at the restart the job is reloaded and samples again, into the
  // same counters.
  s.kill();
  const auto killed = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  s.start();
  ASSERT_TRUE(s.wait_listening()) << velmor_test::read_file(s.output());
  std::string after;
  for (int i = 0; i < 40 && after.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    after = sqlite3_tool(db, "SELECT count(*) FROM data WHERE time > " + std::to_string(killed) + " HAVING count(*) > 0",
                         s.folder() / "after.txt");
  }
  EXPECT_FALSE(after.empty()) << velmor_test::read_file(s.log());
  EXPECT_EQ(sqlite3_tool(db, "SELECT * FROM counters ORDER BY id", s.folder() / "counters2.txt").substr(0, counters.size()),
            counters);
  auto running = idl_test::run_python_peer(
      "server_client.py", {"20001", s.cert().string(), s.key().string(), "monitor-running", "mon-a", "1"});
  EXPECT_EQ(running.exit_code, 0) << running.output;

  auto stopped = client(s, "monitor-stop", "mon-a");
  EXPECT_EQ(stopped.exit_code, 0) << stopped.output;
  EXPECT_FALSE(fs::exists(job));
  EXPECT_FALSE(fs::exists(db));
  running = idl_test::run_python_peer(
      "server_client.py", {"20001", s.cert().string(), s.key().string(), "monitor-running", "mon-a", "0"});
  EXPECT_EQ(running.exit_code, 0) << running.output;
  EXPECT_EQ(s.stop(), 0);
}

// The peak resident memory of a process, in KiB.
long peak_kib(pid_t pid) { return velmor_test::process_status(pid, "VmHWM"); }
// The thread sanitizer's shadow memory grows with all that a program
// touches, and the address sanitizer keeps freed blocks resident in its
// quarantine (up to 256 MiB) so that a late use is caught: memory figures
// hold for the plain build.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool memory_measured = false;
#else
constexpr bool memory_measured = true;
#endif

idl_test::peer_result hostile(std::vector<std::string> args) {
  return idl_test::run_python_peer("../../peers/hostile_peer.py", args);
}

using velmor_test::closed_by_peer;
using velmor_test::connect_loopback;

TEST(server_process, peers_without_login_cannot_make_it_hold_what_they_announce) {
  REQUIRE_FREE_PORTS();
  server_folder s;
  s.start();
  ASSERT_TRUE(s.wait_listening()) << velmor_test::read_file(s.output());
  struct attack {
    const char* kind;
    long announce;  // 0: the kind's own (8,000,000 elements, 256 MiB)
    int port, connections, send_mib;
    const char* status;  // every HTTP answer
    bool refused;        // answered with an exception and closed at once
  };
  const attack attacks[] = {
      // Within the bounds, 60 or 40 bytes sent: the reader waits holding
      // what arrived.
      {"list", 0, 20000, 16, 0, nullptr, false},    // 8,000,000 records
      {"map", 0, 20000, 16, 0, nullptr, false},     // 8,000,000 entries
      {"string", 0, 20000, 16, 0, nullptr, false},  // a 256 MiB buffer
      // Past the bounds: refused with the reason before anything is held.
      {"list", 100'000'000, 20000, 4, 0, nullptr, true},
      {"map", 100'000'000, 20000, 4, 0, nullptr, true},
      {"string", 1L << 30, 20000, 4, 0, nullptr, true},
      {"http-length", 0, 20002, 4, 600, "413", false},  // a 4 GiB body announced by length
      {"http-chunk", 0, 20002, 4, 600, "413", false},   // one chunk of ffffffff
  };
  for (const auto& a : attacks) {
    const std::string what = std::string(a.kind) + " " + std::to_string(a.announce);
    auto r = hostile({"--attack", a.kind, "--announce", std::to_string(a.announce), "--port", std::to_string(a.port),
                      "--connections", std::to_string(a.connections), "--send-mib", std::to_string(a.send_mib),
                      "--hold", "3", "--ping-port", "20000", "--http-ping-port", "20002"});
    EXPECT_EQ(r.exit_code, 0) << what << "\n" << r.output;
    EXPECT_NE(r.output.find("ping ok"), std::string::npos) << what << "\n" << r.output;
    const std::string all = std::to_string(a.connections);
    if (a.status) {
      EXPECT_NE(r.output.find("closed " + all), std::string::npos) << what << r.output;
      EXPECT_NE(r.output.find(std::string("status ") + a.status), std::string::npos) << what << "\n" << r.output;
    }
    if (a.refused) {
      EXPECT_NE(r.output.find("closed " + all), std::string::npos) << what << "\n" << r.output;
      EXPECT_NE(r.output.find("exception " + all), std::string::npos) << what << "\n" << r.output;
      // PROTOCOL_ERROR (7) with the reason.
      EXPECT_NE(r.output.find("answer 7 the call was refused: "), std::string::npos) << what << "\n" << r.output;
    } else {
      EXPECT_NE(r.output.find("exception 0"), std::string::npos) << what << "\n" << r.output;
    }
    if (memory_measured) {
      EXPECT_LT(peak_kib(s.pid()), 512 * 1024) << "KiB after " << what;
    }
  }
  EXPECT_EQ(::kill(s.pid(), 0), 0) << "the server is gone";
  EXPECT_EQ(s.stop(), 0);
  // No DAVROOT here: the log says where images go.
  EXPECT_NE(velmor_test::read_file(s.log()).find("DAVROOT is not set: images are stored in the current folder"),
            std::string::npos);
}

TEST(server_process, messages_being_read_on_one_listener_share_a_memory_ceiling) {
  REQUIRE_FREE_PORTS();
  server_folder s;
  s.set_dword("ReadMemoryLimit", 64);  // MiB
  s.start();
  ASSERT_TRUE(s.wait_listening()) << velmor_test::read_file(s.output());
  const long before = peak_kib(s.pid());
  // Eight writes announcing 256 MiB each, 48 MiB of each really sent: read
  // without a ceiling they hold 8 x 64 MiB, more while their buffers grow.
  // With it the messages hold 64 MiB; the rest of the bound is the growing
  // buffers' copies and the allocator's arenas of a loaded machine.
  auto r = hostile({"--attack", "string-sent", "--port", "20000", "--connections", "8", "--send-mib", "48", "--hold",
                    "4", "--ping-port", "20000"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  if (memory_measured) {
    EXPECT_LT(peak_kib(s.pid()) - before, 256 * 1024) << "KiB past the start";
  }
  EXPECT_EQ(s.stop(), 0);
}

TEST(server_process, idle_peers_and_unfinished_handshakes_are_closed_after_their_time_outs) {
  REQUIRE_FREE_PORTS();
  server_folder s;
  s.set_dword("IdleTimeout", 1);
  s.set_dword("HandshakeTimeout", 1);
  s.start();
  ASSERT_TRUE(s.wait_listening()) << velmor_test::read_file(s.output());
  for (int port : ports) {
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0) << port;
    EXPECT_TRUE(closed_by_peer(fd, 8)) << port << " kept a silent peer";
    ::close(fd);
  }
  EXPECT_EQ(s.stop(), 0);
}

// Past its handshake a peer with the key has the idle and message time-outs
// of the ports without login, not the handshake's: a silent one is cut at
// the idle time-out, one that never finishes its message (a byte now and
// then keeps it from idling) at the message time-out.
TEST(server_process, a_peer_with_the_key_is_held_to_the_idle_and_message_time_outs) {
  REQUIRE_FREE_PORTS();
  server_folder s;
  s.set_dword("HandshakeTimeout", 1);
  s.set_dword("IdleTimeout", velmor_test::keyed_idle_timeout);
  s.set_dword("MessageTimeout", velmor_test::keyed_message_timeout);
  s.start();
  ASSERT_TRUE(s.wait_listening()) << velmor_test::read_file(s.output());
  auto paused = client(s, "pause", "1.5");
  EXPECT_EQ(paused.exit_code, 0) << paused.output;
  velmor_test::expect_cut_at_the_idle_and_message_time_outs(
      [&](const std::string& scenario) { return client(s, scenario, "12"); });
  auto calls = client(s, "calls");
  EXPECT_EQ(calls.exit_code, 0) << calls.output;
  EXPECT_EQ(s.stop(), 0);
}

// Crowds of silent peers on every port, eight times the connection bound:
// the server never serves more than the bound on a listener (its threads
// show it), the crowds wait their turn and leave with the time-outs, and a
// real client's calls behind them are answered.
TEST(server_process, crowds_past_the_connection_bound_wait_their_turn_and_real_clients_get_through) {
  REQUIRE_FREE_PORTS();
  server_folder s;
  constexpr int bound = 8;
  s.set_dword("MaxConnections", bound);
  s.set_dword("IdleTimeout", 1);
  s.set_dword("HandshakeTimeout", 1);
  s.start();
  ASSERT_TRUE(s.wait_listening()) << velmor_test::read_file(s.output());
  const long threads_before = velmor_test::settled_threads(s.pid());
  std::atomic<bool> crowding{true};
  std::atomic<long> threads_peak{0};
  std::thread sampler([&] {
    while (crowding) {
      long n = velmor_test::process_status(s.pid(), "Threads");
      if (n > threads_peak) threads_peak = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // (the crowds come from an address of their own: the pings' address is
  // not held to the crowd's share)
  const std::string source = velmor_test::bindable("127.0.0.2", 0) ? "127.0.0.2" : "127.0.0.1";
  auto crowd = [&source](int port) {
    return std::async(std::launch::async, [port, source] {
      return hostile({"--attack", "idle", "--port", std::to_string(port), "--connections", std::to_string(8 * bound),
                      "--hold", "1", "--close-wait", "40", "--source", source});
    });
  };
  auto tls_crowd = crowd(20001);
  auto http_crowd = crowd(20002);
  // Pinged from behind a crowd of its own, and over HTTP behind the other.
  auto plain = hostile({"--attack", "idle", "--port", "20000", "--connections", std::to_string(8 * bound), "--hold",
                        "1", "--close-wait", "40", "--ping-port", "20000", "--http-ping-port", "20002", "--source",
                        source});
  EXPECT_EQ(plain.exit_code, 0) << plain.output;
  auto tls_result = tls_crowd.get();
  auto http_result = http_crowd.get();
  crowding = false;
  sampler.join();
  // Every silent peer was closed by the server, none left hanging.
  for (const auto& [port, r] : {std::pair{20000, &plain}, std::pair{20001, &tls_result}, std::pair{20002, &http_result}})
    EXPECT_NE(r->output.find("closed " + std::to_string(8 * bound)), std::string::npos) << port << "\n" << r->output;
  // (a few more for the server's own work, some of it started by the first
  // calls the pings make; a listener past its bound would add up to eight
  // times the bound)
  EXPECT_LE(threads_peak - threads_before, 3 * bound + 16) << "threads before: " << threads_before;
  auto tls = client(s, "calls");
  EXPECT_EQ(tls.exit_code, 0) << tls.output;
  EXPECT_EQ(s.stop(), 0);
}

TEST(server_process, without_threads_to_be_had_connections_are_closed_and_the_listeners_go_on) {
  REQUIRE_FREE_PORTS();
  server_folder s;
  s.start();
  ASSERT_TRUE(s.wait_listening()) << velmor_test::read_file(s.output());
  velmor_test::pids_cgroup group(s.pid());
  if (!group.made()) GTEST_SKIP() << "no pids cgroup can be made here";
  // A few threads more than the server runs once its start is over (the
  // threads it starts after it listens would take them).
  velmor_test::settled_threads(s.pid());
  group.limit(std::to_string(group.current() + 6));
  auto plain_calls = [] {
    return hostile({"--attack", "idle", "--port", "20000", "--connections", "0", "--hold", "0", "--ping-port", "20000",
                    "--http-ping-port", "20002"});
  };
  // Silent peers have proved nothing and take no thread: the calls are
  // answered beside them. (The crowd comes from an address of its own: a
  // caller of the crowd's address is one of it, and the crowd's connections
  // that reach the listener after the caller's, past a full queue, would
  // push the caller's out as the oldest of the address before it proved
  // itself.)
  const char* source = velmor_test::bindable("127.0.0.2", 0) ? "127.0.0.2" : nullptr;
  std::vector<int> crowd;
  for (int i = 0; i < 2000; ++i) {
    int fd = connect_loopback(ports[i % 3], source);
    if (fd >= 0) crowd.push_back(fd);
  }
  EXPECT_GT(crowd.size(), 1500u);
  auto beside = plain_calls();
  EXPECT_EQ(beside.exit_code, 0) << beside.output;
  auto tls_beside = client(s, "calls");
  EXPECT_EQ(tls_beside.exit_code, 0) << tls_beside.output << velmor_test::read_file(s.log());
  for (int fd : crowd) ::close(fd);
  // Peers whose calls were answered, holding their connections, take a
  // worker each: the crowd needs dozens.
  auto held = std::async(std::launch::async, [] {
    return hostile({"--attack", "answered-held", "--port", "20000", "--connections", "60", "--hold", "3"});
  });
  bool logged = false;
  for (int i = 0; i < 100 && !logged; ++i) {
    logged = velmor_test::read_file(s.log()).find("No thread for a connection") != std::string::npos;
    if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(logged) << velmor_test::read_file(s.log());
  held.get();
  // Still under the limit: once the workers made before it have taken the
  // crowd's last connections off the queues (a caller that finds them all
  // busy meanwhile is closed: no thread for it), they serve the calls.
  for (int i = 0; i < 20; ++i) {
    if (plain_calls().exit_code == 0 && client(s, "calls").exit_code == 0) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  for (int i = 0; i < 3; ++i) {
    auto plain = plain_calls();
    EXPECT_EQ(plain.exit_code, 0) << plain.output;
    auto tls = client(s, "calls");
    EXPECT_EQ(tls.exit_code, 0) << tls.output;
  }
  EXPECT_EQ(::kill(s.pid(), 0), 0) << "the server is gone";
  for (int p : ports) EXPECT_TRUE(port_listening(p)) << p;
  group.limit("max");
  EXPECT_EQ(s.stop(), 0);
}

}  // namespace

namespace {

idl_test::peer_result file_peer(std::vector<std::string> args) {
  return idl_test::run_python_peer("../../peers/file_peer.py", args);
}

// Links planted in the image repository (by anyone with a shell there):
// a peer without login asking for them on the plain port or over HTTP reads
// nothing, and writes or removes nothing through them; a hard link to a file
// outside is as much a link as a symbolic one.
TEST(server_process, the_intake_reads_no_link_and_no_device_planted_in_its_repository) {
  REQUIRE_FREE_PORTS();
  server_folder s;
  const fs::path repo = s.folder() / "repo";
  const fs::path outside = s.folder() / "outside";
  fs::create_directories(repo);
  fs::create_directories(outside);
  const std::string secret = "outside-secret:19000:0:99999:7:::\n";
  velmor_test::write_file(outside / "shadow", secret);
  const std::string image = "{00000000-0000-0000-0000-000000000001}_00000000-0000-0000-0000-000000000002";
  fs::create_symlink(outside / "shadow", repo / (image + ".shadow"));
  fs::create_hard_link(outside / "shadow", repo / (image + ".hard"));
  fs::create_symlink("/dev/zero", repo / (image + ".zero"));
  ASSERT_EQ(::mkfifo((repo / (image + ".fifo")).c_str(), 0600), 0);
  velmor_test::write_file(repo / (image + ".plain"), "plain");
  s.start({}, {{"DAVROOT", repo.string()}});
  ASSERT_TRUE(s.wait_listening()) << velmor_test::read_file(s.output());
  const std::vector<std::string> names = {image + ".shadow", image + ".hard", image + ".zero", image + ".fifo"};
  auto planted_as_made = [&] {
    EXPECT_EQ(velmor_test::read_file(outside / "shadow"), secret);
    EXPECT_TRUE(fs::is_symlink(repo / (image + ".shadow")));
    EXPECT_EQ(fs::hard_link_count(outside / "shadow"), 2u);
    EXPECT_EQ(velmor_test::read_file(repo / (image + ".hard")), secret);
  };
  for (std::vector<std::string> port : {std::vector<std::string>{"--port", "20000"},
                                        std::vector<std::string>{"--port", "20002", "--http"}}) {
    SCOPED_TRACE(port[1]);
    auto call = [&](std::string action, std::vector<std::string> rest) {
      std::vector<std::string> args = port;
      args.push_back(action);
      args.insert(args.end(), rest.begin(), rest.end());
      auto r = file_peer(args);
      EXPECT_EQ(r.exit_code, 0) << r.output;
      EXPECT_EQ(r.output.find("outside-secret"), std::string::npos) << r.output;
      return r.output;
    };
    std::vector<std::string> with_plain = names;
    with_plain.push_back(image + ".plain");
    std::string out = call("read", with_plain);
    for (const auto& name : names) EXPECT_NE(out.find("read " + name + " 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("read " + image + ".plain 5\n"), std::string::npos) << out;
    out = call("ready", names);
    for (const auto& name : names) EXPECT_NE(out.find("ready " + name + " False"), std::string::npos) << out;
    // Nor is anything written or removed through a link.
    for (const auto& name : {image + ".shadow", image + ".hard"}) {
      out = call("write", {name, "1"});
      EXPECT_NE(out.find("write " + name + " False"), std::string::npos) << out;
      out = call("delete", {name});
      EXPECT_NE(out.find("delete " + name + " False"), std::string::npos) << out;
      out = call("delete_files", {name});
      EXPECT_NE(out.find("delete_files False"), std::string::npos) << out;
      planted_as_made();
    }
  }
  EXPECT_EQ(::kill(s.pid(), 0), 0) << "the server is gone";
  EXPECT_EQ(s.stop(), 0);
}

// What peers push into the repository, the jobs folder and the log:
// readable by the server's own account only.
TEST(server_process, what_it_stores_and_logs_is_readable_by_its_owner_only) {
  REQUIRE_FREE_PORTS();
  server_folder s;
  const fs::path repo = s.folder() / "repo";
  fs::create_directories(repo);
  s.start({}, {{"DAVROOT", repo.string()}});
  ASSERT_TRUE(s.wait_listening()) << velmor_test::read_file(s.output());
  const std::string image = "{00000000-0000-0000-0000-0000000000a1}_00000000-0000-0000-0000-0000000000a2";
  for (const std::string& name : {image + ".journal", image + ".state"}) {
    auto r = file_peer({"--port", "20000", "write", name, "1"});
    EXPECT_NE(r.output.find("write " + name + " True"), std::string::npos) << r.output;
  }
  auto mode = [](const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  };
  EXPECT_EQ(mode(repo / (image + ".journal")), 0600);
  EXPECT_EQ(mode(repo / (image + ".state")), 0600);
  EXPECT_EQ(mode(s.log()), 0600);
  EXPECT_EQ(mode(s.folder() / "jobs"), 0700);
  EXPECT_EQ(s.stop(), 0);
}

// The two ports without login share one read memory ceiling: messages
// being read on both at once hold no more together than it allows (each
// port alone would have room for its half), and the ones past it are
// refused and cut.
TEST(server_process, the_ports_without_login_share_one_read_memory_ceiling) {
  REQUIRE_FREE_PORTS();
  server_folder s;
  // (each of the eight messages holds 8 MiB: 6 MiB came, the step that
  // reads them is charged whole)
  s.set_dword("ReadMemoryLimit", 48);  // MiB
  s.start();
  ASSERT_TRUE(s.wait_listening()) << velmor_test::read_file(s.output());
  const long before = peak_kib(s.pid());
  auto crowd = [](const char* kind, int port) {
    return hostile({"--attack", kind, "--announce", std::to_string(32 << 20), "--port", std::to_string(port),
                    "--connections", "4", "--send-mib", "6", "--hold", "14", "--ping-port", "20000"});
  };
  auto http = std::async(std::launch::async, [&] { return crowd("http-string-sent", 20002); });
  auto plain = crowd("string-sent", 20000);
  auto over_http = http.get();
  EXPECT_EQ(plain.exit_code, 0) << plain.output;
  EXPECT_EQ(over_http.exit_code, 0) << over_http.output;
  std::smatch m;
  int cut = 0;
  for (const auto* r : {&plain, &over_http})
    if (std::regex_search(r->output, m, std::regex("closed ([0-9]+)"))) cut += std::stoi(m[1]);
  EXPECT_GE(cut, 1) << plain.output << over_http.output;
  if (memory_measured) {
    EXPECT_LT(peak_kib(s.pid()) - before, 256 * 1024) << "KiB past the start";
  }
  EXPECT_EQ(::kill(s.pid(), 0), 0) << "the server is gone";
  EXPECT_EQ(s.stop(), 0);
}

// Lists of empty records (a byte each on the wire, a record's size once
// decoded) from eight peers on each port without login at once: the
// messages hold no more together than the ports' shared ceiling, the copies
// a growing list makes included, and a ping is answered all along, never
// kept waiting behind them. Without the ceiling each peer's 2 MiB would hold 350 MiB.
TEST(server_process, lists_of_empty_records_hold_no_more_than_the_shared_ceiling) {
  REQUIRE_FREE_PORTS();
  server_folder s;
  constexpr long ceiling_mib = 32;
  s.set_dword("ReadMemoryLimit", ceiling_mib);
  s.start();
  ASSERT_TRUE(s.wait_listening()) << velmor_test::read_file(s.output());
  const long before = peak_kib(s.pid());
  auto crowd = [](const char* kind, int port) {
    return hostile({"--attack", kind, "--port", std::to_string(port), "--connections", "8", "--send-mib", "2",
                    "--hold", "12", "--close-wait", "10"});
  };
  auto http = std::async(std::launch::async, [&] { return crowd("http-list-sent", 20002); });
  auto plain = std::async(std::launch::async, [&] { return crowd("list-sent", 20000); });
  auto ping = hostile({"--attack", "idle", "--port", "20000", "--connections", "0", "--hold", "12", "--ping-port",
                       "20000", "--ping-every", "0.5"});
  EXPECT_EQ(ping.exit_code, 0) << ping.output;
  const double slowest = velmor_test::printed_seconds(ping.output);
  EXPECT_GE(slowest, 0) << ping.output;
  EXPECT_LT(slowest, velmor_test::crowded_ping_bound) << ping.output;
  for (auto* f : {&plain, &http}) {
    auto r = f->get();
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // Every list passes the ceiling: each is refused with the reason and cut.
    EXPECT_NE(r.output.find("closed 8"), std::string::npos) << r.output;
  }
  if (memory_measured) {
    EXPECT_LT(peak_kib(s.pid()) - before, (ceiling_mib + 32) * 1024) << "KiB past the start";
  }
  EXPECT_EQ(::kill(s.pid(), 0), 0) << "the server is gone";
  EXPECT_EQ(s.stop(), 0);
}

// Lists of empty records from sixteen peers at once, with the default
// bounds, in the two shapes that decode to the most for a byte (the job
// histories of update_client_job_detail, the disks of
// init_baremetal_recovery), on the plain port and over HTTP: what the server
// holds stays within a few times what they sent, each of them is refused and
// cut with the reason logged, and meanwhile an honest 4 MiB write_file goes
// through and a ping with the key is answered without waiting behind them.
TEST(server_process, peers_without_login_make_it_hold_a_few_times_what_they_send_at_most) {
  REQUIRE_FREE_PORTS();
  server_folder s;
  const fs::path repo = s.folder() / "repo";
  fs::create_directories(repo);
  s.start({}, {{"DAVROOT", repo.string()}});
  ASSERT_TRUE(s.wait_listening()) << velmor_test::read_file(s.output());
  const std::string block = "{00000000-0000-0000-0000-0000000000b1}_00000000-0000-0000-0000-0000000000b2.state";
  struct row {
    const char* kind;
    const char* shape;
    int port;
  } rows[] = {{"list-sent", "histories", 20000},
              {"http-list-sent", "histories", 20002},
              {"list-sent", "disks", 20000},
              {"http-list-sent", "disks", 20002}};
  constexpr int peers = 16, sent_mib = 2;
  for (const auto& r : rows) {
    const std::string what = std::string(r.kind) + " " + r.shape;
    // (the peak starts afresh from what the server holds now)
    std::ofstream("/proc/" + std::to_string(s.pid()) + "/clear_refs") << "5";
    const long before = peak_kib(s.pid());
    auto crowd = std::async(std::launch::async, [&] {
      return hostile({"--attack", r.kind, "--shape", r.shape, "--port", std::to_string(r.port), "--connections",
                      std::to_string(peers), "--send-mib", std::to_string(sent_mib), "--hold", "4", "--close-wait",
                      "10"});
    });
    auto pings = std::async(std::launch::async, [&] { return client(s, "pings", "4"); });
    for (int i = 0; i < 2; ++i) {
      auto w = file_peer({"--port", "20000", "write", block, "4"});
      EXPECT_NE(w.output.find("write " + block + " True"), std::string::npos) << what << "\n" << w.output;
    }
    auto attacked = crowd.get();
    EXPECT_NE(attacked.output.find("closed " + std::to_string(peers)), std::string::npos)
        << what << "\n" << attacked.output;
    auto pinged = pings.get();
    const double slowest = velmor_test::printed_seconds(pinged.output);
    EXPECT_GE(slowest, 0) << what << "\n" << pinged.output;
    EXPECT_LT(slowest, velmor_test::crowded_ping_bound) << what << "\n" << pinged.output;
    if (memory_measured) {
      EXPECT_LT(peak_kib(s.pid()) - before, (8 * peers * sent_mib + 64) * 1024) << "KiB past the start, " << what;
    }
  }
  EXPECT_EQ(fs::file_size(repo / block), 4u << 20);
  EXPECT_NE(velmor_test::read_file(s.log()).find("was refused while it was read (the message decodes to"),
            std::string::npos)
      << velmor_test::read_file(s.log());
  EXPECT_EQ(::kill(s.pid(), 0), 0) << "the server is gone";
  EXPECT_EQ(s.stop(), 0);
}

// What a crowd made the server hold goes back within a minute of the
// crowd's end: lists of empty records from sixteen peers on the plain port,
// four writes of 64 MiB blocks that never end, and a thousand TLS
// connections from four addresses that never shake hands.
TEST(server_process, what_crowds_took_is_given_back_within_a_minute) {
  REQUIRE_FREE_PORTS();
  if (!velmor_test::bindable("127.0.0.5", 0)) GTEST_SKIP() << "127.0.0.5 cannot be bound here";
  server_folder s;
  s.set_dword("HandshakeTimeout", 2);
  s.start();
  ASSERT_TRUE(s.wait_listening()) << velmor_test::read_file(s.output());
  auto rss = [&] { return velmor_test::process_status(s.pid(), "VmRSS"); };
  velmor_test::settled_threads(s.pid());
  const long baseline = rss();
  struct row {
    const char* what;
    std::function<void()> attack;
  } rows[] = {
      {"lists of empty records",
       [] {
         hostile({"--attack", "list-sent", "--port", "20000", "--connections", "16", "--send-mib", "2", "--hold",
                  "3", "--close-wait", "5"});
       }},
      // (the block buffers of these writes, kept for the next blocks, go
      // once no block has come for a while)
      {"four 64 MiB writes",
       [] {
         hostile({"--attack", "string-sent", "--announce", std::to_string(64 << 20), "--port", "20000",
                  "--connections", "4", "--send-mib", "64", "--hold", "4", "--close-wait", "5"});
       }},
      {"unfinished handshakes",
       [] {
         std::vector<std::future<idl_test::peer_result>> crowds;
         for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"})
           crowds.push_back(std::async(std::launch::async, [source] {
             return hostile({"--attack", "idle", "--port", "20001", "--connections", "250", "--hold", "3",
                             "--source", source});
           }));
         for (auto& c : crowds) c.get();
       }},
  };
  for (const auto& r : rows) {
    r.attack();
    long after = rss();
    int seconds = 0;
    for (; memory_measured && seconds < 60 && after > baseline + 32 * 1024; ++seconds) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      after = rss();
    }
    std::cout << r.what << ": " << (after - baseline) / 1024 << " MiB above the baseline after " << seconds
              << " s\n";
    if (memory_measured) {
      EXPECT_LE(after - baseline, 32 * 1024) << "KiB kept a minute after " << r.what;
    }
  }
  EXPECT_EQ(s.stop(), 0);
}

// Peers from one address that trickle a byte a second (a call on the
// plain port and on the HTTP port, a ClientHello on the TLS port): each
// holds at most its address's share of the slots and is cut when its whole
// message (or handshake) is late, however busily it trickles; a ping from
// another address is answered all along, never waiting behind them, and a key holder
// gets through.
TEST(server_process, peers_that_trickle_hold_only_their_share_and_are_cut_at_their_deadline) {
  REQUIRE_FREE_PORTS();
  if (!velmor_test::bindable("127.0.0.2", 0)) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  server_folder s;
  s.set_dword("MaxConnections", 8);
  s.set_dword("IdleTimeout", 2);
  s.set_dword("MessageTimeout", 3);
  s.set_dword("HandshakeTimeout", 2);
  s.start();
  ASSERT_TRUE(s.wait_listening()) << velmor_test::read_file(s.output());
  auto crowd = [](const char* kind, int port) {
    return std::async(std::launch::async, [kind, port] {
      return hostile({"--attack", kind, "--port", std::to_string(port), "--connections", "8", "--hold", "8",
                      "--source", "127.0.0.2"});
    });
  };
  auto tls = crowd("tls-trickle", 20001);
  auto http = crowd("trickle", 20002);
  auto key_holder = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto start = std::chrono::steady_clock::now();
    auto r = client(s, "calls");
    return std::pair{r, std::chrono::steady_clock::now() - start};
  });
  auto plain = hostile({"--attack", "trickle", "--port", "20000", "--connections", "8", "--hold", "8", "--source",
                        "127.0.0.2", "--ping-port", "20000", "--ping-every", "0.5"});
  EXPECT_EQ(plain.exit_code, 0) << plain.output;
  const double slowest = velmor_test::printed_seconds(plain.output);
  EXPECT_GE(slowest, 0) << plain.output;
  EXPECT_LT(slowest, velmor_test::crowded_ping_bound) << plain.output;
  auto [calls, took] = key_holder.get();
  EXPECT_EQ(calls.exit_code, 0) << calls.output;
  EXPECT_LT(took, std::chrono::seconds(6));
  EXPECT_NE(plain.output.find("closed 8"), std::string::npos) << plain.output;
  for (auto* f : {&tls, &http}) {
    auto r = f->get();
    EXPECT_NE(r.output.find("closed 8"), std::string::npos) << r.output;
  }
  EXPECT_EQ(::kill(s.pid(), 0), 0) << "the server is gone";
  EXPECT_EQ(s.stop(), 0);
}

// The highest thread count of a process while a sampler lives.
class thread_peak {
 public:
  explicit thread_peak(pid_t pid)
      : thread_([this, pid] {
          while (!done_) {
            const long n = velmor_test::process_status(pid, "Threads");
            if (n > peak_) peak_ = n;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~thread_peak() { stop(); }
  long stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

// Crowds of 250 peers from each of 4 and of 16 addresses that never prove
// anything: silent, or the head of a call never finished, on the port
// without login, the start of a ClientHello (a new one each time the server
// drops one) on the TLS port. The server
// holds them without a thread each: pings on new connections to the port
// under the crowd are answered within two seconds all along, and its
// threads stay within a hundred of their count at idle.
TEST(server_process, crowds_that_prove_nothing_take_no_threads_and_leave_pings_answered) {
  REQUIRE_FREE_PORTS();
  if (!velmor_test::bindable("127.0.0.17", 0)) GTEST_SKIP() << "127.0.0.17 cannot be bound here";
  server_folder s;
  s.start();
  ASSERT_TRUE(s.wait_listening()) << velmor_test::read_file(s.output());
  using kind = velmor_test::connection_crowd::kind;
  struct row {
    int port;
    int addresses;
    kind what;
    bool reconnect;
  } rows[] = {
      {20000, 4, kind::silent, false},
      {20000, 16, kind::silent, false},
      {20000, 4, kind::unfinished_call, false},
      {20001, 4, kind::unfinished_hello, true},
      {20001, 16, kind::unfinished_hello, true},
  };
  // A first ping makes what the calls need.
  EXPECT_EQ(hostile({"--attack", "idle", "--port", "20000", "--connections", "0", "--hold", "0", "--ping-port",
                     "20000"})
                .exit_code,
            0);
  for (const auto& r : rows) {
    const std::string what = std::to_string(r.addresses) + " x 250 on " + std::to_string(r.port) +
                             (r.what == kind::silent ? ", silent" : r.what == kind::unfinished_call ? ", half a call"
                                                                                                     : ", half a hello");
    const long idle = velmor_test::settled_threads(s.pid());
    thread_peak peak(s.pid());
    velmor_test::connection_crowd crowd(r.port, velmor_test::loopback_sources(r.addresses), 250, r.what,
                                        r.reconnect);
    for (int i = 0; i < 100 && crowd.open() < 250L * r.addresses * 9 / 10; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<std::string> ping = {"--attack", "idle", "--port", std::to_string(r.port), "--connections", "0",
                                     "--hold", "3", "--ping-port", std::to_string(r.port), "--ping-every", "0.25"};
    if (r.port == 20001) ping.insert(ping.end(), {"--ping-tls", s.cert().string(), s.key().string()});
    auto pinged = hostile(ping);
    const long threads = peak.stop();
    crowd.stop();
    EXPECT_EQ(pinged.exit_code, 0) << what << "\n" << pinged.output;
    const double slowest = velmor_test::printed_seconds(pinged.output);
    EXPECT_GE(slowest, 0) << what << "\n" << pinged.output;
    EXPECT_LT(slowest, velmor_test::crowded_ping_bound) << what << "\n" << pinged.output;
    EXPECT_LT(threads - idle, 100) << what << ": " << idle << " threads at idle";
    std::cout << what << ": " << crowd.connects() << " connections, " << crowd.cut() << " cut, slowest ping "
              << slowest << " s, " << threads - idle << " threads above idle\n";
  }
  EXPECT_EQ(::kill(s.pid(), 0), 0) << "the server is gone";
  EXPECT_EQ(s.stop(), 0);
}

// A thousand uploads over HTTP from four addresses in two /24s that
// announce a 200 MiB block and then trickle a byte every two seconds: in
// chunks from the start, by a length under 64 KiB from its head on, or by
// length after their first 64 KiB came at once. A ping over HTTP from
// another /24 four times a second is answered within two seconds all along,
// and another peer's whole upload goes through. Chunks that trickle, and a
// body shorter than its length, have proved nothing and take no thread; the
// uploads by length whose first 64 KiB came have, and are the connections
// that give way once the listener holds its bound.
TEST(server_process, trickling_uploads_on_the_http_port_leave_pings_and_uploads_answered) {
  REQUIRE_FREE_PORTS();
  if (!velmor_test::bindable("127.0.3.3", 0)) GTEST_SKIP() << "127.0.3.3 cannot be bound here";
  server_folder s;
  const fs::path repo = s.folder() / "repo";
  fs::create_directories(repo);
  s.start({}, {{"DAVROOT", repo.string()}});
  ASSERT_TRUE(s.wait_listening()) << velmor_test::read_file(s.output());
  using kind = velmor_test::connection_crowd::kind;
  struct row {
    kind what;
    const char* name;
    bool threadless;
  } rows[] = {{kind::chunked_trickle, "in chunks", true},
              {kind::spaced_chunked_trickle, "in chunks named with a space before the colon", true},
              {kind::short_length_trickle, "by a length under 64 KiB", true},
              {kind::length_trickle, "by length", false}};
  int n = 0;
  for (const auto& r : rows) {
    const std::string what = std::string("1000 uploads ") + r.name;
    const long idle = velmor_test::settled_threads(s.pid());
    thread_peak peak(s.pid());
    velmor_test::connection_crowd crowd(20002, velmor_test::network_sources(2, 2), 250, r.what, false);
    for (int i = 0; i < 200 && crowd.open() < 1000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // (the uploads by length are served, a thread each, before the pings
    // begin: a sanitizer's build makes threads slowly)
    for (int i = 0; i < 300 && !r.threadless && velmor_test::process_status(s.pid(), "Threads") - idle < 990; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    auto pings = std::async(std::launch::async, [] {
      return hostile({"--attack", "idle", "--port", "20002", "--connections", "0", "--hold", "8", "--ping-port",
                      "20002", "--ping-every", "0.25", "--ping-http"});
    });
    const std::string block = "{00000000-0000-0000-0000-0000000000b1}_00000000-0000-0000-0000-0000000000c" +
                              std::to_string(n++) + ".state";
    auto upload = file_peer({"--port", "20002", "--http", "write", block, "4"});
    auto pinged = pings.get();
    const long threads = peak.stop();
    const long open = crowd.open();
    crowd.stop();
    EXPECT_NE(upload.output.find("write " + block + " True"), std::string::npos) << what << "\n" << upload.output;
    EXPECT_EQ(pinged.exit_code, 0) << what << "\n" << pinged.output;
    const double slowest = velmor_test::printed_seconds(pinged.output);
    EXPECT_GE(slowest, 0) << what << "\n" << pinged.output;
    EXPECT_LT(slowest, 2.0) << what << "\n" << pinged.output;
    if (r.threadless) {
      EXPECT_LT(threads - idle, 100) << what << ": " << idle << " threads at idle";
    } else {
      // The listener held its bound: uploads of the crowd gave way.
      EXPECT_GE(crowd.cut(), 1) << what;
    }
    std::cout << what << ": " << open << " open, " << crowd.cut() << " cut, slowest ping " << slowest << " s, "
              << threads - idle << " threads above idle\n";
  }
  EXPECT_EQ(::kill(s.pid(), 0), 0) << "the server is gone";
  EXPECT_EQ(s.stop(), 0);
}

// A thousand connections on each port without login, from four addresses
// in two /24s each, send a message whose list announces 8,000,000 empty
// records and carries a KiB of them (each record a byte on the wire, a
// record's size once decoded), and stall: as their first message, or after
// a ping that proved the connection. Each alone is within what one message
// may hold for what it carried; together they hold a few times what they
// sent, not a multiple of the connections.
TEST(server_process, many_connections_with_lists_of_empty_records_hold_a_few_times_what_they_sent) {
  REQUIRE_FREE_PORTS();
  if (!velmor_test::bindable("127.0.3.3", 0)) GTEST_SKIP() << "127.0.3.3 cannot be bound here";
  server_folder s;
  s.start();
  ASSERT_TRUE(s.wait_listening()) << velmor_test::read_file(s.output());
  struct row {
    const char* what;
    bool proved;
  } rows[] = {{"as the first message", false}, {"after a ping", true}};
  constexpr int per_address = 250, sent_kib = 1;
  for (const auto& r : rows) {
    velmor_test::settled_threads(s.pid());
    std::ofstream("/proc/" + std::to_string(s.pid()) + "/clear_refs") << "5";
    const long before = peak_kib(s.pid());
    std::vector<std::future<idl_test::peer_result>> crowds;
    for (const auto& source : velmor_test::network_sources(2, 2))
      for (int port : {20000, 20002}) {
        std::vector<std::string> args = {"--attack", port == 20000 ? "list-sent" : "http-list-sent", "--port",
                                         std::to_string(port), "--connections", std::to_string(per_address),
                                         "--send-kib", std::to_string(sent_kib), "--hold", "6", "--close-wait",
                                         "1", "--source", source};
        if (r.proved) args.push_back("--prove");
        if (r.proved && port == 20002) args.push_back("--ping-http");
        crowds.push_back(std::async(std::launch::async, [args] { return hostile(args); }));
      }
    for (auto& c : crowds) c.get();
    const long grown = peak_kib(s.pid()) - before;
    // About 1.1 KiB each with the heads of the call (and of the HTTP request).
    const long sent_kib_all = 4L * 2 * per_address * (sent_kib + 1);
    std::cout << r.what << ": " << grown / 1024 << " MiB for " << sent_kib_all / 1024 << " MiB sent\n";
    if (memory_measured) {
      // (8 times what came, the ports' shared allowance, and the threads,
      // sockets and buffers of the connections that proved themselves)
      EXPECT_LT(grown, 8 * sent_kib_all + 48 * 1024) << r.what;
    }
  }
  EXPECT_EQ(::kill(s.pid(), 0), 0) << "the server is gone";
  EXPECT_EQ(s.stop(), 0);
}

// Connections that proved themselves count in their address's share and in
// their IPv4 /24's, half of MaxConnections: three addresses of one /24,
// each within its own share, hold no more than half between them, and a
// peer of another /24 is served beside them.
TEST(server_process, one_neighbourhood_holds_at_most_half_of_the_connections) {
  REQUIRE_FREE_PORTS();
  if (!velmor_test::bindable("127.0.1.2", 0)) GTEST_SKIP() << "127.0.1.2 cannot be bound here";
  server_folder s;
  s.set_dword("MaxConnections", 8);  // 2 per address, 4 per /24
  s.start();
  ASSERT_TRUE(s.wait_listening()) << velmor_test::read_file(s.output());
  std::vector<std::future<idl_test::peer_result>> held;
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
    held.push_back(std::async(std::launch::async, [source] {
      return hostile({"--attack", "answered-held", "--port", "20000", "--connections", "2", "--hold", "4",
                      "--source", source});
    }));
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  auto other = hostile({"--attack", "idle", "--port", "20000", "--connections", "0", "--hold", "0", "--ping-port",
                        "20000", "--ping-source", "127.0.1.2"});
  EXPECT_EQ(other.exit_code, 0) << other.output;
  int answered = 0;
  for (auto& f : held) {
    auto r = f.get();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.output, m, std::regex("answered ([0-9]+)"))) << r.output;
    answered += std::stoi(m[1]);
  }
  EXPECT_EQ(answered, 4);
  EXPECT_EQ(s.stop(), 0);
}

// A listener at its bound of 64, held by five busy connections of one /24
// (each pings every 0.4 s, so none is ever idle for a second) and by 59 /24s
// of one idle connection each, on the port without login and on the TLS
// port with the key pair; a peer cut connects again at once. A ping from
// another /24 takes the place of an idle connection, however busy the
// largest /24 is: each is answered within a second while the crowd stays,
// as beside the same crowd whose five are idle too; and the busy five are
// served all along.
TEST(server_process, a_newcomer_at_the_bound_takes_the_place_of_an_idle_connection_beside_busy_ones) {
  REQUIRE_FREE_PORTS();
  if (!velmor_test::bindable("127.0.100.2", 0)) GTEST_SKIP() << "127.0.100.2 cannot be bound here";
  server_folder s;
  constexpr int bound = 64, busy = 5;
  s.set_dword("MaxConnections", bound);
  s.start();
  ASSERT_TRUE(s.wait_listening()) << velmor_test::read_file(s.output());
  using kind = velmor_test::connection_crowd::kind;
  const velmor_test::connection_crowd::key_pair keys{s.cert().string(), s.key().string()};
  std::vector<std::string> shield_sources;
  for (int i = 0; i < busy; ++i) shield_sources.push_back("127.0.100." + std::to_string(i + 2));
  struct row {
    int port;
    bool shield;  // the five ping, or are idle as the rest
  } rows[] = {{20000, true}, {20000, false}, {20001, true}, {20001, false}};
  for (const auto& r : rows) {
    const bool tls = r.port == 20001;
    const std::string what = std::to_string(r.port) + (r.shield ? " behind the shield" : " without the shield");
    const kind idle = tls ? kind::keyed_idle : kind::answered_idle;
    velmor_test::connection_crowd five(r.port, shield_sources, 1,
                                       r.shield ? (tls ? kind::keyed_pinging : kind::pinging) : idle, true, keys);
    velmor_test::connection_crowd rest(r.port, velmor_test::network_sources(bound - busy, 1), 1, idle, true, keys);
    // Every one of them served (its handshake done, or its first ping
    // answered), then idle for more than a second.
    auto served = [&](const velmor_test::connection_crowd& c) { return tls ? c.shaken() : c.answered(); };
    for (int i = 0; i < 200 && (served(five) < busy || served(rest) < bound - busy); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GE(served(five), busy) << what;
    ASSERT_GE(served(rest), bound - busy) << what;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const long busy_answers = five.answered();
    std::vector<std::string> ping{"--attack", "idle", "--port", std::to_string(r.port), "--connections", "0",
                                  "--hold", "3", "--ping-port", std::to_string(r.port), "--ping-every", "0.25",
                                  "--ping-timeout", "3"};
    if (tls) ping.insert(ping.end(), {"--ping-tls", keys.certificate, keys.key});
    auto pinged = hostile(ping);
    std::smatch answered;
    std::regex_search(pinged.output, answered, std::regex("pings answered [0-9]+ of [0-9]+"));
    const double slowest = velmor_test::printed_seconds(pinged.output);
    std::cout << what << ": " << answered.str() << ", slowest ping " << slowest << " s; " << rest.cut()
              << " idle ones cut, " << five.cut() << " of the five\n";
    EXPECT_EQ(pinged.exit_code, 0) << what << "\n" << pinged.output;
    EXPECT_GE(slowest, 0) << what << "\n" << pinged.output;
    EXPECT_LT(slowest, 1.0) << what << "\n" << pinged.output;
    // The pings took the places of idle connections, never a busy one's.
    EXPECT_GE(rest.cut() + five.cut(), 1) << what;
    if (r.shield) {
      EXPECT_EQ(five.cut(), 0) << what;
      EXPECT_GT(five.answered(), busy_answers + busy * 3) << what;
    }
    five.stop();
    rest.stop();
  }
  EXPECT_EQ(::kill(s.pid(), 0), 0) << "the server is gone";
  EXPECT_EQ(s.stop(), 0);
}

// The sockets a process holds open.
long socket_count(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_error;
    if (fs::read_symlink(e.path(), link_error).string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// Peers that ask for a large file and never take the answer: the reply is
// sent under a deadline, the connection and its buffer go when it passes,
// and the slots they held serve pings again.
TEST(server_process, replies_that_are_not_taken_in_time_close_their_connections) {
  REQUIRE_FREE_PORTS();
  server_folder s;
  s.set_dword("MaxConnections", 8);
  s.set_dword("MaxConnectionsPerAddress", 8);
  s.set_dword("MessageTimeout", 3);
  const fs::path repo = s.folder() / "repo";
  fs::create_directories(repo);
  s.start({}, {{"DAVROOT", repo.string()}});
  ASSERT_TRUE(s.wait_listening()) << velmor_test::read_file(s.output());
  const std::string name = "{00000000-0000-0000-0000-0000000000b1}_00000000-0000-0000-0000-0000000000b2.big";
  auto w = file_peer({"--port", "20000", "write", name, "8"});
  ASSERT_NE(w.output.find("write " + name + " True"), std::string::npos) << w.output;
  const long sockets_before = socket_count(s.pid());
  auto unread = std::async(std::launch::async, [&] {
    return file_peer({"--port", "20000", "--ping-port", "20000", "unread", name, "8", "10"});
  });
  // Past the replies' deadline, while the peers still hold their ends: the
  // server has let go of theirs (and of the replies' buffers).
  std::this_thread::sleep_for(std::chrono::seconds(7));
  const long sockets_held = socket_count(s.pid());
  auto r = unread.get();
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_LE(sockets_held, sockets_before + 2) << "sockets of the server while the peers held theirs";
  // Late only while the replies' deadline ran.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.output, m, std::regex("late ([0-9]+)"))) << r.output;
  EXPECT_LE(std::stoi(m[1]), 2) << r.output;
  EXPECT_EQ(::kill(s.pid(), 0), 0) << "the server is gone";
  EXPECT_EQ(s.stop(), 0);
}

// Twenty peers on each port without login ask for a 16 MiB file and never
// take the reply (the replies' deadline far off): a reply goes out from the
// file a piece at a time, so the server holds a piece per peer, not the
// file (read whole first it held twice the file per peer); pings are
// answered all along. The file still reads whole on both ports (over HTTP
// in chunks), and one larger than a reply may carry is refused with the
// reason.
TEST(server_process, large_replies_go_out_from_the_file_in_pieces) {
  REQUIRE_FREE_PORTS();
  server_folder s;
  const fs::path repo = s.folder() / "repo";
  fs::create_directories(repo);
  const std::string image = "{00000000-0000-0000-0000-0000000000c1}_00000000-0000-0000-0000-0000000000c2";
  const std::string name = image + ".big", huge = image + ".huge";
  {
    // Sparse, past the largest string a peer reads.
    std::ofstream(repo / huge).close();
    fs::resize_file(repo / huge, std::uintmax_t{300} << 20);
  }
  s.start({}, {{"DAVROOT", repo.string()}});
  ASSERT_TRUE(s.wait_listening()) << velmor_test::read_file(s.output());
  auto w = file_peer({"--port", "20000", "write", name, "16"});
  ASSERT_NE(w.output.find("write " + name + " True"), std::string::npos) << w.output;
  for (const char* port : {"20000", "20002"}) {
    std::vector<std::string> args = {"--port", port, "read", name, huge};
    if (std::string(port) == "20002") args.insert(args.begin(), "--http");
    auto r = file_peer(args);
    EXPECT_EQ(r.exit_code, 0) << port << "\n" << r.output;
    EXPECT_NE(r.output.find("read " + name + " " + std::to_string(16 << 20) + "\n"), std::string::npos) << port << "\n"
                                                                                                      << r.output;
    EXPECT_NE(r.output.find("pattern " + name + " True"), std::string::npos) << port << "\n" << r.output;
    EXPECT_NE(r.output.find("error " + huge + " read_file: the file " + huge + " holds 314572800 bytes, more than one "
                            "reply may carry"),
              std::string::npos)
        << port << "\n" << r.output;
  }
  const long before = peak_kib(s.pid());
  auto http = std::async(std::launch::async,
                         [&] { return file_peer({"--port", "20002", "--http", "unread", name, "20", "6"}); });
  auto plain = file_peer({"--port", "20000", "--ping-port", "20000", "unread", name, "20", "6"});
  EXPECT_EQ(plain.exit_code, 0) << plain.output;
  EXPECT_NE(plain.output.find("late 0"), std::string::npos) << plain.output;
  EXPECT_EQ(http.get().exit_code, 0);
  if (memory_measured) {
    EXPECT_LT(peak_kib(s.pid()) - before, 64 * 1024) << "KiB past the start";
  }
  EXPECT_EQ(::kill(s.pid(), 0), 0) << "the server is gone";
  EXPECT_EQ(s.stop(), 0);
}

// The console's HTTP requests made by the built server (execute_curl over
// TLS) to HTTP peers on 127.0.0.1: an answer announcing more than a reply
// may carry is dropped at once (nothing of it held) with the reason in the
// log (as an error: logged with errors only too); a redirect to another
// port is answered as it came, one to the same port followed; a 64 MiB body
// is held once, sized from the length its head announces, on its way into
// the reply.
TEST(server_process, execute_curl_holds_a_body_once_and_follows_no_redirect_elsewhere) {
  REQUIRE_FREE_PORTS();
  server_folder s;
  s.start({"--level", "1"});
  ASSERT_TRUE(s.wait_listening()) << velmor_test::read_file(s.output());
  velmor_test::temp_dir files("files");
  const std::string script = std::string(IDL_PEER_SCRIPTS) + "/http_echo_peer.py";
  velmor_test::port_peer web({script, files.path().string()});
  velmor_test::port_peer other({script, files.path().string()});
  ASSERT_NE(web.port, 0);
  ASSERT_NE(other.port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(web.port);
  long before = peak_kib(s.pid());
  auto huge = client(s, "curl", base + "/bytes/" + std::to_string(std::int64_t{300} << 20));
  EXPECT_EQ(huge.exit_code, 0) << huge.output;
  EXPECT_NE(huge.output.find("curl 0 0 True"), std::string::npos) << huge.output;
  EXPECT_NE(velmor_test::read_file(s.log()).find("/bytes/314572800 - the answer is longer than one reply may carry"),
            std::string::npos)
      << velmor_test::read_file(s.log());
  if (memory_measured) {
    EXPECT_LT(peak_kib(s.pid()) - before, 16 * 1024) << "KiB held for an answer refused on its length";
  }
  const std::string elsewhere = "http://127.0.0.1:" + std::to_string(other.port) + "/landed";
  auto kept = client(s, "curl", base + "/redirect-to/" + std::to_string(other.port) + "/landed");
  EXPECT_NE(kept.output.find("curl 302 5 False"), std::string::npos) << kept.output;
  EXPECT_NE(kept.output.find("location " + elsewhere), std::string::npos) << kept.output;
  auto followed = client(s, "curl", base + "/redirect-to/" + std::to_string(web.port) + "/bytes/10");
  EXPECT_NE(followed.output.find("curl 200 10 True"), std::string::npos) << followed.output;
  // (the peak started afresh from what the server holds now)
  std::ofstream("/proc/" + std::to_string(s.pid()) + "/clear_refs") << "5";
  before = peak_kib(s.pid());
  auto big = client(s, "curl", base + "/bytes/" + std::to_string(64 << 20));
  EXPECT_EQ(big.exit_code, 0) << big.output;
  EXPECT_NE(big.output.find("curl 200 " + std::to_string(64 << 20) + " True"), std::string::npos) << big.output;
  if (memory_measured) {
    // The body, and room for the connections' buffers; grown as it came it
    // held half as much again at each doubling.
    EXPECT_LT(peak_kib(s.pid()) - before, (64 + 20) * 1024) << "KiB past the start";
  }
  EXPECT_EQ(s.stop(), 0);
}

// The ports without login as a deployment narrows them: turned off, bound
// to one address, serving only the peers named.
TEST(server_process, the_ports_without_login_can_be_closed_bound_and_limited_to_named_peers) {
  REQUIRE_FREE_PORTS();
  if (!velmor_test::bindable("127.0.0.2", 0)) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  auto set_text = [](server_folder& s, const char* name, const char* value) {
    EXPECT_EQ(run({"env", "VELMOR_MACHINE_ROOT=" + s.machine_root().string(), REG_TOOL, "add", "HKLM\\Software\\Orvane",
                   "/v", name, "/t", "REG_SZ", "/d", value, "/f"}),
              0);
  };
  {
    server_folder s;
    s.set_dword("DisablePlainListeners", 1);
    s.start();
    bool tls = false;
    for (int i = 0; i < 400 && !tls; ++i) {
      tls = port_listening(20001);
      if (!tls) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(tls) << velmor_test::read_file(s.output());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(port_listening(20000));
    EXPECT_FALSE(port_listening(20002));
    EXPECT_EQ(client(s, "calls").exit_code, 0);
    EXPECT_EQ(s.stop(), 0);
  }
  {
    server_folder s;
    set_text(s, "PlainListenAddress", "127.0.0.2");
    s.start();
    bool up = false;
    for (int i = 0; i < 400 && !up; ++i) {
      up = port_listening(20001) && ping_at("127.0.0.2", 20000);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(up) << velmor_test::read_file(s.output());
    EXPECT_FALSE(port_listening(20000));  // not on 127.0.0.1
    EXPECT_EQ(s.stop(), 0);
  }
  server_folder s;
  set_text(s, "PlainPeerAddresses", "127.0.0.5, 127.0.0.3");
  s.start();
  ASSERT_TRUE(s.wait_listening()) << velmor_test::read_file(s.output());
  auto named = hostile({"--attack", "idle", "--port", "20000", "--connections", "0", "--hold", "0", "--ping-port",
                        "20000", "--ping-source", "127.0.0.3"});
  EXPECT_EQ(named.exit_code, 0) << named.output;
  auto other = hostile({"--attack", "idle", "--port", "20000", "--connections", "0", "--hold", "0", "--ping-port",
                        "20000", "--ping-source", "127.0.0.2"});
  EXPECT_NE(other.exit_code, 0) << other.output;
  EXPECT_NE(other.output.find("ping error"), std::string::npos) << other.output;
  EXPECT_EQ(client(s, "calls").exit_code, 0);  // TLS serves every key holder
  EXPECT_EQ(s.stop(), 0);
}

}  // namespace

namespace {

// The Hyper-V role's state in another machine root.
void write_hyperv_role(const fs::path& root, const std::vector<platform::hyperv::machine>& machines) {
  const fs::path own = platform::machine_root();
  platform::set_machine_root(root);
  fs::create_directories(platform::hyperv::role_folder());
  EXPECT_TRUE(platform::hyperv::write_switches({{L"8A1C2D3E-0000-4000-8000-00000000000A", L"External"},
                                                {L"8A1C2D3E-0000-4000-8000-00000000000B", L"External"},
                                                {L"8A1C2D3E-0000-4000-8000-00000000000C", L"Internal"}}));
  for (const auto& m : machines) EXPECT_TRUE(platform::hyperv::write_machine(m));
  platform::set_machine_root(own);
}

TEST(server_process, hyperv_calls_answer_over_tls_with_and_without_the_role) {
  REQUIRE_FREE_PORTS();
  server_folder s;
  s.start();
  ASSERT_TRUE(s.wait_listening()) << velmor_test::read_file(s.output());
  auto none = client(s, "hyperv-none");
  EXPECT_EQ(none.exit_code, 0) << none.output;

  platform::hyperv::machine one, two;
  one.name = L"5F3A0C1E-7B2D-4E8F-9A6B-1C2D3E4F5A61";
  one.element_name = L"one";
  one.subtype = L"Microsoft:Hyper-V:SubType:1";
  one.memory = 4096;
  one.processors = 2;
  one.configuration_data_root = L"C:\\VMs\\one";
  two.name = L"5F3A0C1E-7B2D-4E8F-9A6B-1C2D3E4F5A62";
  two.element_name = L"two";
  two.subtype = L"Microsoft:Hyper-V:SubType:2";
  two.memory = 2048;
  write_hyperv_role(s.machine_root(), {one, two});
  auto with = client(s, "hyperv", tessel::to_utf8(one.name) + "," + tessel::to_utf8(two.name));
  EXPECT_EQ(with.exit_code, 0) << with.output;
  EXPECT_EQ(s.stop(), 0);
}

}  // namespace
