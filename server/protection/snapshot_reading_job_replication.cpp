// The snapshot protection job's copy of one disk: the protection size, and
// the disk's blocks copied by cycles of workers into its image.
#include <algorithm>
#include <thread>

#include "platform/clock.hpp"
#include "server/protection/snapshot_reading_job.hpp"
#include "tessel/common/exception.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace server {

namespace quill = cloud::quill;
using tessel::windows::auto_lock;

// Sums the area lengths into backup_size and tells whether the disk is a boot or system disk. The
// two flags are only ever set to true, so the caller must initialise them. A failure sets the
// job's error, zeroes the size and returns false.
bool snapshot_reading_job::calculate_disk_backup_size(const std::string& name,
                                                      const std::shared_ptr<disk::universal_rw>& reader,
                                                      disk::disks_op& layout, const area_list& before,
                                                      const area_list& areas, std::uint64_t& backup_size,
                                                      bool& is_boot, bool& is_system) {
  tessel::plain_trace_scope scope(L"snapshot_reading_job::calculate_disk_backup_size");
  try {
    const std::wstring path = reader->path();
    if (path == layout.get_boot_disk()) is_boot = true;
    for (const auto& s : layout.get_system_disks())
      if (s == path) is_system = true;
    record_message(tessel::TRACE_LOG_LEVEL_INFO, message_format("Calculating protection size of disk %1%.", {name}));
    std::uint64_t sum = 0;
    // The total before exclusions serves only the trace, and a zero sum is not logged.
    for (const auto& a : before) sum += a.second;
    if (sum != 0)
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Before excluding, Delta Size for disk(%s): %llu", path, sum);
    std::uint64_t after = 0;
    for (const auto& a : areas) after += a.second;
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"After excluding, Delta Size for disk(%s): %llu", path, after);
    // A size already known is kept, so a resumed pass goes on reporting against its first figure,
    // and the message is recorded only when the size is set.
    if (backup_size == 0) {
      backup_size = after;
      record_message(-1, message_format("Protection size of disk %1% is %2%.", {name, std::to_string(after)}));
    }
  } catch (const std::exception& e) {
    set_error();
    record_message(tessel::TRACE_LOG_LEVEL_ERROR,
                   message_format("Unable to calculate protection size of disk %1%.", {name}));
    // Zero marks the size as unknown, so a later call measures it again.
    backup_size = 0;
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s", tessel::get_diagnostic_message(std::current_exception()));
    return false;
  }
  save_kind_status();
  return true;
}

