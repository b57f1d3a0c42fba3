/*
 * Checks when the scheduler starts a job's run, what it reports while the run goes on, and what it
 * leaves behind afterwards. Time comes from a fake clock that moves only when a test moves it.
 * Tests either make passes by hand through the fixture or call run() and let the pass thread make
 * them. The runs themselves happen on real worker threads, so a test holds a run open with a gate,
 * polls with a bounded wait and reads the job's counters under the job's own lock. The usual order
 * is schedule, pass, wait until the job is no longer pending, then check the counts.
 */
#include "tessel/common/scheduler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "fake_time.hpp"

namespace {

using namespace boost::posix_time;
using tessel::job;
using tessel::job_execution_context;
using tessel::trigger;
using velmor_test::at;
using velmor_test::fake_time;

// A default-constructed ptime is not_a_date_time. Passed to a trigger it means that no time is
// given.
const ptime none;

// The scheduler's threads work on their own; this waits (bounded) until
// they have reached the state a test expects.
template <class P>
bool eventually(P pred) {
  // At least 20 seconds of 1 ms sleeps before giving up, so a slow machine delays a test rather
  // than failing it.
  for (int i = 0; i < 20000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One more look, so that a state reached during the last sleep still counts.
  return pred();
}

// A latch that opens once and stays open: a wait after open() returns at once, which lets later
// runs of the same job pass straight through.
class gate {
 public:
  void open() {
    {
      std::lock_guard g(m_);
      open_ = true;
    }
    // Notified after the lock is released, so a woken thread does not run straight into a mutex
    // that is still held.
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock g(m_);
    // The predicate covers both a spurious wakeup and a gate that was opened before the wait
    // began.
    cv_.wait(g, [this] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Counts what the scheduler does to it and can be held in the middle of a run. The counters behind
// m are written on worker threads while the test polls them, so they are read through the locking
// getters.
class probe_job : public tessel::removeable_job {
 public:
  explicit probe_job(std::wstring id, std::wstring owner = L"", bool blocks = false)
      : removeable_job(std::move(id), std::move(owner)), blocks(blocks) {
    // The slot holds a plain this pointer: the signal belongs to the same job, and a shared_ptr
    // here would keep the job alive for ever.
    finished.connect([this](const std::shared_ptr<trigger>&, const job_execution_context&, const job::exception& e) {
      std::lock_guard g(m);
      ++reports;
      // An empty text stands for a run that ended without an exception.
      last_failure = e.failed() ? tessel::get_diagnostic_message(&e) : L"";
    });
  }
  void execute() override {
    {
      std::lock_guard g(m);
      // Counted before the gate, so run_count() shows runs that have begun. A test that needs the
      // end of a run looks at report_count() or waits until the job is idle.
      ++runs;
      // Read during the run, because the job no longer has a current trigger once the run is over.
      auto t = get_current_trigger();
      trigger_kind = t ? t->get_type_name() : L"";
    }
    // The order matters to the tests: before runs as soon as a worker takes the job, body only
    // after the gate has been opened.
    if (before) before();
    if (blocks) release.wait();
    if (body) body();
  }
  // Only counts and calls the hook; it does not open the gate, so an interrupted run goes on until
  // the test releases it.
  void interrupt() override {
    ++interrupts;
    if (on_interrupt) on_interrupt();
  }
  void remove() override {
    // Raised before the hook is called, so the hook can tell from removes which call it is in.
    ++removes;
    if (on_remove) on_remove();
  }
  int run_count() {
    std::lock_guard g(m);
    return runs;
  }
  int report_count() {
    std::lock_guard g(m);
    return reports;
  }
  std::wstring failure() {
    std::lock_guard g(m);
    return last_failure;
  }
  std::wstring kind() {
    std::lock_guard g(m);
    return trigger_kind;
  }

  const bool blocks;
  gate release;
  // Read by the worker without a lock. Set them before the job is scheduled; body may also be set
  // later, as long as the gate is still closed.
  std::function<void()> before, body, on_interrupt, on_remove;
  std::atomic<int> interrupts{0}, removes{0};

 private:
  std::mutex m;
  int runs = 0, reports = 0;
  std::wstring last_failure, trigger_kind;
};

// Derives from job and not from removeable_job, so it has no interrupt or remove for the scheduler
// to call.
class plain_job : public job {
 public:
  using job::job;
  void execute() override {}
};

// Opens the scheduler's inner counts to the tests, each read under queue_lock, and counts finished
// passes.
class test_scheduler : public tessel::scheduler {
 public:
  using scheduler::scheduler;
  // Stops before this class's part is destroyed: the pass thread calls the virtual check_triggers,
  // whose override here uses passes.
  ~test_scheduler() override { stop(); }
  void check_triggers() override {
    scheduler::check_triggers();
    // Raised after the base pass returns, so a test that sees the count go up knows that the pass
    // is complete.
    ++passes;
  }
  std::size_t worker_count() {
    std::lock_guard g(queue_lock);
    return workers.size();
  }
  std::size_t queued() {
    std::lock_guard g(queue_lock);
    return queue.size();
  }
  std::int32_t limit() {
    std::lock_guard g(queue_lock);
    return max_running;
  }
  std::atomic<int> passes{0};
};

// A run-once trigger without a time is due at the first pass that sees it. Each call makes a new
// object.
std::shared_ptr<trigger> once() { return std::make_shared<tessel::run_once_trigger>(none); }

class scheduler_test : public ::testing::Test {
 protected:
  void pass() { s->check_triggers(); }
  // Pending covers both queued and running. A job that was never queued is not pending either, so
  // call this after the pass that fires the job.
  bool idle(const std::wstring& id) {
    return eventually([&] { return !s->is_pending(id); });
  }

  // Declared before the scheduler, so it is destroyed after it: the scheduler's threads wait on
  // this clock until they are stopped.
  fake_time time{"2024-04-10 12:00:00"};
  std::unique_ptr<test_scheduler> s = std::make_unique<test_scheduler>(4);
};

TEST_F(scheduler_test, run_once_job_runs_once_then_leaves) {
  auto j = std::make_shared<probe_job>(L"once");
  int started = 0;
  j->started.connect([&](const std::shared_ptr<trigger>&, const job_execution_context& c) {
    ++started;
    EXPECT_FALSE(c.fired_time.is_not_a_date_time());
  });
  s->schedule_job(j, once());
  EXPECT_TRUE(s->is_scheduled(L"once"));
  EXPECT_EQ(j->run_count(), 0) << "nothing runs before a pass";

  pass();
  ASSERT_TRUE(idle(L"once"));
  EXPECT_EQ(j->run_count(), 1);
  EXPECT_EQ(started, 1);
  EXPECT_EQ(j->report_count(), 1);
  EXPECT_EQ(j->failure(), L"");
  EXPECT_EQ(j->kind(), L"run_once_trigger");
  // The trigger belongs to the run and is cleared when the run ends.
  EXPECT_FALSE(j->get_current_trigger());

  // The first pass spent the only trigger, and the job stayed on the list after its run. This pass
  // finds nothing left to fire and drops it.
  pass();
  EXPECT_FALSE(s->is_scheduled(L"once"));
  EXPECT_EQ(j->run_count(), 1);
}

TEST_F(scheduler_test, a_queued_or_running_job_stays_scheduled_until_its_run_ends) {
  auto j = std::make_shared<probe_job>(L"long", L"", true);
  s->schedule_job(j, once());
  pass();
  ASSERT_TRUE(eventually([&] { return s->is_running(L"long"); }));
  pass();  // its trigger is spent, the run goes on
  EXPECT_TRUE(s->is_scheduled(L"long"));
  j->release.open();
  ASSERT_TRUE(idle(L"long"));
  // The previous pass also found no trigger left but kept the job because it was running. Now that
  // the run has ended, the same check drops it.
  pass();
  EXPECT_FALSE(s->is_scheduled(L"long"));
}

// A run that is due but not yet queued, queued, or running is not over; it
// is over once it has ended, before the next pass drops the job. Asked
// from another thread around every step.
TEST_F(scheduler_test, a_due_run_is_not_over_until_it_has_ended) {
  auto j = std::make_shared<probe_job>(L"due", L"", true);
  EXPECT_FALSE(s->is_due_or_running(L"due"));
  s->schedule_job(j, once());
  // True even though no worker has the job yet; is_running alone would say no here and in the
  // queue.
  EXPECT_TRUE(s->is_due_or_running(L"due")) << "scheduled, never fired";
  EXPECT_FALSE(s->is_running(L"due"));
  std::atomic<bool> asking{true}, seen_over{false};
  // Asks without pause while the job goes from due to queued to running. A moment in which none of
  // the three held would set seen_over.
  std::thread asker([&] {
    while (asking)
      if (!s->is_due_or_running(L"due")) seen_over = true;
  });
  pass();
  ASSERT_TRUE(eventually([&] { return s->is_running(L"due"); }));
  EXPECT_TRUE(s->is_due_or_running(L"due"));
  pass();  // the trigger is spent, the run goes on
  EXPECT_TRUE(s->is_due_or_running(L"due"));
  // The asker has to end before the gate opens, since from then on the answer false is correct.
  asking = false;
  asker.join();
  EXPECT_FALSE(seen_over) << "the run looked over before it ended";
  j->release.open();
  ASSERT_TRUE(idle(L"due"));
  EXPECT_FALSE(s->is_due_or_running(L"due")) << "ended, not yet dropped";
  pass();
  EXPECT_FALSE(s->is_due_or_running(L"due"));
  // An interval job is always due again.
  s->schedule_job(std::make_shared<plain_job>(L"every", L""),
                  std::make_shared<tessel::interval_trigger>(seconds(60), 0, none, none, none));
  EXPECT_TRUE(s->is_due_or_running(L"every"));
}

TEST_F(scheduler_test, limit_of_two_runs_five_jobs_two_at_a_time_in_pass_order) {
  s->set_max_running_jobs(2);
  std::mutex m;
  std::vector<std::wstring> order;
  std::atomic<int> now_running{0}, most{0};
  std::vector<std::shared_ptr<probe_job>> jobs;
  for (int i = 0; i < 5; ++i) {
    auto j = std::make_shared<probe_job>(L"j" + std::to_wstring(i), L"", true);
    // The id is copied because j is a loop variable that is gone when the worker calls this.
    // Copying j instead would make the job own itself through its own hook.
    j->before = [&, id = j->get_id()] {
      {
        std::lock_guard g(m);
        order.push_back(id);
      }
      int n = ++now_running;
      // Raises most to n unless it is already as high. With most at 1 and n at 2 the exchange
      // stores 2; if another thread got there first, the failed exchange reloads seen and the loop
      // ends once n is no longer greater.
      for (int seen = most; n > seen && !most.compare_exchange_weak(seen, n);) {
      }
    };
    j->body = [&] { --now_running; };
    jobs.push_back(j);
    s->schedule_job(j, once());
  }
  // One pass fires all five jobs: two workers take j0 and j1, and the other three wait in the
  // queue.
  pass();
  ASSERT_TRUE(eventually([&] { return s->is_running(L"j0") && s->is_running(L"j1"); }));
  EXPECT_EQ(s->worker_count(), 2u);
  EXPECT_EQ(s->queued(), 3u);
  for (int i = 2; i < 5; ++i) {
    EXPECT_TRUE(s->is_pending(jobs[i]->get_id()));
    EXPECT_FALSE(s->is_running(jobs[i]->get_id()));
  }
  for (int i = 0; i < 5; ++i) {
    jobs[i]->release.open();
    // Ending job i frees a worker for job i + 2, so j0 lets j2 start, j1 lets j3 start and j2 lets
    // j4 start. The last two have no successor.
    if (i + 2 < 5) {
      ASSERT_TRUE(eventually([&] { return s->is_running(jobs[i + 2]->get_id()); }));
    }
  }
  for (auto& j : jobs) ASSERT_TRUE(idle(j->get_id()));
  EXPECT_EQ(most, 2);
  std::lock_guard g(m);
  ASSERT_EQ(order.size(), 5u);
  // The first two start side by side on two workers and may record themselves in either order. The
  // others start one at a time, so their order is exact.
  EXPECT_EQ((std::set<std::wstring>{order[0], order[1]}), (std::set<std::wstring>{L"j0", L"j1"}));
  EXPECT_EQ(order[2], L"j2");
  EXPECT_EQ(order[3], L"j3");
  EXPECT_EQ(order[4], L"j4");
}

TEST_F(scheduler_test, a_job_due_again_while_it_runs_is_not_queued_twice) {
  auto j = std::make_shared<probe_job>(L"tick", L"", true);
  s->schedule_job(j, std::make_shared<tessel::interval_trigger>(seconds(1), 0, none, none, none));
  pass();
  ASSERT_TRUE(eventually([&] { return s->is_running(L"tick"); }));
  // The clock moves to 12:00:06 in three steps, and the one-second interval has passed at each of
  // them. None of these firings may pile up behind the run.
  for (int i = 0; i < 3; ++i) {
    time.advance(seconds(2));
    pass();
  }
  EXPECT_EQ(s->queued(), 0u);
  EXPECT_TRUE(s->is_pending(L"tick"));
  j->release.open();
  ASSERT_TRUE(idle(L"tick"));
  EXPECT_EQ(j->run_count(), 1);

  pass();
  EXPECT_FALSE(s->is_pending(L"tick")) << "next firing counts from the end of the run";
  // The run ended at 12:00:06, so the next firing is due at 12:00:07 and not at once for the
  // seconds missed.
  time.advance(seconds(1));
  pass();
  ASSERT_TRUE(idle(L"tick"));
  EXPECT_EQ(j->run_count(), 2);
}

TEST_F(scheduler_test, removing_a_running_job_interrupts_it_and_removes_it_once_after_the_run) {
  auto j = std::make_shared<probe_job>(L"busy", L"", true);
  s->schedule_job(j, once());
  pass();
  ASSERT_TRUE(eventually([&] { return s->is_running(L"busy"); }));

  // The triggers go at once and the job is interrupted, but remove() has to wait for the worker to
  // leave execute(). Until then the job still counts as scheduled.
  s->remove_job(L"busy");
  EXPECT_EQ(j->interrupts, 1);
  EXPECT_TRUE(j->removing);
  EXPECT_EQ(j->removes, 0);
  EXPECT_TRUE(s->is_running(L"busy"));
  EXPECT_TRUE(s->is_scheduled(L"busy"));
  EXPECT_TRUE(s->get_job_triggers(L"busy").empty());

  j->release.open();
  ASSERT_TRUE(idle(L"busy"));
  EXPECT_EQ(j->removes, 1);
  EXPECT_FALSE(s->is_scheduled(L"busy"));
  EXPECT_EQ(j->report_count(), 1);
  // The run's end has already removed the job, so a later pass must not call remove() again.
  pass();
  EXPECT_EQ(j->removes, 1);
}

TEST_F(scheduler_test, removing_a_queued_job_drops_its_run_and_removes_it_once) {
  // With one worker, a holds it at the gate and b stays in the queue.
  s->set_max_running_jobs(1);
  auto a = std::make_shared<probe_job>(L"a", L"", true);
  auto b = std::make_shared<probe_job>(L"b");
  s->schedule_job(a, once());
  s->schedule_job(b, once());
  pass();
  ASSERT_TRUE(eventually([&] { return s->is_running(L"a"); }));
  EXPECT_TRUE(s->is_pending(L"b"));
  EXPECT_FALSE(s->is_running(L"b"));

  // There is no run to wait for, so remove() is called before remove_job returns, and the queued
  // run goes with the job.
  s->remove_job(L"b");
  EXPECT_EQ(b->removes, 1);
  EXPECT_FALSE(s->is_pending(L"b"));
  EXPECT_FALSE(s->is_scheduled(L"b"));

  a->release.open();
  ASSERT_TRUE(idle(L"a"));
  pass();
  EXPECT_EQ(b->run_count(), 0);
  EXPECT_EQ(b->removes, 1);
}

// The hooks call back into the scheduler. If it held a non-recursive lock that is_scheduled needs
// while calling them, this test would hang.
TEST_F(scheduler_test, interrupt_and_remove_may_ask_the_scheduler) {
  auto j = std::make_shared<probe_job>(L"asks");
  // Starts as true, so the check at the end also fails if the hook is never called.
  bool scheduled_in_remove = true;
  int asked_in_interrupt = 0;
  j->on_interrupt = [&] { asked_in_interrupt += s->is_scheduled(L"asks") ? 1 : 0; };
  j->on_remove = [&] { scheduled_in_remove = s->is_scheduled(L"asks"); };
  s->schedule_job(j, std::make_shared<tessel::run_once_trigger>(at("2030-01-01 00:00:00")));

  EXPECT_TRUE(s->interrupt_job(L"asks"));
  EXPECT_EQ(asked_in_interrupt, 1);
  s->remove_job(L"asks");
  EXPECT_EQ(j->removes, 1);
  EXPECT_FALSE(scheduled_in_remove);
  EXPECT_FALSE(s->is_scheduled(L"asks"));
}

TEST_F(scheduler_test, interrupt_and_remove_of_idle_jobs) {
  auto plain = std::make_shared<plain_job>(L"plain", L"");
  auto probe = std::make_shared<probe_job>(L"probe");
  // Both jobs get the same trigger object. The last check shows that removing one job leaves the
  // other with its trigger.
  auto later = std::make_shared<tessel::run_once_trigger>(at("2030-01-01 00:00:00"));
  s->schedule_job(plain, later);
  s->schedule_job(probe, later);

  EXPECT_TRUE(s->interrupt_job(L"probe"));
  EXPECT_EQ(probe->interrupts, 1);
  EXPECT_EQ(probe->removes, 0);
  // The result tells whether an interrupt was delivered: false for a job that cannot be
  // interrupted and for an unknown id alike.
  EXPECT_FALSE(s->interrupt_job(L"plain"));
  EXPECT_FALSE(s->interrupt_job(L"unknown"));

  s->remove_job(L"plain");
  EXPECT_FALSE(s->is_scheduled(L"plain"));
  EXPECT_TRUE(s->get_job_triggers(L"plain").empty());
  EXPECT_EQ(s->get_job_triggers(L"probe").size(), 1u);
}

struct failure_case {
  const char* name;
  std::function<void()> body;
  const wchar_t* text;
};

TEST_F(scheduler_test, every_exception_of_execute_reaches_finished_as_a_failure) {
  // A thrown value that is not an exception and a job exception without a message both end up with
  // the same general text.
  const failure_case cases[] = {
      {"job exception", [] { throw_located(job::exception, L"copy failed"); }, L"copy failed"},
      {"std exception", [] { throw std::runtime_error("disk gone"); }, L"disk gone"},
      {"anything else", [] { throw 42; }, L"unknown exception"},
      {"bare job exception", [] { throw job::exception(); }, L"unknown exception"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::wstring id = L"fails" + std::to_wstring(n++);
    auto j = std::make_shared<probe_job>(id);
    j->body = c.body;
    // The interval starts at the current time, so the first pass fires the job and the next firing
    // is one hour later.
    s->schedule_job(j, std::make_shared<tessel::interval_trigger>(hours(1), 0, tessel::universal_time_now(), none,
                                                                  none));
    pass();
    ASSERT_TRUE(idle(id));
    EXPECT_EQ(j->report_count(), 1);
    // Only searched for, not compared whole, since a diagnostic text may hold more than the
    // message.
    EXPECT_NE(j->failure().find(c.text), std::wstring::npos) << j->failure();

    time.advance(hours(1));
    pass();
    ASSERT_TRUE(idle(id));
    EXPECT_EQ(j->run_count(), 2) << "a failed job fires again at its next time";
    // The interval never runs out. Without the removal this job would fire again in the following
    // cases, which move the clock on by an hour each.
    s->remove_job(id);
  }
}

TEST_F(scheduler_test, a_throwing_slot_does_not_stop_the_run) {
  auto j = std::make_shared<probe_job>(L"slot");
  // An exception from a listener has to stay away from the run: execute() is still called and
  // finished still reports.
  j->started.connect([](const std::shared_ptr<trigger>&, const job_execution_context&) {
    throw std::runtime_error("slot");
  });
  s->schedule_job(j, once());
  pass();
  ASSERT_TRUE(idle(L"slot"));
  EXPECT_EQ(j->run_count(), 1);
  EXPECT_EQ(j->report_count(), 1);
}

TEST_F(scheduler_test, update_of_triggers_moves_the_next_run) {
  time.set("2024-04-10 12:00:30");
  auto j = std::make_shared<probe_job>(L"hourly", L"", true);
  s->schedule_job(j, std::make_shared<tessel::run_once_trigger>(at("2030-01-01 00:00:00")));
  // Counting hours from 08:00 and taking 12:00:00 as the time already dealt with, the next run is
  // at 13:00. Without that time the 12:00 slot would look missed at 12:00:30.
  s->update_job_triggers(L"hourly",
                         {std::make_shared<tessel::interval_trigger>(hours(1), 0, at("2024-04-10 08:00:00"), none, none)},
                         at("2024-04-10 12:00:00"));
  auto list = s->get_job_triggers(L"hourly");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->get_job_id(), L"hourly");
  EXPECT_EQ(list[0]->get_next_time(none), at("2024-04-10 13:00:00"));

  pass();
  EXPECT_FALSE(s->is_pending(L"hourly"));
  // One second before the slot nothing fires; at exactly 13:00:00 the trigger is due.
  time.set("2024-04-10 12:59:59");
  pass();
  EXPECT_FALSE(s->is_pending(L"hourly"));
  time.advance(seconds(1));
  pass();
  // This job blocks, so it stays pending until the gate opens and a quick run cannot slip past the
  // check.
  EXPECT_TRUE(s->is_pending(L"hourly"));
  j->release.open();
  ASSERT_TRUE(idle(L"hourly"));
  EXPECT_EQ(j->run_count(), 1);
}

TEST_F(scheduler_test, the_highest_priority_due_trigger_fires_and_its_siblings_count_as_fired) {
  auto j = std::make_shared<probe_job>(L"both");
  auto ex = std::make_shared<tessel::interval_trigger_ex>(hours(1), 0, at("2024-04-10 08:00:00"), none, seconds(0),
                                                          none, none, 0, std::set<std::int16_t>{});
  // The trigger expected to win is listed second, so its place in the list cannot be the reason it
  // fires.
  s->schedule_job(j, std::vector<std::shared_ptr<trigger>>{once(), ex});
  pass();
  ASSERT_TRUE(idle(L"both"));
  EXPECT_EQ(j->kind(), L"interval_trigger_ex");
  EXPECT_EQ(j->run_count(), 1);
  pass();
  auto left = s->get_job_triggers(L"both");
  ASSERT_EQ(left.size(), 1u) << "the run-once trigger was spent by the same firing";
  EXPECT_EQ(left[0]->get_type_name(), L"interval_trigger_ex");
}

// A run-once trigger whose time is exactly the moment of the pass fires
// once: the firing spends it like one whose time has passed.
TEST_F(scheduler_test, a_trigger_due_at_the_very_moment_of_the_pass_fires_once) {
  auto j = std::make_shared<probe_job>(L"on-the-second");
  s->schedule_job(j, std::make_shared<tessel::run_once_trigger>(at("2024-04-10 12:00:00")));
  pass();
  ASSERT_TRUE(idle(L"on-the-second"));
  pass();
  ASSERT_TRUE(idle(L"on-the-second"));
  EXPECT_EQ(j->run_count(), 1);
  EXPECT_TRUE(s->get_job_triggers(L"on-the-second").empty());
}

TEST_F(scheduler_test, owner_lookup_ignores_case_and_ids_do_not) {
  auto a = std::make_shared<plain_job>(L"a", L"Group-A");
  auto b = std::make_shared<plain_job>(L"b", L"group-a");
  auto c = std::make_shared<plain_job>(L"c", L"other");
  auto later = std::make_shared<tessel::run_once_trigger>(at("2030-01-01 00:00:00"));
  for (auto& j : {a, b, c}) s->schedule_job(j, later);

  auto found = s->get_jobs_by_owner(L"GROUP-A");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], a);
  EXPECT_EQ(found[1], b);
  EXPECT_EQ(s->get_job(L"a"), a);
  EXPECT_FALSE(s->get_job(L"A"));
  EXPECT_FALSE(s->is_scheduled(L"A"));
  // Removing an id that differs only in case finds no job and leaves the real one alone.
  s->remove_job(L"A");
  EXPECT_TRUE(s->is_scheduled(L"a"));
}

TEST_F(scheduler_test, idle_workers_retire_after_ninety_seconds) {
  auto j = std::make_shared<probe_job>(L"quick");
  s->schedule_job(j, once());
  pass();
  ASSERT_TRUE(idle(L"quick"));
  EXPECT_EQ(s->worker_count(), 1u);
  // The worker must already be waiting on the clock. If the clock moved first, its ninety seconds
  // would start from the later time.
  ASSERT_TRUE(time.clock.wait_for_blocked(1));
  time.advance(seconds(89));
  // At 89 seconds the worker is still there; one more second completes the 90.
  EXPECT_EQ(s->worker_count(), 1u);
  time.advance(seconds(1));
  ASSERT_TRUE(eventually([&] { return s->worker_count() == 0; }));

  // Work after that starts a worker again.
  s->schedule_job(j, once());
  pass();
  ASSERT_TRUE(idle(L"quick"));
  EXPECT_EQ(j->run_count(), 2);
}

TEST_F(scheduler_test, run_makes_one_pass_a_second) {
  s->set_max_running_jobs(0);
  // Zero means one worker for each hardware thread. The standard lets hardware_concurrency return
  // 0 when it does not know, hence the lower bound of 1.
  EXPECT_EQ(s->limit(), static_cast<std::int32_t>(std::max(1u, std::thread::hardware_concurrency())));
  s->run();
  // The pass thread waits before its first pass, which is why the count below is exactly 1 after
  // the scheduling.
  ASSERT_TRUE(time.clock.wait_for_blocked(1));
  auto j = std::make_shared<probe_job>(L"looped");
  s->schedule_job(j, std::make_shared<tessel::run_once_trigger>(at("2024-04-10 12:00:01")));
  // The pass the scheduling asked for finds nothing due yet; the next one
  // waits for the clock's second.
  ASSERT_TRUE(eventually([&] { return s->passes == 1 && time.clock.blocked() == 1; }));
  EXPECT_EQ(j->run_count(), 0);
  time.advance(seconds(1));
  ASSERT_TRUE(eventually([&] { return s->passes >= 2; }));
  ASSERT_TRUE(eventually([&] { return j->report_count() == 1; }));
  s.reset();  // stops the pass thread without waiting for the clock
}

// A job scheduled with a trigger due now, and a resumed one (its triggers
// replaced by a run now), run without the pass thread's second going by:
// the fake clock never moves here.
TEST_F(scheduler_test, a_job_due_now_runs_at_once_when_scheduled_or_its_triggers_change) {
  s->run();
  ASSERT_TRUE(time.clock.wait_for_blocked(1));
  auto j = std::make_shared<probe_job>(L"now");
  s->schedule_job(j, std::vector<std::shared_ptr<trigger>>{
                         once(), std::make_shared<tessel::run_once_trigger>(at("2024-04-10 13:00:00"))});
  ASSERT_TRUE(eventually([&] { return j->report_count() == 1; })) << "a new job waited for the clock";
  // At least one, because an idle worker waits on the clock as well as the pass thread.
  ASSERT_TRUE(eventually([&] { return !s->is_pending(L"now") && time.clock.blocked() >= 1; }));
  // The later trigger stays; a resume puts a run now beside it.
  s->update_job_triggers(L"now", {once(), std::make_shared<tessel::run_once_trigger>(at("2024-04-10 13:00:00"))},
                         none);
  ASSERT_TRUE(eventually([&] { return j->report_count() == 2; })) << "a resumed job waited for the clock";
  EXPECT_EQ(j->run_count(), 2);
  s.reset();
}

// A run now added while the job runs (a resume during the run) fires as
// soon as the run ends, not at the pass thread's next second: the fake clock
// never moves here.
TEST_F(scheduler_test, a_run_asked_for_during_a_run_follows_it_at_once) {
  s->run();
  ASSERT_TRUE(time.clock.wait_for_blocked(1));
  auto j = std::make_shared<probe_job>(L"again", L"", true);
  s->schedule_job(j, once());
  ASSERT_TRUE(eventually([&] { return s->is_running(L"again"); }));
  const int passes = s->passes;
  s->update_job_triggers(L"again", {once()}, none);
  // The pass that asks finds the job running and leaves the trigger due.
  ASSERT_TRUE(eventually([&] { return s->passes > passes && time.clock.blocked() == 1; }));
  EXPECT_EQ(j->run_count(), 1);
  // The gate stays open, so the second run goes through it without another call.
  j->release.open();
  ASSERT_TRUE(eventually([&] { return j->report_count() == 2; })) << "the second run waited for the clock";
  EXPECT_EQ(j->run_count(), 2);
  s.reset();
}

// Once the stop has begun no run starts, whatever is due or asked for: a run
// waiting for a worker is dropped, a new job due now, a job whose triggers
// change to a run now and a run asked for during the one that goes on stay
// unrun when that run ends, with the pass thread running, passes made by
// hand and an hour of the clock gone by. The run under way ends as usual.
TEST_F(scheduler_test, once_the_stop_has_begun_no_run_starts) {
  // Replaces the fixture's scheduler of four workers, so that one blocked job is enough to keep a
  // second one in the queue.
  s = std::make_unique<test_scheduler>(1);
  s->run();
  ASSERT_TRUE(time.clock.wait_for_blocked(1));
  auto busy = std::make_shared<probe_job>(L"busy", L"", true);
  auto queued = std::make_shared<probe_job>(L"queued");
  auto later = std::make_shared<probe_job>(L"later");
  s->schedule_job(busy, once());
  ASSERT_TRUE(eventually([&] { return s->is_running(L"busy"); }));
  s->schedule_job(queued, once());
  ASSERT_TRUE(eventually([&] { return s->queued() == 1; })) << "one worker: the second run waits for it";
  s->schedule_job(later, std::make_shared<tessel::run_once_trigger>(at("2024-04-10 15:00:00")));

  EXPECT_TRUE(s->starts_runs());
  // Empties the queue and bars new runs but does not wait, unlike the destructor, which waits for
  // the run under way.
  s->stop_starting_runs();
  EXPECT_FALSE(s->starts_runs());
  EXPECT_EQ(s->queued(), 0u);
  EXPECT_FALSE(s->is_pending(L"queued")) << "the dropped run is not waited for";
  EXPECT_TRUE(s->is_running(L"busy"));

  auto fresh = std::make_shared<probe_job>(L"fresh");
  s->schedule_job(fresh, once());
  s->update_job_triggers(L"later", {once()}, none);
  // Without the stop this run would follow the current one at once, as the test before this one
  // shows.
  s->update_job_triggers(L"busy", {once()}, none);
  busy->release.open();
  ASSERT_TRUE(eventually([&] { return busy->report_count() == 1 && !s->is_running(L"busy"); }));
  for (int i = 0; i < 3; ++i) pass();
  const int passes = s->passes;
  int gone = 0;  // minutes
  // Each poll moves the clock by a minute. It ends after at least 60 minutes and four further
  // passes, which shows that the pass thread is still working and not merely stopped.
  ASSERT_TRUE(eventually([&] {
    time.advance(minutes(1));
    return ++gone >= 60 && s->passes >= passes + 4;
  }));
  for (int i = 0; i < 3; ++i) pass();

  EXPECT_EQ(busy->run_count(), 1);
  for (const auto& j : {queued, later, fresh}) {
    SCOPED_TRACE(j->get_id());
    EXPECT_EQ(j->run_count(), 0);
    EXPECT_FALSE(s->is_running(j->get_id()));
    // Their triggers are due, yet pending stays false: it speaks of queued and running jobs, not
    // of due ones.
    EXPECT_FALSE(s->is_pending(j->get_id()));
  }
  EXPECT_EQ(busy->interrupts, 0) << "the scheduler leaves the interrupting to its owner";
  s.reset();
}

TEST_F(scheduler_test, destruction_waits_for_a_running_job) {
  auto j = std::make_shared<probe_job>(L"last", L"", true);
  s->schedule_job(j, once());
  pass();
  ASSERT_TRUE(eventually([&] { return s->is_running(L"last"); }));
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    s.reset();
    destroyed = true;
  });
  // While the run goes on, the destructor is still waiting for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The pause gives a destructor that does not wait time to finish and be caught. It cannot make a
  // waiting one fail.
  EXPECT_FALSE(destroyed);
  std::atomic<bool> ended_before_destruction{false};
  // The worker reads body only after the gate opens, and the gate's mutex orders this write before
  // that read.
  j->body = [&] { ended_before_destruction = !destroyed; };
  j->release.open();
  destroyer.join();
  EXPECT_TRUE(destroyed);
  EXPECT_TRUE(ended_before_destruction);
  EXPECT_EQ(j->run_count(), 1);
  EXPECT_EQ(j->report_count(), 1);
}

// A second removal that arrives while the run's own removal is under way
// leaves the removal to the run: remove is called once.
TEST_F(scheduler_test, a_removal_during_the_runs_own_removal_removes_once) {
  auto j = std::make_shared<probe_job>(L"twice", L"", true);
  j->on_remove = [&] {
    // The guard keeps a wrong second call from starting yet another thread. Joining inside the
    // hook makes the whole second removal happen while the first is under way.
    if (j->removes == 1) std::thread([&] { s->remove_job(L"twice"); }).join();
  };
  s->schedule_job(j, once());
  pass();
  ASSERT_TRUE(eventually([&] { return s->is_running(L"twice"); }));
  s->remove_job(L"twice");
  j->release.open();
  ASSERT_TRUE(idle(L"twice"));
  EXPECT_EQ(j->removes, 1);
  EXPECT_FALSE(s->is_scheduled(L"twice"));
  // Each remove_job call interrupts the job, the second one included, since the run's end is not
  // finished until remove() returns.
  EXPECT_EQ(j->interrupts, 2);
}

// A new job object scheduled under the id of a job whose run ends with its
// removal stays scheduled with its triggers, and runs.
TEST_F(scheduler_test, a_new_job_under_the_id_of_a_job_being_removed_stays) {
  auto old_job = std::make_shared<probe_job>(L"same", L"", true);
  s->schedule_job(old_job, once());
  pass();
  ASSERT_TRUE(eventually([&] { return s->is_running(L"same"); }));
  s->remove_job(L"same");
  auto new_job = std::make_shared<probe_job>(L"same");
  // Two job objects now share one id. The end of the old run has to take away its own object and
  // not whatever is listed under the id.
  s->schedule_job(new_job, once());
  old_job->release.open();
  ASSERT_TRUE(eventually([&] { return old_job->removes == 1; }));
  ASSERT_TRUE(idle(L"same"));
  EXPECT_TRUE(s->is_scheduled(L"same"));
  EXPECT_EQ(s->get_job(L"same"), new_job);
  // No pass has been made since the new job was scheduled, so its trigger is still unspent.
  EXPECT_EQ(s->get_job_triggers(L"same").size(), 1u);
  pass();
  ASSERT_TRUE(eventually([&] { return new_job->report_count() == 1; }));
  EXPECT_EQ(new_job->run_count(), 1);
  EXPECT_EQ(new_job->removes, 0);
  EXPECT_EQ(old_job->run_count(), 1);
}

// Due at every pass: the next run is fired as soon as the last one ends.
class always_due_trigger : public trigger {
 public:
  std::shared_ptr<trigger> clone() const override {
    auto t = std::make_shared<always_due_trigger>();
    // The class has no fields of its own, so the base state is all a clone needs.
    copy_state_to(*t);
    return t;
  }
  bool is_valid() const override { return true; }
  bool is_due(const ptime&, const ptime&) const override { return true; }
  ptime get_next_time(const ptime& after) const override { return after; }
};

// Passes back to back against a job that is always due: inside every run the
// job answers running and pending, and a removal waits for the run's end.
TEST_F(scheduler_test, a_job_fired_again_at_once_counts_as_running_during_each_run) {
  auto j = std::make_shared<probe_job>(L"hot");
  std::atomic<int> not_running{0}, not_pending{0};
  // Asked from inside execute(), where both answers must be yes. If the clean-up of one run
  // overlapped the firing of the next, it could wipe the new run's mark and be counted here.
  j->body = [&] {
    if (!s->is_running(L"hot")) ++not_running;
    if (!s->is_pending(L"hot")) ++not_pending;
  };
  s->schedule_job(j, std::make_shared<always_due_trigger>());
  std::atomic<bool> done{false};
  std::thread passes([&] {
    while (!done) pass();
  });
  // The overlap is a matter of timing, so it takes thousands of runs to give it a fair chance to
  // appear.
  ASSERT_TRUE(eventually([&] { return j->run_count() >= 3000; }));
  done = true;
  passes.join();
  EXPECT_EQ(not_running, 0) << "of " << j->run_count() << " runs";
  EXPECT_EQ(not_pending, 0) << "of " << j->run_count() << " runs";
  EXPECT_EQ(j->interrupts, 0);
}

}  // namespace
