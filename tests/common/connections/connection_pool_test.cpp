// The pool of controller connections: ids, waits and time-outs on the fake
// clock, the idle sweep, and a controller that is away and comes back.
#include "common/connections/connection_pool.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TServerSocket.h>

#include "connection_test_support.hpp"
#include "idl/bounded_protocol.hpp"
#include "platform/clock.hpp"

using namespace cloud::quill;
using apache::thrift::transport::TTransportException;
using borrow = thrift_pool_connect<client_service_proxyClient>;

namespace {

// Lets the system choose a port by binding to port 0, reads the number back and closes the socket.
// The tests use it as an address where connections fail, or start a controller on it.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Tells when a server listens.
struct listen_signal : apache::thrift::server::TServerEventHandler {
  // Thrift calls this once the server socket listens and before it accepts a client. A promise can
  // be set only once, so each server needs its own signal.
  void preServe() override { ready.set_value(); }
  std::promise<void> ready;
};

struct controller_handler : client_service_proxyNull {
  // Counts pings from tests and from the pool's own readiness check alike. Atomic, because the
  // threaded server runs each connection on its own thread.
  std::atomic<int> pings{0};
  bool ping() override {
    ++pings;
    return true;
  }
};

// A controller answering client_service_proxy on 127.0.0.1:port.
struct controller {
  // Kept here besides the processor so that a test can read the ping count.
  std::shared_ptr<controller_handler> handler = std::make_shared<controller_handler>();
  std::shared_ptr<apache::thrift::transport::TServerSocket> socket;
  std::unique_ptr<apache::thrift::server::TThreadedServer> server;
  std::thread thread;
  explicit controller(int port) {
    socket = std::make_shared<apache::thrift::transport::TServerSocket>("127.0.0.1", port);
    server = std::make_unique<apache::thrift::server::TThreadedServer>(
        std::make_shared<client_service_proxyProcessor>(handler), socket,
        std::make_shared<bounded_buffered_transport_factory>(), std::make_shared<bounded_binary_protocol_factory>());
    // The future is taken and the handler installed before the thread starts, so the signal cannot
    // be missed. The constructor returns once the port listens, or after 10 s, and a client can
    // then connect at once.
    auto listening = std::make_shared<listen_signal>();
    auto ready = listening->ready.get_future();
    server->setServerEventHandler(listening);
    thread = std::thread([this] { server->serve(); });
    ready.wait_for(std::chrono::seconds(10));
  }
  ~controller() {
    // serve returns only after stop, so stop comes first. The join is needed because destroying a
    // thread that is still joinable ends the program.
    server->stop();
    thread.join();
  }
};

// A borrower that has to wait: "borrowed", or the type and text of its error.
std::future<std::string> late_borrow(connection_pool& pool) {
  // launch::async forces a thread of its own. A deferred call would run only inside get, on the
  // test's thread, and could never be seen waiting. The pool is captured by reference and has to
  // outlive the future.
  return std::async(std::launch::async, [&pool] {
    try {
      borrow late(pool, "127.0.0.1");
      return std::string("borrowed");
    } catch (const TTransportException& e) {
      return std::to_string(e.getType()) + ":" + e.what();
    }
  });
}

struct pool_fixture : ::testing::Test {
  // The clock comes before the guard that installs it, so it is still there when the guard is
  // undone.
  platform::fake_clock clock;
  platform::scoped_clock installed{clock};
  int port = free_port();  // nothing listens there
};

TEST_F(pool_fixture, lowest_free_id_and_lowest_idle_entry) {
  connection_pool pool(port, "");
  std::vector<std::unique_ptr<borrow>> held;
  // Nothing listens on the port, so these connections never open. The pool hands them out all the
  // same, which lets the tests check its bookkeeping without a server.
  for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<borrow>(pool, "127.0.0.1"));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(held[i]->id, static_cast<std::uint64_t>(i));
  // Entry 2 goes idle and is swept: 0, 1 and 3 borrowed, a newcomer gets 2.
  held[2].reset();
  clock.advance(std::chrono::seconds(31));
  pool.drop_expired();
  // The map goes from id to whether the entry is idle: false is borrowed, true is free.
  EXPECT_EQ(pool.entries("127.0.0.1"), (std::map<std::uint64_t, bool>{{0, false}, {1, false}, {3, false}}));
  held[2] = std::make_unique<borrow>(pool, "127.0.0.1");
  EXPECT_EQ(held[2]->id, 2u);
  // With idle entries 4 and 1, a borrower gets 1.
  held.push_back(std::make_unique<borrow>(pool, "127.0.0.1"));
  EXPECT_EQ(held[4]->id, 4u);
  // Entry 4 is given back before entry 1, so a pool that served the one idle longest would hand
  // out 4.
  held[4].reset();
  held[1].reset();
  borrow next(pool, "127.0.0.1");
  EXPECT_EQ(next.id, 1u);
  // The connection whose open failed is in the pool all the same.
  EXPECT_EQ(next.link->transport(), nullptr);
}

