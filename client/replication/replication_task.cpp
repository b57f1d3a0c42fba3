#include "client/replication/replication_task.hpp"

#include <lz4.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/disk/direct_io_rw.hpp"
#include "common/image_format/record_io.hpp"
#include "platform/clock.hpp"
#include "platform/disks/disk_bytes.hpp"
#include "platform/disks/partition_table.hpp"
#include "platform/memory.hpp"
#include "platform/utf.hpp"
#include "tessel/common/digest.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/registry.hpp"

namespace client::replication {

namespace {

constexpr auto keepalive_interval = std::chrono::seconds(90);
constexpr auto rare_save_interval = std::chrono::seconds(3600);
constexpr int max_deduplicated_per_batch = 10;

std::chrono::system_clock::time_point now() { return platform::current_clock().utc_now(); }

// Whether more than `interval` passed since `last`, or the clock went back.
bool elapsed(std::chrono::system_clock::time_point last, std::chrono::seconds interval) {
  auto t = now();
  return t < last || t - last > interval;
}

bool dword_setting(const wchar_t* name) {
  tessel::windows::registry key(tessel::windows::registry::read_only);
  if (!key.open(L"Software\\Orvane")) return false;
  auto& v = key[name];
  return v.exists() && v.is_dword() && v.to_dword() != 0;
}

// Little-endian fields of the partition tables in a block.
std::uint32_t le32(const std::string& b, std::size_t at) {
  return platform::disks::le32(reinterpret_cast<const std::uint8_t*>(b.data()) + at);
}
std::uint64_t le64(const std::string& b, std::size_t at) {
  return platform::disks::le64(reinterpret_cast<const std::uint8_t*>(b.data()) + at);
}
void set32(std::string& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void set64(std::string& b, std::size_t at, std::uint64_t v) { std::memcpy(b.data() + at, &v, 8); }

std::uint32_t crc32(const char* data, std::size_t size) { return platform::disks::crc32(data, size); }


constexpr std::int64_t one_mib = 1 << 20;

}  // namespace

replication_context::replication_context(client_job_progress& p, std::uint32_t max_bytes, bool compress_)
    : progress(p), max_batch_bytes(max_bytes), compress(compress_), last_keepalive(now()), last_save(now()) {}

std::string replication_context::take_spare() {
  std::lock_guard l(spare_mutex_);
  if (spare_.empty()) return {};
  std::string room = std::move(spare_.back());
  spare_.pop_back();
  return room;
}

void replication_context::give_spare(std::string&& room) {
  std::string gone;
  {
    std::lock_guard l(spare_mutex_);
    if (room.capacity() > std::string().capacity() && spare_.size() < static_cast<std::size_t>(ahead_keep))
      spare_.push_back(std::move(room));
    else gone = std::move(room);
  }
}

void replication_context::notify_ended() {
  {
    std::lock_guard<std::mutex> g(wake_mutex);
    ++ended;
  }
  wake.notify_all();
}

replication_task::replication_task(std::shared_ptr<disk::universal_rw> r, std::shared_ptr<image_operation_rw> w,
                                   replication_context& c)
    : context(&c), reader(std::move(r)), writer(std::move(w)) {}

std::shared_ptr<disk::universal_rw> replication_task::source_reader(const replication_block& block) {
  if (!block.source_path) return reader;
  auto& kept = context->source_readers[*block.source_path];
  if (kept) return kept;
  auto opened = disk::direct_io_rw::open(platform::utf8_to_wide(*block.source_path), true);
  if (!opened) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Unable to read '%S'!", *block.source_path);
    return nullptr;
  }
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Read '%S' ...", *block.source_path);
  kept = opened;
  return opened;
}

void replication_task::remove_completed() {
  auto& pending = context->pending;
  std::vector<replication_block_ptr> done;
  {
    tessel::windows::auto_lock g(context->progress.lock);
    done.assign(context->progress.completeds.begin(), context->progress.completeds.end());
  }
  for (const auto& c : done) {
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      const auto& b = *it;
      if (b->offset == c->offset && b->length == c->length) {
        tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"Skip completed block( %I64u, %I64u)", b->offset, b->length);
        pending.erase(it);
        break;
      }
      if (c->end() < b->offset) {
        tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"b->RealEnd() < block->RealStart()(%I64u > %I64u)", c->end(),
                          b->offset);
        break;
      }
    }
  }
}

