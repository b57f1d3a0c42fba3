// Removal and reset of the physical protection job: the reset to before its
// first pass, the preparation for its removal, and the removal of a pass's
// client job, its progress and its images.
#include "server/protection/physical_reading_job.hpp"

#include <array>
#include <boost/thread/locks.hpp>
#include <filesystem>

#include "platform/clock.hpp"
#include "server/image_store/image_name.hpp"
#include "server/image_store/image_operation_service_handler.hpp"
#include "server/protection/job_states.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "platform/host_path.hpp"

namespace server {

namespace quill = cloud::quill;
using boost::posix_time::ptime;
using tessel::windows::auto_lock;

namespace {

using namespace job_states;

}  // namespace

// ---------------------------------------------------------------------------
// Reset and removal of the job

void physical_reading_job::reset() {
  boost::unique_lock<boost::recursive_mutex> run(run_lock, boost::try_to_lock);
  if (!run.owns_lock()) return;
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Reset this job (%s)...", get_id());
  if (is_source_ready() && !get_reading_detail().addr.empty()) {
    auto op = make_client_job_op();
    std::string addr;
    {
      auto_lock l(status_lock);
      addr = priority_source_addr;
    }
    if (op && op->initialize(addr)) {
      std::string set = get_snapshot_id();
      if (!set.empty()) discard_snapshot(set);
      remove_snapshots(*op);
      remove_client_job(*op, false);
    } else {
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"(%s) Cannot connect to the source machine...", get_id());
    }
    bool any;
    {
      auto_lock l(status_lock);
      any = !progress.empty();
    }
    if (any) release_pass_images();
    remove_disk_images(!any);
    auto_lock l(status_lock);
    if (!checksums_file.empty()) {
      std::error_code ec;
      std::filesystem::remove(platform::host_path(checksums_file), ec);
      checksums_file.clear();
    }
    waiting_checksum_result = false;
  }
  {
    auto_lock l(status_lock);
    client_state = st_none;
    client_job.clear();
    client_previous_update_time.clear();
    state = st_none;
  }
  clear_pass_progress();
  {
    auto_lock l(status_lock);
    if (progress.size() > kind_detail.disks.size()) progress.clear();
  }
  save_kind_status();
}

bool physical_reading_job::prepare_for_job_removing() {
  tessel::plain_trace_scope scope(L"physical_reading_job::prepare_for_job_removing");
  boost::unique_lock<boost::recursive_mutex> run(run_lock, boost::try_to_lock);
  if (!run.owns_lock()) return false;
  {
    auto_lock l(status_lock);
    if (!source_ready || kind_detail.addr.empty()) return true;
  }
  bool result = false;
  auto op = make_client_job_op();
  std::string addr;
  {
    auto_lock l(status_lock);
    addr = priority_source_addr;
  }
  if (op && op->initialize(addr)) {
    std::string id;
    {
      auto_lock l(status_lock);
      priority_source_addr = addr;
      latest_connect_time = tessel::universal_time_now();
      id = client_job;
    }
    bool was_running = false;
    if (!id.empty() && op->is_client_job_running(id)) {
      op->interrupt_client_job(id);
      was_running = true;
    }
    bool ok = true;
    std::vector<quill::snapshot> snaps;
    {
      auto_lock l(status_lock);
      snaps = snapshots;
    }
    std::set<std::string> sets;
    for (const auto& s : snaps)
      if (s.original_volume_name != "cdr") sets.insert(s.snapshot_set_id);
    for (const auto& s : sets) {
      quill::delete_snapshot_result r;
      if (!op->delete_snapshot_set(s, r)) ok = false;
    }
    if (ok) {
      auto_lock l(status_lock);
      snapshots.clear();
    }
    result = ok;
    if (!id.empty()) {
      if (!ok || was_running) {
        result = false;
      } else {
        if (op->is_client_job_existing(id)) {
          for (int i = 0; i < 600 && op->is_client_job_running(id); ++i) {
            op->interrupt_client_job(id);
            platform::current_clock().sleep_ms(1000);
          }
          if (!op->remove_client_job(id)) result = false;
        }
        if (result) {
          auto_lock l(status_lock);
          client_state = 1;
          client_job.clear();
        }
      }
    }
    if (result && ok) result = release_pass_images();
  } else if (!release_pass_images()) {
    result = false;
  } else {
    ptime connected;
    {
      auto_lock l(status_lock);
      connected = latest_connect_time;
    }
    if (get_create_detail().type == quill::job_type::offline_reading_job || connected.is_special()) {
      result = true;
    } else {
      auto days = (tessel::universal_time_now().date() - connected.date()).days();
      result = days > 14;
      if (result)
        tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING, L"Cannot connect to the source machine > %d days (%s).",
                          14, get_id());
    }
  }
  save_kind_status();
  return result;
}

// ---------------------------------------------------------------------------
// Removal of a pass

