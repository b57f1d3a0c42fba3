// The intake's compression pool: tasks run on as many threads at once as the
// pool has, no more; each task posted runs once, also those still queued
// when the pool ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "server/image_store/compression_pool.hpp"

namespace server::test {
namespace {

// Tasks that hold their thread until released, counting how many run at once.
struct held_tasks {
  std::mutex m;
  std::condition_variable cv;
  int running = 0, most = 0, ran = 0;
  bool released = false;
  std::function<void()> task() {
    return [this] {
      std::unique_lock l(m);
      most = std::max(most, ++running);
      cv.notify_all();
      cv.wait_for(l, std::chrono::seconds(10), [&] { return released; });
      --running;
      ++ran;
      cv.notify_all();
    };
  }
  // Waits (a few seconds at most) until `n` run at once.
  bool wait_running(int n) {
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::seconds(5), [&] { return running >= n; });
  }
  void release() {
    {
      std::lock_guard l(m);
      released = true;
    }
    cv.notify_all();
  }
};

TEST(compression_pool, tasks_run_as_many_at_once_as_it_has_threads) {
  for (const std::size_t threads : {1, 3}) {
    SCOPED_TRACE(threads);
    held_tasks held;
    {
      compression_pool pool(threads);
      for (std::size_t i = 0; i < 2 * threads + 1; ++i) ASSERT_TRUE(pool.post(held.task()));
      EXPECT_TRUE(held.wait_running(static_cast<int>(threads)));
      // No thread more than the pool's for the tasks that wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      {
        std::lock_guard l(held.m);
        EXPECT_EQ(held.most, static_cast<int>(threads));
      }
      held.release();
    }  // the pool's end waits for every task posted
    EXPECT_EQ(held.ran, static_cast<int>(2 * threads + 1));
  }
}

}  // namespace
}  // namespace server::test