bool replication_task::advance(const std::vector<replication_block_ptr>& batch, bool& keepalive_due) {
  auto& p = context->progress;
  bool moved = false;
  {
    tessel::windows::auto_lock g(p.lock);
    auto at = [](const replication_block_ptr& b) { return b->offset; };
    auto length = [](const replication_block_ptr& b) { return b->length; };
    for (const auto& b : batch) {
      if (!b->sent_checksum.empty()) {
        b->__set_checksum(b->sent_checksum);
        b->sent_checksum.clear();
      }
      common::insert_in_order(p.completeds, b, at);
      if (b->checksum_required) common::insert_in_order(p.checksums, b, at);
    }
    moved = common::retire_completed_prefix(
        p.completeds, context->in_flight, !context->failed.empty(), at, length, [&](const replication_block_ptr& b) {
          p.offset = static_cast<std::uint64_t>(b->end());
          if (b->deduplicated) {
            p.deduplication += static_cast<std::uint64_t>(b->length);
            p.backup -= std::min<std::uint64_t>(p.backup, static_cast<std::uint64_t>(b->length));
            if (elapsed(context->last_keepalive, keepalive_interval)) {
              keepalive_due = true;
              context->last_keepalive = now();
            }
          } else {
            p.progress += static_cast<std::uint64_t>(b->length);
          }
        });
  }
  if (!moved) return false;
  if (!context->save_rarely) return true;
  if (!elapsed(context->last_save, rare_save_interval)) return false;
  context->last_save = now();
  return true;
}

void replication_task::save_status() {
  if (!status_changed) return;
  context->saves.save(status_changed);
}

void replication_task::plan_ahead() {
  auto& ctx = *context;
  std::uint64_t count = 0;
  for (const auto& b : ctx.pending) count = std::max(count, b->index + 1);
  ctx.ahead = std::make_unique<replication_context::ahead_sum[]>(count);
  ctx.ahead_count = count;
  const bool region = ctx.region_start + ctx.region_length != 0;
  for (const auto& b : ctx.pending) {
    // The first block of a region, whose table is rewritten, is read in turn.
    // A block without a known sum is left to its batch: the batch is read
    // and summed while the batch before it is on its way, straight into the
    // room it is sent from.
    if ((region && b->offset == 0) || b->length <= 0 || b->length > UINT32_MAX || b->checksum.empty()) continue;
    // A block of a source file (a snapshot's volume) is summed through
    // the file's reader; one that cannot be opened is left to its batch,
    // which reports it.
    std::shared_ptr<disk::universal_rw> source;
    if (b->source_path) {
      auto it = ctx.source_readers.find(*b->source_path);
      source = it != ctx.source_readers.end() ? it->second : source_reader(*b);
      if (!source) continue;
    }
    ctx.ahead[b->index].block = b;
    ctx.ahead[b->index].source = std::move(source);
  }
  ctx.ahead_ready.store(true, std::memory_order_release);
}

bool replication_task::ahead_left() const {
  const auto& ctx = *context;
  return ctx.ahead_ready.load(std::memory_order_acquire) && !ctx.stop && ctx.ahead_next.load() < ctx.ahead_count;
}

