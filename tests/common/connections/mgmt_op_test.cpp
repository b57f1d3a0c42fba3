// The management connection against test consoles on loopback: host order,
// busy hosts, and the host list replaced while the connection is in use.
#include "common/connections/mgmt_op.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "log_capture.hpp"
#include "peers/test_console.hpp"
#include "connection_test_support.hpp"
#include "tessel/common/strings.hpp"
#include "test_support.hpp"

using namespace cloud::quill;
using namespace velmor_test::peers;
using apache::thrift::transport::TCurlClient;

namespace {

struct mgmt_fixture : ::testing::Test {
  velmor_test::temp_dir dir{"mgmt"};
  certificate_files certs = make_test_certificates(dir.path() / "pki");
  connection_test::instant_clock clock;
  platform::scoped_clock installed{clock};
  void SetUp() override { TCurlClient::set_ca_file(certs.ca.string()); }
  void TearDown() override { TCurlClient::set_ca_file(""); }
};

TEST_F(mgmt_fixture, settings_of_a_new_connection) {
  mgmt_op op({"a"}, "b", 0);
  EXPECT_EQ(op.path, "/mgmt/");
  EXPECT_EQ(op.timeout, 300);
  EXPECT_TRUE(op.use_curl);
  EXPECT_EQ(op.send_limit, 0);
  EXPECT_EQ(&op.current_host, &op.host);
  EXPECT_EQ(op.client(), nullptr);
}

TEST_F(mgmt_fixture, empty_entries_are_skipped_and_the_answering_host_is_kept) {
  test_console b(certs);
  std::string current;
  mgmt_op op({"", b.host()}, std::ref(current), 0);
  ASSERT_TRUE(op.open());
  EXPECT_EQ(current, b.host());
  EXPECT_EQ(op.service_info.id, "test-console");
  auto curl = op.curl_transport;
  // Open on a connection that has its chain only reconnects.
  ASSERT_TRUE(op.open());
  EXPECT_EQ(op.curl_transport, curl);
  op.close();
  EXPECT_EQ(op.curl_transport, nullptr);
  EXPECT_EQ(op.client(), nullptr);
}

TEST_F(mgmt_fixture, current_host_is_tried_first_and_fallback_updates_the_member) {
  test_console a(certs);
  test_console b(certs);
  mgmt_op op({b.host()}, a.host(), 0);
  ASSERT_TRUE(op.open());
  EXPECT_EQ(a.requests().size(), 1u);
  EXPECT_EQ(b.requests().size(), 0u);
  op.close();
  a.stop();  // A goes away: the list is used, and the member follows
  ASSERT_TRUE(op.open());
  EXPECT_EQ(op.host, b.host());
  EXPECT_EQ(b.requests().size(), 1u);
}

// A console that answers busy four times, a second one that answers, and
// an op that starts at the busy one.
struct busy_then_next {
  explicit busy_then_next(const certificate_files& certs) : a(certs), b(certs) { a.answer_status(429, 4); }
  test_console a;
  test_console b;
  std::string current{a.host()};
  mgmt_op op{{b.host()}, std::ref(current), 0};
  // Opens, ending at the second console after asking it once; gives how
  // often the busy one was asked.
  std::size_t open_at_the_next() {
    EXPECT_TRUE(op.open());
    EXPECT_EQ(b.requests().size(), 1u);
    EXPECT_EQ(current, b.host());
    return a.requests().size();
  }
};

TEST_F(mgmt_fixture, busy_host_is_tried_four_times_then_the_next) {
  velmor_test::log_capture log(4);
  busy_then_next consoles(certs);
  EXPECT_EQ(consoles.open_at_the_next(), 4u);
  // Four waits of 1 to 5 s each, on the clock.
  auto delays = clock.sleeps();
  ASSERT_EQ(delays.size(), 4u);
  for (auto d : delays) {
    EXPECT_GE(d, 1000u);
    EXPECT_LE(d, 5000u);
  }
  EXPECT_EQ(log.count(L"failed: 429 (delay"), 4u);
}

// Of the busy answers of one host only the last is a warning; the others
// are written at the info level alone.
TEST_F(mgmt_fixture, only_the_last_busy_answer_of_a_host_is_a_warning) {
  velmor_test::log_capture log(2);
  busy_then_next consoles(certs);
  EXPECT_EQ(consoles.open_at_the_next(), 4u);
  EXPECT_EQ(log.count(L"failed: 429 (delay"), 1u);
}

// The client program tries a busy host once, without waiting, then the next.
TEST_F(mgmt_fixture, the_client_program_tries_a_busy_host_once) {
  connection_test::client_program_form form;
  velmor_test::log_capture log(4);
  busy_then_next consoles(certs);
  EXPECT_EQ(consoles.open_at_the_next(), 1u);
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_EQ(log.count(L"TExceptioin: flush to https://" + tessel::from_utf8(consoles.a.host()) + L"/mgmt/ failed: 429"), 1u);
  EXPECT_EQ(log.count(L"(delay"), 0u);
}

TEST_F(mgmt_fixture, every_host_failing_gives_false_with_a_line_each) {
  velmor_test::log_capture log(1);
  test_console a(certs);
  a.answer_status(500);
  mgmt_op op({"127.0.0.1:1"}, a.host(), 0);
  EXPECT_FALSE(op.open());
  EXPECT_EQ(op.transport(), nullptr);
  EXPECT_EQ(log.count(L"TExceptioin: "), 2u);
}

// The table of host list announcements.
TEST_F(mgmt_fixture, update_hosts_table) {
  test_console a(certs);
  test_console b(certs);
  test_console c(certs);
  struct row {
    const char* what;
    std::function<void(mgmt_op&)> announce;
    bool rebuilt;
  };
  const std::vector<std::string> list{b.host()};
  const std::vector<row> rows = {
      {"same list, port and flag", [&](mgmt_op& op) { op.update_hosts(list, 0, true); }, false},
      {"changed list", [&](mgmt_op& op) { op.update_hosts({c.host()}, 0, true); }, true},
      {"changed, then empty",
       [&](mgmt_op& op) {
         op.update_hosts({c.host()}, 0, true);
         op.update_hosts({}, 0, true);
       },
       false},
      {"changed, then the same again",
       [&](mgmt_op& op) {
         op.update_hosts({c.host()}, 0, true);
         op.update_hosts(list, 0, true);
       },
       false},
      {"same hosts, other port", [&](mgmt_op& op) { op.update_hosts(list, 443, true); }, true},
      {"same hosts, other transport", [&](mgmt_op& op) { op.update_hosts(list, 0, false); }, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    mgmt_op op(list, a.host(), 0);
    ASSERT_TRUE(op.open());
    auto before = op.curl_transport;
    auto a_requests = a.requests().size();
    r.announce(op);
    // An announcement changes nothing until the next open.
    EXPECT_EQ(op.hosts, list);
    ASSERT_TRUE(op.open());
    if (r.what == std::string("changed list")) {
      EXPECT_EQ(op.hosts, std::vector<std::string>{c.host()});
    }
    if (r.rebuilt) {
      EXPECT_NE(op.curl_transport, before);
      // The current host is tried before the new list, and answers.
      EXPECT_EQ(a.requests().size(), a_requests + 1);
      EXPECT_EQ(op.host, a.host());
    } else {
      EXPECT_EQ(op.curl_transport, before);
      EXPECT_EQ(op.hosts, list);
    }
  }
}

TEST_F(mgmt_fixture, announced_list_is_used_when_the_current_host_is_gone) {
  test_console a(certs);
  test_console c(certs);
  mgmt_op op({"127.0.0.1:1"}, a.host(), 0);
  ASSERT_TRUE(op.open());
  op.update_hosts({c.host()}, 0, true);
  a.stop();
  ASSERT_TRUE(op.open());
  EXPECT_EQ(op.host, c.host());
}

// Announcements from other threads while the owner opens and closes: the
// list is compared and handed over under the lock only.
TEST_F(mgmt_fixture, announcements_race_with_open) {
  test_console a(certs);
  mgmt_op op({"127.0.0.1:1"}, a.host(), 0);
  std::atomic<bool> done{false};
  std::vector<std::thread> announcers;
  for (int t = 0; t < 3; ++t)
    announcers.emplace_back([&, t] {
      for (int i = 0; !done; ++i)
        op.update_hosts({"127.0.0." + std::to_string(t + 2) + ":1", "127.0.0.1:" + std::to_string(i % 7 + 1)}, i % 2, true);
    });
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(op.open());
    if (i % 3 == 0) op.close();
  }
  done = true;
  for (auto& t : announcers) t.join();
  EXPECT_EQ(op.host, a.host());
}

}  // namespace
