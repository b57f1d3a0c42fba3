#include "platform/process/job.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

namespace platform::process {

namespace {

// What the warden is told: a child added (its group or its pid) or ended.
struct job_record {
  std::int32_t op;  // 1 added, 2 added leading its group, 0 ended
  std::int32_t pid;
};

std::mutex job_lock;
std::atomic<int> lock_fd{-1};
std::atomic<int> token_fd{-1};
int warden_pipe = -1;

// The warden's list, in memory made before the fork: after a fork of a
// process with threads the child may only make system calls.
constexpr int max_members = 4096;
pid_t members[max_members];
bool leads[max_members];

ssize_t raw_read(int fd, void* buffer, std::size_t size) { return ::syscall(SYS_read, fd, buffer, size); }
int raw_open_folder(int at, const char* path) {
  return static_cast<int>(::syscall(SYS_openat, at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}
void raw_close(int fd) { ::syscall(SYS_close, fd); }

// A folder's entries, a buffer of them at a time, for the warden (no
// allocation, system calls only).
struct folder_entries {
  int fd;
  alignas(8) char buffer[4096];
  long size = 0, at = 0;
  explicit folder_entries(int folder) : fd(folder) {}
  // The next entry's name, nullptr at the end.
  const char* next() {
    for (;;) {
      if (at >= size) {
        size = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        at = 0;
        if (size <= 0) return nullptr;
      }
      auto* entry = reinterpret_cast<dirent64*>(buffer + at);
      at += entry->d_reclen;
      if (entry->d_name[0] != '.') return entry->d_name;
    }
  }
};

// The number a name spells (a pid, a descriptor), -1 when it is none.
long name_number(const char* name) {
  long n = 0;
  if (!*name) return -1;
  for (; *name; ++name) {
    if (*name < '0' || *name > '9' || n > 100000000) return -1;
    n = n * 10 + (*name - '0');
  }
  return n;
}

// Kills every process but the warden that holds the job's token open; the
// number found. A child the warden never heard of (started in the instant
// before the job's process ended) holds it as every child of the job does,
// from the moment it exists, and so do the children's own children.
int kill_token_holders(const struct stat& token, long self) {
  const int proc = raw_open_folder(AT_FDCWD, "/proc");
  if (proc < 0) return 0;
  int found = 0;
  folder_entries processes(proc);
  while (const char* name = processes.next()) {
    const long pid = name_number(name);
    if (pid <= 0 || pid == self) continue;
    char path[32] = {};
    int n = 0;
    for (const char* c = name; *c && n < 20; ++c) path[n++] = *c;
    for (const char* c = "/fd"; *c; ++c) path[n++] = *c;
    const int fds = raw_open_folder(proc, path);
    if (fds < 0) continue;
    bool holds = false;
    folder_entries descriptors(fds);
    while (const char* fd = descriptors.next()) {
      struct stat st {};
      if (::syscall(SYS_newfstatat, fds, fd, &st, 0) == 0 && st.st_dev == token.st_dev && st.st_ino == token.st_ino) {
        holds = true;
        break;
      }
    }
    raw_close(fds);
    if (holds) {
      ::syscall(SYS_kill, static_cast<pid_t>(pid), SIGKILL);
      ++found;
    }
  }
  raw_close(proc);
  return found;
}

// The warden: reads records until the job's process ends (the pipe's end of
// file), then kills what is left, and ends. It holds the lock until then.
[[noreturn]] void warden(int in) {
  int count = 0;
  for (;;) {
    job_record r{};
    std::size_t got = 0;
    while (got < sizeof r) {
      ssize_t n = raw_read(in, reinterpret_cast<char*>(&r) + got, sizeof r - got);
      if (n > 0) {
        got += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    if (got < sizeof r) break;
    if (r.op == 0) {
      for (int i = 0; i < count; ++i)
        if (members[i] == r.pid) {
          members[i] = members[count - 1];
          leads[i] = leads[count - 1];
          --count;
          break;
        }
    } else if (count < max_members) {
      members[count] = r.pid;
      leads[count] = r.op == 2;
      ++count;
    }
  }
  for (int i = 0; i < count; ++i)
    if (!leads[i] || ::syscall(SYS_kill, -members[i], SIGKILL) != 0) ::syscall(SYS_kill, members[i], SIGKILL);
  // Then whatever still holds the token, until nothing does: a process
  // killed holds it until it has ended, one that forked meanwhile passed it
  // on to its child. Up to ten seconds.
  struct stat token {};
  if (::syscall(SYS_fstat, 5, &token) == 0) {
    const long self = ::syscall(SYS_getpid);
    for (int pass = 0; pass < 1000 && kill_token_holders(token, self) > 0; ++pass) {
      struct timespec pause {0, 10 * 1000 * 1000};
      ::syscall(SYS_nanosleep, &pause, nullptr);
    }
  }
  ::_exit(0);
}

void tell(const job_record& r) {
  std::lock_guard g(job_lock);
  if (warden_pipe < 0) return;
  ssize_t n;
  do n = ::write(warden_pipe, &r, sizeof r);
  while (n < 0 && errno == EINTR);
}

}  // namespace

bool enter_kill_on_close_job(const std::filesystem::path& lock_file) {
  std::lock_guard g(job_lock);
  if (lock_fd.load() >= 0) return true;
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Out of the way of the standard handles a child gets.
  int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  if (high < 0) return false;
  int r;
  do r = ::flock(high, LOCK_EX);
  while (r != 0 && errno == EINTR);
  if (r != 0) {
    ::close(high);
    return false;
  }
  // The job's token: an anonymous file every child of the job holds open,
  // inherited by their own children; the warden finds by it what is left.
  int token = -1;
  if (int memory = ::memfd_create("velmor-job", MFD_CLOEXEC); memory >= 0) {
    token = ::fcntl(memory, F_DUPFD_CLOEXEC, 10);
    ::close(memory);
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    if (token >= 0) ::close(token);
    ::close(high);
    return false;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    if (token >= 0) ::close(token);
    ::close(high);
    return false;
  }
  if (pid == 0) {
    // A session of its own: a stop signal to the job's process group does
    // not reach it. Only the pipe, the lock and the token stay open.
    ::setsid();
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGQUIT, SIGUSR1, SIGUSR2}) ::sigaction(sig, &ignore, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(fds[0], 3);
    ::dup2(high, 4);
    if (token >= 0) ::dup2(token, 5);
    ::syscall(SYS_close_range, token >= 0 ? 6u : 5u, ~0u, 0u);
    warden(3);
  }
  ::close(fds[0]);
  warden_pipe = fds[1];
  token_fd.store(token);
  lock_fd.store(high);
  return true;
}

bool in_kill_on_close_job() { return lock_fd.load() >= 0; }

namespace job_detail {
int lock_descriptor() { return lock_fd.load(); }
int token_descriptor() { return lock_fd.load() >= 0 ? token_fd.load() : -1; }
void added(pid_t pid, bool leads_group) { tell({leads_group ? 2 : 1, static_cast<std::int32_t>(pid)}); }
void ended(pid_t pid) { tell({0, static_cast<std::int32_t>(pid)}); }
}  // namespace job_detail

}  // namespace platform::process
