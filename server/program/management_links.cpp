#include "server/program/management_links.hpp"

#include "common/connections/retry_after.hpp"

namespace server {

console_link::console_link(const std::vector<std::string>& hosts, const std::string& host, std::int32_t port)
    : hosts_(hosts), op_(std::make_shared<cloud::quill::mgmt_op>(hosts, host, port)) {}

std::string console_link::get_host() { return op_->host; }

void console_link::set_hosts(const std::vector<std::string>& hosts, std::int32_t port, bool flag) {
  {
    std::lock_guard g(hosts_lock_);
    if (!hosts.empty()) hosts_ = hosts;
  }
  op_->update_hosts(hosts, port, flag);
}

std::vector<std::string> console_link::get_hosts() {
  std::lock_guard g(hosts_lock_);
  return hosts_;
}

cloud::quill::management_serviceIf& console_link::client() {
  auto* c = op_->client();
  if (!c)
    throw apache::thrift::transport::TTransportException(apache::thrift::transport::TTransportException::NOT_OPEN,
                                                         "No connection to the management console.");
  return *c;
}

std::int32_t console_link::retry_after_seconds(const apache::thrift::transport::TTransportException& e) const {
  if (auto* r = dynamic_cast<const apache::thrift::transport::TTransportRetryAfterException*>(&e)) return r->delay();
  return management_link::retry_after_seconds(e);
}

}  // namespace server
