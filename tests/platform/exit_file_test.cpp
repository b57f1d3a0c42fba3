// The exit-code file a parent makes for each child in the temporary folder
// ("velmor-exit-" and six characters): the parent holds it while it may
// read the child's code from it, a run killed (-9) while its tool runs
// leaves it to the next process that starts a child, which removes it; a
// file a running parent holds stays, and so does every other name of the
// folder. The parents here are processes of this test program of their
// own, each with a temporary folder the test gives it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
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

// The names of the folder's entries that have the form of an exit-code file.
std::set<std::string> exit_files(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("velmor-exit-", 0) == 0 && name.size() == 18) out.insert(name);
  }
  return out;
}

// The number of descriptors this process holds open.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

// Starts a tool that writes the code 3010 to its exit-code file and waits
// for the file `go` (or, with `code_last`, waits first and writes after).
platform::DWORD start_waiting_tool(platform::process::child_process& tool, const fs::path& go, bool code_last) {
  const std::wstring code = L"echo 3010 > \"$VELMOR_EXIT_CODE_FILE\"";
  const std::wstring wait = L"while [ ! -e \"$GO\" ]; do sleep 0.01; done";
  platform::process::spawn_options o;
  o.environment = {"GO=" + go.string()};
  return tool.spawn({L"/bin/sh", L"-c", code_last ? wait + L"; " + code : code + L"; " + wait}, o);
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A parent of its own, a process of this program running one of the
// helpers below with the temporary folder given.
pid_t start_parent(const std::string& helper, const fs::path& tmp, const fs::path& folder, const std::string& role) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  return velmor_test::spawn({self.string(), "--gtest_also_run_disabled_tests", "--gtest_filter=exit_code_file." + helper},
                            folder / (role + ".out"), folder / (role + "-machine"),
                            {{"TMPDIR", tmp.string()}, {"VELMOR_EXIT_TEST_FOLDER", folder.string()},
                             {"VELMOR_EXIT_TEST_ROLE", role}});
}

}  // namespace

// A parent in a job of its own (its tools end with it): it starts a tool
// that waits for the file "go" of the folder, then writes the code 3010 to
// its exit-code file and ends; the parent says it started ("<role>.started")
// and, once the tool ended, writes the code it read ("<role>.code").
TEST(exit_code_file, DISABLED_parent_of_a_waiting_tool) {
  const fs::path folder = env("VELMOR_EXIT_TEST_FOLDER");
  const std::string role = env("VELMOR_EXIT_TEST_ROLE");
  ASSERT_TRUE(platform::process::enter_kill_on_close_job(folder / (role + ".job")));
  platform::process::child_process tool;
  ASSERT_EQ(start_waiting_tool(tool, folder / "go", true), 0u);
  velmor_test::write_file(folder / (role + ".started"), "");
  tool.wait();
  velmor_test::write_file(folder / (role + ".code"), std::to_string(tool.exit_code()));
}

// A parent that starts one tool and waits for it.
TEST(exit_code_file, DISABLED_parent_of_one_tool) {
  platform::process::child_process tool;
  ASSERT_EQ(tool.spawn({L"/bin/true"}, {}), 0u);
  tool.wait();
  EXPECT_EQ(tool.exit_code(), 0u);
}

// A killed run's file goes with the next process's first start of a tool,
// and so does a file no one holds (a run killed before it took the file's
// lock); the file of a parent that waits for its tool stays, and that
// parent reads its tool's code from it afterwards. A name of another form,
// a folder and a link of the form stay, and so does what the link names.
TEST(exit_code_file, the_next_run_removes_a_killed_runs_file_and_keeps_a_waiting_parents) {
  velmor_test::temp_dir dir("exitfile");
  const fs::path tmp = dir / "tmp";
  fs::create_directories(tmp);

  const pid_t killed = start_parent("DISABLED_parent_of_a_waiting_tool", tmp, dir.path(), "killed");
  ASSERT_TRUE(velmor_test::wait_until([&] { return fs::exists(dir / "killed.started"); }, 30s)) << velmor_test::read_file(dir / "killed.out");
  const auto left = exit_files(tmp);
  ASSERT_EQ(left.size(), 1u) << "the tool of the run has no exit-code file";
  ::kill(killed, SIGKILL);
  EXPECT_EQ(velmor_test::wait_exit(killed, 30s), 128 + SIGKILL);
  EXPECT_EQ(exit_files(tmp), left) << "the file went with its run";

  const pid_t waiting = start_parent("DISABLED_parent_of_a_waiting_tool", tmp, dir.path(), "waiting");
  ASSERT_TRUE(velmor_test::wait_until([&] { return fs::exists(dir / "waiting.started"); }, 30s)) << velmor_test::read_file(dir / "waiting.out");
  std::set<std::string> held;
  for (const auto& name : exit_files(tmp))
    if (!left.count(name)) held.insert(name);
  ASSERT_EQ(held.size(), 1u);

  velmor_test::write_file(tmp / "velmor-exit-a1B2c3", "");
  velmor_test::write_file(tmp / "velmor-exit-notes.txt", "kept");
  fs::create_directories(tmp / "velmor-exit-f01der");
  velmor_test::write_file(dir / "outside.txt", "outside");
  fs::create_symlink(dir / "outside.txt", tmp / "velmor-exit-l1nk00");

  ASSERT_EQ(velmor_test::wait_exit(start_parent("DISABLED_parent_of_one_tool", tmp, dir.path(), "next"), 60s), 0)
      << velmor_test::read_file(dir / "next.out");
  std::set<std::string> expected = held;
  expected.insert({"velmor-exit-f01der", "velmor-exit-l1nk00"});
  EXPECT_EQ(exit_files(tmp), expected);
  EXPECT_EQ(velmor_test::read_file(tmp / "velmor-exit-notes.txt"), "kept");
  EXPECT_EQ(velmor_test::read_file(dir / "outside.txt"), "outside");

  velmor_test::write_file(dir / "go", "");
  EXPECT_EQ(velmor_test::wait_exit(waiting, 30s), 0) << velmor_test::read_file(dir / "waiting.out");
  EXPECT_EQ(velmor_test::read_file(dir / "waiting.code"), "3010") << "the waiting parent lost its tool's code";
  expected.erase(*held.begin());
  EXPECT_EQ(exit_files(tmp), expected) << "left once the waiting parent has read its code";
}

