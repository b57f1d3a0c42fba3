// The shared-folder job from outside a run: cancel, removal, reset, the
// resume tests, the preparation for removal and the detail for the console.
// Everything but the flags waits for no run: the run lock is only tried.
#include <boost/thread/locks.hpp>
#include <filesystem>

#include "server/jobs/time_text.hpp"
#include "server/protection/file_reading_job.hpp"
#include "server/protection/job_states.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "platform/host_path.hpp"

namespace server {

namespace fs = std::filesystem;
namespace quill = cloud::quill;
using boost::posix_time::ptime;
using tessel::windows::auto_lock;
using namespace job_states;

namespace {

constexpr long alive_check_seconds = 900;

void remove_database_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  fs::remove(path.string() + "-journal", ec);
}

}  // namespace

void file_reading_job::cancel() {
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"(%s)Job suspended.", get_id());
  canceled = true;
  interrupted = true;
  save_kind_status();
}

void file_reading_job::remove() {
  interrupted = true;
  removing = true;
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"(%s)Job removed.", get_id());
  boost::unique_lock<boost::recursive_mutex> run(run_lock, boost::try_to_lock);
  if (!run.owns_lock()) return;
  server_job::remove();
  remove_database_file(main_db_path);
  std::string id = get_snapshot_id();
  if (!id.empty()) remove_database_file(snapshot_database_path());
  auto_lock l(status_lock);
  if (!checksums_file.empty()) {
    std::error_code ec;
    fs::remove(platform::host_path(checksums_file), ec);
    checksums_file.clear();
  }
}

bool file_reading_job::may_be_resumed() {
  boost::unique_lock<boost::recursive_mutex> run(run_lock, boost::try_to_lock);
  if (!run.owns_lock()) return false;
  ptime now = tessel::universal_time_now();
  ptime last;
  {
    auto_lock l(status_lock);
    last = last_alive_check;
  }
  if (last.is_special() || last > now || (now - last).total_seconds() >= alive_check_seconds) {
    check_job_alive();
    auto_lock l(status_lock);
    last_alive_check = now;
  }
  return (state & (st_replicated | st_replicating)) || will_be_resumed || pending_rerun;
}

bool file_reading_job::need_to_be_resumed() {
  boost::unique_lock<boost::recursive_mutex> run(run_lock, boost::try_to_lock);
  if (!run.owns_lock()) return false;
  if (state & st_replicated) {
    if (close_snapshot_database(get_snapshot_id(), true)) {
      state = st_sche_completed;
      save_kind_status();
      update();
    }
    return false;
  }
  return (state & st_replicating) || will_be_resumed || pending_rerun;
}

bool file_reading_job::release_pass_images() {
  std::string base, discard, out, parent;
  {
    auto_lock l(status_lock);
    base = progress->base;
    discard = progress->discard;
    out = progress->out;
    parent = progress->parent;
  }
  cancel_image(base, out);
  bool result = true;
  for (const auto* name : {&discard, &out, &parent}) result = remove_snapshost_image(base, *name);
  return result;
}

bool file_reading_job::prepare_for_job_removing() {
  tessel::plain_trace_scope scope(L"file_reading_job::prepare_for_job_removing");
  boost::unique_lock<boost::recursive_mutex> run(run_lock, boost::try_to_lock);
  if (!run.owns_lock()) return false;
  if (!is_source_ready()) return true;
  bool result = true;
  try {
    std::string id = get_snapshot_id();
    bool go_on = true;
    if (!id.empty() && !close_snapshot_database(id, true)) {
      result = false;
      go_on = false;
    }
    bool any;
    {
      auto_lock l(status_lock);
      any = progress != nullptr;
    }
    if (go_on && any) result = release_pass_images();
  } catch (...) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"(%s)Unkonwn exception.", get_id());
  }
  save_kind_status();
  return result;
}

void file_reading_job::reset() {
  boost::unique_lock<boost::recursive_mutex> run(run_lock, boost::try_to_lock);
  if (!run.owns_lock() || !is_source_ready()) return;
  try {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Reset this job...");
    std::string id = get_snapshot_id();
    if (!id.empty()) close_snapshot_database(id, true);
    bool any;
    {
      auto_lock l(status_lock);
      any = progress != nullptr;
    }
    if (any) {
      release_pass_images();
      state = st_none;
      reset_counters();
    }
    // The open instances of the job's images go by each name followed by
    // "_"; without a progress record the stored images go too.
    remove_disk_images(!any);
    auto_lock l(status_lock);
    if (!checksums_file.empty()) {
      std::error_code ec;
      fs::remove(platform::host_path(checksums_file), ec);
      checksums_file.clear();
    }
    waiting_checksum_result = false;
  } catch (...) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"(%s)Unkonwn exception.", get_id());
  }
  save_kind_status();
}

void file_reading_job::get_job_detail(quill::job_detail& detail, const ptime& since) {
  quill::reading_job_detail r;
  {
    auto_lock l(status_lock);
    std::int32_t st = state & ~error_bit;
    r.id = server_job_id;
    r.state = static_cast<quill::job_state::type>(st);
    r.created_time = time_text(get_created_time());
    r.updated_time = time_text(tessel::universal_time_now());
    r.is_pending_rerun = pending_rerun;
    {
      auto_lock m(message_lock);
      r.histories = get_histories_in_state(since, state);
    }
    r.is_error = (state & error_bit) != 0;
    if (initialized) {
      r.boot_disk = boot;
      r.system_disks = system_disks;
      if ((st & (st_replicating | st_replicated | st_sche_completed | st_finished)) && !snapshot_time_stamp.empty()) {
        r.snapshot_time = snapshot_time_stamp;
        r.snapshot_id = snapshot_id;
      }
      if (progress && !snapshot_time_stamp.empty()) {
        quill::reading_progress p;
        p.size = -1;
        p.offset = 0;
        p.image_name = !progress->discard.empty() && progress->parent == progress->out ? progress->discard
                                                                                        : progress->out;
        auto_lock g(progress->lock);
        p.progress = static_cast<std::int64_t>(progress->progress);
        p.backup_size = static_cast<std::int64_t>(progress->backup);
        p.__set_deduped_size(static_cast<std::int64_t>(progress->deduplication));
        r.progress[progress->base] = p;
      }
    }
  }
  detail.__set_r(r);
}

}  // namespace server
