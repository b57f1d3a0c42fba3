// Lock directories: a lock on a path, held by whoever created the directory
// "<path>.lock", visible to every process that reaches the folder. An owner
// name adds the directory "<path>.lock/<owner>", so that a later locker of
// the same owner finds its lock held already (after a crash, for example).
#pragma once
#include <boost/signals2/signal.hpp>
#include <cstdint>
#include <string>

#include "tessel/common/exception.hpp"
#include "tessel/windows/critical_section.hpp"

namespace tessel {

// A signal combiner: true at the first slot, in connection order, that
// returns true (the rest are not called); false when none does or none is
// connected.
template <class T>
struct _or {
  using result_type = T;
  template <class It>
  T operator()(It first, It last) const {
    for (; first != last; ++first)
      if (*first) return true;
    return false;
  }
};

}  // namespace tessel

namespace tessel::windows {

struct lock_able::exception : virtual exception_base {};

// A lock whose wait can be cancelled: slots of cancel_signal return true when
// the wait is to stop.
class lock_able_ex : public virtual lock_able {
 public:
  boost::signals2::signal<bool(), _or<bool>> cancel_signal;

 protected:
  ~lock_able_ex() = default;
};

class file_lock_ex : public virtual lock_able_ex, public virtual lock_able {
 public:
  // owner (UTF-8) must be empty or one path component; anything else throws
  // lock_able::exception.
  file_lock_ex(std::wstring path, std::string owner);
  virtual ~file_lock_ex();
  file_lock_ex(const file_lock_ex&) = delete;
  file_lock_ex& operator=(const file_lock_ex&) = delete;

  // Polls every 100 ms (on the process clock), asks cancel_signal between
  // attempts, and throws lock_able::exception when cancelled, after 10,000
  // waits, or when the directory cannot be created for another reason than
  // that it exists.
  bool lock() override;
  // One attempt; false when held by another (or not creatable, with the last
  // error set).
  bool try_lock() override;
  // Removes the owner and lock directories; false when the lock directory
  // could not be removed (the lock is then still held).
  bool unlock() override;

  const std::wstring& get_lock_path() const { return lock_path; }
  const std::wstring& get_owner_path() const { return owner_path; }

 private:
  // One attempt at the lock directory (with the owner's inside, when there
  // is an owner); 0 or the error number.
  int owned_attempt();
  std::wstring lock_path;
  bool locked = false;
  std::wstring owner_path;
  bool owner_marked = false;
  std::int32_t attempts = 10000;
};

}  // namespace tessel::windows
