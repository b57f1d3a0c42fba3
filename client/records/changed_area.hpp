// The ranges the disk analysis and the journals hand to a pass. A
// changed_area is a region that changed or is treated as changed: the
// interface's data_range (offset: position in the output image; start:
// position in the device it is read from; length). The blocks a pass sends
// are replication_block records (beside this one), held shared; the analysis
// only makes them and replication sends them.
#pragma once
#include <cstdint>
#include <vector>

#include "client/records/replication_block.hpp"
#include "quill_types.h"

namespace client {

struct changed_area : cloud::quill::data_range {
  // offset and start both the given start.
  changed_area(std::int64_t start, std::int64_t length);
  explicit changed_area(const cloud::quill::data_range& range) : data_range(range) {}
};

using replication::client_job_progress;
using replication::replication_block;
using replication::replication_block_ptr;
using replication_blocks = std::vector<replication_block_ptr>;
using changed_areas = std::vector<changed_area>;

void sort_by_offset(changed_areas& areas);
void sort_by_offset(replication_blocks& blocks);

}  // namespace client
