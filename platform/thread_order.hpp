// Orderings between threads that the thread sanitizer cannot see because
// they are made inside a library it does not instrument (the system's Thrift
// library hands a connection from its listener thread to a worker and back
// through a reference count of its own). What a thread did before
// happened_before(p) counts as done before what another thread does after a
// later happens_after(p) with the same address. Outside the sanitizer build
// both do nothing.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace platform {

inline void happened_before(const void* p) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(p));
#else
  (void)p;
#endif
}

inline void happens_after(const void* p) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(p));
#else
  (void)p;
#endif
}

}  // namespace platform