// Parents beside a sweep, in a process of its own: a start that fails
// leaves no file, nor does a parent that lets its tool go; a parent moved
// into another object, the first one gone, still holds its file (a sweep
// once the tool wrote its code takes it not) and reads the code, and the
// file is gone once it waited; then four threads start tools that write a
// wide code and linger a moment while a fifth removes what it takes for
// left files, over and over (now and then in the instant between a file's
// making and its lock): every parent reads its tool's code. No file and no
// descriptor is left at the end.
TEST(exit_code_file, DISABLED_parents_beside_a_sweep) {
  const fs::path tmp = env("TMPDIR"), folder = env("VELMOR_EXIT_TEST_FOLDER");
  const std::size_t descriptors = open_descriptors();
  {
    platform::process::child_process none;
    EXPECT_NE(none.spawn({L"/nonexistent/tool"}, {}), 0u);
    EXPECT_TRUE(exit_files(tmp).empty()) << "a start that failed left its file";
    platform::process::child_process gone;
    ASSERT_EQ(gone.spawn({L"/bin/sh", L"-c", L"sleep 0.2"}, {}), 0u);
    gone.detach();
    EXPECT_TRUE(exit_files(tmp).empty()) << "a tool let go left its file";
  }
  {
    platform::process::child_process moved;
    {
      platform::process::child_process first;
      ASSERT_EQ(start_waiting_tool(first, folder / "go", false), 0u);
      moved = std::move(first);
    }
    ASSERT_TRUE(velmor_test::wait_until(
        [&] {
          const auto files = exit_files(tmp);
          return files.size() == 1 && fs::file_size(tmp / *files.begin()) > 0;
        },
        10s));
    platform::process::remove_left_exit_files();
    velmor_test::write_file(folder / "go", "");
    moved.wait();
    EXPECT_EQ(moved.exit_code(), 3010u) << "the moved parent lost its tool's code";
    EXPECT_TRUE(exit_files(tmp).empty()) << "the file outlived the parent's wait";
  }
  std::atomic<bool> done{false};
  std::atomic<int> lost{0};
  std::thread sweeper([&] {
    while (!done) platform::process::remove_left_exit_files();
  });
  std::vector<std::thread> starters;
  for (int t = 0; t < 4; ++t)
    starters.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        platform::process::child_process tool;
        if (tool.spawn({L"/bin/sh", L"-c", L"echo 3010 > \"$VELMOR_EXIT_CODE_FILE\"; sleep 0.005"}, {}) != 0) {
          ++lost;
          continue;
        }
        tool.wait();
        if (tool.exit_code() != 3010) ++lost;
      }
    });
  for (auto& s : starters) s.join();
  done = true;
  sweeper.join();
  EXPECT_EQ(lost.load(), 0) << "parents that lost their tool's code";
  EXPECT_TRUE(exit_files(tmp).empty());
  EXPECT_EQ(open_descriptors(), descriptors) << "descriptors left open";
}

// A parent that ignores the end of its children (the system reaps them,
// no wait of its own sees the end): its tool's file goes all the same.
TEST(exit_code_file, DISABLED_parent_that_ignores_child_ends) {
  ::signal(SIGCHLD, SIG_IGN);
  platform::process::child_process tool;
  ASSERT_EQ(tool.spawn({L"/bin/true"}, {}), 0u);
  tool.wait();
  EXPECT_TRUE(exit_files(env("TMPDIR")).empty()) << "the file outlived the parent's wait";
}

// (Each in a process of its own with a temporary folder of its own.)
TEST(exit_code_file, files_go_with_their_parents_and_a_sweep_takes_none_a_parent_holds) {
  for (const char* helper : {"DISABLED_parents_beside_a_sweep", "DISABLED_parent_that_ignores_child_ends"}) {
    SCOPED_TRACE(helper);
    velmor_test::temp_dir dir("exitsweep");
    const fs::path tmp = dir / "tmp";
    fs::create_directories(tmp);
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const pid_t pid = velmor_test::spawn(
        {self.string(), "--gtest_also_run_disabled_tests", std::string("--gtest_filter=exit_code_file.") + helper},
        dir / "out.txt", dir / "machine", {{"TMPDIR", tmp.string()}, {"VELMOR_EXIT_TEST_FOLDER", dir.path().string()}});
    EXPECT_EQ(velmor_test::wait_exit(pid, std::chrono::seconds(120)), 0) << velmor_test::read_file(dir / "out.txt");
  }
}
