#include "server/writing/writing_task.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include "common/disk/customized_id.hpp"
#include "platform/clock.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/registry.hpp"

namespace server {

using tessel::windows::auto_lock;

namespace {

const char* const write_failed = "Failed to write protected data into target disk %1%.";

// The boot disk's header: its first MiB, kept as the header file.
constexpr std::uint64_t boot_header_size = 1 << 20;

bool by_index(const block_file_ptr& a, const block_file_ptr& b) { return a->index < b->index; }

}  // namespace

writing_task::writing_task(std::shared_ptr<connection_op> source, disk::universal_rw_ptr target,
                           writing_context& context, std::uint64_t target_size,
                           std::shared_ptr<connection_op> downstream)
    : source(std::move(source)), target(std::move(target)), context(context), target_size(target_size),
      downstream(std::move(downstream)) {}

void writing_task::post(std::int32_t level, const message_format& message) { message_posted(level, message); }

std::int32_t writing_task::purge_size_for(const writing_context& context) {
  std::int32_t size = context.peers.empty() && context.downstreams.empty() ? 2 : 12;
  tessel::windows::registry key(tessel::windows::registry::read_only);
  if (key.open(L"Software\\Orvane")) {
    auto& v = key[L"PurggingSize"];
    if (v.exists()) {
      std::uint64_t n = 0;
      if (v.is_dword()) {
        n = v.to_dword();
      } else {
        try {
          n = std::stoull(tessel::to_utf8(static_cast<std::wstring>(v)));
        } catch (const std::exception&) {
          n = 0;
        }
      }
      if (n != 0) size = static_cast<std::int32_t>(n);
    }
  }
  return size;
}

void writing_task::replicate() {
  tessel::plain_trace_scope scope(L"writing_task::replicate");
  // The monitor learns of every end of this thread, whatever ends it.
  struct notify_end {
    writing_context& c;
    ~notify_end() {
      {
        std::lock_guard g(c.monitor_mutex);
        ++c.ended;
      }
      c.monitor.notify_one();
      {
        std::lock_guard g(c.lookahead_mutex);
      }
      c.lookahead.notify_all();
    }
  } notify{context};
  try {
    purge_size = purge_size_for(context);
    read_imagex reader(source, context.image->name, downstream, context.consumer, context.peers,
                       context.downstreams);
    // Read-ahead: while the task writes a block to the target, the next
    // block it has taken is read from the repository and decoded on a
    // helper thread with a reader of its own, so that one task keeps the
    // target busy. That block is in progress meanwhile; when the task stops
    // before writing it, the pool's next round takes it again.
    read_imagex ahead_reader(source, context.image->name, downstream, context.consumer, context.peers,
                             context.downstreams);
    // The merge of written blocks (a flush, the progress, the purge of block
    // files) runs on a helper thread too, one at a time, with a reader of
    // its own, while the task writes on; the task waits for it before it
    // ends, and merges once more then.
    read_imagex merge_reader(source, context.image->name, downstream, context.consumer, context.peers,
                             context.downstreams);
    std::future<bool> merging;
    auto wait_merge = [&merging] {
      if (merging.valid()) merging.get();
    };
    auto merge_at_end = [&](bool at_end) {
      wait_merge();
      merge_completed(reader, at_end);
    };
    // Two blocks' memory, taken in turn: the block being written and the
    // one read ahead (declared before the reads, which end first).
    fetched_block slots[2];
    int slot = 0;
    block_file_ptr current, next;
    std::future<void> current_read, next_read;
    bool written = true;
    for (;;) {
      {
        std::unique_lock<tessel::windows::critical_section> pass(context.pass_lock);
        if (current) {
          if (!written) {
            context.stop = true;
            context.failed.push_back(current);
            pass.unlock();
            wait_merge();
            status_changed();
            return;
          }
          for (auto it = context.in_progress.begin(); it != context.in_progress.end(); ++it)
            if ((*it)->name == current->name) {
              context.in_progress.erase(it);
              break;
            }
          {
            auto_lock d(context.disk.lock);
            auto& done = context.disk.completeds;
            done.insert(std::upper_bound(done.begin(), done.end(), current, by_index), current);
          }
          current.reset();
          // The merge (a flush of the target, the progress, the purge) runs
          // without the pass lock: the other tasks go on writing meanwhile.
          pass.unlock();
          const bool last = !next;
          if (last) {
            merge_at_end(false);
          } else if (!merging.valid() || merging.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            wait_merge();
            merging = std::async(std::launch::async, [this, &merge_reader] { return merge_completed(merge_reader, false); });
          }
          pass.lock();
          if (context.flush_failed || context.journal_failed) {
            context.stop = true;
            pass.unlock();
            wait_merge();
            status_changed();
            return;
          }
        }
        if (context.stop || stop_requested()) {
          pass.unlock();
          wait_merge();
          return;
        }
        if (next) {
          current = std::move(next);
          current_read = std::move(next_read);
          slot ^= 1;
        } else {
          if (context.pending.empty()) {
            pass.unlock();
            merge_at_end(false);
            return;
          }
          current = take_pending();
          if (!current) {
            pass.unlock();
            merge_at_end(true);
            return;
          }
          context.in_progress.push_back(current);
        }
        // A pass without a target disk copies block files at its own pace
        // (its look-ahead is counted from the blocks in progress).
        if (target && (next = take_pending())) {
          context.in_progress.push_back(next);
          next_read = std::async(std::launch::async, [block = next, &ahead_reader, &into = slots[slot ^ 1]] {
            fetch_block(block, ahead_reader, into);
          });
        }
      }
      written = write_block(current, reader, slots[slot], current_read.valid() ? &current_read : nullptr);
    }
  } catch (const std::exception& e) {
    // A task that cannot go on (a lock's time-out, no memory) stops the pass.
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s", tessel::from_utf8(e.what()));
    auto_lock pass(context.pass_lock);
    context.stop = true;
    context.journal_failed = true;
  }
}

bool writing_task::copy_block(const block_file_ptr& block, read_imagex& reader) {
  tessel::plain_trace_scope scope(L"cascading_task::replicate");
  auto distance = [&](bool& stopped) -> std::uint64_t {
    auto_lock pass(context.pass_lock);
    stopped = context.stop;
    return context.in_progress.empty() ? 0 : block->index - context.in_progress.front()->index;
  };
  {
    std::lock_guard g(context.lookahead_mutex);
  }
  context.lookahead.notify_all();
  bool stopped = false;
  if (distance(stopped) > lookahead_limit) {
    auto& clock = platform::current_clock();
    for (;;) {
      if (distance(stopped) < lookahead_limit || stopped) break;
      std::unique_lock l(context.lookahead_mutex);
      clock.wait_until(l, context.lookahead, clock.tick_ms() + lookahead_wait_ms, [&] {
        bool s = false;
        return distance(s) < lookahead_limit || s;
      });
    }
  }
  std::int32_t bytes = 0;
  if (!reader.replicate_image_block(block->name, bytes)) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot replicate data block file (%s).", block->name);
    post(tessel::TRACE_LOG_LEVEL_ERROR,
         message_format("Failed to protect data block file %1%.", {tessel::to_utf8(block->name)}));
    return false;
  }
  block->transport = static_cast<std::uint32_t>(bytes);
  return true;
}

