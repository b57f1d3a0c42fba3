// A real OpenSSH server for tests, on 127.0.0.1 with a configuration, host
// key, client key pair and authorized-keys file of its own in a fresh folder.
// It runs in a private mount namespace where the login user's password entry
// is the test's own, so password logins work without touching the host's
// accounts. Needs root (it is skipped otherwise). Stopped (and waited for) at
// destruction.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace velmor_test::peers {

struct sshd_server_options {
  // "ed25519" or "ecdsa".
  std::string host_key_type = "ed25519";
  std::string password = "ssh-test-secret";
  // When set, this folder is root's home (/root) inside the server's
  // namespace, and root's ~/.ssh/environment there is read at each login
  // (a PATH of the test's own programs, say). When not set, root's home
  // there is an empty folder of the server's own.
  std::filesystem::path root_home;
};

class sshd_server {
 public:
  explicit sshd_server(const sshd_server_options& options = {});
  ~sshd_server();
  sshd_server(const sshd_server&) = delete;
  sshd_server& operator=(const sshd_server&) = delete;

  // Whether this machine can run the server (root, sshd and unshare present).
  static bool available();

  int port() const { return port_; }
  std::string user() const { return "root"; }
  const std::string& password() const { return options_.password; }
  const std::filesystem::path& folder() const { return folder_; }
  // The client key pair whose public half the server accepts.
  std::filesystem::path client_private_key() const { return folder_ / "client_key"; }
  std::filesystem::path client_public_key() const { return folder_ / "client_key.pub"; }
  // The host's public key line ("ssh-ed25519 AAAA... comment").
  std::string host_public_key() const;
  // A known-hosts line naming this server with the given key line.
  std::string known_hosts_line(const std::string& key_line) const;
  // Makes another public key line of the same type (a stranger's key).
  std::string other_public_key() const;
  std::string log() const;

 private:
  std::filesystem::path folder_;
  sshd_server_options options_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace velmor_test::peers
