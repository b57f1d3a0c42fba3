// The ranges a replication pass works with. Both are the interface's
// data_range (offset: position in the output image; start: position in the
// device it is read from; length) with a few members added.
//   changed_area       a region that changed or is treated as changed
//   replication_block  one chunk a pass reads and sends, held shared by the
//                      range calculation, the workers' queues and the
//                      progress records
//   client_job_progress the progress of one disk of a job
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "quill_types.h"
#include "tessel/windows/critical_section.hpp"

namespace client {

struct changed_area : cloud::quill::data_range {
  changed_area(std::int64_t start, std::int64_t length);
  explicit changed_area(const cloud::quill::data_range& range) : data_range(range) {}
};

struct replication_block : cloud::quill::data_range {
  replication_block() = default;
  // start, length, offset: the position in the source, the bytes, the
  // position in the image.
  replication_block(std::int64_t start, std::int64_t length, std::int64_t offset);
  explicit replication_block(const cloud::quill::data_range& range);

  std::uint64_t index = 0;                   // number within its disk's queue
  std::shared_ptr<std::string> source_path;  // set: read from this device or file, not the disk
  bool checksum_required = false;            // inside a checksum journal range
};

using replication_block_ptr = std::shared_ptr<replication_block>;
using replication_blocks = std::vector<replication_block_ptr>;
using changed_areas = std::vector<changed_area>;

// The progress of one disk of a job.
struct client_job_progress {
  client_job_progress() = default;
  explicit client_job_progress(const cloud::quill::client_progress& p);
  bool complete() const { return offset == size; }

  std::uint64_t size = 0, backup = 0, progress = 0, offset = 0, deduplication = 0;
  std::string uri, out, base, parent;
  std::deque<replication_block_ptr> completeds, checksums;
  bool closed = false;
  tessel::windows::critical_section lock;
};

void sort_by_offset(changed_areas& areas);
void sort_by_offset(replication_blocks& blocks);

}  // namespace client
