#include "server/protection/virtual_reading_task.hpp"

#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "common/image_format/record_io.hpp"
#include "platform/clock.hpp"
#include "tessel/common/digest.hpp"
#include "tessel/common/trace_log.hpp"

namespace server {

namespace quill = cloud::quill;
using tessel::windows::auto_lock;

replication_block::replication_block(std::uint64_t i, std::uint64_t s, std::uint64_t l) : index(i) {
  start = static_cast<std::int64_t>(s);
  length = static_cast<std::int64_t>(l);
}

void virtual_reading_progress::restart() {
  auto_lock g(lock);
  offset = progress = backup_size = deduplication = 0;
  completed_blocks.clear();
}

std::int64_t checksum_disk_number(const std::string& disk_key) {
  tessel::md5 digest;
  digest.update(disk_key.data(), static_cast<std::uint32_t>(disk_key.size()));
  digest.finalize();
  const std::string hex = digest.hex_digest();
  std::uint64_t n = std::stoull(hex.substr(0, 16), nullptr, 16);
  return static_cast<std::int64_t>(n & 0x7fffffffffffffffULL);
}

void replication_context::notify_ended() {
  {
    std::lock_guard<std::mutex> g(monitor_mutex);
    ++ended;
  }
  monitor.notify_all();
}

replication_task::replication_task(replication_context* context, std::shared_ptr<disk::universal_rw> reader,
                                   std::shared_ptr<quill::image_operation_rw> writer)
    : context_(context), reader_(std::move(reader)), writer_(std::move(writer)) {}

void replication_task::skip_completed() {
  auto& queue = context_->queue;
  std::vector<replication_block_ptr> done;
  {
    auto_lock g(context_->progress->lock);
    done.assign(context_->progress->completed_blocks.begin(), context_->progress->completed_blocks.end());
  }
  for (const auto& c : done) {
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      const auto& b = *it;
      if (b->start == c->start && b->length == c->length) {
        tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"Skip completed block( %I64u, %I64u)", b->start, b->length);
        queue.erase(it);
        break;
      }
      if (static_cast<std::int64_t>(c->end()) < b->start) {
        tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"b->End() < block->Start()(%llu > %llu)", c->end(),
                          b->start);
        break;
      }
    }
  }
}

bool replication_task::advance() {
  auto& ctx = *context_;
  // One walk over the blocks in flight takes out the first of each index
  // this worker wrote: a batch holds thousands of small areas, and a search
  // from the front for each would cost their product under the lock.
  std::unordered_set<std::uint64_t> written;
  written.reserve(taken_.size());
  for (const auto& b : taken_) written.insert(b->index);
  for (auto it = ctx.in_flight.begin(); it != ctx.in_flight.end() && !written.empty();) {
    if (written.erase((*it)->index)) it = ctx.in_flight.erase(it);
    else ++it;
  }
  auto& p = *ctx.progress;
  auto_lock g(p.lock);
  auto end_of = [](const replication_block_ptr& b) { return b->end(); };
  for (const auto& b : taken_) common::insert_in_order(p.completed_blocks, b, end_of);
  return common::retire_completed_prefix(
      p.completed_blocks, ctx.in_flight, !ctx.failed.empty(),
      [](const replication_block_ptr& b) { return static_cast<std::uint64_t>(b->start); },
      [](const replication_block_ptr& b) { return static_cast<std::uint64_t>(b->length); },
      [&](const replication_block_ptr& b) {
        const auto length = static_cast<std::uint64_t>(b->length);
        p.offset = b->end();
        if (b->deduplicated) {
          p.deduplication += length;
          p.backup_size -= std::min(p.backup_size, length);
        } else {
          p.progress += length;
        }
      });
}

bool replication_task::read_block(const replication_block& b, char* into) {
  auto& ctx = *context_;
  const auto length = static_cast<std::uint32_t>(b.length);
  std::uint32_t done = 0;
  for (int call = 0; call < ctx.read_tries && done < length; ++call) {
    if (call > 0) {
      if (ctx.stopped) break;
      platform::current_clock().sleep_ms(ctx.read_retry_ms);
    }
    std::uint32_t got = 0;
    bool ok = reader_->read(static_cast<std::uint64_t>(b.start) + done, length - done, into + done, got);
    done += std::min(got, length - done);
    if (ok && got == 0 && done < length) break;  // the disk ends before the block does
  }
  return done == length;
}