bool replication_task::sum_ahead(ahead_reading& own) {
  auto& ctx = *context;
  if (!ctx.ahead_ready.load(std::memory_order_acquire) || ctx.stop) return false;
  // A sum holds room for its block's bytes from its start, and gives it back
  // when the block shows unchanged: while as many changed blocks as may be
  // kept wait for their batches (or are being summed), no sum starts, and
  // none is taken that would have to be taken again.
  struct room {
    std::atomic<int>& kept;
    bool held = true;
    ~room() {
      if (held) --kept;
    }
  } r{ctx.ahead_kept};
  if (ctx.ahead_kept.fetch_add(1) >= replication_context::ahead_keep) return false;
  for (;;) {
    const std::size_t i = ctx.ahead_next.fetch_add(1);
    if (i >= ctx.ahead_count) return false;
    auto& e = ctx.ahead[i];
    int free = 0;
    if (!e.block || !e.state.compare_exchange_strong(free, 1)) continue;
    // The entry leaves state 1 however this ends: the worker holding the
    // lock may be waiting for it.
    const auto length = static_cast<std::uint32_t>(e.block->length);
    try {
      std::shared_ptr<disk::universal_rw> from;
      if (e.source) {
        auto& clone = own.sources[e.source.get()];
        if (!clone) clone = e.source->clone();
        from = clone;
      } else {
        if (!own.disk && reader) own.disk = reader->clone();
        from = own.disk;
      }
      if (own.buffer.size() < length) {
        if (own.buffer.capacity() < length) {
          // A spare room that holds the block takes the place of this one,
          // which goes back (or away) instead.
          std::string room = ctx.take_spare();
          if (room.capacity() >= length) own.buffer.swap(room);
          ctx.give_spare(std::move(room));
        }
        if (own.buffer.capacity() < length) platform::reserve_in_large_pages(own.buffer, length);
        own.buffer.resize(length);
      }
      std::uint32_t got = 0;
      if (!from || !from->read(static_cast<std::uint64_t>(e.block->start), length, own.buffer.data(), got) ||
          got != length) {
        e.state.store(3);
        return true;
      }
      // (a block without a known sum is summed only when its sum is kept)
      const bool known = !e.block->checksum.empty();
      if (known || e.block->checksum_required) e.sum = md5_of(own.buffer.data(), got);
      // A changed block is sent: its bytes are kept for the batch, which
      // then neither reads nor sums it again (and gives the room back).
      if (!known || e.sum != e.block->checksum) {
        own.buffer.resize(got);
        e.bytes = std::move(own.buffer);
        own.buffer = std::string();
        r.held = false;
      }
    } catch (...) {
      e.state.store(3);
      return false;
    }
    e.state.store(2, std::memory_order_release);
    return true;
  }
}

bool replication_task::unchanged_ahead(const replication_block& b, bool& changed,
                                       replication_context::ahead_sum*& entry) {
  changed = false;
  entry = nullptr;
  auto& ctx = *context;
  if (b.index >= ctx.ahead_count) return false;
  auto& e = ctx.ahead[b.index];
  if (e.block.get() != &b) return false;
  int state = 0;
  if (e.state.compare_exchange_strong(state, 3)) return false;
  // Being summed by another worker: its sum comes sooner than a read here.
  while (state == 1) {
    std::this_thread::yield();
    state = e.state.load(std::memory_order_acquire);
  }
  if (state != 2) return false;
  changed = b.checksum.empty() || e.sum != b.checksum;
  entry = &e;
  return !changed;
}

bool replication_task::read_sectors(replication_block& b, disk::universal_rw& rw, server::packed_list_builder& list,
                                    std::uint64_t& data_bytes) {
  const std::uint32_t s = rw.sector_size() ? rw.sector_size() : 512;
  bool outcome = b.offset != 0;
  const std::uint64_t length = static_cast<std::uint64_t>(b.length);
  std::uint64_t gap_from = 0;
  bool in_gap = false;
  auto close_gap = [&](std::uint64_t until) {
    if (!in_gap) return;
    in_gap = false;
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Unreadable sectors left out( %I64u, %I64u)",
                      static_cast<std::uint64_t>(b.offset) + gap_from, until - gap_from);
  };
  // Each sector is read into its entry of the batch; an unread one is taken back.
  auto read_one = [&](std::uint64_t p) -> std::uint32_t {
    std::uint32_t got = 0;
    char* at = list.add(static_cast<std::uint64_t>(b.offset) + p, s, s);
    if (!rw.read(static_cast<std::uint64_t>(b.start) + p, s, at, got)) {
      list.drop_last();
      return UINT32_MAX;
    }
    if (got == 0) list.drop_last();
    else if (got < s) list.shorten_last(got);
    return got;
  };
  for (std::uint64_t p = 0; p < length; p += s) {
    std::uint32_t got = read_one(p);
    if (got == UINT32_MAX) {
      if (!in_gap) gap_from = p, in_gap = true;
      continue;
    }
    close_gap(p);
    if (got == 0) break;
    data_bytes += got;
    outcome = true;
  }
  close_gap(length);
  if (outcome) return true;
  // The first block of the image gave nothing: search on for a readable
  // sector, up to the source's end.
  const std::uint64_t end = context->source_size > static_cast<std::uint64_t>(b.start)
                                ? context->source_size - static_cast<std::uint64_t>(b.start)
                                : 0;
  for (std::uint64_t p = length; p < end; p += s) {
    std::uint32_t got = read_one(p);
    if (got == UINT32_MAX) continue;
    if (got == 0) break;
    data_bytes += got;
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Unreadable sectors left out( %I64u, %I64u)",
                      static_cast<std::uint64_t>(b.offset), p);
    return true;
  }
  trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"No readable sector from( %I64u)", b.start);
  return false;
}

