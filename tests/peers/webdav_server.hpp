// A real WebDAV server for tests: Apache with mod_dav and mod_dav_fs, started
// on 127.0.0.1 with a configuration, pid file, lock database and htpasswd
// file of its own in a fresh folder, Basic authentication on the collection
// "/dav" (and "/moved" redirecting there over plain http), and optionally TLS on a certificate made by the test. Stopped (and
// waited for) at destruction.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "peers/test_certificates.hpp"

namespace velmor_test::peers {

struct webdav_server_options {
  bool tls = false;
  std::string user = "repo-user";
  std::string password = "repo-secret";
  // The loopback address it listens on (and its certificate names).
  std::string address = "127.0.0.1";
  // Answers are sent at most this fast (KiB/s, mod_ratelimit), as over a
  // slow link; 0: as fast as they come.
  int rate_limit_kib = 0;
};

class webdav_server {
 public:
  explicit webdav_server(const webdav_server_options& options = {});
  ~webdav_server();
  webdav_server(const webdav_server&) = delete;
  webdav_server& operator=(const webdav_server&) = delete;

  // "http(s)://<address>:<port>/dav" (no final "/").
  std::string url() const;
  int port() const { return port_; }
  // The folder the collection "/dav" is stored in.
  std::filesystem::path files() const { return folder_ / "htdocs" / "dav"; }
  // The CA that issued the server certificate (TLS only).
  const certificate_files& certificates() const { return certificates_; }
  const webdav_server_options& options() const { return options_; }
  // Apache's error log, for failure messages.
  std::string error_log() const;

 private:
  std::filesystem::path folder_;
  webdav_server_options options_;
  certificate_files certificates_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace velmor_test::peers
