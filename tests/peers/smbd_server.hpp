// A real Samba server for tests, on 127.0.0.1 at a free port, with its
// configuration, state folders and account database in a fresh folder. Run
// as root it serves the account "nobody" (so folders and files denied to
// that user are really denied); otherwise the account is the current user.
// No guest or anonymous access. Started in its own session and stopped by
// ending the whole process group (its RPC helpers outlive it otherwise).
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace velmor_test::peers {

struct smbd_share {
  std::string name;
  std::filesystem::path folder;
};

struct smbd_server_options {
  std::vector<smbd_share> shares;
  std::string password = "smb-test-secret";
};

class smbd_server {
 public:
  explicit smbd_server(const smbd_server_options& options);
  ~smbd_server();
  smbd_server(const smbd_server&) = delete;
  smbd_server& operator=(const smbd_server&) = delete;

  // Whether this machine has smbd and pdbedit.
  static bool available();

  int port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return options_.password; }
  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path config() const { return folder_ / "smb.conf"; }
  std::string log() const;

 private:
  std::filesystem::path folder_;
  smbd_server_options options_;
  std::string user_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace velmor_test::peers
