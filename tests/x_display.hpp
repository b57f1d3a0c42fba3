// A private X server for tests that show windows (Xvfb on a display number
// of its own, no TCP), and the few xdotool and import steps they take.
#pragma once
#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace velmor_test {

// Runs a shell command; its exit code, its output (both streams) in out.
// No command may hold a test for good (an xdotool wait for a focus that
// never comes, a tool stuck on a busy server): each is ended after the
// given time and then counts as failed.
inline int x_sh(const std::string& command, std::string* out = nullptr, int seconds = 60) {
  std::string quoted = "'";
  for (char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  std::string full = "timeout -k 5 " + std::to_string(seconds) + " sh -c " + quoted + " 2>&1";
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
  // The display number is one no other test of the machine holds, in any
  // network namespace: the tests that take fixed ports each run in one of
  // their own, where the server's own choice sees only that namespace's
  // sockets, so servers started side by side all took :0 and shared its
  // socket file and keymap (one then failed to start its keyboard and
  // ended). A number is held by a lock on a file of its own in /tmp for as
  // long as its server runs (the lock goes with the process, however it
  // ends). A number another program's server has taken fails to start
  // ("server already running") and the next is tried; a server counts as
  // started only once a client is served on its display.
  xvfb() {
    for (int number = first_number; number < first_number + numbers && display_.empty(); ++number) {
      if (!hold(number)) continue;
      start(number);
      if (!display_.empty() && !serves()) stop();
      if (display_.empty()) let_go();
    }
  }
  ~xvfb() {
    stop();
    let_go();
  }
  xvfb(const xvfb&) = delete;
  xvfb& operator=(const xvfb&) = delete;
  // ":N", empty when the server did not start.
  const std::string& display() const { return display_; }

 private:
  // Above the numbers a person's own servers take.
  static constexpr int first_number = 64, numbers = 512;
  static std::string lock_path(int number) { return "/tmp/velmor-xvfb-" + std::to_string(number) + ".lock"; }
  // Takes the number's lock without waiting; false when another holds it.
  bool hold(int number) {
    lock_fd_ = ::open(lock_path(number).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ < 0) return false;
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) return true;
    let_go();
    return false;
  }
  void let_go() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
  }
  bool serves() {
    for (int i = 0; i < 20; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) != 0) {
        pid_ = -1;  // ended and reaped
        return false;
      }
      if (x_sh("DISPLAY=" + display_ + " xdotool getdisplaygeometry >/dev/null") == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    display_.clear();
  }
  // The server on the number held (no X lock file: the number's own lock
  // keeps others off it); it writes the number once it listens.
  void start(int number) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const std::string display = ":" + std::to_string(number);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", display.c_str(), "-displayfd", fd.c_str(), "-nolock", "-nolisten", "tcp", "-screen",
               "0", "1024x768x24", nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    // The server writes its display number once it listens; a signal may
    // cut the wait short, and closing the pipe then would make it fail.
    char buf[16] = {};
    ssize_t n;
    do n = ::read(fds[0], buf, sizeof buf - 1);
    while (n < 0 && errno == EINTR);
    ::close(fds[0]);
    if (n > 0) {
      display_ = ":" + std::string(buf, buf + n - (buf[n - 1] == '\n' ? 1 : 0));
    } else if (pid_ > 0) {
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  pid_t pid_ = -1;
  int lock_fd_ = -1;
  std::string display_;
};

// The id of a visible window with exactly this title (waiting up to the
// given time), empty when none appears. DISPLAY must name the server.
// The wait is measured by the clock: on a loaded machine each search takes
// far longer than the pause between two.
inline std::string find_window(const std::string& title, int seconds = 5) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  do {
    if (x_sh("xdotool search --onlyvisible --name '^" + title + "$'", &out, seconds + 10) == 0 && !out.empty())
      return out.substr(0, out.find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  } while (std::chrono::steady_clock::now() < end);
  return {};
}

// Gives a window the keyboard focus and waits a little for it to arrive;
// a focus the server does not report in that time is not waited for
// further (the click that follows gives it as a person's would).
inline void focus_window(const std::string& window) { x_sh("xdotool windowfocus --sync " + window, nullptr, 5); }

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

// Keys as a person types them, one by one, into the window that has the
// focus (xdotool type; "Tab" and the like through x_key).
inline int x_type(const std::string& text) { return x_sh("xdotool type --delay 60 '" + text + "'"); }
inline int x_key(const std::string& keys) { return x_sh("xdotool key --delay 60 " + keys); }

// The geometry of a window: position on the screen and size.
struct x_geometry {
  int x = 0, y = 0, width = 0, height = 0;
};
inline x_geometry window_geometry(const std::string& window) {
  x_geometry g;
  std::string out;
  if (x_sh("xdotool getwindowgeometry --shell " + window, &out) != 0) return g;
  auto read = [&](const char* name, int& v) {
    auto at = out.find(std::string(name) + "=");
    if (at != std::string::npos) v = std::atoi(out.c_str() + at + std::string(name).size() + 1);
  };
  read("X", g.x);
  read("Y", g.y);
  read("WIDTH", g.width);
  read("HEIGHT", g.height);
  return g;
}

// A property of a window as xprop prints it ("WM_TRANSIENT_FOR(WINDOW):
// window id # 0x1e00007"), empty when the window has none.
inline std::string x_property(const std::string& window, const std::string& name) {
  std::string out;
  if (x_sh("xprop -id " + window + " " + name, &out, 10) != 0) return {};
  if (out.find("not found") != std::string::npos || out.find("no such atom") != std::string::npos) return {};
  return out;
}

// The window a window is transient for, in xdotool's decimal form; empty
// when it is transient for none.
inline std::string transient_for(const std::string& window) {
  const std::string p = x_property(window, "WM_TRANSIENT_FOR");
  const auto at = p.find("# 0x");
  if (at == std::string::npos) return {};
  return std::to_string(std::strtoul(p.c_str() + at + 2, nullptr, 16));
}

// The titles of the windows drawn now, sorted.
inline std::string drawn_window_titles() {
  std::string out;
  x_sh("xdotool search --onlyvisible --name . getwindowname %@ 2>/dev/null | sort", &out);
  return out;
}

// The whole screen into a PNG.
inline bool screenshot(const std::filesystem::path& png) {
  return x_sh("import -window root '" + png.string() + "'") == 0 && std::filesystem::exists(png);
}

}  // namespace velmor_test
