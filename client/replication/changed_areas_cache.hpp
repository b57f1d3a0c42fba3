// The changed-areas cache of a snapshot set as the disk analysis leaves it:
// the blocks of each disk and the analysis results, written for the next
// job or pass on the same set (the job reads it back with
// client_job::load_changed_areas_cache).
#pragma once
#include <string>

#include "client/analysis/client_disks_op.hpp"

namespace client {

// Writes the cache of the snapshot set when "EnableCache" is set, after
// removing the old one. A set id that is no GUID names no file: the cache is
// skipped with a log line.
void save_changed_areas_cache(const std::string& snapshot_set_id, const block_map& blocks, client_disks_op& op);

}  // namespace client
