// The changed areas a replication pass covers: the ranges published per
// disk from the analysis' block lists, and the cache file of a snapshot set
// that a job on the same set reads back instead of analysing again.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "client/analysis/client_disks_op.hpp"
#include "client/replication/changed_areas_cache.hpp"
#include "quill_types.h"

namespace client {

using checksum_lists = std::map<std::string, std::vector<cloud::quill::data_checksum>>;

// The published ranges: per disk (named by its value in `names`), its
// blocks at their offsets on the disk, sorted, without those at byte 0
// and, with the filter on, without those shorter than a quarter of the
// checksum block. A block of
// 2 GiB or more is published as consecutive pieces below 2^31 bytes.
checksum_lists publish_changed_areas(const block_map& blocks, const std::map<std::string, std::string>& names,
                                     std::int64_t checksum_block_mib, bool filter);


}  // namespace client
