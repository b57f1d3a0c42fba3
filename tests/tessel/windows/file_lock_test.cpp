/*
 * Runs file_lock_ex against directories in a temporary folder: taking a lock makes image1.lock
 * beside the image path, with a subdirectory named after the owner when one is given. Waiting goes
 * by a fake clock, so a blocking lock() runs on a second thread while the test thread moves the
 * time. Cancel signals end a wait early, and failures are checked through their diagnostic text.
 * The closing test exercises the combiner tessel::_or on a bare signal, without a lock.
 */
#include "tessel/windows/file_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using tessel::windows::file_lock_ex;
using tessel::windows::lock_able;

class file_lock_test : public ::testing::Test {
 protected:
  // Every wait of a lock runs on this clock.
  platform::fake_clock clock;
  // Declared after the clock it refers to, so it is destroyed first and never outlives it.
  platform::scoped_clock use{clock};
  velmor_test::temp_dir dir{"lock"};
  std::wstring image = (dir.path() / "image1").wstring();
  fs::path lock_dir = dir.path() / "image1.lock";

  // Runs lock() on another thread and moves the clock until it ends; gives
  // the text of what it threw, empty when it returned.
  std::wstring lock_while_time_passes(file_lock_ex& l, bool& result) {
    auto done = std::async(std::launch::async, [&]() -> std::wstring {
      try {
        result = l.lock();
        return L"";
      } catch (const lock_able::exception& e) {
        return tessel::get_diagnostic_message(&e);
      }
    });
    // Polls with a zero timeout, because lock() may start many waits in turn and each of them
    // needs the clock moved again.
    while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      clock.wait_for_blocked(1, std::chrono::milliseconds(5));
      clock.advance(std::chrono::milliseconds(100));
    }
    // get() also synchronizes with the other thread, so the caller may read result once this has
    // returned.
    return done.get();
  }

  // Runs lock() on another thread while the clock stands still: true when
  // it took the lock within a few seconds without waiting on the clock. A
  // lock() that waits instead is cancelled, so that the test fails rather
  // than hangs.
  bool lock_at_once(file_lock_ex& l) {
    // Atomic because this thread sets it while the slot reads it on the thread that runs lock().
    std::atomic<bool> give_up{false};
    l.cancel_signal.connect([&] { return give_up.load(); });
    auto done = std::async(std::launch::async, [&] {
      try {
        return l.lock();
      } catch (const lock_able::exception&) {
        return false;
      }
    });
    // These are five seconds of real time; the fake clock stands still, so a lock() that has begun
    // to wait cannot end by itself.
    if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return done.get();
    give_up = true;
    // Time has to move now, or a lock() blocked on the fake clock would not come back to ask the
    // signal.
    while (done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
      clock.advance(std::chrono::milliseconds(100));
    done.get();
    return false;
  }
};

TEST_F(file_lock_test, lock_creates_the_lock_and_owner_directories_and_unlock_removes_them) {
  {
    file_lock_ex l(image, "l");
    EXPECT_EQ(l.get_lock_path(), image + L".lock");
    ASSERT_TRUE(l.lock());
    EXPECT_TRUE(fs::is_directory(lock_dir));
    EXPECT_TRUE(fs::is_directory(lock_dir / "l"));

    // Without an owner name the lock directory alone decides, so this attempt fails as long as l's
    // directory exists.
    file_lock_ex other(image, "");
    EXPECT_FALSE(other.try_lock());
    EXPECT_TRUE(l.unlock());
    EXPECT_FALSE(fs::exists(lock_dir));
    // The lock now belongs to other, so the check after this scope is about other's destructor; l
    // has nothing left to give back.
    EXPECT_TRUE(other.try_lock());
  }
  EXPECT_FALSE(fs::exists(lock_dir)) << "the destructor gave it back";
}

