#include "server/image_store/compression_pool.hpp"

#include <algorithm>
#include <system_error>

namespace server {

compression_pool::compression_pool(std::size_t threads) : most_(std::max<std::size_t>(1, threads)) {}

compression_pool::~compression_pool() {
  {
    std::lock_guard l(m_);
    ending_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

std::size_t compression_pool::threads_for_this_machine() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 8);
}

bool compression_pool::post(std::function<void()> task) {
  std::unique_lock l(m_);
  if (ending_) return false;
  // A thread more while every one is busy, up to the pool's size.
  if (idle_ <= tasks_.size() && threads_.size() < most_) {
    try {
      threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      if (threads_.empty()) return false;
    }
  }
  tasks_.push_back(std::move(task));
  l.unlock();
  cv_.notify_one();
  return true;
}

void compression_pool::run() {
  std::unique_lock l(m_);
  for (;;) {
    ++idle_;
    cv_.wait(l, [&] { return ending_ || !tasks_.empty(); });
    --idle_;
    if (tasks_.empty()) return;  // ending, and nothing left
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    l.unlock();
    task();
    l.lock();
  }
}

}  // namespace server
