// Which served connection gives way to a newcomer at a listener's bound:
// connections over socket pairs, each idle past a second (waiting on its
// peer) or busy answering a call, entered in order; a connection cut shows
// as the end of its pair's other side.
#include "common/services/serving_connections.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using cloud::quill::connection_activity;
using cloud::quill::serving_connections;

enum class doing { idle, busy };

struct connection_spec {
  const char* network;
  doing what;
};

struct row {
  const char* what;
  std::vector<connection_spec> held;  // oldest first
  const char* newcomer;               // its /24
  std::vector<int> cuts;              // of successive calls: the connection cut (-1: none gives way)
};

// One row's listener and its connections.
struct listener {
  std::shared_ptr<serving_connections> serving = std::make_shared<serving_connections>(1000, nullptr);
  std::vector<int> far_ends;
  std::vector<std::shared_ptr<void>> tickets;
  ~listener() {
    tickets.clear();
    for (int fd : far_ends) ::close(fd);
  }
  void enter(const connection_spec& c) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    auto activity = std::make_shared<connection_activity>();
    if (c.what == doing::busy) activity->answering();
    tickets.push_back(serving->enter(pair[0], c.network, activity));
    // (the listener keeps a copy of the descriptor: the test's may go)
    ::close(pair[0]);
    far_ends.push_back(pair[1]);
  }
  // The connections cut so far.
  std::vector<bool> cut() const {
    std::vector<bool> out;
    for (int fd : far_ends) {
      pollfd p{fd, POLLIN, 0};
      char c;
      out.push_back(::poll(&p, 1, 0) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT) == 0);
    }
    return out;
  }
};

// The newcomer takes the place of the oldest waiting connection of the /24
// that holds the most waiting ones, whatever busy connections another holds;
// of /24s with as many waiting, the one whose oldest waiting connection came
// first, wherever it sorts; never its own /24's nor one of a /24 that holds
// no more connections than its own.
TEST(serving_connections, a_newcomer_takes_the_place_of_the_oldest_of_the_24_that_waits_with_the_most) {
  const auto idle = doing::idle, busy = doing::busy;
  const row rows[] = {
      {"a busy /24 holds the most",
       {{"127.0.1.*", busy}, {"127.0.1.*", busy}, {"127.0.1.*", busy}, {"127.0.2.*", idle}, {"127.0.3.*", idle}},
       "127.0.0.*",
       {3, 4, -1}},
      {"one /24 waits with more, then they tie",
       {{"127.0.2.*", idle}, {"127.0.3.*", idle}, {"127.0.3.*", idle}},
       "127.0.0.*",
       {1, 0, 2, -1}},
      {"a tie goes to the older, though it sorts last",
       {{"127.0.9.*", idle}, {"127.0.1.*", idle}},
       "127.0.0.*",
       {0, 1}},
      {"a tie goes by the oldest waiting connection, not the oldest held",
       {{"127.0.1.*", busy}, {"127.0.9.*", idle}, {"127.0.1.*", idle}},
       "127.0.0.*",
       {1, 2}},
      {"its own /24 never", {{"127.0.0.*", idle}, {"127.0.0.*", idle}}, "127.0.0.*", {-1}},
      {"only a /24 that holds more than its own",
       {{"127.0.0.*", busy},
        {"127.0.0.*", busy},
        {"127.0.2.*", idle},
        {"127.0.2.*", idle},
        {"127.0.3.*", busy},
        {"127.0.3.*", idle},
        {"127.0.3.*", idle}},
       "127.0.0.*",
       {5, -1}},
      {"busy ones never", {{"127.0.1.*", busy}, {"127.0.2.*", busy}}, "127.0.0.*", {-1}},
  };
  std::vector<std::unique_ptr<listener>> listeners;
  for (const auto& r : rows) {
    listeners.push_back(std::make_unique<listener>());
    for (const auto& c : r.held) listeners.back()->enter(c);
  }
  // (waiting on its peer: idle for a second)
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const row& r = rows[i];
    listener& l = *listeners[i];
    std::vector<bool> expected(r.held.size(), false);
    for (std::size_t call = 0; call < r.cuts.size(); ++call) {
      const int cut = r.cuts[call];
      EXPECT_EQ(l.serving->give_way(r.newcomer), cut >= 0) << r.what << ", call " << call;
      if (cut >= 0) expected[static_cast<std::size_t>(cut)] = true;
      EXPECT_EQ(l.cut(), expected) << r.what << ", call " << call;
    }
  }
}

// Those cut no longer count against the bound, nor for their /24; one that
// ends (cut or not) is closed, makes room and says so, and no longer counts
// for its /24 either.
TEST(serving_connections, those_cut_and_those_ended_leave_room) {
  int rooms = 0;
  auto serving = std::make_shared<serving_connections>(2, [&rooms] { ++rooms; });
  std::vector<int> far_ends;
  std::vector<std::shared_ptr<void>> tickets;
  // (each waiting on its peer from the start: idle for a second)
  std::vector<std::shared_ptr<connection_activity>> idle(3);
  for (auto& a : idle) a = std::make_shared<connection_activity>();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto enter = [&](const char* network, std::shared_ptr<connection_activity> activity) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    tickets.push_back(serving->enter(pair[0], network, std::move(activity)));
    ::close(pair[0]);
    far_ends.push_back(pair[1]);
  };
  auto ended = [&](std::size_t i) {
    pollfd p{far_ends[i], POLLIN, 0};
    char c;
    return ::poll(&p, 1, 0) == 1 && ::recv(far_ends[i], &c, 1, MSG_DONTWAIT) == 0;
  };
  enter("127.0.1.*", idle[0]);
  enter("127.0.2.*", idle[1]);
  EXPECT_FALSE(serving->room());
  ASSERT_TRUE(serving->give_way("127.0.0.*"));
  EXPECT_TRUE(ended(0));
  EXPECT_TRUE(serving->room());
  EXPECT_EQ(serving->take_given_way(), 1);
  EXPECT_EQ(serving->take_given_way(), 0);
  EXPECT_EQ(rooms, 0);
  tickets[0].reset();  // the one cut ends
  EXPECT_EQ(rooms, 1);
  enter("127.0.3.*", idle[2]);
  EXPECT_FALSE(serving->room());
  tickets[1].reset();  // 127.0.2.* ends
  EXPECT_EQ(rooms, 2);
  EXPECT_TRUE(ended(1));
  EXPECT_TRUE(serving->room());
  auto busy = std::make_shared<connection_activity>();
  busy->answering();
  enter("127.0.4.*", busy);
  EXPECT_FALSE(serving->room());
  // 127.0.2.* holds nothing now: 127.0.3.*, which holds one, gives way to it.
  EXPECT_TRUE(serving->give_way("127.0.2.*"));
  EXPECT_TRUE(ended(2));
  serving->detach();
  tickets.clear();
  EXPECT_EQ(rooms, 2);
  for (int fd : far_ends) ::close(fd);
}

}  // namespace
