#include "tessel/windows/mutex.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "platform/process_env.hpp"
#include "platform/sync/named_mutex.hpp"
#include "test_support.hpp"
#include "tessel/common/trace_log.hpp"

namespace {

using tessel::windows::mutex;
using tessel::windows::mutex_exception;

// Collects the trace lines written at a given level.
class log_capture {
 public:
  explicit log_capture(int level) : level_(tessel::trace_log_get_level()), file_(tessel::trace_log_get_file()) {
    tessel::trace_log_set_file(L"");
    tessel::trace_log_set_level(level);
    old_ = platform::set_debug_sink([this](const std::wstring& t) {
      std::lock_guard g(m_);
      text_ += t;
    });
  }
  ~log_capture() {
    platform::set_debug_sink(old_);
    tessel::trace_log_set_level(level_);
    tessel::trace_log_set_file(file_);
  }
  std::wstring text() {
    std::lock_guard g(m_);
    return text_;
  }

 private:
  int level_;
  std::wstring file_;
  platform::debug_sink old_;
  std::mutex m_;
  std::wstring text_;
};

// Runs f in a child process and gives its result (its exit code).
int in_child(const std::function<int()>& f) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = 100;
    try {
      code = f();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child process that holds the named mutex until it is told to release it
// or is killed.
class holder {
 public:
  explicit holder(const std::wstring& name) {
    if (::pipe(up_) != 0 || ::pipe(down_) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      int code = 0;
      try {
        mutex m(name);
        code = m.lock() ? 0 : 2;
        char c = 'h';
        if (::write(up_[1], &c, 1) != 1) code = 4;
        if (::read(down_[0], &c, 1) != 1) code = 5;
        m.unlock();
      } catch (...) {
        code = 3;
      }
      ::_exit(code);
    }
    char c = 0;
    held_ = ::read(up_[0], &c, 1) == 1 && c == 'h';
  }
  ~holder() {
    if (pid_ > 0) kill();
    for (int fd : {up_[0], up_[1], down_[0], down_[1]}) ::close(fd);
  }
  bool held() const { return held_; }
  int release() {
    char c = 'r';
    if (::write(down_[1], &c, 1) != 1) return -1;
    return wait();
  }
  void kill() {
    ::kill(pid_, SIGKILL);
    wait();
  }

 private:
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int up_[2] = {-1, -1}, down_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool held_ = false;
};

int child_try_lock(const std::wstring& name) {
  return in_child([&] {
    mutex m(name);
    return m.try_lock() ? 1 : 0;
  });
}

TEST(mutex, excludes_another_process_while_held) {
  const std::wstring name = L"Velmor-single-instance";
  holder h(name);
  ASSERT_TRUE(h.held());
  mutex m(name);
  {
    log_capture log(10);
    EXPECT_FALSE(m.try_lock());
    EXPECT_NE(log.text().find(L"The time-out interval (0 millisec) elapsed for mutex (" + name + L")."),
              std::wstring::npos)
        << log.text();
  }
  EXPECT_EQ(h.release(), 0);
  EXPECT_TRUE(m.lock());
  EXPECT_EQ(child_try_lock(name), 0);
  EXPECT_TRUE(m.unlock());
  EXPECT_EQ(child_try_lock(name), 1);
}

TEST(mutex, a_killed_holder_leaves_it_abandoned_to_the_waiter) {
  const std::wstring name = L"Global\\Velmor-conversion";
  holder h(name);
  ASSERT_TRUE(h.held());
  mutex m(name);
  EXPECT_FALSE(m.try_lock());
  h.kill();

  log_capture log(tessel::TRACE_LOG_LEVEL_WARNING);
  EXPECT_TRUE(m.lock()) << "the waiter owns an abandoned mutex";
  EXPECT_NE(log.text().find(L"|W|"), std::wstring::npos);
  EXPECT_NE(log.text().find(L"Mutex (" + name + L") was not released properly by a terminating thread."),
            std::wstring::npos)
      << log.text();
  EXPECT_EQ(child_try_lock(name), 0);
  EXPECT_TRUE(m.unlock());
  EXPECT_EQ(child_try_lock(name), 1) << "given back like any other hold";
}

TEST(mutex, a_thread_that_ends_holding_it_leaves_it_abandoned) {
  auto waiter = platform::sync::named_mutex::open(L"thread-owned");
  ASSERT_TRUE(waiter);
  std::thread([] {
    auto h = platform::sync::named_mutex::open(L"thread-owned");
    EXPECT_EQ(h->wait(platform::INFINITE), platform::WAIT_OBJECT_0);
  }).join();
  EXPECT_EQ(waiter->wait(0), platform::WAIT_ABANDONED);
  EXPECT_TRUE(waiter->release());
  EXPECT_EQ(waiter->wait(0), platform::WAIT_OBJECT_0);
  EXPECT_TRUE(waiter->release());
}

TEST(mutex, timed_waits_end_on_the_process_clock) {
  const std::wstring name = L"timed";
  holder h(name);
  ASSERT_TRUE(h.held());
  platform::fake_clock fake;
  platform::scoped_clock use(fake);
  log_capture log(10);

  auto timed_out = std::async(std::launch::async, [&] {
    mutex m(name);
    return m.lock(3000);
  });
  std::uint64_t start = fake.tick_ms();
  while (timed_out.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
    fake.advance(std::chrono::milliseconds(500));
  EXPECT_FALSE(timed_out.get());
  EXPECT_GE(fake.tick_ms() - start, 3000u);
  EXPECT_NE(log.text().find(L"The time-out interval (3000 millisec) elapsed for mutex (timed)."), std::wstring::npos);

  // A release ends a timed wait without the clock moving.
  auto taken = std::async(std::launch::async, [&] {
    mutex m(name);
    bool ok = m.lock(60000);
    m.unlock();
    return ok;
  });
  EXPECT_EQ(h.release(), 0);
  EXPECT_TRUE(taken.get());
}

TEST(mutex, one_object_holds_once_and_other_threads_wait) {
  mutex m(L"threads");
  EXPECT_FALSE(m.unlock()) << "not held: false, no exception";
  ASSERT_TRUE(m.lock());
  EXPECT_TRUE(m.lock()) << "a second lock through the object returns at once";
  auto other_try = [] {
    return std::async(std::launch::async, [] {
             mutex other(L"threads");
             return other.try_lock();
           })
        .get();
  };
  EXPECT_FALSE(other_try());
  EXPECT_TRUE(m.unlock());
  EXPECT_TRUE(other_try()) << "one unlock gave it back";
}

TEST(mutex, release_by_a_thread_that_does_not_own_it_throws) {
  mutex m(L"owner-thread");
  ASSERT_TRUE(m.lock());
  auto attempt = std::async(std::launch::async, [&] {
    try {
      m.unlock();
      return std::wstring(L"no exception");
    } catch (const mutex_exception& e) {
      return tessel::get_diagnostic_message(&e);
    }
  });
  std::wstring text = attempt.get();
  EXPECT_NE(text.find(L"Cannot release mutex (owner-thread)."), std::wstring::npos) << text;
  EXPECT_NE(text.find(L"tessel::windows::mutex::unlock"), std::wstring::npos) << text;
  EXPECT_TRUE(m.unlock());
}

TEST(mutex, unnamed_mutexes_are_private) {
  mutex a(L""), b(L"");
  ASSERT_TRUE(a.lock());
  EXPECT_TRUE(std::async(std::launch::async, [&] {
                bool got = b.try_lock();
                if (got) b.unlock();
                return got;
              }).get());
  EXPECT_TRUE(a.unlock());
}

TEST(mutex, names_live_under_the_machine_root_while_open) {
  auto folder = platform::machine_root() / "objects" / "mutex";
  const std::wstring name = L"../up/and away";
  {
    auto first = platform::sync::named_mutex::open(name);
    ASSERT_TRUE(first);
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_SUCCESS);
    auto second = platform::sync::named_mutex::open(name);
    ASSERT_TRUE(second);
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(std::filesystem::exists(folder / "%2E.%2Fup%2Fand%20away"));
    EXPECT_FALSE(std::filesystem::exists(platform::machine_root() / "objects" / "up"));
  }
  EXPECT_FALSE(std::filesystem::exists(folder / "%2E.%2Fup%2Fand%20away")) << "the last close removes it";
}

// A full file system refuses a new name with an error; the mutex's segment
// is not mapped over blocks the file system never gave (which would end the
// process with a bus error at its first store).
TEST(mutex, a_full_file_system_refuses_a_new_name_with_an_error) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  velmor_test::temp_dir dir("fullfs");
  const auto mount_point = dir.path() / "mnt";
  std::filesystem::create_directories(mount_point);
  const std::string mount = "mount -t tmpfs -o size=64k velmor-test '" + mount_point.string() + "' 2>/dev/null";
  if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "tmpfs cannot be mounted here";
  struct unmount {
    std::string point;
    ~unmount() {
      const int rc = std::system(("umount '" + point + "'").c_str());
      (void)rc;
    }
  } unmount_at_end{mount_point.string()};
  platform::set_machine_root(mount_point);
  struct reset_root {
    ~reset_root() { platform::set_machine_root({}); }
  } reset_at_end;
  std::filesystem::create_directories(mount_point / "objects" / "mutex");
  {
    std::ofstream fill(mount_point / "fill", std::ios::binary);
    const std::string block(4096, 'x');
    while (fill.write(block.data(), block.size()) && fill.flush()) {
    }
  }
  EXPECT_FALSE(platform::sync::named_mutex::open(L"on a full disk"));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_DISK_FULL);
  EXPECT_THROW(mutex(L"on a full disk"), mutex_exception);

