// The Windows mutex object: owned by one thread at a time, recursive for its
// owner, and abandoned when its owner ends without releasing it (the next
// waiter then owns it and learns that it was abandoned).
//
// A named mutex reaches every process of this machine: it is a robust,
// process-shared, recursive pthread mutex in a small file under the machine
// root (objects/mutex/<escaped name>), mapped shared by each process that
// opens it. Every process holding the name open keeps a shared flock on the
// file; the opener that finds no other holder starts a fresh mutex, and the
// last one to close removes the file, as Windows destroys a mutex with its
// last handle. An unnamed mutex is private to the process.
#pragma once
#include <memory>
#include <string>

#include "platform/types.hpp"

namespace platform::sync {

struct mutex_record;

class named_mutex {
 public:
  // CreateMutexW, not initially owned: opens the mutex of that name or
  // creates it; an empty name gives a private one. Null on failure, with the
  // last error set; on success the last error is ERROR_ALREADY_EXISTS when
  // the mutex existed, else ERROR_SUCCESS.
  static std::unique_ptr<named_mutex> open(const std::wstring& name);
  ~named_mutex();  // CloseHandle: ownership is not given back
  named_mutex(const named_mutex&) = delete;
  named_mutex& operator=(const named_mutex&) = delete;

  // WaitForSingleObject: WAIT_OBJECT_0, WAIT_ABANDONED (owned now), or
  // WAIT_TIMEOUT; WAIT_FAILED with the last error. Waits of a limited length
  // count on the process clock, so a fake clock decides when they end.
  DWORD wait(DWORD milliseconds);
  // ReleaseMutex: false with ERROR_NOT_OWNER when the calling thread does
  // not own the mutex.
  bool release();

 private:
  explicit named_mutex(mutex_record* record) : record_(record) {}
  mutex_record* record_;
};

}  // namespace platform::sync
