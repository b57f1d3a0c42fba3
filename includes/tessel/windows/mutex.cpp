#include "tessel/windows/mutex.hpp"

#include <map>
#include <stdexcept>
#include <system_error>

#include "tessel/common/format.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace tessel::windows {

using platform::DWORD;

namespace {
std::uint32_t last_error_code() { return static_cast<std::uint32_t>(platform::HRESULT_FROM_WIN32(platform::GetLastError())); }
}  // namespace

mutex::mutex(std::wstring name) : name(std::move(name)) {
  handle = platform::sync::named_mutex::open(this->name);
  if (!handle) {
    std::uint32_t error = last_error_code();
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Can't %s mutex (%s).", L"create", this->name);
    throw_located_error(mutex_exception, wformat(L"Can't %s mutex (%s).", L"create", this->name), error);
  }
}

mutex::~mutex() {
  if (!handle) return;
  if (locked) handle->release();
  handle.reset();
}

bool mutex::lock(DWORD milliseconds) {
  if (locked) return true;
  if (!handle) return false;
  switch (handle->wait(milliseconds)) {
    case platform::WAIT_OBJECT_0:
      trace_log_located(TRACE_LOG_LEVEL_TRACE, L"Locked mutex (%s).", name);
      locked = true;
      return true;
    case platform::WAIT_ABANDONED:
      // The owner ended without releasing it; the mutex is ours now, and
      // must be released like any other hold.
      trace_log_located(TRACE_LOG_LEVEL_WARNING, L"Mutex (%s) was not released properly by a terminating thread.",
                        name);
      locked = true;
      return true;
    case platform::WAIT_TIMEOUT:
      trace_log_located(TRACE_LOG_LEVEL_TRACE, L"The time-out interval (%d millisec) elapsed for mutex (%s).",
                        milliseconds, name);
      return false;
    case platform::WAIT_FAILED:
      throw_located_error(mutex_exception, wformat(L"Cannot wait for single object on mutex (%s).", name),
                          last_error_code());
    default:
      return false;
  }
}

bool mutex::unlock() {
  if (!locked || !handle) return false;
  if (!handle->release())
    throw_located_error(mutex_exception, wformat(L"Cannot release mutex (%s).", name), last_error_code());
  locked = false;
  return true;
}

}  // namespace tessel::windows

namespace tessel {

namespace detail {

struct named_mutex_entry {
  std::int32_t use_count = 1;
  std::recursive_mutex lock;
};

struct semaphore_entry {
  std::int32_t use_count = 1;
  std::shared_ptr<semaphore_implement> implement;
};

}  // namespace detail

namespace {

struct lock_registry {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<detail::named_mutex_entry>> mutexes;
  std::map<std::string, std::shared_ptr<detail::semaphore_entry>> semaphores;
};

lock_registry& registry() {
  static lock_registry* r = new lock_registry;  // outlives every static lock
  return *r;
}

void log_system_error(const std::system_error& e) {
  trace_log_located(TRACE_LOG_LEVEL_ERROR, L"%s", to_wstring(e.what()));
}

template <class Entry, class Make>
std::shared_ptr<Entry> register_name(std::map<std::string, std::shared_ptr<Entry>>& map, const std::string& name,
                                     Make make) {
  try {
    std::lock_guard g(registry().lock);
    auto it = map.find(name);
    if (it != map.end()) {
      ++it->second->use_count;
      return it->second;
    }
    auto entry = make();
    map.emplace(name, entry);
    return entry;
  } catch (const std::system_error& e) {
    log_system_error(e);
    return nullptr;
  }
}

template <class Entry>
void deregister_name(std::map<std::string, std::shared_ptr<Entry>>& map, const std::string& name,
                     const std::shared_ptr<Entry>& entry) {
  if (!entry) return;
  try {
    std::lock_guard g(registry().lock);
    if (--entry->use_count == 0) {
      auto it = map.find(name);
      if (it != map.end() && it->second == entry) map.erase(it);
    }
  } catch (const std::system_error& e) {
    log_system_error(e);
  }
}

}  // namespace

// ---- named_mutex ----

named_mutex::named_mutex(std::string name) : name(std::move(name)) {
  entry = register_name(registry().mutexes, this->name, [] { return std::make_shared<detail::named_mutex_entry>(); });
}

named_mutex::~named_mutex() { deregister_name(registry().mutexes, name, entry); }

bool named_mutex::lock() {
  if (!entry) return false;
  entry->lock.lock();
  return true;
}

bool named_mutex::unlock() {
  if (!entry) return false;
  entry->lock.unlock();
  return true;
}

bool named_mutex::try_lock() { return entry && entry->lock.try_lock(); }

// ---- semaphore_implement ----

semaphore_implement::semaphore_implement(std::int32_t count, std::int32_t max_count)
    : _current_count(count), _max_count(max_count) {}

bool semaphore_implement::try_wait() {
  try {
    // The lock is only ever held around a change of the count: taking it
    // waits for no unit, only for that change.
    std::lock_guard g(_lock);
    if (_current_count < 1) return false;
    --_current_count;
    return true;
  } catch (const std::system_error& e) {
    log_system_error(e);
    return false;
  }
}

bool semaphore_implement::wait() {
  try {
    std::unique_lock g(_lock);
    _available.wait(g, [this] { return _current_count >= 1; });
    --_current_count;
    return true;
  } catch (const std::system_error& e) {
    log_system_error(e);
    return false;
  }
}

bool semaphore_implement::release(std::int32_t releaseCount) {
  if (releaseCount <= 0) throw std::invalid_argument("releaseCount < 1");
  try {
    std::lock_guard g(_lock);
    if (_max_count != -1 && static_cast<std::int64_t>(_current_count) + releaseCount > _max_count)
      throw std::invalid_argument("(_current_count + releaseCount) > _max_count");
    _current_count += releaseCount;
    for (std::int32_t i = 0; i < releaseCount; ++i) _available.notify_one();
    return true;
  } catch (const std::system_error& e) {
    log_system_error(e);
    return false;
  }
}

// ---- semaphore ----

semaphore::semaphore(std::string name, std::int32_t count) : name(std::move(name)) {
  entry = register_name(registry().semaphores, this->name, [count] {
    auto e = std::make_shared<detail::semaphore_entry>();
    e->implement = std::make_shared<semaphore_implement>(count, count);
    return e;
  });
}

semaphore::~semaphore() { deregister_name(registry().semaphores, name, entry); }

bool semaphore::lock() { return entry && entry->implement->wait(); }
bool semaphore::unlock() { return entry && entry->implement->release(1); }
bool semaphore::try_lock() { return entry && entry->implement->try_wait(); }

}  // namespace tessel
