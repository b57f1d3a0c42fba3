// The progress steps of a job's workers, said as job messages after the
// workers have left the lock of their shared counters: recording a message
// takes a second (messages are spaced), and no other worker may wait that
// long for the counters. Steps reached by two workers at about the same
// time are said in ascending order; a step older than one already said is
// dropped.
#pragma once
#include <cstdint>
#include <mutex>

namespace server {

class progress_steps {
 public:
  // Says the step through `say` unless a step as high was said before.
  // Only callers with a step to say wait for one another here.
  template <class Say>
  void say(std::int64_t step, Say&& say) {
    std::lock_guard g(lock_);
    if (step <= said_) return;
    said_ = step;
    say(step);
  }

 private:
  std::mutex lock_;
  std::int64_t said_ = -1;
};

}  // namespace server
