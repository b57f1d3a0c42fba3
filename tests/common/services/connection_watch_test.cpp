// The watcher that cuts a socket whose exchange outlives its deadline. Its
// thread ends once nothing has been watched for a while, and the next
// ticket must still be served.
#include "common/services/connection_watch.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "test_support.hpp"

namespace {

using cloud::quill::connection_watch;
using namespace std::chrono_literals;

std::size_t threads_running() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

struct socket_pair {
  int fd[2] = {-1, -1};
  socket_pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~socket_pair() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  // True when a read of the first end returns at once with nothing (cut)
  // within the time given; the peer never writes.
  bool cut_within(std::chrono::milliseconds limit) {
    pollfd p{fd[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    char c;
    return ::read(fd[0], &c, 1) == 0;
  }
};

TEST(connection_watch, a_socket_is_cut_at_its_deadline_and_again_after_the_watcher_went_idle) {
  const std::size_t before = threads_running();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    socket_pair s;
    auto ticket = connection_watch::arm(s.fd[0], 100ms);
    ASSERT_GT(ticket.use_count(), 0) << "no ticket";
    socket_pair spared;
    auto long_ticket = connection_watch::arm(spared.fd[0], 60s);
    EXPECT_TRUE(s.cut_within(3s)) << "the socket was not cut at its deadline";
    EXPECT_FALSE(spared.cut_within(200ms)) << "a socket was cut before its deadline";
    ticket.reset();
    long_ticket.reset();
    // With nothing left to watch, its thread ends.
    EXPECT_TRUE(velmor_test::wait_until([&] { return threads_running() <= before; }, 5s))
        << threads_running() << " threads, " << before << " before the first ticket";
  }
  socket_pair s;
  EXPECT_EQ(connection_watch::arm(s.fd[0], 0ms).use_count(), 0);
  EXPECT_FALSE(s.cut_within(200ms));
}

}  // namespace
