// The layout of a FAT12/16/32 or exFAT volume, read from its own boot
// sector, and the in-use map of its clusters read from its allocation
// table (FAT) or allocation bitmap (exFAT).
//
// FAT boot sector (little-endian): jump EB xx 90 or E9 at 0, bytes per
// sector at 11, sectors per cluster at 13, reserved sectors at 14, FAT
// count at 16, root entries at 17, total sectors at 19 (16-bit) or 32
// (32-bit), FAT size at 22 (16-bit) or 36 (FAT32), root cluster at 44
// (FAT32), 55 AA at 510. The type follows from the cluster count (below
// 4085 FAT12, below 65525 FAT16, else FAT32). Cluster k (k >= 2) starts at
// the first data sector + (k - 2) * sectors per cluster.
// exFAT: "EXFAT   " at 3, FAT offset at 80, cluster heap offset at 88,
// cluster count at 92, root cluster at 96, sector and cluster shifts at
// 108 and 109; the allocation bitmap is the root folder's entry 0x81.
//
// A boot sector whose fields do not describe a volume that fits the bytes
// given is refused, so nothing is ever read from arbitrary offsets. An NTFS
// boot sector ("NTFS    " at 3, FAT sizes 0) is no FAT.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform::disks {

enum class fat_type { none, fat12, fat16, fat32, exfat };

struct fat_geometry {
  fat_type type = fat_type::none;
  std::uint32_t bytes_per_sector = 0, sectors_per_cluster = 0;
  std::uint64_t fat_offset = 0;        // bytes from the volume start to the first FAT
  std::uint64_t fat_bytes = 0;         // bytes of one FAT
  std::uint32_t fat_count = 0;
  std::uint64_t data_offset = 0;       // bytes from the volume start to cluster 2
  std::uint64_t cluster_count = 0;     // data clusters (numbered 2 .. cluster_count + 1)
  std::uint64_t total_sectors = 0;
  std::uint32_t root_cluster = 0;      // FAT32, exFAT
  std::uint64_t cluster_bytes() const { return std::uint64_t{bytes_per_sector} * sectors_per_cluster; }
  // "FAT", "FAT32" or "exFAT", as Windows names them.
  std::wstring name() const;
};

using fat_reader = std::function<bool(std::uint64_t offset, void* buffer, std::size_t size)>;

// Reads the boot sector (the first 512 bytes given) of a volume of
// volume_length bytes; false for anything that is not a sound FAT or exFAT
// boot sector fitting the volume.
bool read_fat_geometry(const std::uint8_t* boot, std::size_t size, std::uint64_t volume_length, fat_geometry& g);

// The in-use map of the data clusters: bit i (least significant bit first)
// stands for cluster i + 2. A FAT entry other than 0 (free) counts as used,
// bad clusters included. False when the table cannot be read whole.
bool read_fat_cluster_map(const fat_reader& read, const fat_geometry& g, std::vector<std::uint8_t>& map);

}  // namespace platform::disks
