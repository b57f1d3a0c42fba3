// The job that ends with its process: a child started in it dies when the
// process is killed with -9, a child that starts a session of its own does
// not, and entering the job again on the same lock file waits until the
// killed process's children are gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/errors.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/job.hpp"
#include "platform/utf.hpp"
#include "program_process.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether the process runs (a zombie does not).
bool runs(pid_t pid) {
  const std::string stat = velmor_test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The parent of a process (0 when it is gone).
pid_t parent_of(pid_t pid) {
  std::istringstream in(velmor_test::read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("PPid:", 0) == 0) return static_cast<pid_t>(std::atoi(line.c_str() + 5));
  return 0;
}

// Whether a process holds a descriptor of this file (a path, or the name
// of an anonymous one as /proc shows it).
bool holds(pid_t pid, const std::string& file) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link;
    if (fs::read_symlink(it->path(), link).string().rfind(file, 0) == 0 && !link) return true;
  }
  return false;
}

pid_t read_pid(const fs::path& file) {
  pid_t pid = 0;
  velmor_test::wait_until([&] { return (pid = static_cast<pid_t>(std::atoi(velmor_test::read_file(file).c_str()))) > 0; }, 10s);
  return pid;
}

// A process that enters the job, starts a child in a group of its own and
// one in a session of its own (each writes its pid), and waits.
pid_t job_holder(const fs::path& lock, const fs::path& in_job, const fs::path& own_session) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (!platform::process::enter_kill_on_close_job(lock)) ::_exit(2);
  auto start = [](const fs::path& file, bool session) {
    platform::process::child_process c;
    platform::process::spawn_options o;
    o.own_process_group = !session;
    o.new_session = session;
    c.spawn({L"/bin/sh", L"-c", platform::utf8_to_wide("echo $$ > '" + file.string() + "'; exec sleep 30")}, o);
    c.detach();
  };
  start(in_job, false);
  start(own_session, true);
  for (;;) ::pause();
}

}  // namespace

TEST(kill_on_close_job, its_children_end_with_the_process_and_the_next_entry_waits_for_them) {
  velmor_test::temp_dir dir("job");
  const pid_t holder = job_holder(dir / "job.lock", dir / "child.pid", dir / "service.pid");
  const pid_t child = read_pid(dir / "child.pid");
  const pid_t service = read_pid(dir / "service.pid");
  ASSERT_GT(child, 0);
  ASSERT_GT(service, 0);
  ASSERT_TRUE(runs(child));
  // A second entry on the same file waits while the first job lives.
  const pid_t second = ::fork();
  if (second == 0) ::_exit(platform::process::enter_kill_on_close_job(dir / "job.lock") ? 0 : 1);
  std::this_thread::sleep_for(300ms);
  int status = 0;
  EXPECT_EQ(::waitpid(second, &status, WNOHANG), 0) << "entered while the first job still ran";
  ::kill(holder, SIGKILL);
  ::waitpid(holder, &status, 0);
  EXPECT_TRUE(velmor_test::wait_until([&] { return !runs(child); }, 5s)) << "the job's child outlived its process";
  EXPECT_TRUE(velmor_test::wait_until([&] { return ::waitpid(second, &status, WNOHANG) == second; }, 5s));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child in a session of its own is no part of the job.
  EXPECT_TRUE(runs(service));
  ::kill(service, SIGKILL);
}

// A process of the job starting children as fast as four threads can, each
// child writing its pid and sleeping, killed with -9 at random instants
// while it does: a child started in the microseconds before the warden
// heard of it (the process killed inside its spawn, or before it told the
// warden) ends with the job all the same, and so do the children's own
// children. Nothing holds the job's lock soon after the kill.
TEST(kill_on_close_job, children_started_at_the_instant_of_the_kill_end_with_the_job) {
  std::mt19937 random(20261228);
  int survivors = 0;
  for (int round = 0; round < 40 && survivors == 0; ++round) {
    SCOPED_TRACE(round);
    velmor_test::temp_dir dir("jobkill");
    const fs::path lock = dir / "job.lock", pids = dir / "pids";
    const pid_t holder = ::fork();
    if (holder == 0) {
      if (!platform::process::enter_kill_on_close_job(lock)) ::_exit(2);
      const std::wstring script = platform::utf8_to_wide("echo $$ >> '" + pids.string() + "'; sleep 30 & echo $! >> '" +
                                                         pids.string() + "'; wait");
      auto spawn_for_ever = [&script](bool own_group) {
        for (;;) {
          platform::process::child_process c;
          platform::process::spawn_options o;
          o.own_process_group = own_group;
          c.spawn({L"/bin/sh", L"-c", script}, o);
          c.detach();
        }
      };
      std::vector<std::thread> threads;
      for (int t = 0; t < 4; ++t) threads.emplace_back(spawn_for_ever, t % 2 == 0);
      for (auto& t : threads) t.join();
      ::_exit(0);
    }
    ASSERT_TRUE(velmor_test::wait_until([&] { return fs::exists(pids); }, 10s));
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    ::kill(holder, SIGKILL);
    int status = 0;
    ::waitpid(holder, &status, 0);
    const bool freed = velmor_test::wait_until([&] { return velmor_test::lock_free(lock); }, 5s);
    std::istringstream in(velmor_test::read_file(pids));
    for (std::string line; std::getline(in, line);) {
      const pid_t pid = static_cast<pid_t>(std::atoi(line.c_str()));
      if (pid > 0 && runs(pid)) {
        ++survivors;
        ADD_FAILURE() << "the job's child " << pid << " outlived its process";
        ::kill(pid, SIGKILL);
      }
    }
    EXPECT_TRUE(freed) << "the job's lock is still held after the kill";
  }
}

