#include "idl/decoded_budget.hpp"

#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <mutex>

#include <algorithm>
#include <string>

#include <thrift/protocol/TProtocolException.h>

namespace cloud::quill {

using apache::thrift::protocol::TProtocolException;

read_memory_pool::read_memory_pool(std::int64_t ceiling, std::chrono::milliseconds wait)
    : ceiling_(ceiling), wait_(wait) {
#ifdef __GLIBC__
  // A block of a MiB or more (a decoded list's storage, a string's buffer)
  // comes from the system and goes back to it when freed. Left to itself the
  // allocator raises that threshold to each large block freed, and the next
  // blocks up to that size stay resident in the arenas of the threads that
  // read them once their messages are gone: what the process holds would no
  // longer follow what the pool lets the messages hold. And the threads
  // share a few arenas: one arena per thread of a crowd (up to eight per
  // processor) keeps what its connection left scattered in it long after
  // the crowd, where a few shared ones are filled again and trimmed.
  static std::once_flag fixed;
  std::call_once(fixed, [] {
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    ::mallopt(M_ARENA_MAX, 8);
  });
#endif
}

void read_memory_pool::take(std::int64_t bytes, bool holding) {
  std::unique_lock<std::mutex> lk(lock_);
  auto fits = [&] { return held_ + bytes <= ceiling_; };
  auto refuse = [] {
    throw TProtocolException(TProtocolException::SIZE_LIMIT, "the messages being read hold all the memory allowed");
  };
  if (bytes > ceiling_) refuse();
  if (!fits()) {
    // Holding room while waiting for more is worth it only while some other
    // holder goes on; when all of them wait, this one gives its room back.
    if (holding && waiting_ + 1 >= holders_) refuse();
    ++waiting_;
    const bool room = room_.wait_for(lk, wait_, fits);
    --waiting_;
    if (!room) refuse();
  }
  held_ += bytes;
  if (!holding) ++holders_;
}

void read_memory_pool::give(std::int64_t bytes, bool last) {
  {
    std::lock_guard<std::mutex> lk(lock_);
    held_ -= bytes;
    if (last) --holders_;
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
  if (meter_ && wire_.per_byte > 0) {
    const std::int64_t arrived = meter_->message_bytes_arrived();
    const std::int64_t beyond = used_ + bytes - wire_.per_byte * std::min<std::int64_t>(arrived, limit_);
    if (beyond > wire_.allowance)
      throw TProtocolException(TProtocolException::SIZE_LIMIT,
                               "the message decodes to " + std::to_string(used_ + bytes) + " bytes from " +
                                   std::to_string(arrived) + " sent, more than " + std::to_string(wire_.per_byte) +
                                   " times as much");
    if (shared_) {
      // What the bytes do not earn comes from the ports' one allowance, and
      // goes back to it as far as they come to earn it.
      const std::int64_t need = std::max<std::int64_t>(beyond, 0);
      if (need > drawn_) {
        if (!shared_->take(need - drawn_))
          throw TProtocolException(TProtocolException::SIZE_LIMIT,
                                   "the message decodes to " + std::to_string(used_ + bytes) + " bytes from " +
                                       std::to_string(arrived) +
                                       " sent, and the messages being read here hold all the allowance beyond " +
                                       std::to_string(wire_.per_byte) + " times what they carried");
        drawn_ = need;
      } else if (need < drawn_) {
        shared_->give(drawn_ - need);
        drawn_ = need;
      }
    }
  }
  const std::int64_t pooled = used_ + bytes - small_message;
  if (pool_ && pooled > taken_) {
    const std::int64_t need = std::max(pooled - taken_, std::min(grain, pool_->ceiling()));
    pool_->take(need, taken_ > 0);
    taken_ += need;
  }
  used_ += bytes;
}

void message_budget::release(std::int64_t bytes) {
  used_ = std::max<std::int64_t>(used_ - std::max<std::int64_t>(bytes, 0), 0);
  // What is unused past a grain goes back to the pool; a grain stays for
  // growth.
  const std::int64_t pooled = std::max<std::int64_t>(used_ - small_message, 0);
  if (pool_ && taken_ - pooled > grain) {
    const std::int64_t back = taken_ - pooled - grain;
    taken_ -= back;
    pool_->give(back, false);
  }
}

void message_budget::reset() {
  if (shared_ && drawn_ > 0) shared_->give(drawn_);
  drawn_ = 0;
  if (pool_ && taken_ > 0) pool_->give(taken_);
  taken_ = 0;
  used_ = 0;
}

}  // namespace cloud::quill
