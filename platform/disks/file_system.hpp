// What a volume's own bytes say about its file system: the name Windows
// reports ("NTFS", "FAT", "FAT32", "exFAT"), label, serial number, total
// and free bytes. Read-only; every field read from the volume is checked
// against the volume's length before it is followed.
//
// FAT boot sector: bytes per sector at 11, sectors per cluster at 13,
// reserved sectors at 14, FAT count at 16, root entries at 17, total
// sectors at 19 (16-bit) or 32 (32-bit), FAT size at 22 (16-bit) or 36
// (FAT32), root cluster at 44 (FAT32); the label is the root directory's
// volume-label entry. exFAT: "EXFAT   " at 3, FAT offset at 80, cluster
// heap at 88, cluster count at 92, root cluster at 96, serial at 100,
// sector and cluster shifts at 108 and 109; the root directory holds the
// label (0x83) and allocation bitmap (0x81) entries. NTFS: "NTFS    " at 3,
// total sectors at 40, $MFT cluster at 48, record size at 64, serial at 72;
// the label is $VOLUME_NAME of record 3, the free space the clear bits of
// the $DATA of record 6 ($Bitmap).
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace platform::disks {

struct file_system_info {
  std::wstring name;   // "NTFS", "FAT", "FAT32", "exFAT"
  std::wstring label;
  std::uint32_t serial = 0;
  std::uint32_t max_component_length = 255;
  std::uint32_t flags = 0;  // FILE_* file-system flags
  std::uint64_t total_bytes = 0, free_bytes = 0;
};

using volume_reader = std::function<bool(std::uint64_t offset, void* buffer, std::size_t size)>;

// False when the volume holds no file system that Windows mounts.
bool probe_file_system(const volume_reader& read, std::uint64_t volume_length, file_system_info& info);

}  // namespace platform::disks
