// The two records that carry a job's disks through a pass: one block of a
// disk to send, and the progress of one disk. The disk analysis makes them,
// replication sends them and keeps the progress.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "quill_types.h"
#include "tessel/windows/critical_section.hpp"

namespace client::replication {

// One block of a disk. `offset` is the block's place in the output image,
// `start` the place of its data in the source (the disk or `source_path`).
class replication_block : public cloud::quill::data_range {
 public:
  replication_block() = default;
  // The disk analysis's form: the data at `start` of the source goes to
  // `offset` of the image.
  replication_block(std::int64_t start, std::int64_t length, std::int64_t offset);
  // Copies offset, start, length, deduplicated and checksum.
  explicit replication_block(const cloud::quill::data_range& range);

  std::int64_t end() const { return offset + length; }

  std::uint64_t index = 0;
  std::shared_ptr<std::string> source_path;
  bool checksum_required = false;
  // The MD5 of the data in the batch that carries the block. It becomes
  // `checksum` only once the server confirmed the batch: a block whose
  // write failed keeps the checksum it was compared against, so that it is
  // sent again rather than taken for unchanged.
  std::string sent_checksum;
};

using replication_block_ptr = std::shared_ptr<replication_block>;

// The progress of one disk of a job. Every field is guarded by `lock` while
// workers run.
class client_job_progress {
 public:
  client_job_progress() = default;
  explicit client_job_progress(const cloud::quill::client_progress& progress);
  client_job_progress(const client_job_progress&) = delete;
  client_job_progress& operator=(const client_job_progress&) = delete;

  // The disk is complete when the resume offset reached its size.
  bool complete() const { return offset == size; }

  std::uint64_t size = 0;
  std::uint64_t backup = 0;
  std::uint64_t progress = 0;
  std::uint64_t offset = 0;
  std::uint64_t deduplication = 0;
  std::string uri;
  std::string out;
  std::string base;
  std::string parent;
  std::deque<replication_block_ptr> completeds;
  std::deque<replication_block_ptr> checksums;
  bool closed = false;
  mutable tessel::windows::critical_section lock;
};

using client_job_progress_ptr = std::shared_ptr<client_job_progress>;

}  // namespace client::replication
