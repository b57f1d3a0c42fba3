#include "platform/process/child_process.hpp"

#include <algorithm>
#include <string_view>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/errors.hpp"
#include "platform/process/job.hpp"
#include "platform/process/program_path.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"

extern char** environ;

namespace platform::process {

namespace {

DWORD spawn_error(int err) {
  if (err == ENOEXEC) return ERROR_BAD_EXE_FORMAT;
  return win32_from_errno(err);
}

bool is_command_script(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (auto& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return tail == ".cmd" || tail == ".bat";
}

// A program as posix_spawn is to find it, by the system's one rule
// (program_path.hpp).
struct program_path {
  std::string path;
  bool search_path = false;  // looked up on the PATH by posix_spawnp
};
program_path find_program(const std::string& program) {
  const program_file found = find_program_file(program);
  return {found.path.string(), found.on_path};
}
// Allocates nothing: a keeper (below) calls it after its fork.
int spawn_found(pid_t* pid, const program_path& program, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  return program.search_path ? ::posix_spawnp(pid, program.path.c_str(), actions, attr, argv, envp)
                             : ::posix_spawn(pid, program.path.c_str(), actions, attr, argv, envp);
}

// What a keeper tells its caller once it has started the child.
struct keeper_report {
  int error;  // of the start, 0 when it started
  pid_t child;
};

// Forks the keeper of spawn_options::done_from: it starts the child as
// posix_spawn would (then the same program without ".exe" when there is
// none of that name), tells the caller the child's pid or the error, waits
// for the child, renames the file when the child ended on its own, and
// exits with the child's code (128 + the signal of one killed). After its
// fork, in a process of many threads, it makes system calls only: every
// text it needs is made before. It keeps the standard handles and the
// descriptors the child's actions name (given in keep); the job's token and
// the output's write end go with the child. Until its end it holds the
// job's lock and the output's read end (`held`): the caller's end then
// never ends the child by a broken pipe, only the job's kill -9 does.
int spawn_through_keeper(pid_t* keeper, pid_t* child, const program_path& program, const program_path* bare,
                         char* const argv[], char* const bare_argv[], const posix_spawn_file_actions_t* actions,
                         const posix_spawnattr_t* attr, char* const envp[], const char* from, const char* to,
                         std::vector<int> keep, int lock, int held) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  keep.push_back(0);
  keep.push_back(1);
  keep.push_back(2);
  keep.push_back(report[1]);
  keep.push_back(held);
  std::sort(keep.begin(), keep.end());
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return e;
  }
  if (pid == 0) {
    // A group of its own, deaf to the stop signals: what ends the caller
    // leaves the keeper to finish its mark.
    ::setpgid(0, 0);
    struct sigaction ignore {}, standard {};
    ignore.sa_handler = SIG_IGN;
    standard.sa_handler = SIG_DFL;
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGQUIT, SIGUSR1, SIGUSR2}) ::sigaction(sig, &ignore, nullptr);
    ::sigaction(SIGCHLD, &standard, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    unsigned next = 0;
    for (int fd : keep) {
      if (fd < 0) continue;
      if (static_cast<unsigned>(fd) > next) ::syscall(SYS_close_range, next, static_cast<unsigned>(fd) - 1, 0u);
      next = static_cast<unsigned>(fd) + 1;
    }
    ::syscall(SYS_close_range, next, ~0u, 0u);
    keeper_report r{0, -1};
    r.error = spawn_found(&r.child, program, actions, attr, argv, envp);
    if (r.error == ENOENT && bare) r.error = spawn_found(&r.child, *bare, actions, attr, bare_argv, envp);
    ssize_t n;
    do n = ::write(report[1], &r, sizeof r);
    while (n < 0 && errno == EINTR);
    for (int fd : keep)
      if (fd > 2 && fd != lock && fd != held) ::close(fd);
    if (r.error != 0) ::_exit(127);
    int status = 0;
    while (::waitpid(r.child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) ::rename(from, to);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  ::close(report[1]);
  keeper_report r{EPIPE, -1};
  std::size_t got = 0;
  while (got < sizeof r) {
    const ssize_t n = ::read(report[0], reinterpret_cast<char*>(&r) + got, sizeof r - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      r.error = EPIPE;
      break;
    }
  }
  ::close(report[0]);
  if (r.error != 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return r.error;
  }
  *keeper = pid;
  *child = r.child;
  return 0;
}

// The exit-code files of children, "velmor-exit-" and six characters of
// mkstemp in the temporary folder. The parent holds an exclusive lock on
// its file, through a descriptor no child inherits, for as long as it may
// read it: a file whose lock is free belongs to no running parent.
constexpr char exit_file_prefix[] = "velmor-exit-";

// Makes a child's exit-code file and takes its lock: the open descriptor,
// -1 when no file can be made. On a file system without locks the file is
// kept unlocked (no sweep can take the lock of it either).
int make_exit_file(std::string& name) {
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  // (A sweep of another process meets a new file only between its making
  // and its lock, a few instructions: a handful of tries is plenty.)
  for (int attempt = 0; attempt < 64; ++attempt) {
    name = (folder / (std::string(exit_file_prefix) + "XXXXXX")).string();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) break;
    int locked;
    do locked = ::flock(fd, LOCK_EX);
    while (locked != 0 && errno == EINTR);
    if (locked != 0) return fd;
    // A sweep that found the new file before its lock was taken removed
    // it: a file without a name is no use to the child.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_nlink > 0) return fd;
    ::close(fd);
  }
  return -1;
}

}  // namespace

