// Files by native path or by a path on a volume of the disk table: a drive
// "E:\..." or a volume name "\\?\Volume{GUID}\..." (letter case ignored),
// never through a kernel mount. NTFS volumes are read and written through
// libntfs-3g over the volume's slice (disks/volume_files.hpp); FAT12/16/32
// volumes from their own bytes (fat_volume.hpp). Each call opens the volume and closes it before it
// returns, so other programs (bcdedit, dism) can write it between calls;
// one writer per volume across processes, readers wait for it.
//
// Names in volume paths match ignoring case; results are Win32 errors.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.hpp"

namespace platform::files {

// Whether a path is on a volume (a drive or volume name) and not native.
bool is_volume_path(const std::wstring& path);

struct file_status {
  DWORD attributes = 0;     // FILE_ATTRIBUTE_*; directory for folders
  std::uint64_t size = 0;   // bytes of a file's data
  std::wstring name;        // the name as the folder holds it
};

DWORD status(const std::wstring& path, file_status& out);
// The names in a folder (without "." and "..").
DWORD list(const std::wstring& folder, std::vector<file_status>& entries);
// ERROR_FILE_TOO_LARGE (223) past max_bytes.
DWORD read_file(const std::wstring& path, std::string& bytes, std::uint64_t max_bytes = 1ull << 30);
// Replaces the file's data whole, leaving the old or the new data to a
// process killed at any instant: natively and on NTFS the bytes go to a
// temporary name beside it, which is then renamed over it; on FAT they go
// to a new chain that the file's entry then takes. On NTFS the temporaries
// of the file that killed writers left go first. permissions: of a new
// native file.
DWORD replace_file(const std::wstring& path, const std::string& bytes, unsigned permissions = 0644);
DWORD copy_file(const std::wstring& from, const std::wstring& to);
// Within one volume (or natively); a file of the new name is replaced.
DWORD rename(const std::wstring& from, const std::wstring& to);
// A file, or a folder with everything below it.
DWORD remove_tree(const std::wstring& path);
// A folder and its missing parents; success when it is already there,
// ERROR_ALREADY_EXISTS when a file has the name.
DWORD create_folder(const std::wstring& path);
DWORD get_attributes(const std::wstring& path, DWORD& attributes);
// Read-only, hidden, system and archive; FILE_ATTRIBUTE_NORMAL clears them.
DWORD set_attributes(const std::wstring& path, DWORD attributes);
// A name beside path that no file has yet: "<path>.<pid>-<n>.tmp".
std::wstring temporary_name(const std::wstring& path);

}  // namespace platform::files
