// The job's view (management_link) of the system's management connection.
#pragma once
#include <memory>

#include "common/connections/mgmt_op.hpp"
#include "server/jobs/management_link.hpp"

namespace server {

class mgmt_op_link : public management_link {
 public:
  explicit mgmt_op_link(std::shared_ptr<cloud::quill::mgmt_op> op) : op_(std::move(op)) {}

  void lock() override { op_->mutex.lock(); }
  void unlock() override { op_->mutex.unlock(); }
  bool open() override { return op_->open(); }
  bool connect() override { return op_->connect(); }
  void disconnect() override { op_->disconnect(); }
  std::string get_host() override { return op_->current_host; }
  void set_hosts(const std::vector<std::string>& hosts, std::int32_t port, bool flag) override {
    op_->update_hosts(hosts, port, flag);
  }
  std::vector<std::string> get_hosts() override { return op_->hosts; }
  // Raises TTransportException NOT_OPEN before a successful open.
  cloud::quill::management_serviceIf& client() override;

  const std::shared_ptr<cloud::quill::mgmt_op>& get() const { return op_; }

 private:
  std::shared_ptr<cloud::quill::mgmt_op> op_;
};

}  // namespace server
