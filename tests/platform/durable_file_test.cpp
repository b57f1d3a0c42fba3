#include "platform/durable_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "platform/power_cut.hpp"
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

// Writes of a block's pieces append as one run of bytes, whatever their
// sizes and however they fall against sectors and pages; a piece the file
// system refuses fails the replacement, and an unflushed write is undone by
// a power cut like any other.
TEST(platform_durable_file, pieces_are_written_as_one_run) {
  constexpr std::size_t MiB = 1 << 20;
  const std::vector<std::vector<std::size_t>> rows = {
      {17, 100000, 4},
      {17, 16 * MiB, 4},
      {8 * MiB},
      {5 * MiB + 1, 5 * MiB + 7, 3, 7 * MiB + 4093},
      {0, 4096, 0},
  };
  std::mt19937 rng(11);
  for (std::size_t row = 0; row < rows.size(); ++row) {
    SCOPED_TRACE(row);
    const auto& sizes = rows[row];
    velmor_test::temp_dir dir("pieces");
    const fs::path target = dir / "block";
    std::vector<std::string> pieces;
    std::string whole;
    for (std::size_t n : sizes) {
      std::string p(n, '\0');
      for (auto& c : p) c = static_cast<char>(rng());
      whole += p;
      pieces.push_back(std::move(p));
    }
    const std::vector<std::string_view> views(pieces.begin(), pieces.end());
    {
      durable_file f(target);
      ASSERT_TRUE(f.write("before+"));
      for (std::string_view v : views) ASSERT_TRUE(f.write(v)) << f.error();
      ASSERT_TRUE(f.write("+after"));
      ASSERT_TRUE(f.commit());
    }
    EXPECT_EQ(velmor_test::read_file(target), "before+" + whole + "+after");
  }
  // A piece the file system refuses (here past the largest file allowed)
  // fails its write, and the replacement is never swapped in.
  {
    velmor_test::temp_dir dir("pieces");
    const fs::path target = dir / "refused";
    velmor_test::write_file(target, "old");
    struct rlimit was {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
    struct sigaction quiet {}, before {};
    quiet.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &quiet, &before), 0);
    struct rlimit small = was;
    small.rlim_cur = MiB;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    bool written = true, committed = true;
    int error = 0;
    {
      durable_file f(target);
      written = f.write("head") && f.write(std::string(2 * MiB, 'x')) && f.write("tail");
      error = f.error();
      committed = f.commit();
    }
    ::setrlimit(RLIMIT_FSIZE, &was);
    ::sigaction(SIGXFSZ, &before, nullptr);
    EXPECT_FALSE(written);
    EXPECT_EQ(error, EFBIG);
    EXPECT_FALSE(committed);
    EXPECT_EQ(velmor_test::read_file(target), "old");
  }
  // Written and never flushed: a power cut leaves the file (its entry was
  // flushed) as it was made, empty.
  velmor_test::temp_dir dir("pieces");
  const std::string big(9 * MiB, 'x');
  power_cut::arm();
  {
    durable_file f(dir / "cut");
    ASSERT_TRUE(flush_folder_entries(dir.path()));
    ASSERT_TRUE(f.write("head") && f.write(big) && f.write("tail"));
    power_cut::cut();
  }
  power_cut::disarm();
  std::size_t files = 0;
  for (auto& e : fs::directory_iterator(dir.path())) {
    ++files;
    EXPECT_EQ(fs::file_size(e.path()), 0u) << e.path();
  }
  EXPECT_EQ(files, 1u);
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

namespace {

// The temporary files of replacements in the folder.
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> found;
  for (auto& e : fs::directory_iterator(dir))
    if (is_replacement_temporary(e.path().filename().string())) found.push_back(e.path().filename().string());
  return found;
}

// The "<machine>-<boot>-" part of this process's temporary names.
std::string machine_and_boot(const fs::path& dir) {
  durable_file probe(dir / "probe");
  for (const auto& name : temporaries(dir))
    if (name.rfind("probe.tmp.", 0) == 0) return name.substr(10, 18);
  return {};
}

}  // namespace

