// Pulling mode against the test relay on loopback: relayed calls served by a
// stock Thrift server over the reverse server transport, the back-off
// schedule on an instant clock, the relay's refusals, the reply connection's
// life and undeliverable replies.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>

#include "base_service.h"
#include "common/connections/mgmt_op.hpp"
#include "connection_test_support.hpp"
#include "idl/bounded_protocol.hpp"
#include "log_capture.hpp"
#include "peers/test_relay.hpp"
#include "platform/process_env.hpp"
#include "python_peer.hpp"
#include "test_support.hpp"
#include "tls_keys.hpp"

using namespace cloud::quill;
using namespace velmor_test::peers;
using namespace apache::thrift;
using apache::thrift::transport::TCurlClient;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransportException;

namespace {

// Serves base_service; get_machine_id lingers so that calls overlap.
struct machine_handler : base_serviceNull {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> served{0};
  bool ping() override { return true; }
  void get_machine_id(std::string& out) override {
    int now = ++inside;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    --inside;
    ++served;
    out = "machine-1";
  }
};

// The bytes of one get_machine_id call, as a caller writes them.
std::string machine_id_call() {
  auto buffer = std::make_shared<TMemoryBuffer>();
  base_serviceClient client(std::make_shared<protocol::TBinaryProtocol>(buffer));
  client.send_get_machine_id();
  return buffer->getBufferAsString();
}

std::string machine_id_answer(const std::string& reply) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  buffer->write(reinterpret_cast<const uint8_t*>(reply.data()), static_cast<uint32_t>(reply.size()));
  base_serviceClient client(std::make_shared<protocol::TBinaryProtocol>(buffer));
  std::string id;
  client.recv_get_machine_id(id);
  return id;
}

// Records how long each wait was asked to last; time passes at once.
class wait_recorder : public platform::clock {
 public:
  std::chrono::system_clock::time_point utc_now() override { return inner.utc_now(); }
  std::uint64_t tick_ms() override { return inner.tick_ms(); }
  void sleep_ms(std::uint64_t ms) override { inner.sleep_ms(ms); }
  bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, std::uint64_t deadline_tick,
                  const std::function<bool()>& pred) override {
    {
      std::lock_guard g(m_);
      waits_.push_back(deadline_tick - inner.tick_ms());
    }
    return inner.wait_until(lk, cv, deadline_tick, pred);
  }
  std::vector<std::uint64_t> waits() {
    std::lock_guard g(m_);
    return waits_;
  }

 private:
  connection_test::instant_clock inner;
  std::mutex m_;
  std::vector<std::uint64_t> waits_;
};

struct pulling_fixture : ::testing::Test {
  velmor_test::temp_dir dir{"pull"};
  certificate_files certs = make_test_certificates(dir.path() / "pki");
  test_relay relay{certs, "session-1"};
  void SetUp() override { TCurlClient::set_ca_file(certs.ca.string()); }
  void TearDown() override { TCurlClient::set_ca_file(""); }

  std::unique_ptr<TServerReverseSocket> https_socket() {
    return std::make_unique<TServerReverseSocket>(relay.https_host(), "session-1", "machine-1", "PC-1", 2);
  }
};

// A library server over the reverse transport, stopped by close().
struct served {
  std::shared_ptr<TServerReverseSocket> socket;
  std::shared_ptr<machine_handler> handler = std::make_shared<machine_handler>();
  std::unique_ptr<server::TThreadedServer> server;
  std::thread thread;
  explicit served(std::shared_ptr<TServerReverseSocket> s) : socket(std::move(s)) {
    server = std::make_unique<server::TThreadedServer>(std::make_shared<base_serviceProcessor>(handler), socket,
                                                       std::make_shared<bounded_buffered_transport_factory>(),
                                                       std::make_shared<bounded_binary_protocol_factory>());
    thread = std::thread([this] { server->serve(); });
  }
  ~served() {
    server->stop();
    socket->close();
    thread.join();
  }
};

TEST_F(pulling_fixture, python_callers_are_served_through_the_relay) {
  int caller_port = relay.start_caller_port();
  served s(https_socket());
  auto result = idl_test::run_python_peer("relay_caller.py", {"--port", std::to_string(caller_port), "--threads", "4",
                                                              "--expect", "machine-1"});
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(s.handler->served.load(), 4);
  EXPECT_GE(s.handler->most.load(), 2) << "relayed calls run at the same time";
  auto answered = relay.responses();
  ASSERT_EQ(answered.size(), 8u);  // get_machine_id and ping of each caller
  for (const auto& r : answered) {
    EXPECT_EQ(r.command_from, "caller-port");
    EXPECT_EQ(r.session, "session-1");
    EXPECT_EQ(r.addr, "machine-1");
  }
  EXPECT_EQ(relay.last_poller(), std::make_pair(std::string("machine-1"), std::string("PC-1")));
}