  std::filesystem::remove(mount_point / "fill");
  auto room = platform::sync::named_mutex::open(L"on a full disk");
  ASSERT_TRUE(room);
  EXPECT_EQ(room->wait(0), platform::WAIT_OBJECT_0);
  EXPECT_TRUE(room->release());
}

// ---- named_mutex ----

bool try_from_other_thread(tessel::windows::lock_able& l) {
  return std::async(std::launch::async, [&] {
           bool got = l.try_lock();
           if (got) l.unlock();
           return got;
         })
      .get();
}

TEST(named_mutex, is_recursive_and_shared_by_name) {
  tessel::named_mutex a("image-1"), b("image-1"), other("image-2");
  ASSERT_TRUE(a.lock());
  ASSERT_TRUE(a.lock());
  EXPECT_FALSE(try_from_other_thread(b));
  EXPECT_TRUE(try_from_other_thread(other));
  a.unlock();
  EXPECT_FALSE(try_from_other_thread(b)) << "held until unlocked as often";
  a.unlock();
  EXPECT_TRUE(try_from_other_thread(b));
}

// ---- semaphore ----

TEST(semaphore, objects_of_a_name_share_the_first_count) {
  {
    tessel::semaphore first("Writing", 2), second("Writing", 5);
    EXPECT_TRUE(first.try_lock());
    EXPECT_TRUE(second.try_lock());
    EXPECT_FALSE(second.try_lock());
    EXPECT_TRUE(first.unlock());
    EXPECT_TRUE(second.try_lock());
    EXPECT_TRUE(first.unlock());
    EXPECT_TRUE(first.unlock());
    try {
      first.unlock();
      ADD_FAILURE() << "released beyond the maximum";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "(_current_count + releaseCount) > _max_count");
    }
  }
  tessel::semaphore fresh("Writing", 1);
  EXPECT_TRUE(fresh.try_lock());
  EXPECT_FALSE(fresh.try_lock()) << "a new object after the last one starts its own count";
  fresh.unlock();
}

