// A clock on which sleeping moves the time on at once, for sequences whose
// waits are fixed (retries 5 and 10 s apart).
#pragma once
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/clock.hpp"

namespace agent_test {

class stepping_clock : public platform::clock {
 public:
  std::chrono::system_clock::time_point utc_now() override { return std::chrono::system_clock::time_point(now()); }
  std::uint64_t tick_ms() override { return ms; }
  void sleep_ms(std::uint64_t d) override {
    ms += d;
    sleeps.push_back(d);
  }
  // Waits (for real) for the predicate: only sleeps move this clock, so a
  // child process waited for is never timed out by it.
  bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, std::uint64_t,
                  const std::function<bool()>& pred) override {
    while (!pred()) cv.wait_for(lk, std::chrono::milliseconds(5));
    return true;
  }
  std::chrono::milliseconds now() const { return std::chrono::milliseconds(1700000000000ull + ms); }
  std::uint64_t ms = 0;
  std::vector<std::uint64_t> sleeps;
};

}  // namespace agent_test