TEST_F(pulling_fixture, relayed_call_in_process_and_unknown_method) {
  served s(https_socket());
  EXPECT_EQ(machine_id_answer(relay.call(machine_id_call())), "machine-1");
  // A method the machine does not serve gets an exception reply, sent back
  // like any other.
  auto buffer = std::make_shared<TMemoryBuffer>();
  protocol::TBinaryProtocol out(buffer);
  out.writeMessageBegin("no_such_method", protocol::T_CALL, 0);
  out.writeStructBegin("args");
  out.writeFieldStop();
  out.writeStructEnd();
  out.writeMessageEnd();
  std::string reply = relay.call(buffer->getBufferAsString());
  auto in_buffer = std::make_shared<TMemoryBuffer>();
  in_buffer->write(reinterpret_cast<const uint8_t*>(reply.data()), static_cast<uint32_t>(reply.size()));
  protocol::TBinaryProtocol in(in_buffer);
  std::string name;
  protocol::TMessageType type;
  int32_t seq;
  in.readMessageBegin(name, type, seq);
  EXPECT_EQ(type, protocol::T_EXCEPTION);
}

TEST_F(pulling_fixture, back_off_schedule_and_one_recovery_line) {
  velmor_test::log_capture log(0);
  wait_recorder clock;
  platform::scoped_clock installed(clock);
  // The relay is down for 70 connection attempts (each tries the relay as
  // current host and as the one entry of the list).
  relay.https().answer_status(500, 140);
  auto placed = relay.place(machine_id_call());
  auto socket = https_socket();
  auto transport = socket->accept();
  ASSERT_NE(transport, nullptr);
  std::vector<std::uint64_t> expected(6, 1000);
  expected.insert(expected.end(), 60, 5000);
  expected.insert(expected.end(), 4, 15000);
  EXPECT_EQ(clock.waits(), expected);
  EXPECT_EQ(log.count(L"Session Recovery."), 1u);
  EXPECT_EQ(socket->live_transports(), 1);
  transport.reset();
  EXPECT_EQ(socket->live_transports(), 0);
}

TEST_F(pulling_fixture, refusals_wait_five_seconds_and_are_no_failures) {
  velmor_test::log_capture log(1);
  wait_recorder clock;
  platform::scoped_clock installed(clock);
  relay.script(test_relay::answer::invalid_session, 2);
  relay.script(test_relay::answer::invalid_operation, 1);
  relay.script(test_relay::answer::empty, 2);
  relay.place(machine_id_call());
  auto socket = https_socket();
  ASSERT_NE(socket->accept(), nullptr);
  EXPECT_EQ(clock.waits(), (std::vector<std::uint64_t>{5000, 5000, 5000}));
  EXPECT_EQ(log.count(L"Invalid Session."), 2u);
  EXPECT_EQ(log.count(L"Invalid Operation."), 1u);
  EXPECT_EQ(log.count(L"Session Recovery."), 0u);
}

TEST_F(pulling_fixture, three_empty_polls_close_the_reply_connection_only_when_no_call_lives) {
  auto socket = https_socket();
  auto receive = std::make_shared<http_reverse_transport_op>(relay.https_host());
  auto response = std::make_shared<http_reverse_transport_op>(relay.https_host());
  socket->set_connections(receive, response);
  ASSERT_TRUE(response->open());

  // A call is alive at the third empty poll: the connection stays.
  relay.place(machine_id_call());
  auto first = socket->accept();
  relay.script(test_relay::answer::empty, 3);
  relay.place(machine_id_call());
  auto second = socket->accept();
  EXPECT_TRUE(response->transport()->isOpen());

  // None alive: the third empty poll closes it.
  first.reset();
  second.reset();
  relay.script(test_relay::answer::empty, 3);
  relay.place(machine_id_call());
  auto third = socket->accept();
  EXPECT_FALSE(response->transport()->isOpen());
}