std::size_t replication_task::announce_reads() {
  auto& ctx = *context;
  // The blocks this batch can take, at most a batch's bytes of them: each
  // is read in turn below, and the device takes in the later ones
  // meanwhile. Blocks already read ahead are in memory.
  std::uint64_t bytes = 0;
  std::size_t entries = 0;
  for (const auto& b : ctx.pending) {
    if (b->length <= 0 || b->length > UINT32_MAX) break;
    const auto length = static_cast<std::uint64_t>(b->length);
    if (bytes > 0 && bytes + length > ctx.max_batch_bytes) break;
    bytes += length;
    ++entries;
    if (b->index < ctx.ahead_count && ctx.ahead[b->index].state.load(std::memory_order_acquire) == 2) continue;
    // A source file is opened by the batch's first block that needs it,
    // which reports a file that does not open: none is opened here.
    std::shared_ptr<disk::universal_rw> rw = reader;
    if (b->source_path) {
      auto it = ctx.source_readers.find(*b->source_path);
      rw = it != ctx.source_readers.end() ? it->second : (b == ctx.pending.front() ? source_reader(*b) : nullptr);
    }
    if (rw) rw->will_read(static_cast<std::uint64_t>(b->start), static_cast<std::uint32_t>(length));
  }
  // The list's count, and a head of 16 bytes per entry.
  return static_cast<std::size_t>(4 + 16 * entries + bytes);
}

bool replication_task::fill(batch_slot& slot, server::packed_list_builder& list) {
  std::uint64_t data_bytes = 0;
  int deduplicated = 0;
  auto& ctx = *context;
  while (!ctx.pending.empty() && !ctx.stop && !is_canceled()) {
    auto b = ctx.pending.front();
    const std::uint64_t length = b->length > 0 ? static_cast<std::uint64_t>(b->length) : 0;
    // A block longer than a batch goes alone rather than never.
    if (data_bytes > 0 && data_bytes + length > ctx.max_batch_bytes) break;
    ctx.pending.pop_front();
    ctx.in_flight.push_back(b);
    slot.blocks.push_back(b);
    auto rw = source_reader(*b);
    if (!rw) {
      slot.error = replication_source_not_opened;
      return false;
    }
    if (length > UINT32_MAX) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Block( %I64u, %I64u) is too long to read", b->offset,
                        b->length);
      slot.error = replication_read_failed;
      return false;
    }
    // A block read ahead whose sum matched is unchanged: it needs no read.
    bool changed = false;
    replication_context::ahead_sum* ahead = nullptr;
    if (unchanged_ahead(*b, changed, ahead)) {
      b->__set_deduplicated(true);
      if (++deduplicated >= max_deduplicated_per_batch) break;
      continue;
    }
    if (changed && ahead && ahead->bytes.size() == length) {
      // Sent as read and summed ahead.
      std::memcpy(list.add(static_cast<std::uint64_t>(b->offset), static_cast<std::uint32_t>(length),
                           static_cast<std::uint32_t>(length)),
                  ahead->bytes.data(), ahead->bytes.size());
      ctx.give_spare(std::move(ahead->bytes));
      ahead->bytes = std::string();
      --ctx.ahead_kept;
      if (!ahead->sum.empty()) b->sent_checksum = ahead->sum;
      if (b->deduplicated) b->__set_deduplicated(false);
      data_bytes += length;
      continue;
    }
    // The block is read straight into its place in the batch.
    char* data = list.add(static_cast<std::uint64_t>(b->offset), static_cast<std::uint32_t>(length),
                          static_cast<std::uint32_t>(length));
    std::uint32_t got = 0;
    if (rw->read(static_cast<std::uint64_t>(b->start), static_cast<std::uint32_t>(length), data, got)) {
      if (got < length) list.shorten_last(got);
      if (ctx.region_start + ctx.region_length != 0 && b->offset == 0) {
        std::string first(data, got);
        rewrite_partition_table(ctx.region_start, ctx.region_length, first);
        std::memcpy(data, first.data(), got);
      }
      if (!b->checksum.empty() && changed) {
        // Its sum taken ahead differed: it is sent, and the sum of what is
        // sent is taken once the lock is released, while the other
        // workers read on.
        slot.digests.push_back({b, static_cast<std::size_t>(data - slot.buffer.data()), got});
      } else if (!b->checksum.empty()) {
        std::string sum = md5_of(data, got);
        if (sum == b->checksum) {
          list.drop_last();
          b->__set_deduplicated(true);
          if (++deduplicated >= max_deduplicated_per_batch) break;
          continue;
        }
        b->sent_checksum = std::move(sum);
      } else if (b->checksum_required) {
        // Nothing is decided by this sum: it is taken once the lock is
        // released, while the other workers read on.
        slot.digests.push_back({b, static_cast<std::size_t>(data - slot.buffer.data()), got});
      }
      if (b->deduplicated) b->__set_deduplicated(false);
      data_bytes += got;
      continue;
    }
    list.drop_last();
    if (!ignore_sector_errors_) {
      slot.error = replication_read_failed;
      return false;
    }
    if (!read_sectors(*b, *rw, list, data_bytes)) {
      slot.error = replication_read_failed;
      return false;
    }
  }
  return true;
}

