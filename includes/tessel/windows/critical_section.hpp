// The lock interface of the library, the in-process recursive lock and the
// scoped holder.
#pragma once
#include <mutex>

namespace tessel::windows {

// Every lock of the system implements this interface (as a virtual base, so
// that a class reaching it through two bases holds one).
class lock_able {
 public:
  // Raised by locks that wait with a time-out or can be cancelled
  // (defined in file_lock.hpp).
  struct exception;

  virtual bool lock() = 0;
  virtual bool unlock() = 0;
  virtual bool try_lock() = 0;

 protected:
  ~lock_able() = default;
};

// Recursive for its owning thread; spins 64 times before it blocks.
class critical_section : public virtual lock_able {
 public:
  critical_section() = default;
  critical_section(const critical_section&) = delete;
  critical_section& operator=(const critical_section&) = delete;
  virtual ~critical_section() = default;

  bool lock() override {
    for (int i = 0; i < spin_count; ++i)
      if (m_.try_lock()) return true;
    m_.lock();
    return true;
  }
  bool unlock() override {
    m_.unlock();
    return true;
  }
  bool try_lock() override { return m_.try_lock(); }

 private:
  static constexpr int spin_count = 64;
  std::recursive_mutex m_;
};

// Takes the lock at construction (or only tries, with try_only) and gives
// back exactly what it obtained at destruction.
class auto_lock {
 public:
  explicit auto_lock(lock_able& l, bool try_only = false) : lock_(l), locked_(try_only ? l.try_lock() : l.lock()) {}
  ~auto_lock() {
    if (locked_) lock_.unlock();
  }
  auto_lock(const auto_lock&) = delete;
  auto_lock& operator=(const auto_lock&) = delete;
  bool is_locked() const { return locked_; }

 private:
  lock_able& lock_;
  bool locked_;
};

}  // namespace tessel::windows
