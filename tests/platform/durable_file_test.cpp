#include "platform/durable_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "test_support.hpp"

using namespace platform;
namespace fs = std::filesystem;

namespace {

replace_options options(fs::path backup, unsigned permissions = 0644, bool keep = false) {
  replace_options o;
  o.backup = std::move(backup);
  o.permissions = permissions;
  o.keep_permissions = keep;
  return o;
}

int step_pipe = -1;
replace_step stop_at = replace_step::written;

// Runs in the child: tells the parent where it stands and waits for the kill.
void stop_here(replace_step step, const fs::path&) {
  if (step != stop_at) return;
  char c = 1;
  if (::write(step_pipe, &c, 1) != 1) ::_exit(3);
  for (;;) ::pause();
}

std::size_t entries(const fs::path& dir, const std::string& prefix) {
  std::size_t n = 0;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
  return n;
}

}  // namespace

// A process killed at each step of a replacement leaves the old or the new
// file whole, and a backup that is the older backup or the replaced file.
TEST(platform_durable_file, kill_at_each_step_leaves_old_or_new) {
  struct row {
    replace_step step;
    const char* target;
    const char* backup;
  };
  const row rows[] = {
      {replace_step::written, "old", "older"},
      {replace_step::flushed, "old", "older"},
      {replace_step::backup_kept, "old", "old"},
      {replace_step::swapped, "new contents", "old"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.step));
    velmor_test::temp_dir dir("durable");
    const fs::path target = dir / "job.cfg";
    const fs::path backup = dir / "job.cfg.bak";
    velmor_test::write_file(target, "old");
    velmor_test::write_file(backup, "older");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      step_pipe = fds[1];
      stop_at = r.step;
      set_replace_observer(stop_here);
      replace_file_contents(target, "new contents", options(backup));
      ::_exit(2);  // the observer never returned: not reached
    }
    ::close(fds[1]);
    char c = 0;
    ASSERT_EQ(::read(fds[0], &c, 1), 1);
    ::close(fds[0]);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(velmor_test::read_file(target), r.target);
    EXPECT_EQ(velmor_test::read_file(backup), r.backup);
  }
}

// Killed at random instants while replacing back and forth, the file is
// always one of the two versions, whole.
TEST(platform_durable_file, random_kill_never_tears) {
  velmor_test::temp_dir dir("durable");
  const fs::path target = dir / "status.dat";
  const std::string a(200000, 'a'), b(70000, 'b');
  velmor_test::write_file(target, a);
  std::mt19937 rng(27);
  for (int round = 0; round < 20; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (unsigned i = 0;; ++i)
        if (!replace_file_contents(target, i % 2 ? a : b, options(dir / "status.bak"))) ::_exit(4);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child failed a replacement: " << WEXITSTATUS(status);
    const std::string now = velmor_test::read_file(target);
    ASSERT_TRUE(now == a || now == b) << "torn file of " << now.size() << " bytes";
    const std::string kept = velmor_test::read_file(dir / "status.bak");
    ASSERT_TRUE(kept.empty() || kept == a || kept == b) << "torn backup of " << kept.size() << " bytes";
  }
}

TEST(platform_durable_file, flushed_early_then_committed_or_dropped) {
  // A replacement flushed early stays aside until commit; what is written
  // after the flush is flushed again by commit; dropped, it changes nothing.
  velmor_test::temp_dir dir("durable");
  const fs::path target = dir / "copy";
  ASSERT_TRUE(replace_file_contents(target, "old"));
  {
    durable_file f(target);
    ASSERT_TRUE(f.write("new") && f.flush());
    EXPECT_EQ(velmor_test::read_file(target), "old");
  }
  EXPECT_EQ(velmor_test::read_file(target), "old");
  EXPECT_EQ(entries(dir.path(), "copy"), 1u);
  {
    durable_file f(target);
    ASSERT_TRUE(f.write("new") && f.flush() && f.flush());
    ASSERT_TRUE(f.write(" and more"));
    ASSERT_TRUE(f.commit());
  }
  EXPECT_EQ(velmor_test::read_file(target), "new and more");
  EXPECT_EQ(entries(dir.path(), "copy"), 1u);
  durable_file missing(dir / "missing" / "x");
  EXPECT_FALSE(missing.flush());
}

TEST(platform_durable_file, writes_backup_permissions_and_discard) {
  velmor_test::temp_dir dir("durable");
  const fs::path target = dir / "repo.rec";
  {
    // Without an existing file there is nothing to keep.
    durable_file f(target, options(dir / "repo.rec.bak", 0600));
    ASSERT_TRUE(f.is_open());
    ASSERT_TRUE(f.write("0123456789"));
    ASSERT_TRUE(f.write_at(2, "xy", 2));
    ASSERT_TRUE(f.write("!"));
    ASSERT_TRUE(f.commit());
  }
  EXPECT_EQ(velmor_test::read_file(target), "01xy456789!");
  EXPECT_FALSE(fs::exists(dir / "repo.rec.bak"));
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  {
    // The target's own permission bits are kept on request; truncate cuts.
    durable_file f(target, options(dir / "repo.rec.bak", 0644, true));
    ASSERT_TRUE(f.write("abcdef") && f.truncate(3) && f.commit());
  }
  EXPECT_EQ(velmor_test::read_file(target), "abc");
  EXPECT_EQ(velmor_test::read_file(dir / "repo.rec.bak"), "01xy456789!");
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  {
    // Dropped without commit: nothing changes, no temporary file stays.
    durable_file f(target);
    ASSERT_TRUE(f.write("lost"));
  }
  {
    durable_file f(target);
    ASSERT_TRUE(f.write("lost too"));
    f.discard();
    EXPECT_FALSE(f.commit());
  }
  EXPECT_EQ(velmor_test::read_file(target), "abc");
  EXPECT_EQ(entries(dir.path(), "repo.rec"), 2u);

  // A folder that cannot take the temporary file fails cleanly.
  durable_file missing(dir / "missing" / "x");
  EXPECT_FALSE(missing.is_open());
  EXPECT_EQ(missing.error(), ENOENT);
  EXPECT_FALSE(missing.write("y"));
  EXPECT_FALSE(missing.commit());
  EXPECT_FALSE(replace_file_contents(dir / "missing" / "x", "y"));
}
