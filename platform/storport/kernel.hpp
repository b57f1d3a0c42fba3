// The kernel as a miniport driver sees it, in user space: tagged pool with
// per-tag counts, a current interrupt request level per thread (a wait or a
// guarded mutex at dispatch level aborts, as a bug check would), spin locks,
// guarded mutexes, events reachable from handles, work items that run on
// passive-level threads, and the tick count on the injectable clock.
#pragma once
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace platform::kernel {

using NTSTATUS = std::int32_t;
constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = static_cast<NTSTATUS>(0x80000005);
constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = static_cast<NTSTATUS>(0xC0000010);
constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023);
constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = static_cast<NTSTATUS>(0xC0000024);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS STATUS_DEVICE_ALREADY_ATTACHED = static_cast<NTSTATUS>(0xC0000038);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = static_cast<NTSTATUS>(0xC000009A);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001);
constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = static_cast<NTSTATUS>(0xC000000E);
constexpr NTSTATUS STATUS_WMI_GUID_NOT_FOUND = static_cast<NTSTATUS>(0xC0000295);
constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = static_cast<NTSTATUS>(0xC0000184);
inline bool nt_success(NTSTATUS s) { return s >= 0; }

// Aborts the process with the reason, as a bug check stops the machine.
[[noreturn]] void bug_check(const char* reason);

// Interrupt request levels.
using KIRQL = std::uint8_t;
constexpr KIRQL PASSIVE_LEVEL = 0, APC_LEVEL = 1, DISPATCH_LEVEL = 2;
KIRQL current_irql();
// Raises (a lower level aborts) and lowers (a higher level aborts).
KIRQL raise_irql(KIRQL level);
void lower_irql(KIRQL level);
// The calling thread's identity (the current kernel thread).
void* current_thread();

// Pool: zeroed allocations carrying a four-character tag (written as the
// kernel does, 'ADVC' for "CVDA").
void* pool_allocate(std::size_t size, std::uint32_t tag);
void pool_free(void* p);
std::int64_t pool_outstanding(std::uint32_t tag);
// Tests: the next `successes` allocations succeed, then `failures` fail,
// then all succeed again. (-1, 0) clears it.
void pool_inject_failure(std::int64_t successes, std::int64_t failures = 1);
// The rule of every injected failure: true when this call is to fail. The
// caller holds whatever lock guards the two counts.
bool take_injected(std::int64_t& successes, std::int64_t& failures);
constexpr std::uint32_t make_tag(const char (&t)[5]) {
  return std::uint32_t(std::uint8_t(t[0])) | std::uint32_t(std::uint8_t(t[1])) << 8 |
         std::uint32_t(std::uint8_t(t[2])) << 16 | std::uint32_t(std::uint8_t(t[3])) << 24;
}

// A spin lock: taking it raises to dispatch level. Zeroed memory is an
// initialised lock after init().
struct spin_lock {
  std::atomic_flag flag;
  void init() { flag.clear(); }
  KIRQL acquire();                 // from any level up to dispatch
  void acquire_at_dispatch();      // the caller runs at dispatch level already
  void release(KIRQL previous);
  void release_from_dispatch();
};

// A guarded mutex: passive or APC level only.
struct guarded_mutex {
  pthread_mutex_t m;
  void init();
  void acquire();
  void release();
};

// A notification event, referenced from handles of a caller's handle table.
// A set can also be sent to an eventfd of the caller (the host's bridge to
// user mode).
class event_object {
 public:
  explicit event_object(int eventfd = -1);
  ~event_object();
  void set();
  void reset();
  bool signaled() const;
  // Waits at passive level; false on time-out (milliseconds of the clock).
  bool wait(std::uint64_t timeout_ms);
  void reference() { refs_.fetch_add(1); }
  void dereference();

 private:
  std::atomic<int> refs_{1};
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool signaled_ = false;
  int fd_;
};

// A process's handle table: the handles it may give the driver.
class handle_table {
 public:
  ~handle_table();
  // Adds a referenced event (the table takes the caller's reference).
  std::uint64_t insert(event_object* event);
  void close(std::uint64_t handle);
  // ObReferenceObjectByHandle: a referenced event or null with the status.
  event_object* reference_event(std::uint64_t handle, NTSTATUS& status);

 private:
  std::mutex m_;
  std::map<std::uint64_t, event_object*> handles_;
  std::uint64_t next_ = 4;
};

// Tick count (units of the time increment) on the process clock.
std::uint64_t query_tick_count();
// 100-nanosecond units per tick (15.625 ms).
std::uint32_t query_time_increment();

// Work items: queued to the delayed work queue and run at passive level by
// a small pool of worker threads.
struct io_work_item;
using work_routine = void (*)(void* device_object, void* context, io_work_item* item);
io_work_item* allocate_work_item(void* device_object);
void free_work_item(io_work_item* item);
void queue_work_item(io_work_item* item, work_routine routine, void* context);
// Tests: the next `successes` work items can be had, then `failures` cannot.
void work_item_inject_failure(std::int64_t successes, std::int64_t failures = 1);
// Waits (really) until no work item is queued or running.
void wait_work_idle();
std::int64_t work_items_outstanding();

}  // namespace platform::kernel
