#include "platform/clock.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

namespace platform {

std::chrono::system_clock::time_point system_clock::utc_now() {
  return std::chrono::system_clock::now();
}

std::uint64_t system_clock::tick_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void system_clock::sleep_ms(std::uint64_t ms) {
  static const std::uint64_t cap = [] {
    const char* text = std::getenv("VELMOR_TEST_SLEEP_CAP_MS");
    return text && *text ? std::strtoull(text, nullptr, 10) : ~std::uint64_t{0};
  }();
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, cap)));
}

bool system_clock::wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                              std::uint64_t deadline_tick, const std::function<bool()>& pred) {
  for (;;) {
    if (pred()) return true;
    std::uint64_t now = tick_ms();
    if (now >= deadline_tick) return pred();
    cv.wait_for(lk, std::chrono::milliseconds(deadline_tick - now));
  }
}

fake_clock::fake_clock(std::chrono::system_clock::time_point start) : wall_(start) {}

std::chrono::system_clock::time_point fake_clock::utc_now() {
  std::lock_guard g(m_);
  return wall_;
}

std::uint64_t fake_clock::tick_ms() {
  std::lock_guard g(m_);
  return tick_;
}

std::uint64_t fake_clock::begin_wait(std::uint64_t until) {
  ++blocked_;
  const std::uint64_t key = ++started_;
  pending_.push_back({key, pending{tick_, until}});
  return key;
}

void fake_clock::end_wait(std::uint64_t key) {
  --blocked_;
  for (auto i = pending_.begin(); i != pending_.end(); ++i)
    if (i->first == key) {
      pending_.erase(i);
      break;
    }
}

void fake_clock::sleep_ms(std::uint64_t ms) {
  std::unique_lock g(m_);
  std::uint64_t deadline = tick_ + ms;
  const auto key = begin_wait(deadline);
  changed_.notify_all();
  changed_.wait(g, [&] { return tick_ >= deadline; });
  end_wait(key);
}

bool fake_clock::wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                            std::uint64_t deadline_tick, const std::function<bool()>& pred) {
  std::uint64_t key;
  {
    std::lock_guard g(m_);
    key = begin_wait(deadline_tick);
  }
  changed_.notify_all();
  bool result = false;
  for (;;) {
    if (pred()) {
      result = true;
      break;
    }
    if (tick_ms() >= deadline_tick) {
      result = pred();
      break;
    }
    // The caller's condition variable is notified by the caller's own code;
    // time moves only through advance(), which cannot reach cv, so poll the
    // fake time with a short real wait.
    cv.wait_for(lk, std::chrono::milliseconds(1));
  }
  {
    std::lock_guard g(m_);
    end_wait(key);
  }
  changed_.notify_all();
  return result;
}

void fake_clock::advance(std::chrono::milliseconds d) {
  std::lock_guard g(m_);
  tick_ += static_cast<std::uint64_t>(d.count());
  wall_ += d;
  changed_.notify_all();
}

void fake_clock::set_utc(std::chrono::system_clock::time_point t) {
  std::lock_guard g(m_);
  wall_ = t;
  changed_.notify_all();
}

int fake_clock::blocked() const {
  std::lock_guard g(m_);
  return blocked_;
}

bool fake_clock::wait_for_blocked(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock g(m_);
  return changed_.wait_for(g, timeout, [&] { return blocked_ >= n; });
}

std::uint64_t fake_clock::waits_started() const {
  std::lock_guard g(m_);
  return started_;
}

bool fake_clock::wait_for_waits_started(std::uint64_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock g(m_);
  return changed_.wait_for(g, timeout, [&] { return started_ >= n; });
}

std::vector<fake_clock::pending> fake_clock::pending_waits() const {
  std::lock_guard g(m_);
  std::vector<pending> out;
  for (const auto& [key, p] : pending_) out.push_back(p);
  return out;
}

namespace {
system_clock the_system_clock;
std::atomic<clock*> installed{nullptr};
}  // namespace

clock& current_clock() {
  clock* c = installed.load(std::memory_order_acquire);
  return c ? *c : the_system_clock;
}

void set_clock(clock* c) { installed.store(c, std::memory_order_release); }

}  // namespace platform
