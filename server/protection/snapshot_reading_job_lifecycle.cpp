// The snapshot protection job outside its runs: the watchdog's two resume
// tests (and the closing of a copied pass they find), the preparation for
// the job's removal and the reset of its pass.
#include <array>
#include <boost/thread/locks.hpp>

#include "server/protection/job_states.hpp"
#include "server/protection/snapshot_reading_job.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace server {

using boost::posix_time::ptime;
using tessel::windows::auto_lock;
using namespace job_states;

namespace {

using run_guard = boost::unique_lock<boost::recursive_mutex>;

// A look is due when none was made yet, when the gap has passed, or when
// the clock went back.
bool due(const ptime& last, const ptime& now, long gap) {
  if (last.is_special()) return true;
  const long seconds = (now - last).total_seconds();
  return seconds >= gap || seconds < 0;
}

}  // namespace

bool snapshot_reading_job::pass_resume_gate() {
  const ptime now = tessel::universal_time_now();
  if (!due(latest_resume_check_time, now, resume_gap_seconds)) return false;
  const bool result = !latest_resume_check_time.is_special() && (state & (st_replicating | st_discard));
  latest_resume_check_time = now;
  return result;
}

bool snapshot_reading_job::may_be_resumed() {
  tessel::plain_trace_scope scope(L"snapshot_reading_job::may_be_resumed");
  run_guard run(run_lock, boost::try_to_lock);
  if (!run.owns_lock()) return false;
  try {
    const ptime now = tessel::universal_time_now();
    if (due(last_management_check, now, management_gap_seconds)) {
      last_management_check = now;
      refresh_create_detail();
    }
    const std::int32_t st = state;
    if (!will_be_resumed && !pending_rerun && !(st & (st_replicating | st_replicated | st_discard))) return false;
    if (st & (st_replicating | st_discard)) return due(latest_resume_check_time, now, resume_gap_seconds);
    return true;
  } catch (...) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"(%s)Unkonwn exception.", get_id());
  }
  return false;
}

bool snapshot_reading_job::need_to_be_resumed() {
  tessel::plain_trace_scope scope(L"snapshot_reading_job::need_to_be_resumed");
  run_guard run(run_lock, boost::try_to_lock);
  if (!run.owns_lock()) return false;
  bool result = false;
  try {
    result = pass_resume_gate();
    if (state & st_replicated) {
      auto op = make_cloud_op();
      if (op && close_copied_pass(op)) {
        complete_pass();
        // Saved at once: a close run again after a crash would delete the
        // fresh ".db" and ask the platform about snapshots already gone.
        save_kind_status();
      }
    } else if (will_be_resumed || pending_rerun) {
      result = true;
    }
  } catch (...) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"(%s)Unkonwn exception.", get_id());
  }
  return result;
}

bool snapshot_reading_job::holds_pass_data() {
  auto_lock l(status_lock);
  return source_ready || !snapshots.empty() || !previous_snapshots.empty() || !snapshot_disks.empty() ||
         !previous_snapshot_disks.empty() || !disk_progress.empty();
}

bool snapshot_reading_job::remove_pass_images(bool stop_at_failure) {
  std::vector<std::array<std::string, 4>> names;
  {
    auto_lock l(status_lock);
    for (const auto& [key, p] : disk_progress) names.push_back({p->base, p->discard, p->output, p->parent});
  }
  for (const auto& n : names) cancel_image(n[0], n[2]);
  bool result = true;
  for (const auto& n : names) {
    for (int i = 1; i < 4; ++i) {
      if (remove_snapshost_image(n[0], n[i])) continue;
      result = false;
      if (stop_at_failure) return false;
    }
  }
  return result;
}

void snapshot_reading_job::forget_pass_images() {
  auto_lock l(status_lock);
  for (auto& [key, p] : disk_progress) {
    // The images are gone: a record that still named one would make it the
    // next image's parent, and its blocks would count as copied.
    p->output.clear();
    p->parent.clear();
    p->discard.clear();
    p->restart();
  }
}

bool snapshot_reading_job::prepare_for_job_removing() {
  tessel::plain_trace_scope scope(L"snapshot_reading_job::prepare_for_job_removing");
  run_guard run(run_lock, boost::try_to_lock);
  if (!run.owns_lock()) return false;
  // A pass that found a volume missing clears the source's readiness, but
  // what earlier passes made is still there: only a job that holds nothing
  // is removed at once.
  if (!holds_pass_data()) return true;
  bool result = true;
  try {
    delete_checksum_dbs();
    result = remove_platform_objects();
    // The images are gone: no record names them or counts their blocks.
    if (result && (result = remove_pass_images(true))) forget_pass_images();
  } catch (...) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"(%s)Unkonwn exception.", get_id());
    result = false;
  }
  save_kind_status();
  return result;
}

bool snapshot_reading_job::remove_platform_objects() {
  key_map previous, current;
  {
    auto_lock l(status_lock);
    previous = previous_snapshot_disks;
    current = snapshot_disks;
  }
  if (previous.empty() && current.empty()) return true;
  auto op = make_cloud_op();
  return forget_if(op && remove_snapshot_volumes(op, previous), previous_snapshot_disks) &&
         forget_if(remove_snapshot_volumes(op, current), snapshot_disks);
}

bool snapshot_reading_job::forget_if(bool removed, key_map& map) {
  if (removed) {
    auto_lock l(status_lock);
    map.clear();
  }
  return removed;
}

void snapshot_reading_job::reset() {
  tessel::plain_trace_scope scope(L"snapshot_reading_job::reset");
  run_guard run(run_lock, boost::try_to_lock);
  if (!run.owns_lock() || !holds_pass_data()) return;
  try {
    key_map volumes = get_snapshot_disks();
    if (!volumes.empty()) {
      auto op = make_cloud_op();
      if (!op || !remove_snapshot_volumes(op, volumes))
        tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"(%s) The volumes of the pass could not be removed.",
                          get_id());
    }
    const std::string id = get_snapshot_id();
    if (!id.empty()) discard_snapshot(id);
    remove_pass_images(false);
    reset_pass();
    forget_pass_images();
    // The databases vouch for blocks of images that are gone.
    delete_checksum_dbs();
    auto_lock l(status_lock);
    // The platform's snapshots the last pass read are no base any more.
    previous_snapshots.clear();
    checksums_file.clear();
    waiting_checksum_result = false;
  } catch (...) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"(%s)Unkonwn exception.", get_id());
  }
  save_kind_status();
}

}  // namespace server
