// The connection base: connect, disconnect, close and ensure_open on a
// scripted transport, and the retry wrappers driven through the table of
// failures (attempts, pauses, the transport's state, the log lines).
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/connections/service_op.hpp"
#include "connection_test_support.hpp"
#include "quill_types.h"

namespace {

using namespace cloud::quill;
using apache::thrift::TApplicationException;
using apache::thrift::transport::TTransportException;
using connection_test::captured_log;
using connection_test::instant_clock;
using connection_test::scripted_transport;

// Stands for a generated client: only get_service_info is asked of it.
struct fake_client {
  // By default the peer answers successfully, so tests that don't care about the answer need no
  // setup. Others replace this function to count requests or to throw in place of a reply.
  std::function<void(service_info&)> answer = [](service_info& r) { r.id = "peer"; };
  int calls = 0;
  void get_service_info(service_info& r) {
    // Counted before the answer runs, so a request whose answer throws is counted too.
    ++calls;
    answer(r);
  }
};

// open() only installs the prepared socket and client and leaves the socket itself closed. After
// it a test has a transport that is not yet connected, and it sets socket->open_ when it wants to
// start from a live stream.
class test_connection : public op_base<fake_client> {
 public:
  test_connection() : op_base<fake_client>(600) {}
  bool open() override {
    transport_ = socket;
    client_ = fake;
    return true;
  }
  // Shared ownership lets these two outlive close(), which drops the connection's own pointers. A
  // test can still read the counters afterwards, and a second open() installs the same objects
  // with their counts kept.
  std::shared_ptr<scripted_transport> socket = std::make_shared<scripted_transport>();
  std::shared_ptr<fake_client> fake = std::make_shared<fake_client>();
};

// Member order matters: the clock is built before the object that installs it, and the connection
// comes last. Destruction runs the other way, so the connection goes while the fake clock is still
// in place, and the clock goes after nothing uses it.
struct connection_fixture : ::testing::Test {
  instant_clock clock;
  platform::scoped_clock use{clock};
  test_connection c;
};

using connect_test = connection_fixture;

// Without open() there is no transport, so connect() gives up before its retry loop: no retry
// line, no pause, no request.
TEST_F(connect_test, never_opened_fails_at_once) {
  captured_log log(0);
  EXPECT_FALSE(c.connect());
  EXPECT_FALSE(c.disconnect());
  EXPECT_EQ(log.count("Retry count"), 0);
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_EQ(c.fake->calls, 0);
}

// The socket already counts as open, so connect() skips opening it and goes straight to the
// service request. What the peer fills in must end up in the connection's own service_info.
TEST_F(connect_test, open_transport_asks_once_and_refreshes_service_info) {
  c.open();
  c.socket->open_ = true;
  c.fake->answer = [](service_info& r) { r.id = "fresh"; };
  EXPECT_TRUE(c.connect());
  EXPECT_EQ(c.fake->calls, 1);
  EXPECT_EQ(c.service_info.id, "fresh");
  EXPECT_EQ(c.socket->opens, 0);
}

// connect() makes three attempts by default and pauses only between them, which gives two pauses
// of 1000 ms and the countdown lines (1) and (0). The invoke wrappers differ: they pause after the
// last attempt as well.
TEST_F(connect_test, three_failures_give_two_retry_lines_even_at_level_zero) {
  captured_log log(0);
  c.open();
  // Each attempt to open takes one queued failure, and an empty queue lets the opening succeed.
  // Three entries are therefore needed to exhaust all attempts.
  for (int i = 0; i < 3; ++i)
    c.socket->open_failures.push_back([] { throw TTransportException(TTransportException::NOT_OPEN, "refused"); });
  EXPECT_FALSE(c.connect());
  EXPECT_EQ(c.socket->opens, 3);
  EXPECT_EQ(log.count("Retry count (1)"), 1);
  EXPECT_EQ(log.count("Retry count (0)"), 1);
  EXPECT_EQ(clock.sleeps(), (std::vector<std::uint64_t>{1000, 1000}));
  EXPECT_FALSE(c.socket->isOpen());
  EXPECT_TRUE(c.transport()) << "the transport stays for a later connect";
  // Only the last failure is an error line.
  EXPECT_EQ(log.count("refused"), 0) << "level 0 hides the error line";
}

TEST_F(connect_test, only_the_last_failure_is_an_error) {
  captured_log log(1);
  c.open();
  for (int i = 0; i < 3; ++i)
    c.socket->open_failures.push_back([] { throw std::runtime_error("boom"); });
  EXPECT_FALSE(c.connect());
  // letters() yields one letter per matching line, so "E" also proves that the two earlier
  // failures left no line at this level. A foreign exception is found under "Unknown exception"
  // here.
  EXPECT_EQ(log.letters("Unknown exception"), "E");
}

TEST_F(connect_test, retry_after_waits_its_delay_without_closing) {
  captured_log log(0);
  c.open();
  c.socket->open_ = true;
  int calls = 0;
  // Only the first request is answered busy. The delay is in seconds, so 7 becomes a pause of 7000
  // ms, and it replaces the usual 1000 ms pause instead of adding to it.
  c.fake->answer = [&](service_info& r) {
    if (++calls == 1) throw TTransportRetryAfterException("busy", 7);
    r.id = "ok";
  };
  EXPECT_TRUE(c.connect());
  EXPECT_EQ(clock.sleeps(), (std::vector<std::uint64_t>{7000}));
  EXPECT_EQ(log.count("Retry count"), 0);
  EXPECT_EQ(c.socket->closes, 0);
}

// A peer busy on every attempt: each delay is waited, also after the last
// attempt; only the busy answers before the last are error lines; the
// transport stays open and no retry line is written.
TEST_F(connect_test, busy_on_every_attempt_waits_each_delay_then_fails) {
  captured_log log(1);
  c.open();
  c.socket->open_ = true;
  int calls = 0;
  // The number in the text tells the three answers apart, so the checks below can single out the
  // last one.
  c.fake->answer = [&](service_info&) {
    ++calls;
    throw TTransportRetryAfterException("busy answer " + std::to_string(calls), 3);
  };
  EXPECT_FALSE(c.connect());
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(clock.sleeps(), (std::vector<std::uint64_t>{3000, 3000, 3000}));
  EXPECT_EQ(log.letters("busy answer"), "EE");
  EXPECT_EQ(log.count("busy answer 3"), 0) << "the last busy answer is written at the info level";
  EXPECT_EQ(log.count("Retry count"), 0);
  EXPECT_EQ(c.socket->closes, 0);
}

// The client program connects with two attempts, and a busy answer is a
// failure like any other: no wait for its delay, the transport is closed.
TEST_F(connect_test, the_client_program_makes_two_attempts_and_knows_no_busy_answer) {
  // Has to stand before the loop, because each row's connection is built and used under this form.
  connection_test::client_program_form form;
  struct row {
    const char* name;
    std::function<void()> failure;
  };
  const row rows[] = {
      {"refused", [] { throw TTransportException(TTransportException::NOT_OPEN, "refused"); }},
      {"busy", [] { throw TTransportRetryAfterException("busy", 7); }},
  };
  for (const auto& r : rows) {
    captured_log log(1);
    // Hides the fixture's connection, so that the open and close counts start at zero for each
    // row.
    test_connection c;
    c.open();
    c.socket->open_ = true;
    int calls = 0;
    c.fake->answer = [&](service_info&) {
      ++calls;
      r.failure();
    };
    // The clock is shared by both rows, so pauses are measured as growth from here. One is
    // expected: two attempts have a single gap between them.
    const std::size_t before = clock.sleeps().size();
    EXPECT_FALSE(c.connect()) << r.name;
    EXPECT_EQ(calls, 2) << r.name;
    EXPECT_EQ(log.count("Retry count (1)"), 1) << r.name;
    EXPECT_EQ(log.count("Retry count (0)"), 0) << r.name;
    EXPECT_EQ(clock.sleeps().size() - before, 1u) << r.name;
    EXPECT_EQ(clock.sleeps().back(), 1000u) << r.name;
    // Both attempts close the transport. The second can still reach the peer because it reopens
    // the socket first, which succeeds as no opening failure is queued.
    EXPECT_EQ(c.socket->closes, 2) << r.name;
    // The row's name doubles as the search text, so it must stay equal to the message its
    // exception carries.
    EXPECT_EQ(log.count(r.name), 1) << r.name << ": only the last failure is an error";
  }
}

// The condition holds from the start, yet after the refused opening connect() goes on to a second
// one. Only the invoke wrappers heed stop conditions.
TEST_F(connect_test, stop_condition_does_not_stop_connect) {
  c.add_stop_condition([] { return true; });
  c.open();
  c.socket->open_failures.push_back([] { throw TTransportException("refused"); });
  EXPECT_TRUE(c.connect());
  EXPECT_EQ(c.socket->opens, 2);
}

TEST_F(connect_test, disconnect_close_and_ensure_open) {
  c.open();
  // A transport that exists but is closed counts as success; a missing transport, as in the
  // never-opened case, gives false.
  EXPECT_TRUE(c.disconnect()) << "already closed";
  c.socket->open_ = true;
  EXPECT_TRUE(c.disconnect());
  EXPECT_EQ(c.socket->closes, 1);
  c.ensure_open();
  EXPECT_TRUE(c.socket->isOpen());

  // Unlike disconnect(), close() gives up both the client and the transport, so connect() fails
  // from here until open() is called again.
  c.close();
  EXPECT_EQ(c.client(), nullptr);
  EXPECT_FALSE(c.transport());
  c.close();  // twice is harmless
  EXPECT_FALSE(c.connect());
  try {
    c.ensure_open();
    FAIL() << "ensure_open without a transport";
  } catch (const TTransportException& e) {
    EXPECT_EQ(e.getType(), TTransportException::NOT_OPEN);
  }
  c.close_transport();  // harmless too
}

TEST_F(connect_test, close_passes_foreign_failures_but_swallows_the_librarys) {
  c.open();
  c.socket->open_ = true;
  c.socket->close_failure = [] { throw TTransportException("close failed"); };
  EXPECT_NO_THROW(c.close());
  // close() released the transport even though closing it threw, so it has to be installed again
  // before the second half.
  c.open();
  c.socket->open_ = true;
  c.socket->close_failure = [] { throw std::runtime_error("odd"); };
  EXPECT_THROW(c.close(), std::runtime_error);
}

// The retry wrappers.
using retry_test = connection_fixture;

// Fills two fields with recognisable values, so a test can see whether the exception reached the
// caller's slot whole or a stale one was cleared.
invalid_operation failure(const std::string& why) {
  invalid_operation e;
  e.why = why;
  e.code = 5;
  return e;
}

// The socket starts closed and ends open: the wrapper opens it by itself before the first call.
// Level 4 would show the info lines too, so an empty log means that success writes nothing.
TEST_F(retry_test, first_attempt_success_needs_no_pause) {
  captured_log log(4);
  c.open();
  int calls = 0;
  EXPECT_TRUE(c.invoke([&] { ++calls; }));
  EXPECT_FALSE(c.invoke_bool([&] { return false; })) << "the call's own false";
  EXPECT_TRUE(c.invoke_bool([&] { return true; }));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(c.socket->isOpen());
}

TEST_F(retry_test, boolean_false_is_not_retried_and_leaves_default_slots) {
  c.open();
  // Both slots are filled beforehand to show that the wrapper resets them even when no exception
  // occurs. Otherwise a caller could take an old error for the reason behind the false result.
  invalid_operation ouch = failure("stale");
  TTransportException error(TTransportException::TIMED_OUT, "stale");
  int calls = 0;
  EXPECT_FALSE(c.invoke_bool_with_retry([&] { return ++calls, false; }, ouch, error));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ouch, invalid_operation());
  EXPECT_EQ(error.getType(), TTransportException::UNKNOWN);
  EXPECT_STREQ(error.what(), TTransportException().what());
}

