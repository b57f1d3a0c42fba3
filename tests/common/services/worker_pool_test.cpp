/*
 * Drives the worker pool with real threads, while a fake clock decides when idle or expiry time
 * passes in the tests that depend on it. Work is a closure wrapped as a Thrift runnable; a test
 * holds it at a gate or counts it in an atomic, then polls in real time until the pool reports the
 * expected state. The retirement tests wait until the workers are blocked on the fake clock before
 * they advance it, because a wait that starts after the step would not count it. Subclasses of the
 * pool override the thread factory to delay a worker's start, refuse it or stretch its end.
 */
#include "common/services/worker_pool.hpp"

#include <gtest/gtest.h>
#include <thrift/server/TServer.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/services/serving.hpp"
#include "platform/clock.hpp"

namespace {

using apache::thrift::concurrency::Runnable;

class call : public Runnable {
 public:
  explicit call(std::function<void()> f) : f_(std::move(f)) {}
  void run() override { f_(); }

 private:
  std::function<void()> f_;
};

// The lambdas passed here mostly capture the test's locals by reference, so a test waits for their
// effect before those locals go away.
std::shared_ptr<Runnable> task(std::function<void()> f) { return std::make_shared<call>(std::move(f)); }

// A gate that tasks wait at until the test opens it.
class gate {
 public:
  // Arrivals are counted before the wait and never counted down, so waiting_ tells how many ever
  // came, not how many are blocked now. Once the gate is open, later callers pass straight
  // through.
  void wait() {
    std::unique_lock lk(m_);
    ++waiting_;
    // Tasks and the test share one condition variable, hence notify_all: a single wake-up could go
    // to another task instead of the test.
    changed_.notify_all();
    changed_.wait(lk, [this] { return open_; });
  }
  void open() {
    std::lock_guard g(m_);
    open_ = true;
    changed_.notify_all();
  }
  // Gives up after ten real seconds, so a worker that never starts fails the test instead of
  // hanging it.
  bool wait_for_waiting(int n) {
    std::unique_lock lk(m_);
    return changed_.wait_for(lk, std::chrono::seconds(10), [&] { return waiting_ >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

// Polls up to 1000 times, 10 ms apart, so about ten real seconds, then looks one last time. The
// predicate runs many times and must have no side effects.
template <class Pred>
bool eventually(Pred p) {
  for (int i = 0; i < 1000; ++i) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return p();
}

TEST(worker_pool, grows_per_busy_connection_and_reuses_idle_workers) {
  // The clock and its scope are declared before the pool, so the pool is destroyed first, while
  // the clock its workers wait on still exists.
  platform::fake_clock clock;
  platform::scoped_clock use(clock);
  cloud::quill::worker_pool pool;
  gate g;
  // Neither task can finish before the gate opens, so the second cannot reuse the first one's
  // worker and needs a thread of its own.
  pool.add(task([&] { g.wait(); }));
  pool.add(task([&] { g.wait(); }));
  ASSERT_TRUE(g.wait_for_waiting(2));
  EXPECT_EQ(pool.thread_count(), 2u);
  EXPECT_EQ(pool.workerCount(), 2u);
  g.open();
  // workerCount falls to 0 while both threads stay, so it counts busy workers only. Without this
  // wait, the next add could still find both busy and start a third thread.
  ASSERT_TRUE(eventually([&] { return pool.workerCount() == 0; }));
  // Both workers idle: new work goes to one of them, no third thread.
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i) {
    pool.add(task([&] { ++ran; }));
    ASSERT_TRUE(eventually([&] { return ran == i + 1; }));
  }
  EXPECT_EQ(pool.thread_count(), 2u);
}

TEST(worker_pool, idle_workers_retire_after_ninety_seconds) {
  platform::fake_clock clock;
  platform::scoped_clock use(clock);
  cloud::quill::worker_pool pool;
  std::atomic<int> ran{0};
  pool.add(task([&] { ++ran; }));
  // A count of 1 in blocked() shows that the worker has begun its idle wait. Advancing before that
  // would leave the 89 seconds out of its idle time.
  ASSERT_TRUE(eventually([&] { return ran == 1 && clock.blocked() == 1; }));
  clock.advance(std::chrono::seconds(89));
  // The expected result is that nothing changes, which cannot be polled for; the real pause gives
  // a worker that retires too early time to show it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(pool.thread_count(), 1u);
  // 89 + 1 reaches exactly ninety seconds.
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
  pool.add(task([&] { ++ran; }));
  ASSERT_TRUE(eventually([&] { return ran == 2; }));
  EXPECT_EQ(pool.thread_count(), 1u);
}

// After a crowd the workers beyond the kept ones retire within seconds; the
// kept ones after the ninety seconds.
TEST(worker_pool, workers_beyond_the_kept_ones_retire_soon_after_a_crowd) {
  platform::fake_clock clock;
  platform::scoped_clock use(clock);
  cloud::quill::worker_pool pool;
  // Eight more than the pool keeps, so exactly eight should retire early.
  constexpr size_t crowd = cloud::quill::worker_pool::kept_workers + 8;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<size_t> ran{0};
  for (size_t i = 0; i < crowd; ++i)
    pool.add(task([&] {
      // Every task is held until the whole crowd has threads; a task that ended sooner would free
      // its worker for a later one and the count would stay below crowd.
      std::unique_lock<std::mutex> lk(m);
      cv.wait(lk, [&] { return release; });
      ++ran;
    }));
  ASSERT_TRUE(eventually([&] { return pool.thread_count() == crowd; }));
  {
    // Set under the mutex, so a task that has just found release false cannot miss the
    // notification before it sleeps.
    std::lock_guard<std::mutex> lk(m);
    release = true;
  }
  cv.notify_all();
  // Having run is not enough: all workers must also be back waiting on the clock, or the next step
  // would pass some of them by.
  ASSERT_TRUE(eventually([&] { return ran == crowd && clock.blocked() == crowd; }));
  clock.advance(std::chrono::seconds(4));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(pool.thread_count(), crowd);
  // 4 + 1 makes five seconds, at which the eight surplus workers go.
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return pool.thread_count() == cloud::quill::worker_pool::kept_workers; }))
      << pool.thread_count();
  // The kept ones wait their ninety seconds (from the last of them to wait).
  ASSERT_TRUE(eventually([&] { return clock.blocked() == cloud::quill::worker_pool::kept_workers; }));
  // Counted from the release this makes 65 s, counted from the last step 60 s; both are under
  // ninety. The 30 s that follow give 95 or 90, so both readings end in retirement.
  clock.advance(std::chrono::seconds(60));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(pool.thread_count(), cloud::quill::worker_pool::kept_workers);
  clock.advance(std::chrono::seconds(30));
  ASSERT_TRUE(eventually([&] { return pool.thread_count() == 0; })) << pool.thread_count();
}

TEST(worker_pool, a_throwing_task_keeps_its_worker) {
  cloud::quill::worker_pool pool;
  std::atomic<int> ran{0};
  // An exception that leaves a thread's function ends the process through std::terminate, so it
  // has to be caught within the worker. The second task shows that the pool still serves.
  pool.add(task([&] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(eventually([&] { return pool.totalTaskCount() == 0; }));
  pool.add(task([&] { ++ran; }));
  ASSERT_TRUE(eventually([&] { return ran == 1; }));
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(worker_pool, a_task_runs_its_work_only_while_executing) {
  std::atomic<int> ran{0};
  for (auto state : {cloud::quill::worker_pool::task::state::waiting, cloud::quill::worker_pool::task::state::timed_out,
                     cloud::quill::worker_pool::task::state::executing}) {
    cloud::quill::worker_pool::task t(task([&] { ++ran; }), 0);
    // The state is set by hand and run() called on the test's own thread, without a pool. Three
    // states give one run, the executing one.
    t.current = state;
    t.run();
  }
  EXPECT_EQ(ran, 1);
}

// A pool whose new workers wait at a gate before they take their first task.
class gated_pool : public cloud::quill::worker_pool {
 public:
  using worker_pool::worker_pool;
  gate start;

 protected:
  // The thread exists but stops at the gate before the pool's loop, so an added task stays queued
  // for as long as the test wants.
  std::thread make_thread(std::function<void()> body) override {
    return std::thread([this, body = std::move(body)] {
      start.wait();
      body();
    });
  }
};

TEST(worker_pool, a_task_that_waited_past_its_expiration_is_not_run) {
  platform::fake_clock clock;
  platform::scoped_clock use(clock);
  gated_pool pool;
  std::atomic<int> late{0}, fresh{0};
  pool.add(task([&] { ++late; }), 0, 5000);  // expires 5 s after it was added
  ASSERT_TRUE(pool.start.wait_for_waiting(1));
  // The task was added at 0 s and expires at 5 s; at 10 s it is overdue when the worker first sees
  // it.
  clock.advance(std::chrono::seconds(10));
  pool.start.open();
  ASSERT_TRUE(eventually([&] { return pool.totalTaskCount() == 0; }));
  pool.add(task([&] { ++fresh; }), 0, 5000);  // taken at once: well within its time
  ASSERT_TRUE(eventually([&] { return fresh == 1; }));
  EXPECT_EQ(late, 0);
  pool.shutdown();
}

TEST(worker_pool, a_listener_stop_leaves_the_pool_serving_until_shutdown) {
  cloud::quill::worker_pool pool;
  std::atomic<int> ran{0};
  pool.add(task([&] { ++ran; }));
  pool.stop();  // what a listener whose serve loop ended calls
  pool.add(task([&] { ++ran; }));
  ASSERT_TRUE(eventually([&] { return ran == 2; }));
  pool.shutdown();
  EXPECT_EQ(pool.thread_count(), 0u);
  // After shutdown an add neither throws nor runs its work.
  pool.add(task([&] { ++ran; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ran, 2);
}

TEST(worker_pool, concurrent_adds_all_run_once) {
  cloud::quill::worker_pool pool(200);
  std::atomic<int> ran{0};
  std::vector<std::thread> listeners;
  for (int l = 0; l < 4; ++l)
    listeners.emplace_back([&] {
      for (int i = 0; i < 200; ++i) pool.add(task([&] { ++ran; }));
    });
  for (auto& t : listeners) t.join();
  ASSERT_TRUE(eventually([&] { return ran == 800; }));
  pool.shutdown();
  // Polling stops the moment the count is 800 (4 x 200); looking again after shutdown catches a
  // task that ran twice.
  EXPECT_EQ(ran, 800);
}

// A pool whose system has no thread to give while `starved` is set.
class starved_pool : public cloud::quill::worker_pool {
 public:
  std::atomic<bool> starved{false};

 protected:
  std::thread make_thread(std::function<void()> body) override {
    // The same error std::thread reports when the system cannot start a thread.
    if (starved) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return worker_pool::make_thread(std::move(body));
  }
};

// Work whose release is seen: a connection closes when its last holder lets
// it go.
class watched : public Runnable {
 public:
  watched(std::atomic<int>& released, std::atomic<int>& ran) : released_(released), ran_(ran) {}
  ~watched() override { ++released_; }
  void run() override { ++ran_; }

 private:
  std::atomic<int>& released_;
  std::atomic<int>& ran_;
};

TEST(worker_pool, a_connection_without_a_thread_is_dropped_and_the_pool_goes_on) {
  starved_pool pool;
  std::atomic<int> released{0}, ran{0};
  pool.starved = true;
  // The temporary pointer is gone when the statement ends, so released reaches 50 at once only if
  // the pool kept no copy.
  for (int i = 0; i < 50; ++i) EXPECT_NO_THROW(pool.add(std::make_shared<watched>(released, ran)));
  EXPECT_EQ(released, 50) << "every connection without a thread was let go at once";
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(pool.totalTaskCount(), 0u) << "nothing waits in the queue for a thread that will not come";
  pool.starved = false;
  pool.add(std::make_shared<watched>(released, ran));
  // The worker must be idle before starved is set again. Were it still busy, the next add would
  // need a thread and be dropped: released would reach 52 but ran stay at 1.
  EXPECT_TRUE(eventually([&] { return ran == 1 && released == 51 && pool.workerCount() == 0; }));
  // With one worker idle, no new thread is needed even while starved.
  pool.starved = true;
  pool.add(std::make_shared<watched>(released, ran));
  EXPECT_TRUE(eventually([&] { return ran == 2 && released == 52; }));
  pool.shutdown();
}

// A pool whose workers take a moment to end after their last work.
class slow_ending_pool : public cloud::quill::worker_pool {
 public:
  using worker_pool::worker_pool;
  std::atomic<int> ended{0};

 protected:
  // Once body() returns, the pool may already have stopped counting the worker, yet its thread
  // lives 200 ms longer. ended rises last, so it marks the true end.
  std::thread make_thread(std::function<void()> body) override {
    return std::thread([this, body = std::move(body)] {
      body();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ++ended;
    });
  }
};

// A server that serves until stopped.
class waiting_server : public apache::thrift::server::TServer {
 public:
  waiting_server() : TServer(std::shared_ptr<apache::thrift::TProcessor>()) {}
  void serve() override {
    if (auto h = getEventHandler()) h->preServe();
    std::unique_lock l(m_);
    serving_ = true;
    cv_.notify_all();
    // The flag is kept, so a stop() that comes before serve() makes it return at once.
    cv_.wait(l, [this] { return stopped_; });
  }
  void stop() override {
    std::lock_guard l(m_);
    stopped_ = true;
    cv_.notify_all();
  }
  bool wait_serving() {
    std::unique_lock l(m_);
    return cv_.wait_for(l, std::chrono::seconds(10), [this] { return serving_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool serving_ = false, stopped_ = false;
};

// Once a server group's stop returns, the workers of its servers have all
// ended and been joined, also one that retired while idle: the process may
// end right after the stop.
TEST(worker_pool, a_stopped_server_group_has_joined_every_worker_also_a_retired_one) {
  auto pool = std::make_shared<slow_ending_pool>(10);
  std::atomic<int> ran{0};
  pool->add(task([&] { ++ran; }));
  // thread_count is 0 here while the thread may still be in its 200 ms tail, which is the case
  // under test.
  ASSERT_TRUE(eventually([&] { return ran == 1 && pool->thread_count() == 0; })) << "the worker did not retire";
  cloud::quill::server_group group;
  auto server = std::make_shared<waiting_server>();
  std::thread serving([&] { group.serve_all(L"Server", {{"one", server}}, pool); });
  ASSERT_TRUE(server->wait_serving());
  EXPECT_TRUE(group.stop(std::chrono::seconds(10)));
  // Read without polling: the value must already be 1 when stop returns, which shows that stop
  // waited for the retired thread.
  EXPECT_EQ(pool->ended, 1) << "a retired worker was left to end on its own";
  serving.join();
  pool->add(task([&] { ++ran; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ran, 1) << "the stopped group's pool took new work";
}

}  // namespace
