#include "server/image_store/incoming_block.hpp"

#include <system_error>
#include <utility>

namespace server {

incoming_block::incoming_block(std::shared_ptr<image_instance> instance, std::shared_ptr<connection_op> connection,
                               std::unique_ptr<growing_block> file, std::size_t size, bool compress)
    : instance_(std::move(instance)), connection_(std::move(connection)), file_(std::move(file)), size_(size) {
  if (!compress) return;
  try {
    lz4_ = std::make_unique<lz4_block_builder>(size);
    raw_ = false;
  } catch (...) {
    failed_ = true;  // written whole, compressed at the end
  }
}

incoming_block::~incoming_block() {
  {
    // Dropped (or done): the block's thread stops at once.
    std::lock_guard l(m_);
    ended_ = true;
    failed_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void incoming_block::arrived(const char* bytes, std::size_t have) {
  {
    std::lock_guard l(m_);
    if (failed_ || ended_) return;
    // Bytes past the block, or that moved, are taken when the block is
    // whole (as is a block none of whose bytes were seen arriving).
    if (have > size_ || (data_ && bytes != data_)) {
      failed_ = true;
    } else {
      if (!data_) data_ = bytes;
      have_ = have;
      if (!started_) {
        started_ = true;
        try {
          worker_ = std::thread([this] { work(); });
        } catch (const std::system_error&) {
          // No thread to spare: the bytes are taken when the block is whole.
        }
      }
    }
  }
  cv_.notify_all();
}

void incoming_block::work() {
  std::unique_lock l(m_);
  const char* data = data_;
  for (;;) {
    cv_.wait(l, [&] { return failed_ || have_ > taken_ || ended_; });
    if (failed_) return;
    if (have_ == taken_) return;  // ended, and all taken
    const std::size_t have = have_;
    l.unlock();
    bool ok = false;
    try {
      ok = take(data, have);
    } catch (...) {
      ok = false;
    }
    l.lock();
    if (!ok) {
      failed_ = true;
      return;
    }
    taken_ = have;
  }
}

bool incoming_block::take(const char* data, std::size_t have) {
  if (lz4_) {
    lz4_->add(data, have);
    // While LZ4 makes more than it takes, the bytes are written as they
    // are (and LZ4 goes on: the whole block decides).
    if (!raw_ && lz4_->taken() > 0 && lz4_->size() > lz4_->taken()) {
      raw_ = true;
      written_ = 0;
    }
  }
  return write_new(data, have);
}

bool incoming_block::write_new(const char* bytes, std::size_t have) {
  if (raw_) {
    if (have <= written_) return true;
    if (!file_->write_data(written_, std::string_view(bytes + written_, have - written_))) return false;
    written_ = have;
    return true;
  }
  const std::string_view made = lz4_->made();
  if (made.size() <= written_) return true;
  if (!file_->write_data(written_, made.substr(written_))) return false;
  written_ = made.size();
  return true;
}

bool incoming_block::drained(std::string_view data) {
  {
    std::lock_guard l(m_);
    ended_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  std::lock_guard l(m_);
  return !failed_ && file_ && data.size() == size_ && data.data() == data_;
}

bool incoming_block::finish(std::string_view stored, const image_block& block) {
  if (!write_new(stored.data(), stored.size())) return false;
  return file_->finish(block, static_cast<std::uint32_t>(stored.size()));
}

std::unique_ptr<staged_block> incoming_block::finish_write(std::uint64_t start, std::string_view data,
                                                           image_block& block) {
  if (!drained(data) || !lz4_) return {};
  try {
    lz4_->compress_rest(data.data());
    block.start = start;
    block.length = static_cast<std::uint32_t>(size_);
    // Kept compressed when that is smaller, as a block compressed whole.
    const bool compressed = lz4_->size() < size_;
    block.compressed = compressed ? 1 : 0;
    if (compressed) {
      lz4_->finish(data.data());
      if (raw_) written_ = 0;
      raw_ = false;
      if (!finish(lz4_->made(), block)) return {};
    } else {
      if (!raw_) written_ = 0;
      raw_ = true;
      if (!finish(data, block)) return {};
    }
    return std::move(file_);
  } catch (...) {
    return {};
  }
}

std::unique_ptr<staged_block> incoming_block::finish_write2(std::string_view data, const image_block& block) {
  if (!drained(data) || lz4_) return {};
  try {
    if (!finish(data, block)) return {};
    return std::move(file_);
  } catch (...) {
    return {};
  }
}

}  // namespace server
