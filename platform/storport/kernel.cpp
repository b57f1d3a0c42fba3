/*
 * Emulates a driver's kernel services with ordinary threads, mutexes and heap blocks. An interrupt
 * request level held per thread ties the parts together: spin locks raise it, while guarded
 * mutexes, event waits and the work threads check it and abort through bug_check on a breach. Pool
 * blocks and work items are counted under their own locks, and both pass through take_injected so
 * that a test can make chosen allocations fail. A work item goes from allocate_work_item to
 * queue_work_item, runs on one of the detached threads, and is given back with free_work_item.
 */
#include "platform/storport/kernel.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "platform/clock.hpp"

namespace platform::kernel {

void bug_check(const char* reason) {
  std::fprintf(stderr, "bug check: %s\n", reason);
  std::fflush(stderr);
  std::abort();
}

namespace {
thread_local KIRQL tls_irql = PASSIVE_LEVEL;
thread_local char tls_thread_marker;
}  // namespace

KIRQL current_irql() { return tls_irql; }

KIRQL raise_irql(KIRQL level) {
  if (level < tls_irql) bug_check("raise to a lower level");
  KIRQL old = tls_irql;
  tls_irql = level;
  return old;
}

void lower_irql(KIRQL level) {
  if (level > tls_irql) bug_check("lower to a higher level");
  tls_irql = level;
}

// The address of a per-thread byte serves as the identity: no two live threads share it, but a
// later thread may get the address of one that has ended.
void* current_thread() { return &tls_thread_marker; }

// ---- pool ----
namespace {
struct pool_header {
  std::uint32_t tag;
  std::uint32_t magic;
  std::size_t size;
};
constexpr std::uint32_t pool_magic = 0x6C6F6F50;
std::mutex pool_m;
// The map is never deleted, so blocks can still be counted while static objects are destroyed at
// exit. Callers hold pool_m.
std::map<std::uint32_t, std::int64_t>& pool_counts() {
  static auto* m = new std::map<std::uint32_t, std::int64_t>;
  return *m;
}
std::int64_t pool_successes = -1, pool_failures = 0;

}  // namespace

// Negative successes mean injection is off. With (2, 1) the first two calls count successes down
// to 0, the third takes failures to 0, returns true and sets successes to -1, and the fourth
// succeeds as usual.
bool take_injected(std::int64_t& successes, std::int64_t& failures) {
  if (successes < 0) return false;
  if (successes > 0) {
    --successes;
    return false;
  }
  if (failures > 0) {
    if (--failures == 0) successes = -1;
    return true;
  }
  successes = -1;
  return false;
}

void* pool_allocate(std::size_t size, std::uint32_t tag) {
  {
    std::lock_guard lk(pool_m);
    if (take_injected(pool_successes, pool_failures)) return nullptr;
    // Counted before the allocation and taken back if calloc fails, so pool_m isn't held across
    // the heap call.
    ++pool_counts()[tag];
  }
  auto* h = static_cast<pool_header*>(std::calloc(1, sizeof(pool_header) + size + 16));
  if (!h) {
    std::lock_guard lk(pool_m);
    --pool_counts()[tag];
    return nullptr;
  }
  h->tag = tag;
  h->magic = pool_magic;
  h->size = size;
  // The caller gets the address just past the header; pool_free steps back by the same size to
  // find the tag.
  return reinterpret_cast<char*>(h) + sizeof(pool_header);
}

void pool_free(void* p) {
  if (!p) bug_check("free of a null pool block");
  auto* h = reinterpret_cast<pool_header*>(static_cast<char*>(p) - sizeof(pool_header));
  if (h->magic != pool_magic) bug_check("free of a block that is no pool block (or a second free)");
  h->magic = 0;
  {
    std::lock_guard lk(pool_m);
    --pool_counts()[h->tag];
  }
  std::free(h);
}

std::int64_t pool_outstanding(std::uint32_t tag) {
  std::lock_guard lk(pool_m);
  auto it = pool_counts().find(tag);
  return it == pool_counts().end() ? 0 : it->second;
}

void pool_inject_failure(std::int64_t successes, std::int64_t failures) {
  std::lock_guard lk(pool_m);
  pool_successes = successes;
  pool_failures = failures;
}

// ---- locks ----
KIRQL spin_lock::acquire() {
  KIRQL old = raise_irql(DISPATCH_LEVEL);
  while (flag.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  return old;
}

void spin_lock::acquire_at_dispatch() {
  if (current_irql() < DISPATCH_LEVEL) bug_check("spin lock taken at dispatch level from below it");
  while (flag.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
}

void spin_lock::release(KIRQL previous) {
  // The flag is cleared while still at dispatch level, the reverse of acquire, which raises first
  // and then spins.
  flag.clear(std::memory_order_release);
  lower_irql(previous);
}

void spin_lock::release_from_dispatch() { flag.clear(std::memory_order_release); }

void guarded_mutex::init() { pthread_mutex_init(&m, nullptr); }

void guarded_mutex::acquire() {
  if (current_irql() >= DISPATCH_LEVEL) bug_check("guarded mutex taken at dispatch level");
  pthread_mutex_lock(&m);
}

void guarded_mutex::release() { pthread_mutex_unlock(&m); }

// ---- events ----
event_object::event_object(int eventfd) : fd_(eventfd) {}

event_object::~event_object() {
  if (fd_ >= 0) ::close(fd_);
}

void event_object::set() {
  std::lock_guard lk(m_);
  signaled_ = true;
  cv_.notify_all();
  if (fd_ >= 0) {
    // Each set adds 1 to the eventfd's counter, even if the event was signaled already.
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
  }
}

void event_object::reset() {
  std::lock_guard lk(m_);
  signaled_ = false;
}

bool event_object::signaled() const {
  std::lock_guard lk(m_);
  return signaled_;
}

bool event_object::wait(std::uint64_t timeout_ms) {
  if (current_irql() >= DISPATCH_LEVEL) bug_check("wait at dispatch level");
  std::unique_lock lk(m_);
  // Nothing clears signaled_ here, so one set releases all waiters and later waits return at once
  // until reset.
  return current_clock().wait_for(lk, cv_, timeout_ms, [&] { return signaled_; });
}

void event_object::dereference() {
  if (refs_.fetch_sub(1) == 1) delete this;
}

handle_table::~handle_table() {
  for (auto& [h, e] : handles_) e->dereference();
}

std::uint64_t handle_table::insert(event_object* event) {
  std::lock_guard lk(m_);
  std::uint64_t h = next_;
  next_ += 4;
  handles_[h] = event;
  return h;
}

void handle_table::close(std::uint64_t handle) {
  event_object* e = nullptr;
  {
    std::lock_guard lk(m_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) return;
    e = it->second;
    handles_.erase(it);
  }
  // Dropped outside the lock, since the last reference deletes the event and closes its eventfd.
  e->dereference();
}

event_object* handle_table::reference_event(std::uint64_t handle, NTSTATUS& status) {
  std::lock_guard lk(m_);
  auto it = handles_.find(handle);
  if (it == handles_.end()) {
    status = STATUS_INVALID_HANDLE;
    return nullptr;
  }
  // Taken under the lock, so a concurrent close can't drop the table's reference between the
  // lookup and this line.
  it->second->reference();
  status = STATUS_SUCCESS;
  return it->second;
}

// ---- time ----
std::uint32_t query_time_increment() { return 156250; }

// Multiplying first keeps the fraction: 1000 ms is 10,000,000 units of 100 ns, or 64 ticks.
std::uint64_t query_tick_count() { return current_clock().tick_ms() * 10000 / query_time_increment(); }

// ---- work items ----
struct io_work_item {
  void* device_object;
  work_routine routine;
  void* context;
};

namespace {
struct work_queue {
  std::mutex m;
  std::condition_variable cv, idle;
  std::deque<io_work_item*> items;
  // Items queued plus items running: raised when queued, lowered only after the routine returns.
  std::int64_t busy = 0;
  std::int64_t allocated = 0;
  std::int64_t successes = -1, failures = 0;
  bool started = false;

  void start() {
    if (started) return;
    started = true;
    for (int i = 0; i < 4; ++i) std::thread([this] { run(); }).detach();
  }
  void run() {
    for (;;) {
      io_work_item* item;
      {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return !items.empty(); });
        item = items.front();
        items.pop_front();
      }
      if (current_irql() != PASSIVE_LEVEL) bug_check("work item thread not at passive level");
      // The routine may free or requeue its item, so item isn't touched after this call.
      item->routine(item->device_object, item->context, item);
      if (current_irql() != PASSIVE_LEVEL) bug_check("work item returned above passive level");
      std::lock_guard lk(m);
      if (--busy == 0 && items.empty()) idle.notify_all();
    }
  }
};
work_queue& queue() {
  static auto* q = new work_queue;  // lives as long as its detached threads
  return *q;
}
}  // namespace

io_work_item* allocate_work_item(void* device_object) {
  auto& q = queue();
  {
    std::lock_guard lk(q.m);
    if (take_injected(q.successes, q.failures)) return nullptr;
    ++q.allocated;
  }
  return new io_work_item{device_object, nullptr, nullptr};
}

void free_work_item(io_work_item* item) {
  auto& q = queue();
  {
    std::lock_guard lk(q.m);
    --q.allocated;
  }
  delete item;
}

void queue_work_item(io_work_item* item, work_routine routine, void* context) {
  auto& q = queue();
  item->routine = routine;
  item->context = context;
  std::lock_guard lk(q.m);
  q.start();
  ++q.busy;
  q.items.push_back(item);
  q.cv.notify_one();
}

void work_item_inject_failure(std::int64_t successes, std::int64_t failures) {
  auto& q = queue();
  std::lock_guard lk(q.m);
  q.successes = successes;
  q.failures = failures;
}

// A work routine must not call this: its own item still counts in busy, so the wait would not end.
void wait_work_idle() {
  auto& q = queue();
  std::unique_lock lk(q.m);
  q.idle.wait(lk, [&] { return q.busy == 0 && q.items.empty(); });
}

std::int64_t work_items_outstanding() {
  auto& q = queue();
  std::lock_guard lk(q.m);
  return q.allocated;
}

}  // namespace platform::kernel