void replication_task::wait_for_space(bool waiting, bool went_on) {
  if (waiting == counted_waiting_) return;
  counted_waiting_ = waiting;
  if (waiting) {
    if (context->waiting_for_space++ == 0 && message)
      message(1, common::record_format("The repository on the server is short of free space; the pass waits for space."));
    return;
  }
  if (--context->waiting_for_space == 0 && went_on && message)
    message(0, common::record_format("The repository on the server has free space again; the pass goes on."));
}

bool replication_task::send(batch_slot& slot) {
  auto& ctx = *context;
  const std::uint64_t first = slot.first;
  const std::int32_t size = static_cast<std::int32_t>(slot.size);
  const std::string* out = &slot.buffer;
  bool compressed = false;
  if (ctx.compress) {
    // Both buffers keep their size between batches; each is cut to what it
    // holds only for the call that sends it.
    if (compress_buffer_.size() < slot.size) compress_buffer_.resize(std::max(compress_buffer_.capacity(), slot.size));
    int n = LZ4_compress_default(slot.buffer.data(), compress_buffer_.data(), size, size);
    if (n > 0 && n < size) {
      compress_buffer_.resize(static_cast<std::size_t>(n));
      out = &compress_buffer_;
      compressed = true;
    }
  }
  if (!compressed) slot.buffer.resize(slot.size);
  for (;;) {
    slot.error = replication_ok;
    error_text.clear();
    if (waited_for_space_) {
      bool waited = false;
      while (!ctx.stop && !is_canceled() && !writer->is_buffer_free()) {
        waited = true;
        platform::current_clock().sleep_ms(5000);
      }
      waited_for_space_ = waited;
    }
    std::int32_t result = 0;
    try {
      bool ok = ctx.compress ? writer->write2(-1, *out, size, compressed, result) : writer->write(-1, *out, result);
      if (ok) {
        wait_for_space(false, true);
        return true;
      }
      wait_for_space(false, false);
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot write( %I64u, %d)", first, size);
      slot.error = replication_write_failed;
      error_text = tessel::from_utf8("Cannot write( " + std::to_string(first) + ", " + std::to_string(size) + ")");
      return false;
    } catch (const cloud::quill::out_of_space&) {
      error_text = tessel::from_utf8("Cannot write( " + std::to_string(first) + ", " + std::to_string(size) + ") - out of space.");
      slot.error = replication_out_of_space;
      waited_for_space_ = true;
      wait_for_space(true, false);
      if (ctx.stop || is_canceled()) {
        wait_for_space(false, false);
        return false;
      }
    }
  }
}

std::unique_lock<tessel::windows::critical_section> replication_task::lock_context(ahead_reading& own) {
  // While another thread holds the lock, this one takes sums ahead. Until
  // the sums ahead are planned, which the first holder of the lock does
  // before anything else, it waits beside the lock rather than behind it:
  // behind it, it would wait out that holder's whole first read.
  std::unique_lock<tessel::windows::critical_section> g(context->lock, std::defer_lock);
  while (!g.try_lock()) {
    if (sum_ahead(own)) continue;
    if (!context->ahead_ready.load(std::memory_order_acquire) && !context->stop) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    g.lock();
    break;
  }
  return g;
}