block_file_ptr writing_task::take_pending() {
  auto_lock d(context.disk.lock);
  while (!context.pending.empty()) {
    block_file_ptr b = context.pending.front();
    context.pending.pop_front();
    const auto& done = context.disk.completeds;
    if (std::any_of(done.begin(), done.end(), [&](const block_file_ptr& c) { return c->index == b->index; })) {
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"Skip completed block( %llu)", b->index);
      continue;
    }
    return b;
  }
  return {};
}

void writing_task::fetch_block(const block_file_ptr& block, read_imagex& reader, fetched_block& into) {
  into.ok = false;
  into.bytes = 0;
  into.ranges.clear();
  try {
    image_block file;
    file.payload_room = [&into](std::size_t n) { return into.stored.room(n); };
    if (!reader.read_image_block(block->name, file, into.bytes)) return;
    // Stored bytes stand for themselves and are used where they lie (they
    // were read into aligned memory); compressed ones are decoded into the
    // block's content memory.
    char* content = const_cast<char*>(file.stored().data());
    if (file.compressed) {
      if (!(content = into.content.room(file.length))) return;
      file.expand_into(content);
    } else {
      file.check();
    }
    if (file.start == packed_list_start) {
      for (const block_range_view& r : read_packed_block_views(std::string_view(content, file.length)))
        into.ranges.push_back({r.start, const_cast<char*>(r.data.data()), r.data.size()});
    } else {
      into.ranges.push_back({file.start, content, file.length});
    }
    into.ok = true;
  } catch (const std::exception& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s (%s)", tessel::from_utf8(e.what()), block->name);
    into.ranges.clear();
  }
}

