// The WebDAV lock against Apache: exclusion rests on MKCOL, every holder
// leaves a mark of its own, an empty lock is taken over and a marked one is
// not, and two processes never hold one lock at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "platform/clock.hpp"
#include "tessel/common/exception.hpp"
#include "tessel/common/strings.hpp"
#include "webdav_fixture.hpp"

namespace common::test {
namespace {

namespace fs = std::filesystem;

using webdav_lock = webdav_suite;

std::vector<std::string> members(const fs::path& folder) {
  std::vector<std::string> names;
  if (fs::is_directory(folder))
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  return names;
}

std::string message(const tessel::windows::lock_able::exception& e) {
  return tessel::to_utf8(tessel::get_diagnostic_message(&e));
}

TEST_F(webdav_lock, a_free_lock_is_taken_with_one_mark_and_released) {
  auto dav = fresh();
  ASSERT_TRUE(dav);
  {
    webdav::lock_ex lock(L"image.journal", dav, "writer-of-a-long-owner-text");
    ASSERT_TRUE(lock.lock());
    EXPECT_TRUE(lock.held());
    auto marks = members(fresh_files() / "image.journal.lock");
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0].rfind("g-owner-text.", 0), 0u) << marks[0];  // the owner's last 12 characters
    EXPECT_TRUE(lock.lock());  // held already
  }
  EXPECT_FALSE(fs::exists(fresh_files() / "image.journal.lock"));  // released at destruction

  ASSERT_TRUE(dav->create_directory("job"));
  webdav::lock_ex nested(L"job\\image", dav, "c");  // a repository path with the other separator
  ASSERT_TRUE(nested.try_lock());
  EXPECT_TRUE(fs::is_directory(fresh_files() / "job" / "image.lock"));
}

TEST_F(webdav_lock, holders_with_the_same_owner_text_exclude_each_other) {
  auto dav = fresh();
  ASSERT_TRUE(dav);
  webdav::lock_ex first(L"f", dav, "c");
  webdav::lock_ex second(L"f", dav, "c");
  ASSERT_TRUE(first.try_lock());
  EXPECT_FALSE(second.try_lock());
  second.retry_count = 1;
  EXPECT_THROW(second.lock(), tessel::windows::lock_able::exception);  // the mark is not its own
  // Only the holder's unlock removes the lock.
  EXPECT_TRUE(second.unlock());
  EXPECT_TRUE(fs::exists(fresh_files() / "f.lock"));
  EXPECT_TRUE(first.unlock());
  EXPECT_FALSE(fs::exists(fresh_files() / "f.lock"));
  EXPECT_TRUE(second.try_lock());
}

TEST_F(webdav_lock, an_empty_lock_is_taken_over_after_the_waiting_and_a_marked_one_is_not) {
  auto dav = fresh();
  ASSERT_TRUE(dav);
  ASSERT_TRUE(dav->create_directory("stale.lock"));  // a holder that went away before its mark
  webdav::lock_ex waiter(L"stale", dav, "c");
  EXPECT_FALSE(waiter.try_lock());  // never takes over
  waiter.retry_count = 2;
  ASSERT_TRUE(waiter.lock());
  EXPECT_EQ(members(fresh_files() / "stale.lock").size(), 1u);

  webdav::lock_ex other(L"stale", dav, "");
  other.retry_count = 0;
  try {
    other.lock();
    ADD_FAILURE() << "took a held lock";
  } catch (const tessel::windows::lock_able::exception& e) {
    EXPECT_NE(message(e).find("Lock file (stale.lock) time out."), std::string::npos) << message(e);
  }
  EXPECT_TRUE(waiter.held());
}

TEST_F(webdav_lock, a_stop_ends_the_waiting) {
  auto dav = fresh();
  ASSERT_TRUE(dav);
  webdav::lock_ex holder(L"x", dav, "a");
  ASSERT_TRUE(holder.lock());
  webdav::lock_ex waiter(L"x", dav, "b");
  waiter.retry_count = 3;  // a stop that went unheard ends in a time-out, not in a long wait
  waiter.cancel_signal.connect([] { return true; });
  try {
    waiter.lock();
    ADD_FAILURE() << "took a held lock";
  } catch (const tessel::windows::lock_able::exception& e) {
    EXPECT_NE(message(e).find("Cancelled lock file (x.lock)."), std::string::npos) << message(e);
  }
  EXPECT_FALSE(waiter.held());
}

