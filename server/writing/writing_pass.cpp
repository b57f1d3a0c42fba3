// One disk's data pass: segments that end at the journal's tags, each
// written by a pool of tasks whose size adapts to failures.
#include <algorithm>
#include <thread>

#include "common/disk/partition_table.hpp"
#include "platform/clock.hpp"
#include "server/writing/writing_job.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/registry.hpp"

namespace server {

namespace quill = cloud::quill;
using tessel::windows::auto_lock;

namespace {

std::uint32_t registry_number(const wchar_t* name, std::uint32_t fallback) {
  tessel::windows::registry key(tessel::windows::registry::read_only);
  if (!key.open(L"Software\\Orvane")) return fallback;
  auto& v = key[name];
  if (v.exists() && v.is_dword() && v.to_dword() != 0) return v.to_dword();
  return fallback;
}

bool is_continuous(const image_file& image) {
  std::wstring m = image.markers();
  return m.find(L".cdp") != std::wstring::npos || m.find(L".non_cache_mode") != std::wstring::npos;
}

}  // namespace

void writing_job::_execute(const std::string& source_image, std::shared_ptr<connection_op>& source,
                           const writing_disk_ptr& disk, disk_writer& writer, bool any_canceled,
                           const std::shared_ptr<connection_op>& downstream, const std::list<std::wstring>& peers,
                           const std::list<std::wstring>& downstreams) {
  tessel::plain_trace_scope scope(L"writing_job::_execute");
  const std::wstring key = tessel::from_utf8(disk->id);
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"Syncing data from disk (%s).", key);
  read_imagex reader(source, tessel::from_utf8(source_image), downstream, tessel::from_utf8(machine_id), peers,
                     downstreams);
  std::shared_ptr<image_journal> copy;
  disk::universal_rw_ptr target;
  std::uint64_t target_size = 0;
  bool target_opened = false;
  auto detail = get_writing_detail();

