/*
 * Copies the files of a network share into an image with worker threads that run in waves. run
 * queues the unfinished files' chunks in one shared context, starts the workers and watches them
 * until the queue is dry, a batch fails, the job stops or all workers have left. Failed and
 * unopened chunks then go back through between_waves, which checks their files again before the
 * next wave; settle_unopened gives up on files that still cannot be opened after the last one.
 * Chunks given up are taken off progress_.backup, the size to send.
 */
#include "server/protection/file_pass.hpp"

#include <algorithm>
#include <thread>

#include "platform/clock.hpp"
#include "server/protection/file_reading_task.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/registry.hpp"

namespace server {

using tessel::trace_log;
using tessel::windows::auto_lock;

namespace {

std::uint32_t registry_dword(const wchar_t* name, std::uint32_t fallback) {
  tessel::windows::registry key(tessel::windows::registry::read_only);
  if (key.open(L"Software\\Orvane")) {
    auto& v = key[name];
    // A missing value, a wrong type and zero all give the fallback, so a ResumeThreadCount of 0
    // means 10, not none.
    if (v.exists() && v.is_dword() && v.to_dword() != 0) return v.to_dword();
  }
  return fallback;
}

}  // namespace

file_pass_settings file_pass_settings::from(const cloud::quill::reading_job_create_detail& detail) {
  file_pass_settings s;
  s.workers = detail.worker_thread_number > 0 ? static_cast<std::uint32_t>(detail.worker_thread_number) : 4;
  s.resume_count = registry_dword(L"ResumeThreadCount", 10);
  s.resume_time = registry_dword(L"ResumeThreadTime", 10);
  return s;
}

file_pass::file_pass(const cloud::quill::reading_job_create_detail& detail, file_reading_progress& progress,
                     std::shared_ptr<checksum_db> db, nas_file_op& share,
                     std::shared_ptr<cloud::quill::image_operation_rw> writer, file_pass_settings settings)
    : detail_(detail),
      progress_(progress),
      db_(std::move(db)),
      share_(share),
      writer_(std::move(writer)),
      settings_(settings) {}

// A chunk that will not be sent: it leaves the size to send. It is no
// deduplicated data (no checksum said it was held already).
void file_pass::drop(const file_replication_block& chunk) {
  auto_lock g(progress_.lock);
  // Capped so that the counter stops at zero: taking 4096 from 100 gives 0.
  progress_.backup -= std::min<std::uint64_t>(progress_.backup, chunk.length);
}

// Drops (with accounting) the file's chunks that start at or after from in
// the queue and in flight, and cuts those that reach past it.
void file_pass::drop_file_chunks(const file_record* file, std::uint64_t from) {
  auto cut = [&](auto& list) {
    for (auto it = list.begin(); it != list.end();) {
      auto& c = *it;
      if (c->file.get() != file) {
        ++it;
        continue;
      }
      if (c->offset >= from) {
        drop(*c);
        it = list.erase(it);
        continue;
      }
      if (c->offset + c->length > from) {
        // The whole length is taken off, then the part kept is put back: offset 1000, length 500
        // and from 1200 drop 500, cut the chunk to 200 and add 200, 300 less in all. drop takes
        // the progress lock itself, so it is called before the lock below.
        drop(*c);
        c->length = static_cast<std::uint32_t>(from - c->offset);
        auto_lock g(progress_.lock);
        progress_.backup += c->length;
      }
      ++it;
    }
  };
  cut(context_->chunks);
  cut(context_->chunks_in_flight);
}

bool file_pass::describe(const file_record& file, std::shared_ptr<file_record>& now, bool& missing) {
  for (;;) {
    now = share_.get_file_info(file.path);
    missing = !now;
    // No record means a missing file only while the share answers; otherwise the question is
    // repeated after a pause. On false, which needs a stop during such an outage, missing says
    // nothing.
    if (now || share_.is_reachable()) return true;
    if (stopping()) return false;
    platform::current_clock().sleep_ms(settings_.pause_ms);
  }
}

void file_pass::settle_unopened() {
  for (auto& [file, chunks] : context_->unopened_chunks) {
    if (stopping()) break;
    std::shared_ptr<file_record> now;
    bool missing = false;
    if (!describe(*file, now, missing)) break;
    auto record = chunks.front()->file;
    for (const auto& c : chunks) drop(*c);
    if (!missing) {
      // Not in the image: the next scan must take it as changed.
      record->created = 0;
      record->modified = 0;
      db_->update_file_info(*record);
      if (message) message(2, "File " + record->path + " is in use, protection skipped.");
    } else {
      trace_log(2, L"File (%S) was missing", record->path);
      db_->remove_file_info(record->id);
    }
  }
  // Emptied so that run's last test does not count the files just skipped as unfinished.
  context_->unopened_chunks.clear();
}

// Runs after the workers are joined, so the context is changed without its lock.
void file_pass::between_waves() {
  for (auto& [file, chunks] : context_->unopened_chunks) {
    if (stopping()) break;
    std::shared_ptr<file_record> now;
    bool missing = false;
    if (!describe(*file, now, missing)) break;
    if (!missing) {
      // Pushed in reverse so that they keep their order at the front: 1, 2, 3 go in as 3, 2, 1.
      for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) context_->chunks.push_front(*it);
      continue;
    }
    trace_log(2, L"File (%S) was missing", file->path);
    db_->remove_file_info(file->id);
    for (const auto& c : chunks) drop(*c);
    drop_file_chunks(file, 0);
  }
  for (auto& [file, chunks] : context_->failed_chunks) {
    if (stopping()) break;
    std::shared_ptr<file_record> now;
    bool missing = false;
    if (!describe(*file, now, missing)) break;
    auto record = chunks.front()->file;
    if (missing) {
      trace_log(2, L"File (%S) was missing", file->path);
      db_->remove_file_info(record->id);
      drop_file_chunks(file, 0);
      // The failed chunks are in flight too: they went with the rest.
      continue;
    }
    // Same size or grown: the chunks still lie within the file and are tried again as they are.
    if (now->size >= record->size) continue;
    // The file shrank: what lies beyond its end is gone.
    drop_file_chunks(file, now->size);
    record->created = now->created;
    record->modified = now->modified;
    record->size = now->size;
    record->umap.resize(unit_bitmap_size(record->size), '\0');
    db_->update_file_info(*record);
  }
  // The chunks of the failed batches are still in flight: they come back
  // first.
  for (auto it = context_->chunks_in_flight.begin(); it != context_->chunks_in_flight.end(); ++it)
    context_->chunks.push_front(*it);
  context_->chunks_in_flight.clear();
  context_->failed_chunks.clear();
  context_->unopened_chunks.clear();
}

