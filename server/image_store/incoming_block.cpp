#include "server/image_store/incoming_block.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <utility>

namespace server {

// The whole steps of a write's block. A step is made once, by whoever
// claims it first: a task of the pool, or the block's thread when it comes
// to the step. Each is made into a room of the ring, which the step `ahead`
// steps on takes again once this one was taken (no step is handed to the
// pool further ahead of the step being taken than that).
struct incoming_block::steps {
  static constexpr std::size_t ahead = 4;
  enum : int { waiting = 0, making = 1, made = 2, given_up = 3 };
  steps(const char* bytes, std::size_t whole) : data(bytes), count(whole), state(new std::atomic<int>[whole]) {
    for (std::size_t k = 0; k < count; ++k) state[k] = waiting;
  }
  lz4_block_builder::piece& room(std::size_t k) { return ring[k % (ahead + 1)]; }
  // Makes step k unless someone claimed it; true when this call made it.
  bool make(std::size_t k) {
    int expected = waiting;
    if (!state[k].compare_exchange_strong(expected, making)) return false;
    int now = made;
    try {
      room(k).make(data, k * lz4_block_builder::step, lz4_block_builder::step);
    } catch (...) {
      now = waiting;  // (left to the block's thread, which tells the failure)
    }
    {
      std::lock_guard l(m);
      state[k] = now;
    }
    cv.notify_all();
    return now == made;
  }
  const char* const data;
  const std::size_t count;
  std::unique_ptr<std::atomic<int>[]> state;
  lz4_block_builder::piece ring[ahead + 1];
  std::size_t posted = 0;  // steps below this were handed to the pool (the block's thread's)
  std::mutex m;
  std::condition_variable cv;
};

incoming_block::incoming_block(std::shared_ptr<image_instance> instance, std::shared_ptr<connection_op> connection,
                               std::unique_ptr<growing_block> file, std::size_t size, bool compress,
                               std::shared_ptr<compression_pool> pool)
    : instance_(std::move(instance)),
      connection_(std::move(connection)),
      file_(std::move(file)),
      size_(size),
      pool_(std::move(pool)) {
  if (!compress) return;
  try {
    lz4_ = std::make_unique<lz4_block_builder>(size);
    raw_ = false;
  } catch (...) {
    failed_ = true;  // written whole, compressed at the end
  }
}

incoming_block::~incoming_block() {
  dropped_ = true;
  {
    // Dropped (or done): the block's thread stops at once.
    std::lock_guard l(m_);
    ended_ = true;
    failed_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  stop_steps();
}

void incoming_block::stop_steps() {
  if (!steps_) return;
  auto& s = *steps_;
  for (std::size_t k = 0; k < s.count; ++k) {
    int expected = steps::waiting;
    s.state[k].compare_exchange_strong(expected, steps::given_up);
  }
  std::unique_lock l(s.m);
  s.cv.wait(l, [&] {
    for (std::size_t k = 0; k < s.count; ++k)
      if (s.state[k] == steps::making) return false;
    return true;
  });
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
  if (lz4_ && !take_steps(data, have)) return false;
  return write_new(data, have);
}

bool incoming_block::take_steps(const char* data, std::size_t have) {
  constexpr std::size_t step = lz4_block_builder::step;
  if (!steps_) steps_ = std::make_shared<steps>(data, size_ / step);
  auto& s = *steps_;
  const std::size_t arrived = std::min(have, size_) / step;  // whole steps that are there
  for (std::size_t k = lz4_->taken() / step; k < arrived && !dropped_; k = lz4_->taken() / step) {
    // The steps after this one that are there go to the pool, a few ahead.
    for (const std::size_t until = std::min(arrived, k + steps::ahead); pool_ && s.posted < until; ++s.posted) {
      if (s.posted <= k) continue;
      if (!pool_->post([shared = steps_, n = s.posted] { shared->make(n); })) break;
    }
    if (!s.make(k)) {
      std::unique_lock l(s.m);
      s.cv.wait(l, [&] { return s.state[k] != steps::making; });
      // (a step the pool could not make is made here, and tells why)
      if (s.state[k] == steps::waiting) {
        l.unlock();
        if (!s.make(k)) return false;
      }
    }
    lz4_->take(data, s.room(k), step);
    // While LZ4 makes more than it takes, the bytes are written as they
    // are (and LZ4 goes on: the whole block decides); else each step is
    // written as it is made.
    if (!raw_ && lz4_->size() > lz4_->taken()) {
      raw_ = true;
      written_ = 0;
    }
    if (!raw_ && !write_new(data, have)) return false;
  }
  return true;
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
  stop_steps();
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
