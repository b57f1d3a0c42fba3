// A fake clock set to a UTC time, installed for the scope of a test.
#pragma once
#include <boost/date_time/posix_time/posix_time.hpp>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/clock.hpp"

namespace velmor_test {

inline boost::posix_time::ptime at(const char* text) { return boost::posix_time::time_from_string(text); }

inline std::chrono::system_clock::time_point to_time_point(boost::posix_time::ptime t) {
  auto us = (t - boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1))).total_microseconds();
  return std::chrono::system_clock::time_point(std::chrono::microseconds(us));
}

class fake_time {
 public:
  explicit fake_time(const char* start = "2024-04-10 09:00:00") : clock(to_time_point(at(start))), use(clock) {}
  // Moves the wall time only: the tick count stays.
  void set(const char* text) { clock.set_utc(to_time_point(at(text))); }
  void advance(boost::posix_time::time_duration d) {
    clock.advance(std::chrono::milliseconds(d.total_milliseconds()));
  }

  platform::fake_clock clock;

 private:
  platform::scoped_clock use;
};

// Moves a fake clock by a second whenever a thread sleeps or waits on it,
// for as long as it lives: for code whose fixed pauses are not what a test
// is about. The real time between two such moves is `tick` (longer where a
// peer in another process works in real time during the pauses).
class clock_driver {
 public:
  explicit clock_driver(fake_time& time, std::chrono::milliseconds tick = std::chrono::milliseconds(1))
      : thread_([this, &time, tick] {
          while (!stop_) {
            if (time.clock.blocked()) time.clock.advance(std::chrono::seconds(1));
            std::this_thread::sleep_for(tick);
          }
        }) {}
  ~clock_driver() {
    stop_ = true;
    thread_.join();
  }
  clock_driver(const clock_driver&) = delete;
  clock_driver& operator=(const clock_driver&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace velmor_test
