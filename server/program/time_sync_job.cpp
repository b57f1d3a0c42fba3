#include "server/program/time_sync_job.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>

#include "platform/host/system_time.hpp"
#include "common/handlers/common_service_handler.hpp"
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
  time_duration elapsed = last_.is_not_a_date_time() ? hours(1) : tessel::universal_time_now() - last_;
  {
    tessel::windows::registry key(tessel::windows::registry::read_only);
    if (key.open(settings_key)) {
      auto& disabled = key[L"DisableTimerSync"];
      if (disabled.exists() && disabled.is_dword() && disabled.to_dword() != 0) return;
    }
  }
  if (elapsed < seconds(3600) && !elapsed.is_negative()) return;
  for (const auto& [host, service] : servers_) {
    ptime answer;
    bool answered = false;
    try {
      answer = tessel::ntp_client::get_time(host, service);
      answered = true;
    } catch (...) {
    }
    if (!answered) {
      tessel::trace_log(2, L"Cannot connect the time server(%s).", tessel::from_utf8(host).c_str());
      continue;
    }
    auto date = answer.date();
    auto time = answer.time_of_day();
    platform::SYSTEMTIME st{static_cast<platform::WORD>(date.year()),
                            static_cast<platform::WORD>(date.month().as_number()),
                            static_cast<platform::WORD>(date.day_of_week().as_number()),
                            static_cast<platform::WORD>(date.day()),
                            static_cast<platform::WORD>(time.hours()),
                            static_cast<platform::WORD>(time.minutes()),
                            static_cast<platform::WORD>(time.seconds()),
                            0};
    if (!platform::SetSystemTime(st)) continue;
    time_synced_by_ntp = true;
    last_ = tessel::universal_time_now();
    tessel::trace_log(-1, L"Time server(%s). UTC time (%s)", tessel::from_utf8(host).c_str(),
                      tessel::from_utf8(to_simple_string(answer)).c_str());
    return;
  }
}

}  // namespace server
