// Virtual disk files (VHD and VHDX) for the disk writers and recovery: the
// operations over the virtual disk interface (create, attach, detach,
// merge, information, physical path and disk numbers) and the hidden
// attachment, a reader-writer over the disk a file holds that reaches no
// disk of the machine.
//
// Every operation answers a Win32 error code (0 on success), closes what it
// opened, writes its own trace lines ("success" at the information level,
// "error = %u" as an error) and never throws.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/disk/universal_rw.hpp"
#include "platform/com/com_base.hpp"
#include "platform/types.hpp"

namespace disk {

// The properties of one virtual disk file.
struct virtual_disk_info {
  std::wstring path;                       // the path that was opened
  std::vector<std::wstring> parent_paths;  // differencing files only
  std::uint32_t provider_subtype = 0;      // 2 fixed, 3 dynamic, 4 differencing
  std::uint32_t device_id = 0;             // 1 ISO, 2 VHD, 3 VHDX
  platform::GUID identifier{};
  std::uint64_t physical_size = 0;  // bytes of the file
  std::uint64_t virtual_size = 0;   // bytes of the disk
  std::uint32_t block_size = 0;
  std::uint32_t sector_size = 0;  // logical
  std::uint32_t physical_sector_size = 0;
  platform::GUID parent_identifier{};  // differencing files only
};

// The descriptor an attached disk gets: Administrators own it, and only the
// system and Administrators have access.
inline constexpr const char* attached_disk_security = "O:BAG:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)";

bool is_windows_8_or_later();

// Creates the file: VHDX when the path ends in ".vhdx", otherwise VHD. A
// differencing file over a ".vhd" parent takes every size from the parent.
std::uint32_t create_virtual_disk(const std::wstring& path, std::uint64_t maximum_size, std::uint32_t block_size,
                                  std::uint32_t logical_sector_size, std::uint32_t physical_sector_size,
                                  const std::wstring& parent_path);
// Attaches the file as a disk of this machine until detach_virtual_disk
// (".iso" files: ERROR_NOT_SUPPORTED).
std::uint32_t attach_virtual_disk(const std::wstring& path);
std::uint32_t detach_virtual_disk(const std::wstring& path);
// Merges a differencing file into its immediate parent; neither may be in
// use (ERROR_SHARING_VIOLATION).
std::uint32_t merge_virtual_disk(const std::wstring& path);
// "\\.\PhysicalDriveN" of an attached file; out untouched on failure.
std::uint32_t get_virtual_disk_physical_path(const std::wstring& path, std::wstring& physical_path);
// The file's information; an ".iso" file (letter case ignored) answers as a
// fixed disk of 2048-byte sectors the size of the file, device ISO.
std::uint32_t get_virtual_disk_info(const std::wstring& path, virtual_disk_info& info);
// The disk number of an attached file; a physical path that is not
// "\\.\PHYSICALDRIVE<n>" fails with ERROR_INVALID_DATA, out untouched.
std::uint32_t get_virtual_disk_number(const std::wstring& path, int& number);
// Appends the paths of all attached virtual disk files.
std::uint32_t get_all_attached_virtual_disk_physical_paths(std::vector<std::wstring>& paths);
// Appends the disk numbers of all attached virtual disk files; files whose
// number cannot be had are skipped.
std::uint32_t get_attached_virtual_disk_numbers(std::vector<int>& numbers);

// The disk a VHD or VHDX file holds as a reader-writer, at byte offsets of
// the virtual disk; the file is in use while the object (or a clone) lives.
// Empty for ".iso" files and systems older than Windows 8 (silently), and
// for a file that does not open or whose information cannot be read.
std::shared_ptr<universal_rw> attach_virtual_disk_hidden(const std::wstring& path, bool read_only);

}  // namespace disk
