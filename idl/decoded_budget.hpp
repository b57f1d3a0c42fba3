// What a message being read may make its reader hold: the memory of what has
// been decoded, charged as it is decoded, never what a peer announces.
//
// - message_budget: the memory one decoded message holds (strings as their
//   bytes arrive, each container element as it is appended), refused past a
//   limit. What is charged is what the allocator hands out: a list's storage
//   by its capacity, a set's or map's node with its links, a string's buffer
//   by its capacity, each with the allocator's own header and rounding; and
//   while a list or a string grows, its old storage and the new one at once.
//   On a listener the message stays charged until its call has been answered
//   (the call's arguments live that long);
// - read_memory_pool: the memory held by the messages of all connections of
//   one listener (or of several), with a ceiling; a message that would pass
//   it waits for room a while and is refused when none comes, at once when
//   every other message holding room waits too. The first small_message
//   bytes of a message are its connection's own, like its buffers, so that a
//   short call (a ping) is never kept waiting by a crowd that fills the pool.
//
// The generated readers call decoded_budget_of and grow_decoded (they are
// rewritten at build time by grow_as_read.py), so a list grows element by
// element as the elements arrive instead of being sized from its header.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <thrift/protocol/TProtocol.h>

#include "idl/message_boundary.hpp"

namespace cloud::quill {

// Decoded bytes one message may make its reader hold.
inline constexpr std::int64_t max_message_memory = std::int64_t{1} << 30;

class read_memory_pool {
 public:
  // The process's large blocks are given back to the system when freed from
  // then on (see the constructor).
  explicit read_memory_pool(std::int64_t ceiling, std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Takes bytes from the pool for a message (`holding`: one that holds some
  // already), waiting for room while the ceiling would be passed; throws
  // TProtocolException SIZE_LIMIT when no room came in time, when none can
  // come (more than the ceiling itself), or when every other holder waits
  // for room too (none of them would give any back before its own wait ran
  // out).
  void take(std::int64_t bytes, bool holding = false);
  // `last`: the message holds nothing more.
  void give(std::int64_t bytes, bool last = true);
  std::int64_t held() const;
  std::int64_t ceiling() const { return ceiling_; }

 private:
  const std::int64_t ceiling_;
  const std::chrono::milliseconds wait_;
  mutable std::mutex lock_;
  std::condition_variable room_;
  std::int64_t held_ = 0;
  int holders_ = 0;
  int waiting_ = 0;
};

// What the allocator hands out for a block of `bytes`: its header, rounded to
// its grain, never less than its smallest block.
constexpr std::int64_t heap_block(std::int64_t bytes) {
  return bytes <= 0 ? 0 : std::max<std::int64_t>(32, (bytes + 8 + 15) / 16 * 16);
}
// The buffer of a string of that capacity (none within the string itself).
constexpr std::int64_t string_block(std::size_t capacity) {
  return capacity <= 15 ? 0 : heap_block(static_cast<std::int64_t>(capacity) + 1);
}

// A quarter of the machine's memory.
std::int64_t default_read_memory_ceiling();

// On a port without login what one message decodes to stays within a
// multiple of the bytes of it that have arrived, beside an allowance: a
// peer makes the reader hold no more than a few times what it sent. The
// allowance is one budget for all the messages being read on the ports
// that share it (`shared`), of which one message may hold `allowance`: a
// crowd of connections holds a few times what they all sent, not the
// allowance as many times as they are.
struct wire_bound {
  std::int64_t per_byte = 0;  // 0: no bound
  std::int64_t allowance = 0;
  std::int64_t shared = 0;
};
inline constexpr wire_bound plain_port_wire_bound{8, std::int64_t{1} << 20, std::int64_t{16} << 20};

// The allowance that the messages being read on some ports share.
class shared_allowance {
 public:
  explicit shared_allowance(std::int64_t total) : left_(total) {}
  // False when less is left.
  bool take(std::int64_t bytes) {
    std::int64_t left = left_.load();
    while (left >= bytes)
      if (left_.compare_exchange_weak(left, left - bytes)) return true;
    return false;
  }
  void give(std::int64_t bytes) { left_ += bytes; }
  std::int64_t left() const { return left_; }

 private:
  std::atomic<std::int64_t> left_;
};

class message_budget {
 public:
  explicit message_budget(std::int64_t limit = max_message_memory, std::shared_ptr<read_memory_pool> pool = nullptr)
      : limit_(limit), pool_(std::move(pool)) {}
  ~message_budget() { reset(); }
  message_budget(const message_budget&) = delete;
  message_budget& operator=(const message_budget&) = delete;

  // Bytes of a message that are not taken from the pool.
  static constexpr std::int64_t small_message = 16 * 1024;

  // Throws TProtocolException SIZE_LIMIT past the limit (or the pool's
  // ceiling); nothing is charged then.
  void charge(std::int64_t bytes);
  // Memory charged before that the message no longer holds (a list's or a
  // string's storage that a larger one replaced).
  void release(std::int64_t bytes);
  // The message is done with: everything charged goes back to the pool.
  // At a message's end unless held: on a listener the charge stays until
  // the call has been answered, and then reset() gives it back.
  void end_of_message() {
    if (!hold_) reset();
  }
  void reset();
  void hold_past_message_end(bool hold) { hold_ = hold; }
  // From now on a charge that would take what the message holds past the
  // bound of the bytes the meter has seen arrive is refused (TProtocolException
  // SIZE_LIMIT). The meter is kept alive by its owner pointer. What the
  // message holds beyond the multiple of its bytes is drawn from `shared`
  // (when given) while it holds it.
  void bound_by_wire(std::shared_ptr<const wire_meter> meter, wire_bound bound,
                     std::shared_ptr<shared_allowance> shared = nullptr) {
    meter_ = std::move(meter);
    wire_ = bound;
    shared_ = std::move(shared);
  }
  std::int64_t used() const { return used_; }

 private:
  // Taken from the pool in grains, so that small elements do not each lock it.
  static constexpr std::int64_t grain = 1 << 20;
  const std::int64_t limit_;
  std::shared_ptr<read_memory_pool> pool_;
  std::shared_ptr<const wire_meter> meter_;
  wire_bound wire_;
  std::shared_ptr<shared_allowance> shared_;
  std::int64_t drawn_ = 0;  // from shared_
  std::int64_t used_ = 0;
  std::int64_t taken_ = 0;
  bool hold_ = false;
};

// Implemented by the protocols that carry a message budget.
class budgeted_protocol {
 public:
  virtual message_budget& decoded_budget() = 0;

 protected:
  ~budgeted_protocol() = default;
};

inline message_budget* decoded_budget_of(apache::thrift::protocol::TProtocol* protocol) {
  auto* owner = dynamic_cast<budgeted_protocol*>(protocol);
  return owner ? &owner->decoded_budget() : nullptr;
}

// Per element of a set or a map: the links of its node beside the value.
inline constexpr std::int64_t tree_node_overhead = 32;

// Appends an element to a list being read. When the storage is full it is
// doubled: the new storage is charged whole before it is made (the old one is
// still there while the elements move into it), and the old one is released
// once it is gone.
template <class T, class A>
void grow_decoded(message_budget* budget, std::vector<T, A>& list) {
  if (list.size() == list.capacity()) {
    const std::size_t more = std::max<std::size_t>(list.capacity(), 4);
    const auto old_storage = heap_block(static_cast<std::int64_t>(list.capacity() * sizeof(T)));
    if (budget) budget->charge(heap_block(static_cast<std::int64_t>((list.capacity() + more) * sizeof(T))));
    list.reserve(list.capacity() + more);
    if (budget) budget->release(old_storage);
  }
  list.emplace_back();
}

template <class K, class C, class A>
void grow_decoded(message_budget* budget, std::set<K, C, A>&) {
  if (budget) budget->charge(heap_block(static_cast<std::int64_t>(sizeof(K)) + tree_node_overhead));
}

template <class K, class V, class C, class A>
void grow_decoded(message_budget* budget, std::map<K, V, C, A>&) {
  if (budget) budget->charge(heap_block(static_cast<std::int64_t>(sizeof(std::pair<const K, V>)) + tree_node_overhead));
}

}  // namespace cloud::quill
