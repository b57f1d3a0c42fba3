// The holder of connections that have proved nothing yet, on a listening
// socket of its own on loopback, driven on a thread of the test.
#include "common/services/unproven_connections.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <thrift/transport/TTransportException.h>

namespace {

using cloud::quill::connection_proof;
using cloud::quill::unproven_connections;
using namespace std::chrono_literals;

// A connection proves itself with one byte ("!"), within the time given.
class byte_proof : public connection_proof {
 public:
  explicit byte_proof(std::chrono::milliseconds within) : deadline_(std::chrono::steady_clock::now() + within) {}
  step advance(int fd) override {
    char c;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n == 1) return c == '!' ? step::done : step::failed;
    return n < 0 && errno == EAGAIN ? step::read : step::failed;
  }
  time_point deadline() const override { return deadline_; }

 private:
  const time_point deadline_;
};

// The same proof, each step of it costly (a signature's time): taken in the
// holder's pool of threads.
class costly_proof : public byte_proof {
 public:
  explicit costly_proof(std::chrono::milliseconds within, std::chrono::milliseconds takes = 10ms)
      : byte_proof(within), takes_(takes) {}
  ~costly_proof() override {
    if (stepping_) ++freed_while_stepping;
  }
  step advance(int fd) override {
    stepping_ = true;
    std::this_thread::sleep_for(takes_);
    const step s = byte_proof::advance(fd);
    stepping_ = false;
    return s;
  }
  bool costly() const override { return true; }
  // Proofs destroyed while a thread took one of their steps.
  static inline std::atomic<int> freed_while_stepping{0};

 private:
  const std::chrono::milliseconds takes_;
  std::atomic<bool> stepping_{false};
};

class holder_test : public ::testing::Test {
 protected:
  void SetUp() override {
    listening_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(::bind(listening_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listening_, 64), 0);
    socklen_t size = sizeof a;
    ::getsockname(listening_, reinterpret_cast<sockaddr*>(&a), &size);
    port_ = ntohs(a.sin_port);
  }
  void TearDown() override {
    stop();
    for (int fd : peers_) ::close(fd);
    ::close(listening_);
  }
  // The holder runs on a thread of its own; each connection that proved
  // itself is counted and closed.
  // With threads, every step is costly and taken in a pool of that many.
  void run(std::size_t most, std::chrono::milliseconds within = 10s,
           unproven_connections::admit_fn admit = nullptr, std::size_t threads = 0,
           std::chrono::milliseconds step = 10ms) {
    holder_ = std::make_unique<unproven_connections>(
        port_, most,
        [within, threads, step](int) -> std::unique_ptr<connection_proof> {
          if (threads > 0) return std::make_unique<costly_proof>(within, step);
          return std::make_unique<byte_proof>(within);
        },
        std::move(admit), threads);
    loop_ = std::thread([this] {
      try {
        for (;;) {
          auto p = holder_->next(listening_);
          {
            std::lock_guard lk(order_lock_);
            order_.push_back(p.address);
          }
          ++proven_;
          ::close(p.fd);
        }
      } catch (const apache::thrift::transport::TTransportException&) {
      }
    });
  }
  void stop() {
    if (!loop_.joinable()) return;
    holder_->interrupt();
    loop_.join();
  }
  // A connection from the source address, once the holder has taken it.
  int connect_from(const std::string& source) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port_));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << source;
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << source;
    peers_.push_back(fd);
    // (taken in order: the next one is older than those after it)
    std::this_thread::sleep_for(20ms);
    return fd;
  }
  // Whether the holder closed the connection (within the time given).
  static bool closed(int fd, std::chrono::milliseconds within = 300ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
  }

  int listening_ = -1;
  int port_ = 0;
  std::unique_ptr<unproven_connections> holder_;
  std::thread loop_;
  std::vector<int> peers_;
  std::atomic<int> proven_{0};
  std::mutex order_lock_;
  std::vector<std::string> order_;  // the addresses, in the order they proved themselves
};

bool loopback_sources_bindable() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.1.9", &a.sin_addr);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(peer_network, an_ipv4_address_counts_in_its_24_and_others_alone) {
  EXPECT_EQ(cloud::quill::peer_network("10.1.2.3"), "10.1.2.*");
  EXPECT_EQ(cloud::quill::peer_network("fe80::1"), "fe80::1");
  sockaddr_storage s{};
  auto& v6 = reinterpret_cast<sockaddr_in6&>(s);
  v6.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, "::ffff:192.168.7.9", &v6.sin6_addr);
  EXPECT_EQ(cloud::quill::peer_address_text(s), "192.168.7.9");
}

