// Collects the trace lines written while it lives, for tests that check
// what the code logged. Lines go to the debugger output (no log file is set
// in tests), which this captures.
#pragma once
#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_env.hpp"
#include "tessel/common/trace_log.hpp"

namespace velmor_test {

class log_capture {
 public:
  explicit log_capture(int level = 4) : old_level_(tessel::trace_log_get_level()) {
    tessel::trace_log_set_level(level);
    old_sink_ = platform::set_debug_sink([this](const std::wstring& line) {
      std::function<void(const std::wstring&)> each;
      {
        std::lock_guard g(m_);
        lines_.push_back(line);
        each = each_;
      }
      if (each) each(line);
    });
  }
  ~log_capture() {
    platform::set_debug_sink(old_sink_);
    tessel::trace_log_set_level(old_level_);
  }
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;

  std::vector<std::wstring> lines() {
    std::lock_guard g(m_);
    return lines_;
  }
  std::size_t count(const std::wstring& text) {
    auto l = lines();
    return static_cast<std::size_t>(
        std::count_if(l.begin(), l.end(), [&](const std::wstring& s) { return s.find(text) != std::wstring::npos; }));
  }
  bool contains(const std::wstring& text) { return count(text) > 0; }
  // Runs f on each line from now on, in the thread that writes it, before
  // that thread goes on: a test may hold the code at a line it logs.
  void on_each_line(std::function<void(const std::wstring&)> f) {
    std::lock_guard g(m_);
    each_ = std::move(f);
  }
  // Waits (for real, a bounded time) until a line holds text.
  bool wait_for(const std::wstring& text) {
    for (int i = 0; i < 1000; ++i) {
      if (contains(text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  int old_level_;
  platform::debug_sink old_sink_;
  std::mutex m_;
  std::vector<std::wstring> lines_;
  std::function<void(const std::wstring&)> each_;
};

}  // namespace velmor_test