TEST_F(pool_fixture, borrower_beyond_the_limit_waits_for_a_give_back) {
  connection_pool pool(port, "");
  std::vector<std::unique_ptr<borrow>> held;
  // This fills the default limit of 200 for one address, so the next borrower has to wait.
  for (int i = 0; i < 200; ++i) held.push_back(std::make_unique<borrow>(pool, "127.0.0.1"));
  auto waiter = std::async(std::launch::async, [&] { return borrow(pool, "127.0.0.1").id; });
  // Without this the give-back could come first, and the borrower would find a free entry without
  // ever waiting.
  ASSERT_TRUE(clock.wait_for_blocked(1));
  held[7].reset();
  EXPECT_EQ(waiter.get(), 7u);
  EXPECT_EQ(pool.entries("127.0.0.1").size(), 200u);
}

TEST_F(pool_fixture, wait_times_out_counted_from_its_start) {
  // One connection at most and a wait of 570 s. The waiter is woken at 300 s, must still wait at
  // 569 s and gives up at 570 s. Counting anew from the wake-up would move the end to 870 s.
  connection_pool pool(port, "", L"", 570, 1);
  borrow only(pool, "127.0.0.1");
  auto waiter = late_borrow(pool);
  ASSERT_TRUE(clock.wait_for_waits_started(1));
  clock.advance(std::chrono::seconds(300));
  pool.release(999, "127.0.0.1");  // a wake-up without a free connection
  // The waiter must be back in its wait before the clock moves on.
  ASSERT_TRUE(clock.wait_for_waits_started(2));
  clock.advance(std::chrono::seconds(269));
  // These 50 ms are real time: a short look that the waiter has not finished at 569 s.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(waiter.get(), std::to_string(TTransportException::TIMED_OUT) + ":Timeout waiting for connection from pool.");
}

TEST_F(pool_fixture, clock_set_back_during_a_wait) {
  connection_pool pool(port, "", L"", 570, 1);
  borrow only(pool, "127.0.0.1");
  auto waiter = late_borrow(pool);
  ASSERT_TRUE(clock.wait_for_waits_started(1));
  // The clock now stands before the start of the wait, so the time waited comes out negative. The
  // release wakes the waiter to notice it, and it gives up with the same error type but its own
  // text.
  clock.set_utc(clock.utc_now() - std::chrono::seconds(10));
  pool.release(999, "127.0.0.1");
  EXPECT_EQ(waiter.get(), std::to_string(TTransportException::TIMED_OUT) +
                             ":Timeout waiting for connection from pool (changed system datetime).");
}