bool replication_task::take_batch(batch_slot& slot, std::size_t batch_room) {
  auto& ctx = *context;
  if (ctx.pending.empty() || ctx.stop || is_canceled()) return false;
  // Sized outside the fill: what the last send cut off, as far as the
  // blocks this batch can take need (a few scattered changes do not have a
  // whole batch's room cleared for them).
  const std::size_t room = std::min(batch_room, announce_reads());
  if (slot.buffer.size() < room) slot.buffer.resize(room);
  server::packed_list_builder list(slot.buffer);
  slot.error = replication_ok;
  slot.digests.clear();
  slot.ok = fill(slot, list);
  slot.entries = list.count();
  slot.size = list.size();
  slot.first = slot.entries ? server::get_u64(slot.buffer.data() + 4) : 0;
  return true;
}

bool replication_task::account(batch_slot& slot, bool& keepalive_due) {
  auto& ctx = *context;
  if (slot.blocks.empty()) return false;
  if (!slot.ok) {
    ctx.stop = true;
    ctx.error_code = slot.error;
    error_code = slot.error;
    for (const auto& b : slot.blocks) ctx.failed.push_back(b);
    slot.blocks.clear();
    return false;
  }
  for (const auto& b : slot.blocks) {
    auto it = std::find_if(ctx.in_flight.begin(), ctx.in_flight.end(),
                           [&](const replication_block_ptr& f) { return f->index == b->index; });
    if (it != ctx.in_flight.end()) ctx.in_flight.erase(it);
  }
  const bool save = advance(slot.blocks, keepalive_due);
  slot.blocks.clear();
  return save;
}

void replication_task::replicate() {
  auto& ctx = *context;
  if (dword_setting(L"ThreadPriorityBelowNormal"))
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_DEBUG, L"Lower replication thread priority (%d)", -1);
  ignore_sector_errors_ = dword_setting(L"IgnoreSectorReadError");
  // A batch holds max_batch_bytes of data (or one longer block) and the
  // heads of its entries; the buffer grows when a batch needs more.
  const std::size_t batch_room = std::size_t{ctx.max_batch_bytes} + 65536;
  // The batch on its way and the next one, taken meanwhile.
  batch_slot slots[2];
  try {
    // Large pages: a batch's room is touched first by the batch that fills
    // it, a fault per 2 MiB rather than per page.
    for (auto& s : slots) platform::reserve_in_large_pages(s.buffer, batch_room);
    if (ctx.compress) compress_buffer_.resize(batch_room);
  } catch (const std::exception& e) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING, L"Disable compression : %S", e.what());
    ctx.compress = false;
  }
  // The companion starts with the worker and ends with it: it accounts the
  // worker's batches, takes the next and their sums, while the worker only
  // sends. Without one, the worker does it all in turn.
  companion beside(slots, batch_room);
  struct ending {
    companion& c;
    void now() {
      if (!c.thread.joinable()) return;
      {
        std::lock_guard l(c.m);
        c.quit = true;
      }
      c.cv.notify_all();
      c.thread.join();
    }
    ~ending() { now(); }
  } end_companion{beside};
  try {
    beside.thread = std::thread([this, &beside] { accompany(beside); });
  } catch (const std::system_error&) {
  }
  // A connection that fails here fails again with the first send, which
  // handles it.
  if (connects_first && !is_canceled()) writer->connect();
  if (beside.thread.joinable())
    send_beside(beside);
  else
    replicate_alone(slots[0], batch_room);
  if (!ctx.stop && is_canceled()) ctx.stop = true;
  // The context may go as soon as the last worker has told it that it ended.
  end_companion.now();
  ctx.notify_ended();
}

void replication_task::replicate_alone(batch_slot& slot, std::size_t batch_room) {
  auto& ctx = *context;
  ahead_.disk = reader;
  bool save = false;
  for (;;) {
    bool keepalive_due = false;
    {
      auto g = lock_context(ahead_);
      if (!ctx.skip_done) {
        remove_completed();
        plan_ahead();
        ctx.skip_done = true;
      }
      const bool failed = !slot.blocks.empty() && !slot.ok;
      save = account(slot, keepalive_due);
      if (failed || !take_batch(slot, batch_room)) break;
    }
    if (keepalive_due) writer->is_buffer_free();
    // The status is written outside the context lock, so that the other
    // workers read on while it is flushed; so are the sums the batch keeps.
    if (save) save_status();
    save = false;
    take_sums(slot, slot.buffer.data());
    if (slot.ok && slot.entries) slot.ok = send(slot);
  }
  if (save) save_status();
}