// An owner killed while it held the lock, run again: its new run takes the
// lock back after one failed attempt; another owner, and a live holder of
// the same owner, still wait for it.
TEST_F(webdav_lock, an_owner_run_again_takes_back_the_lock_its_killed_run_left) {
  auto dav = fresh();
  ASSERT_TRUE(dav);
  const std::string url = server->url() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto mine = open(url);
    auto held = mine ? new webdav::lock_ex(L"journal", mine, "writer-7") : nullptr;  // never released
    ::_exit(held && held->lock() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(members(fresh_files() / "journal.lock").size(), 1u);

  webdav::lock_ex other(L"journal", dav, "reader-1");
  other.retry_count = 1;
  EXPECT_THROW(other.lock(), tessel::windows::lock_able::exception) << "another owner's mark is not its own";

  webdav::lock_ex again(L"journal", dav, "writer-7");
  again.retry_count = 1000;  // a wait would outlast the test
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(again.lock());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  const auto marks = members(fresh_files() / "journal.lock");
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(again.subitem_path(), "journal.lock/" + marks[0]) << "the stale mark was replaced";

  // The live holder keeps the lock from its own owner's other holders.
  webdav::lock_ex second(L"journal", dav, "writer-7");
  second.retry_count = 1;
  EXPECT_THROW(second.lock(), tessel::windows::lock_able::exception);
  EXPECT_TRUE(again.held());
}

// Two processes add one to a counter file under the lock, many times over;
// a lost update would show that both held it at once.
TEST_F(webdav_lock, two_processes_never_hold_one_lock_at_once) {
  auto dav = fresh();
  ASSERT_TRUE(dav);
  std::stringstream zero("0");
  ASSERT_TRUE(dav->write("counter", zero));
  const std::string url = server->url() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  constexpr int rounds = 6;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int failures = 0;
      auto mine = open(url);
      for (int i = 0; mine && i < rounds; ++i) {
        webdav::lock_ex lock(L"counter", mine, "c");
        try {
          lock.lock();
        } catch (...) {
          ++failures;
          continue;
        }
        std::stringstream value;
        if (!mine->read("counter", value)) ++failures;
        int n = std::stoi(value.str().empty() ? "0" : value.str());
        platform::current_clock().sleep_ms(30);  // widen the window a second holder would need
        std::stringstream next(std::to_string(n + 1));
        if (!mine->write("counter", next)) ++failures;
        if (!lock.unlock()) ++failures;
      }
      ::_exit(mine ? failures : 99);
    }
    children.push_back(child);
  }
  for (pid_t c : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(c, &status, 0), c);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::stringstream value;
  ASSERT_TRUE(dav->read("counter", value));
  EXPECT_EQ(value.str(), std::to_string(2 * rounds));
}

// Two processes that find the same lock collection empty at the same
// moment both add their mark: the one that sees its mark alone holds the
// lock, the other steps back. Each holder takes a file of its own with
// O_EXCL while it holds the lock; a second holder would find it there.
TEST_F(webdav_lock, two_processes_taking_over_one_empty_lock_at_once_never_both_hold_it) {
  auto dav = fresh();
  ASSERT_TRUE(dav);
  const std::string url = server->url() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  const fs::path files = fresh_files();
  constexpr int rounds = 5;
  for (int round = 0; round < rounds; ++round) {
    const std::string name = "empty" + std::to_string(round);
    ASSERT_TRUE(dav->create_directory(name + ".lock"));  // a holder that went away before its mark
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::alarm(60);  // a claim that never ends fails the round, it does not hang it
        ::close(start[1]);
        auto mine = open(url);
        if (!mine) ::_exit(99);
        webdav::lock_ex lock(tessel::from_utf8(name), mine, "c");
        lock.retry_count = 0;
        char go;
        if (::read(start[0], &go, 1) != 1) ::_exit(98);
        try {
          lock.lock();
        } catch (...) {
          ::_exit(2);
        }
        const fs::path held = files / (name + ".held");
        const int fd = ::open(held.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        if (fd < 0) ::_exit(3);  // the other holds it too
        platform::current_clock().sleep_ms(300);
        ::close(fd);
        ::unlink(held.c_str());
        ::_exit(lock.unlock() ? 0 : 4);
      }
      children.push_back(child);
    }
    ::close(start[0]);
    ASSERT_EQ(::write(start[1], "gg", 2), 2);
    ::close(start[1]);
    // 0: held it alone; 2: found the other's mark alone, so the lock held
    // (no waiting is left), which is losing too.
    int held = 0;
    for (pid_t c : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(c, &status, 0), c);
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      EXPECT_TRUE(code == 0 || code == 2) << "round " << round << ": exit " << code;
      held += code == 0;
    }
    EXPECT_GE(held, 1) << "round " << round << ": neither took the empty lock";
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace common::test