TEST_F(pulling_fixture, undeliverable_reply_ends_the_connection_and_one_way_sends_nothing) {
  velmor_test::log_capture log(1);
  relay.place(machine_id_call());
  auto socket = https_socket();
  auto transport = socket->accept();
  ASSERT_NE(transport, nullptr);
  // Nothing written (a one-way call): nothing sent.
  transport->flush();
  EXPECT_TRUE(relay.responses().empty());

  relay.https().answer_status(500, 6);  // three attempts, two requests each
  const uint8_t reply[] = {1, 2, 3};
  transport->write(reply, sizeof reply);
  try {
    transport->flush();
    FAIL() << "a lost reply passed for delivered";
  } catch (const TTransportException& e) {
    EXPECT_STREQ(e.what(), "the reply could not be delivered to the relay");
  }
  EXPECT_TRUE(relay.responses().empty());
  EXPECT_EQ(log.count(L"the reply could not be delivered"), 1u);
}

TEST_F(pulling_fixture, transport_outlives_its_server) {
  auto placed = relay.place(machine_id_call());
  auto socket = https_socket();
  auto transport = socket->accept();
  ASSERT_NE(transport, nullptr);
  socket.reset();  // the listener is torn down while the call still runs
  const uint8_t reply[] = {9, 8, 7};
  transport->write(reply, sizeof reply);
  transport->flush();
  ASSERT_EQ(placed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(placed.get(), std::string("\x09\x08\x07"));
}

TEST_F(pulling_fixture, close_ends_a_waiting_accept) {
  platform::fake_clock clock;
  platform::scoped_clock installed(clock);
  relay.https().answer_status(500, 1000);
  auto socket = https_socket();
  std::shared_ptr<apache::thrift::transport::TTransport> got;
  bool threw = false;
  std::thread accepting([&] {
    try {
      got = socket->accept();
    } catch (const TTransportException&) {
      threw = true;  // the library's answer to an accept that returns nothing
    }
  });
  ASSERT_TRUE(clock.wait_for_blocked(1));
  socket->close();
  accepting.join();
  EXPECT_TRUE(threw);
  EXPECT_EQ(got, nullptr);
}

TEST_F(pulling_fixture, tls_mode_without_the_key_pair_does_not_start) {
  velmor_test::log_capture log(0);
  velmor_test::temp_dir empty{"nokeys"};
  platform::set_program_folder(empty.path());
  TServerReverseSocket socket("127.0.0.1", "session-1", "machine-1", "PC-1", 1);
  platform::set_program_folder({});
  EXPECT_FALSE(socket.usable());
  EXPECT_THROW(socket.listen(), TTransportException);
  EXPECT_THROW(socket.accept(), TTransportException);
  EXPECT_EQ(log.count(L"Pulling mode needs the TLS key pair"), 1u);
}

// RPC modes against the relay's RPC side: plain where the mode is plain; a
// mode that names TLS never reaches a plain relay.
TEST_F(pulling_fixture, rpc_modes_reach_the_relay) {
  velmor_test::temp_dir keys{"keys"};
  velmor_test::temp_dir no_keys{"nokeys"};
  velmor_test::key_pair_options options;
  options.common_name = "localhost";
  options.alt_names = {"DNS:localhost"};
  velmor_test::tls_key_pair pair(options);
  pair.write(keys.path());
  const certificate_files relay_files{keys.path() / "server.crt", keys.path() / "server.crt",
                                      keys.path() / "server.key"};
  struct row {
    std::uint32_t mode;
    bool program_keys;
    bool relay_tls;
    bool served;
  };
  for (row r : {row{0, false, false, true}, row{1, true, true, true}, row{1, true, false, false}}) {
    SCOPED_TRACE(::testing::Message() << "mode " << r.mode << ", relay over TLS " << r.relay_tls);
    platform::set_program_folder(r.program_keys ? keys.path() : no_keys.path());
    test_relay rpc_relay(relay_files, "session-1");
    int port = rpc_relay.start_rpc(r.relay_tls);
    auto socket = std::make_shared<TServerReverseSocket>("localhost:443", "session-1", "machine-1", "PC-1", r.mode);
    ASSERT_TRUE(socket->usable());
    auto receive = std::make_shared<rpc_reverse_transport_op>("localhost", r.mode == 1);
    auto response = std::make_shared<rpc_reverse_transport_op>("localhost", r.mode == 1);
    EXPECT_EQ(receive->port, 20010);
    receive->port = response->port = port;
    socket->set_connections(receive, response);
    if (r.served) {
      served s(socket);
      EXPECT_EQ(machine_id_answer(rpc_relay.call(machine_id_call())), "machine-1");
    } else {
      EXPECT_FALSE(receive->open());
    }
  }
  platform::set_program_folder({});
}

}  // namespace
