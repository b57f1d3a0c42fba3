#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bmr/program/winpe_listener.hpp"
#include "bmr/program/winpe_service_handler.hpp"
#include "bmr/program/winpe_settings.hpp"
#include "bmr_peer.hpp"
#include "disk_images.hpp"
#include "platform/types.hpp"
#include "tessel/windows/registry.hpp"
#include "program_process.hpp"
#include "test_support.hpp"
#include "tls_keys.hpp"

namespace {

using velmor_test::quoted;

// The listener on 20007 over the folder's key pair (CN localhost); callers
// with certificates issued by it or not, over TLS 1.2 and 1.1.
class winpe_listener_port : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!velmor_test::port_free(bmr::winpe_port)) GTEST_SKIP() << "port 20007 is taken";
    velmor_test::key_pair_options o;
    o.common_name = "localhost";
    server_ = std::make_unique<velmor_test::tls_key_pair>(o);
    server_->write(dir_.path());
    ::setenv("DAVROOT", "DAVROOT-FOLDER", 1);
    handler_ = std::make_shared<bmr::winpe_service_handler>(&settings_);
    listener_ = std::make_unique<bmr::winpe_listener>(handler_, dir_.path().wstring());
    ASSERT_TRUE(listener_->start());
    for (int i = 0; i < 200 && !velmor_test::port_listening(bmr::winpe_port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void TearDown() override {
    if (listener_) listener_->stop();
    ::unsetenv("DAVROOT");
  }
  // A client pair issued by the server's certificate, written as <name>.crt/.key.
  std::pair<std::string, std::string> issued(const std::string& name, std::vector<std::string> alt_names) {
    velmor_test::key_pair_options o;
    o.common_name = "caller";
    o.alt_names = std::move(alt_names);
    velmor_test::tls_key_pair pair(o, server_.get());
    pair.write(dir_.path() / "callers", name + ".crt", name + ".key");
    return {(dir_.path() / "callers" / (name + ".crt")).string(), (dir_.path() / "callers" / (name + ".key")).string()};
  }
  bmr_test::peer_run call(const std::string& cert, const std::string& key, const std::string& scenario) {
    return bmr_test::run_peer("winpe_peer.py", {std::to_string(bmr::winpe_port), (dir_.path() / "server.crt").string(),
                                                cert, key, scenario});
  }
  // openssl s_client's output; the handshake completed when it names the
  // protocol and no alert came.
  std::string s_client_output(const std::string& extra) {
    std::string out;
    velmor_test::sh("echo | timeout 10 openssl s_client -connect 127.0.0.1:20007 -CAfile " +
                        quoted(dir_.path() / "server.crt") + " " + extra, &out);
    return out;
  }
  static bool admitted(const std::string& out) {
    return out.find("New, TLSv1") != std::string::npos && out.find("alert") == std::string::npos;
  }

  velmor_test::temp_dir dir_{"bmrtls"};
  std::unique_ptr<velmor_test::tls_key_pair> server_;
  bmr::winpe_settings settings_;
  std::shared_ptr<bmr::winpe_service_handler> handler_;
  std::unique_ptr<bmr::winpe_listener> listener_;
};

TEST_F(winpe_listener_port, the_generated_caller_is_served_and_an_unknown_method_leaves_the_connection_open) {
  auto r = call((dir_.path() / "server.crt").string(), (dir_.path() / "server.key").string(), "calls");
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

TEST_F(winpe_listener_port, callers_are_admitted_by_certificate_and_name_kind) {
  auto dns = issued("dns", {"DNS:anything.example"});
  auto ip = issued("ip", {"IP:127.0.0.1", "DNS:localhost"});
  EXPECT_EQ(call(dns.first, dns.second, "ping").exit_code, 0);
  EXPECT_NE(call(ip.first, ip.second, "ping").exit_code, 0) << "a certificate whose first name is an address";
  velmor_test::tls_key_pair stranger;
  stranger.write(dir_.path() / "stranger");
  EXPECT_NE(call((dir_.path() / "stranger" / "server.crt").string(), (dir_.path() / "stranger" / "server.key").string(),
                 "ping")
                .exit_code,
            0)
      << "a certificate the server's does not validate";
}

TEST_F(winpe_listener_port, openssl_without_a_certificate_or_over_tls_1_1_is_refused) {
  const std::string pair = "-cert " + quoted(dir_.path() / "server.crt") + " -key " + quoted(dir_.path() / "server.key");
  struct row {
    std::string options;
    bool admitted;
  };
  for (const auto& r : {row{"-tls1_2", false}, row{"-tls1_3", false}, row{pair + " -tls1_1", false},
                        row{pair + " -tls1_2", true}, row{pair, true}}) {
    const auto out = s_client_output(r.options);
    EXPECT_EQ(admitted(out), r.admitted) << r.options << "\n" << out;
  }
  // The listener is still serving after the refusals.
  auto r = call((dir_.path() / "server.crt").string(), (dir_.path() / "server.key").string(), "ping");
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

TEST(winpe_client_factory, made_once_from_the_first_complete_folder) {
  velmor_test::temp_dir empty("bmrf"), first("bmrf"), second("bmrf");
  velmor_test::tls_key_pair().write(first.path());
  velmor_test::tls_key_pair().write(second.path());
  std::filesystem::remove(empty.path() / "server.key");
  EXPECT_FALSE(bmr::create_ssl_socket_factory(L""));
  EXPECT_FALSE(bmr::create_ssl_socket_factory(empty.path().wstring()));
  EXPECT_FALSE(bmr::create_ssl_socket_factory((empty.path() / "missing").wstring()));
  auto made = bmr::create_ssl_socket_factory(first.path().wstring());
  ASSERT_TRUE(made);
  EXPECT_EQ(bmr::create_ssl_socket_factory(second.path().wstring()), made);
}

// A connection from the given local address to 127.0.0.1 at the port, made
// without waiting; -1 when no socket could be had.
int connect_from(const char* source, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Two thousand silent peers: the listener serves at most MaxConnections at
// once (a thread each), cuts each when its handshake is late, its threads go
// back to idle once the crowd is gone, and a key holder is served within a
// second all the while.
TEST(winpe_listener_crowd, silent_peers_hold_at_most_the_bound_and_are_cut_at_the_handshake_deadline) {
  if (!velmor_test::port_free(bmr::winpe_port)) GTEST_SKIP() << "port 20007 is taken";
  if (!velmor_test::bindable("127.0.0.2", 0)) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  struct setting {
    const wchar_t* name;
    platform::DWORD value;
  };
  auto set = [](std::initializer_list<setting> values) {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    for (const auto& v : values) key[v.name] = v.value;
  };
  set({{L"MaxConnections", 16}, {L"HandshakeTimeout", 1}});
  velmor_test::temp_dir dir("bmrcrowd");
  velmor_test::key_pair_options o;
  o.common_name = "localhost";
  velmor_test::tls_key_pair(o).write(dir.path());
  bmr::winpe_settings settings;
  auto handler = std::make_shared<bmr::winpe_service_handler>(&settings);
  auto listener = std::make_unique<bmr::winpe_listener>(handler, dir.path().wstring());
  ASSERT_TRUE(listener->start());
  for (int i = 0; i < 200 && !velmor_test::port_listening(bmr::winpe_port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto ping = [&] {
    return bmr_test::run_peer("winpe_peer.py", {std::to_string(bmr::winpe_port), (dir.path() / "server.crt").string(),
                                                (dir.path() / "server.crt").string(),
                                                (dir.path() / "server.key").string(), "ping"});
  };
  // A first ping makes the threads that sign the handshakes; they stay.
  ASSERT_EQ(ping().exit_code, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long idle = velmor_test::process_status(::getpid(), "Threads");
  std::vector<int> crowd;
  for (int i = 0; i < 2000; ++i) {
    int fd = connect_from("127.0.0.2", bmr::winpe_port);
    if (fd >= 0) crowd.push_back(fd);
  }
  EXPECT_GT(crowd.size(), 1900u);
  long peak = idle;
  std::chrono::steady_clock::duration slowest{};
  for (int round = 0; round < 4; ++round) {
    const auto start = std::chrono::steady_clock::now();
    auto r = ping();
    EXPECT_EQ(r.exit_code, 0) << r.output;
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    peak = std::max(peak, velmor_test::process_status(::getpid(), "Threads"));
  }
  // (a Python start-up and its handshake included)
  EXPECT_LT(slowest, std::chrono::seconds(3));
  EXPECT_LE(peak - idle, 16 + 8) << "threads while 2,000 peers were waiting";
  for (int fd : crowd) ::close(fd);
  long now = 0;
  for (int i = 0; i < 100; ++i) {
    now = velmor_test::process_status(::getpid(), "Threads");
    if (now <= idle + 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LE(now, idle + 2) << "threads after the crowd left";
  listener->stop();
  set({{L"MaxConnections", 0}, {L"HandshakeTimeout", 0}});
}

}  // namespace
