// The block and disk-progress records of the disk analysis, as the
// replication code names them.
#pragma once
#include <memory>

#include "client/analysis/replication_block.hpp"

namespace client::replication {

using client::changed_area;
using client::changed_areas;
using client::client_job_progress;
using client::replication_block;
using client::replication_block_ptr;
using client_job_progress_ptr = std::shared_ptr<client_job_progress>;

// Where a block ends in the image.
inline std::int64_t block_end(const replication_block& b) { return b.offset + b.length; }

}  // namespace client::replication
