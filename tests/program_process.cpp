#include "program_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <chrono>
#include <thread>

namespace velmor_test {

namespace {

// The output file of each spawned process not yet waited for.
std::mutex outputs_lock;
std::map<pid_t, std::filesystem::path> outputs;

void check_ended_cleanly(pid_t pid, int rc) {
  std::filesystem::path output;
  {
    std::lock_guard g(outputs_lock);
    auto it = outputs.find(pid);
    if (it == outputs.end()) return;
    output = it->second;
    outputs.erase(it);
  }
  std::ifstream in(output, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string report = sanitizer_report(text.str());
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer's exit code for a program in which it found a fault.
  if (report.empty() && rc == 66) report = "(exit code 66 of the thread sanitizer, its report not in the output)";
#endif
  if (!report.empty())
    ADD_FAILURE() << "process " << pid << " ended (exit code " << rc << ") with a sanitizer's report in "
                  << output << ":\n"
                  << report;
}

bool port_check(int port, bool bind) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<unsigned short>(port));
  a.sin_addr.s_addr = htonl(bind ? INADDR_ANY : INADDR_LOOPBACK);
  auto* address = reinterpret_cast<sockaddr*>(&a);
  bool ok = (bind ? ::bind(fd, address, sizeof a) : ::connect(fd, address, sizeof a)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::string sanitizer_report(const std::string& output) {
  // The sanitizers' own headings: "WARNING: ThreadSanitizer: data race",
  // "ERROR: AddressSanitizer: ...", "ERROR: LeakSanitizer: ...", and the
  // undefined-behaviour checker's "file:line:col: runtime error: ...".
  static const char* const marks[] = {"WARNING: ThreadSanitizer:", "ERROR: AddressSanitizer:",
                                      "ERROR: LeakSanitizer:", ": runtime error: ", "ThreadSanitizer: reported",
                                      "ThreadSanitizer:DEADLYSIGNAL", "AddressSanitizer:DEADLYSIGNAL"};
  std::size_t first = std::string::npos;
  for (const char* mark : marks) first = std::min(first, output.find(mark));
  if (first == std::string::npos) return {};
  std::size_t start = output.rfind('\n', first);
  start = start == std::string::npos ? 0 : start + 1;
  // Enough of the report to see the two sides of a race.
  std::size_t end = start;
  for (int lines = 0; lines < 40 && end != std::string::npos && end < output.size(); ++lines) {
    end = output.find('\n', end);
    if (end != std::string::npos) ++end;
  }
  return output.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool port_free(int port) { return port_check(port, true); }
bool port_listening(int port) { return port_check(port, false); }

bool bindable(const std::string& address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
    ::close(fd);
    return false;
  }
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

namespace {

// The test framework's own settings that a parent run may carry (the shard
// it runs, a filter, repeats, shuffling, the report file, the file that
// tells a premature exit): a child that reruns one case of this program
// runs that case once and writes none of the parent's files.
bool test_framework_setting(const std::string& name) {
  return name.rfind("GTEST_", 0) == 0 || name == "TEST_PREMATURE_EXIT_FILE" || name == "XML_OUTPUT_FILE" ||
         name == "TEST_SHARD_STATUS_FILE";
}

pid_t spawn_process(const std::vector<std::string>& args, const std::filesystem::path& output,
                    const std::filesystem::path& machine_root,
                    const std::vector<std::pair<std::string, std::string>>& environment, bool own_test) {
  // Everything the child needs is made before the fork: between fork and
  // exec a child of a process with threads may only make async-signal-safe
  // calls (another thread can hold the allocator's lock at the fork, and
  // the child then never reaches its exec, holding copies of the parent's
  // listening sockets all the while).
  std::vector<std::pair<std::string, std::string>> settings = environment;
  settings.emplace_back("VELMOR_MACHINE_ROOT", machine_root.string());
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = own_test && test_framework_setting(name);
    for (const auto& [n, v] : settings) replaced = replaced || n == name;
    if (!replaced) entries.push_back(std::move(entry));
  }
  for (const auto& [n, v] : settings) entries.push_back(n + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fd, 1);  // (the copies are not closed at the exec)
    ::dup2(fd, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (fd >= 0) ::close(fd);
  if (pid > 0) {
    std::lock_guard g(outputs_lock);
    outputs[pid] = output;
  }
  return pid;
}

pid_t spawn_own_test(const std::string& test, const std::filesystem::path& output,
                     const std::filesystem::path& machine_root,
                     const std::vector<std::pair<std::string, std::string>>& environment) {
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  return spawn_process({self.string(), "--gtest_also_run_disabled_tests", "--gtest_filter=" + test}, output,
                       machine_root, environment, true);
}

}  // namespace

pid_t spawn(const std::vector<std::string>& args, const std::filesystem::path& output,
            const std::filesystem::path& machine_root,
            const std::vector<std::pair<std::string, std::string>>& environment) {
  return spawn_process(args, output, machine_root, environment, false);
}

int run_own_test(const std::string& test, const std::filesystem::path& output,
                 const std::filesystem::path& machine_root,
                 const std::vector<std::pair<std::string, std::string>>& environment, int kill_after_ms) {
  pid_t pid = spawn_own_test(test, output, machine_root, environment);
  if (kill_after_ms >= 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms));
    ::kill(pid, SIGKILL);
  }
  return wait_exit(pid, std::chrono::seconds(120));
}

int run_own_test(const std::string& test, const std::filesystem::path& output,
                 const std::filesystem::path& machine_root,
                 const std::vector<std::pair<std::string, std::string>>& environment,
                 const std::function<bool()>& ready, int kill_after_ms) {
  pid_t pid = spawn_own_test(test, output, machine_root, environment);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < end) {
    // A child that has ended (a zombie until waited for) is not killed.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
    if (ready()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms));
      ::kill(pid, SIGKILL);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return wait_exit(pid, std::chrono::seconds(120));
}

int wait_exit(pid_t pid, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      int rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      check_ended_cleanly(pid, rc);
      return rc;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

int terminate(pid_t pid) {
  ::kill(pid, SIGTERM);
  int rc = wait_exit(pid, std::chrono::seconds(60));
  if (rc < 0) {
    ::kill(pid, SIGKILL);
    wait_exit(pid, std::chrono::seconds(10));
  }
  return rc;
}

bool own_network() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq r{};
  std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &r) == 0;
  r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &r) == 0;
  ::close(s);
  return ok;
}

