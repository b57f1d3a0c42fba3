// A clock on which sleeping moves the time on at once, for sequences whose
// waits are fixed (retries 5 and 10 s apart).
#pragma once
#include <vector>

#include "platform/clock.hpp"

namespace agent_test {

class stepping_clock final : public platform::clock {
 public:
  std::chrono::system_clock::time_point utc_now() override { return std::chrono::system_clock::time_point(now()); }
  std::uint64_t tick_ms() override { return ms; }
  void sleep_ms(std::uint64_t d) override {
    ms += d;
    sleeps.push_back(d);
  }
  bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, std::uint64_t deadline,
                  const std::function<bool()>& pred) override {
    if (deadline > ms) ms = deadline;
    return pred();
  }
  std::chrono::milliseconds now() const { return std::chrono::milliseconds(1700000000000ull + ms); }
  std::uint64_t ms = 0;
  std::vector<std::uint64_t> sleeps;
};

}  // namespace agent_test