bool writing_task::write_block(const block_file_ptr& block, read_imagex& reader, fetched_block& f,
                               std::future<void>* ahead) {
  if (!target) return copy_block(block, reader);
  if (ahead)
    ahead->get();
  else
    fetch_block(block, reader, f);
  if (!f.ok) {
    post(tessel::TRACE_LOG_LEVEL_ERROR,
         message_format("Failed to read protected data file %1%.", {tessel::to_utf8(block->name)}));
    return false;
  }
  block->transport = static_cast<std::uint32_t>(f.bytes);
  // A block written again (after a failed attempt) counts its bytes once.
  block->data = 0;
  for (auto& range : f.ranges)
    if (!write_range(block, range, reader)) return false;
  return true;
}

void writing_task::protect_customized_id(fetched_range& range) {
  if (!context.protect_customized_id || target_size == 0) return;
  std::uint64_t sector_offset = 0;
  if (!disk::customized_id_offset(target_size, sector_offset)) return;
  const std::uint64_t at = sector_offset + disk::customized_id_at;
  if (range.offset > at || range.offset + range.size < at + 16) return;
  std::string sector;
  if (!disk::read_customized_id_sector(*target, target_size, sector)) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot read data from disk (%s). (sector: %llu)", target->path(),
                      sector_offset / disk::customized_id_sector_bytes);
    return;
  }
  std::memcpy(range.data + (at - range.offset), sector.data() + disk::customized_id_at, 16);
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Protected customized id (%s) for disk (%s).",
                    tessel::from_utf8(disk::customized_id_of(sector).to_string()), target->path());
}

bool writing_task::write_range(const block_file_ptr& block, fetched_range& range, read_imagex& reader) {
  protect_customized_id(range);
  std::uint64_t start = range.offset;
  std::string_view bytes(range.data, range.size);
  auto fail_write = [&](std::uint64_t s, std::uint64_t l) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR,
                      L"Failed to write protected data into target disk (%s). (start: %llu, length: %llu)",
                      target->path(), s, l);
    post(tessel::TRACE_LOG_LEVEL_ERROR, message_format(write_failed, {tessel::to_utf8(target->path())}));
    return false;
  };
  if (context.disk.boot_disk) {
    // The start of the boot disk is kept as the header file, never written
    // over the disk the recovery environment runs from.
    auto_lock h(context.header_lock);
    auto& header = context.boot_disk_header;
    // The header is the disk's first MiB; a disk without one starts from
    // zeros, whatever range comes first.
    if (start < (header ? header->data.size() : boot_header_size)) {
      if (!header) {
        header = std::make_shared<data_block>(0);
        header->data.assign(boot_header_size, '\0');
        header->length = header->data.size();
      }
      std::size_t inside = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), header->data.size() - start));
      header->data.replace(static_cast<std::size_t>(start), inside, bytes.substr(0, inside));
      bytes.remove_prefix(inside);
      start += inside;
      if (!reader.write_boot_disk_header(header)) return fail_write(range.offset, range.size);
      if (bytes.empty()) return true;
    }
  }
  // Nothing lands past the target's end; on a boot disk in the recovery
  // environment the end is where its first partition begins.
  if (target_size != 0 && start + bytes.size() > target_size) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR,
                      L"Out of disk size : target disk (%s). (replicated data boundary: %llu > disk size %llu)",
                      target->path(), start + bytes.size(), target_size);
    post(tessel::TRACE_LOG_LEVEL_ERROR, message_format(write_failed, {tessel::to_utf8(target->path())}));
    return false;
  }
  std::uint32_t done = 0;
  if (!target->write(start, bytes.data(), static_cast<std::uint32_t>(bytes.size()), done) || done != bytes.size())
    return fail_write(start, bytes.size());
  block->data += static_cast<std::uint32_t>(bytes.size());
  block->end = std::max<std::uint64_t>(block->end, start + bytes.size());
  {
    auto_lock d(context.disk.lock);
    context.disk.live_data += bytes.size();
    context.disk.live_end = std::max<std::uint64_t>(context.disk.live_end, start + bytes.size());
  }
  return true;
}

std::size_t writing_task::mergeable_count() const {
  const auto& disk = context.disk;
  std::size_t mergeable = 0;
  if (!context.failed.empty()) return 0;
  for (const auto& b : disk.completeds) {
    if (static_cast<std::int64_t>(b->index) != disk.journal_id + 1 + static_cast<std::int64_t>(mergeable)) break;
    ++mergeable;
  }
  return mergeable;
}

