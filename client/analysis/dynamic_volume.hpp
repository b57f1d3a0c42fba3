// The blocks of a volume that does not lie in one partition (simple,
// spanned, striped or mirrored over dynamic disks): its byte ranges, in
// volume offsets, placed on the disks that hold them. The volume's disk
// extents decide where they are known; otherwise each cluster is asked
// for its disk position. A failed position request fails the whole
// mapping, so a volume is never sent with some of its ranges missing.
#pragma once
#include <cstdint>
#include <string>

#include "client/analysis/client_disks_op.hpp"

namespace client {

// Throws invalid_operation when a cluster's position cannot be had.
block_map dynamic_volume_blocks(const disk_map& disks, tessel::windows::storage::volume& volume,
                                const changed_areas& ranges, std::uint32_t max_block, const std::string& source);

// The extent mapping alone, for the plexes given.
block_map map_by_extents(const disk_map& disks,
                         const std::map<std::uint32_t, std::vector<tessel::windows::volume_extent>>& plexes,
                         const changed_areas& ranges);
// The cluster mapping alone, over the volume's "\\?\" device path.
block_map map_by_clusters(const disk_map& disks, const std::wstring& device, const changed_areas& ranges,
                          std::uint32_t max_block);

}  // namespace client