// A child started with a mark of its end (spawn_options::done_from): its
// keeper renames the file when the child ends on its own, passing its exit
// code on, also when the caller has been killed -9 since; a child killed
// -9 (by terminate, or by the job when the caller was killed while it ran,
// writing on all the while) leaves the file as it was. The caller's job
// lock is free only once the keeper has done. A caller in no job, killed
// -9 with its whole process group while the child ran, takes the keeper
// with it no more than the child: the child's later end is marked.
TEST(kept_child, its_end_is_marked_by_its_keeper_whatever_becomes_of_the_caller) {
  enum class caller_fate { waits, terminates, killed_after_the_end, killed_while_it_runs, group_killed_while_it_runs };
  struct mark_case {
    const char* name;
    const char* program;  // a shell; "sh.exe" a copy of it by that name
    const char* script;   // $1: the file the child writes its pid to
    caller_fate fate;
    bool marked;
    int rounds;  // the pipe the caller's end breaks may, or may not, end the child first
  };
  // A program named with ".exe" that is not there runs without it, as
  // spawn has it. The child still writing has closed the job's token (its
  // fifth descriptor): the job ends it as its member.
  const mark_case cases[] = {
      {"ends on its own", "sh.exe", "echo $$ > \"$1\"; exit 3", caller_fate::waits, true, 1},
      {"terminated", "/bin/sh", "echo $$ > \"$1\"; exec sleep 30", caller_fate::terminates, false, 1},
      {"ended before its caller was killed", "/bin/sh.exe", "echo $$ > \"$1\"", caller_fate::killed_after_the_end,
       true, 1},
      {"killed by a signal of its own before its caller was", "/bin/sh", "echo $$ > \"$1\"; kill -TERM $$",
       caller_fate::killed_after_the_end, true, 1},
      {"still writing when its caller was killed", "/bin/sh",
       "exec 4>&-; echo $$ > \"$1\"; while :; do echo more; done", caller_fate::killed_while_it_runs, false, 8},
      {"ends on its own after its caller's group was killed", "/bin/sh", "echo $$ > \"$1\"; sleep 1; echo done",
       caller_fate::group_killed_while_it_runs, true, 1},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(round));
      velmor_test::temp_dir dir("kept");
      const fs::path lock = dir / "job.lock", pid_file = dir / "child.pid";
      const fs::path script = dir / "step", marker = dir / "step.ran";
      velmor_test::write_file(script, "x");
      fs::copy_file("/bin/sh", dir / "sh.exe");
      const fs::path program = std::string(c.program) == "sh.exe" ? dir / "sh.exe" : fs::path(c.program);
      const auto start = [&](platform::process::child_process& child) {
        platform::process::spawn_options o;
        o.capture_stdout = true;
        o.own_process_group = true;
        o.done_from = script;
        o.done_to = marker;
        return child.spawn({platform::utf8_to_wide(program.string()), L"-c", platform::utf8_to_wide(c.script), L"sh",
                            platform::utf8_to_wide(pid_file.string())},
                           o);
      };
      if (c.fate == caller_fate::waits || c.fate == caller_fate::terminates) {
        platform::process::child_process child;
        ASSERT_EQ(start(child), platform::ERROR_SUCCESS);
        const pid_t pid = read_pid(pid_file);
        ASSERT_GT(pid, 0);
        EXPECT_NE(child.pid(), pid) << "no keeper between";
        if (c.fate == caller_fate::terminates) {
          ASSERT_TRUE(child.terminate(7));
        }
        child.wait();
        EXPECT_EQ(child.exit_code(), c.fate == caller_fate::terminates ? 7u : 3u);
      } else {
        // A caller in a job of its own, killed -9; or one in no job, in a
        // process group of its own, killed -9 with its group.
        const bool group_kill = c.fate == caller_fate::group_killed_while_it_runs;
        const pid_t caller = ::fork();
        if (caller == 0) {
          if (group_kill) ::setpgid(0, 0);
          if (!group_kill && !platform::process::enter_kill_on_close_job(lock)) ::_exit(2);
          platform::process::child_process child;
          if (start(child) != platform::ERROR_SUCCESS) ::_exit(3);
          for (;;) ::pause();
        }
        const pid_t pid = read_pid(pid_file);
        ASSERT_GT(pid, 0);
        if (c.fate == caller_fate::killed_while_it_runs) {
          // Its keeper holds the job's lock, not the job's token: the
          // job's end leaves it to finish.
          const pid_t keeper = parent_of(pid);
          ASSERT_GT(keeper, 0);
          EXPECT_TRUE(holds(keeper, lock.string()));
          EXPECT_FALSE(holds(keeper, "/memfd:velmor-job"));
        }
        if (c.fate == caller_fate::killed_after_the_end) {
          ASSERT_TRUE(velmor_test::wait_until([&] { return !runs(pid); }, 10s));
        }
        ::kill(group_kill ? -caller : caller, SIGKILL);
        ::waitpid(caller, nullptr, 0);
        if (group_kill) {
          EXPECT_TRUE(runs(pid)) << "the child ended before its caller's group was killed";
        }
        EXPECT_TRUE(velmor_test::wait_until([&] { return !runs(pid); }, 10s)) << "the child outlived its job";
        if (group_kill) {
          EXPECT_TRUE(velmor_test::wait_until([&] { return fs::exists(marker); }, 10s)) << "no keeper marked the end";
        } else {
          EXPECT_TRUE(velmor_test::wait_until([&] { return velmor_test::lock_free(lock); }, 10s));
        }
      }
      EXPECT_EQ(fs::exists(marker), c.marked);
      EXPECT_EQ(fs::exists(script), !c.marked);
    }
  }
}
