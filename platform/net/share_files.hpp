// The files of a network share as this machine reaches them: an SMB share
// through libsmbclient with the credentials of a live connection made by
// WNetAddConnection2W (wnet.hpp), or an NFS export that the machine's
// export table maps to a local folder. Paths below a root are relative,
// UTF-8, '\' (or '/') between components; a path that could leave the root
// ("..", absolute, drive, stream and device forms) is refused before
// anything is asked, and a local folder is resolved beneath its root
// (openat2 with RESOLVE_BENEATH), so no link leads out of it.
//
// Debian's libsmbclient has no thread support: every call into it, on any
// context, is made under one process-wide lock.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/types.hpp"

namespace platform {

// One file or folder as its share describes it.
struct share_entry {
  // The last component, UTF-8.
  std::string name;
  bool folder = false;
  // A symbolic link or reparse point (as far as the back-end tells).
  bool link = false;
  std::uint64_t size = 0;
  // Seconds since 1970-01-01 UTC; created is 0 when unknown.
  std::int64_t created = 0;
  std::int64_t modified = 0;
  // The file's id on its volume (0 when unknown); equal ids are one folder.
  std::uint64_t file_id = 0;
};

// The components of a path relative to a share root; false for a path that
// could name something outside it: a ".." or "." component, a leading
// separator, doubled separators, a colon (drive letters and streams), a
// device name (CON, NUL, COM1, ...), control characters. An empty path (or
// separators at its end only) names the root.
bool share_path_components(const std::string& relative, std::vector<std::string>& components);

// A file opened for reading.
class share_file {
 public:
  virtual ~share_file() = default;
  // Reads up to length bytes at offset; NO_ERROR with read set (0 at the
  // end), or the Win32 error.
  virtual DWORD read(std::uint64_t offset, void* buffer, std::uint32_t length, std::uint32_t& read) = 0;
  virtual std::uint64_t size() const = 0;
};

class share_root {
 public:
  virtual ~share_root() = default;

  // The folder a UNC path names: "\\server[\share[\folder...]]" of a server
  // this process holds a connection to (SMB), or "\\host\export[/folder]"
  // of an exported folder (NFS). Null with error set otherwise
  // (ERROR_BAD_NET_NAME for an unknown server or export, ERROR_NOT_CONNECTED
  // without a live connection, ERROR_INVALID_NAME for a path that would
  // leave the share). Below a server alone, a path's first component is
  // the share.
  static std::shared_ptr<share_root> open(const std::wstring& unc, DWORD& error);
  // A local folder as a root (what an export maps to).
  static std::shared_ptr<share_root> open_local(const std::string& folder, DWORD& error);

  // ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND when missing,
  // ERROR_ACCESS_DENIED when not readable, ERROR_INVALID_NAME when refused.
  virtual DWORD stat(const std::string& relative, share_entry& entry) = 0;
  // The entries of a folder ("." and ".." left out).
  virtual DWORD list(const std::string& relative, std::vector<share_entry>& entries) = 0;
  virtual DWORD open_file(const std::string& relative, std::unique_ptr<share_file>& file) = 0;
};

}  // namespace platform
