// The send throttle and the sockets built on it: pacing within one write,
// nothing across writes, nothing under the limit, nothing when the clock is
// set back; and the socket's own write over a real loopback connection.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <numeric>
#include <thread>

#include <thrift/transport/TServerSocket.h>

#include "common/connections/t_socket2.hpp"
#include "connection_test_support.hpp"

namespace {

using namespace cloud::quill;
using connection_test::instant_clock;

std::uint64_t total(const std::vector<std::uint64_t>& sleeps) {
  return std::accumulate(sleeps.begin(), sleeps.end(), std::uint64_t{0});
}

TEST(send_throttle, paces_one_call_to_the_limit) {
  instant_clock clock;
  platform::scoped_clock use(clock);
  send_throttle throttle(1000);
  for (int i = 0; i < 10'000'000 / 50'000; ++i) throttle.sent(50'000);
  // The instant clock moves only by the pauses: they add up to 10 seconds.
  EXPECT_EQ(total(clock.sleeps()), 10'000u);
}

TEST(send_throttle, unlimited_or_short_calls_never_pause) {
  instant_clock clock;
  platform::scoped_clock use(clock);
  {
    send_throttle unlimited(0);
    for (int i = 0; i < 100; ++i) unlimited.sent(1 << 20);
    EXPECT_EQ(clock.clock_reads(), 1) << "one reading at the start, none per send";
  }
  send_throttle short_call(4096);
  short_call.sent(4095);
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_EQ(clock.clock_reads(), 2) << "a call below the limit reads the clock at its start only";
}

TEST(send_throttle, does_not_carry_over_between_calls) {
  instant_clock clock;
  platform::scoped_clock use(clock);
  for (int call = 0; call < 2; ++call) {
    send_throttle throttle(1000);
    throttle.sent(1000);
  }
  EXPECT_EQ(clock.sleeps(), (std::vector<std::uint64_t>{1, 1}));
}

TEST(send_throttle, clock_set_back_makes_no_pause) {
  instant_clock clock;
  platform::scoped_clock use(clock);
  send_throttle throttle(1000);
  clock.shift_wall(std::chrono::seconds(-5));
  throttle.sent(100'000);
  EXPECT_TRUE(clock.sleeps().empty());
}

// A loopback listener that reads everything sent to it.
struct sink {
  apache::thrift::transport::TServerSocket server{"127.0.0.1", 0};
  std::shared_ptr<apache::thrift::transport::TTransport> peer;
  std::thread reader;
  std::atomic<std::uint64_t> received{0};
  std::string error;
  sink() { server.listen(); }
  int port() { return server.getPort(); }
  void start() {
    reader = std::thread([this] {
      peer = server.accept();
      uint8_t buf[65536];
      try {
        while (uint32_t n = peer->read(buf, sizeof(buf))) received += n;
      } catch (const std::exception& e) {
        error = e.what();
      }
    });
  }
  ~sink() {
    if (reader.joinable()) reader.join();
    server.close();
  }
};

TEST(tsocket2, write_sends_everything_paced_within_the_call) {
  instant_clock clock;
  platform::scoped_clock use(clock);
  sink s;
  s.start();
  {
    TSocket2 socket("127.0.0.1", s.port());
    socket.open();
    std::string data(3'000'000, 'd');
    socket.set_send_limit(1000);
    socket.write(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size()));
    socket.write(reinterpret_cast<const uint8_t*>(data.data()), 0);
    // The library's sockets close with a reset, which drops what the peer
    // has not read yet: wait (bounded) for the peer first.
    for (int i = 0; i < 1000 && s.received < data.size(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    socket.close();
  }
  s.reader.join();
  EXPECT_EQ(s.received, 3'000'000u) << s.error;
  EXPECT_EQ(total(clock.sleeps()), 3000u);
}

// A peer that takes nothing: the write ends once the send time-out runs
// out, as a time-out (the retrying calls treat that type apart).
TEST(tsocket2, a_peer_that_takes_nothing_ends_the_write_with_the_send_timeout) {
  sink s;  // listening, never reading
  TSocket2 socket("127.0.0.1", s.port());
  socket.setSendTimeout(300);
  socket.open();
  std::string data(64 << 20, 'd');
  auto writing = std::async(std::launch::async, [&]() -> std::string {
    try {
      socket.write(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size()));
      return "a write nobody took ended";
    } catch (const apache::thrift::transport::TTransportException& e) {
      return std::to_string(e.getType()) + ":" + e.what();
    }
  });
  // A write that never gives up is cut off, so that the case fails instead
  // of hanging.
  if (writing.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the write did not end with its send time-out";
    ::shutdown(socket.getSocketFD(), SHUT_RDWR);
  }
  EXPECT_EQ(writing.get(), std::to_string(apache::thrift::transport::TTransportException::TIMED_OUT) +
                               ":send timeout expired");
  socket.close();
}

}  // namespace
