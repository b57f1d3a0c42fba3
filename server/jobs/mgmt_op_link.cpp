#include "server/jobs/mgmt_op_link.hpp"

namespace server {

void mgmt_op_link::set_hosts(const std::vector<std::string>& hosts, std::int32_t port, bool flag) {
  {
    std::lock_guard g(hosts_lock_);
    if (!hosts.empty()) hosts_ = hosts;
  }
  op_->update_hosts(hosts, port, flag);
}

std::vector<std::string> mgmt_op_link::get_hosts() {
  std::lock_guard g(hosts_lock_);
  return hosts_;
}

cloud::quill::management_serviceIf& mgmt_op_link::client() {
  auto* c = op_->client();
  if (!c)
    throw apache::thrift::transport::TTransportException(apache::thrift::transport::TTransportException::NOT_OPEN,
                                                         "No connection to the management console.");
  return *c;
}

}  // namespace server