TEST_F(file_lock_test, another_process_sees_the_lock) {
  file_lock_ex l(image, "");
  ASSERT_TRUE(l.lock());
  // Gives 0 when the child was refused and 1 when it took the lock. The child leaves through
  // _exit, which runs no destructors or exit handlers, so it does not go on into the fixture and
  // test runner it inherited.
  auto child_try = [&] {
    pid_t pid = ::fork();
    if (pid == 0) {
      file_lock_ex theirs(image, "");
      ::_exit(theirs.try_lock() ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WEXITSTATUS(status);
  };
  EXPECT_EQ(child_try(), 0);
  ASSERT_TRUE(l.unlock());
  EXPECT_EQ(child_try(), 1);
}

TEST_F(file_lock_test, the_same_owner_takes_a_lock_it_left_behind_at_once) {
  // The state a killed process would leave: both directories exist, but no object holds them. The
  // owner's name inside is what lets a new lock with the same name take over.
  fs::create_directories(lock_dir / "l");
  file_lock_ex l(image, "l");
  EXPECT_TRUE(lock_at_once(l)) << "no wait: the clock never moves in this test";
  EXPECT_EQ(clock.blocked(), 0);
  EXPECT_TRUE(l.unlock());
  EXPECT_FALSE(fs::exists(lock_dir));

  fs::create_directories(lock_dir / "l");
  file_lock_ex again(image, "l");
  EXPECT_TRUE(again.try_lock());
}

TEST_F(file_lock_test, a_held_lock_is_waited_for_until_cancelled) {
  // A lock directory without the owner's subdirectory counts as somebody else's, so owner "l" has
  // to wait here instead of taking over.
  fs::create_directory(lock_dir);
  file_lock_ex l(image, "l");
  int asked = 0;
  // Answers false, false, true: the third question cancels, which is why asked ends at 3.
  l.cancel_signal.connect([&] { return ++asked == 3; });
  bool result = false;
  std::wstring error = lock_while_time_passes(l, result);
  EXPECT_NE(error.find(L"Cancelled lock file (" + image + L".lock)."), std::wstring::npos) << error;
  EXPECT_NE(error.find(L"tessel::windows::file_lock_ex::lock"), std::wstring::npos) << error;
  EXPECT_EQ(asked, 3);
  EXPECT_FALSE(fs::exists(lock_dir / "l")) << "nothing left by the attempt";
  EXPECT_TRUE(l.unlock()) << "not held: nothing to give back";
  EXPECT_TRUE(fs::exists(lock_dir));
}

TEST_F(file_lock_test, a_held_lock_times_out_after_ten_thousand_waits) {
  fs::create_directory(lock_dir);
  file_lock_ex l(image, "");
  int asked = 0;
  l.cancel_signal.connect([&] {
    ++asked;
    return false;
  });
  std::uint64_t start = clock.tick_ms();
  bool result = false;
  std::wstring error = lock_while_time_passes(l, result);
  EXPECT_NE(error.find(L"Lock file (" + image + L".lock) time out."), std::wstring::npos) << error;
  EXPECT_EQ(asked, 10001) << "asked after each of 10,001 attempts";
  // 10,001 attempts have 10,000 waits between them, so 1,000,000 ms means at least 100 ms for each
  // wait.
  EXPECT_GE(clock.tick_ms() - start, 1000u * 1000u);
}

TEST_F(file_lock_test, a_lock_directory_that_cannot_be_created_fails_at_once) {
  // The parent folder is missing, a failure that waiting cannot cure, so lock() throws without
  // touching the clock. The expected 0x80070003 is Win32 error 3, path not found, in HRESULT form.
  std::wstring missing = (dir.path() / "no-such-folder" / "image1").wstring();
  file_lock_ex l(missing, "");
  try {
    l.lock();
    ADD_FAILURE() << "no exception";
  } catch (const lock_able::exception& e) {
    std::wstring text = tessel::get_diagnostic_message(&e);
    EXPECT_NE(text.find(L"Can't create lock file (" + missing + L".lock)."), std::wstring::npos) << text;
    EXPECT_NE(text.find(L"(0x80070003)"), std::wstring::npos) << text;
  }
  EXPECT_EQ(clock.blocked(), 0);

  // try_lock() meets the same failure but reports it through false and the last error instead of
  // an exception.
  EXPECT_FALSE(l.try_lock());
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_PATH_NOT_FOUND);
}

TEST_F(file_lock_test, unlock_keeps_the_lock_when_its_directory_holds_other_entries) {
  file_lock_ex l(image, "");
  ASSERT_TRUE(l.lock());
  fs::create_directory(lock_dir / "stranger");
  EXPECT_FALSE(l.unlock());
  EXPECT_TRUE(fs::exists(lock_dir));
  fs::remove(lock_dir / "stranger");
  // Succeeds only because the refused unlock() left l as the holder; with the stranger gone the
  // directory can be removed.
  EXPECT_TRUE(l.unlock());
  EXPECT_FALSE(fs::exists(lock_dir));
}

// A lock with an owner comes and goes with its owner's directory inside it,
// at once: a process killed at any instant leaves either no lock or one its
// owner takes back. Watched from here while another thread locks and
// unlocks: the same lock directory is never seen without the owner's.
TEST_F(file_lock_test, a_lock_with_an_owner_is_never_seen_without_it) {
  std::atomic<bool> done{false};
  std::thread locker([&] {
    for (int i = 0; i < 400; ++i) {
      file_lock_ex l(image, "node-1");
      EXPECT_TRUE(l.try_lock());
      EXPECT_TRUE(l.unlock());
    }
    done = true;
  });
  int seen = 0, bare = 0;
  while (!done) {
    struct stat before {}, after {};
    if (::stat(lock_dir.c_str(), &before) != 0) continue;
    ++seen;
    const bool owned = fs::exists(lock_dir / "node-1");
    // The directory may vanish between the first stat and the look for the owner, which would be
    // no violation. Only a directory still there afterwards with the same inode number counts as
    // bare.
    if (!owned && ::stat(lock_dir.c_str(), &after) == 0 && after.st_ino == before.st_ino) ++bare;
  }
  locker.join();
  EXPECT_EQ(bare, 0) << "of " << seen << " sightings";
  EXPECT_FALSE(fs::exists(lock_dir));
  // Nothing left beside it either.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// With other entries in it, the lock of an owner stays held too.
TEST_F(file_lock_test, unlock_keeps_an_owned_lock_whose_directory_holds_other_entries) {
  file_lock_ex l(image, "node-1");
  ASSERT_TRUE(l.lock());
  fs::create_directory(lock_dir / "stranger");
  EXPECT_FALSE(l.unlock());
  EXPECT_TRUE(fs::exists(lock_dir / "node-1"));
  fs::remove(lock_dir / "stranger");
  EXPECT_TRUE(l.unlock());
  EXPECT_FALSE(fs::exists(lock_dir));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(file_lock_test, a_second_lock_touches_nothing) {
  file_lock_ex l(image, "");
  ASSERT_TRUE(l.lock());
  // Removes the directory behind the holder's back. Since l still regards itself as holding the
  // lock, both calls below return true without creating the directory again.
  fs::remove(lock_dir);
  EXPECT_TRUE(l.lock());
  EXPECT_TRUE(l.try_lock());
  EXPECT_FALSE(fs::exists(lock_dir));
}

TEST_F(file_lock_test, an_owner_name_must_stay_inside_the_lock_directory) {
  for (const char* owner : {"..", ".", "../elsewhere", "a/b", "a\\b"}) {
    SCOPED_TRACE(owner);
    // The extra parentheses keep the macro from taking the comma inside the braces as an argument
    // separator.
    EXPECT_THROW((file_lock_ex{image, owner}), lock_able::exception);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
  // A dot within a name is accepted; what is refused above are the names "." and ".." and names
  // with either kind of slash.
  file_lock_ex fine(image, "node-1.server");
  EXPECT_EQ(fine.get_owner_path(), image + L".lock/node-1.server");
}

TEST(or_combiner, stops_at_the_first_true_slot) {
  boost::signals2::signal<bool(), tessel::_or<bool>> cancel;
  EXPECT_FALSE(cancel()) << "no slot: false";
  int calls = 0;
  cancel.connect([&] {
    ++calls;
    return false;
  });
  EXPECT_FALSE(cancel());
  cancel.connect([&] {
    ++calls;
    return true;
  });
  cancel.connect([&] {
    ADD_FAILURE() << "called after a true slot";
    return true;
  });
  // The first slot already ran once in the call above, so the count restarts: one call for the
  // false slot and one for the true slot make 2.
  calls = 0;
  EXPECT_TRUE(cancel());
  EXPECT_EQ(calls, 2);
}

}  // namespace
