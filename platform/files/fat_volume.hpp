// Files on a FAT12, FAT16 or FAT32 volume, read and written from the
// volume's own bytes (its slice of a disk image): folders with long names,
// a file's cluster chain, every copy of the allocation table, and FAT32's
// free-cluster summary.
//
// A file is replaced with a new chain: the data and the new chain go to
// free clusters first; then the one directory entry is switched to the new
// chain and size, and only then is the old chain freed. Each change's
// writes reach the volume together through the volume's journal
// (disks/volume_journal.hpp): a process killed at any instant leaves the
// volume as it was before the change or after it.
//
// Everything read from the volume is checked before it is followed: a
// chain that leaves the volume, loops or ends short is ERROR_FILE_CORRUPT.
// The caller holds the volume's lock for the object's life.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/disks/volume_files.hpp"
#include "platform/files/file_layer.hpp"

namespace platform::files {

constexpr DWORD ERROR_FILE_CORRUPT = 1392;

class fat_volume {
 public:
  // Null with error: ERROR_UNRECOGNIZED_VOLUME for anything but a sound
  // FAT12/16/32 boot sector.
  static std::unique_ptr<fat_volume> open(const disks::volume_slice& slice, bool writable, DWORD& error);
  ~fat_volume();
  fat_volume(const fat_volume&) = delete;
  fat_volume& operator=(const fat_volume&) = delete;

  // Paths from the root with a leading "\"; names match ignoring case,
  // against the long name or the short one.
  DWORD status(const std::wstring& path, file_status& out);
  DWORD list(const std::wstring& folder, std::vector<file_status>& entries);
  DWORD read(const std::wstring& path, std::string& bytes, std::uint64_t max_bytes);
  // The file's data replaced whole, or a new file made (archive attribute);
  // a folder of that name is refused (ERROR_ACCESS_DENIED).
  DWORD replace(const std::wstring& path, const std::string& bytes);
  // Into an existing folder; a file of the new name is replaced by a file,
  // a folder of the new name refused (ERROR_ACCESS_DENIED), as are a folder
  // over a file and a folder moved below itself.
  DWORD rename(const std::wstring& from, const std::wstring& to);
  DWORD remove_tree(const std::wstring& path);
  // A new folder in an existing one; ERROR_ALREADY_EXISTS for any name
  // that is there.
  DWORD create_folder(const std::wstring& path);
  // Read-only, hidden, system and archive.
  DWORD set_attributes(const std::wstring& path, DWORD attributes);

  struct state;

 private:
  explicit fat_volume(std::unique_ptr<state> s);
  DWORD replace_now(const std::wstring& path, const std::string& bytes);
  DWORD rename_now(const std::wstring& from, const std::wstring& to);
  DWORD remove_tree_now(const std::wstring& path);
  DWORD create_folder_now(const std::wstring& path);
  DWORD set_attributes_now(const std::wstring& path, DWORD attributes);
  std::unique_ptr<state> s_;
};

}  // namespace platform::files
