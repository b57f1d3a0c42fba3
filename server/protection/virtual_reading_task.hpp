// The copy of one snapshot disk into its image: the blocks of the disk's
// changed areas wait in `queue` (ascending by end), move to `in_flight`
// when a worker takes them into a batch, and end in the disk record's
// `completed_blocks` (the intake took the batch) or in `failed`. The
// context lock is held while a worker accounts its last batch, takes the
// next blocks, reads them and computes their checksums, so the shared
// reader is used by one worker at a time; compression and writing run
// outside it, in parallel.
//
// Locks, in the order taken: the context lock, then the disk record's lock
// (a leaf); the status save of a worker runs without either.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "common/connections/image_operation_rw.hpp"
#include "common/disk/universal_rw.hpp"
#include "common/image_format/image_records.hpp"
#include "common/jobs/completed_blocks.hpp"
#include "quill_types.h"
#include "server/jobs/job_message.hpp"
#include "server/protection/checksum_db.hpp"
#include "tessel/windows/critical_section.hpp"

namespace server {

// One changed area of a snapshot disk (start and length of the data range).
class replication_block : public cloud::quill::data_range {
 public:
  replication_block() = default;
  replication_block(std::uint64_t index, std::uint64_t start, std::uint64_t length);
  std::uint64_t end() const { return static_cast<std::uint64_t>(start + length); }

  std::uint64_t index = 0;
  // The checksum of the same range in the previous pass; empty when none.
  std::string previous_checksum;
};
using replication_block_ptr = std::shared_ptr<replication_block>;

// One disk of a snapshot pass. The names are the job's (field lock); the
// counters and the queue are guarded by `lock` while workers run.
struct virtual_reading_progress {
  std::string key;
  std::string uuid;
  std::string name;
  std::string output;
  std::string base;
  std::string parent;
  std::string discard;
  std::uint64_t size = 0;
  std::uint64_t progress = 0;
  std::uint64_t backup_size = 0;
  std::uint64_t offset = 0;
  std::uint64_t deduplication = 0;
  std::deque<replication_block_ptr> completed_blocks;
  tessel::windows::critical_section lock;

  // A new pass of the disk: nothing of it is copied. The completed blocks of
  // the pass before go too: left, they would keep areas of the new snapshot
  // from being copied.
  void restart();
};
using virtual_reading_progress_ptr = std::shared_ptr<virtual_reading_progress>;

// The key of a disk's rows in the checksum databases: the first 8 bytes of
// the MD5 of the disk key, the top bit clear (distinct per disk, the same on
// every pass).
std::int64_t checksum_disk_number(const std::string& disk_key);

class replication_context {
 public:
  explicit replication_context(virtual_reading_progress* progress) : progress(progress) {}

  tessel::windows::critical_section lock;
  std::deque<replication_block_ptr> queue;
  std::list<replication_block_ptr> in_flight;
  std::deque<replication_block_ptr> failed;

  // Workers that ended; the monitor waits on `monitor` for it to change.
  std::mutex monitor_mutex;
  std::condition_variable monitor;
  std::uint64_t ended = 0;
  void notify_ended();

  virtual_reading_progress* progress;
  std::uint32_t batch_limit = 0x2000000;
  bool stopped = false;
  bool compress = false;
  bool skipped_completed = false;
  std::int64_t disk_number = 0;
  std::shared_ptr<checksum_db> previous_checksum_db;
  std::shared_ptr<checksum_db> current_checksum_db;
  common::save_coalescer saves;
  // Read tries of a block and the pause between them.
  int read_tries = 25;
  std::uint64_t read_retry_ms = 2000;
};

class replication_task {
 public:
  replication_task(replication_context* context, std::shared_ptr<disk::universal_rw> reader,
                   std::shared_ptr<cloud::quill::image_operation_rw> writer);

  // The thread body.
  void replicate();

  std::function<bool()> stop_requested;
  std::function<void()> save_progress;
  std::function<void(std::int32_t, const message_format&)> post_message;

  // The most blocks one batch leaves out as unchanged.
  static constexpr int max_deduplicated_per_batch = 10;

 private:
  bool is_stop_requested() const { return stop_requested && stop_requested(); }
  void skip_completed();
  // Accounts a written batch; true when a block retired.
  bool advance();
  // Takes and reads the next blocks into the batch buffer; false when a
  // read failed.
  bool collect(server::packed_list_builder& list);
  bool read_block(const replication_block& b, char* into);
  bool write_batch(std::size_t size, std::uint64_t first);

  replication_context* context_;
  std::shared_ptr<disk::universal_rw> reader_;
  std::shared_ptr<cloud::quill::image_operation_rw> writer_;
  std::vector<replication_block_ptr> taken_;
  std::string buffer_;
  std::string compressed_;
};

}  // namespace server
