// FAT12/16/32 volumes read straight from a disk, without a mounted volume:
// the byte ranges of the disk the file system uses (its metadata area, then
// every run of allocated clusters, bad clusters excepted), in ascending
// order. A boot sector that is no sound FAT (an NTFS or exFAT one, random
// bytes, a table too short for its clusters) gives no ranges, so the caller
// reads the partition another way.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "common/disk/universal_rw.hpp"

namespace client {

using byte_range = std::pair<std::uint64_t, std::uint64_t>;  // disk offset, length

std::vector<byte_range> fat_used_ranges(disk::universal_rw& reader, std::uint64_t volume_offset,
                                        std::uint64_t volume_length);

}  // namespace client
