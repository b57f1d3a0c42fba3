// The one clock of the system: UTC now, a monotonic tick count and waiting.
// Code never reads std::chrono clocks or sleeps directly; it goes through
// current_clock(), so tests can install a fake_clock and drive triggers,
// retries, polls and time-outs in milliseconds of real time.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace platform {

class clock {
 public:
  virtual ~clock() = default;
  // Wall time, UTC.
  virtual std::chrono::system_clock::time_point utc_now() = 0;
  // Milliseconds of a monotonic clock (GetTickCount64).
  virtual std::uint64_t tick_ms() = 0;
  // Blocks the calling thread for ms milliseconds of this clock.
  virtual void sleep_ms(std::uint64_t ms) = 0;
  // Waits on cv (with lk held) until pred() is true or tick_ms() reaches
  // deadline_tick. Returns pred(). Spurious wake-ups are handled here.
  virtual bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                          std::uint64_t deadline_tick, const std::function<bool()>& pred) = 0;

  // Convenience: wait for at most ms milliseconds.
  bool wait_for(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, std::uint64_t ms,
                const std::function<bool()>& pred) {
    return wait_until(lk, cv, tick_ms() + ms, pred);
  }
};

// The real clock of the machine. A test that runs a built program many
// times may cap its pauses with VELMOR_TEST_SLEEP_CAP_MS (milliseconds a
// sleep_ms lasts at most); waits and the tick count are left as they are.
class system_clock final : public clock {
 public:
  std::chrono::system_clock::time_point utc_now() override;
  std::uint64_t tick_ms() override;
  void sleep_ms(std::uint64_t ms) override;
  bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                  std::uint64_t deadline_tick, const std::function<bool()>& pred) override;
};

// A clock that moves only when a test advances it. Sleeps and waits block
// until the fake time reaches their deadline (or their predicate holds).
class fake_clock final : public clock {
 public:
  explicit fake_clock(std::chrono::system_clock::time_point start =
                          std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 56)));
  std::chrono::system_clock::time_point utc_now() override;
  std::uint64_t tick_ms() override;
  void sleep_ms(std::uint64_t ms) override;
  bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                  std::uint64_t deadline_tick, const std::function<bool()>& pred) override;

  // Moves time forward and wakes every sleeper and waiter whose deadline passed.
  void advance(std::chrono::milliseconds d);
  // Sets the wall time (a clock that jumps); the tick count does not move.
  void set_utc(std::chrono::system_clock::time_point t);
  // Number of threads blocked in sleep_ms or wait_until right now.
  int blocked() const;
  // Waits (for real, at most timeout) until at least n threads are blocked.
  bool wait_for_blocked(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Number of sleeps and waits begun since the clock was made. Unlike
  // blocked(), it tells a test that a thread has come back to wait again.
  std::uint64_t waits_started() const;
  // Waits (for real, at most timeout) until at least n sleeps or waits have begun.
  bool wait_for_waits_started(std::uint64_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // A sleep or wait blocked right now: the tick it began at and the tick
  // its time runs out (a wait may end earlier by its predicate).
  struct pending {
    std::uint64_t since = 0, until = 0;
  };
  // The sleeps and waits blocked right now, in the order they began. A
  // test reads how long a thread waits from here, however far time had
  // moved before it looked.
  std::vector<pending> pending_waits() const;

 private:
  // Registers a sleep or wait ending at the tick given (m_ held); its key.
  std::uint64_t begin_wait(std::uint64_t until);
  void end_wait(std::uint64_t key);
  mutable std::mutex m_;
  mutable std::condition_variable changed_;
  std::chrono::system_clock::time_point wall_;
  std::uint64_t tick_ = 1000;
  int blocked_ = 0;
  std::uint64_t started_ = 0;
  std::vector<std::pair<std::uint64_t, pending>> pending_;  // by key (the count of started waits)
};

// The clock in force for the process (the system clock unless a test set one).
clock& current_clock();
// Installs a clock (nullptr restores the system clock). The caller keeps
// ownership and must keep it alive while it is installed.
void set_clock(clock* c);

// RAII helper for tests.
class scoped_clock {
 public:
  explicit scoped_clock(clock& c) { set_clock(&c); }
  ~scoped_clock() { set_clock(nullptr); }
  scoped_clock(const scoped_clock&) = delete;
  scoped_clock& operator=(const scoped_clock&) = delete;
};

}  // namespace platform
