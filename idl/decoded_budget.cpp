#include "idl/decoded_budget.hpp"

#include <unistd.h>

#include <thrift/protocol/TProtocolException.h>

namespace cloud::quill {

using apache::thrift::protocol::TProtocolException;

void read_memory_pool::take(std::int64_t bytes) {
  std::unique_lock<std::mutex> lk(lock_);
  auto fits = [&] { return held_ + bytes <= ceiling_; };
  if (bytes > ceiling_ || !room_.wait_for(lk, wait_, fits))
    throw TProtocolException(TProtocolException::SIZE_LIMIT, "the messages being read hold all the memory allowed");
  held_ += bytes;
}

void read_memory_pool::give(std::int64_t bytes) {
  {
    std::lock_guard<std::mutex> lk(lock_);
    held_ -= bytes;
  }
  room_.notify_all();
}

std::int64_t read_memory_pool::held() const {
  std::lock_guard<std::mutex> lk(lock_);
  return held_;
}

std::int64_t default_read_memory_ceiling() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return max_message_memory;
  return std::max<std::int64_t>(static_cast<std::int64_t>(pages) * page / 4, 64 << 20);
}

void message_budget::charge(std::int64_t bytes) {
  if (bytes < 0 || bytes > limit_ - used_)
    throw TProtocolException(TProtocolException::SIZE_LIMIT, "the message needs more memory than one message may hold");
  if (pool_ && used_ + bytes > taken_) {
    const std::int64_t need = std::max(used_ + bytes - taken_, std::min(grain, pool_->ceiling()));
    pool_->take(need);
    taken_ += need;
  }
  used_ += bytes;
}

void message_budget::reset() {
  if (pool_ && taken_ > 0) pool_->give(taken_);
  taken_ = 0;
  used_ = 0;
}

}  // namespace cloud::quill