void replication_task::send_beside(companion& c) {
  auto& ctx = *context;
  for (;;) {
    batch_slot* slot = nullptr;
    {
      std::unique_lock l(c.m);
      c.cv.wait(l, [&] { return c.done || c.keepalive_due || c.in(companion::ready); });
      if (!c.in(companion::ready) && c.keepalive_due) {
        // Only unchanged blocks were confirmed for a while: the connection
        // hears a call at the keepalive's pace all the same.
        c.keepalive_due = false;
        l.unlock();
        writer->is_buffer_free();
        continue;
      }
      if (c.done) return;
      c.keepalive_due = false;  // (the send is a call)
      slot = c.in(companion::ready);
      // A batch taken before the workers were stopped is not sent: it stays
      // in flight, and the next generation takes its blocks again.
      if (ctx.stop || is_canceled()) return;
      c.state[slot - c.slots] = companion::sending;
    }
    const bool sent = send(*slot);
    {
      std::lock_guard l(c.m);
      slot->ok = sent;
      c.state[slot - c.slots] = companion::returned;
    }
    c.cv.notify_all();
  }
}

void replication_task::take_sums(batch_slot& slot, const char* base) {
  for (const auto& d : slot.digests) d.block->sent_checksum = md5_of(base + d.at, d.size);
  slot.digests.clear();
}

void replication_task::accompany(companion& c) {
  auto& ctx = *context;
  std::unique_lock l(c.m);
  for (;;) {
    batch_slot* returned = c.in(companion::returned);
    batch_slot* free = c.in(companion::free);
    // A batch is taken into a free slot (or the one just confirmed, once it
    // is accounted): one ahead of the one on its way, no more.
    const bool take = c.more && !c.quit && (free || returned);
    if (!returned && !take) {
      if (c.quit || (!c.more && !c.in(companion::ready) && !c.in(companion::sending))) {
        c.done = true;
        c.cv.notify_all();
        return;
      }
      if (c.in(companion::sending)) {
        // The send goes on: later blocks are summed ahead meanwhile. A sum
        // under way when the send ends is finished, and its block kept for
        // its batch.
        l.unlock();
        const bool summed = sum_ahead(c.reading);
        const bool left = summed || ahead_left();
        l.lock();
        if (summed) continue;
        if (left) {
          c.cv.wait_for(l, std::chrono::milliseconds(2));
          continue;
        }
      }
      c.cv.wait(l);
      continue;
    }
    const bool on_its_way = c.in(companion::sending) != nullptr;
    l.unlock();
    // The batch confirmed (or refused) is accounted, and the next taken in
    // the same turn at the context lock; the next is sent once taken, and
    // its sums are taken while it is on its way.
    bool save = false, keepalive_due = false, more = true;
    batch_slot* taken = nullptr;
    {
      auto g = lock_context(c.reading);
      if (!ctx.skip_done) {
        remove_completed();
        plan_ahead();
        ctx.skip_done = true;
      }
      if (returned) {
        const bool failed = !returned->blocks.empty() && !returned->ok;
        save = account(*returned, keepalive_due);
        more = !failed;
      }
      batch_slot* into = take ? (free ? free : returned) : nullptr;
      while (more && into) {
        try {
          if (!take_batch(*into, c.batch_room)) {
            more = false;
            break;
          }
        } catch (...) {
          // (blocks it took stay in flight: the batch fails, and the next
          // generation takes them again)
          into->ok = false;
        }
        if (into->ok && into->entries) {
          taken = into;
          break;
        }
        // Unchanged blocks only, or a failed read: accounted at once.
        take_sums(*into, into->buffer.data());
        const bool failed = !into->ok;
        save |= account(*into, keepalive_due);
        if (failed) more = false;
      }
    }
    if (save) save_status();
    const char* base = taken ? taken->buffer.data() : nullptr;
    l.lock();
    if (returned) c.state[returned - c.slots] = companion::free;
    if (taken) c.state[taken - c.slots] = companion::ready;
    if (!more) c.more = false;
    if (keepalive_due && !on_its_way) c.keepalive_due = true;
    c.cv.notify_all();
    if (taken) {
      // Its bytes stay where they are while it is sent (the send cuts the
      // buffer to the list, and a string cut keeps its storage); it is
      // accounted only after this.
      l.unlock();
      take_sums(*taken, base);
      l.lock();
    }
  }
}

