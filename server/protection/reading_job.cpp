#include "server/protection/reading_job.hpp"

#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace server {

using tessel::windows::auto_lock;

reading_job::reading_job(job_owner* owner, const std::string& job_id, const cloud::quill::create_job_detail& detail,
                         const std::wstring& extension)
    : server_job_ex(owner, job_id, detail, extension) {}

void reading_job::execute() {
  // A run interrupted before starts again; a canceled job no longer runs.
  if ((state & cloud::quill::job_state::job_state_finished) || removing || canceled) return;
  {
    std::lock_guard g(member_lock);
    latest_enter_time = tessel::universal_time_now();
  }
  try {
    _execute();
  } catch (const std::exception& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s : %s", tessel::from_utf8(server_job_id),
                      tessel::from_utf8(e.what()));
  } catch (...) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s : %s", tessel::from_utf8(server_job_id),
                      L"Unknown exception");
  }
  {
    std::lock_guard g(member_lock);
    latest_leave_time = tessel::universal_time_now();
  }
}

bool reading_job::has_no_cascading_target() {
  auto_lock l(status_lock);
  return kind_detail.connections.branches.empty();
}

void reading_job::set_kind_detail(const cloud::quill::reading_job_create_detail& detail) {
  auto_lock l(status_lock);
  kind_detail = detail;
}

cloud::quill::reading_job_create_detail reading_job::get_reading_detail() {
  auto_lock l(status_lock);
  return kind_detail;
}

bool reading_job::is_source_ready() {
  auto_lock l(status_lock);
  return source_ready;
}

bool reading_job::is_waiting_checksum_result() {
  auto_lock l(status_lock);
  return waiting_checksum_result;
}

std::string reading_job::get_snapshot_id() {
  auto_lock l(status_lock);
  return snapshot_id;
}

}  // namespace server
