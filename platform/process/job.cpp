#include "platform/process/job.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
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
int warden_pipe = -1;

// The warden's list, in memory made before the fork: after a fork of a
// process with threads the child may only make system calls.
constexpr int max_members = 4096;
pid_t members[max_members];
bool leads[max_members];

ssize_t raw_read(int fd, void* buffer, std::size_t size) { return ::syscall(SYS_read, fd, buffer, size); }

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
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ::close(high);
    return false;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(high);
    return false;
  }
  if (pid == 0) {
    // A session of its own: a stop signal to the job's process group does
    // not reach it. Only the pipe and the lock stay open.
    ::setsid();
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGQUIT, SIGUSR1, SIGUSR2}) ::sigaction(sig, &ignore, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(fds[0], 3);
    ::dup2(high, 4);
    ::syscall(SYS_close_range, 5u, ~0u, 0u);
    warden(3);
  }
  ::close(fds[0]);
  warden_pipe = fds[1];
  lock_fd.store(high);
  return true;
}

bool in_kill_on_close_job() { return lock_fd.load() >= 0; }

namespace job_detail {
int lock_descriptor() { return lock_fd.load(); }
void added(pid_t pid, bool leads_group) { tell({leads_group ? 2 : 1, static_cast<std::int32_t>(pid)}); }
void ended(pid_t pid) { tell({0, static_cast<std::int32_t>(pid)}); }
}  // namespace job_detail

}  // namespace platform::process