TEST_F(pool_fixture, sweep_keeps_the_two_lowest_and_the_recently_idle) {
  connection_pool pool(port, "");
  {
    std::vector<std::unique_ptr<borrow>> held;
    for (int i = 0; i < 5; ++i) held.push_back(std::make_unique<borrow>(pool, "127.0.0.1"));
    std::vector<std::unique_ptr<borrow>> pair;
    for (int i = 0; i < 2; ++i) pair.push_back(std::make_unique<borrow>(pool, "localhost"));
    // Entries 0 to 3 go idle now and entry 4 20 s later. At the sweep, 31 s from now, 2 and 3 have
    // been idle too long, 4 only for 11 s, and 0 and 1 stay as the two lowest.
    for (int i = 0; i < 4; ++i) held[i].reset();
    clock.advance(std::chrono::seconds(20));
    held[4].reset();  // idle for 11 s at the sweep
  }
  clock.advance(std::chrono::seconds(11));
  pool.drop_expired();
  EXPECT_EQ(pool.entries("127.0.0.1"), (std::map<std::uint64_t, bool>{{0, true}, {1, true}, {4, true}}));
  // After five hours entry 4 goes too, but the two lowest stay however long they are idle. This
  // counts for each address by itself, so localhost keeps its own two.
  clock.advance(std::chrono::hours(5));
  pool.drop_expired();
  EXPECT_EQ(pool.entries("127.0.0.1"), (std::map<std::uint64_t, bool>{{0, true}, {1, true}}));
  EXPECT_EQ(pool.entries("localhost").size(), 2u);

  // An entry borrowed again after its idle time ran out is not swept while
  // it is borrowed.
  {
    std::vector<std::unique_ptr<borrow>> three;
    for (int i = 0; i < 3; ++i) three.push_back(std::make_unique<borrow>(pool, "127.0.0.1"));
    three.clear();
  }
  clock.advance(std::chrono::seconds(31));
  std::vector<std::unique_ptr<borrow>> again;
  // No sweep ran after the 31 s, so entry 2 is borrowed with its idle time already over. The sweep
  // that follows must go by its being borrowed.
  for (int i = 0; i < 3; ++i) again.push_back(std::make_unique<borrow>(pool, "127.0.0.1"));
  pool.drop_expired();
  EXPECT_EQ(pool.entries("127.0.0.1"), (std::map<std::uint64_t, bool>{{0, false}, {1, false}, {2, false}}));
}

TEST_F(pool_fixture, empty_address_connects_to_loopback_and_is_pooled_as_empty) {
  connection_pool pool(port, "");
  {
    borrow b(pool, "");
    EXPECT_EQ(b.link->hosts, "127.0.0.1");
  }
  EXPECT_EQ(pool.entries(""), (std::map<std::uint64_t, bool>{{0, true}}));
  EXPECT_TRUE(pool.entries("127.0.0.1").empty());
}

TEST(pool_controller, unreachable_controller_is_not_ready_and_the_entry_recovers) {
  connection_test::instant_clock clock;
  platform::scoped_clock installed(clock);
  const int port = free_port();
  connection_pool pool(port, "");
  try {
    borrow b(pool, "127.0.0.1");
    b.ensure_ready();
    FAIL() << "an unreachable controller was ready";
  } catch (const invalid_operation& e) {
    EXPECT_EQ(e.why, "Management control service is not ready.");
    EXPECT_EQ(e.code, 1);
  }
  // The exception left the block through the borrower's destructor, so entry 0 is back and idle
  // although it never connected.
  EXPECT_EQ(pool.entries("127.0.0.1"), (std::map<std::uint64_t, bool>{{0, true}}));

  // Started on the same port, so the pool's existing entry can now reach it.
  controller c(port);
  {
    borrow b(pool, "127.0.0.1");
    // The same entry that failed before, not a new one: ensure_ready has to connect it this time.
    EXPECT_EQ(b.id, 0u);
    b.ensure_ready();
    EXPECT_TRUE(b.client()->ping());
  }
  // At least one ping from ensure_ready and one from the test itself.
  EXPECT_GE(c.handler->pings.load(), 2);

}

// Many borrowers of a small pool against a live controller (bounded; also
// run under the thread sanitizer).
TEST(pool_controller, concurrent_borrowers_share_a_small_pool) {
  const int port = free_port();
  controller c(port);
  // Three connections for eight threads, so borrowers have to wait for each other, for up to 30 s.
  connection_pool pool(port, "", L"", 30, 3);
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        // Given back at the end of each round, so no thread holds a connection while it waits for
        // another.
        borrow b(pool, "127.0.0.1");
        if (b.invoke([&] { b.client()->ping(); })) ++calls;
      }
    });
  // Sweeps run alongside the borrowing and must not disturb a connection in use.
  std::thread sweeper([&] {
    for (int i = 0; i < 20; ++i) {
      pool.drop_expired();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (auto& t : threads) t.join();
  sweeper.join();
  // 8 threads with 25 calls each: all 200 must succeed, over no more than three connections.
  EXPECT_EQ(calls.load(), 200);
  EXPECT_LE(pool.entries("127.0.0.1").size(), 3u);
}

}  // namespace