TEST(platform_durable_file, temporary_names_are_recognised) {
  struct row {
    const char* name;
    bool ours;
  };
  const row rows[] = {
      {"job.cfg.tmp.0a1b2c3d-4e5f6a7b-123-4567.0", true},
      {"0_img-00000003.tmp.0a1b2c3d-4e5f6a7b-99-1.12", true},
      {"n.journal.tmp.0a1b2c3d-4e5f6a7b-99-1.0", true},
      {"n.bk.bak.0a1b2c3d-4e5f6a7b-99-1.3", true},
      {".tmp.0a1b2c3d-4e5f6a7b-99-1.0", false},               // no target
      {"job.cfg.tmp.123.4", false},                            // no machine or boot
      {"job.cfg.tmp.0A1B2C3D-4e5f6a7b-99-1.0", false},        // not ours: upper case
      {"job.cfg.tmp.0a1b2c3d-4e5f6a7b-0-1.0", false},         // no process 0
      {"job.cfg.tmp.0a1b2c3d-4e5f6a7b-99-1-2.0", false},      // one part too many
      {"job.cfg.tmp.0a1b2c3d-4e5f6a7b-99-1.", false},         // no counter
      {"job.cfg.old.0a1b2c3d-4e5f6a7b-99-1.0", false},        // another kind
      {"job.cfg.tmp.0a1b2c3d-4e5f6a7b-99999999999-1.0", false},  // past a process id
      {"job.cfg", false},
      {"job.cfg.tmp", false},
  };
  for (const row& r : rows) EXPECT_EQ(is_replacement_temporary(r.name), r.ours) << r.name;
}