TEST_F(retry_test, invalid_operation_ends_at_once_and_keeps_the_stream) {
  captured_log log(1);
  c.open();
  invalid_operation ouch;
  TTransportException error;
  int calls = 0;
  // Three attempts are allowed but one is made, since invalid_operation is treated as the peer's
  // answer and not as a broken connection. That is also why the stream stays open and no pause
  // follows.
  EXPECT_FALSE(c.invoke_with_retry([&] { ++calls, throw failure("Job \"x\" is not found."); }, ouch, error, 3));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ouch.why, "Job \"x\" is not found.");
  EXPECT_EQ(ouch.code, 5);
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_EQ(log.letters("is not found"), "E");
  EXPECT_TRUE(c.socket->isOpen());
  EXPECT_EQ(c.socket->closes, 0);
}

// One row per failure kind: what the wrapper does to the transport, what it
// hands back, what it logs.
struct failure_row {
  const char* name;
  std::function<void()> fail;
  // The type expected in the transport slot. Failures that are not transport exceptions leave the
  // slot at its default, which is UNKNOWN.
  TTransportException::TTransportExceptionType slot_type;
  // Searched for in the log, and for transport failures also expected as the slot's message.
  const char* text;
};

TEST_F(retry_test, every_failure_drops_the_stream_pauses_and_retries) {
  const std::vector<failure_row> rows = {
      {"transport", [] { throw TTransportException(TTransportException::END_OF_FILE, "peer gone"); },
       TTransportException::END_OF_FILE, "peer gone"},
      // A time-out is dropped too: the late reply must never be read as the
      // answer to the next attempt.
      {"time-out", [] { throw TTransportException(TTransportException::TIMED_OUT, "recv timed out"); },
       TTransportException::TIMED_OUT, "recv timed out"},
      {"retry-after", [] { throw TTransportRetryAfterException("busy", 30); }, TTransportException::INTERNAL_ERROR,
       "busy"},
      {"application", [] { throw TApplicationException("get_cloud_info failed: unknown result"); },
       TTransportException::UNKNOWN, "get_cloud_info failed: unknown result"},
      {"idl exception", [] { throw snapshot_taking(); }, TTransportException::UNKNOWN, "snapshot_taking"},
      {"foreign", [] { throw std::runtime_error("odd"); }, TTransportException::UNKNOWN, "Unknown exception"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row installs its own clock, so its pause list can be compared exactly.
    instant_clock row_clock;
    platform::scoped_clock row_use(row_clock);
    captured_log log(1);
    test_connection t;
    t.open();
    invalid_operation ouch;
    TTransportException error;
    int calls = 0;
    // No attempt count is given, so the default of two applies.
    EXPECT_FALSE(t.invoke_with_retry([&] { ++calls, row.fail(); }, ouch, error));
    EXPECT_EQ(calls, 2);
    // Every attempt opens the socket, fails and closes it again, hence two of each and a closed
    // socket at the end.
    EXPECT_EQ(t.socket->closes, 2);
    EXPECT_EQ(t.socket->opens, 2) << "each attempt reopens";
    EXPECT_FALSE(t.socket->isOpen());
    EXPECT_EQ(row_clock.sleeps(), (std::vector<std::uint64_t>{1000, 1000})) << "the retry-after delay is not used";
    EXPECT_EQ(error.getType(), row.slot_type);
    if (row.slot_type != TTransportException::UNKNOWN || std::string(row.name) == "retry-after") {
      EXPECT_STREQ(error.what(), row.text);
    } else {
      EXPECT_STREQ(error.what(), TTransportException().what());
    }
    EXPECT_EQ(ouch, invalid_operation());
    EXPECT_EQ(log.letters(row.text), "E") << "the first attempt's line is at level 4";
  }
}

TEST_F(retry_test, last_attempt_decides_the_slots) {
  c.open();
  invalid_operation ouch;
  TTransportException error;
  int calls = 0;
  EXPECT_FALSE(c.invoke_with_retry(
      [&] {
        // The first attempt would leave END_OF_FILE in the slot. The second fails with an
        // application exception, so finding UNKNOWN afterwards proves that the slots are cleared
        // for each attempt.
        if (++calls == 1) throw TTransportException(TTransportException::END_OF_FILE, "gone");
        throw TApplicationException("bad");
      },
      ouch, error));
  EXPECT_EQ(error.getType(), TTransportException::UNKNOWN);
}

TEST_F(retry_test, three_attempts_log_info_info_error) {
  captured_log log(4);
  c.open();
  int calls = 0;
  EXPECT_FALSE(c.invoke([&] { throw TTransportException("down " + std::to_string(++calls)); }, 3));
  // Level 4 makes the info lines visible: the attempts that are followed by another are "I", the
  // last is "E". Three pauses for three attempts confirm the one after the final failure.
  EXPECT_EQ(log.letters("down"), "IIE");
  EXPECT_EQ(clock.sleeps().size(), 3u);
}

// Stop conditions are asked only between attempts, so with a single attempt there is no moment to
// ask. The pause and the closing of the transport still happen.
TEST_F(retry_test, one_attempt_pauses_once_and_never_asks_the_stop_signal) {
  captured_log log(1);
  c.open();
  int asked = 0;
  c.add_stop_condition([&] { return ++asked, false; });
  TTransportException error;
  EXPECT_FALSE(c.invoke_bool([]() -> bool { throw TTransportException("down"); }, error, 1));
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(clock.sleeps().size(), 1u);
  EXPECT_EQ(log.letters("down"), "E");
  EXPECT_FALSE(c.socket->isOpen());
}

TEST_F(retry_test, stop_signal_ends_after_the_first_failure) {
  captured_log log(1);
  c.open();
  // One condition that holds is enough to stop, even if another one, added earlier, does not.
  c.add_stop_condition([] { return false; });
  c.add_stop_condition([] { return true; });
  int calls = 0;
  EXPECT_FALSE(c.invoke([&] { ++calls, throw TTransportException("down"); }, 3));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(clock.sleeps().size(), 1u);
  // The failure came on the first of three attempts and is therefore logged as info, although the
  // stop signal made it the final one.
  EXPECT_EQ(log.count("down"), 0) << "logged at level 4 only";
}

TEST_F(retry_test, unreachable_peer_counts_as_a_transport_failure) {
  c.open();
  // Two refusals match the two default attempts. Opening is part of an attempt, so the callable
  // never runs, yet the transport is closed after each failure as if the call itself had failed.
  c.socket->open_failures = {[] { throw TTransportException(TTransportException::NOT_OPEN, "refused"); },
                             [] { throw TTransportException(TTransportException::NOT_OPEN, "refused"); }};
  TTransportException error;
  int calls = 0;
  EXPECT_FALSE(c.invoke_bool([&] { return ++calls, true; }, error));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(error.getType(), TTransportException::NOT_OPEN);
  EXPECT_EQ(c.socket->closes, 2);
}

// open() was not called, so the NOT_OPEN failure of a missing transport reaches the caller through
// the slot instead of as an exception.
TEST_F(retry_test, connection_without_transport_fails_cleanly) {
  TTransportException error;
  EXPECT_FALSE(c.invoke_bool([] { return true; }, error));
  EXPECT_EQ(error.getType(), TTransportException::NOT_OPEN);
}

}  // namespace

namespace {

// A job thread connects stop conditions while the connection's thread runs
// retrying calls that ask the signal between attempts.
TEST(stop_signal, conditions_join_while_calls_retry) {
  instant_clock clock;
  platform::scoped_clock use(clock);
  test_connection c;
  c.open();
  std::atomic<bool> stop{false};
  std::thread job([&] {
    for (int i = 0; i < 200; ++i) c.add_stop_condition([&stop] { return stop.load(); });
    // Set only after all 200 conditions have joined. Until then a call may use up its three
    // attempts, later it ends after one, so the loop below can only check that each call fails.
    stop = true;
  });
  for (int i = 0; i < 200; ++i) EXPECT_FALSE(c.invoke([] { throw TTransportException("down"); }, 3));
  // Joining first makes the last check exact: every condition is registered and the flag is
  // certainly true.
  job.join();
  int calls = 0;
  EXPECT_FALSE(c.invoke([&] { ++calls, throw TTransportException("down"); }, 3));
  EXPECT_EQ(calls, 1) << "a condition that holds stops the loop after the first failure";
}

}  // namespace
