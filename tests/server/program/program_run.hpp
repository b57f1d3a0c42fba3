// A built program run as a real process from a copy in a program folder of
// its own, with its own machine root; and the waits the program tests share.
#pragma once
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "program_process.hpp"
#include "test_support.hpp"

namespace velmor_test {

// A built program run from a copy in its folder, with the key pair given,
// its own machine root and the environment given.
class program_run {
  using path = std::filesystem::path;

 public:
  program_run(const path& folder, const char* binary, const std::string& name) : folder_(folder), name_(name) {
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(binary, folder / name);
  }
  ~program_run() { stop(); }
  path machine_root() const { return folder_ / "machine"; }
  path output() const { return folder_ / "output.txt"; }
  path log() const { return folder_ / "logs" / (name_ + ".log"); }
  // VELMOR_PROGRAM_LOG_LEVEL (0 to 5) starts the program with that log
  // level, for a closer look at a run that fails.
  void start(std::vector<std::pair<std::string, std::string>> environment = {}) {
    std::vector<std::string> args{(folder_ / name_).string()};
    if (const char* level = std::getenv("VELMOR_PROGRAM_LOG_LEVEL"); level && *level) {
      args.push_back("--level");
      args.push_back(level);
    }
    pid_ = velmor_test::spawn(args, output(), machine_root(), environment);
  }
  int stop() {
    if (pid_ <= 0) return -1;
    int rc = velmor_test::terminate(pid_);
    pid_ = -1;
    return rc;
  }
  // Kills the program (-9) and reaps it.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    velmor_test::wait_exit(pid_, std::chrono::seconds(30));
    pid_ = -1;
  }
  // The running program's process id; 0 when it does not run.
  pid_t pid() const { return pid_ > 0 ? pid_ : 0; }
  std::string what_happened() const {
    return "--- output\n" + velmor_test::read_file(output()) + "--- log\n" + velmor_test::read_file(log());
  }

 private:
  path folder_;
  std::string name_;
  pid_t pid_ = -1;
};

inline std::string tail(const std::string& text, std::size_t n) {
  return text.size() > n ? text.substr(text.size() - n) : text;
}

inline bool wait_listening(std::initializer_list<int> ports) {
  for (int i = 0; i < 400; ++i) {
    bool all = true;
    for (int p : ports) all = all && velmor_test::port_listening(p);
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace velmor_test
