// Helpers of the connection tests: a clock whose sleeps pass at once (and are
// recorded), the trace log captured in a file, and a scripted transport.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <thrift/transport/TTransport.h>

#include "common/connections/retry_after.hpp"
#include "platform/clock.hpp"
#include "test_support.hpp"

namespace connection_test {

// Sleeps return at once and move the clock on by their length.
class instant_clock final : public platform::clock {
 public:
  std::chrono::system_clock::time_point utc_now() override;
  std::uint64_t tick_ms() override;
  void sleep_ms(std::uint64_t ms) override;
  bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, std::uint64_t deadline_tick,
                  const std::function<bool()>& pred) override;

  std::vector<std::uint64_t> sleeps() const;
  int clock_reads() const;
  // Moves the wall clock (not the ticks), as a clock set back or forward.
  void shift_wall(std::chrono::milliseconds d);

 private:
  mutable std::mutex m_;
  std::chrono::system_clock::time_point wall_{std::chrono::hours(24 * 365 * 56)};
  std::uint64_t tick_ = 1000;
  std::vector<std::uint64_t> sleeps_;
  int reads_ = 0;
};

// The trace log written to a fresh file at the given level while it lives.
class captured_log {
 public:
  explicit captured_log(int level);
  ~captured_log();
  // The lines written since construction. A message identical to the one
  // before it is folded by the trace log into "Last message repeated".
  std::vector<std::string> lines() const;
  // Messages that contain the text.
  int count(const std::string& text) const;
  // The level letters of the messages that contain the text, in order.
  std::string letters(const std::string& text) const;

 private:
  velmor_test::temp_dir dir_{"log"};
  std::filesystem::path path_;
  std::string marker_;
};

// A transport whose open can be made to fail; counts opens and closes.
class scripted_transport : public apache::thrift::transport::TTransport {
 public:
  bool isOpen() const override { return open_; }
  void open() override;
  void close() override;

  bool open_ = false;
  int opens = 0;
  int closes = 0;
  // Thrown by the next open calls, one each, before opening succeeds.
  std::vector<std::function<void()>> open_failures;
  // Thrown by close after closing.
  std::function<void()> close_failure;
};

// The connections in the client program's form for the life of the object.
struct client_program_form {
  client_program_form() { cloud::quill::set_client_program_connect(true); }
  ~client_program_form() { cloud::quill::set_client_program_connect(false); }
  client_program_form(const client_program_form&) = delete;
  client_program_form& operator=(const client_program_form&) = delete;
};

}  // namespace connection_test
