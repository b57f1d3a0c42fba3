#include "server/program/management_links.hpp"

namespace server {

unreachable_management_link::unreachable_management_link(std::vector<std::string> hosts, std::string host,
                                                         std::int32_t port)
    : hosts_(std::move(hosts)), host_(std::move(host)), port_(port) {}

std::string unreachable_management_link::get_host() {
  std::lock_guard g(hosts_lock_);
  return host_;
}

void unreachable_management_link::set_hosts(const std::vector<std::string>& hosts, std::int32_t port, bool) {
  std::lock_guard g(hosts_lock_);
  if (!hosts.empty()) hosts_ = hosts;
  port_ = port;
}

std::vector<std::string> unreachable_management_link::get_hosts() {
  std::lock_guard g(hosts_lock_);
  return hosts_;
}

cloud::quill::management_serviceIf& unreachable_management_link::client() {
  throw apache::thrift::transport::TTransportException(apache::thrift::transport::TTransportException::NOT_OPEN,
                                                       "No connection to the management console.");
}

}  // namespace server
