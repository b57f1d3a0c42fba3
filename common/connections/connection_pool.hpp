// A pool of reused connections to the controller host, per address: a
// borrower takes the idle connection with the lowest id, or a new one under
// the lowest free id while the address has fewer than max_connections; else
// it waits at most `timeout` seconds for a give-back. The owner sweeps idle
// connections beyond the keep_count lowest ids once they have been idle 30 s.
//
//   connection_pool pool(20003, "");
//   {
//     thrift_pool_connect<client_service_proxyClient> borrow(pool, address);
//     borrow.ensure_ready();   // or invoke(...) yourself
//     borrow.client()->some_call(...);
//   }                           // given back here
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client_service_proxy.h"
#include "common/connections/service_op.hpp"

namespace cloud::quill {

class connection_pool {
 public:
  using link_type = thrift_connect<client_service_proxyClient>;

  // The relay's pool: certificate folder and service name empty unless
  // given, 570 s, 200 connections per address, 2 kept by the sweep.
  connection_pool(std::int32_t port, std::string service_name, std::wstring certificate_folder = std::wstring(),
                  std::uint32_t timeout = 570, std::uint64_t max_connections = 200, std::uint64_t keep_count = 2);
  ~connection_pool();
  connection_pool(const connection_pool&) = delete;
  connection_pool& operator=(const connection_pool&) = delete;

  // Borrows a connection for address ("127.0.0.1" when empty, pooled under
  // the empty text). Throws TTransportException TIMED_OUT when none came in
  // time, and what creating or opening a new connection throws.
  void acquire(const std::string& address, std::uint64_t& id, std::shared_ptr<link_type>& link);
  // Gives a connection back. Never fails.
  void release(std::uint64_t id, const std::string& address) noexcept;
  // Removes idle connections whose 30 s have passed, except the keep_count
  // lowest ids of each address.
  void drop_expired();

  // For tests and diagnostics: (id, idle) of each entry of an address.
  std::map<std::uint64_t, bool> entries(const std::string& address);

  const std::int32_t port;
  const std::wstring certificate_folder;
  const std::string service_name;
  const std::uint32_t timeout;
  const std::uint64_t max_connections;
  const std::uint64_t keep_count;

 private:
  struct pool_entry {
    bool idle = false;
    std::optional<std::chrono::system_clock::time_point> expires;
    std::shared_ptr<link_type> link;
  };
  struct address_pool {
    std::map<std::uint64_t, pool_entry> entries;
    std::mutex lock;
    std::condition_variable available;
    // Give-backs so far; a waiter wakes when it changes.
    std::uint64_t wakeups = 0;
  };
  std::shared_ptr<address_pool> find(const std::string& address);
  std::shared_ptr<link_type> open_new(const std::string& address);

  std::map<std::string, std::shared_ptr<address_pool>> addresses;
  std::mutex lock;
};

// Opens a pooled connection that holds no transport (its open failed when it
// was made, or it was closed) anew through its own open; true when it has a
// transport afterwards.
bool reopen_pooled(connection_pool& pool, connection_pool::link_type& link);

template <class Client>
class thrift_pool_connect {
 public:
  thrift_pool_connect(connection_pool& pool, std::string address) : pool(&pool), address(std::move(address)) {
    pool.acquire(this->address, id, link);
  }
  virtual ~thrift_pool_connect() {
    pool->release(id, address);
    link.reset();
  }
  thrift_pool_connect(const thrift_pool_connect&) = delete;
  thrift_pool_connect& operator=(const thrift_pool_connect&) = delete;

  virtual Client* client() { return link->client(); }
  thrift_connect<Client>& connection() { return *link; }

  // Two attempts one second apart, errors logged and dropped; true when an
  // attempt completed. Never throws. A connection without a transport is
  // first opened anew.
  template <class Call>
  bool invoke(Call call) {
    invalid_operation ouch;
    apache::thrift::transport::TTransportException error;
    return invoke_with_retry(call, ouch, error);
  }
  template <class Call>
  bool invoke_with_retry(Call call, invalid_operation& ouch, apache::thrift::transport::TTransportException& error) {
    reopen_pooled(*pool, *link);
    return link->invoke_with_retry(call, ouch, error, 2);
  }

  // The relay's check before a relayed call: ping; when that fails,
  // reconnect (or open anew); when that fails too, invalid_operation
  // "Management control service is not ready." with code 1.
  void ensure_ready() {
    if (invoke([this] { client()->ping(); }))
      return;
    link->disconnect();
    bool connected = link->transport() ? link->connect() : reopen_pooled(*pool, *link);
    if (!connected) {
      invalid_operation e;
      e.why = "Management control service is not ready.";
      e.code = 1;
      throw e;
    }
  }

  std::uint64_t id = 0;
  std::shared_ptr<thrift_connect<Client>> link;
  connection_pool* pool;
  std::string address;
};

}  // namespace cloud::quill
