// What a served connection is doing, as its socket tells it: what a
// listener that holds its bound of connections asks them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace cloud::quill {

// What a served connection is doing, as its socket tells it (from its own
// thread) and its listener reads it (from another): waiting for its peer's
// next message, reading one, or answering one. A listener that holds its
// bound of connections asks which of them wait on their peers: a connection
// idle for a second, reading a message whose next bytes it has awaited for
// a second, or reading one slower than a minimum rate, gives way to a peer
// of another network before one that is getting somewhere.
class connection_activity {
 public:
  // Below this a message that has taken two seconds so far is slow.
  static constexpr std::int64_t minimum_rate = 16 * 1024;  // bytes a second

  connection_activity() { idle(); }
  // Bytes of a message have arrived (the first ones begin it).
  void arrived(std::int64_t bytes) {
    const std::int64_t now = now_ms();
    if (state_.load(std::memory_order_relaxed) != reading) {
      bytes_.store(0, std::memory_order_relaxed);
      since_.store(now, std::memory_order_relaxed);
      state_.store(reading, std::memory_order_relaxed);
    }
    bytes_.fetch_add(bytes, std::memory_order_relaxed);
    last_.store(now, std::memory_order_relaxed);
  }
  // The message has been read whole: its call is being answered.
  void answering() { state_.store(answering_call, std::memory_order_relaxed); }
  // The connection waits for the next message.
  void idle() {
    since_.store(now_ms(), std::memory_order_relaxed);
    state_.store(waiting, std::memory_order_relaxed);
  }
  // Whether it waits on its peer: idle for a second, reading a message and
  // awaiting its next bytes for a second, or reading one for two seconds at
  // less than the minimum rate.
  bool slow() const {
    const std::int64_t now = now_ms();
    const std::int64_t elapsed = now - since_.load(std::memory_order_relaxed);
    switch (state_.load(std::memory_order_relaxed)) {
      case waiting:
        return elapsed >= 1000;
      case reading:
        return now - last_.load(std::memory_order_relaxed) >= 1000 ||
               (elapsed >= 2000 && bytes_.load(std::memory_order_relaxed) * 1000 < minimum_rate * elapsed);
      default:
        return false;
    }
  }

 private:
  enum state : int { waiting, reading, answering_call };
  static std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  std::atomic<int> state_{waiting};
  std::atomic<std::int64_t> since_{0};  // of the state
  std::atomic<std::int64_t> last_{0};   // the last bytes' arrival
  std::atomic<std::int64_t> bytes_{0};  // of the message being read
};

// A socket that tells a connection_activity what it does.
class activity_source {
 public:
  virtual std::shared_ptr<const connection_activity> activity() const = 0;

 protected:
  ~activity_source() = default;
};

}  // namespace cloud::quill
