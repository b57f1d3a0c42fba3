#include "peers/sshd_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "peers/loopback_port.hpp"

namespace velmor_test::peers {

namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs a program with arguments (no shell) and gives its standard output.
std::string run(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> args;  // (made before the fork: only async-signal-safe calls after it)
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("command failed: " + argv[0]);
  return out;
}

void make_key(const std::string& type, const fs::path& file) {
  run({"ssh-keygen", "-q", "-t", type, "-N", "", "-C", "velmor-test", "-f", file.string()});
}

// The server answers with its banner.
bool answers(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<std::uint16_t>(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0) {
    timeval tv{2, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[8] = {};
    ok = ::recv(s, buf, 4, MSG_WAITALL) == 4 && std::string(buf, 4) == "SSH-";
  }
  ::close(s);
  return ok;
}

}  // namespace

bool sshd_server::available() {
  return ::geteuid() == 0 && ::access("/usr/sbin/sshd", X_OK) == 0 && ::access("/usr/bin/unshare", X_OK) == 0;
}

sshd_server::sshd_server(const sshd_server_options& options) : options_(options) {
  std::string tmpl = (fs::temp_directory_path() / "velmor-sshd-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  folder_ = tmpl;
  make_key(options_.host_key_type, folder_ / "host_key");
  make_key("ed25519", client_private_key());
  fs::copy_file(client_public_key(), folder_ / "authorized_keys");
  std::string hash = run({"openssl", "passwd", "-6", options_.password});
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  std::ofstream(folder_ / "shadow") << "root:" << hash << ":19000:0:99999:7:::\n";

  const std::string script =
      "mount -t tmpfs none /run && mkdir -p /run/sshd && mount --bind \"$1\" /etc/shadow && "
      "mount --bind \"$3\" /root && exec /usr/sbin/sshd -D -e -f \"$2\"";
  // The sessions' shell starts in a home of the server's own, so the start-up files of the machine's own
  // root (which may print, or change what a command finds) are not read.
  fs::path own_home = folder_ / "home";
  if (options_.root_home.empty()) fs::create_directory(own_home), fs::permissions(own_home, fs::perms::owner_all);
  const std::string home = fs::absolute(options_.root_home.empty() ? own_home : options_.root_home).string();
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = free_port();
    std::ofstream(folder_ / "sshd_config")
        << "ListenAddress 127.0.0.1\n"
        << "Port " << port_ << "\n"
        << "HostKey " << (folder_ / "host_key").string() << "\n"
        << "PidFile " << (folder_ / "sshd.pid").string() << "\n"
        << "AuthorizedKeysFile " << (folder_ / "authorized_keys").string() << "\n"
        << "StrictModes no\nUsePAM no\nPermitRootLogin yes\nPasswordAuthentication yes\n"
        << "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\nPrintMotd no\nPrintLastLog no\n"
        << "UseDNS no\nLogLevel ERROR\nMaxStartups 50\n"
        << (options_.root_home.empty() ? "" : "PermitUserEnvironment yes\n");
    std::string shadow = (folder_ / "shadow").string(), config = (folder_ / "sshd_config").string(),
                log_file = (folder_ / "sshd.log").string();
    int log_fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(log_fd, 2);
      ::execl("/usr/bin/unshare", "unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script.c_str(),
              "sh", shadow.c_str(), config.c_str(), home.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (log_fd >= 0) ::close(log_fd);
    if (wait_until_serving(pid, 200, [this] { return answers(port_); })) pid_ = pid;
    if (pid_ < 0 && pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  if (pid_ < 0) {
    std::string why = log();
    std::error_code ec;
    fs::remove_all(folder_, ec);
    throw std::runtime_error("sshd did not start: " + why);
  }
}

sshd_server::~sshd_server() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

std::string sshd_server::host_public_key() const { return read_text(folder_ / "host_key.pub"); }

std::string sshd_server::known_hosts_line(const std::string& key_line) const {
  std::string line = "[127.0.0.1]:" + std::to_string(port_) + " " + key_line;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line + "\n";
}

std::string sshd_server::other_public_key() const {
  fs::path other = folder_ / "other_key";
  std::error_code ec;
  fs::remove(other, ec);
  fs::remove(other.string() + ".pub", ec);
  make_key(options_.host_key_type, other);
  return read_text(other.string() + ".pub");
}

std::string sshd_server::log() const { return read_text(folder_ / "sshd.log"); }

}  // namespace velmor_test::peers