bool writing_task::merge_completed(read_imagex& reader, bool at_end) {
  auto& disk = context.disk;
  bool any = false;
  for (;;) {
    std::size_t mergeable = 0;
    std::uint64_t now = 0;
    {
      auto_lock pass(context.pass_lock);
      // One merge at a time: the one running looks again when it is done.
      if (context.merging || context.flush_failed || context.journal_failed) return any;
      const bool end = at_end || (context.pending.empty() && context.in_progress.empty());
      auto_lock d(disk.lock);
      std::sort(disk.completeds.begin(), disk.completeds.end(), by_index);
      // The blocks that can be merged now: the run that follows the last
      // merged block, while no block has failed.
      mergeable = mergeable_count();
      if (mergeable == 0) return any;
      now = platform::current_clock().tick_ms();
      if (!end && mergeable < merge_batch && now - context.last_merge_tick < merge_interval_ms) return any;
      context.merging = true;
    }
    // What the progress is about to count must be on the target for good:
    // every block of the run was written before this flush began. (A pass
    // without a target disk copies block files, which the downstream
    // repository keeps durably itself.)
    const bool flushed = !target || target->flush();
    if (!flushed) {
      {
        auto_lock pass(context.pass_lock);
        context.merging = false;
        context.flush_failed = true;
      }
      // Said without the disk's lock: a reader of the job's detail holds
      // the message lock while it waits for the disk's lock.
      post(tessel::TRACE_LOG_LEVEL_ERROR, message_format(write_failed, {tessel::to_utf8(target->path())}));
      return any;
    }
    {
      auto_lock pass(context.pass_lock);
      auto_lock d(disk.lock);
      context.last_merge_tick = now;
      // Only this merge moves the last merged block: the run is still the
      // front of the sorted list.
      std::sort(disk.completeds.begin(), disk.completeds.end(), by_index);
      for (std::size_t i = 0; i < mergeable; ++i) {
        block_file_ptr b = disk.completeds.front();
        disk.completeds.pop_front();
        disk.purggings.push_back(b);
        if (context.journal) context.journal->block_count = b->index + 1;
        disk.progress = std::max(disk.progress, b->end);
        disk.journal_id = static_cast<std::int64_t>(b->index);
        disk.data += b->data;
        disk.transport += b->transport;
      }
    }
    any = true;
    // A block's file goes only once the saved progress counts the block: a
    // progress that could not be saved keeps every file (a restart writes
    // those blocks again from them) and ends the pass.
    const auto saved = progress_changed(disk);
    if (saved && !*saved) {
      auto_lock pass(context.pass_lock);
      context.merging = false;
      context.flush_failed = true;
      context.stop = true;
      return any;
    }
    std::size_t purgeable;
    {
      auto_lock d(disk.lock);
      purgeable = disk.purggings.size();
    }
    if (static_cast<std::int32_t>(purgeable) > purge_size) purge(reader);
    bool journal_ok = reader.replicate_journal(context.journal, false);
    {
      auto_lock pass(context.pass_lock);
      context.merging = false;
      if (!journal_ok) {
        post(tessel::TRACE_LOG_LEVEL_ERROR, "Unable to protect journal file.");
        context.journal_failed = true;
        context.stop = true;
        return any;
      }
    }
  }
}

std::vector<block_file_ptr> writing_task::purge_candidates(std::vector<block_file_ptr>& purggings,
                                                           std::uint64_t lowest) {
  std::stable_sort(purggings.begin(), purggings.end(), by_index);
  std::vector<block_file_ptr> out;
  if (purggings.size() <= 2) return out;
  for (const auto& b : purggings)
    if (b->index < lowest) out.push_back(b);
  return out;
}

void writing_task::purge(read_imagex& reader) {
  const std::uint64_t lowest = reader.get_lowest_cascading_journal();
  auto& disk = context.disk;
  std::vector<block_file_ptr> candidates;
  {
    auto_lock d(disk.lock);
    candidates = purge_candidates(disk.purggings, lowest);
  }
  if (candidates.empty()) return;
  std::map<std::uint64_t, std::wstring> by_number;
  for (const auto& b : candidates) by_number[b->index] = b->name;
  std::set<std::string> names;
  for (const auto& [n, name] : by_number) names.insert(tessel::to_utf8(name));
  if (source->remove_files(names)) {
    auto_lock d(disk.lock);
    std::erase_if(disk.purggings, [&](const block_file_ptr& b) { return by_number.count(b->index) != 0; });
  } else {
    for (const auto& [n, name] : by_number)
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Failed to remove the data block file (%s).", name);
  }
}

}  // namespace server
