#include "platform/power_cut.hpp"

#include "platform/raw_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace platform::power_cut {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> watching{false};
std::atomic<bool> off{false};

// What a flushed file held, kept through a second descriptor until the
// file is flushed again.
struct content {
  int fd = -1;
  std::string bytes;
};

// An entry change of a folder not yet flushed; aside is a second name that
// keeps a file the change removed.
struct entry_change {
  enum kind { made, renamed, removed } what;
  fs::path folder, from, to, aside;
};

struct state {
  std::mutex m;
  std::map<std::pair<dev_t, ino_t>, content> contents;
  std::vector<entry_change> changes;
  unsigned long asides = 0;
};

state& the_state() {
  static state* s = new state;  // never destroyed: writers may outlive statics
  return *s;
}

fs::path folder_of(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec).lexically_normal();
  return abs.has_parent_path() ? abs.parent_path() : abs;
}

fs::path key_of_folder(const fs::path& folder) {
  std::error_code ec;
  fs::path abs = fs::absolute(folder, ec).lexically_normal();
  // "a/b/" and "a/b" are one folder.
  if (!abs.has_filename() && abs.has_parent_path() && abs != abs.root_path()) abs = abs.parent_path();
  return abs;
}

bool read_all(int fd, std::string& out) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return false;
  out.assign(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return true;
}

void remember(int fd, std::string bytes) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return;
  auto key = std::make_pair(st.st_dev, st.st_ino);
  auto& s = the_state();
  if (s.contents.count(key)) return;
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;
  s.contents[key] = content{copy, std::move(bytes)};
}

// A second name beside path that keeps its file, or empty.
fs::path keep_aside(const fs::path& path) {
  auto& s = the_state();
  fs::path aside = folder_of(path) / (".power-cut-kept-" + std::to_string(::getpid()) + "-" + std::to_string(s.asides++));
  if (::link(path.c_str(), aside.c_str()) != 0) return {};
  return aside;
}

}  // namespace

void arm(write_observer observer) {
  off = false;
  watching = true;
  raw_cut::arm(observer);
}

bool is_cut() { return off.load() || raw_cut::is_cut(); }

bool armed() { return watching.load(); }

void cut() {
  raw_cut::cut();
  auto& s = the_state();
  std::lock_guard g(s.m);
  off = true;
  for (auto& [key, c] : s.contents) {
    if (::ftruncate(c.fd, 0) == 0) {
      std::size_t done = 0;
      while (done < c.bytes.size()) {
        ssize_t n = ::pwrite(c.fd, c.bytes.data() + done, c.bytes.size() - done, static_cast<off_t>(done));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
    }
    ::close(c.fd);
  }
  s.contents.clear();
  for (auto it = s.changes.rbegin(); it != s.changes.rend(); ++it) {
    switch (it->what) {
      case entry_change::made:
        ::unlink(it->to.c_str());
        break;
      case entry_change::renamed:
        ::rename(it->to.c_str(), it->from.c_str());
        if (!it->aside.empty()) ::rename(it->aside.c_str(), it->to.c_str());
        break;
      case entry_change::removed:
        if (!it->aside.empty()) ::rename(it->aside.c_str(), it->to.c_str());
        break;
    }
  }
  s.changes.clear();
}

void disarm() {
  auto& s = the_state();
  std::lock_guard g(s.m);
  for (auto& [key, c] : s.contents) ::close(c.fd);
  s.contents.clear();
  for (auto& c : s.changes)
    if (!c.aside.empty()) ::unlink(c.aside.c_str());
  s.changes.clear();
  watching = false;
  off = false;
  raw_cut::disarm();
}

guard::guard() {
  if (watching.load()) {
    the_state().m.lock();
    held_ = true;
  }
}

guard::~guard() {
  if (held_) the_state().m.unlock();
}

bool guard::refused() const { return held_ && off.load(); }

void created(int fd, const fs::path& path) {
  if (!watching.load() || fd < 0) return;
  remember(fd, std::string());
  the_state().changes.push_back({entry_change::made, folder_of(path), {}, fs::absolute(path), {}});
}

void before_change(int fd) {
  if (!watching.load()) return;
  std::string bytes;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return;
  if (the_state().contents.count({st.st_dev, st.st_ino})) return;
  if (read_all(fd, bytes)) remember(fd, std::move(bytes));
}

void flushed(int fd) {
  if (!watching.load()) return;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return;
  auto& s = the_state();
  auto it = s.contents.find({st.st_dev, st.st_ino});
  if (it == s.contents.end()) return;
  ::close(it->second.fd);
  s.contents.erase(it);
}

void before_rename(const fs::path& from, const fs::path& to) {
  if (!watching.load()) return;
  fs::path aside;
  struct stat st{};
  if (::lstat(to.c_str(), &st) == 0) aside = keep_aside(to);
  the_state().changes.push_back({entry_change::renamed, folder_of(to), fs::absolute(from), fs::absolute(to), aside});
}

void rename_failed() {
  if (!watching.load()) return;
  auto& changes = the_state().changes;
  for (auto it = changes.rbegin(); it != changes.rend(); ++it)
    if (it->what == entry_change::renamed) {
      if (!it->aside.empty()) ::unlink(it->aside.c_str());
      changes.erase(std::next(it).base());
      return;
    }
}

void linked(const fs::path& link) {
  if (!watching.load()) return;
  the_state().changes.push_back({entry_change::made, folder_of(link), {}, fs::absolute(link), {}});
}

void before_unlink(const fs::path& path) {
  if (!watching.load()) return;
  the_state().changes.push_back({entry_change::removed, folder_of(path), {}, fs::absolute(path), keep_aside(path)});
}

void folder_flushed(const fs::path& folder) {
  if (!watching.load()) return;
  const fs::path key = key_of_folder(folder);
  auto& changes = the_state().changes;
  for (auto it = changes.begin(); it != changes.end();) {
    if (it->folder == key) {
      if (!it->aside.empty()) ::unlink(it->aside.c_str());
      it = changes.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace platform::power_cut
