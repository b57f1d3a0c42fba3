// The management connection a group of jobs shares, as the jobs see it: the
// console connection of the system (HTTPS to the console's management
// service, with its fallback host list) behind the jobs' small interface.
#pragma once
#include <memory>
#include <mutex>

#include "common/connections/mgmt_op.hpp"
#include "server/jobs/management_link.hpp"

namespace server {

class console_link : public management_link {
 public:
  console_link(const std::vector<std::string>& hosts, const std::string& host, std::int32_t port);
  void lock() override { lock_.lock(); }
  void unlock() override { lock_.unlock(); }
  bool open() override { return op_->open(); }
  bool connect() override { return op_->connect(); }
  void disconnect() override { op_->disconnect(); }
  std::string get_host() override;
  void set_hosts(const std::vector<std::string>& hosts, std::int32_t port, bool flag) override;
  std::vector<std::string> get_hosts() override;
  // Raises the transport's "not open" when no connection is open.
  cloud::quill::management_serviceIf& client() override;
  std::int32_t retry_after_seconds(const apache::thrift::transport::TTransportException& e) const override;

 private:
  std::recursive_mutex lock_;
  std::mutex hosts_lock_;
  std::vector<std::string> hosts_;
  std::shared_ptr<cloud::quill::mgmt_op> op_;
};

}  // namespace server
