#include "server/protection/file_reading_task.hpp"

#include <algorithm>
#include <sstream>
#include <streambuf>

#include "platform/clock.hpp"
#include "server/protection/nas_file_op.hpp"
#include "tessel/common/digest.hpp"
#include "tessel/common/trace_log.hpp"

namespace server {

using tessel::trace_log;
using tessel::windows::auto_lock;

namespace {

// An output stream's buffer that appends to a string the caller keeps, so
// that its room is reused record after record. A record's writer starts
// at position 0 of an empty string; no other seek is made.
class string_sink : public std::streambuf {
 public:
  explicit string_sink(std::string& out) : out_(out) {}

 protected:
  std::streamsize xsputn(const char* data, std::streamsize n) override {
    out_.append(data, static_cast<std::size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) out_.push_back(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
    if (!(which & std::ios_base::out)) return pos_type(off_type(-1));
    const off_type end = static_cast<off_type>(out_.size());
    const off_type at = dir == std::ios_base::beg ? off : end + off;
    // Only the end itself (the start of an empty record) can be reached.
    return at == end ? pos_type(at) : pos_type(off_type(-1));
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }

 private:
  std::string& out_;
};

}  // namespace

file_reading_task::file_reading_task(file_reading_context* context,
                                     std::shared_ptr<cloud::quill::image_operation_rw> writer)
    : context_(context), writer_(std::move(writer)) {}

bool file_reading_task::stopping() { return context_->stop.load() || is_stopping(); }

void file_reading_task::commit(const std::vector<file_replication_block_ptr>& batch, std::uint64_t changed,
                               std::uint64_t unchanged, std::uint64_t gone) {
  std::vector<const file_record*> touched;
  for (const auto& c : batch) {
    auto& in_flight = context_->chunks_in_flight;
    in_flight.remove_if([&](const file_replication_block_ptr& f) { return f->index == c->index; });
    set_replicated(c->file->umap, c->offset, c->length);
    if (std::find(touched.begin(), touched.end(), c->file.get()) == touched.end()) touched.push_back(c->file.get());
  }
  if (context_->db)
    for (const auto* f : touched) context_->db->update_umap(*f);
  if (context_->progress) {
    auto_lock g(context_->progress->lock);
    context_->progress->progress += changed;
    context_->progress->deduplication += unchanged;
    context_->progress->backup -= std::min(context_->progress->backup, unchanged + gone);
  }
  if (context_->save_countdown == 0) {
    context_->save_countdown = 10;
    save_status();
  } else {
    --context_->save_countdown;
  }
}

void file_reading_task::replicate() {
  // A block size of 0 counts as the default: the walk must advance.
  std::uint64_t block_mib = context_->detail && context_->detail->checksum_block_size > 0
                                ? static_cast<std::uint64_t>(context_->detail->checksum_block_size)
                                : 16;
  const std::uint64_t checksum_size = block_mib << 20;
  std::unique_ptr<nas_file_op> share;
  if (context_->detail) {
    share = std::make_unique<nas_file_op>(*context_->detail);
    if (!share->connect()) share.reset();
  }

  if (share) {
    image_files_block pending;
    std::vector<file_replication_block_ptr> batch;
    std::uint64_t batch_bytes = 0, batch_unchanged = 0, batch_gone = 0;
    bool last_result = true, new_batch = true;
    const file_record* current = nullptr;
    std::shared_ptr<disk::universal_rw> reader;
    for (;;) {
      file_replication_block_ptr chunk;
      {
        auto_lock g(context_->lock);
        if (!batch.empty()) {
          if (!last_result) {
            context_->stop = true;
            for (const auto& c : batch) context_->failed_chunks[c->file.get()].push_back(c);
            break;
          }
          if (new_batch) {
            commit(batch, batch_bytes, batch_unchanged, batch_gone);
            batch.clear();
          }
        }
        if (context_->stop || is_stopping()) break;
        if (new_batch) {
          if (context_->db) context_->db->flush();
          if (context_->chunks.empty()) break;
          new_batch = false;
          batch_bytes = batch_unchanged = batch_gone = 0;
          batch.clear();
        }
        if (!context_->chunks.empty() && context_->chunks.front()->length + batch_bytes <= file_chunk_size) {
          chunk = context_->chunks.front();
          context_->chunks.pop_front();
          context_->chunks_in_flight.push_back(chunk);
          batch.push_back(chunk);
        }
      }

      if (!chunk) {
        if (batch_bytes == 0) {
          // Nothing written and nothing to write: what is left in the batch
          // (unchanged chunks) is committed as it is.
          if (batch.empty()) break;
          new_batch = true;
          continue;
        }
        last_result = write_files_block(pending, batch_bytes);
        if (last_result) {
          pending.files.clear();
          new_batch = true;
        }
        continue;
      }

      if (current != chunk->file.get() || !reader) {
        reader = share->open_file(chunk->file->path);
        current = reader ? chunk->file.get() : nullptr;
      }
      if (!reader) {
        // Not in the image: never marked as copied; the pass tries the
        // file again in its next wave.
        auto_lock g(context_->lock);
        context_->unopened_chunks[chunk->file.get()].push_back(chunk);
        context_->chunks_in_flight.remove(chunk);
        batch.erase(std::remove(batch.begin(), batch.end(), chunk), batch.end());
        if (batch.empty() && batch_bytes == 0) new_batch = true;
        continue;
      }

      auto block = std::make_shared<image_file_block>(chunk->file->path);
      block->size = chunk->file->size;
      block->created = static_cast<std::uint64_t>(chunk->file->created);
      block->modified = static_cast<std::uint64_t>(chunk->file->modified);
      std::uint64_t changed = 0, unchanged = 0, gone = 0;
      last_result = read_chunk(*reader, *chunk, *block, checksum_size, changed, unchanged, gone);
      if (!last_result) continue;
      batch_bytes += changed;
      batch_unchanged += unchanged;
      batch_gone += gone;
      if (changed == 0) {
        if (batch_bytes == 0) new_batch = true;
      } else if (changed == file_chunk_size) {
        last_result = write_record(*block, chunk->file->path, batch_bytes, static_cast<std::int64_t>(file_block_start));
        if (last_result) new_batch = true;
        if (block->ranges.size() == 1 && block->ranges.front().data.capacity() > read_buffer_.capacity())
          read_buffer_.swap(block->ranges.front().data);
      } else {
        pending.files.push_back(block);
      }
    }
  }

  if (!context_->stop && is_stopping()) context_->stop = true;
  context_->worker_exited.notify_all();
  share.reset();
  trace_log(6, L"%s - Exit.", L"file_reading_task::replicate");
}

bool file_reading_task::read_chunk(disk::universal_rw& reader, const file_replication_block& chunk,
                                   image_file_block& block, std::uint64_t checksum_size, std::uint64_t& changed,
                                   std::uint64_t& unchanged, std::uint64_t& gone) {
  std::string& data = read_buffer_;
  if (!reader.read(chunk.offset, chunk.length, data)) return false;
  const std::uint64_t n = std::min<std::uint64_t>(data.size(), chunk.length);
  // A file that shrank under the read: the bytes past its end are not sent
  // and are counted as such.
  gone += chunk.length - n;
  const auto& checksums = chunk.file->checksums;
  if (checksums.empty()) {
    if (n == 0) return true;
    // The whole read is one run: the buffer itself goes into the record
    // (and comes back once the record is written).
    data.resize(n);
    block.ranges.push_back({chunk.offset, static_cast<std::uint32_t>(n), std::move(data)});
    data = std::string();
    changed += n;
    return true;
  }
  std::uint64_t run_start = 0, run_length = 0;
  auto end_run = [&] {
    if (run_length == 0) return;
    block.ranges.push_back({chunk.offset + run_start, static_cast<std::uint32_t>(run_length),
                            data.substr(run_start, run_length)});
    run_length = 0;
  };
  for (std::uint64_t i = 0; i < n; i += checksum_size) {
    std::uint64_t m = std::min(checksum_size, n - i);
    auto it = checksums.find(chunk.offset + i);
    bool same = it != checksums.end() && it->second && it->second->length == m &&
                it->second->checksum == tessel::md5_hex(data.substr(i, m));
    if (same) {
      end_run();
      unchanged += m;
    } else {
      if (run_length == 0) run_start = i;
      run_length += m;
      changed += m;
    }
  }
  end_run();
  return true;
}

bool file_reading_task::write_files_block(image_files_block& pending, std::uint64_t bytes) {
  std::string names;
  for (const auto& f : pending.files) names += (names.empty() ? "'" : " ;'") + f->path + "'";
  return write_record(pending, names, bytes, static_cast<std::int64_t>(files_block_start));
}

bool file_reading_task::write_record(imagex_base& record, const std::string& names, std::uint64_t bytes,
                                     std::int64_t position) {
  record_buffer_.clear();
  {
    string_sink sink(record_buffer_);
    std::ostream out(&sink);
    if (!record.save(out)) return false;
  }
  const std::string& data = record_buffer_;
  for (;;) {
    try {
      std::int32_t result = 0;
      if (writer_->write(position, data, result)) return true;
      trace_log(1, L"Cannot write file(s)(%S) , %d)", names, static_cast<int>(bytes));
      return false;
    } catch (const cloud::quill::out_of_space&) {
      // The store's buffer is full: wait for room unless the pass stops.
      do {
        platform::current_clock().sleep_ms(5000);
      } while (!writer_->is_buffer_free() && !stopping());
      if (stopping()) return false;
    } catch (const std::exception& e) {
      trace_log(1, L"Cannot write file(s)(%S) , %d): %S", names, static_cast<int>(bytes), std::string(e.what()));
      return false;
    }
  }
}

}  // namespace server
