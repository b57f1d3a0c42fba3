// Whether the physical protection job resumes: the job framework's two
// tests, the quick one on the job's own state and the one that asks the
// source about its client job (and ends a finished pass on the way).
#include "server/protection/physical_reading_job.hpp"

#include <boost/thread/locks.hpp>

#include "server/protection/job_states.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace server {

namespace quill = cloud::quill;
using boost::posix_time::ptime;
using tessel::windows::auto_lock;

namespace {

using namespace job_states;

constexpr std::int32_t resumable_states = st_none | quill::job_state::job_state_sche_completed | st_replicating |
                                          st_initialed;
}  // namespace

bool physical_reading_job::may_be_resumed() {
  bool result = false;
  {
    boost::unique_lock<boost::recursive_mutex> run(run_lock, boost::try_to_lock);
    if (run.owns_lock()) {
      try {
        ptime now = tessel::universal_time_now();
        if (last_management_check.is_special() || (now - last_management_check).total_seconds() >= 900) {
          last_management_check = now;
          refresh_create_detail();
        }
        std::int32_t st = state;
        auto_lock l(status_lock);
        if (st & resumable_states)
          result = will_be_resumed || pending_rerun || (st & st_initialed) || !client_job.empty();
        else
          result = (st & st_replicated) != 0;
      } catch (...) {
        tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"(%s)Unkonwn exception.", get_id());
        result = false;
      }
    }
  }
  check_checkitems_timeout();
  return result;
}

bool physical_reading_job::need_to_be_resumed() {
  bool result = false;
  {
    boost::unique_lock<boost::recursive_mutex> run(run_lock, boost::try_to_lock);
    if (run.owns_lock()) {
      try {
        auto op = make_client_job_op();
        std::int32_t st = state;
        std::string addr, id;
        {
          auto_lock l(status_lock);
          addr = priority_source_addr;
          id = client_job;
        }
        auto reach = [&] {
          if (!op || !op->initialize(addr)) return false;
          auto_lock l(status_lock);
          priority_source_addr = addr;
          latest_connect_time = tessel::universal_time_now();
          return true;
        };
        if (st & resumable_states) {
          if (will_be_resumed || pending_rerun || (st & st_initialed)) {
            result = reach();
          } else if (!id.empty() && reach()) {
            quill::client_job_detail d;
            if (op->get_client_job_detail(id, tessel::universal_time_now(), d)) {
              if (op->is_client_job_running(id) || op->unanswered()) {
                result = false;
              } else if (!d.is_error && d.state == st_finished) {
                if (remove_snapshots(*op) && remove_client_job(*op, true)) {
                  state = quill::job_state::job_state_sche_completed;
                  save_kind_status();
                }
                result = false;
              } else {
                auto_lock l(status_lock);
                bool cdr = !snapshots.empty() && snapshots.front().original_volume_name == "cdr";
                result = !cdr && !(d.state & quill::job_state::job_state_discard);
              }
            } else {
              result = !op->is_client_job_existing(id);
            }
            check_and_report(*op);
          }
        } else if ((st & st_replicated) && reach()) {
          if (remove_snapshots(*op) && remove_client_job(*op, true)) {
            state = quill::job_state::job_state_sche_completed;
            save_kind_status();
            check_and_report(*op);
          }
        }
      } catch (...) {
        tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"(%s)Unkonwn exception.", get_id());
      }
    }
  }
  check_checkitems_timeout();
  return result;
}

}  // namespace server