bool file_pass::run(checksum_db::file_infos& files) {
  context_ = std::make_unique<file_reading_context>(&detail_, &progress_);
  context_->db = db_;
  for (auto& [path, f] : files) {
    // Skips entries of another type and files already complete; an empty file with progress 0
    // counts as complete.
    if (f->type != 0 || f->progress == static_cast<std::int64_t>(f->size)) continue;
    f->umap.resize(unit_bitmap_size(f->size), '\0');
    context_->queue_file(f);
  }
  std::uint32_t count = settings_.workers;
  std::uint32_t allowance = settings_.resume_count;
  auto& ctx = *context_;
  while (!ctx.chunks.empty() && count > 0) {
    ctx.stop = false;
    std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(count, ctx.chunks.size()));
    std::vector<std::shared_ptr<file_reading_task>> tasks;
    std::vector<std::thread> threads;
    std::mutex finished_lock;
    std::size_t finished = 0;
    auto start = [&](std::shared_ptr<cloud::quill::image_operation_rw> w) {
      if (!w) return;
      auto t = std::make_shared<file_reading_task>(&ctx, std::move(w));
      t->is_stopping.connect([this] { return stopping(); });
      t->save_status.connect([this] {
        if (save_status) save_status();
      });
      tasks.push_back(t);
      // The thread holds its own share of the task but only references to the wave's lock and
      // counter, so it must be joined before this round of the loop ends.
      threads.emplace_back([t, &ctx, &finished_lock, &finished] {
        t->replicate();
        std::lock_guard<std::mutex> g(finished_lock);
        ++finished;
        ctx.worker_exited.notify_all();
      });
    };
    // (The queue's length before the workers take from it.)
    const std::size_t queued = ctx.chunks.size();
    for (std::uint32_t i = 0; i < n; ++i) start(i == 0 ? writer_ : writer_->clone());
    trace_log(-1, L"(%S) - Threads : %llu. Queue size : %llu", detail_.data_source.detail.remote.path,
              static_cast<unsigned long long>(tasks.size()), static_cast<unsigned long long>(queued));
    const std::uint32_t allowance_at_start = allowance;
    std::uint32_t added = 0, wakeups = 0;
    std::size_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> g(finished_lock);
        platform::current_clock().wait_for(g, ctx.worker_exited, settings_.watch_ms,
                                           [&] { return finished != seen; });
        seen = finished;
      }
      auto_lock g(ctx.lock);
      if (!ctx.failed_chunks.empty()) {
        // Each wave ended by a failure uses up one; at zero, later waves add no workers.
        if (allowance > 0) --allowance;
        break;
      }
      if (ctx.chunks_in_flight.empty() && ctx.chunks.empty()) break;
      if (stopping()) break;
      // Every worker has left: nothing more happens in this wave.
      if (seen == tasks.size()) break;
      // Workers are added one at a time, after resume_time rounds of the watch that find too few:
      // with 10, the tenth such round starts one. Added workers count towards settings_.workers.
      if (allowance_at_start != 0 && tasks.size() < settings_.workers && tasks.size() < ctx.chunks.size()) {
        if (++wakeups >= settings_.resume_time) {
          start(writer_->clone());
          ++added;
          wakeups = 0;
        }
      }
    }
    ctx.stop = true;
    for (auto& t : threads) t.join();
    // The next wave may start one worker fewer than this one used: 4 with none added leave 3, and
    // a single one leaves 0, which ends the retries.
    count = n + added - 1;
    bool clean = ctx.failed_chunks.empty() && ctx.chunks_in_flight.empty() && ctx.chunks.empty();
    if ((clean && ctx.unopened_chunks.empty()) || stopping()) break;
    if (count == 0) {
      // Unopened files are given up only when all else was copied; after a failure they stay
      // listed and run returns false.
      if (clean) settle_unopened();
      break;
    }
    between_waves();
    platform::current_clock().sleep_ms(settings_.pause_ms);
  }
  return ctx.failed_chunks.empty() && ctx.chunks_in_flight.empty() && ctx.chunks.empty() &&
         ctx.unopened_chunks.empty();
}

}  // namespace server
