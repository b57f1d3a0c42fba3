// The physical protection job's check items: the source's results
// forwarded to the console, and the disconnected report of items whose
// results stopped coming.
#include "server/protection/physical_reading_job.hpp"

#include <boost/thread/locks.hpp>

#include "management_service.h"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace server {

namespace quill = cloud::quill;
using boost::posix_time::ptime;
using tessel::windows::auto_lock;


// ---------------------------------------------------------------------------
// Check items

std::map<std::int8_t, std::vector<std::string>> physical_reading_job::update_checkitems_result(
    const std::map<std::int8_t, std::map<std::string, std::int8_t>>& results) {
  std::map<std::int8_t, std::vector<std::string>> items;
  {
    auto_lock l(status_lock);
    items = kind_detail.checkitems;
  }
  // The exchange works on copies, without the field lock: the console's
  // waits must not hold up the client's pushes and the status saves.
  if (!results.empty() && !items.empty() && !canceled) {
    call_management("update_checkitems_result", true, false, [&](quill::management_serviceIf& c) {
      c.update_checkitems_result(machine_id, server_job_id, results);
      return true;
    });
  }
  {
    auto_lock l(status_lock);
    check_update_time = items.empty() ? ptime() : tessel::universal_time_now();
  }
  boost::unique_lock<boost::recursive_mutex> run(run_lock, boost::try_to_lock);
  if (run.owns_lock()) save_kind_status();
  return items;
}

void physical_reading_job::check_checkitems_timeout() {
  std::map<std::int8_t, std::map<std::string, std::int8_t>> results;
  {
    auto_lock l(status_lock);
    if (kind_detail.checkitems.empty() || canceled || check_update_time.is_special()) return;
    if ((tessel::universal_time_now() - check_update_time).total_seconds() < 900) return;
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING, L"Does not receive check items result : %s", get_id());
    check_update_time = tessel::universal_time_now();
    for (const auto& [type, names] : kind_detail.checkitems)
      for (const auto& n : names) results[type][n] = quill::check_exception::CHECK_EXCEPTION_DISCONNECT;
  }
  update_checkitems_result(results);
}

}  // namespace server
