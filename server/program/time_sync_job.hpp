// Keeps the machine's clock set from time servers: one attempt per run, at
// most one successful setting an hour, nothing at all while the registry's
// DisableTimerSync is a non-zero DWORD. The clock is set through the
// platform, which records every setting and changes this machine's clock
// only when allowed.
#pragma once
#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <string>
#include <utility>
#include <vector>

#include "tessel/common/job.hpp"

namespace server {

// Set by the first successful synchronisation of the process; never cleared.
extern std::atomic<bool> time_synced_by_ntp;

class time_sync_job : public tessel::job {
 public:
  // A time server: host and service (port); "ntp" is port 123.
  using time_server = std::pair<std::string, std::string>;

  // The built-in list of public time servers, tried in order.
  static std::vector<time_server> default_servers();

  explicit time_sync_job(std::vector<time_server> servers = default_servers());
  void execute() override;

  boost::posix_time::ptime last_synchronised() const;

 private:
  std::vector<time_server> servers_;
  boost::posix_time::ptime last_;
};

}  // namespace server
