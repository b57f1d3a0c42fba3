// The job's view of its connection to the management console: a shared
// object (one per group of jobs) with its own lock, which is opened and
// connected before each call and gives the generated console client.
//
// The jobs need only this much of a management connection; mgmt_op_link
// gives it for the system's management connection (mgmt_op), and tests give
// it for a console in their own process.
#pragma once
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <thrift/transport/TTransportException.h>


#include "common/connections/retry_after.hpp"

#include "management_service.h"

namespace server {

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

  // The delay in seconds that a transport error asks for (the console's
  // busy answer), or -1 when it is another error.
  virtual std::int32_t retry_after_seconds(const apache::thrift::transport::TTransportException& e) const {
    auto* r = dynamic_cast<const apache::thrift::transport::TTransportRetryAfterException*>(&e);
    return r ? r->delay() : -1;
  }
};

}  // namespace server
