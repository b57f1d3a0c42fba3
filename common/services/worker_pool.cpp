#include "common/services/worker_pool.hpp"

#include <thrift/TOutput.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>

#include "platform/clock.hpp"
#include "tessel/common/trace_log.hpp"

namespace cloud::quill {

void worker_pool::task::run() {
  if (current != state::executing) return;
  work_->run();
  current = state::complete;
}

void worker_pool::connection_ended() { std::lock_guard<std::recursive_mutex> g(handoff_lock_); }

void pooled_server::onClientDisconnected(apache::thrift::server::TConnectedClient* client) {
  // Waits for a worker still giving up its reference (worker_pool).
  if (auto pool = std::dynamic_pointer_cast<worker_pool>(getThreadManager())) pool->connection_ended();
  TThreadPoolServer::onClientDisconnected(client);
}

worker_pool::worker_pool(std::uint64_t idle_ms, std::uint64_t excess_idle_ms)
    : idle_ms_(idle_ms), excess_idle_ms_(std::min(excess_idle_ms, idle_ms)) {}

worker_pool::~worker_pool() { shutdown(); }

void worker_pool::stop() {
  // One listener's serve loop ended; the others still hand work here.
}

void worker_pool::shutdown() {
  std::map<std::thread::id, std::thread> threads;
  std::deque<std::thread> retired;
  {
    std::lock_guard<std::mutex> lk(lock_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  // Workers leave the map only by retiring, which moves them to retired_;
  // wait until every one has done either.
  for (;;) {
    std::unique_lock<std::mutex> lk(lock_);
    threads.swap(threads_);
    retired.swap(retired_);
    lk.unlock();
    if (threads.empty() && retired.empty()) break;
    for (auto& [id, t] : threads)
      if (t.joinable() && id != std::this_thread::get_id()) t.join();
    for (auto& t : retired)
      if (t.joinable()) t.join();
    threads.clear();
    retired.clear();
  }
}

size_t worker_pool::idleWorkerCount() const {
  std::lock_guard<std::mutex> lk(lock_);
  return threads_.size() - static_cast<size_t>(busy_);
}

size_t worker_pool::workerCount() const {
  std::lock_guard<std::mutex> lk(lock_);
  return static_cast<size_t>(busy_);
}

size_t worker_pool::pendingTaskCount() const {
  std::lock_guard<std::mutex> lk(lock_);
  auto n = static_cast<std::int64_t>(busy_) + static_cast<std::int64_t>(queue_.size()) -
           static_cast<std::int64_t>(threads_.size());
  return n < 0 ? 0 : static_cast<size_t>(n);
}

size_t worker_pool::totalTaskCount() const {
  std::lock_guard<std::mutex> lk(lock_);
  return static_cast<size_t>(busy_) + queue_.size();
}

size_t worker_pool::thread_count() const {
  std::lock_guard<std::mutex> lk(lock_);
  return threads_.size();
}

void worker_pool::reap_retired() {
  // Under lock_: a retired worker has already given the lock back for good.
  for (auto& t : retired_)
    if (t.joinable()) t.join();
  retired_.clear();
}

std::thread worker_pool::make_thread(std::function<void()> body) { return std::thread(std::move(body)); }

void worker_pool::add(std::shared_ptr<Runnable> work, int64_t, int64_t expiration) {
  std::int64_t expiry =
      expiration > 0 ? static_cast<std::int64_t>(platform::current_clock().tick_ms()) + expiration : 0;
  std::shared_ptr<task> refused;
  std::string why;
  {
    std::lock_guard<std::mutex> lk(lock_);
    if (stopping_) return;
    reap_retired();
    auto next = std::make_shared<task>(std::move(work), expiry);
    queue_.push_back(next);
    if (static_cast<size_t>(busy_) + queue_.size() > threads_.size()) {
      try {
        std::thread t = make_thread([this] { worker_loop(); });
        auto id = t.get_id();
        threads_.emplace(id, std::move(t));
      } catch (const std::system_error& e) {
        // No thread to be had: the connection is not kept waiting for one.
        // Under the lock no worker took it, so it is still the last task.
        queue_.pop_back();
        refused = std::move(next);
        why = e.what();
      }
    } else {
      wake_.notify_one();
    }
  }
  if (refused) {
    tessel::trace_log(1, L"No thread for a connection (%S); it is closed.", why.c_str());
    refused.reset();  // the last hold on the connection but the caller's
  }
}

void worker_pool::worker_loop() {
  for (;;) {
    std::shared_ptr<task> next;
    {
      std::unique_lock<std::mutex> lk(lock_);
      while (!stopping_ && queue_.empty()) {
        const bool excess = threads_.size() > kept_workers;
        bool woken = platform::current_clock().wait_for(lk, wake_, excess ? excess_idle_ms_ : idle_ms_,
                                                        [this] { return stopping_ || !queue_.empty(); });
        // (the others that were in excess retired meanwhile: this one is kept)
        if (!woken && excess && threads_.size() <= kept_workers) continue;
        if (!woken) {
          // Idle for the whole time-out: retire, joining the workers that
          // retired before (this one is joined by the next, or at shutdown).
          std::deque<std::thread> earlier;
          earlier.swap(retired_);
          auto self = threads_.find(std::this_thread::get_id());
          if (self != threads_.end()) {
            retired_.push_back(std::move(self->second));
            threads_.erase(self);
          }
          const bool last_of_crowd = threads_.size() == kept_workers;
          lk.unlock();
          for (auto& t : earlier)
            if (t.joinable()) t.join();
#ifdef __GLIBC__
          if (last_of_crowd) ::malloc_trim(0);
#endif
          return;
        }
      }
      if (stopping_) return;
      next = queue_.front();
      queue_.pop_front();
      ++busy_;
    }
    if (next->expiry != 0 &&
        next->expiry < static_cast<std::int64_t>(platform::current_clock().tick_ms()))
      next->current = task::state::timed_out;
    else
      next->current = task::state::executing;
    try {
      next->run();
    } catch (const std::exception& e) {
      apache::thrift::GlobalOutput.printf("[ERROR] task->run() raised an exception: %s", e.what());
    } catch (...) {
      apache::thrift::GlobalOutput.printf("[ERROR] task->run() raised an unknown exception");
    }
    {
      // The connection may be deleted by the listener's thread, inside the
      // RPC library, once it gives up the last reference; that deletion
      // passes handoff_lock_ first (connection_ended), so the run and the
      // release of this reference come before it.
      std::lock_guard<std::recursive_mutex> g(handoff_lock_);
      next.reset();
    }
    std::lock_guard<std::mutex> lk(lock_);
    --busy_;
  }
}

}  // namespace cloud::quill