  for (bool first = true;; first = false) {
    (void)first;
    auto image = source_image.empty() ? nullptr : reader.get_image_info();
    auto journal = image ? reader.get_journal_info() : nullptr;
    if (!image) {
      if (any_canceled) {
        auto_lock d(disk->lock);
        disk->canceled = true;
      } else {
        tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING, L"Image file (%s) does not exist.", key);
      }
    } else if (!journal) {
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING, L"Journal file (%s%s) does not exist.", key, L".journal");
    } else {
      if (!copy) {
        copy = std::make_shared<image_journal>();
        copy->name = journal->name;
        copy->tags = journal->tags;
        auto_lock d(disk->lock);
        copy->block_count = disk->journal_id < 0 ? 0 : static_cast<std::uint64_t>(disk->journal_id) + 1;
      }
      {
        auto_lock d(disk->lock);
        disk->cdr = image->cdr != 0;
        disk->checkpoint = image->is_checkpoint != 0;
      }
      {
        auto_lock l(status_lock);
        is_cdr = image->cdr != 0;
      }
      state = quill::job_state::job_state_replicating;
      if (image->is_canceled) {
        abandon_disk(reader, image, journal, copy, disk, source, peers, downstreams, downstream);
        break;
      }
      std::int64_t journal_id;
      {
        auto_lock d(disk->lock);
        journal_id = disk->journal_id;
      }
      if (!image->closed && journal_id == static_cast<std::int64_t>(journal->block_count) - 1) {
        tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING, L"Break(%s) - no more data.", key);
        break;
      }
      if (downstream) {
        auto open_copy = std::make_shared<image_file>(*image);
        open_copy->closed = 0;
        if (!reader.replicate_image(open_copy)) {
          trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot update disk %s image file.", image->name);
          break;
        }
        reader.replicate_journal(copy, true);
      }
      if (!target_opened && writes_disks()) {
        target_opened = true;
        target_size = writer.get_target_size(disk->id);
        target = writer.open(disk->id, false);
        if (!target) {
          trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot open disk (%s) for data writing.", key);
          record_message(tessel::TRACE_LOG_LEVEL_ERROR,
                         message_format("Failed to write protected data into target disk %1%.", {disk->id}));
          set_error();
          break;
        }
        auto_lock d(disk->lock);
        disk->boot_disk = !boot_disk_path.empty() && target->path() == boot_disk_path;
      }
      if (!target && writes_disks()) break;
      if (!is_continuous(*image)) {
        std::string last;
        {
          auto_lock m(message_lock);
          if (!messages.empty()) last = messages.back()->fmt;
        }
        bool sent;
        {
          auto_lock l(status_lock);
          sent = sent_messages.count(disk->id) != 0;
        }
        if (!sent || last == "Failed to write protected data into target disk %1%." ||
            last == "Failed to access job devices.") {
          record_message(tessel::TRACE_LOG_LEVEL_INFO, message_format("Writing data from disk %1% to target disk.",
                                                                     {tessel::to_utf8(image->source)}));
          auto_lock l(status_lock);
          sent_messages[disk->id] = true;
        }
      }
      {
        auto_lock l(status_lock);
        is_replicating = true;
      }
      // The blocks of this segment: up to the next tag.
      std::uint64_t next = static_cast<std::uint64_t>(journal_id + 1);
      std::uint64_t limit = journal->block_count;
      for (std::uint64_t tag : journal->tags)
        if (tag > next) {
          limit = std::min(limit, tag);
          break;
        }
      writing_context context(*disk, image, tessel::from_utf8(machine_id), peers, downstreams);
      context.protect_customized_id = target_size > image->size && target_size - image->size > 20480;
      context.journal = copy;
      if (disk->boot_disk) {
        context.boot_disk_header = reader.get_boot_disk_header();
        if (target_size < image->size)
          tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING, L"(%s) boot disk writing boundary (%llu) < soure disk size (%llu)",
                            get_id(), target_size, image->size);
      }
      try {
        for (std::uint64_t n = next; n < limit; ++n) {
          auto b = std::make_shared<block_file>();
          b->index = n;
          b->name = image->get_block_name(n);
          context.pending.push_back(b);
        }
        if (!context.pending.empty()) run_pool(context, source, target, target_size, downstream);
      } catch (const std::bad_alloc& e) {
        set_error();
        trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s : bad_alloc detected: %s", get_id(),
                          tessel::from_utf8(e.what()));
      } catch (const std::exception& e) {
        set_error();
        trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s : %s", get_id(), tessel::from_utf8(e.what()));
      } catch (...) {
        set_error();
        trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s : %s", get_id(), L"Unknown exception");
      }
      if (has_error()) {
        save_kind_status();
        break;
      }
      if (!reader.replicate_journal(copy, true)) {
        trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot update disk %s journal file.", image->name);
        record_message(tessel::TRACE_LOG_LEVEL_ERROR, message_format("Unable to update disk %1% journal file.", {disk->id}));
        break;
      }
      if (image->closed) {
        {
          auto_lock l(status_lock);
          sent_messages.erase(disk->id);
        }
        std::int64_t merged;
        {
          auto_lock d(disk->lock);
          merged = disk->journal_id;
        }
        if (merged == static_cast<std::int64_t>(journal->block_count) - 1) {
          // A GPT written onto a larger disk ends at that disk's end.
          if (target) disk::end_gpt_at_target_end(*target, image->size, target_size, get_id());
          complete_disk(reader, image, journal, disk, source, peers, downstreams, downstream);
          break;
        }
      }
    }
    save_progress(*disk);
    save_kind_status();
    if (canceled || interrupted) break;
    if (!image || !journal) {
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING, L"Break(%s) : no more data.", key);
      break;
    }
  }
  save_progress(*disk);
  save_kind_status();
}