// Connections that proved themselves are handed on in the order they did;
// those that sent something else, or nothing within their time, are
// closed.
TEST_F(holder_test, hands_on_what_proved_itself_and_drops_the_rest_at_their_deadline) {
  run(16, 1000ms);
  const int late = connect_from("127.0.0.1");
  const int wrong = connect_from("127.0.0.1");
  const int good = connect_from("127.0.0.1");
  ASSERT_EQ(::send(wrong, "?", 1, 0), 1);
  ASSERT_EQ(::send(good, "!", 1, 0), 1);
  EXPECT_TRUE(closed(wrong));
  EXPECT_TRUE(closed(good));  // (closed by the test's taker)
  EXPECT_EQ(proven_, 1);
  EXPECT_FALSE(closed(late, 100ms));
  EXPECT_TRUE(closed(late, 3000ms));
}

// Past a bound, the new connection is kept and an older one dropped: the
// oldest of its own address when the address holds its quarter, else of
// the address holding the most in its /24 when the /24 holds its half, else
// of the /24 holding the most.
TEST_F(holder_test, a_new_connection_past_a_bound_drops_an_older_one_of_the_crowd) {
  if (!loopback_sources_bindable()) GTEST_SKIP() << "127.0.1.9 cannot be bound here";
  run(8);  // a quarter: 2 per address; half: 4 per /24
  struct step {
    const char* source;
    int dropped;  // index of the connection dropped by this one (-1: none)
  } steps[] = {
      {"127.0.0.2", -1}, {"127.0.0.2", -1},
      {"127.0.0.2", 0},                      // its address is full: its own oldest
      {"127.0.0.3", -1},                     // 1: .2 .2 .3
      {"127.0.0.4", -1},                     // 4 in the /24
      {"127.0.0.5", 1},                      // the /24 is full: .2 holds the most
      {"127.0.1.2", -1}, {"127.0.1.3", -1}, {"127.0.1.4", -1}, {"127.0.1.5", -1},  // 8 held
      {"127.0.2.2", 2},  // the listener is full: of the /24s holding the most (4), the one whose oldest came first
  };
  std::vector<int> fds;
  std::vector<bool> gone;
  for (const auto& s : steps) {
    fds.push_back(connect_from(s.source));
    gone.push_back(false);
    if (s.dropped >= 0) gone[static_cast<std::size_t>(s.dropped)] = true;
  }
  std::this_thread::sleep_for(100ms);
  for (std::size_t i = 0; i < fds.size(); ++i)
    EXPECT_EQ(closed(fds[i], 50ms), gone[i]) << "connection " << i << " from " << steps[i].source;
  // What is still held proves itself and is handed on.
  for (std::size_t i = 0; i < fds.size(); ++i)
    if (!gone[i]) ::send(fds[i], "!", 1, 0);
  for (int i = 0; i < 100 && proven_ < 8; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(proven_, 8);
}

// Of addresses or /24s that hold as many, the one whose oldest connection
// came first gives it up, wherever its address sorts: here the older ones
// sort last (and the /24's oldest is of an address that holds fewer).
TEST_F(holder_test, a_tie_drops_the_oldest_connection_whatever_its_address) {
  if (!loopback_sources_bindable()) GTEST_SKIP() << "127.0.1.9 cannot be bound here";
  struct row {
    const char* what;
    std::size_t most;                  // held at most: a quarter of it per address, half per /24
    std::vector<std::string> sources;  // the last passes a bound
    std::size_t dropped;
  } rows[] = {
      {"the /24 is full",
       16,
       {"127.0.0.7", "127.0.0.9", "127.0.0.9", "127.0.0.9", "127.0.0.3", "127.0.0.3", "127.0.0.3", "127.0.0.2",
        "127.0.0.5"},
       1},
      {"the listener is full",
       8,
       {"127.0.9.2", "127.0.9.3", "127.0.1.2", "127.0.1.3", "127.0.5.2", "127.0.5.3", "127.0.7.2", "127.0.7.3",
        "127.0.3.2"},
       0},
  };
  for (const auto& r : rows) {
    run(r.most);
    std::vector<int> fds;
    for (const auto& source : r.sources) fds.push_back(connect_from(source));
    std::this_thread::sleep_for(100ms);
    for (std::size_t i = 0; i < fds.size(); ++i)
      EXPECT_EQ(closed(fds[i], 50ms), i == r.dropped) << r.what << ": connection " << i << " from " << r.sources[i];
    stop();
  }
}

// Costly steps go to the pool, a /24 at a time in turn: sixty steps of one
// /24 waiting at once do not keep a step of another /24 that comes after
// them waiting behind them; and past the steps that may wait (64 a thread)
// the oldest waiting ones of the /24 that waits with the most are dropped
// with their connections, never the other /24's.
TEST_F(holder_test, costly_steps_take_turns_by_network_and_a_crowd_s_oldest_are_dropped) {
  if (!loopback_sources_bindable()) GTEST_SKIP() << "127.0.1.9 cannot be bound here";
  struct row {
    int crowd;
    std::size_t threads;
    bool shed;
  } rows[] = {{60, 2, false}, {120, 1, true}};
  for (const auto& r : rows) {
    const std::string what = std::to_string(r.crowd) + " on " + std::to_string(r.threads) + " threads";
    run(512, 20s, nullptr, r.threads);
    std::vector<int> crowd;
    for (int i = 0; i < r.crowd; ++i) crowd.push_back(connect_from("127.0.1." + std::to_string(2 + i % 20)));
    const int other = connect_from("127.0.2.9");
    std::this_thread::sleep_for(100ms);
    for (int fd : crowd) ASSERT_EQ(::send(fd, "!", 1, 0), 1);
    std::this_thread::sleep_for(30ms);
    ASSERT_EQ(::send(other, "!", 1, 0), 1);
    // Each crowd connection proved itself (and was closed by the taker) or
    // was dropped.
    for (int fd : crowd) EXPECT_TRUE(closed(fd, 5000ms)) << what;
    ASSERT_TRUE(closed(other, 1000ms)) << what;
    stop();
    std::lock_guard lk(order_lock_);
    const auto at = std::find(order_.begin(), order_.end(), "127.0.2.9");
    ASSERT_NE(at, order_.end()) << what << ": the other /24's connection did not prove itself";
    // (the crowd's steps that ran or were taken when it came, and a turn)
    EXPECT_LE(at - order_.begin(), 16) << what;
    const int dropped = r.crowd + 1 - static_cast<int>(order_.size());
    if (r.shed) {
      // those past the 64 that may wait, but for the few the thread took
      EXPECT_GE(dropped, r.crowd - 64 - 8) << what;
      EXPECT_LE(dropped, r.crowd - 64) << what;
    } else {
      EXPECT_EQ(dropped, 0) << what;
    }
    order_.clear();
    proven_ = 0;
  }
}

// Past the steps that may wait, of the /24s that wait with as many the one
// whose oldest step came first gives it up, though its address sorts
// neither first nor last.
TEST_F(holder_test, waiting_steps_of_24s_that_tie_drop_the_oldest_one_s_oldest) {
  if (!loopback_sources_bindable()) GTEST_SKIP() << "127.0.1.9 cannot be bound here";
  run(512, 20s, nullptr, 1, 1000ms);  // 64 steps may wait for the one thread
  const int running = connect_from("127.0.4.2");
  // 21 steps of each of three /24s, the oldest first, then one of two more:
  // the second of these is the 65th that waits.
  std::vector<std::vector<int>> tied(3);
  const char* tied_sources[] = {"127.0.5.2", "127.0.1.2", "127.0.9.2"};
  for (std::size_t n = 0; n < tied.size(); ++n)
    for (int i = 0; i < 21; ++i) tied[n].push_back(connect_from(tied_sources[n]));
  const int last[] = {connect_from("127.0.6.2"), connect_from("127.0.7.2")};
  ASSERT_EQ(::send(running, "!", 1, 0), 1);
  std::this_thread::sleep_for(50ms);  // (the thread takes its step, a second long)
  for (const auto& fds : tied) {
    for (int fd : fds) ASSERT_EQ(::send(fd, "!", 1, 0), 1);
    std::this_thread::sleep_for(20ms);
  }
  for (int fd : last) {
    ASSERT_EQ(::send(fd, "!", 1, 0), 1);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(closed(tied[0].front(), 500ms));
  for (std::size_t n = 0; n < tied.size(); ++n)
    for (std::size_t i = n == 0 ? 1 : 0; i < tied[n].size(); ++i)
      EXPECT_FALSE(closed(tied[n][i], 0ms)) << tied_sources[n] << ", step " << i;
  stop();
}

// A connection dropped while a thread takes its step (its deadline passed,
// or a newer one needed its room) goes once the step is back: its proof is
// not freed under the thread, and it is not handed on.
TEST_F(holder_test, a_connection_dropped_while_its_step_runs_goes_once_the_step_is_back) {
  if (!loopback_sources_bindable()) GTEST_SKIP() << "127.0.1.9 cannot be bound here";
  costly_proof::freed_while_stepping = 0;
  struct row {
    const char* what;
    std::chrono::milliseconds within;
    // connections after it: the last passes the bound of 4, and its /24
    // holds the most
    std::vector<std::string> after;
  } rows[] = {{"at its deadline", 100ms, {}},
              {"for room", 10s, {"127.0.1.4", "127.0.2.2", "127.0.3.2", "127.0.4.2"}}};
  for (const auto& r : rows) {
    run(4, r.within, nullptr, 1, 400ms);
    const int fd = connect_from("127.0.1.2");
    ASSERT_EQ(::send(fd, "!", 1, 0), 1);
    std::this_thread::sleep_for(150ms);
    for (const auto& source : r.after) connect_from(source);
    EXPECT_TRUE(closed(fd, 2000ms)) << r.what;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(costly_proof::freed_while_stepping, 0) << r.what;
    stop();
    EXPECT_EQ(proven_, 0) << r.what;
    proven_ = 0;
  }
}

// A peer refused by the listener is closed at once and never held.
TEST_F(holder_test, a_peer_not_admitted_is_closed_at_once) {
  run(8, 10s, [](const std::string& address) { return address != "127.0.0.1"; });
  const int fd = connect_from("127.0.0.1");
  EXPECT_TRUE(closed(fd));
  EXPECT_EQ(proven_, 0);
}

}  // namespace
