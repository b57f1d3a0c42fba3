// The tests' private X servers side by side as ctest runs them: the tests
// that take fixed ports each run in a network namespace of their own, and
// each server must still have a display number of its own on the machine
// (its socket file and keymap live in the shared /tmp by that number).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_env.hpp"
#include "program_process.hpp"
#include "test_support.hpp"
#include "x_display.hpp"

namespace {

namespace fs = std::filesystem;

const char* const folder_variable = "VELMOR_X_DISPLAY_FOLDER";

bool wait_for(const std::function<bool()>& ready, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  do {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

// One of the side-by-side servers: in a network namespace of its own, as a
// fixed-port test runs, it starts its server, writes the display it got
// (empty when none) beside the others' and holds the server until the
// parent lets go. 77: no namespace could be made here.
TEST(x_display, DISABLED_one_server_in_a_namespace_of_its_own) {
  const char* folder = std::getenv(folder_variable);
  ASSERT_NE(folder, nullptr);
  if (!velmor_test::own_network()) std::exit(77);
  velmor_test::xvfb x;
  // The display serves this process's own server: a window shown on it is
  // the one window a search there finds.
  std::string windows;
  if (!x.display().empty()) {
    const std::string title = "server-" + std::to_string(::getpid());
    velmor_test::x_sh("DISPLAY=" + x.display() + " xmessage -title " + title + " " + title + " >/dev/null 2>&1 &");
    velmor_test::x_sh("DISPLAY=" + x.display() + " xdotool search --sync --name '^server-' getwindowname %@", &windows,
                      30);
    velmor_test::x_sh("DISPLAY=" + x.display() + " xdotool search --name '^" + title + "$' windowkill");
    if (windows != title + "\n") windows = "foreign: " + windows;
    else windows = "own";
  }
  const fs::path mine = fs::path(folder) / std::to_string(::getpid());
  velmor_test::write_file(mine.string() + ".tmp", x.display() + "\n" + windows);
  fs::rename(mine.string() + ".tmp", mine.string() + ".display");
  wait_for([&] { return fs::exists(fs::path(folder) / "release"); }, 120);
}

// Six servers started at once, each in its own namespace, take six
// different numbers and each serves its own window; none fails to start.
TEST(x_display, servers_in_namespaces_of_their_own_take_numbers_of_their_own) {
  if (!velmor_test::x_tools_present() || velmor_test::x_sh("command -v xmessage") != 0)
    GTEST_SKIP() << "Xvfb, xdotool, import or xmessage missing";
  velmor_test::temp_dir dir("xdisplay");
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<pid_t> children;
  for (int i = 0; i < 6; ++i)
    children.push_back(velmor_test::spawn(
        {self, "--gtest_also_run_disabled_tests", "--gtest_filter=x_display.DISABLED_one_server_in_a_namespace_of_its_own"},
        dir / ("child" + std::to_string(i) + ".txt"), platform::machine_root(), {{folder_variable, dir.path().string()}}));
  auto displays = [&] {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().extension() == ".display") found.push_back(velmor_test::read_file(e.path()));
    return found;
  };
  bool skipped = false;
  const bool all = wait_for(
      [&] {
        int status = 0;
        for (pid_t& c : children)
          if (c > 0 && ::waitpid(c, &status, WNOHANG) == c) {
            c = -1;
            skipped = skipped || (WIFEXITED(status) && WEXITSTATUS(status) == 77);
          }
        return displays().size() == children.size() || skipped;
      },
      120);
  velmor_test::write_file(dir / "release", "");
  for (pid_t c : children)
    if (c > 0) velmor_test::wait_exit(c, std::chrono::seconds(60));
  if (skipped) GTEST_SKIP() << "no network namespace here (needs root)";
  ASSERT_TRUE(all) << displays().size() << " of " << children.size() << " servers reported";
  std::set<std::string> numbers;
  for (const auto& d : displays()) {
    const auto line = d.substr(0, d.find('\n'));
    EXPECT_FALSE(line.empty()) << "a server did not start";
    EXPECT_EQ(d.substr(d.find('\n') + 1), "own") << line;
    numbers.insert(line);
  }
  EXPECT_EQ(numbers.size(), children.size()) << "servers shared a display number";
}

}  // namespace