void writing_job::run_pool(writing_context& context, std::shared_ptr<connection_op>& source,
                           const disk::universal_rw_ptr& target, std::uint64_t target_size,
                           const std::shared_ptr<connection_op>& downstream) {
  auto detail = get_writing_detail();
  std::int64_t n = detail.worker_thread_number == 0 ? 4 : detail.worker_thread_number;
  if (n < 1) {
    // A pool without threads would write nothing and be asked again at
    // once, forever: the disk's pass fails instead.
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"(%s) - Invalid thread number : %lld", get_id(),
                      static_cast<long long>(n));
    set_error();
    return;
  }
  const std::int64_t maximum = n;
  std::uint32_t resume_count = registry_number(L"ResumeThreadCount", 10);
  const std::uint32_t resume_time = registry_number(L"ResumeThreadTime", 10);
  const std::int32_t throttling = detail.network_throughput_throttling;

  auto make_task = [&](std::uint32_t limit) -> std::shared_ptr<writing_task> {
    // A cascading pass copies block files from the source to the
    // downstream repository; a writing pass writes them to the target.
    if (!source || (writes_disks() ? !target : !downstream)) return nullptr;
    auto task = std::make_shared<writing_task>(source, target, context, target_size, downstream);
    if (limit) {
      source->set_send_limit(limit);
      if (!writes_disks()) downstream->set_send_limit(limit);
    }
    task->stop_requested.connect([this] { return is_stopped(); });
    task->status_changed.connect([this] { save_kind_status(); });
    task->progress_changed.connect([this](writing_disk& d) { return save_progress(d); });
    task->message_posted.connect(
        [this](std::int32_t level, const message_format& m) { server_job::record_message(level, m); });
    return task;
  };

  for (;;) {
    if (n < 1) break;
    state = state & ~error_bit;
    {
      auto_lock pass(context.pass_lock);
      context.stop = false;
      n = std::min<std::int64_t>(n, static_cast<std::int64_t>(context.pending.size()));
      // What is written so far: the merged blocks and those written but not
      // merged; the blocks of a failed attempt are written again.
      auto_lock d(context.disk.lock);
      std::uint64_t written = context.disk.data;
      for (const auto& b : context.disk.completeds) written += b->data;
      context.disk.live_data = written;
    }
    if (n < 1) break;
    const std::uint32_t per_thread = throttling > 0 ? static_cast<std::uint32_t>(throttling / n) : 0;
    std::vector<std::shared_ptr<writing_task>> tasks;
    std::vector<std::thread> threads;
    for (std::int64_t i = 0; i < n; ++i)
      if (auto t = make_task(per_thread)) tasks.push_back(t);
    {
      std::lock_guard g(context.monitor_mutex);
      context.ended = 0;
    }
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"(%s) - Threads : %llu. Queue size : %llu", get_id(),
                      static_cast<unsigned long long>(tasks.size()),
                      static_cast<unsigned long long>(context.pending.size()));
    for (auto& t : tasks) threads.emplace_back([t] { t->replicate(); });
    std::int64_t current = static_cast<std::int64_t>(tasks.size());
    std::int64_t finished = 0;
    std::uint32_t tick = 0;
    for (;;) {
      {
        std::unique_lock lk(context.monitor_mutex);
        context.monitor.wait_for(lk, std::chrono::milliseconds(60000), [&] { return context.ended > 0; });
        if (context.ended > 0) {
          --context.ended;
          ++finished;
        }
      }
      auto_lock pass(context.pass_lock);
      if (!context.failed.empty() || context.journal_failed || context.flush_failed) {
        set_error();
        context.stop = true;
        if (resume_count) --resume_count;
        break;
      }
      if ((context.in_progress.empty() && context.pending.empty()) || is_stopped()) {
        context.stop = true;
        break;
      }
      if (throttling == 0 && resume_count != 0 && current < maximum &&
          static_cast<std::int64_t>(context.pending.size()) > current) {
        if (tick >= resume_time) {
          if (auto t = make_task(0)) {
            tasks.push_back(t);
            threads.emplace_back([t] { t->replicate(); });
            ++current;
            tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"(%s) Threads : %d.", get_id(), static_cast<int>(current));
          }
          tick = 0;
        }
        ++tick;
      }
      // Every task has ended: nothing more will come.
      if (finished >= current) {
        context.stop = true;
        break;
      }
    }
    for (auto& th : threads) th.join();
    tasks.clear();
    n = current - 1;
    {
      auto_lock pass(context.pass_lock);
      // The last merge can fail after the monitor saw the queue empty.
      if (context.flush_failed) set_error();
      if ((context.failed.empty() && context.in_progress.empty() && context.pending.empty()) || is_stopped() || n == 0 ||
          context.flush_failed)
        break;
    }
    auto fresh = repository_op(detail.conn, std::max<std::int32_t>(detail.worker_thread_number, 1));
    if (!fresh) break;
    fresh->stop_signal.connect([this] { return is_stopped(); });
    source = fresh;
    {
      auto_lock pass(context.pass_lock);
      for (auto& b : context.in_progress) context.pending.push_back(b);
      context.in_progress.clear();
      context.failed.clear();
      context.journal_failed = false;
      std::sort(context.pending.begin(), context.pending.end(),
                [](const block_file_ptr& a, const block_file_ptr& b) { return a->index < b->index; });
    }
    platform::current_clock().sleep_ms(static_cast<std::uint32_t>(retry_pause_ms));
  }
}

