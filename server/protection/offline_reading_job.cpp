// The offline protection job: one watch of the client job per run, the
// pass record made from the job id, the job finished once a pass is.
#include "platform/clock.hpp"
#include "server/jobs/time_text.hpp"
#include "server/protection/job_states.hpp"
#include "server/protection/physical_reading_job.hpp"
#include "tessel/common/guid.hpp"
#include "tessel/common/trace_log.hpp"

namespace server {

namespace quill = cloud::quill;
using tessel::windows::auto_lock;

namespace {
using namespace job_states;
}  // namespace

void offline_reading_job::_execute() {
  tessel::plain_trace_scope scope(L"offline_reading_job::_execute");
  auto op = make_client_job_op();
  if (!op || !connect_source(*op, false)) return;
  {
    auto_lock l(status_lock);
    initialized = true;
  }
  save_kind_status();
  settle_previous_pass(*op);
  start_protection(*op);
  finish_pass(*op);
}

void offline_reading_job::settle_previous_pass(client_job_op& op) {
  if ((state & st_replicating) && !op.is_client_job_running(get_client_job()) && !op.unanswered() &&
      remove_client_job(op, false)) {
    auto_lock l(status_lock);
    if (!(state & st_sche_completed)) state = st_initialed;
  }
  if (state & st_sche_completed) {
    if (check_and_report(op)) {
      auto_lock l(status_lock);
      state = st_finished;
    } else {
      record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Failed to connect to management server.");
    }
  }
}

void offline_reading_job::start_protection(client_job_op& op) {
  quill::reading_job_create_detail k = get_reading_detail();
  if (state & st_none) {
    pending_rerun = false;
    {
      auto_lock m(message_lock);
      messages.clear();
    }
    record_message(tessel::TRACE_LOG_LEVEL_INFO, "Initiating protection process.");
    bool listed;
    if (!match_disks(op, listed)) {
      if (listed) save_kind_status();
      return;
    }
    {
      auto_lock l(status_lock);
      tessel::guid_ g;
      g = server_job_id;
      std::string id = g.to_string();
      if (snapshots.empty()) {
        quill::snapshot s;
        s.snapshot_set_id = s.snapshot_id = id;
        s.creation_time_stamp = time_text(tessel::universal_time_now());
        snapshots.push_back(s);
        snapshot_id = id;
      }
      for (auto& [disk_id, p] : progress) {
        p->backup = physical_reading_progress::not_reported;
        p->out = p->base + "_" + server_job_id;
        p->parent = p->out;
      }
      state = st_initialed;
    }
    check_and_report(op);
    save_kind_status();
  }
  if (!(state & error_bit) && (state & st_initialed)) prepare_pass_checksums(op);
  if (!(state & error_bit) && (state & st_initialed)) {
    quill::create_client_job job = client_job_request(quill::job_type::offline_reading_job);
    // Data that bypass the block files go straight to the targets of the
    // writing job of this id when there is one to take them.
    const bool non_cache = k.enable_non_cache_mode && is_target_ready_for_cdp();
    if (non_cache) job.__set_enable_non_cache_mode(true);
    add_pass_targets(job, non_cache);
    std::string id = server_job_id;
    boost::posix_time::ptime created;
    try {
      if (op.create_client_job(job, id, created)) {
        take_client_job(server_job_id, created);
      } else {
        record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Failed to create a protection process for source machine.");
        state = state | error_bit;
      }
    } catch (const quill::invalid_operation& e) {
      if (e.code == quill::exception_code::EXCEPTION_DUPLICATED_JOB)
        take_client_job(server_job_id, boost::posix_time::ptime());
    }
    save_kind_status();
  }
  if (!(state & error_bit) && (state & (st_initialed | st_replicating))) {
    // The cascading jobs of the wanted branches forward the pass's images.
    run_cascading_jobs(get_reading_detail().connections);
    state = st_replicating;
    save_kind_status();
    if (!interrupted && !canceled) wait_for_wake(std::max<std::int32_t>(1, k.client_status_update_interval));
    // The watch works without the field lock: the client's pushes go on.
    watch_client_job(op);
    auto_lock l(status_lock);
    if (client_error) {
      state = state | error_bit;
    } else if (!source_unresponsive && (client_state & st_finished)) {
      state = st_replicated;
      save_kind_status();
    }
  }
}

void offline_reading_job::finish_pass(client_job_op& op) {
  if (!(state & st_replicated) && !canceled) return;
  {
    auto_lock l(status_lock);
    checksums_file.clear();
    waiting_checksum_result = false;
  }
  if (check_and_report(op) && remove_client_job(op, true)) {
    state = st_sche_completed;
    if (check_and_report(op))
      state = st_finished;
    else
      record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Failed to connect to management server.");
  }
  save_kind_status();
}

}  // namespace server
