/*
 * Runs a private smbd from a temporary folder that holds its configuration, account database,
 * state and logs. The constructor writes the configuration, adds one account, starts smbd on a
 * free port, waits until it accepts connections and then warms up the share list; if no attempt
 * succeeds it removes the folder and throws. The destructor ends the process group first, then
 * hunts down remaining processes by the configuration path in their command lines, and only then
 * deletes the folder.
 */
#include "peers/smbd_server.hpp"

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "peers/loopback_port.hpp"

namespace velmor_test::peers {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as empty, so a process that vanishes during the /proc scan
// simply does not match.
std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Adds the account to the server's own database; pdbedit reads the new
// password twice from its input.
void add_account(const fs::path& config, const std::string& user, const std::string& password) {
  std::string cmd = "pdbedit -s '" + config.string() + "' -a -t -u '" + user + "' >/dev/null 2>&1";
  FILE* p = ::popen(cmd.c_str(), "w");
  if (!p) throw std::runtime_error("pdbedit did not start");
  std::string input = password + "\n" + password + "\n";
  std::fwrite(input.data(), 1, input.size(), p);
  // pclose waits for pdbedit, so on return the account is stored or the refusal is known.
  if (::pclose(p) != 0) throw std::runtime_error("pdbedit refused the account " + user);
}

// The processes started with this configuration file: smbd starts its RPC
// helpers in a session of their own, so they are found by what they were
// started with.
std::vector<pid_t> processes_of(const fs::path& config) {
  std::vector<pid_t> out;
  const std::string needle = config.string();
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* d = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(d->d_name, &end, 10);
    // Skips entries that are not wholly a number, such as "self".
    if (pid <= 0 || *end) continue;
    std::string cmdline = read_text(fs::path("/proc") / d->d_name / "cmdline");
    if (cmdline.find(needle) != std::string::npos) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return out;
}

}  // namespace

bool smbd_server::available() {
  return ::access("/usr/sbin/smbd", X_OK) == 0 && ::access("/usr/bin/pdbedit", X_OK) == 0;
}

smbd_server::smbd_server(const smbd_server_options& options) : options_(options) {
  std::string tmpl = (fs::temp_directory_path() / "velmor-smbd-XXXXXX").string();
  // mkdtemp fills in the X characters in place. The unique folder name also makes the
  // configuration path a distinctive mark for processes_of().
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  folder_ = tmpl;
  // The served account must reach the shares below it.
  ::chmod(folder_.c_str(), 0755);
  if (::geteuid() == 0) {
    user_ = "nobody";
  } else if (passwd* pw = ::getpwuid(::geteuid())) {
    user_ = pw->pw_name;
  }
  for (const char* sub : {"run", "lock", "state", "cache", "private", "ncalrpc"}) fs::create_directories(folder_ / sub);

  // Each attempt takes a new port, since another process can grab the last one between free_port()
  // and smbd's own bind.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = free_port();
    {
      // The inner scope closes the file, so its text is on disk before pdbedit and smbd read it.
      std::ofstream conf(config());
      const std::string d = folder_.string();
      conf << "[global]\n"
           << "  netbios name = VELMORTEST\n  workgroup = WORKGROUP\n  server role = standalone server\n"
           << "  interfaces = 127.0.0.1\n  bind interfaces only = yes\n  smb ports = " << port_ << "\n"
           << "  disable netbios = yes\n"
           << "  pid directory = " << d << "/run\n  lock directory = " << d << "/lock\n"
           << "  state directory = " << d << "/state\n  cache directory = " << d << "/cache\n"
           << "  private dir = " << d << "/private\n  ncalrpc dir = " << d << "/ncalrpc\n"
           << "  log file = " << d << "/log.%m\n  log level = 1\n"
           << "  passdb backend = tdbsam:" << d << "/private/passdb.tdb\n"
           << "  map to guest = never\n  restrict anonymous = 2\n"
           << "  load printers = no\n  printcap name = /dev/null\n  disable spoolss = yes\n"
           << "  usershare path =\n";
      for (const auto& s : options_.shares)
        conf << "[" << s.name << "]\n  path = " << s.folder.string() << "\n  read only = yes\n";
    }
    // Once is enough: the database stays in the folder, and later attempts change only the port in
    // the configuration.
    if (attempt == 0) add_account(config(), user_, options_.password);
    // Built before the fork, because allocating memory in the child is not async-signal-safe.
    std::string conf = config().string(), log_file = (folder_ / "smbd.out").string();
    // (only async-signal-safe calls between fork and exec)
    int log_fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_t pid = ::fork();
    // setsid makes the child leader of a group numbered like its pid, which is what lets
    // kill(-pid) reach its descendants in that group.
    if (pid == 0) {
      ::setsid();
      ::dup2(log_fd, 1);
      ::dup2(log_fd, 2);
      ::execl("/usr/sbin/smbd", "smbd", "-F", "--no-process-group", "-s", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (log_fd >= 0) ::close(log_fd);
    // Up to 300 looks 50 ms apart, so about 15 seconds. A child that ended has already been reaped
    // and pid is -1, which skips the kill below.
    if (wait_until_serving(pid, 300, [this] { return accepts(port_); })) pid_ = pid;
    if (pid_ < 0 && pid > 0) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The share list is served by RPC helpers that smbd starts on the first
  // request, slowly on a loaded machine: start them now, not in a test's
  // first call.
  for (int attempt = 0; pid_ > 0 && attempt < 5; ++attempt) {
    std::string cmd = "smbclient -t 60 -g -L 127.0.0.1 -p " + std::to_string(port_) + " -s '" + config().string() +
                      "' -U '" + user_ + "%" + options_.password + "' >/dev/null 2>&1";
    // Failure here is not fatal: after five tries the server still counts as started.
    if (std::system(cmd.c_str()) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  if (pid_ < 0) {
    // The log lies in the folder, so it is read before the removal. The destructor does not run
    // when a constructor throws, hence the cleanup here.
    std::string why = log();
    std::error_code ec;
    fs::remove_all(folder_, ec);
    throw std::runtime_error("smbd did not start: " + why);
  }
}

smbd_server::~smbd_server() {
  if (pid_ > 0) {
    // The server, its client processes and its RPC helpers share the group.
    ::kill(-pid_, SIGTERM);
    bool reaped = false;
    // Allows about 2 seconds (100 times 20 ms) for an orderly exit before SIGKILL.
    for (int i = 0; i < 100 && !reaped; ++i) {
      reaped = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid_, SIGKILL);
    if (!reaped) ::waitpid(pid_, nullptr, 0);
  }
  // Scans again after each kill, since a process may have started another meanwhile; it gives up
  // after 50 rounds, about a second of sleeping.
  for (int round = 0; round < 50; ++round) {
    auto left = processes_of(config());
    if (left.empty()) break;
    for (pid_t p : left) ::kill(p, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

std::string smbd_server::log() const { return read_text(folder_ / "smbd.out") + read_text(folder_ / "log.smbd"); }

}  // namespace velmor_test::peers
