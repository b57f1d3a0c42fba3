// State reports to the console and the snapshot and checkpoint requests,
// on the fake clock.
#include <gtest/gtest.h>

#include <future>

#include "job_test_support.hpp"
#include "tessel/common/fake_time.hpp"

namespace {

using namespace jobs_test;
using boost::posix_time::seconds;
using velmor_test::at;

class job_reports : public ::testing::Test {
 protected:
  std::shared_ptr<probe_job> make_job(quill::job_type::type type) {
    auto job = std::make_shared<probe_job>(&owner, "3f2504e0-4f89-11d3-9a0c-0305e82c3301", detail_of(type));
    link = std::make_shared<fake_link>(owner.console);
    set_link(*job, link);
    return job;
  }
  static void set_link(probe_job& job, std::shared_ptr<fake_link> l) { job.set_link_for_test(std::move(l)); }
  // Fake seconds since the test began.
  long elapsed() { return (tessel::universal_time_now() - start).total_seconds(); }

  velmor_test::fake_time clock{"2024-04-10 09:00:00"};
  boost::posix_time::ptime start = at("2024-04-10 09:00:00");
  program_folder folder;
  fake_owner owner;
  std::shared_ptr<fake_link> link;
};

TEST_F(job_reports, speed_of_reading_reports) {
  clock_pump pump(clock.clock);
  auto job = make_job(quill::job_type::physical_reading_job);
  job->set_created_for_test();  // created and last reported now
  clock.advance(seconds(10));
  job->transferred = 1000;
  ASSERT_TRUE(job->update());
  job->transferred = 1500;
  clock.advance(boost::posix_time::milliseconds(500));
  ASSERT_TRUE(job->update());  // less than a second later: no speed (and no division by no time)
  clock.advance(seconds(5));
  job->transferred = 200;  // a disk left the detail: counted from 0
  ASSERT_TRUE(job->update());
  auto reports = owner.console->reading_reports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].speed, 100);
  EXPECT_EQ(reports[1].speed, 0);
  EXPECT_EQ(reports[2].speed, 40);
  EXPECT_EQ(reports[0].updated_time, "2024-Apr-10 09:00:10");
  EXPECT_EQ(owner.console->arguments()[0], "update_reading_job_state(machine-1,3f2504e0-4f89-11d3-9a0c-0305e82c3301)");
}

TEST_F(job_reports, unreachable_console_then_one_report_of_the_whole_span) {
  clock_pump pump(clock.clock);
  auto job = make_job(quill::job_type::recovery_job);
  job->set_created_for_test();
  job->record_message(4, "first");
  link->reachable = false;
  EXPECT_FALSE(job->update());
  EXPECT_EQ(link->opens, 4);
  EXPECT_GE(elapsed(), 20);
  job->record_message(4, "second");
  link->reachable = true;
  ASSERT_TRUE(job->update());
  EXPECT_EQ(owner.console->count("update_recovery_job_state"), 1u);
  job->record_message(4, "third");
  ASSERT_TRUE(job->update());
  EXPECT_EQ(owner.console->count("update_recovery_job_state"), 2u);
}

TEST_F(job_reports, retry_after_and_failures) {
  clock_pump pump(clock.clock);
  auto job = make_job(quill::job_type::recovery_job);
  owner.console->script("update_recovery_job_state",
                        [] () -> bool { throw apache::thrift::transport::TTransportRetryAfterException("come back later", 12u); });
  ASSERT_TRUE(job->update());
  EXPECT_GE(elapsed(), 12);
  EXPECT_LT(elapsed(), 17);  // no 5-second pause after a retry-after

  // A transport error disconnects; any other error does not.
  owner.console->script("update_recovery_job_state", []() -> bool {
    throw apache::thrift::transport::TTransportException("reset");
  });
  owner.console->script("update_recovery_job_state", []() -> bool { throw quill::invalid_operation(); });
  ASSERT_TRUE(job->update());
  EXPECT_EQ(link->disconnects, 1);
}

TEST_F(job_reports, canceling_ends_a_retry_after_wait_and_a_canceled_job_makes_no_attempt) {
  clock_pump pump(clock.clock);
  auto job = make_job(quill::job_type::recovery_job);
  probe_job* raw = job.get();
  owner.console->script("update_recovery_job_state", [raw]() -> bool {
    raw->canceled = true;
    throw apache::thrift::transport::TTransportRetryAfterException("busy", 600u);
  });
  EXPECT_FALSE(job->update());
  EXPECT_LE(elapsed(), 5);
  int opens = link->opens;
  EXPECT_FALSE(job->update());
  EXPECT_EQ(link->opens, opens);
}

