// Formatting a volume of the disk stand-in, and what a volume's bytes say
// about its file system, for the stand-ins that format (the Storage
// Management API's "Format", the Virtual Disk Service's IVdsVolumeMF):
// NTFS, FAT, FAT32 and exFAT are made by the Debian tools (mkntfs,
// mkfs.vfat, mkfs.exfat) started without a shell; ReFS, which has no tool
// here, is recorded by volume name in the disk table folder.
#pragma once
#include <cstdint>
#include <string>

#include "platform/disks/disk_table.hpp"

namespace platform::disks {

// Results, with the Storage Management API's numbers.
enum format_result : std::uint32_t {
  format_ok = 0,
  format_failed = 4,
  format_bad_cluster_size = 43000,
  format_not_supported = 43001,
  format_read_only = 43006,
};

// Formats the volume with the file system named ("NTFS", "FAT", "FAT32",
// "exFAT", "ReFS", any case); allocation_unit 0 lets the tool choose; a
// quick format unless full. The reason of a failure goes to status.
std::uint32_t format_volume(const volume_info& volume, const std::wstring& file_system, const std::wstring& label,
                            std::uint32_t allocation_unit, bool full, std::wstring& status);

struct fs_facts {
  bool known = false;  // a file system was found (or recorded)
  std::wstring name, label;
  DWORD serial = 0, max_component = 0;
  std::uint64_t total = 0, free = 0;
};
fs_facts file_system_of(const volume_info& volume);

}  // namespace platform::disks