std::string md5_of(const char* data, std::uint32_t size) {
  tessel::md5 digest;
  digest.update(data, size);
  digest.finalize();
  return digest.hex_digest();
}

void rewrite_partition_table(std::uint64_t region_start, std::uint64_t region_length, std::string& b) {
  if (region_start + region_length == 0 || b.size() < 512) return;
  const std::int64_t r = static_cast<std::int64_t>(region_start);
  const std::int64_t l = static_cast<std::int64_t>(region_length);
  const bool gpt = static_cast<unsigned char>(b[510]) == 0x55 && static_cast<unsigned char>(b[511]) == 0xAA &&
                   static_cast<unsigned char>(b[450]) == 0xEE && b.size() >= 1024 && b.compare(512, 8, "EFI PART") == 0;
  if (gpt) {
    const std::size_t h = 512;
    const std::uint32_t header_size = le32(b, h + 12);
    const std::uint64_t entry_lba = le64(b, h + 72);
    const std::uint32_t count = le32(b, h + 80);
    const std::uint32_t entry_size = le32(b, h + 84);
    if (header_size < 92 || header_size > 512 || entry_size < 128 || entry_size % 128 != 0 || count == 0 ||
        entry_lba > b.size() / 512) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"GPT header fields out of range; the table is left as it is");
      return;
    }
    const std::uint64_t array_at = entry_lba * 512;
    const std::uint64_t array_size = std::uint64_t{count} * entry_size;
    if (array_at < 1024 || array_size > b.size() - array_at) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"GPT entry array outside the first block; left as it is");
      return;
    }
    if (r > 0) set32(b, h + 56, le32(b, h + 56) + 1);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::size_t e = static_cast<std::size_t>(array_at + std::uint64_t{i} * entry_size);
      const std::uint64_t first = le64(b, e + 32), last = le64(b, e + 40);
      if (first == 0 || last == 0) continue;
      bool keep;
      if (r > 0) {
        // Signed: an entry that starts far below the region must not wrap.
        const std::int64_t f = static_cast<std::int64_t>(std::min<std::uint64_t>(first, INT64_MAX / 512)) * 512 - r + one_mib;
        const std::int64_t t = static_cast<std::int64_t>(std::min<std::uint64_t>(last, INT64_MAX / 512)) * 512 - r + one_mib;
        keep = t > one_mib && f >= 0;
        if (keep) {
          set64(b, e + 32, static_cast<std::uint64_t>(f / 512));
          set64(b, e + 40, static_cast<std::uint64_t>(t / 512));
        }
      } else {
        keep = first < static_cast<std::uint64_t>(l) / 512;
      }
      if (!keep) std::memset(b.data() + e, 0, entry_size);
    }
    // The region's image ends at L: the header's alternate copy and last
    // usable sector follow it there (the backup table itself lies beyond
    // the first block and is left to the image's reader to rebuild).
    const std::uint64_t image_sectors = static_cast<std::uint64_t>(l) / 512;
    const std::uint64_t array_sectors = (array_size + 511) / 512;
    if (image_sectors > array_sectors + 34) {
      set64(b, h + 32, image_sectors - 1);
      set64(b, h + 48, image_sectors - 2 - array_sectors);
    }
    set32(b, h + 88, crc32(b.data() + array_at, static_cast<std::size_t>(array_size)));
    set32(b, h + 16, 0);
    set32(b, h + 16, crc32(b.data() + h, header_size));
    return;
  }
  if (r > 0) set32(b, 440, le32(b, 440) - 1);
  for (int i = 0; i < 4; ++i) {
    const std::size_t e = 446 + 16 * i;
    const std::int64_t first = le32(b, e + 8), count = le32(b, e + 12);
    if (first == 0 && count == 0) continue;
    bool keep;
    if (r > 0) {
      const std::int64_t f = first * 512 - r + one_mib;
      keep = first * 512 + count * 512 > r && f >= 0 && f / 512 <= UINT32_MAX;
      if (keep) set32(b, e + 8, static_cast<std::uint32_t>(f / 512));
    } else {
      keep = first * 512 < l;
    }
    if (!keep) std::memset(b.data() + e, 0, 16);
  }
}

}  // namespace client::replication