void writing_job::complete_disk(read_imagex& reader, const std::shared_ptr<image_file>& image,
                                const std::shared_ptr<image_journal>& journal, const writing_disk_ptr& disk,
                                std::shared_ptr<connection_op>& source, const std::list<std::wstring>& peers,
                                const std::list<std::wstring>& downstreams,
                                const std::shared_ptr<connection_op>& downstream) {
  if (downstream && !reader.replicate_image(image)) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot update disk %s image file.", image->name);
    record_message(tessel::TRACE_LOG_LEVEL_ERROR, message_format("Unable to update fisk %1% image file.", {disk->id}));
    return;
  }
  const std::uint64_t lowest = reader.get_lowest_cascading_journal();
  std::vector<block_file_ptr> purgings;
  {
    auto_lock d(disk->lock);
    disk->progress = image->size;
    disk->completed = true;
    disk->comment = tessel::to_utf8(image->get_comment());
    if (disk->image.empty()) disk->image = tessel::to_utf8(image->name);
    purgings.swap(disk->purggings);
  }
  if (writes_disks()) {
    auto_lock l(status_lock);
    applied_images[disk->id] = tessel::to_utf8(image->name);
  }
  // Every merged block was flushed to the target before it was merged, so
  // its file can go.
  for (const auto& b : purgings)
    if (b->index < lowest && !source->remove_file(b->name))
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot remove data block file (%s).", b->name);
  // The image goes only once the saved progress says the disk is complete:
  // a restart would otherwise look for it to finish the disk.
  if (!save_progress(*disk)) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot save the progress of disk (%s); its image is kept.",
                      tessel::from_utf8(disk->id));
    set_error();
    return;
  }
  save_kind_status();
  auto closed = std::make_shared<image_journal>(*journal);
  close_image(reader, closed, source, peers, downstreams, downstream);
  // The size is what reached the target: the bytes the tasks wrote, and
  // those the intake wrote straight onto it during the pass (direct
  // writing), not the bytes read from the repository.
  std::uint64_t written, direct;
  {
    auto_lock d(disk->lock);
    written = disk->data;
    direct = disk->direct_data;
    disk->direct_data = 0;
  }
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"Data replication from disk (%s) completed with size : %llu.",
                    tessel::from_utf8(disk->id), written);
  if (direct == 0)
    record_message(tessel::TRACE_LOG_LEVEL_INFO,
                   message_format("Completed writing data from disk %1% to target disk, size: %2%.",
                                  {tessel::to_utf8(image->source), std::to_string(written)}));
  else
    record_message(tessel::TRACE_LOG_LEVEL_INFO,
                   message_format("Completed writing data from disk %1% to target disk, size: %2% (%3% written during "
                                  "the pass).",
                                  {tessel::to_utf8(image->source), std::to_string(written), std::to_string(direct)}));
}

