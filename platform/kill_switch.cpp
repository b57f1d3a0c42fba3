/*
 * Counts the writes a run makes to watched files and ends the run in front of a chosen one. The
 * settings come from the environment once, before main; each announced write is then matched by
 * its resolved path against the watched files. A match appends one fixed-size record to the
 * counter file under an exclusive lock, so the file's size is the count shared by the processes of
 * the run. When the number reached is the chosen one, the record is written first and then SIGKILL
 * goes out, before the caller gets to its write.
 */
#include "platform/kill_switch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace platform::kill_switch {

namespace {

// An empty files list means the switch is off; before = 0 means count without killing.
struct settings {
  std::vector<std::string> files;
  std::string counter;
  long before = 0;
  pid_t run = 0;
};

// Read once, before main: the first process of the run names itself for
// its tools, which inherit the environment.
settings load() {
  settings s;
  const char* files = std::getenv("VELMOR_KILL_WRITES_TO");
  const char* counter = std::getenv("VELMOR_KILL_WRITE_COUNTER");
  if (!files || !*files || !counter || !*counter) return s;
  std::string list = files;
  // Splits at ':' and passes over empty parts: "/a::/b" gives "/a" and "/b".
  for (std::size_t at = 0; at <= list.size();) {
    std::size_t end = list.find(':', at);
    if (end == std::string::npos) end = list.size();
    if (end > at) {
      std::error_code ec;
      // Links are resolved here because before_write compares with the resolved path that the
      // kernel reports for a descriptor.
      std::filesystem::path p = std::filesystem::weakly_canonical(list.substr(at, end - at), ec);
      s.files.push_back(ec ? list.substr(at, end - at) : p.string());
    }
    at = end + 1;
  }
  s.counter = counter;
  if (const char* n = std::getenv("VELMOR_KILL_BEFORE_WRITE")) s.before = std::strtol(n, nullptr, 10);
  // A process that finds the variable set is a tool of the run and takes the first process's id
  // from it; otherwise this is the first process and it publishes its own id.
  if (const char* run = std::getenv("VELMOR_KILL_RUN"); run && *run) {
    s.run = static_cast<pid_t>(std::strtol(run, nullptr, 10));
  } else {
    s.run = ::getpid();
    ::setenv("VELMOR_KILL_RUN", std::to_string(s.run).c_str(), 1);
  }
  return s;
}

// A function-local static, so the settings are complete whichever static initializer asks first.
const settings& current() {
  static const settings s = load();
  return s;
}
// Made at start, while the process has one thread.
const bool loaded = !current().files.empty();

// With "/d/disk.img" watched, "/d/disk.img.tmp" matches and "/d/disk.img2" does not.
bool watched(const std::string& path) {
  for (const auto& f : current().files)
    if (path == f || (path.size() > f.size() && path.compare(0, f.size(), f) == 0 && path[f.size()] == '.'))
      return true;
  return false;
}

void count(const std::string& path, std::uint64_t offset, std::size_t length) {
  const settings& s = current();
  const int fd = ::open(s.counter.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  int locked;
  // Held from reading the size to appending the record, so that two processes cannot take the same
  // number. Closing the descriptor or dying releases it.
  do locked = ::flock(fd, LOCK_EX);
  while (locked != 0 && errno == EINTR);
  struct stat st {};
  ::fstat(fd, &st);
  // Records have one length, so a counter of 320 bytes holds two and this write is number 3.
  const long n = static_cast<long>(st.st_size / static_cast<off_t>(record_bytes)) + 1;
  const bool kill = s.before > 0 && n == s.before;
  char program[32] = {};
  if (const int comm = ::open("/proc/self/comm", O_RDONLY | O_CLOEXEC); comm >= 0) {
    const ssize_t got = ::read(comm, program, sizeof program - 1);
    ::close(comm);
    if (got > 0 && program[got - 1] == '\n') program[got - 1] = '\0';
  }
  char line[record_bytes + 1];
  std::memset(line, ' ', record_bytes);
  const int made = std::snprintf(line, sizeof line, "%c %ld %d %s %llu %zu %s", kill ? 'k' : 'w', n,
                                 static_cast<int>(::getpid()), program, static_cast<unsigned long long>(offset), length,
                                 path.c_str());
  // snprintf ends a short text with a zero byte, which becomes a space again to keep the padding.
  // A text too long for the record is cut, and its last byte gives way to the newline.
  if (made >= 0 && static_cast<std::size_t>(made) < record_bytes) line[made] = ' ';
  line[record_bytes - 1] = '\n';
  ssize_t written;
  do written = ::write(fd, line, record_bytes);
  while (written < 0 && errno == EINTR);
  if (kill) {
    // The run's first process goes first, since raise ends this one.
    if (s.run > 0 && s.run != ::getpid()) ::kill(s.run, SIGKILL);
    ::raise(SIGKILL);
  }
  ::close(fd);
}

}  // namespace

bool on() { return loaded; }

void before_write(int fd, std::uint64_t offset, std::size_t length) {
  if (!loaded) return;
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink adds no terminator, so the path is built from the returned length.
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return;
  const std::string path(target, static_cast<std::size_t>(n));
  if (watched(path)) count(path, offset, length);
}

void before_write_of(const std::filesystem::path& file, std::uint64_t offset, std::size_t length) {
  if (!loaded) return;
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::weakly_canonical(file, ec);
  const std::string path = ec ? file.string() : p.string();
  // The suffix is added after the match, so it shows in the record without affecting which files
  // are watched.
  if (watched(path)) count(path + " (journal)", offset, length);
}

}  // namespace platform::kill_switch
