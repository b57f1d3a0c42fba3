// One worker thread of a shared-folder replication pass: logs on to the
// share with its own connection, takes 32 MiB chunks of changed files from
// the pass's queue, reads them, leaves out the parts whose checksum the
// target already holds, and writes the rest into the image as file
// records (one file's block at -2, several files' blocks at -5), at most
// 32 MiB of changed data per record. After each written batch it marks the
// chunks' units in their files' bitmaps and in the pass's database and
// adds to the pass's counters.
#pragma once
#include <boost/signals2/signal.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/connections/image_operation_rw.hpp"
#include "common/disk/universal_rw.hpp"
#include "common/image_format/file_mode_records.hpp"
#include "server/protection/file_reading_context.hpp"
#include "tessel/windows/file_lock.hpp"

namespace server {

class file_reading_task {
 public:
  file_reading_task(file_reading_context* context, std::shared_ptr<cloud::quill::image_operation_rw> writer);

  // Asked at every turn and while waiting for buffer space: true stops the
  // pass.
  boost::signals2::signal<bool(), tessel::_or<bool>> is_stopping;
  // Raised every 10th committed batch, the context's lock held.
  boost::signals2::signal<void()> save_status;

  // The thread function; returns when the worker leaves.
  void replicate();

  // Reads the chunk and appends its changed runs to the block; counts
  // changed bytes, unchanged ones (their checksum answered equal) and, in
  // `gone`, the bytes past the file's end of a short read (not sent, and
  // not held either). false when the read failed.
  bool read_chunk(disk::universal_rw& reader, const file_replication_block& chunk, image_file_block& block,
                  std::uint64_t checksum_size, std::uint64_t& changed, std::uint64_t& unchanged,
                  std::uint64_t& gone);
  bool write_files_block(image_files_block& pending, std::uint64_t bytes);
  bool write_record(imagex_base& record, const std::string& names, std::uint64_t bytes, std::int64_t position);

 private:
  bool stopping();
  // Under the context's lock: the batch's chunks leave the in-flight list,
  // their units are set and stored, the counters move.
  void commit(const std::vector<file_replication_block_ptr>& batch, std::uint64_t changed, std::uint64_t unchanged,
              std::uint64_t gone);

  file_reading_context* context_;
  std::shared_ptr<cloud::quill::image_operation_rw> writer_;
  // Kept from chunk to chunk: a worker reads and serialises 32 MiB at a
  // time, and buffers that size made and dropped per chunk cost the whole
  // process page faults and unmappings.
  std::string read_buffer_;
  std::string record_buffer_;
};

}  // namespace server
