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

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

pid_t read_pid(const fs::path& file) {
  pid_t pid = 0;
  wait_until([&] { return (pid = static_cast<pid_t>(std::atoi(velmor_test::read_file(file).c_str()))) > 0; }, 10s);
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
  EXPECT_TRUE(wait_until([&] { return !runs(child); }, 5s)) << "the job's child outlived its process";
  EXPECT_TRUE(wait_until([&] { return ::waitpid(second, &status, WNOHANG) == second; }, 5s));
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
    ASSERT_TRUE(wait_until([&] { return fs::exists(pids); }, 10s));
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    ::kill(holder, SIGKILL);
    int status = 0;
    ::waitpid(holder, &status, 0);
    const bool freed = wait_until([&] { return velmor_test::lock_free(lock); }, 5s);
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
