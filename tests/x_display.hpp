// A private X server for tests that show windows (Xvfb on a display number
// of its own, no TCP), and the few xdotool and import steps they take.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

namespace velmor_test {

// Runs a shell command; its exit code, its output (both streams) in out.
inline int x_sh(const std::string& command, std::string* out = nullptr) {
  std::string full = command + " 2>&1";
  FILE* p = ::popen(full.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  std::string text;
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  int rc = ::pclose(p);
  if (out) *out = text;
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Whether Xvfb, xdotool and import are installed.
inline bool x_tools_present() { return x_sh("command -v Xvfb && command -v xdotool && command -v import") == 0; }

class xvfb {
 public:
  xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "1024x768x24", nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    char buf[16] = {};
    ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    if (n > 0) display_ = ":" + std::string(buf, buf + n - (buf[n - 1] == '\n' ? 1 : 0));
  }
  ~xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  xvfb(const xvfb&) = delete;
  xvfb& operator=(const xvfb&) = delete;
  // ":N", empty when the server did not start.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// The id of a visible window with exactly this title (waiting up to the
// given time), empty when none appears. DISPLAY must name the server.
inline std::string find_window(const std::string& title, int seconds = 5) {
  std::string out;
  for (int i = 0; i < seconds * 40; ++i) {
    if (x_sh("xdotool search --onlyvisible --name '^" + title + "$'", &out) == 0 && !out.empty())
      return out.substr(0, out.find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return {};
}

// A real pointer click at a point given in dialog units of a template of
// cx by cy units (scaled to the window's size).
inline int click_in_window(const std::string& window, int x, int y, int cx, int cy) {
  std::string geometry;
  if (x_sh("xdotool getwindowgeometry --shell " + window, &geometry) != 0) return -1;
  int width = 0, height = 0;
  std::sscanf(geometry.c_str() + geometry.find("WIDTH="), "WIDTH=%d", &width);
  std::sscanf(geometry.c_str() + geometry.find("HEIGHT="), "HEIGHT=%d", &height);
  return x_sh("xdotool mousemove --window " + window + " " + std::to_string(width * x / cx) + " " +
              std::to_string(height * y / cy) + " click 1");
}

// The whole screen into a PNG.
inline bool screenshot(const std::filesystem::path& png) {
  return x_sh("import -window root '" + png.string() + "'") == 0 && std::filesystem::exists(png);
}

}  // namespace velmor_test
