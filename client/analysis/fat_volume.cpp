/*
 * Reads the boot sector and cluster map of a FAT volume through the disk reader and turns runs of
 * used clusters into disk ranges. A failure at any step returns before the first range is added,
 * so the result is never partial.
 */
#include "client/analysis/fat_volume.hpp"

#include <algorithm>

#include "platform/disks/fat_layout.hpp"
#include "tessel/common/trace_log.hpp"

namespace client {

std::vector<byte_range> fat_used_ranges(disk::universal_rw& reader, std::uint64_t volume_offset,
                                        std::uint64_t volume_length) {
  std::vector<byte_range> out;
  std::uint8_t boot[512];
  if (!disk::read_exact(reader, volume_offset, sizeof boot, boot)) return out;
  platform::disks::fat_geometry g;
  if (!platform::disks::read_fat_geometry(boot, sizeof boot, volume_length, g) ||
      g.type == platform::disks::fat_type::exfat) {
    tessel::trace_log(1, L"%s", L"Unknown filesystem type!!");
    return out;
  }
  std::vector<std::uint8_t> map;
  auto read = [&](std::uint64_t offset, void* buffer, std::size_t size) {
    // Subtracting instead of adding offset and size avoids overflow, and keeps reads inside the
    // volume.
    return offset <= volume_length && size <= volume_length - offset &&
           disk::read_exact(reader, volume_offset + offset, static_cast<std::uint32_t>(size), buffer);
  };
  if (!platform::disks::read_fat_cluster_map(read, g, map)) return out;
  out.emplace_back(volume_offset, g.data_offset);
  const std::uint64_t cluster = g.cluster_bytes();
  bool open = false;
  std::uint64_t first = 0;
  // The extra turn at cluster_count counts as free and closes a run that reaches the last cluster;
  // map is not read there.
  for (std::uint64_t i = 0; i <= g.cluster_count; ++i) {
    bool used = i < g.cluster_count && ((map[i / 8] >> (i % 8)) & 1);
    if (used && !open) {
      open = true;
      first = i;
    } else if (!used && open) {
      open = false;
      out.emplace_back(volume_offset + g.data_offset + first * cluster, (i - first) * cluster);
    }
  }
  return out;
}

}  // namespace client
