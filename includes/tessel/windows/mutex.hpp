// Locks beyond the critical section:
// - mutex: a named Windows mutex, reaching threads and processes; waits with
//   a time-out in milliseconds.
// - named_mutex: a recursive lock shared by name between the threads of one
//   process.
// - semaphore: a counting semaphore shared by name between the threads of
//   one process.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/errors.hpp"
#include "platform/sync/named_mutex.hpp"
#include "tessel/common/exception.hpp"
#include "tessel/windows/critical_section.hpp"

namespace tessel::windows {

struct mutex_exception : virtual exception_base {};

class mutex : public virtual lock_able {
 public:
  // Creates or opens the mutex of that name (an empty name: a private one).
  explicit mutex(std::wstring name);
  ~mutex();
  mutex(const mutex&) = delete;
  mutex& operator=(const mutex&) = delete;

  // Waits at most milliseconds (INFINITE: without limit). True when this
  // object holds the mutex, also when its last owner died holding it.
  bool lock(platform::DWORD milliseconds);
  bool lock() override { return lock(platform::INFINITE); }
  bool try_lock() override { return lock(0); }
  // False when this object does not hold the mutex.
  bool unlock() override;

 private:
  std::unique_ptr<platform::sync::named_mutex> handle;
  std::wstring name;
  bool locked = false;
};

}  // namespace tessel::windows

namespace tessel {

class semaphore_implement;

namespace detail {
struct named_mutex_entry;
struct semaphore_entry;
}  // namespace detail

class named_mutex : public virtual windows::lock_able {
 public:
  explicit named_mutex(std::string name);
  virtual ~named_mutex();
  named_mutex(const named_mutex&) = delete;
  named_mutex& operator=(const named_mutex&) = delete;

  bool lock() override;
  bool unlock() override;
  bool try_lock() override;

 private:
  std::string name;
  std::shared_ptr<detail::named_mutex_entry> entry;
};

// A counting semaphore; a max_count of -1 means no upper bound.
class semaphore_implement {
 public:
  semaphore_implement(std::int32_t count, std::int32_t max_count);
  semaphore_implement(const semaphore_implement&) = delete;
  semaphore_implement& operator=(const semaphore_implement&) = delete;

  // Takes a unit if one is free, without waiting for one.
  virtual bool try_wait();
  // Waits for a free unit and takes it.
  virtual bool wait();
  // Gives units back; std::invalid_argument below 1 or beyond the maximum.
  virtual bool release(std::int32_t releaseCount);

 private:
  std::mutex _lock;
  std::condition_variable _available;
  std::int32_t _current_count;
  std::int32_t _max_count;
};

class semaphore : public virtual windows::lock_able {
 public:
  // The first object of a name sets the count; later ones share it.
  semaphore(std::string name, std::int32_t count);
  virtual ~semaphore();
  semaphore(const semaphore&) = delete;
  semaphore& operator=(const semaphore&) = delete;

  bool lock() override;
  bool unlock() override;
  bool try_lock() override;

 private:
  std::string name;
  std::shared_ptr<detail::semaphore_entry> entry;
};

}  // namespace tessel