int run_tool(const std::vector<std::string>& args) {
  std::vector<char*> argv;  // (made before the fork: see spawn)
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

port_peer::port_peer(std::vector<std::string> arguments) {
  int in[2], out[2];
  if (::pipe(in) != 0) return;
  if (::pipe(out) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  std::vector<char*> argv;  // (made before the fork: see spawn)
  argv.push_back(const_cast<char*>("python3"));
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::execv("/usr/bin/python3", argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  stdin_ = in[1];
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  port = line.empty() ? 0 : std::stoi(line);
}

port_peer::~port_peer() {
  if (stdin_ >= 0) ::close(stdin_);
  if (pid_ <= 0) return;
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
}

bool lock_free(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

long process_status(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string head = field + ":";
  while (std::getline(status, line))
    if (line.rfind(head, 0) == 0) return std::stol(line.substr(head.size()));
  return -1;
}

long settled_threads(pid_t pid, int still, int most) {
  long n = process_status(pid, "Threads");
  for (int same = 0, i = 0; same < still && i < most; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long m = process_status(pid, "Threads");
    same = m == n ? same + 1 : 0;
    n = m;
  }
  return n;
}

int connect_loopback(int port, const char* source) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  const bool bound =
      !source || (::inet_pton(AF_INET, source, &from.sin_addr) == 1 && fd >= 0 &&
                  ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0);
  if (fd < 0 || !bound || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

bool closed_by_peer(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

pids_cgroup::pids_cgroup(pid_t pid) : path_("/sys/fs/cgroup/pids/velmor_test_" + std::to_string(::getpid())) {
  std::error_code ec;
  if (!std::filesystem::create_directory(path_, ec)) return;
  std::ofstream(path_ / "cgroup.procs") << pid;
  made_ = read("cgroup.procs").find(std::to_string(pid)) != std::string::npos;
}

pids_cgroup::~pids_cgroup() {
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec)) return;
  limit("max");
  std::istringstream procs(read("cgroup.procs"));
  std::string p;
  while (procs >> p) std::ofstream("/sys/fs/cgroup/pids/cgroup.procs") << p;
  ::rmdir(path_.c_str());
}

long pids_cgroup::current() const { return std::stol("0" + read("pids.current")); }

void pids_cgroup::limit(const std::string& max) { std::ofstream(path_ / "pids.max") << max; }

std::string pids_cgroup::read(const char* name) const {
  std::ifstream in(path_ / name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace velmor_test
