#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "tessel/windows/critical_section.hpp"

using namespace tessel::windows;

TEST(critical_section, recursive_for_its_owner) {
  critical_section cs;
  ASSERT_TRUE(cs.lock());
  ASSERT_TRUE(cs.lock());
  cs.unlock();
  EXPECT_FALSE(std::async(std::launch::async, [&] { return cs.try_lock(); }).get());
  cs.unlock();
  EXPECT_TRUE(std::async(std::launch::async, [&] {
                bool got = cs.try_lock();
                if (got) cs.unlock();
                return got;
              }).get());
}

TEST(critical_section, auto_lock_gives_back_what_it_got) {
  critical_section cs;
  cs.lock();
  std::async(std::launch::async, [&] {
    auto_lock tried(cs, true);
    EXPECT_FALSE(tried.is_locked());
  }).get();
  cs.unlock();
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        auto_lock held(cs);
        int now = ++inside;
        if (now > max_inside) max_inside = now;
        --inside;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(max_inside.load(), 1);
  EXPECT_TRUE(cs.try_lock());
  cs.unlock();
}

// A holder gives back only a lock it took: a failed try, or a lock that
// answers false, is never unlocked.
TEST(critical_section, auto_lock_unlocks_only_a_lock_it_took) {
  struct counting_lock : lock_able {
    bool answer = true;
    int locks = 0, tries = 0, unlocks = 0;
    bool lock() override { return ++locks, answer; }
    bool unlock() override { return ++unlocks, true; }
    bool try_lock() override { return ++tries, answer; }
  };
  struct row {
    bool try_only, answer;
    int locks, tries, unlocks;
  } rows[] = {
      {false, true, 1, 0, 1},
      {false, false, 1, 0, 0},
      {true, true, 0, 1, 1},
      {true, false, 0, 1, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "try_only " << r.try_only << ", answer " << r.answer);
    counting_lock l;
    l.answer = r.answer;
    {
      auto_lock held(l, r.try_only);
      EXPECT_EQ(held.is_locked(), r.answer);
    }
    EXPECT_EQ(l.locks, r.locks);
    EXPECT_EQ(l.tries, r.tries);
    EXPECT_EQ(l.unlocks, r.unlocks);
  }
}