// Writers killed at random instants and at set steps leave temporary files;
// a fresh process sweeping the folder removes every one of them and keeps a
// running writer's, another machine's and names that are not ours, while the
// files themselves stay whole.
TEST(platform_durable_file, temporaries_of_killed_writers_are_swept_by_a_fresh_process) {
  velmor_test::temp_dir dir("durable");
  const std::string a(300000, 'a'), b(90000, 'b');
  const std::string here = machine_and_boot(dir.path());
  ASSERT_EQ(here.size(), 18u);
  // A writer that runs throughout (stopped in the middle of its replacement).
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t live = ::fork();
  ASSERT_GE(live, 0);
  if (live == 0) {
    ::close(fds[0]);
    step_pipe = fds[1];
    stop_at = replace_step::flushed;
    set_replace_observer(stop_here);
    replace_file_contents(dir / "live.dat", "live");
    ::_exit(2);
  }
  // Ended however the test ends.
  struct reaper {
    pid_t& pid;
    ~reaper() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap_live{live};
  ::close(fds[1]);
  char c = 0;
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  ::close(fds[0]);
  // The file is whole from the start: a writer killed before its first
  // replacement has ended (a loaded machine, a slow flush) leaves it so.
  velmor_test::write_file(dir / "state.dat", b);
  std::mt19937 rng(58);
  std::size_t left_by_kills = 0;
  for (int round = 0; round < 24; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const bool at_step = round % 3 == 2;  // a kill that surely leaves a file
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      // Relative names, as a program run from its folder writes them.
      if (::chdir(dir.path().c_str()) != 0) ::_exit(5);
      if (at_step) {
        step_pipe = fds[1];
        stop_at = round % 2 ? replace_step::written : replace_step::flushed;
        set_replace_observer(stop_here);
      }
      for (unsigned i = 0;; ++i) {
        if (!replace_file_contents("state.dat", i % 2 ? a : b, options("state.bk"))) ::_exit(4);
        // The random kill falls among replacements, however long the first took.
        if (i == 0 && !at_step && ::write(fds[1], "r", 1) != 1) ::_exit(6);
      }
    }
    ::close(fds[1]);
    char c = 0;
    ASSERT_EQ(::read(fds[0], &c, 1), 1);
    if (!at_step) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ::close(fds[0]);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child failed a replacement: " << WEXITSTATUS(status);
    left_by_kills = temporaries(dir.path()).size() - 1;  // not the running writer's
  }
  ASSERT_GE(left_by_kills, 1u) << "the last kill, at a set step, leaves its temporary file";

  // Another machine's writer, an earlier boot of this machine, and names
  // that only look alike.
  const std::string other_machine = (here[0] == '0' ? "1" : "0") + here.substr(1);
  const std::string other_boot = here.substr(0, 9) + (here[9] == '0' ? "1" : "0") + here.substr(10);
  velmor_test::write_file(dir / ("far.dat.tmp." + other_machine + "1-1.0"), "x");
  velmor_test::write_file(dir / ("old.dat.tmp." + other_boot + "1-1.0"), "x");
  velmor_test::write_file(dir / ("old.bk.bak." + other_boot + "1-1.7"), "x");
  velmor_test::write_file(dir / "notes.tmp.123.4", "x");
  velmor_test::write_file(dir / "notes.tmp", "x");

  pid_t sweeper = ::fork();
  ASSERT_GE(sweeper, 0);
  if (sweeper == 0) {
    if (::chdir(dir.path().c_str()) != 0) ::_exit(255);
    ::_exit(static_cast<int>(std::min<std::size_t>(remove_stale_temporaries("."), 200)));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(sweeper, &status, 0), sweeper);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(static_cast<std::size_t>(WEXITSTATUS(status)), left_by_kills + 2);

  std::vector<std::string> kept = temporaries(dir.path());
  std::sort(kept.begin(), kept.end());
  ASSERT_EQ(kept.size(), 2u) << "the running writer's and the other machine's stay";
  EXPECT_EQ(kept[0].rfind("far.dat.tmp.", 0), 0u);
  EXPECT_EQ(kept[1].rfind("live.dat.tmp.", 0), 0u);
  EXPECT_TRUE(fs::exists(dir / "notes.tmp.123.4"));
  EXPECT_TRUE(fs::exists(dir / "notes.tmp"));
  ASSERT_TRUE(fs::exists(dir / "state.dat"));
  const std::string now = velmor_test::read_file(dir / "state.dat");
  EXPECT_TRUE(now == a || now == b) << "torn file of " << now.size() << " bytes";
  const std::string backup = velmor_test::read_file(dir / "state.bk");
  EXPECT_TRUE(backup.empty() || backup == a || backup == b) << "torn backup of " << backup.size() << " bytes";

  // Once the running writer is killed, the next sweep takes its file too;
  // a process's first replacement in a folder sweeps it by itself.
  ASSERT_EQ(::kill(live, SIGKILL), 0);
  ASSERT_EQ(::waitpid(live, &status, 0), live);
  live = -1;
  pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) ::_exit(replace_file_contents(dir / "other.dat", "x") ? 0 : 1);
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  kept = temporaries(dir.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].rfind("far.dat.tmp.", 0), 0u);
}

// A writer's memory of its last replacement holds only while the file is
// exactly as that replacement left it.
TEST(platform_durable_file, a_last_replacement_is_known_until_the_file_changes) {
  velmor_test::temp_dir dir("durable");
  const fs::path file = dir / "job.status";
  struct row {
    const char* what;
    std::function<void()> touch;
    bool same;
  };
  const std::vector<row> rows = {
      {"untouched", [] {}, true},
      {"removed", [&] { fs::remove(file); }, false},
      {"replaced by another writer with the same bytes", [&] { ASSERT_TRUE(replace_file_contents(file, "packed")); },
       false},
      {"rewritten in place with the same bytes",
       [&] {
         // Past the file system's time granularity.
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
         std::ofstream(file, std::ios::binary | std::ios::trunc) << "packed";
       },
       false},
      {"cut short", [&] { fs::resize_file(file, 2); }, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    last_replacement last;
    EXPECT_FALSE(last.same(file, "text"));
    ASSERT_TRUE(replace_file_contents(file, "packed"));
    last.remember(file, "text");
    r.touch();
    EXPECT_EQ(last.same(file, "text"), r.same);
    EXPECT_FALSE(last.same(file, "other text"));
    EXPECT_FALSE(last.same(dir / "other.status", "text"));
    last.forget();
    EXPECT_FALSE(last.same(file, "text"));
  }
}
