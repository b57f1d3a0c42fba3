// The management connection a group of jobs shares. This build has no
// connection to a management console yet: the link keeps the group's host
// list and port, and every attempt to open it fails, so the jobs record
// that the console cannot be reached and go on.
#pragma once
#include <mutex>

#include "server/jobs/management_link.hpp"

namespace server {

class unreachable_management_link : public management_link {
 public:
  unreachable_management_link(std::vector<std::string> hosts, std::string host, std::int32_t port);
  void lock() override { lock_.lock(); }
  void unlock() override { lock_.unlock(); }
  bool open() override { return false; }
  bool connect() override { return false; }
  void disconnect() override {}
  std::string get_host() override;
  void set_hosts(const std::vector<std::string>& hosts, std::int32_t port, bool flag) override;
  std::vector<std::string> get_hosts() override;
  // Never reached after a failed open; raises the transport's "not open".
  cloud::quill::management_serviceIf& client() override;

 private:
  std::recursive_mutex lock_;
  std::mutex hosts_lock_;
  std::vector<std::string> hosts_;
  std::string host_;
  std::int32_t port_;
};

}  // namespace server
