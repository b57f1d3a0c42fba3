// What a message being read may make its reader hold: the memory of what has
// been decoded, charged as it is decoded, never what a peer announces.
//
// - message_budget: the decoded bytes of one message (strings as their bytes
//   arrive, each container element as it is appended), refused past a limit;
// - read_memory_pool: the memory held by the messages being read over all
//   connections of one listener, with a ceiling; a message that would pass it
//   waits for room a while and is refused when none comes.
//
// The generated readers call decoded_budget_of and grow_decoded (they are
// rewritten at build time by grow_as_read.py), so a list grows element by
// element as the elements arrive instead of being sized from its header.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <thrift/protocol/TProtocol.h>

namespace cloud::quill {

// Decoded bytes one message may make its reader hold.
inline constexpr std::int64_t max_message_memory = std::int64_t{1} << 30;

class read_memory_pool {
 public:
  explicit read_memory_pool(std::int64_t ceiling, std::chrono::milliseconds wait = std::chrono::seconds(10))
      : ceiling_(ceiling), wait_(wait) {}
  // Takes bytes from the pool, waiting for room while the ceiling would be
  // passed; throws TProtocolException SIZE_LIMIT when no room came in time
  // (or can never come: more than the ceiling itself).
  void take(std::int64_t bytes);
  void give(std::int64_t bytes);
  std::int64_t held() const;
  std::int64_t ceiling() const { return ceiling_; }

 private:
  const std::int64_t ceiling_;
  const std::chrono::milliseconds wait_;
  mutable std::mutex lock_;
  std::condition_variable room_;
  std::int64_t held_ = 0;
};

// A quarter of the machine's memory.
std::int64_t default_read_memory_ceiling();

class message_budget {
 public:
  explicit message_budget(std::int64_t limit = max_message_memory, std::shared_ptr<read_memory_pool> pool = nullptr)
      : limit_(limit), pool_(std::move(pool)) {}
  ~message_budget() { reset(); }
  message_budget(const message_budget&) = delete;
  message_budget& operator=(const message_budget&) = delete;

  // Throws TProtocolException SIZE_LIMIT past the limit (or the pool's
  // ceiling); nothing is charged then.
  void charge(std::int64_t bytes);
  // The message is done with: everything charged goes back to the pool.
  void reset();
  std::int64_t used() const { return used_; }

 private:
  // Taken from the pool in grains, so that small elements do not each lock it.
  static constexpr std::int64_t grain = 1 << 20;
  const std::int64_t limit_;
  std::shared_ptr<read_memory_pool> pool_;
  std::int64_t used_ = 0;
  std::int64_t taken_ = 0;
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

// Per element of a set or a map: its node beside the value.
inline constexpr std::int64_t tree_node_overhead = 32;

template <class T, class A>
void grow_decoded(message_budget* budget, std::vector<T, A>& list) {
  if (list.size() == list.capacity()) {
    const std::size_t more = std::max<std::size_t>(list.capacity(), 4);
    if (budget) budget->charge(static_cast<std::int64_t>(more * sizeof(T)));
    list.reserve(list.capacity() + more);
  }
  list.emplace_back();
}

template <class K, class C, class A>
void grow_decoded(message_budget* budget, std::set<K, C, A>&) {
  if (budget) budget->charge(static_cast<std::int64_t>(sizeof(K)) + tree_node_overhead);
}

template <class K, class V, class C, class A>
void grow_decoded(message_budget* budget, std::map<K, V, C, A>&) {
  if (budget) budget->charge(static_cast<std::int64_t>(sizeof(std::pair<const K, V>)) + tree_node_overhead);
}

}  // namespace cloud::quill
