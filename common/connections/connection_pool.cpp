#include "common/connections/connection_pool.hpp"

#include "platform/clock.hpp"

namespace cloud::quill {

using apache::thrift::transport::TTransportException;
using std::chrono::system_clock;

namespace {

constexpr auto idle_life = std::chrono::seconds(30);

system_clock::time_point now_utc() { return platform::current_clock().utc_now(); }

}  // namespace

connection_pool::connection_pool(std::int32_t port, std::string service_name, std::wstring certificate_folder,
                                 std::uint32_t timeout, std::uint64_t max_connections, std::uint64_t keep_count)
    : port(port),
      certificate_folder(std::move(certificate_folder)),
      service_name(std::move(service_name)),
      timeout(timeout),
      max_connections(max_connections),
      keep_count(keep_count) {}

connection_pool::~connection_pool() = default;

std::shared_ptr<connection_pool::address_pool> connection_pool::find(const std::string& address) {
  std::lock_guard held(lock);
  auto& slot = addresses[address];
  if (!slot) slot = std::make_shared<address_pool>();
  return slot;
}

std::shared_ptr<connection_pool::link_type> connection_pool::open_new(const std::string& address) {
  auto link = std::make_shared<link_type>(port, address.empty() ? std::string("127.0.0.1") : address,
                                          static_cast<std::int32_t>(timeout));
  // The result is not looked at: a connection whose open failed is entered
  // as well, and opened anew by a later borrower (reopen_pooled).
  link->open(certificate_folder, service_name, !certificate_folder.empty());
  return link;
}

bool reopen_pooled(connection_pool& pool, connection_pool::link_type& link) {
  if (link.transport()) return true;
  return link.open(pool.certificate_folder, pool.service_name, !pool.certificate_folder.empty());
}

void connection_pool::acquire(const std::string& address, std::uint64_t& id, std::shared_ptr<link_type>& link) {
  auto pool = find(address);
  std::unique_lock held(pool->lock);
  const auto start = std::chrono::time_point_cast<std::chrono::seconds>(now_utc());
  for (;;) {
    std::uint64_t lowest_free = 0;
    bool gap = false;
    for (auto& [entry_id, entry] : pool->entries) {
      if (entry.idle) {
        entry.idle = false;
        id = entry_id;
        link = entry.link;
        return;
      }
      if (!gap && entry_id == lowest_free) {
        ++lowest_free;
      } else {
        gap = true;
      }
    }
    if (pool->entries.size() < max_connections) {
      auto fresh = open_new(address);
      auto& entry = pool->entries[lowest_free];
      entry.idle = false;
      entry.expires.reset();
      entry.link = fresh;
      id = lowest_free;
      link = fresh;
      return;
    }
    const auto now = std::chrono::time_point_cast<std::chrono::seconds>(now_utc());
    if (now < start)
      throw TTransportException(TTransportException::TIMED_OUT,
                                "Timeout waiting for connection from pool (changed system datetime).");
    const auto elapsed = static_cast<std::uint64_t>((now - start).count());
    if (elapsed >= timeout)
      throw TTransportException(TTransportException::TIMED_OUT, "Timeout waiting for connection from pool.");
    // One give-back wakes one waiter (notify_one); a wait that runs out
    // without one is a time-out.
    bool signalled = false;
    std::uint64_t seen = pool->wakeups;
    platform::current_clock().wait_for(held, pool->available, (timeout - elapsed) * 1000,
                                       [&] { return (signalled = pool->wakeups != seen); });
    if (!signalled)
      throw TTransportException(TTransportException::TIMED_OUT, "Timeout waiting for connection from pool.");
  }
}

void connection_pool::release(std::uint64_t id, const std::string& address) noexcept {
  try {
    auto pool = find(address);
    std::lock_guard held(pool->lock);
    auto it = pool->entries.find(id);
    if (it != pool->entries.end()) {
      it->second.idle = true;
      it->second.expires = now_utc() + idle_life;
    }
    ++pool->wakeups;
    pool->available.notify_all();
  } catch (...) {
  }
}

void connection_pool::drop_expired() {
  std::lock_guard held(lock);
  const auto now = now_utc();
  for (auto& [address, pool] : addresses) {
    std::lock_guard entries_held(pool->lock);
    if (pool->entries.size() <= keep_count) continue;
    auto it = pool->entries.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(keep_count));
    while (it != pool->entries.end()) {
      if (it->second.idle && it->second.expires && *it->second.expires < now) {
        it = pool->entries.erase(it);
      } else {
        ++it;
      }
    }
  }
}

std::map<std::uint64_t, bool> connection_pool::entries(const std::string& address) {
  auto pool = find(address);
  std::lock_guard held(pool->lock);
  std::map<std::uint64_t, bool> out;
  for (auto& [id, entry] : pool->entries) out[id] = entry.idle;
  return out;
}

}  // namespace cloud::quill