void remove_left_exit_files() {
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  if (ec) return;
  const std::string prefix = exit_file_prefix;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string path = it->path().string();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    // Only a file of this user's that no one holds, and only while the
    // name still is that file.
    struct stat held {}, named {};
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino)
      ::unlink(path.c_str());
    ::close(fd);
  }
}

DWORD exit_code_from_status(int status) {
  if (WIFEXITED(status)) return static_cast<DWORD>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return static_cast<DWORD>(128 + WTERMSIG(status));
  return ERROR_INVALID_FUNCTION;
}

DWORD child_process::settled_exit_code(pid_t reaped, int status) {
  if (reaped != pid_) {
    // Reaped by no wait of this object's (a process that ignores the end
    // of its children): no code can be read any more.
    release_exit_file();
    return ERROR_INVALID_HANDLE;
  }
  DWORD code = exit_code_from_status(status);
  if (exit_file_.empty()) return code;
  std::error_code ec;
  if (WIFEXITED(status) && std::filesystem::is_regular_file(exit_file_, ec)) {
    std::ifstream in(exit_file_);
    unsigned long long wide = 0;
    if (in >> wide && wide <= 0xFFFFFFFFull) code = static_cast<DWORD>(wide);
  }
  release_exit_file();
  return code;
}

void child_process::release_exit_file() {
  if (!exit_file_.empty()) ::unlink(exit_file_.c_str());
  exit_file_.clear();
  if (exit_fd_ >= 0) ::close(exit_fd_);
  exit_fd_ = -1;
}

child_process::~child_process() {
  close_output();
  if (pid_ > 0 && !exited_) detach();
  release_exit_file();
}

child_process::child_process(child_process&& other) noexcept { *this = std::move(other); }

child_process& child_process::operator=(child_process&& other) noexcept {
  if (this != &other) {
    close_output();
    if (pid_ > 0 && !exited_) detach();
    pid_ = other.pid_;
    target_ = other.target_;
    out_fd_ = other.out_fd_;
    exited_ = other.exited_;
    own_group_ = other.own_group_;
    in_job_ = other.in_job_;
    terminated_ = other.terminated_;
    terminate_code_ = other.terminate_code_;
    exit_code_ = other.exit_code_;
    exit_file_ = std::move(other.exit_file_);
    exit_fd_ = other.exit_fd_;
    other.exit_file_.clear();
    other.pid_ = -1;
    other.out_fd_ = -1;
    other.exit_fd_ = -1;
  }
  return *this;
}

void child_process::close_output() {
  if (out_fd_ >= 0) ::close(out_fd_);
  out_fd_ = -1;
}

