#include "common/services/connection_watch.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace cloud::quill {

namespace {

using clock = std::chrono::steady_clock;

class watcher {
 public:
  // Made once and never destroyed. Its thread runs while there is something
  // to watch and a second after, so that an idle process keeps no thread of
  // it (a process that forks then has none in its child).
  static watcher& get() {
    static watcher* w = new watcher;
    return *w;
  }

  std::shared_ptr<void> arm(int fd, std::chrono::milliseconds within) {
    if (within.count() <= 0 || fd < 0) return {};
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return {};
    std::uint64_t id;
    {
      std::lock_guard lk(m_);
      id = next_++;
      watched_[id] = {copy, clock::now() + within};
      if (!running_) {
        try {
          std::thread([this] { loop(); }).detach();
          running_ = true;
        } catch (const std::system_error&) {
          watched_.erase(id);
          ::close(copy);
          return {};
        }
      }
    }
    cv_.notify_one();
    return std::shared_ptr<void>(nullptr, [this, id](void*) { disarm(id); });
  }

 private:
  struct entry {
    int fd;
    clock::time_point deadline;
  };

  watcher() = default;

  void disarm(std::uint64_t id) {
    int fd = -1;
    {
      std::lock_guard lk(m_);
      auto it = watched_.find(id);
      if (it == watched_.end()) return;
      fd = it->second.fd;
      watched_.erase(it);
    }
    ::close(fd);
  }

  void loop() {
    std::unique_lock lk(m_);
    for (;;) {
      clock::time_point next = clock::now() + std::chrono::seconds(1);
      const clock::time_point now = clock::now();
      for (auto& [id, e] : watched_) {
        if (e.deadline <= now) {
          // Cut once; the ticket's owner closes the duplicate.
          ::shutdown(e.fd, SHUT_RDWR);
          e.deadline = clock::time_point::max();
        } else if (e.deadline < next) {
          next = e.deadline;
        }
      }
      if (watched_.empty()) {
        cv_.wait_for(lk, std::chrono::seconds(1), [this] { return !watched_.empty(); });
        if (watched_.empty()) {
          running_ = false;
          return;
        }
        continue;
      }
      cv_.wait_until(lk, next);
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::uint64_t, entry> watched_;
  std::uint64_t next_ = 1;
  bool running_ = false;
};

}  // namespace

std::shared_ptr<void> connection_watch::arm(int fd, std::chrono::milliseconds within) {
  return watcher::get().arm(fd, within);
}

}  // namespace cloud::quill
