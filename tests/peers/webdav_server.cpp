#include "peers/webdav_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "peers/loopback_port.hpp"

namespace velmor_test::peers {

namespace fs = std::filesystem;

namespace {

const char* apache_binary = "/usr/sbin/apache2";
const char* module_folder = "/usr/lib/apache2/modules";

// "{SHA}" and the base64 of the SHA-1 of the password: a form Apache's
// htpasswd files accept on every platform.
std::string htpasswd_line(const std::string& user, const std::string& password) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(password.data(), password.size(), digest, &n, EVP_sha1(), nullptr);
  unsigned char text[64];
  int len = EVP_EncodeBlock(text, digest, static_cast<int>(n));
  return user + ":{SHA}" + std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(len)) + "\n";
}

}  // namespace

webdav_server::webdav_server(const webdav_server_options& options) : options_(options) {
  char tmpl[] = "/tmp/velmor-webdav-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  folder_ = tmpl;
  // Apache's workers may run as another user when the test runs as root.
  fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(files());
  fs::create_directories(folder_ / "lock");
  for (const auto& p : {folder_ / "htdocs", files(), folder_ / "lock"})
    fs::permissions(p, fs::perms::all);
  {
    std::ofstream(folder_ / "htpasswd") << htpasswd_line(options.user, options.password);
    fs::permissions(folder_ / "htpasswd", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read |
                                              fs::perms::group_read);
  }
  if (options.tls)
    certificates_ = make_test_certificates(
        folder_ / "tls", options.address == "127.0.0.1" ? std::vector<std::string>{}
                                                         : std::vector<std::string>{"IP:" + options.address});

  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = free_port(options.address);
    std::ostringstream conf;
    conf << "ServerRoot \"" << folder_.string() << "\"\n"
         << "PidFile \"" << (folder_ / "apache.pid").string() << "\"\n"
         << "ErrorLog \"" << (folder_ / "error.log").string() << "\"\n"
         << "LogLevel warn\n"
         << "ServerName " << options.address << "\n"
         << "Listen " << options.address << ":" << port_ << "\n"
         << "Mutex file:" << (folder_ / "lock").string() << " default\n";
    if (::geteuid() == 0) conf << "User www-data\nGroup www-data\n";
    for (const char* m : {"mpm_event", "authn_core", "authn_file", "auth_basic", "authz_core", "authz_user", "dav",
                          "dav_fs", "dir", "autoindex", "alias"})
      conf << "LoadModule " << m << "_module " << module_folder << "/mod_" << m << ".so\n";
    if (options.rate_limit_kib > 0)
      conf << "LoadModule ratelimit_module " << module_folder << "/mod_ratelimit.so\n"
           << "LoadModule env_module " << module_folder << "/mod_env.so\n";
    if (options.tls) {
      conf << "LoadModule socache_shmcb_module " << module_folder << "/mod_socache_shmcb.so\n"
           << "LoadModule ssl_module " << module_folder << "/mod_ssl.so\n"
           << "SSLEngine on\n"
           << "SSLCertificateFile \"" << certificates_.cert.string() << "\"\n"
           << "SSLCertificateKeyFile \"" << certificates_.key.string() << "\"\n";
    }
    conf << "StartServers 1\nServerLimit 2\nThreadsPerChild 16\nMaxRequestWorkers 32\n"
         << "Redirect /moved http://" << options.address << ":" << port_ << "/dav/\n"
         << "DocumentRoot \"" << (folder_ / "htdocs").string() << "\"\n"
         << "DAVLockDB \"" << (folder_ / "lock" / "DAVLock").string() << "\"\n"
         << "<Directory \"" << (folder_ / "htdocs").string() << "\">\n"
         << "  Options Indexes\n  AllowOverride None\n  Require all granted\n</Directory>\n"
         << "<Location /dav>\n  Dav On\n  AuthType Basic\n  AuthName \"repository\"\n"
         << "  AuthUserFile \"" << (folder_ / "htpasswd").string() << "\"\n"
         << "  Require valid-user\n";
    if (options.rate_limit_kib > 0)
      conf << "  SetOutputFilter RATE_LIMIT\n  SetEnv rate-limit " << options.rate_limit_kib << "\n";
    conf << "</Location>\n";
    std::ofstream(folder_ / "apache.conf") << conf.str();

    std::string conf_path = (folder_ / "apache.conf").string();  // (before the fork: see spawn)
    pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
      ::execl(apache_binary, apache_binary, "-f", conf_path.c_str(), "-DFOREGROUND", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) == child) break;  // it failed (the port was taken?)
      up = accepts(port_, options.address);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (up)
      pid_ = child;
    else {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
  if (pid_ < 0) {
    std::string log = error_log();
    std::error_code ec;
    fs::remove_all(folder_, ec);
    throw std::runtime_error("apache did not start: " + log);
  }
}

webdav_server::~webdav_server() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

std::string webdav_server::url() const {
  return std::string(options_.tls ? "https" : "http") + "://" + options_.address + ":" + std::to_string(port_) + "/dav";
}

std::string webdav_server::error_log() const {
  std::ifstream in(folder_ / "error.log");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace velmor_test::peers
