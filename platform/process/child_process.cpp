#include "platform/process/child_process.hpp"

#include <algorithm>
#include <string_view>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/errors.hpp"
#include "platform/process/job.hpp"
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

bool ends_with_exe(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (auto& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return tail == ".exe";
}

// posix_spawn for a path. A bare name is looked up as Windows does: the
// machine's system folder, its Windows folder, then the PATH; in the two
// folders a name without an extension also finds "<name>.exe".
int spawn_one(pid_t* pid, const std::string& program, const posix_spawn_file_actions_t* actions,
              const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  if (program.find('/') != std::string::npos) return ::posix_spawn(pid, program.c_str(), actions, attr, argv, envp);
  const bool bare = program.find('.') == std::string::npos;
  for (const auto& folder : {machine_root() / "Windows" / "System32", machine_root() / "Windows"}) {
    for (const std::string& name : {program, bare ? program + ".exe" : std::string()}) {
      if (name.empty()) continue;
      std::string candidate = (folder / name).string();
      if (::access(candidate.c_str(), X_OK) == 0) return ::posix_spawn(pid, candidate.c_str(), actions, attr, argv, envp);
    }
  }
  return ::posix_spawnp(pid, program.c_str(), actions, attr, argv, envp);
}

}  // namespace

DWORD exit_code_from_status(int status) {
  if (WIFEXITED(status)) return static_cast<DWORD>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return static_cast<DWORD>(128 + WTERMSIG(status));
  return ERROR_INVALID_FUNCTION;
}

DWORD child_process::settled_exit_code(pid_t reaped, int status) {
  if (reaped != pid_) return ERROR_INVALID_HANDLE;
  DWORD code = exit_code_from_status(status);
  if (exit_file_.empty()) return code;
  std::error_code ec;
  if (WIFEXITED(status) && std::filesystem::is_regular_file(exit_file_, ec)) {
    std::ifstream in(exit_file_);
    unsigned long long wide = 0;
    if (in >> wide && wide <= 0xFFFFFFFFull) code = static_cast<DWORD>(wide);
  }
  std::filesystem::remove(exit_file_, ec);
  return code;
}

child_process::~child_process() {
  close_output();
  if (pid_ > 0 && !exited_) detach();
}

child_process::child_process(child_process&& other) noexcept { *this = std::move(other); }

child_process& child_process::operator=(child_process&& other) noexcept {
  if (this != &other) {
    close_output();
    if (pid_ > 0 && !exited_) detach();
    pid_ = other.pid_;
    out_fd_ = other.out_fd_;
    exited_ = other.exited_;
    own_group_ = other.own_group_;
    in_job_ = other.in_job_;
    terminated_ = other.terminated_;
    terminate_code_ = other.terminate_code_;
    exit_code_ = other.exit_code_;
    exit_file_ = std::move(other.exit_file_);
    other.pid_ = -1;
    other.out_fd_ = -1;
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
  if (is_command_script(wide_to_utf8(argv[0]))) args.push_back("/bin/sh");
  for (const auto& a : argv) args.push_back(wide_to_utf8(a));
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
    // The file is made here, owner-only and under a name no one else can
    // guess or take first, so that only the child can write its code there.
    std::error_code ec;
    std::string name = (std::filesystem::temp_directory_path(ec) / "velmor-exit-XXXXXX").string();
    const int fd = ::mkstemp(name.data());
    exit_file_.clear();
    if (fd >= 0) {
      ::close(fd);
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
  int err = spawn_one(&pid, args[0], &actions, &attr, raw.data(), envp.data());
  if (err == ENOENT && ends_with_exe(args[0])) {
    std::string bare = args[0].substr(0, args[0].size() - 4);
    raw[0] = bare.data();
    err = spawn_one(&pid, bare, &actions, &attr, raw.data(), envp.data());
  }
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  if (err != 0) {
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    if (!exit_file_.empty()) ::unlink(exit_file_.c_str());
    exit_file_.clear();
    DWORD e = spawn_error(err);
    SetLastError(e);
    return e;
  }
  pid_ = pid;
  exited_ = false;
  terminated_ = false;
  own_group_ = options.own_process_group || options.new_session;
  in_job_ = job >= 0;
  if (in_job_) job_detail::added(pid, own_group_);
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
  if (in_job_) job_detail::ended(pid_);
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
  if (in_job_) job_detail::ended(pid_);
}

bool child_process::terminate(DWORD code) {
  if (pid_ <= 0 || exited_) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  int r = own_group_ ? ::kill(-pid_, SIGKILL) : ::kill(pid_, SIGKILL);
  if (r != 0 && own_group_) r = ::kill(pid_, SIGKILL);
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
  if (!exit_file_.empty()) ::unlink(exit_file_.c_str());
  exit_file_.clear();
  if (pid_ > 0 && !exited_) {
    pid_t pid = pid_;
    const bool in_job = in_job_;
    std::thread([pid, in_job] {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (in_job) job_detail::ended(pid);
    }).detach();
  }
  pid_ = -1;
  exited_ = true;
}

}  // namespace platform::process
