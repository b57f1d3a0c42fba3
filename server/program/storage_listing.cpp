// The console's browsing of a network storage that is to hold images.
#include <set>
#include <stdexcept>

#include "platform/errors.hpp"
#include "platform/net/share_files.hpp"
#include "platform/utf.hpp"
#include "server/program/server_service_handler.hpp"
#include "server/protection/nas_file_op.hpp"
#include "tessel/common/trace_log.hpp"

namespace server {

namespace quill = cloud::quill;
using tessel::trace_log;

// Answers one level of the storage, folders and files in one list. Another storage type, a failed
// logon, an unreachable root or a missing or refused folder gives an empty list; any other listing
// error is thrown.
void server_service_handler::get_storage_sub_filefolders(std::vector<quill::filefolder>& _return,
                                                         const quill::connection& conn, const std::string& parent) {
  _return.clear();
  if (conn.type != quill::folder_type::SMB && conn.type != quill::folder_type::NFS) return;
  auto logon = logon_share(conn.detail.remote);
  if (!logon.connection) return;

  // "\\host" alone names a server: its shares are the top level.
  std::wstring below_server = logon.root_path.substr(2);
  // Trailing separators must go before the test below: "\\host\" has become "host\" and is cut to
  // "host", which holds no separator and so counts as a server. "\\host\share" leaves
  // "host\share", a share whose files are listed further down.
  while (!below_server.empty() && (below_server.back() == L'\\' || below_server.back() == L'/'))
    below_server.pop_back();
  bool server_only = below_server.find_first_of(L"\\/") == std::wstring::npos;
  if (server_only && parent.empty()) {
    std::set<std::string> seen;
    for (const auto& share : logon.connection->get_shares()) {
      // Keeps what stands before the first separator, so "data\sub" gives "data". Several entries
      // may then share a name, and the set lets each through once.
      std::wstring first = share.substr(0, share.find_first_of(L"\\/"));
      std::string name = platform::wide_to_utf8(first);
      if (name.empty() || !seen.insert(name).second) continue;
      quill::filefolder f;
      f.name = name;
      f.type = quill::filefolder_type::FOLDER_TYPE;
      _return.push_back(f);
    }
    return;
  }

  platform::DWORD rc = platform::NO_ERROR;
  auto root = platform::share_root::open(logon.root_path, rc);
  if (!root) {
    trace_log(1, L"Cannot reach the files of %s : Error: %d", logon.root_path, static_cast<int>(rc));
    return;
  }
  std::vector<platform::share_entry> entries;
  rc = root->list(parent, entries);
  // A folder that is gone is answered like an empty one.
  if (rc == platform::ERROR_FILE_NOT_FOUND || rc == platform::ERROR_PATH_NOT_FOUND) return;
  if (rc == platform::ERROR_INVALID_NAME) {
    trace_log(1, L"Refused the folder %S: it would leave the share", parent);
    return;
  }
  // Thrown, so that the caller can't mistake a failed listing for an empty folder.
  if (rc != platform::NO_ERROR)
    throw std::runtime_error("Cannot list the folder " + parent + ": error " + std::to_string(rc));
  for (const auto& e : entries) {
    quill::filefolder f;
    f.name = e.name;
    f.type = e.folder ? quill::filefolder_type::FOLDER_TYPE : quill::filefolder_type::FILE_TYPE;
    f.size = e.folder ? 0 : static_cast<std::int64_t>(e.size);
    f.last_write_time = e.modified;
    _return.push_back(f);
  }
}

}  // namespace server
