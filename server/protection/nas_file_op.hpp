// Access to the network share a shared-folder job protects: the logon with
// the job's source credentials, the selected files and folders, one file's
// description and one file opened for reading. Paths in and out are
// relative to the share root, UTF-8, '\' between components; a path that
// could leave the root is refused (platform/net/share_files.hpp).
#pragma once
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/disk/universal_rw.hpp"
#include "platform/net/share_files.hpp"
#include "quill_types.h"
#include "server/protection/checksum_db.hpp"
#include "tessel/windows/wnet_connection.hpp"

namespace server {

// A network folder reached with its credentials: the root as a UNC path
// ("host:/export" becomes "\\host\export") and the connection, empty when
// the logon failed. A user name without '@' logs on as "localhost\name".
struct share_logon {
  std::wstring root_path;
  std::shared_ptr<tessel::windows::wnet_connection> connection;
};
std::wstring share_root_path(const std::string& path);
share_logon logon_share(const cloud::quill::remote_folder& remote);

// A selected folder, or the share itself, that cannot be listed.
struct share_listing_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class nas_file_op {
 public:
  explicit nas_file_op(const cloud::quill::reading_job_create_detail& detail);
  virtual ~nas_file_op();
  nas_file_op(const nas_file_op&) = delete;
  nas_file_op& operator=(const nas_file_op&) = delete;

  // Logs on; true when connected. The other operations need it first.
  bool connect();
  bool is_reachable();
  // The selected files and folders (every entry of an NFS export without
  // credentials and selection), parents before what is below them. Folders
  // met below a selection whose content cannot be read are listed
  // themselves and named in unreadable, so that the caller keeps their
  // previous records instead of taking their files for deleted. Links,
  // reparse points and a folder that is one of its own ancestors are left
  // out. Throws share_listing_error when a selected folder cannot be read.
  std::vector<std::shared_ptr<file_record>> list_files(std::vector<std::string>* unreadable = nullptr);
  // Empty when missing, refused or on any error (logged, except missing).
  std::shared_ptr<file_record> get_file_info(const std::string& relative);
  // A read-only reader; empty when missing, refused or on any error.
  std::shared_ptr<disk::universal_rw> open_file(const std::string& relative);

  const std::wstring& root() const { return root_path; }

 private:
  void list_folder(const std::string& relative, std::vector<std::uint64_t>& ancestors,
                   std::vector<std::shared_ptr<file_record>>& out, std::vector<std::string>& unreadable,
                   bool selected);

  std::wstring root_path;
  cloud::quill::reading_job_create_detail detail;
  std::shared_ptr<tessel::windows::wnet_connection> connection;
  std::shared_ptr<platform::share_root> files;
};

}  // namespace server