TEST(semaphore, release_below_one_is_refused) {
  tessel::semaphore_implement s(1, 1);
  EXPECT_THROW(s.release(0), std::invalid_argument);
  tessel::semaphore_implement unbounded(0, -1);
  EXPECT_TRUE(unbounded.release(5));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(unbounded.try_wait());
  EXPECT_FALSE(unbounded.try_wait());
}

TEST(semaphore, wait_sleeps_until_a_unit_comes_back) {
  tessel::semaphore s("Cascading", 1);
  ASSERT_TRUE(s.lock());
  auto waiter = std::async(std::launch::async, [] {
    tessel::semaphore same("Cascading", 1);
    bool ok = same.lock();
    same.unlock();
    return ok;
  });
  EXPECT_TRUE(s.unlock());
  EXPECT_TRUE(waiter.get());
}

TEST(semaphore, try_lock_finds_a_free_unit_while_other_threads_use_the_semaphore) {
  constexpr int threads = 8;
  tessel::semaphore s("Transmit", threads);
  std::atomic<int> refused{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (!s.try_lock()) {
          ++refused;
          continue;
        }
        s.unlock();
      }
    });
  for (auto& t : pool) t.join();
  EXPECT_EQ(refused, 0) << "each thread holds at most one of eight units";
}

}  // namespace
