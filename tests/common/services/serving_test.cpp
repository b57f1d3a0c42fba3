#include "common/services/serving.hpp"

#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TSimpleServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>

#include <chrono>
#include <memory>
#include <thread>

#include "loopback_port.hpp"
#include "program_process.hpp"

namespace {

using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TServerSocket;

class no_calls : public apache::thrift::TProcessor {
 public:
  bool process(std::shared_ptr<TProtocol>, std::shared_ptr<TProtocol>, void*) override { return false; }
};

std::shared_ptr<apache::thrift::server::TServer> plain_server(int port) {
  return std::make_shared<apache::thrift::server::TSimpleServer>(
      std::make_shared<no_calls>(), std::make_shared<TServerSocket>("127.0.0.1", port),
      std::make_shared<apache::thrift::transport::TBufferedTransportFactory>(),
      std::make_shared<apache::thrift::protocol::TBinaryProtocolFactory>());
}

cloud::quill::server_group::server_map two_servers(int& first, int& second) {
  first = velmor_test::unused_loopback_port();
  second = velmor_test::unused_loopback_port();
  return {{"first", plain_server(first)}, {"second", plain_server(second)}};
}

}  // namespace

// A stop may come at any instant of a start: before the sockets are made,
// while they are made, or once the servers serve. Every time the stop
// interrupts what started, the serving threads end and are joined, and no
// port stays open (the thread-sanitizer build sees the stop's side of the
// interruption pair meet its making, when the stop does not wait for it).
TEST(server_group, a_stop_at_any_instant_of_a_start_ends_and_joins_every_server) {
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    int first = 0, second = 0;
    auto servers = two_servers(first, second);
    cloud::quill::server_group group;
    std::thread serving([&] { group.serve_all(L"Test", servers); });
    std::this_thread::sleep_for(std::chrono::microseconds(round % 10 * 300));
    EXPECT_TRUE(group.stop(std::chrono::seconds(20)));
    serving.join();
    EXPECT_TRUE(velmor_test::port_free(first));
    EXPECT_TRUE(velmor_test::port_free(second));
  }
}

TEST(server_group, serving_servers_listen_until_stopped_and_a_stop_first_starts_none) {
  int first = 0, second = 0;
  auto servers = two_servers(first, second);
  cloud::quill::server_group group;
  std::thread serving([&] { group.serve_all(L"Test", servers); });
  bool listening = false;
  for (int i = 0; i < 2000 && !listening; ++i) {
    listening = velmor_test::port_listening(first) && velmor_test::port_listening(second);
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(listening);
  EXPECT_TRUE(group.stop());
  serving.join();
  EXPECT_FALSE(velmor_test::port_listening(first));
  EXPECT_FALSE(velmor_test::port_listening(second));

  // A stop before the start: the servers never open their ports.
  cloud::quill::server_group stopped;
  EXPECT_TRUE(stopped.stop(std::chrono::seconds(1)));
  auto later = two_servers(first, second);
  stopped.serve_all(L"Test", later);
  EXPECT_TRUE(velmor_test::port_free(first));
  EXPECT_TRUE(velmor_test::port_free(second));
}