// Makes up to two attempts. Each opens or creates the image, queues the areas not yet copied, runs
// cycles of workers until the queue is drained or no workers remain, and then closes the image.
// Only a successful close, or a disk already copied in full, returns true. The call uses up
// entries of previous and may replace reader with a clone.
bool snapshot_reading_job::replicate_disk(std::shared_ptr<disk::universal_rw>& reader, const area_list& areas,
                                          std::vector<quill::data_checksum>& previous,
                                          const virtual_reading_progress_ptr& record) {
  tessel::plain_trace_scope scope(L"snapshot_reading_job::replicate_disk");
  auto& clock = platform::current_clock();
  const auto detail = get_reading_detail();
  std::string name, base, output, parent, key;
  std::uint64_t size;
  {
    auto_lock l(status_lock);
    name = record->name;
    base = record->base;
    output = record->output;
    parent = record->parent;
    // A record without a key of its own is numbered by its base name.
    key = record->key.empty() ? record->base : record->key;
    auto_lock g(record->lock);
    // A finished copy sets offset to size, so calling again for such a disk does no work. A disk
    // of size zero also returns here.
    if (record->offset == record->size) return true;
    size = record->size;
  }
  bool result = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    clear_error();
    if (attempt == 1) {
      // The second attempt reads through a fresh clone instead of the reader the first one failed
      // with. A null reader or a failed clone ends the copy.
      auto copy = reader ? reader->clone() : nullptr;
      if (!copy) {
        record_message(tessel::TRACE_LOG_LEVEL_ERROR, message_format("Failed to read appliance's volume %1%", {name}));
        return false;
      }
      reader = copy;
    }
    std::uint64_t offset;
    {
      auto_lock g(record->lock);
      // Read again for each attempt, because the first may have advanced it.
      offset = record->offset;
    }
    std::shared_ptr<quill::image_operation_rw> writer;
    auto* intake = image_intake();
    try {
      // A nonzero offset means the image already exists and must be opened, not created again. At
      // offset zero it is created with the parent that name_pass_images chose.
      if (offset > 0) {
        if (intake) writer = quill::image_operation_rw::open(intake, {detail.connections.conn}, base, output);
      } else {
        quill::create_image_parameters info;
        info.name = output;
        info.base = base;
        info.parent = parent;
        info.connections = {detail.connections.conn};
        info.size = static_cast<std::int64_t>(size);
        info.source = name;
        info.replica_id = server_job_id;
        info.__set_cdp(detail.enable_non_cache_mode && is_target_ready_for_cdp());
        const auto transport = image_transport_of(detail);
        info.transport_type = transport.type;
        info.port = transport.port;
        if (intake) writer = quill::image_operation_rw::create(intake, info);
      }
    } catch (const std::exception& e) {
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"(%s) image %s: %S", get_id(), tessel::from_utf8(output),
                        e.what());
      set_error();
      // An exception and a missing intake both end with a null writer, so the check below handles
      // them alike.
      writer.reset();
    }
    if (!writer) {
      record_message(tessel::TRACE_LOG_LEVEL_ERROR,
                     message_format(offset > 0 ? "Unable to open disk image %1%." : "Failed to create disk image %1%.",
                                    {output}));
      save_kind_status();
      if (is_stopped()) break;
      continue;
    }
    record_message(tessel::TRACE_LOG_LEVEL_INFO, message_format("Reading data from disk %1%.", {name}));
    // Zero stands for the default of 4 workers. Other values are used as they are.
    std::int32_t workers = detail.worker_thread_number == 0 ? 4 : detail.worker_thread_number;
    replication_context ctx(record.get());
    ctx.compress = detail.is_compressed_by_packer;
    ctx.disk_number = checksum_disk_number(key);
    {
      auto_lock l(status_lock);
      ctx.previous_checksum_db = previous_checksum_db;
      ctx.current_checksum_db = current_checksum_db;
    }
    std::uint64_t index = 0;
    for (const auto& [start, length] : areas) {
      // Areas below the saved offset were copied earlier. With offset 8192, areas starting at 0
      // and 4096 are skipped and the one at 8192 is queued.
      if (start < offset) continue;
      auto b = std::make_shared<replication_block>(index++, start, length);
      const std::uint64_t end = start + length;
      // Both lists must be in ascending order of start. For an area at 4096 of length 4096, an
      // entry at 0 is erased as passed, and an entry with the same start and length gives the
      // block its old checksum and is erased too. An entry with another length gives none, since
      // its checksum covers different data.
      for (auto it = previous.begin(); it != previous.end();) {
        const auto s = static_cast<std::uint64_t>(it->start);
        if (s < start) {
          it = previous.erase(it);
          continue;
        }
        if (s == start && static_cast<std::uint64_t>(it->length) == length) {
          b->previous_checksum = it->checksum;
          previous.erase(it);
          break;
        }
        // Entries from here on lie beyond the area and are kept for later ones.
        if (s > end) break;
        ++it;
      }
      ctx.queue.push_back(b);
    }
    // Each cycle that ends in a failure uses up one. At zero, running cycles no longer gain
    // workers.
    std::int32_t allowance = 10;
    while (!ctx.queue.empty() && workers > 0) {
      std::vector<std::thread> group;
      std::vector<std::shared_ptr<replication_task>> tasks;
      {
        auto_lock g(ctx.lock);
        // The end of the previous cycle raised this flag, so it must be lowered before new workers
        // start.
        ctx.stopped = false;
      }
      clear_error();
      // There is no use in starting more workers than there are queued blocks.
      std::int32_t cycle = std::min<std::int32_t>(workers, static_cast<std::int32_t>(ctx.queue.size()));
      auto make_task = [&](std::shared_ptr<quill::image_operation_rw> w) {
        // A clone that could not be made adds no task, so a cycle may run with fewer workers than
        // planned.
        if (!reader || !w) return;
        auto t = std::make_shared<replication_task>(&ctx, reader, std::move(w));
        t->stop_requested = [this] { return is_stopped(); };
        t->save_progress = [this] { save_kind_status(); };
        t->post_message = [this](std::int32_t level, const message_format& m) { record_message(level, m); };
        tasks.push_back(t);
      };
      // The first worker uses the original writer and the others use clones of it.
      for (std::int32_t i = 0; i < cycle; ++i) make_task(i == 0 ? writer : writer->clone());
      std::uint64_t seen;
      {
        std::lock_guard<std::mutex> g(ctx.monitor_mutex);
        // Taken before any thread starts. Otherwise a worker that ended at once would already be
        // counted, and its end would not wake the monitor.
        seen = ctx.ended;
      }
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Threads : %llu. Queue size : %llu",
                        static_cast<std::uint64_t>(tasks.size()), static_cast<std::uint64_t>(ctx.queue.size()));
      // The lambda copies the shared pointer, so the task lives as long as its thread.
      for (const auto& t : tasks) group.emplace_back([t] { t->replicate(); });
      std::int32_t wakeups = 0;
      for (;;) {
        {
          std::unique_lock<std::mutex> lk(ctx.monitor_mutex);
          // Wakes when a worker ends or when the wait times out, so a stop request is noticed even
          // while no worker ends.
          clock.wait_for(lk, ctx.monitor, 60000, [&] { return ctx.ended != seen; });
          seen = ctx.ended;
        }
        bool grow = false;
        {
          auto_lock g(ctx.lock);
          if (!ctx.failed.empty()) {
            set_error();
            --allowance;
            break;
          }
          // An empty queue is not enough: blocks in flight may still fail and have to be copied
          // again.
          if (ctx.in_flight.empty() && ctx.queue.empty()) break;
          if (is_stopped()) break;
          if (allowance > 0 && cycle < workers && static_cast<std::int32_t>(ctx.queue.size()) > cycle) {
            // Counts the wakeups that meet the growth conditions. The first ten only count and the
            // eleventh adds a worker. The counter then goes on from 1, so the next comes ten
            // wakeups later.
            if (wakeups >= 10) {
              grow = true;
              wakeups = 0;
            }
            ++wakeups;
          }
        }
        if (grow) {
          auto before = tasks.size();
          make_task(writer->clone());
          if (tasks.size() > before) {
            auto t = tasks.back();
            group.emplace_back([t] { t->replicate(); });
            ++cycle;
          }
        }
      }
      {
        auto_lock g(ctx.lock);
        // Raised before the joins so that running workers can see it. Every thread must be joined
        // before ctx goes out of scope, because the tasks hold a pointer to it.
        ctx.stopped = true;
      }
      for (auto& t : group) t.join();
      // Each further cycle runs with at least one worker fewer, which guarantees an end: after a
      // cycle of 4 come at most 3, 2 and 1.
      workers = cycle - 1;
      bool again;
      {
        auto_lock g(ctx.lock);
        again = (!ctx.failed.empty() || !ctx.in_flight.empty() || !ctx.queue.empty()) && !is_stopped() && workers > 0;
        if (again) {
          // Blocks that were taken but not finished go back to the queue. They land at its end, so
          // the sort restores disk order.
          for (const auto& b : ctx.in_flight) ctx.queue.push_back(b);
          ctx.in_flight.clear();
          ctx.failed.clear();
          std::stable_sort(ctx.queue.begin(), ctx.queue.end(),
                           [](const replication_block_ptr& a, const replication_block_ptr& b) { return a->end() < b->end(); });
        }
      }
      if (!again) break;
      clock.sleep_ms(5000);
    }
    bool left;
    {
      auto_lock g(ctx.lock);
      // Without any areas the queue was empty from the start and nothing is left, so an unchanged
      // disk goes straight to the close.
      left = !ctx.failed.empty() || !ctx.in_flight.empty() || !ctx.queue.empty();
    }
    // A negative worker count copies nothing.
    if (detail.worker_thread_number < 0) left = true;
    if (left) {
      record_message(tessel::TRACE_LOG_LEVEL_ERROR, message_format("Failed to read data from disk %1%.", {name}));
    } else {
      bool closed = false;
      try {
        // The copy counts only once the image is closed. A close that fails or throws leads to the
        // second attempt unless the job is stopped.
        closed = writer->close(false, false);
      } catch (const std::exception& e) {
        tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"(%s) close of %s: %S", get_id(), tessel::from_utf8(output),
                          e.what());
      }
      if (!closed) {
        record_message(tessel::TRACE_LOG_LEVEL_ERROR, message_format("Failed to read data from disk %1%.", {name}));
        set_error();
      } else {
        std::uint64_t backup, dedup;
        {
          auto_lock g(record->lock);
          // Marks the disk as copied in full, which the check at the top of this function relies
          // on.
          record->offset = record->size;
          record->completed_blocks.clear();
          backup = record->backup_size;
          dedup = record->deduplication;
        }
        // Failed cycles set the error even when later ones recovered. It must not outlive a
        // successful copy.
        clear_error();
        if (dedup != 0)
          record_message(tessel::TRACE_LOG_LEVEL_INFO,
                         message_format("Disk %1% read completed, data size is %2%. (Deduped size %3%)",
                                        {name, std::to_string(backup), std::to_string(dedup)}));
        else
          record_message(tessel::TRACE_LOG_LEVEL_INFO, message_format("Disk %1% read completed, data size is %2%.",
                                                                      {name, std::to_string(backup)}));
        result = true;
        break;
      }
    }
    // The image is released before the next attempt opens it again.
    writer.reset();
    if (is_stopped()) break;
  }
  save_kind_status();
  return result;
}

}  // namespace server
