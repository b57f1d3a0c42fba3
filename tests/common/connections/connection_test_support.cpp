#include "connection_test_support.hpp"

#include <atomic>
#include <regex>
#include <sstream>

#include "platform/utf.hpp"
#include "tessel/common/trace_log.hpp"

namespace connection_test {

std::chrono::system_clock::time_point instant_clock::utc_now() {
  std::lock_guard<std::mutex> lk(m_);
  ++reads_;
  return wall_;
}

std::uint64_t instant_clock::tick_ms() {
  std::lock_guard<std::mutex> lk(m_);
  return tick_;
}

void instant_clock::sleep_ms(std::uint64_t ms) {
  std::lock_guard<std::mutex> lk(m_);
  sleeps_.push_back(ms);
  tick_ += ms;
  wall_ += std::chrono::milliseconds(ms);
}

bool instant_clock::wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, std::uint64_t deadline_tick,
                               const std::function<bool()>& pred) {
  {
    std::lock_guard<std::mutex> lk(m_);
    if (deadline_tick > tick_) {
      wall_ += std::chrono::milliseconds(deadline_tick - tick_);
      tick_ = deadline_tick;
    }
  }
  return pred();
}

std::vector<std::uint64_t> instant_clock::sleeps() const {
  std::lock_guard<std::mutex> lk(m_);
  return sleeps_;
}

int instant_clock::clock_reads() const {
  std::lock_guard<std::mutex> lk(m_);
  return reads_;
}

void instant_clock::shift_wall(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> lk(m_);
  wall_ += d;
}

namespace {
// Unique per capture: the trace log folds a message identical to the last.
std::string next_marker() {
  static std::atomic<int> n{0};
  return "--- captured log " + std::to_string(++n) + " ---";
}
}  // namespace

captured_log::captured_log(int level) {
  path_ = dir_ / "trace.log";
  marker_ = next_marker();
  tessel::trace_log_set_level(level);
  tessel::trace_log_set_file(platform::utf8_to_wide(path_.string()));
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"%S", marker_);
}

captured_log::~captured_log() {
  tessel::trace_log_set_file(L"");
  tessel::trace_log_set_level(2);
}

std::vector<std::string> captured_log::lines() const {
  std::istringstream in(velmor_test::read_file(path_));
  std::vector<std::string> out;
  std::string line;
  bool started = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find(marker_) != std::string::npos) {
      started = true;
      continue;
    }
    if (started) out.push_back(line);
  }
  return out;
}

int captured_log::count(const std::string& text) const {
  int n = 0;
  for (const auto& l : lines())
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

std::string captured_log::letters(const std::string& text) const {
  // The header ends with "|<letter>" before the message.
  static const std::regex letter_re(R"(\|([A-Z])\|)");
  std::string out;
  for (const auto& l : lines()) {
    if (l.find(text) == std::string::npos) continue;
    std::smatch m;
    if (std::regex_search(l, m, letter_re)) out += m[1].str();
  }
  return out;
}

void scripted_transport::open() {
  ++opens;
  if (!open_failures.empty()) {
    auto fail = open_failures.front();
    open_failures.erase(open_failures.begin());
    fail();
  }
  open_ = true;
}

void scripted_transport::close() {
  ++closes;
  open_ = false;
  if (close_failure) close_failure();
}

}  // namespace connection_test
