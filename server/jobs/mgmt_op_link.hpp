// The job's view (management_link) of the system's management connection.
// Its lock is the connection's own, so every user of the connection object
// is serialised with the jobs.
#pragma once
#include <memory>
#include <mutex>
#include <vector>

#include "common/connections/mgmt_op.hpp"
#include "server/jobs/management_link.hpp"

namespace server {

class mgmt_op_link : public management_link {
 public:
  explicit mgmt_op_link(std::shared_ptr<cloud::quill::mgmt_op> op) : op_(std::move(op)), hosts_(op_->hosts) {}
  // A new connection to the hosts (host first when not empty).
  mgmt_op_link(const std::vector<std::string>& hosts, const std::string& host, std::int32_t port)
      : mgmt_op_link(std::make_shared<cloud::quill::mgmt_op>(hosts, host, port)) {}

  void lock() override { op_->mutex.lock(); }
  void unlock() override { op_->mutex.unlock(); }
  bool open() override { return op_->open(); }
  bool connect() override { return op_->connect(); }
  void disconnect() override { op_->disconnect(); }
  std::string get_host() override { return op_->current_host; }
  void set_hosts(const std::vector<std::string>& hosts, std::int32_t port, bool flag) override;
  std::vector<std::string> get_hosts() override;
  // Raises TTransportException NOT_OPEN before a successful open.
  cloud::quill::management_serviceIf& client() override;

  const std::shared_ptr<cloud::quill::mgmt_op>& get() const { return op_; }

 private:
  std::shared_ptr<cloud::quill::mgmt_op> op_;
  std::mutex hosts_lock_;
  std::vector<std::string> hosts_;  // the list last given, as the jobs see it
};

}  // namespace server