void physical_reading_job::clear_pass_progress() {
  auto_lock l(status_lock);
  for (auto& [id, p] : progress) {
    p->progress = p->offset = p->deduplication = 0;
    p->backup = 0;
    p->cdr.clear();
    std::lock_guard g(p->lock);
    p->completeds.clear();
    p->checksums.clear();
  }
}

bool physical_reading_job::release_pass_images() {
  std::vector<std::shared_ptr<physical_reading_progress>> disks;
  {
    auto_lock l(status_lock);
    for (auto& [id, p] : progress) disks.push_back(p);
  }
  std::vector<std::array<std::string, 4>> names;
  for (auto& p : disks) {
    auto_lock l(status_lock);
    names.push_back({p->base, p->discard, p->out, p->parent});
  }
  for (const auto& n : names) cancel_image(n[0], n[2]);
  for (const auto& n : names)
    for (int i = 1; i < 4; ++i)
      if (!remove_snapshost_image(n[0], n[i])) return false;
  return true;
}

bool physical_reading_job::remove_client_job(client_job_op& op, bool force) {
  std::string id;
  {
    auto_lock l(status_lock);
    id = client_job.empty() ? server_job_id : client_job;
  }
  // The run lock (recursive: a run removes its own client job). Another
  // thread holding it: the client job is not gone, and is not reported so.
  boost::unique_lock<boost::recursive_mutex> run(run_lock, boost::try_to_lock);
  if (!run.owns_lock()) return false;
  if (id.empty()) return true;
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"(%s) removing source machine job...", get_id());
  quill::client_job_detail detail;
  bool result = false;
  bool go_on = op.get_client_job_detail(id, tessel::universal_time_now(), detail);
  if (!go_on) {
    std::int32_t cs;
    bool waiting;
    {
      auto_lock l(status_lock);
      cs = client_state;
      waiting = waiting_checksum_result;
    }
    if (force && ((cs != st_finished && !op.is_client_job_existing(id)) || waiting)) {
      go_on = true;
      detail = quill::client_job_detail();
    } else {
      result = !op.is_client_job_existing(id);
    }
  }
  if (go_on) {
    result = true;
    if (!detail.is_error && detail.state == st_finished) {
      // The finished pass's last figures, every disk's final offset among
      // them: the job may not have them yet (the server was down as the
      // pass ended), and once the client job is gone nothing brings them.
      merge_client_status(detail);
      {
        auto_lock l(status_lock);
        state = st_replicated;
        previous_journals = detail.journal;
        initial_journals.clear();
        cdr_journals.clear();
      }
      save_kind_status();
    } else if (force) {
      for (int i = 0; i < 600 && op.is_client_job_running(id); ++i) {
        result = op.interrupt_client_job(id);
        platform::current_clock().sleep_ms(1000);
      }
      if (result) {
        bool data = false;
        std::string set;
        std::vector<std::pair<std::shared_ptr<physical_reading_progress>, bool>> disks;
        {
          auto_lock l(status_lock);
          set = snapshot_id;
          for (auto& [disk_id, p] : progress) {
            auto it = detail.progress.find(p->uri);
            bool has = (it != detail.progress.end() && it->second.offset != 0) || p->offset != 0;
            if (has) data = true;
            disks.emplace_back(p, has);
          }
        }
        // The pass's images are closed as canceled, disk by disk; the one
        // before stays the disk's. A disk that holds data and whose image
        // cannot be closed ends the roll-back.
        for (auto& [p, has] : disks) {
          std::string base, out;
          {
            auto_lock l(status_lock);
            if (!p->discard.empty()) continue;
            base = p->base;
            out = p->out;
          }
          if (!cancel_image(base, out) && has) {
            result = false;
            break;
          }
          auto_lock l(status_lock);
          p->discard = p->out;
          p->out = p->parent;
        }
        if (!result) {
          wake_condition.notify_all();
          save_kind_status();
          return false;
        }
        // Without data the pass's target snapshot is dropped; a continuous
        // pass with data has its snapshot closed, which is then awaited.
        if (!data)
          result = discard_snapshot(set);
        else if (cdp)
          result = close_snapshot(set, 2);
        if (result) state = quill::job_state::job_state_discard;
        if (result && data) {
          if (interrupted) {
            result = canceled;
          } else {
            result = false;
            for (int i = 0; i < 100 && !interrupted; ++i) {
              if (is_snapshot_ready(set)) {
                result = true;
                break;
              }
              wait_for_wake(5);
            }
          }
        }
      }
    }
    wake_condition.notify_all();
  }
  if (result) {
    result = op.remove_client_job(id);
    if (result) {
      auto_lock l(status_lock);
      client_state = st_none;
      client_job.clear();
      client_previous_update_time.clear();
      if (state & st_replicated) state = quill::job_state::job_state_sche_completed;
    }
  }
  save_kind_status();
  return result;
}

}  // namespace server