bool replication_task::collect(server::packed_list_builder& list) {
  auto& ctx = *context_;
  std::uint64_t bytes = 0;
  int allowance = max_deduplicated_per_batch;
  while (allowance > 0) {
    if (ctx.queue.empty() || ctx.stopped || is_stop_requested()) break;
    auto b = ctx.queue.front();
    const auto length = static_cast<std::uint64_t>(b->length);
    if (bytes > 0 && bytes + length > ctx.batch_limit) break;
    if (length > ctx.batch_limit || b->length <= 0) {
      // Areas come cut to the batch size; one that is not cannot be sent.
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot read( %llu, %llu)", b->start, b->length);
      ctx.queue.pop_front();
      ctx.in_flight.push_back(b);
      taken_.push_back(b);
      return false;
    }
    ctx.queue.pop_front();
    ctx.in_flight.push_back(b);
    taken_.push_back(b);
    char* data = list.add(static_cast<std::uint64_t>(b->start), static_cast<std::uint32_t>(length),
                          static_cast<std::uint32_t>(length));
    if (!read_block(*b, data)) {
      list.drop_last();
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot read( %llu, %llu)", b->start, b->length);
      // The others stop now, not after another worker's 25 reads of its own
      // block in the moment before this one reports.
      ctx.stopped = true;
      return false;
    }
    bool deduplicated = false;
    if (b->start != 0 && (ctx.current_checksum_db || ctx.previous_checksum_db || !b->previous_checksum.empty())) {
      tessel::md5 digest;
      digest.update(data, static_cast<std::uint32_t>(length));
      digest.finalize();
      const std::string sum = digest.hex_digest();
      if (ctx.current_checksum_db) ctx.current_checksum_db->insert_checksum(ctx.disk_number, b->start, b->length, sum);
      deduplicated = b->previous_checksum == sum ||
                     (ctx.previous_checksum_db &&
                      ctx.previous_checksum_db->verify_checksum(ctx.disk_number, b->start, b->length, sum));
    }
    b->__set_deduplicated(deduplicated);
    if (deduplicated) {
      list.drop_last();
      --allowance;
      continue;
    }
    bytes += length;
  }
  return true;
}

bool replication_task::write_batch(std::size_t size, std::uint64_t first) {
  auto& ctx = *context_;
  const auto batch_size = static_cast<std::int32_t>(size);
  const std::string* out = &buffer_;
  bool compressed = false;
  if (ctx.compress) {
    if (compressed_.size() < size) compressed_.resize(std::max(compressed_.capacity(), size));
    int n = LZ4_compress_default(buffer_.data(), compressed_.data(), batch_size, batch_size);
    if (n > 0 && n < batch_size) {
      compressed_.resize(static_cast<std::size_t>(n));
      out = &compressed_;
      compressed = true;
    }
  }
  // Each buffer is cut to what it holds only for the call that sends it.
  if (!compressed) buffer_.resize(size);
  for (;;) {
    try {
      std::int32_t result = 0;
      bool ok = ctx.compress ? writer_->write2(-1, *out, batch_size, compressed, result)
                             : writer_->write(-1, *out, result);
      if (!ok) trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot write( %llu, %d)", first, batch_size);
      return ok;
    } catch (const quill::out_of_space&) {
      for (;;) {
        bool stopped;
        {
          auto_lock g(ctx.lock);
          stopped = ctx.stopped;
        }
        if (stopped || is_stop_requested()) return false;
        platform::current_clock().sleep_ms(5000);
        if (writer_->is_buffer_free()) break;
      }
    }
  }
}

void replication_task::replicate() {
  auto& ctx = *context_;
  const std::size_t room = std::size_t{ctx.batch_limit} + 65536;
  buffer_.resize(room);
  if (ctx.compress) compressed_.resize(room);
  bool outcome = true;
  for (;;) {
    if (buffer_.size() < room) buffer_.resize(room);
    std::size_t size = 0;
    std::uint32_t entries = 0;
    std::uint64_t first = 0;
    bool save = false;
    bool leave = false;
    {
      auto_lock g(ctx.lock);
      if (!ctx.skipped_completed) {
        skip_completed();
        ctx.skipped_completed = true;
      }
      if (!taken_.empty()) {
        if (!outcome) {
          ctx.stopped = true;
          for (const auto& b : taken_) ctx.failed.push_back(b);
          taken_.clear();
          break;
        }
        save = advance();
      }
      taken_.clear();
      outcome = true;
      if (ctx.queue.empty() || ctx.stopped || is_stop_requested()) {
        leave = true;
      } else {
        server::packed_list_builder list(buffer_);
        outcome = collect(list);
        entries = list.count();
        size = list.size();
        if (entries) first = server::get_u64(buffer_.data() + 4);
      }
    }
    if (save && save_progress) ctx.saves.save(save_progress);
    if (leave) break;
    if (!outcome || entries == 0) continue;
    outcome = write_batch(size, first);
  }
  if (is_stop_requested()) {
    auto_lock g(ctx.lock);
    ctx.stopped = true;
  }
  ctx.notify_ended();
}

}  // namespace server
