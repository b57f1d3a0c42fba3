// The job's view of its connection to the management console: a shared
// object (one per group of jobs) with its own lock, which is opened and
// connected before each call and gives the generated console client.
//
// The jobs need only this much of a management connection; the server's
// handler hands out the objects (one per group) and adapts its own
// connection class to this interface.
#pragma once
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <thrift/transport/TTransportException.h>

#include "management_service.h"

namespace server {

// A console that asks to be called again later (HTTP 429 with a delay).
class management_retry_after : public apache::thrift::transport::TTransportException {
 public:
  management_retry_after(const std::string& text, std::int32_t seconds)
      : TTransportException(apache::thrift::transport::TTransportException::UNKNOWN, text), seconds_(seconds) {}
  std::int32_t seconds() const { return seconds_; }

 private:
  std::int32_t seconds_;
};

class management_link {
 public:
  virtual ~management_link() = default;

  // The connection's own lock, held for a whole call with its retries; any
  // job of the group may hold it (BasicLockable, recursive).
  virtual void lock() = 0;
  virtual void unlock() = 0;

  // Rebuilds the host list when it changed, then opens the transport.
  virtual bool open() = 0;
  virtual bool connect() = 0;
  virtual void disconnect() = 0;
  // The console host in use (empty before the first open).
  virtual std::string get_host() = 0;
  // A new address list, port and mode; takes effect at the next open when
  // the list is not empty and differs from the current one.
  virtual void set_hosts(const std::vector<std::string>& hosts, std::int32_t port, bool flag) = 0;
  // The current host list.
  virtual std::vector<std::string> get_hosts() = 0;
  // The console client on the open transport.
  virtual cloud::quill::management_serviceIf& client() = 0;

  // The delay in seconds that a transport error asks for, or -1 when it is
  // not a retry-after answer. The default knows management_retry_after.
  virtual std::int32_t retry_after_seconds(const apache::thrift::transport::TTransportException& e) const {
    auto* r = dynamic_cast<const management_retry_after*>(&e);
    return r ? r->seconds() : -1;
  }
};

}  // namespace server
