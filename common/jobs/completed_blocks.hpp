// What the disk workers of a replication pass (the client's and the
// server's snapshot copy) share in accounting written blocks: finished
// blocks wait in an ordered list until every block before them is written,
// so that the resume offset only ever covers a gap-free prefix of the disk;
// and the status saves the workers ask for are coalesced, so that a save
// that began after a worker's change covers it and a second one is left out.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <iterator>
#include <list>
#include <mutex>

namespace common {

// Puts the block into the list after the last block whose position is not
// beyond its own (found from the end, where blocks read in order arrive);
// equal positions keep their arrival order.
template <class Block, class Position>
void insert_in_order(std::deque<Block>& list, const Block& block, Position position) {
  auto at = list.end();
  while (at != list.begin() && position(*std::prev(at)) > position(block)) --at;
  list.insert(at, block);
}

// Retires finished blocks from the front of `completed` (ordered by
// position) while no block failed and the front block ends before the first
// block still in flight begins; `retire` is called for each, in order, to
// move the disk's offset and counters. True when at least one retired.
template <class Block, class Position, class Length, class Retire>
bool retire_completed_prefix(std::deque<Block>& completed, const std::list<Block>& in_flight, bool failed,
                             Position position, Length length, Retire retire) {
  bool moved = false;
  while (!completed.empty() && !failed) {
    Block front = completed.front();
    if (!in_flight.empty() && position(front) + length(front) >= position(in_flight.front())) break;
    completed.pop_front();
    retire(front);
    moved = true;
  }
  return moved;
}

// Status saves asked for by several workers: a save asked for while another
// runs waits for it, and is left out when a save that began after the ask
// already ended.
class save_coalescer {
 public:
  template <class Save>
  void save(Save&& run) {
    const std::uint64_t mine = ++asked_;
    std::lock_guard<std::mutex> g(mutex_);
    if (covered_ >= mine) return;
    const std::uint64_t covering = asked_.load();
    run();
    covered_ = covering;
  }

 private:
  std::atomic<std::uint64_t> asked_{0};
  std::mutex mutex_;
  std::uint64_t covered_ = 0;
};

}  // namespace common