void writing_job::abandon_disk(read_imagex& reader, const std::shared_ptr<image_file>& image,
                               const std::shared_ptr<image_journal>& journal,
                               const std::shared_ptr<image_journal>& copy, const writing_disk_ptr& disk,
                               std::shared_ptr<connection_op>& source, const std::list<std::wstring>& peers,
                               const std::list<std::wstring>& downstreams,
                               const std::shared_ptr<connection_op>& downstream) {
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"Abort syncing all data from disk (%s).", tessel::from_utf8(disk->id));
  record_message(tessel::TRACE_LOG_LEVEL_INFO,
                 message_format("Abandon protection of source disk %1%.", {tessel::to_utf8(image->source)}));
  std::vector<block_file_ptr> purgings;
  {
    auto_lock d(disk->lock);
    disk->completed = false;
    disk->canceled = true;
    purgings.swap(disk->purggings);
  }
  for (const auto& b : purgings)
    if (!source->remove_file(b->name))
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot remove data block file (%s).", b->name);
  save_progress(*disk);
  for (std::uint64_t n = 0; n < journal->block_count; ++n) source->remove_file(image->get_block_name(n));
  copy->block_count = journal->block_count;
  if (!reader.replicate_journal(copy, true)) {
    record_message(tessel::TRACE_LOG_LEVEL_ERROR, message_format("Unable to update disk %1% journal file.", {disk->id}));
    return;
  }
  if (downstream && !reader.replicate_image(image)) {
    record_message(tessel::TRACE_LOG_LEVEL_ERROR, message_format("Unable to update disk %1% image file.", {disk->id}));
    return;
  }
  close_image(reader, copy, source, peers, downstreams, downstream);
  auto_lock l(status_lock);
  sent_messages.erase(disk->id);
}

void writing_job::close_completed_image(const std::string& image, std::shared_ptr<connection_op>& source,
                                        const std::list<std::wstring>& peers,
                                        const std::list<std::wstring>& downstreams,
                                        const std::shared_ptr<connection_op>& downstream) {
  if (image.empty() || !source) return;
  read_imagex reader(source, tessel::from_utf8(image), downstream, tessel::from_utf8(machine_id), peers, downstreams);
  auto journal = reader.get_image_info() ? reader.get_journal_info() : nullptr;
  if (!journal) {
    // The image's end had begun (the record goes first): the rest of it
    // goes too. Nothing is left to remove once it is done.
    reader.erase();
    return;
  }
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"Closing the image (%s) of a completed disk.", tessel::from_utf8(image));
  close_image(reader, std::make_shared<image_journal>(*journal), source, peers, downstreams, downstream);
}

void writing_job::close_image(read_imagex& reader, const std::shared_ptr<image_journal>& journal,
                              std::shared_ptr<connection_op>& source, const std::list<std::wstring>& peers,
                              const std::list<std::wstring>& downstreams,
                              const std::shared_ptr<connection_op>& downstream) {
  const bool remote = source->is_remote();
  if ((!remote && peers.empty() && downstreams.empty()) || (remote && peers.empty())) {
    reader.close_journal(journal);
    reader.erase();
    return;
  }
  auto lock = reader.get_journal_lock();
  if (!lock) return;
  tessel::windows::auto_lock held(*lock);
  if (downstream && !downstream->is_remote()) {
    if (reader.close_journal(journal) && reader.are_cascadings_closed()) reader.erase();
  } else if (reader.are_cascadings_closed()) {
    reader.erase();
  } else if (reader.journal_exists()) {
    reader.close_journal(journal);
  }
}

}  // namespace server