TEST_F(job_reports, status_updater_reports_every_fifteen_seconds_and_once_more_at_the_end) {
  auto job = make_job(quill::job_type::recovery_job);
  job->start_status_updater();
  ASSERT_TRUE(clock.clock.wait_for_blocked(1));
  clock.advance(seconds(15));
  for (int i = 0; i < 1000 && owner.console->count("update_recovery_job_state") < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(owner.console->count("update_recovery_job_state"), 1u);
  // Reports from another thread meanwhile are serialised with the loop's.
  std::thread other([&] {
    for (int i = 0; i < 20; ++i) job->update();
  });
  other.join();
  job->stop_status_updater();
  EXPECT_EQ(owner.console->count("update_recovery_job_state"), 22u);
}

// The reporter flushes the file system (a syncfs, slow on a busy disk)
// without the report lock: an update from another thread meanwhile is made
// at once, and a stop asked during the flush still gets its last report.
TEST_F(job_reports, a_slow_flush_of_the_status_updater_holds_back_no_update_and_the_stop_is_kept) {
  auto job = make_job(quill::job_type::recovery_job);
  std::mutex m;
  std::condition_variable cv;
  bool flushing = false, released = false;
  int flushes = 0;
  job->on_flush = [&] {
    std::unique_lock lk(m);
    ++flushes;
    flushing = true;
    cv.notify_all();
    cv.wait(lk, [&] { return released; });
  };
  auto release = [&] {
    std::lock_guard g(m);
    released = true;
    cv.notify_all();
  };
  job->start_status_updater();
  ASSERT_TRUE(clock.clock.wait_for_blocked(1));
  clock.advance(seconds(15));
  {
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return flushing; }));
  }
  auto update = std::async(std::launch::async, [&] { return job->update(); });
  const bool updated = update.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  auto stop = std::async(std::launch::async, [&] { job->stop_status_updater(); });
  // The stop's flag is set and its wake-up given while the loop flushes.
  for (int i = 0; i < 200 && !job->stop_flag_for_test(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(job->stop_flag_for_test());
  release();
  EXPECT_TRUE(updated) << "update() waited for the flush";
  EXPECT_TRUE(update.get());
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the stop was lost";
  EXPECT_EQ(flushes, 2);
  // The loop's, the update's and the one after the stop.
  EXPECT_EQ(owner.console->count("update_recovery_job_state"), 3u);
}

// Stops that land anywhere in the loop's turn (before, in and after the
// flush) all end it after one report made since, each report flushed.
TEST_F(job_reports, a_stop_at_any_point_of_the_updaters_turn_ends_it) {
  auto job = make_job(quill::job_type::recovery_job);
  std::atomic<int> flushes{0};
  std::atomic<int> pause_us{0};
  job->on_flush = [&] {
    ++flushes;
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us.load()));
  };
  for (int turn = 0; turn < 60; ++turn) {
    pause_us = turn % 4 * 150;
    job->start_status_updater();
    ASSERT_TRUE(clock.clock.wait_for_blocked(1));
    clock.advance(seconds(15));
    std::this_thread::sleep_for(std::chrono::microseconds(turn % 7 * 100));
    auto stop = std::async(std::launch::async, [&] { job->stop_status_updater(); });
    if (stop.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // A lost stop: the loop waits for a turn the clock never gives.
      clock.advance(seconds(15));
      FAIL() << "the stop of turn " << turn << " was lost";
    }
  }
  const std::size_t reports = owner.console->count("update_recovery_job_state");
  EXPECT_EQ(static_cast<std::size_t>(flushes.load()), reports);
  EXPECT_GE(reports, 60u);
  EXPECT_LE(reports, 120u);
}

TEST_F(job_reports, snapshot_requests_retry_four_times_and_a_false_answer_is_final) {
  clock_pump pump(clock.clock);
  auto job = make_job(quill::job_type::recovery_job);
  link->reachable = false;
  EXPECT_FALSE(job->take_snapshot("snap"));
  EXPECT_EQ(link->opens, 4);
  EXPECT_GE(elapsed(), 20);
  link->reachable = true;

  owner.console->script("take_snapshots", [] { return false; });
  EXPECT_FALSE(job->take_snapshot("snap"));
  EXPECT_EQ(owner.console->count("take_snapshots"), 1u);

  // Canceled between attempts: no further attempt; a discard keeps trying.
  probe_job* raw = job.get();
  owner.console->script("take_snapshots", [raw]() -> bool {
    raw->canceled = true;
    throw quill::invalid_operation();
  });
  EXPECT_FALSE(job->take_snapshot("snap"));
  EXPECT_EQ(owner.console->count("take_snapshots"), 2u);
  for (int i = 0; i < 3; ++i)
    owner.console->script("discard_snapshots", []() -> bool { throw quill::invalid_operation(); });
  EXPECT_TRUE(job->discard_snapshot("snap"));
  EXPECT_EQ(owner.console->count("discard_snapshots"), 4u);
}

TEST_F(job_reports, retry_after_of_twelve_seconds_then_at_once) {
  clock_pump pump(clock.clock);
  auto job = make_job(quill::job_type::recovery_job);
  owner.console->script("check_snapshots", []() -> bool { throw apache::thrift::transport::TTransportRetryAfterException("later", 12u); });
  EXPECT_TRUE(job->is_snapshot_ready("s1"));
  EXPECT_GE(elapsed(), 12);
  EXPECT_LT(elapsed(), 17);
}

TEST_F(job_reports, sessions_of_the_requests_and_close_falls_back_to_discard) {
  clock_pump pump(clock.clock);
  auto script = make_job(quill::job_type::script_job);
  script->is_snapshot_ready("s1");
  auto writing = make_job(quill::job_type::writing_job);
  writing->is_snapshot_ready("s2");
  owner.console->script("close_snapshots", [] { return false; });
  owner.console->script("discard_snapshots", [] { return true; });
  EXPECT_TRUE(writing->close_snapshot("s3", 2));
  EXPECT_TRUE(writing->create_checkpoint(std::string("nightly")));
  EXPECT_TRUE(writing->create_checkpoint(server::snapshot_ref{"s4"}));
  EXPECT_EQ(owner.console->arguments(),
            (std::vector<std::string>{"check_snapshots(,s1)", "check_snapshots(machine-1,s2)",
                                      "close_snapshots(machine-1,s3,2)", "discard_snapshots(machine-1,s3)",
                                      "create_checkpoint_ex(machine-1,3f2504e0-4f89-11d3-9a0c-0305e82c3301,nightly)",
                                      "create_checkpoint(machine-1,s4)"}));
}

}  // namespace
