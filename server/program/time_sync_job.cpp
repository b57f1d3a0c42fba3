/*
 * Sets the clock from a list of time servers and remembers when that last worked. Each execute()
 * decides from last_ and the disabling switch whether a setting is due, then passes the servers
 * on. A success raises time_synced_by_ntp and renews last_; a failure changes neither, so the next
 * run tries again.
 */
#include "server/program/time_sync_job.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>

#include "platform/host/system_time.hpp"
#include "common/handlers/common_service_handler.hpp"
#include "common/network/network_settings.hpp"
#include "tessel/common/ntp_client.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/common/trigger.hpp"
#include "tessel/windows/registry.hpp"

namespace server {

std::atomic<bool> time_synced_by_ntp{false};

std::vector<time_sync_job::time_server> time_sync_job::default_servers() {
  std::vector<time_server> list;
  for (const char* host :
       {"time.windows.com", "time.nist.gov", "time-a-g.nist.gov", "time-b-g.nist.gov", "time-c-g.nist.gov",
        "time-d-g.nist.gov", "time-a-wwv.nist.gov", "time-b-wwv.nist.gov", "time-c-wwv.nist.gov", "pool.ntp.org",
        "0.pool.ntp.org", "1.pool.ntp.org", "2.pool.ntp.org", "3.pool.ntp.org", "time.google.com"})
    list.emplace_back(host, "ntp");
  return list;
}

time_sync_job::time_sync_job(std::vector<time_server> servers)
    : tessel::job(L"time_sync_job", L""), servers_(std::move(servers)) {}

boost::posix_time::ptime time_sync_job::last_synchronised() const { return last_; }

void time_sync_job::execute() {
  using namespace boost::posix_time;
  // Before the first success last_ holds no date, so one hour stands in: 3600 < 3600 is false
  // below, and the run goes ahead.
  time_duration elapsed = last_.is_not_a_date_time() ? hours(1) : tessel::universal_time_now() - last_;
  if (network::time_sync_disabled()) return;
  // A clock turned back since last_ (12:00 then, 11:00 now) gives -1 h; the job goes on instead of
  // waiting for the clock to catch up.
  if (elapsed < seconds(3600) && !elapsed.is_negative()) return;
  auto set = network::set_clock_from_time_servers(servers_, [](const std::string& host) {
    tessel::trace_log(2, L"Cannot connect the time server(%s).", tessel::from_utf8(host).c_str());
  });
  if (!set) return;
  time_synced_by_ntp = true;
  last_ = tessel::universal_time_now();
  tessel::trace_log(-1, L"Time server(%s). UTC time (%s)", tessel::from_utf8(set->first).c_str(),
                    tessel::from_utf8(to_simple_string(set->second)).c_str());
}

}  // namespace server
