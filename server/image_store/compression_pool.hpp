// The few threads of an intake that compress the steps of arriving blocks:
// each block's own thread writes its block as its steps are made, and the
// steps are made meanwhile on these, several at once. The threads start when
// the first task comes and end with the pool; a task the pool cannot run (no
// thread to be had) is left undone, and whoever waits for it does it.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace server {

class compression_pool {
 public:
  // At most `threads` threads (at least one).
  explicit compression_pool(std::size_t threads);
  ~compression_pool();
  compression_pool(const compression_pool&) = delete;
  compression_pool& operator=(const compression_pool&) = delete;

  // The threads a pool of this machine takes: half its cores, two at least
  // and eight at most.
  static std::size_t threads_for_this_machine();

  // Runs the task on one of the threads, some time; false when it will not
  // run (the pool ends, or no thread could be started). The task must not
  // throw.
  bool post(std::function<void()> task);

 private:
  void run();

  const std::size_t most_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool ending_ = false;
};

}  // namespace server
