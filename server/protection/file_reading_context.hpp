// What one replication pass of a shared-folder job shares with its worker
// threads: the queue of 32 MiB file chunks still to copy, the chunks being
// copied, those whose file did not open and those whose batch failed, the
// pass's database, the progress record and the stop flag.
//
// Locks, in the order taken: the context's lock, then the progress
// record's lock or the database's lock (leaves).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quill_types.h"
#include "server/protection/checksum_db.hpp"
#include "tessel/windows/critical_section.hpp"

namespace server {

// The unit of the unit bitmaps and the largest piece of changed file data
// one image record carries.
inline constexpr std::uint64_t file_chunk_size = 0x2000000;

// The job's counters of the current pass and the names of its images.
struct file_reading_progress {
  std::string name;
  std::string out;
  std::string base;
  std::string parent;
  std::string discard;
  bool completed = false;
  // The whole files list of the pass is in the image: only its close is
  // left (a kill after the close, before completed was saved, resumes into
  // an image the intake already closed, which takes no more records).
  bool listed = false;
  std::uint64_t progress = 0;
  std::uint64_t backup = 0;
  std::uint64_t deduplication = 0;
  tessel::windows::critical_section lock;
};

// One queued piece of a file: offset a multiple of 32 MiB, 1 to 32 MiB long.
struct file_replication_block {
  file_replication_block(std::uint64_t index, std::shared_ptr<file_record> file, std::uint64_t offset,
                         std::uint32_t length)
      : index(index), file(std::move(file)), offset(offset), length(length) {}
  std::uint64_t index;
  std::shared_ptr<file_record> file;
  std::uint64_t offset;
  std::uint32_t length;
};
using file_replication_block_ptr = std::shared_ptr<file_replication_block>;
using chunks_by_file = std::map<const file_record*, std::vector<file_replication_block_ptr>>;

// Whether every 32 MiB unit that [offset, offset + length) touches is set
// in the bitmap (bit i mod 8, least significant first, of byte i / 8); a
// unit beyond the bitmap is not set. length must be at least 1.
bool is_range_replicated(const std::string& umap, std::uint64_t offset, std::uint64_t length);
// Sets the units of the range, growing the bitmap when it is too short.
void set_replicated(std::string& umap, std::uint64_t offset, std::uint64_t length);
// The bitmap size of a file: one bit per 32 MiB unit, at least one byte.
std::size_t unit_bitmap_size(std::uint64_t file_size);

class file_reading_context {
 public:
  file_reading_context(const cloud::quill::reading_job_create_detail* detail, file_reading_progress* progress);
  file_reading_context(const file_reading_context&) = delete;
  file_reading_context& operator=(const file_reading_context&) = delete;

  // Queues one chunk per 32 MiB piece of the file that is not yet in the
  // image (numbered on from the last); the number queued.
  std::size_t queue_file(const std::shared_ptr<file_record>& file);

  tessel::windows::critical_section lock;
  std::deque<file_replication_block_ptr> chunks;
  std::list<file_replication_block_ptr> chunks_in_flight;
  chunks_by_file unopened_chunks;
  chunks_by_file failed_chunks;
  std::shared_ptr<checksum_db> db;
  std::mutex exit_mutex;
  std::condition_variable worker_exited;
  file_reading_progress* progress;
  const cloud::quill::reading_job_create_detail* detail;
  // Read by waiting workers without the lock.
  std::atomic<bool> stop{false};
  std::int32_t save_countdown = 10;

 private:
  std::uint64_t next_index_ = 0;
};

}  // namespace server
