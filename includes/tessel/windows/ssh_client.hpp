// A small SSH client over libssh2: one TCP connection and one session to a
// server given by dotted IPv4 address and port, password or key-file login,
// commands in "exec" channels and files sent over SCP. Reports by results
// and trace lines; throws nothing of its own.
#pragma once
#include <cstdint>
#include <istream>
#include <memory>
#include <string>

#include "tessel/windows/critical_section.hpp"

struct _LIBSSH2_SESSION;

namespace tessel::windows {

// How a connection trusts the server and which key pair it logs in with.
struct ssh_options {
  // The key pair used when the password is empty. The private key must be
  // readable by its owner only; no key ships with the system.
  std::string public_key_file = "/home/user/.ssh/id_rsa.pub";
  std::string private_key_file = "/home/user/.ssh/id_rsa";
  // The OpenSSH known-hosts file the server's key is looked up in.
  std::string known_hosts_file = "known_hosts";
  // The server's expected key, as the base64 field of an OpenSSH public key
  // line ("ssh-ed25519 AAAA..." or the base64 text alone). When set, only
  // this key is accepted and the known-hosts file is not consulted.
  std::string pinned_host_key;
  // A server with no recorded key is accepted and its key recorded in the
  // known-hosts file. Off: an unknown server is refused.
  bool trust_on_first_use = false;
};

class ssh_client {
 public:
  // A connected, authenticated client, or empty when a step failed (the
  // step has logged why).
  static std::shared_ptr<ssh_client> connect(std::string host, std::string user, std::string password, int port,
                                             const ssh_options& options = {});

  virtual ~ssh_client();
  ssh_client(const ssh_client&) = delete;
  ssh_client& operator=(const ssh_client&) = delete;

  // The collected output of the command when exec succeeds, else empty.
  virtual std::string exec_output(std::string command);
  // Runs the command and appends its standard output and standard error to
  // output. True when the channel opened, the command started and the
  // channel closed cleanly; exit_status then holds the command's status
  // (-1 when the server sent none, or the command ended by a signal).
  virtual bool exec(std::string command, std::string& output, int& exit_status);
  bool exec(std::string command, std::string& output);
  // Sends the whole stream (from its start to its end) as the remote file,
  // with the mode's permission bits (0777). A stream whose size cannot be
  // read is refused before anything is sent.
  virtual bool scp_send(std::string path, std::uint32_t mode, std::istream& stream);
  virtual bool write_file(std::string path, std::uint32_t mode, std::string content);
  virtual bool upload_file(std::string path, std::uint32_t mode, std::wstring local_path);

 private:
  ssh_client(std::string host, int port);
  bool check_known_hosts(const ssh_options& options);
  bool authenticate(const std::string& user, const std::string& password, const ssh_options& options);
  void disconnect();
  bool wait_socket(int socket, int timeout_ms = 10000);

  int socket_ = 0;
  _LIBSSH2_SESSION* session_ = nullptr;
  std::string host_;
  std::int32_t port_;
  critical_section lock_;
};

// The name of a libssh2 error code; "UNKNOWN" for others.
std::wstring ssh_error_name(std::int32_t code);

}  // namespace tessel::windows