DWORD child_process::spawn(const std::vector<std::wstring>& argv, const spawn_options& options) {
  if (argv.empty() || argv[0].empty()) return ERROR_INVALID_PARAMETER;
  if (pid_ > 0) return ERROR_INVALID_HANDLE;

  std::vector<std::string> args;
  // A command script (".cmd", ".bat") runs through the shell, as the
  // command interpreter runs it there.
  const bool script = is_command_script(wide_to_utf8(argv[0]));
  if (script) args.push_back("/bin/sh");
  for (const auto& a : argv) args.push_back(wide_to_utf8(a));
  // The script is found as a program is.
  if (script) args[1] = find_program_file(args[1]).path.string();
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  if (options.capture_stdout && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return set_last_error_from_errno();

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.capture_stdout) {
    ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    if (options.capture_stderr) ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  } else if (!options.output_file.empty()) {
    ::posix_spawn_file_actions_addopen(&actions, 1, options.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else if (options.discard_output) {
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (options.discard_output) ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Nothing of the caller's beyond the three standard handles reaches the
  // child; a child of the caller's job holds the job's lock as its fourth
  // and the job's token as its fifth.
  const int job = options.new_session ? -1 : job_detail::lock_descriptor();
  const int token = job >= 0 ? job_detail::token_descriptor() : -1;
  if (job >= 0) ::posix_spawn_file_actions_adddup2(&actions, job, 3);
  if (token >= 0) ::posix_spawn_file_actions_adddup2(&actions, token, 4);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, token >= 0 ? 5 : job >= 0 ? 4 : 3);

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
    sigaddset(&defaults, sig);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  if (options.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (options.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(&attr, 0);
  }
  ::posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  // The caller's environment with the child's own variables over it. A
  // program started here runs on the same machine: its machine root is the
  // caller's (also when the caller chose it in-process).
  std::vector<std::string> own = options.environment;
  if (std::none_of(own.begin(), own.end(), [](const std::string& o) { return o.rfind("VELMOR_MACHINE_ROOT=", 0) == 0; }))
    own.push_back("VELMOR_MACHINE_ROOT=" + machine_root().string());
  {
    // The files that runs killed before they read them left go at the
    // first start of a child in each process.
    static std::once_flag swept;
    std::call_once(swept, remove_left_exit_files);
    // The file is made here, owner-only and under a name no one else can
    // guess or take first, so that only the child can write its code there.
    std::string name;
    exit_fd_ = make_exit_file(name);
    if (exit_fd_ >= 0) {
      exit_file_ = name;
      own.push_back("VELMOR_EXIT_CODE_FILE=" + exit_file_);
    }
  }
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('=') + 1);
    if (std::none_of(own.begin(), own.end(), [&](const std::string& o) { return o.rfind(name, 0) == 0; }))
      envp.push_back(*e);
  }
  for (auto& o : own) envp.push_back(o.data());
  envp.push_back(nullptr);
  const program_path found = find_program(args[0]);
  const bool exe = ends_with_exe(args[0]);
  std::string bare_name = exe ? args[0].substr(0, args[0].size() - 4) : std::string();
  std::vector<char*> bare_raw = raw;
  if (exe) bare_raw[0] = bare_name.data();
  const program_path bare = exe ? find_program(bare_name) : program_path{};
  pid_t target = -1;
  int err = 0;
  const bool kept = !options.done_from.empty() && !options.done_to.empty() && !options.new_session;
  if (kept) {
    const std::string from = options.done_from.string(), to = options.done_to.string();
    err = spawn_through_keeper(&pid, &target, found, exe ? &bare : nullptr, raw.data(), bare_raw.data(), &actions,
                               &attr, envp.data(), from.c_str(), to.c_str(), {pipe_fds[1], job, token}, job,
                               pipe_fds[0]);
  } else {
    err = spawn_found(&pid, found, &actions, &attr, raw.data(), envp.data());
    if (err == ENOENT && exe) err = spawn_found(&pid, bare, &actions, &attr, bare_raw.data(), envp.data());
    target = pid;
  }
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  if (err != 0) {
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    release_exit_file();
    DWORD e = spawn_error(err);
    SetLastError(e);
    return e;
  }
  pid_ = pid;
  target_ = target;
  exited_ = false;
  terminated_ = false;
  own_group_ = options.own_process_group || options.new_session;
  in_job_ = job >= 0;
  // The child is the job's; a keeper is not (it outlives the job's end).
  if (in_job_) job_detail::added(target_, own_group_);
  out_fd_ = pipe_fds[0];
  if (out_fd_ >= 0) ::fcntl(out_fd_, F_SETFL, ::fcntl(out_fd_, F_GETFL) | O_NONBLOCK);
  return ERROR_SUCCESS;
}

long child_process::read_available(void* buffer, std::size_t max) {
  if (out_fd_ < 0) return -1;
  for (;;) {
    ssize_t n = ::read(out_fd_, buffer, max);
    if (n > 0) return static_cast<long>(n);
    if (n == 0) {
      close_output();
      return -1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

bool child_process::has_event() const {
  if (pid_ <= 0 || exited_) return true;
  if (out_fd_ >= 0) {
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) return true;
  }
  return has_ended();
}

bool child_process::has_ended() const {
  if (pid_ <= 0 || exited_) return true;
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
}

bool child_process::has_exited() {
  if (pid_ <= 0 || exited_) return true;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return false;
  exited_ = true;
  exit_code_ = settled_exit_code(r, status);
  if (terminated_) exit_code_ = terminate_code_;
  if (in_job_) job_detail::ended(target_);
  return true;
}

void child_process::wait() {
  if (pid_ <= 0 || exited_) return;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  exited_ = true;
  exit_code_ = settled_exit_code(r, status);
  if (terminated_) exit_code_ = terminate_code_;
  if (in_job_) job_detail::ended(target_);
}

bool child_process::terminate(DWORD code) {
  if (pid_ <= 0 || exited_) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  int r = own_group_ ? ::kill(-target_, SIGKILL) : ::kill(target_, SIGKILL);
  if (r != 0 && own_group_) r = ::kill(target_, SIGKILL);
  if (r != 0) {
    set_last_error_from_errno();
    return false;
  }
  if (!terminated_) {
    terminated_ = true;
    terminate_code_ = code;
  }
  return true;
}

void child_process::detach() {
  close_output();
  // A code the process writes later is never read: its file goes now.
  release_exit_file();
  if (pid_ > 0 && !exited_) {
    pid_t pid = pid_, target = target_;
    const bool in_job = in_job_;
    std::thread([pid, target, in_job] {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (in_job) job_detail::ended(target);
    }).detach();
  }
  pid_ = -1;
  exited_ = true;
}

}  // namespace platform::process
