// The waves of workers of one shared-folder pass: the changed files' chunks
// are queued, waves of file_reading_task workers copy them into the image,
// and between waves the bookkeeping is repaired: chunks of a file that did
// not open come back while the file exists, chunks of a failed batch come
// back cut to a file that shrank, a vanished file's chunks are dropped. A
// file that never opened is skipped in the last wave and marked so that
// the next scan takes it as changed.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/connections/image_operation_rw.hpp"
#include "server/protection/checksum_db.hpp"
#include "server/protection/file_reading_context.hpp"
#include "server/protection/nas_file_op.hpp"

namespace server {

struct file_pass_settings {
  // Workers of the first wave (each later wave has one fewer).
  std::uint32_t workers = 4;
  // Waves that may end in a failed write before no extra worker is added.
  std::uint32_t resume_count = 10;
  // Watch wake-ups between two extra workers.
  std::uint32_t resume_time = 10;
  // The longest wait of the watch, and the pause between waves and between
  // tries of an unreachable share, in milliseconds of the process clock.
  std::uint64_t watch_ms = 60000;
  std::uint64_t pause_ms = 5000;

  // ResumeThreadCount and ResumeThreadTime (REG_DWORD, not 0) under
  // Software\Orvane; workers from the creation detail (0 means 4).
  static file_pass_settings from(const cloud::quill::reading_job_create_detail& detail);
};

class file_pass {
 public:
  file_pass(const cloud::quill::reading_job_create_detail& detail, file_reading_progress& progress,
            std::shared_ptr<checksum_db> db, nas_file_op& share,
            std::shared_ptr<cloud::quill::image_operation_rw> writer, file_pass_settings settings);

  // True stops the pass (asked by the workers too).
  std::function<bool()> is_stopping;
  std::function<void()> save_status;
  // A job message: level (0 information, 2 warning) and text.
  std::function<void(int, const std::string&)> message;

  // Queues every regular file not yet wholly in the image (its bitmap sized
  // to it) and runs the waves; true when every queued chunk reached the
  // image or was settled.
  bool run(checksum_db::file_infos& files);

 private:
  bool stopping() { return is_stopping && is_stopping(); }
  void drop(const file_replication_block& chunk);
  void drop_file_chunks(const file_record* file, std::uint64_t from);
  // The file's current description; false while the share cannot be
  // reached and the pass is not stopping (after a pause).
  bool describe(const file_record& file, std::shared_ptr<file_record>& now, bool& missing);
  void between_waves();
  void settle_unopened();

  const cloud::quill::reading_job_create_detail& detail_;
  file_reading_progress& progress_;
  std::shared_ptr<checksum_db> db_;
  nas_file_op& share_;
  std::shared_ptr<cloud::quill::image_operation_rw> writer_;
  file_pass_settings settings_;
  std::unique_ptr<file_reading_context> context_;
};

}  // namespace server
