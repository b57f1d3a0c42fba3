// Socket connections against real peers on loopback: the system's own
// listeners (plain and TLS, over the bounded protocol), a Python client and
// server generated from the same definition, and OpenSSL's s_server and
// s_client for the certificate decisions.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>


#include "common/connections/service_op.hpp"
#include "common/connections/ssl_socket_factory.hpp"
#include "common/processors/server_processors.hpp"
#include "common_service.h"
#include "connection_test_support.hpp"
#include "platform/process/child_process.hpp"
#include "platform/utf.hpp"
#include "loopback_listener.hpp"
#include "tls_keys.hpp"

namespace {

using namespace cloud::quill;
using apache::thrift::TProcessor;
using apache::thrift::transport::TTransportException;
using connection_test::captured_log;
using velmor_test::key_pair_options;
using velmor_test::loopback_listener;
using velmor_test::temp_dir;
using velmor_test::tls_key_pair;

// The handler behind the test listeners.
class test_handler : public server_serviceNull, public image_operation_serviceNull {
 public:
  bool ping() override { return true; }
  void get_service_info(service_info& r) override { r.id = "test-server"; }
  // The count goes up before the pause, so a call on another connection during the pause is
  // already number 2. With slow_first_call set the answer is the call's own number, which tells a
  // test which call a reply belongs to.
  void get_machine_id(std::string& r) override {
    const int n = ++machine_id_calls;
    // The first call answers only after the caller's receive time-out.
    if (n == 1 && slow_first_call)
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    r = slow_first_call ? std::to_string(n) : "machine-1";
  }
  void create(std::string& r, const create_image_info&) override { r = "image-from-cpp"; }
  // The answer is the number of bytes received, so a caller can check that a large buffer arrived
  // whole.
  int32_t write(const std::string&, const int64_t, const std::string& buffer) override {
    return static_cast<int32_t>(buffer.size());
  }
  // Atomic, so that calls served on different threads still get different numbers.
  std::atomic<int> machine_id_calls{0};
  // A plain bool that the serving thread reads: set it before a client makes its first call.
  bool slow_first_call = false;
};

// A port that nothing listens on right now.
int free_port() {
  // The zeroed address asks for port 0, for which the system picks an unused one. getsockname then
  // reads the number back, and the close leaves the port with no listener. The number is not
  // reserved afterwards.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  // The port is held in network byte order, while thrift_connect and the command lines take the
  // plain number.
  return ntohs(a.sin_port);
}


// A child process (OpenSSL, Python) ended by the test.
class peer_process {
 public:
  // Starts the child at once and sends its output to a file, which the tests print when they fail.
  // The check is an EXPECT because a gtest ASSERT returns from the function, which a constructor
  // does not allow.
  peer_process(const std::vector<std::string>& argv, const std::filesystem::path& output) {
    std::vector<std::wstring> wide;
    for (const auto& a : argv) wide.push_back(platform::utf8_to_wide(a));
    platform::process::spawn_options options;
    options.output_file = output;
    EXPECT_EQ(child_.spawn(wide, options), 0u) << argv[0];
  }
  // Ends a child that still runs, then waits for it, so none outlives its test. Declare the folder
  // of the output file before the peer: locals go in reverse order, and the folder then stays
  // until the child has ended.
  ~peer_process() {
    if (!child_.has_exited()) child_.terminate(1);
    child_.wait();
  }
  platform::process::child_process& child() { return child_; }
  // Waits (bounded) for the process to end; its exit code, or -1.
  int finish() {
    // 3000 rounds of 10 ms give the child about 30 s. The -1 stands for a child still running,
    // which the destructor then ends.
    for (int i = 0; i < 3000 && !child_.has_exited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return child_.has_exited() ? static_cast<int>(child_.exit_code()) : -1;
  }

 private:
  platform::process::child_process child_;
};


// Members are built in the order of their declaration: the processors need the handler, and the
// listener needs the processors. Keep that order. The alias below only gives the tests their suite
// name.
struct plain_fixture : ::testing::Test {
  std::shared_ptr<test_handler> handler = std::make_shared<test_handler>();
  server_processors processors = make_server_processors(handler);
  loopback_listener local{processors.local};
};

using socket_connection = plain_fixture;

TEST_F(socket_connection, hosts_are_tried_in_order_without_empty_ones) {
  captured_log log(1);
  const std::string list = "127.0.0.2, ,, 127.0.0.1";
  thrift_connect<server_serviceClient> c(local.port(), list);
  ASSERT_TRUE(c.open(std::wstring(), "", true));
  EXPECT_EQ(c.service_info.id, "test-server");
  EXPECT_EQ(log.count("127.0.0.2:" + std::to_string(local.port()) + " - "), 1);
  EXPECT_EQ(log.count(" - "), 1) << "no attempt for the empty names";
  ASSERT_TRUE(c.plain_socket);
  EXPECT_EQ(c.plain_socket->getHost(), "127.0.0.1");
}

TEST_F(socket_connection, empty_host_list_tries_nothing) {
  captured_log log(1);
  // Two blank names and no host: open fails without an attempt, so there is no log line and no
  // socket.
  thrift_connect<server_serviceClient> c(local.port(), " , ");
  EXPECT_FALSE(c.open(std::wstring(), "", true));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(c.plain_socket);
}

TEST_F(socket_connection, every_host_failing_leaves_no_transport) {
  captured_log log(1);
  const int port = free_port();
  // Two hosts on a port without a listener: both are tried, so the log holds two lines for the
  // port. No transport is left behind, and a later connect has nothing to work on and returns
  // false.
  thrift_connect<server_serviceClient> c(port, "127.0.0.1,127.0.0.3");
  EXPECT_FALSE(c.open(std::wstring(), "", true));
  EXPECT_FALSE(c.transport());
  EXPECT_EQ(log.count(":" + std::to_string(port) + " - "), 2);
  EXPECT_FALSE(c.connect());
}

TEST_F(socket_connection, service_names_pick_the_processor) {
  // One handler stands behind both services, so the answers show where a call was sent:
  // "image-from-cpp" can only come from create, "machine-1" only from get_machine_id.
  thrift_connect<image_operation_serviceClient> image(local.port(), "127.0.0.1");
  ASSERT_TRUE(image.open(std::wstring(), image_operation_service_name, true));
  std::string id;
  EXPECT_TRUE(image.invoke([&] { image.client()->create(id, create_image_info()); }));
  EXPECT_EQ(id, "image-from-cpp");

  // Without a name the call reaches the default processor (server_service).
  thrift_connect<server_serviceClient> server(local.port(), "127.0.0.1");
  ASSERT_TRUE(server.open(std::wstring(), "", true));
  std::string machine;
  EXPECT_TRUE(server.invoke([&] { server.client()->get_machine_id(machine); }));
  EXPECT_EQ(machine, "machine-1");
}

TEST_F(socket_connection, second_open_only_reconnects_and_limits_follow_the_socket) {
  thrift_connect<server_serviceClient> c(local.port(), "127.0.0.1");
  // The limit belongs to the socket, not to the connection object: the 50 given here is not kept
  // for the socket that open makes, which starts at 0, meaning unlimited.
  c.set_send_limit(50);  // before open: nothing to limit
  ASSERT_TRUE(c.open(std::wstring(), "", false));
  auto first = c.plain_socket;
  EXPECT_EQ(first->send_limit(), 0u);
  c.set_send_limit(100);
  EXPECT_EQ(first->send_limit(), 100u);
  // On a connection already open this returns true and keeps the socket, and with it the limit of
  // 100.
  EXPECT_TRUE(c.open(std::wstring(), "", true));
  EXPECT_EQ(c.plain_socket, first) << "no new socket";
  // Close drops the socket and its limit. Whoever needs a limit has to set it again after the next
  // open.
  c.close();
  EXPECT_FALSE(c.plain_socket);
  ASSERT_TRUE(c.open(std::wstring(), "", true));
  EXPECT_EQ(c.plain_socket->send_limit(), 0u) << "a new socket starts unlimited";
}

TEST_F(socket_connection, tls_port_is_never_reached_in_plain_text) {
  captured_log log(1);
  temp_dir empty("nokeys");
  // The folder holds no key pair, and on this port open then fails and leaves no plain socket. The
  // test of the missing key file shows the other case, a plain listener's port that is reached in
  // plain text without a key pair.
  thrift_connect<common_serviceClient> c(20001, "127.0.0.1");
  EXPECT_FALSE(c.open(platform::utf8_to_wide(empty.path().string()), "", true));
  EXPECT_FALSE(c.plain_socket);
  EXPECT_EQ(log.count("127.0.0.1:20001 - "), 1);
}

TEST_F(socket_connection, late_reply_is_never_read_as_the_next_answer) {
  connection_test::instant_clock clock;  // the retry pause passes at once
  platform::scoped_clock use(clock);
  handler->slow_first_call = true;
  // A receive time-out of 1 s, against a first answer that takes 2500 ms. The instant clock
  // shortens only the retry pause; the handler's sleep and the socket's time-out run in real time.
  thrift_connect<server_serviceClient> c(local.port(), "127.0.0.1", 1);
  ASSERT_TRUE(c.open(std::wstring(), "", false));
  std::string answer;
  TTransportException error;
  invalid_operation ouch;
  // The last argument allows a single attempt. A second one would have been the handler's call 2
  // and would have succeeded, and the answer checked at the end would be "3".
  EXPECT_FALSE(c.invoke_with_retry([&] { c.client()->get_machine_id(answer); }, ouch, error, 1));
  EXPECT_EQ(error.getType(), TTransportException::TIMED_OUT);
  // Give the late reply time to arrive where the old stream was.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  // About 1 s of time-out and 2 s of sleep have passed, so the late reply, due at 2.5 s, has been
  // sent. The string is emptied so that nothing left in it can pass for the next answer.
  answer.clear();
  // No open comes before this: invoke itself has to get a new stream after the time-out. Reading
  // on from the old one would give "1", the reply to the call that was given up.
  EXPECT_TRUE(c.invoke([&] { c.client()->get_machine_id(answer); }));
  EXPECT_EQ(answer, "2") << "the reply of the first call was read";
}

TEST_F(socket_connection, destructor_of_an_open_connection_never_throws) {
  // Held by pointer so that reset runs the destructor inside the assertion, with the connection
  // still open because close was not called.
  auto c = std::make_unique<thrift_connect<server_serviceClient>>(local.port(), "127.0.0.1");
  ASSERT_TRUE(c->open(std::wstring(), "", true));
  EXPECT_NO_THROW(c.reset());
}

TEST_F(socket_connection, python_client_reaches_every_processor_and_cannot_exhaust_the_listener) {
  temp_dir out("py");
  peer_process py({CONNECTION_PEER_PYTHON, CONNECTION_PEER_SCRIPT, "--gen", CONNECTION_PEER_PY, "client", "--port",
                   std::to_string(local.port())},
                  out / "client.txt");
  // The script makes the checks and its exit code is the verdict. Its output is shown on failure,
  // and a script that hangs gives -1 after about 30 s.
  EXPECT_EQ(py.finish(), 0) << velmor_test::read_file(out / "client.txt");
}

TEST(python_server, answers_the_socket_connection) {
  temp_dir out("py");
  // The script picks its own port and reports it through this file, so the test waits for the
  // file, up to 10 s, before it connects.
  const auto port_file = out / "port";
  peer_process py({CONNECTION_PEER_PYTHON, CONNECTION_PEER_SCRIPT, "--gen", CONNECTION_PEER_PY, "server",
                   "--port-file", port_file.string()},
                  out / "server.txt");
  for (int i = 0; i < 1000 && !std::filesystem::exists(port_file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(port_file)) << velmor_test::read_file(out / "server.txt");
  const int port = std::stoi(velmor_test::read_file(port_file));
  thrift_connect<image_operation_serviceClient> c(port, "127.0.0.1");
  ASSERT_TRUE(c.open(std::wstring(), image_operation_service_name, true));
  // The id was filled in by open, whose last argument asks the peer for its service info.
  EXPECT_EQ(c.service_info.id, "python-intake");
  std::string id;
  ASSERT_TRUE(c.invoke([&] { c.client()->create(id, create_image_info()); }));
  EXPECT_EQ(id, "python-image");
  int32_t written = 0;
  // 100000 bytes in one call. The count that comes back shows that the Python side read the whole
  // buffer over the same protocol.
  EXPECT_TRUE(c.invoke([&] { written = c.client()->write(id, 0, std::string(100000, 'z')); }));
  EXPECT_EQ(written, 100000);
}

// TLS: the listener factory on a key folder, the client factory on another.
struct tls_fixture : ::testing::Test {
  // Separate folders let a test give the two sides different keys. There is no listener member
  // here, unlike in plain_fixture, because the server's keys have to be in place before one is
  // made.
  temp_dir server_keys{"srv"};
  temp_dir client_keys{"cli"};
  std::shared_ptr<test_handler> handler = std::make_shared<test_handler>();
  server_processors processors = make_server_processors(handler);

  std::wstring folder(const temp_dir& d) { return platform::utf8_to_wide(d.path().string()); }
  // The same pair on both sides, as a deployment has it.
  void share(const tls_key_pair& pair) {
    pair.write(server_keys.path());
    pair.write(client_keys.path());
  }
  // Call this after the keys are written, since the factory is made from the folder at this point.
  // The test owns the listener, which as a local goes before the fixture's processors and folders
  // do.
  std::unique_ptr<loopback_listener> start() {
    return std::make_unique<loopback_listener>(processors.local, make_listener_ssl_factory(folder(server_keys)));
  }
};

using tls_connection = tls_fixture;

TEST_F(tls_connection, peers_holding_the_same_pair_talk) {
  key_pair_options o;
  o.common_name = "elsewhere";  // names need not match the host
  o.alt_names = {"DNS:elsewhere.example"};
  o.kind = velmor_test::key_kind::rsa_3072;
  share(tls_key_pair(o));
  auto l = start();
  thrift_connect<server_serviceClient> c(l->port(), "127.0.0.1");
  ASSERT_TRUE(c.open(folder(client_keys), server_service_name, true));
  // Exactly one of the two sockets is set, which tells whether the connection is encrypted.
  EXPECT_TRUE(c.tls_socket);
  EXPECT_FALSE(c.plain_socket);
  EXPECT_EQ(c.service_info.id, "test-server");
  c.set_send_limit(1 << 20);
  int32_t written = 0;
  thrift_connect<image_operation_serviceClient> image(l->port(), "127.0.0.1");
  ASSERT_TRUE(image.open(folder(client_keys), image_operation_service_name, true));
  image.set_send_limit(1 << 20);
  // The buffer has 3145728 bytes, three times the limit of 1048576. The call must still go through
  // whole, so the limit does not refuse a message larger than itself.
  EXPECT_TRUE(image.invoke([&] { written = image.client()->write("i", 0, std::string(3 << 20, 'q')); }));
  EXPECT_EQ(written, 3 << 20);
}

// Calls sent one after the other before any answer is read are each
// answered, whatever their sizes: the listener reads ahead what has
// arrived, and a call that came in one read with the one before it is
// served from what was read, not waited for on the socket.
TEST_F(tls_connection, calls_sent_before_their_answers_are_read_are_all_answered) {
  share(tls_key_pair(key_pair_options{}));
  auto l = start();
  thrift_connect<image_operation_serviceClient> image(l->port(), "127.0.0.1");
  ASSERT_TRUE(image.open(folder(client_keys), image_operation_service_name, true));
  // Large and small calls alternate. 300000 bytes need at least 19 TLS records of at most 16384
  // bytes, and the calls of 1 and 20 bytes behind them can arrive together with the tail.
  const std::vector<int32_t> sizes = {100, 40000, 7, 300000, 1, 20};
  std::vector<int32_t> answers;
  // The whole batch runs in one invoke, on one connection. send_write and recv_write are the two
  // halves of the generated write call. Answers come in the order of the calls, so the two vectors
  // must be equal, element by element.
  EXPECT_TRUE(image.invoke([&] {
    for (const auto n : sizes) image.client()->send_write("i", 0, std::string(static_cast<std::size_t>(n), 'p'));
    for (std::size_t i = 0; i < sizes.size(); ++i) answers.push_back(image.client()->recv_write());
  }));
  EXPECT_EQ(answers, sizes);
}

// The library's own output (where a failed close says "SSL_shutdown: ..."),
// gathered while a test runs.
namespace thrift_output {
// Guards text: the library may report from the listener's threads while the test thread clears or
// reads it.
std::mutex lock;
std::string text;
// The library takes a plain function pointer, so the collected text has to live at namespace scope
// and not in the fixture.
void gather(const char* line) {
  std::lock_guard g(lock);
  text += line;
  text += "\n";
}
}  // namespace thrift_output

// A side that closes after its peer has closed says nothing of it: the
// listener's sockets after clients that made their calls and left, and
// after a port probe that never shook hands; a client's socket after the
// listener went away under it. (Sending our close_notify to a peer gone
// failed with "SSL_shutdown: Broken pipe" or "shutdown while in init".)
TEST_F(tls_connection, a_close_after_the_peer_has_closed_says_nothing) {
  share(tls_key_pair(key_pair_options{}));
  {
    // The text outlives a test, so it is emptied before the output is redirected.
    std::lock_guard g(thrift_output::lock);
    thrift_output::text.clear();
  }
  apache::thrift::GlobalOutput.setOutputFunction(thrift_output::gather);
  // Declared outside the block so that it outlives the listener, which ends with the block. Only
  // then can its close meet a peer that has already gone.
  std::unique_ptr<thrift_connect<server_serviceClient>> left;
  {
    auto l = start();
    for (int i = 0; i < 5; ++i) {
      thrift_connect<server_serviceClient> c(l->port(), "127.0.0.1");
      ASSERT_TRUE(c.open(folder(client_keys), server_service_name, true));
      EXPECT_TRUE(c.invoke_bool([&] { return c.client()->ping(); }));
      c.close();
    }
    // Connects and leaves without sending a byte, so the listener's side has a socket whose
    // handshake never finished.
    for (int i = 0; i < 3; ++i) {
      int probe = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(l->port()));
      EXPECT_EQ(::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ::close(probe);
    }
    // This client stays connected while the listener goes, the reverse of the five above. The ping
    // makes sure that its handshake is complete.
    left = std::make_unique<thrift_connect<server_serviceClient>>(l->port(), "127.0.0.1");
    ASSERT_TRUE(left->open(folder(client_keys), server_service_name, true));
    EXPECT_TRUE(left->invoke_bool([&] { return left->client()->ping(); }));
    // (The listener's sockets close as their peers leave.)
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // Gives the listener's close time to reach the client before the client closes its own side.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  left->close();
  // Puts the library's default output back for the tests that follow.
  apache::thrift::GlobalOutput.setOutputFunction(apache::thrift::TOutput::errorTimeWrapper);
  std::lock_guard g(thrift_output::lock);
  EXPECT_EQ(thrift_output::text.find("SSL_shutdown"), std::string::npos) << thrift_output::text;
}

TEST_F(tls_connection, a_key_folder_serves_one_factory_until_its_files_change) {
  // Kept in a variable because the same pair is written again further down.
  const auto pair = tls_key_pair(key_pair_options{});
  share(pair);
  auto l = start();
  auto first = make_ssl_socket_factory(folder(client_keys));
  ASSERT_TRUE(first);
  EXPECT_EQ(make_ssl_socket_factory(folder(client_keys)), first);
  // Opens a new connection each time and asks for the service info, so the result covers the whole
  // handshake and not just the TCP connect.
  auto connects = [&] {
    thrift_connect<server_serviceClient> c(l->port(), "127.0.0.1");
    return c.open(folder(client_keys), server_service_name, true);
  };
  EXPECT_TRUE(connects());
  // Another pair in the folder: its own factory, which the listener refuses.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Written to the client's folder only. The listener keeps the pair it was started with, so the
  // two sides no longer match.
  tls_key_pair(key_pair_options{}).write(client_keys.path());
  auto second = make_ssl_socket_factory(folder(client_keys));
  ASSERT_TRUE(second);
  // The first factory is still held here, so a new one cannot have its address and the comparison
  // means something.
  EXPECT_NE(second, first);
  EXPECT_FALSE(connects());
  // The first pair again: trusted again.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pair.write(client_keys.path());
  EXPECT_TRUE(connects());
  // Only the factory of the replaced pair is ruled out. Whether the first one comes back or a new
  // one is made is left open.
  EXPECT_NE(make_ssl_socket_factory(folder(client_keys)), second);
}

TEST_F(tls_connection, client_with_another_certificate_is_refused) {
  // Each tls_key_pair makes a new pair, so equal options still give two different certificates.
  tls_key_pair(key_pair_options{}).write(server_keys.path());
  tls_key_pair(key_pair_options{}).write(client_keys.path());
  auto l = start();
  thrift_connect<server_serviceClient> c(l->port(), "127.0.0.1");
  EXPECT_FALSE(c.open(folder(client_keys), "", true));
  // Without the query, the handshake and its failure come with the first call.
  thrift_connect<server_serviceClient> lazy(l->port(), "127.0.0.1");
  // This open succeeds because it only connects the socket. The refusal shows in the ping, where
  // false means a failed call, as the handler's ping returns true.
  ASSERT_TRUE(lazy.open(folder(client_keys), "", false));
  EXPECT_FALSE(lazy.invoke_bool([&] { return lazy.client()->ping(); }));
}

TEST_F(tls_connection, server_certificate_naming_an_address_first_is_refused) {
  key_pair_options o;
  // Both sides hold the same pair, so only the names can decide. An address as the first
  // alternative name is refused, although it is the very address connected to and "localhost"
  // follows it.
  o.alt_names = {"IP:127.0.0.1", "DNS:localhost"};
  share(tls_key_pair(o));
  auto l = start();
  captured_log log(1);
  thrift_connect<server_serviceClient> c(l->port(), "127.0.0.1");
  EXPECT_FALSE(c.open(folder(client_keys), "", true));
  EXPECT_GE(log.count("authorize"), 1);
}

TEST_F(tls_connection, missing_key_file_means_plain_text_only_for_plain_ports) {
  tls_key_pair(key_pair_options{}).write(client_keys.path());
  // The certificate stays in the folder and only the key goes.
  std::filesystem::remove(client_keys / "server.key");
  EXPECT_FALSE(has_key_pair(folder(client_keys))) << "a certificate alone is no key pair";
  EXPECT_FALSE(make_ssl_socket_factory(folder(client_keys)));
  temp_dir empty("empty");
  // This factory is shared by the whole process and returned once it is made, whatever folder is
  // asked for. It has to be dropped first, or one left by another test would be returned.
  server_ssl_factory.reset();
  EXPECT_FALSE(get_server_ssl_factory(folder(empty)));
  EXPECT_FALSE(get_server_ssl_factory(L""));
  // A plain listener is reached in plain text.
  loopback_listener plain(processors.local);
  thrift_connect<server_serviceClient> c(plain.port(), "127.0.0.1");
  // With half a pair in the folder, open goes on without TLS, which a plain listener accepts.
  ASSERT_TRUE(c.open(folder(client_keys), "", true));
  EXPECT_TRUE(c.plain_socket);
}

TEST_F(tls_connection, unreadable_key_gives_no_factory) {
  tls_key_pair(key_pair_options{}).write(client_keys.path());
  // The file exists, so the folder looks complete and the failure comes only when the key is
  // loaded. It must give an empty result and exactly one log line, not an exception.
  velmor_test::write_file(client_keys / "server.key", "not a key");
  captured_log log(1);
  EXPECT_FALSE(make_ssl_socket_factory(folder(client_keys)));
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(tls_connection, server_factory_of_the_command_line_is_made_once) {
  tls_key_pair(key_pair_options{}).write(server_keys.path());
  tls_key_pair(key_pair_options{}).write(client_keys.path());
  server_ssl_factory.reset();
  auto first = get_server_ssl_factory(folder(server_keys));
  ASSERT_TRUE(first);
  // The second folder holds another pair and is ignored: the first call decides for the whole
  // process, until the reset below.
  EXPECT_EQ(get_server_ssl_factory(folder(client_keys)), first);
  server_ssl_factory.reset();
}

// OpenSSL's own tools as the other side.
TEST_F(tls_connection, openssl_client_needs_the_deployment_certificate) {
  share(tls_key_pair(key_pair_options{}));
  tls_key_pair stranger{key_pair_options{}};
  temp_dir stranger_keys("str");
  stranger.write(stranger_keys.path());
  auto l = start();
  struct row {
    const char* name;
    std::vector<std::string> extra;
    bool accepted;
  };
  // The rows differ only in the certificate the client shows. The first must be let in; no
  // certificate and a stranger's must both be turned away.
  const std::vector<row> rows = {
      {"same pair", {"-cert", (client_keys / "server.crt").string(), "-key", (client_keys / "server.key").string()},
       true},
      {"no certificate", {}, false},
      {"another pair",
       {"-cert", (stranger_keys / "server.crt").string(), "-key", (stranger_keys / "server.key").string()},
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    temp_dir out("ssl");
    // The deployment certificate is given as the trusted one, so the client accepts the listener
    // in every row and a failure comes from the listener's decision. With -verify_return_error a
    // failed check ends the connection, and -brief prints the summary searched for below.
    std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(l->port()),
                                     "-CAfile", (client_keys / "server.crt").string(), "-verify_return_error",
                                     "-brief"};
    argv.insert(argv.end(), r.extra.begin(), r.extra.end());
    peer_process client(argv, out / "s_client.txt");
    const int code = client.finish();
    const auto text = velmor_test::read_file(out / "s_client.txt");
    if (r.accepted) {
      EXPECT_EQ(code, 0) << text;
      EXPECT_NE(text.find("CONNECTION ESTABLISHED"), std::string::npos) << text;
    } else {
      EXPECT_NE(code, 0) << text;
    }
  }
}

TEST_F(tls_connection, openssl_server_certificates_are_judged_by_their_names) {
  struct row {
    const char* name;
    std::vector<std::string> alt_names;
    std::string common_name;
    bool accepted;
  };
  const std::vector<row> rows = {
      {"dns name of another host", {"DNS:far.example"}, "far", true},
      {"common name only", {}, "somewhere", true},
      {"address first", {"IP:127.0.0.1", "DNS:localhost"}, "localhost", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    temp_dir keys("osrv");
    key_pair_options o;
    o.alt_names = r.alt_names;
    o.common_name = r.common_name;
    tls_key_pair pair(o);
    pair.write(keys.path());
    // s_server takes its port from the command line, so the number has to be known before it
    // starts.
    const int port = free_port();
    peer_process server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                         (keys / "server.crt").string(), "-key", (keys / "server.key").string(), "-naccept", "1", "-rev"},
                        keys / "s_server.txt");
    // Ready once it says so (a probing connection would take its one accept).
    for (int i = 0; i < 500 && velmor_test::read_file(keys / "s_server.txt").find("ACCEPT") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    thrift_connect<server_serviceClient> c(port, "127.0.0.1", 2);
    // The client uses the server's own folder, so the pair always matches and only the names
    // differ. Without the query open only connects, and the handshake is left to the ping.
    ASSERT_TRUE(c.open(platform::utf8_to_wide(keys.path().string()), "", false));
    TTransportException error;
    // The ping fails in every row, so its result says nothing. The error it leaves tells an
    // accepted certificate from a refused one.
    EXPECT_FALSE(c.invoke_bool([&] { return c.client()->ping(); }, error, 1));
    // s_server (echoing lines, reading no input of its own) answers nothing
    // to a message without a line end: an accepted peer ends
    // in a time-out, a refused one in the access decision.
    const std::string text = error.what();
    if (r.accepted) {
      EXPECT_EQ(error.getType(), TTransportException::TIMED_OUT) << text;
    } else {
      EXPECT_NE(text.find("authorize"), std::string::npos) << text;
    }
    // Printed inside the loop because the folder with the server's output goes at the end of each
    // round.
    if (HasFailure()) std::cerr << velmor_test::read_file(keys / "s_server.txt");
  }
}

}  // namespace
