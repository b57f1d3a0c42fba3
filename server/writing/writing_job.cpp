/*
 * Runs a job that brings the snapshots named by the console onto its targets, or only passes their
 * images on when it writes no disk. A run starts in execute, which fetches the settings and takes
 * a place in the concurrency gate, and goes on in run_pass, which picks a snapshot, writes its
 * images disk by disk and hands over to finish_snapshot. The state field carries the job through
 * these steps, so an interrupted snapshot is taken up where it stood. Settings, progress and
 * current snapshot are shared under status_lock, while each disk's counters have a lock of their
 * own.
 */
#include "server/writing/writing_job.hpp"
#include "server/image_store/image_name.hpp"

#include "server/writing/cascading_job.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <filesystem>
#include <fstream>

#include "common/disk/disk_uri.hpp"
#include "management_service.h"
#include "platform/clock.hpp"
#include "server/image_store/image_operation_service_handler.hpp"
#include "server/image_store/read_imagex.hpp"
#include "server/jobs/job_factory.hpp"
#include "server/jobs/job_files.hpp"
#include "server/jobs/time_text.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/common/trigger.hpp"
#include "tessel/windows/files.hpp"
#include "tessel/windows/mutex.hpp"
#include "tessel/windows/protected_data.hpp"
#include "tessel/windows/registry.hpp"
#include "platform/host_path.hpp"

namespace server {

namespace quill = cloud::quill;
namespace fs = std::filesystem;
using tessel::windows::auto_lock;

namespace {

// Fires every 15 seconds while continuous data replication is in force.
class cdr_trigger : public tessel::interval_trigger {
 public:
  cdr_trigger()
      : interval_trigger(boost::posix_time::seconds(15), 0, boost::posix_time::ptime(), boost::posix_time::ptime(),
                         boost::posix_time::ptime()) {
    type_name = L"continues_data_replication_trigger";
    priority = -2;
  }
  // Builds the same derived type and then copies the state over, so a copy still carries the type
  // name and priority set by the constructor.
  std::shared_ptr<tessel::trigger> clone() const override {
    auto t = std::make_shared<cdr_trigger>();
    copy_state_to(*t);
    return t;
  }
};

// The consecutive duplicates of a list dropped, the order kept.
std::vector<std::string> without_repeats(const std::vector<std::string>& list) {
  // Comparing with the last kept entry turns A, A, B into A, B. The snapshot selection in run_pass
  // relies on this: it takes the entry after the first match, which for A would otherwise be A
  // again.
  std::vector<std::string> out;
  for (const auto& s : list)
    if (out.empty() || out.back() != s) out.push_back(s);
  return out;
}

// The credentials of the target kinds that keep them in the detail (secret
// fields as their plain strings).
template <class F>
void each_target_credential(quill::writing_job_create_detail& detail, F&& f) {
  // The callback gets references into the detail and changes the fields in place. prepare passes a
  // protecting callback and load_config an unprotecting one, so a target kind added here is
  // covered in both directions; other kinds are left untouched.
  if (detail.detect_type == quill::detect_type::AZURE_BLOB) {
    f(static_cast<std::string&>(detail.options.azure.storage_connection_string));
  } else if (detail.detect_type == quill::detect_type::VMWARE_VADP) {
    f(detail.options.vmware.conn.username);
    f(static_cast<std::string&>(detail.options.vmware.conn.password));
  }
}

// The writer of a job that writes no disk: every target is absent and
// nothing needs finishing.
class no_disk_writer : public disk_writer {
 public:
  using disk_writer::disk_writer;
  bool initial() override { return true; }
  bool finish(const std::string&, bool, const std::string&) override { return true; }
  disk::universal_rw_ptr open(const std::string&, bool) override { return nullptr; }
};

}  // namespace

writing_job::writing_job(job_owner* owner, const std::string& job_id, const quill::create_job_detail& detail)
    : writing_job(owner, job_id, detail, L".wrt") {}

writing_job::writing_job(job_owner* owner, const std::string& job_id, const quill::create_job_detail& detail,
                         const std::wstring& extension)
    : server_job_ex(owner, job_id, detail, extension) {
  progress_file = platform::wide_name(fs::path(platform::host_path(jobs_folder()) / platform::host_path(tessel::from_utf8(server_job_id)))) + L".progress";
  clean_disk_headers();
}

// The body of a destructor runs before the members are destroyed, so the updater is stopped while
// what it may use still exists.
writing_job::~writing_job() { stop_status_updater(); }

// Returns a copy made under the lock. A caller works on settings that cannot change under it, and
// its edits reach the job only through set_writing_detail.
quill::writing_job_create_detail writing_job::get_writing_detail() {
  auto_lock l(status_lock);
  return kind_detail;
}

void writing_job::set_writing_detail(const quill::writing_job_create_detail& detail) {
  auto_lock l(status_lock);
  kind_detail = detail;
}

// The map is copied but its disks are shared with the running pass, so a caller still takes a
// disk's own lock before it reads the counters.
std::map<std::string, writing_disk_ptr> writing_job::get_progress() {
  auto_lock l(status_lock);
  return progress;
}

std::string writing_job::get_current_snapshot() {
  auto_lock l(status_lock);
  return current_snapshot;
}

// The flag keeps apart an intake set to null and one that was not set at all: after a null the job
// has no intake, while without any call image_intake falls back to the owner when that is one.
void writing_job::set_image_intake(image_operation_service_handler* intake) {
  std::lock_guard g(member_lock);
  intake_ = intake;
  intake_set_ = true;
}

image_operation_service_handler* writing_job::image_intake() {
  std::lock_guard g(member_lock);
  return intake_set_ ? intake_ : dynamic_cast<image_operation_service_handler*>(owner);
}

// A local folder without an intake is opened directly. In the other cases the handler is passed
// on, and it may be null for a repository that is not a local folder.
std::shared_ptr<connection_op> writing_job::repository_op(const quill::connection& settings, std::int32_t pool) {
  auto* handler = image_intake();
  if (settings.type == quill::folder_type::LOCAL_FOLDER && !handler) return connection_op::get_local_op(settings);
  return connection_op::get(handler, settings, pool);
}

// The registry value replaces the built-in concurrency when it is a DWORD other than 0. The lower
// bound of 1 keeps the gate passable: a value of 0xFFFFFFFF turns into -1 by the cast and ends up
// as 1.
std::int32_t writing_job::writing_gate_size() {
  auto size = static_cast<std::int32_t>(concurrency);
  tessel::windows::registry key(tessel::windows::registry::read_only);
  if (key.open(L"Software\\Orvane")) {
    auto& v = key[L"ConcurrentWritingJobNumber"];
    if (v.exists() && v.is_dword() && v.to_dword() != 0) size = static_cast<std::int32_t>(v.to_dword());
  }
  return std::max<std::int32_t>(size, 1);
}

// Besides building the list, this notes in cdr_trigger_added whether the continuous trigger is in
// it. execute reads that note to decide whether the trigger interval has to be set again.
std::vector<std::shared_ptr<tessel::trigger>> writing_job::get_triggers() {
  auto triggers = server_job::get_triggers();
  bool continuous = get_writing_detail().is_continuous_data_replication;
  cdr_trigger_added = continuous;
  if (continuous) triggers.push_back(std::make_shared<cdr_trigger>());
  return triggers;
}

bool writing_job::is_cdr_triggered() {
  auto_lock l(status_lock);
  return is_cdr;
}

void writing_job::wait_on_condition(std::int64_t seconds) {
  // Waits on the job's clock in short steps, so that an interrupt (which
  // also notifies the condition) ends the wait at once; so does a resume,
  // which brings work (one that came while the job was busy ends the next
  // wait).
  auto& clock = platform::current_clock();
  const std::uint64_t until = clock.tick_ms() + static_cast<std::uint64_t>(seconds) * 1000;
  while (!canceled && !interrupted) {
    std::uint64_t now = clock.tick_ms();
    if (now >= until) break;
    // resume sets woken under this mutex, so it cannot slip in between the test and the sleep. The
    // flags canceled and interrupted are set without it; a notification missed that way is made
    // good by the 500 ms limit of each step.
    std::unique_lock lk(wait_mutex);
    clock.wait_until(lk, wait_condition, std::min<std::uint64_t>(until, now + 500),
                     [this] { return canceled || interrupted || woken; });
    // The flag is used up here, still under the mutex, so one resume ends one wait and not the
    // next one as well.
    if (woken) {
      woken = false;
      break;
    }
  }
}

// ---------------------------------------------------------------------------
// One run

void writing_job::execute() {
  tessel::plain_trace_scope scope(L"writing_job::execute");
  if (canceled || removing) return;
  state = state & ~error_bit;
  {
    auto_lock l(status_lock);
    is_cdr = false;
  }
  bool fetched = false;
  // The first successful fetch initializes the job. Until then each run tries again, and a failure
  // is reported as a failed initialization below and is not counted among the failed fetches.
  if (!initialized) {
    initialized = refresh_create_detail();
    record_message(tessel::TRACE_LOG_LEVEL_INFO, "Initializing protection writing job.");
    fetched = initialized;
  } else {
    // While the intake has this job as a target, the run writes no images itself: it saves the
    // progress of cdp_disk if the lock is free, reports and leaves. The lock is just tried, so a
    // busy intake does not hold the run up.
    auto* intake = image_intake();
    if (intake && intake->has_job_target(server_job_id)) {
      auto_lock cdp(cdp_lock, true);
      if (cdp.is_locked() && cdp_disk) save_progress(*cdp_disk, true);
      update();
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"Writing job(%s) is protected by cdp.", get_id());
      return;
    }
    fetched = refresh_create_detail();
  }
  prepare();
  auto detail = get_writing_detail();
  std::shared_ptr<connection_op> source;
  if (!initialized) {
    record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Failed to initialize protection writing job.");
  } else if (!fetched) {
    // Three failed fetches pass without an error and the fourth sets it, since 4 is the first
    // count above 3. The count goes back to 0 further down, once a run has its repository
    // connection, so a successful fetch alone does not clear it.
    if (++get_job_create_detail_error_count > 3) {
      record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Failed to retrieve protection writing job details.");
      set_error();
      save_kind_status();
    }
  } else if (detail.is_paused) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING, L"Paused writing job(%s).", get_id());
  } else if (detail.snapshots.empty()) {
    interrupt_other_jobs();
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING, L"Writing job(%s) : snapshots value is empty.", get_id());
    if (!detail.is_continuous_data_replication) slow_down_while_idle();
  } else {
    set_disk_policy();
    if (!cdr_trigger_added || cdr_trigger_mode != detail.is_continuous_data_replication) {
      cdr_trigger_mode = detail.is_continuous_data_replication;
      set_trigger_interval(1);
    }
    tessel::semaphore gate(writing_gate, writing_gate_size());
    if (!gate.try_lock()) {
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING, L"Job %s will be resumed later due to resource limitation.",
                        get_id());
      record_message(tessel::TRACE_LOG_LEVEL_WARNING, "Waiting on available CPU resource to start protection process.");
    } else {
      // Gives the place in the gate back on every way out of this block, an exception included.
      // The gate is declared before it and is therefore destroyed after it, so the deleter still
      // has a valid object.
      std::unique_ptr<tessel::semaphore, void (*)(tessel::semaphore*)> unit(&gate,
                                                                             [](tessel::semaphore* g) { g->unlock(); });
      source = repository_op(detail.conn, std::max<std::int32_t>(detail.worker_thread_number, 1));
      if (!source) {
        record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Unable to create connection for protection writing job.");
      } else {
        get_job_create_detail_error_count = 0;
        source->stop_signal.connect([this] { return is_stopped(); });
        // run_pass itself sets this flag when a pass gets nowhere, and its loop ends at once while
        // the flag is set. It is cleared here so that an earlier stop does not end the new pass
        // before it starts.
        interrupted = false;
        start_status_updater();
        state = state & ~error_bit;
        {
          std::lock_guard g(member_lock);
          latest_leave_time = boost::posix_time::ptime();
          latest_enter_time = tessel::universal_time_now();
        }
        run_pass(source);
        stop_status_updater();
      }
    }
  }
  if (canceled) tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING, L"Cancelled Job.");
  {
    std::lock_guard g(member_lock);
    latest_leave_time = tessel::universal_time_now();
  }
  save_kind_status();
  // The run's last report carries its last message.
  hand_over_held_messages();
  update();
}

void writing_job::nothing_to_write(const std::string& snapshot) {
  // Without a snapshot the job's settings have none left that is not
  // written yet: the job waits for the console to name the next one. A
  // snapshot without images is a fault of the settings.
  if (snapshot.empty()) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"No snapshot of the job is left to write.");
    record_message(tessel::TRACE_LOG_LEVEL_INFO,
                   "No snapshot of the job's settings is left to write; the job waits for the next one.");
    return;
  }
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING, L"Incorrect process settings: snapshot %s names no image.",
                    tessel::from_utf8(snapshot));
  record_message(tessel::TRACE_LOG_LEVEL_WARNING,
                 message_format("Incorrect process settings: snapshot %1% names no image of the job's disks.", {snapshot}));
}

// Each round of the loop selects a snapshot, writes its disks if the state still calls for data,
// and then finishes the snapshot. The state decides where a round begins: finished leads to the
// next snapshot, initialed or replicating to the data pass, and a state such as replicated
// straight to finish_snapshot. The loop ends on an interrupt, a cancel, an error, an exception or
// when nothing is left to write; what is open stays in the state for the next run.
void writing_job::run_pass(std::shared_ptr<connection_op>& source) {
  auto detail = get_writing_detail();
  std::shared_ptr<disk_writer> writer =
      writes_disks() ? disk_writer::create(*this, detail) : std::shared_ptr<disk_writer>(std::make_shared<no_disk_writer>(*this, detail));
  if (!writer || !writer->initial()) {
    record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Failed to access job devices.");
    set_error();
    save_kind_status();
    return;
  }
  // Moves a job that has not started yet to initialed, one of the two states that let the data
  // pass below run. A job loaded in a later state keeps it and goes on from there.
  if ((state & quill::job_state::job_state_none) && !has_error()) {
    state = quill::job_state::job_state_initialed;
    record_message(tessel::TRACE_LOG_LEVEL_INFO, "Protection writing job started.");
    save_kind_status();
  }
  while (!canceled && !interrupted && !has_error()) {
    std::string checkpoint;
    try {
      detail = get_writing_detail();
      // Snapshot selection.
      if (state == quill::job_state::job_state_finished) {
        // The finished snapshot must be ready before the next one is taken up. The wait is
        // repeated until it is, and an interrupt or cancel leaves the whole pass and not just this
        // inner loop.
        bool stopped = false;
        for (;;) {
          if (canceled || interrupted) {
            stopped = true;
            break;
          }
          std::string current = get_current_snapshot();
          if (current.empty() || is_snapshot_ready(current)) break;
          wait_on_condition(ready_wait_seconds);
        }
        if (stopped) break;
        auto list = without_repeats(detail.snapshots);
        std::string current = get_current_snapshot();
        auto at = std::find(list.begin(), list.end(), current);
        // With the list s1, s2 and s1 as the current snapshot, this gives s2; with s2 current it
        // gives the end, and the pass is over. With no current snapshot, or one the settings no
        // longer name, the list is taken from its start.
        auto next = current.empty() || at == list.end() ? list.begin() : at + 1;
        if (next == list.end()) {
          save_kind_status();
          break;
        }
        switch_snapshot(*next, detail);
        if (!detail.snapshot_mapping.count(*next)) {
          nothing_to_write(*next);
          break;
        }
        save_kind_status();
      } else {
        // For a snapshot that is not finished: one that has left the settings is let go only if it
        // is ready, otherwise the job stays with it. Without a current snapshot, the first one in
        // the list that is not ready is taken up.
        std::string current = get_current_snapshot();
        if (!current.empty() && std::find(detail.snapshots.begin(), detail.snapshots.end(), current) == detail.snapshots.end() &&
            is_snapshot_ready(current)) {
          auto_lock l(status_lock);
          current_snapshot.clear();
          current.clear();
        }
        if (current.empty()) {
          for (const auto& s : detail.snapshots)
            if (!is_snapshot_ready(s)) {
              switch_snapshot(s, detail);
              save_kind_status();
              break;
            }
        }
      }
      // No snapshot, or one without images: nothing to write.
      if (get_current_snapshot().empty() || !detail.snapshot_mapping.count(get_current_snapshot())) {
        nothing_to_write(get_current_snapshot());
        break;
      }
      // The data pass.
      std::string current = get_current_snapshot();
      // A state past replicating skips the data pass. That way a snapshot whose data is complete
      // but whose finish failed goes back to finish_snapshot without its blocks being written
      // again.
      if ((!interrupted && !canceled && (state & quill::job_state::job_state_initialed)) ||
          (state & quill::job_state::job_state_replicating)) {
        if (writes_disks()) check_target_checksums(current, *writer, source);
        {
          auto_lock l(status_lock);
          is_replicating = false;
        }
        std::shared_ptr<connection_op> downstream;
        std::list<std::wstring> peers, downstreams;
        pass_consumers(detail, downstream, peers, downstreams);
        for (const auto& d : detail.disks) {
          std::string image;
          {
            // The lookup may write: operator[] adds an empty entry for a disk the snapshot has no
            // image for, and the image name is then empty. The lock covers that change to the
            // shared settings.
            auto_lock l(status_lock);
            auto& mapping = kind_detail.snapshot_mapping[current];
            image = mapping[d];
          }
          writing_disk_ptr disk;
          bool any_canceled = false;
          {
            auto_lock l(status_lock);
            auto& slot = progress[d];
            // The local pointer keeps the disk alive for this round even if start_snapshot puts a
            // fresh object into the map meanwhile.
            if (!slot) slot = std::make_shared<writing_disk>(d);
            disk = slot;
            for (const auto& [k, p] : progress) any_canceled = any_canceled || p->canceled;
          }
          save_kind_status();
          bool completed;
          std::string written;
          {
            auto_lock dl(disk->lock);
            completed = disk->completed;
            written = disk->image;
          }
          if (completed) close_completed_image(written.empty() ? image : written, source, peers, downstreams, downstream);
          // A completed ancestor of the snapshot's image (the process ended
          // before it went on): the target holds it, the image itself
          // comes next.
          if (completed && !written.empty() && written != image) {
            completed = false;
            if (writes_disks()) {
              auto_lock l(status_lock);
              applied_images[d] = written;
            }
          }
          if (completed || disk->canceled) continue;
          std::vector<std::string> chain{image};
          if (writes_disks()) {
            std::string reason;
            if (!images_to_write(source, d, image, chain, reason)) {
              // Nothing is written and nothing removed: the target stays as
              // it is, and so does every image.
              trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s", tessel::from_utf8(reason));
              record_message(tessel::TRACE_LOG_LEVEL_ERROR, message_format(reason));
              set_error();
              save_kind_status();
              break;
            }
          }
          for (const auto& next : chain) {
            bool after = false;
            {
              auto_lock dl(disk->lock);
              // An equal name means this image was already begun, and its counters stay as they
              // are. A different one puts them back to the start, except data and direct_data,
              // which go on counting over the whole chain.
              if (disk->image != next) {
                // The progress counted the image before in the chain (or
                // none): the next starts from its first block.
                after = !disk->image.empty();
                if (after) {
                  disk->journal_id = -1;
                  disk->progress = 0;
                  disk->completed = disk->canceled = disk->cdr = disk->checkpoint = false;
                  disk->comment.clear();
                  disk->completeds.clear();
                }
                disk->image = next;
              }
            }
            if (after) {
              save_progress(*disk);
              save_kind_status();
            }
            if (next != image)
              record_message(tessel::TRACE_LOG_LEVEL_INFO,
                             message_format("Image %1% is written first: %2% is written over it.", {next, image}));
            if (writes_disks())
              tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"Writing snapshot (%s) data from (%s) to disk (%s)",
                                tessel::from_utf8(current), tessel::from_utf8(next), tessel::from_utf8(d));
            else
              tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"Replicating snapshot (%s) data from (%s)",
                                tessel::from_utf8(current), tessel::from_utf8(next));
            _execute(next, source, disk, *writer, any_canceled, downstream, peers, downstreams);
            if (interrupted || canceled || has_error() || next == image) break;
            // An ancestor has to be complete before the next image goes over it. If it is not, the
            // loop stops here, since the child holds its changes relative to the parent and the
            // target would lack the rest.
            bool done;
            {
              auto_lock dl(disk->lock);
              done = disk->completed && !disk->canceled;
            }
            if (!done) break;
          }
          if (interrupted || canceled) break;
        }
        // A canceled disk counts as ended but not as completed, even if its completed flag is set
        // too. With one disk completed and another canceled, all_completed is false and all_ended
        // true, and the snapshot is discarded.
        bool all_completed = true, all_ended = true, any_cdr = false, all_checkpoint = true;
        {
          auto_lock l(status_lock);
          for (const auto& [k, p] : progress) {
            all_completed = all_completed && p->completed && !p->canceled;
            all_ended = all_ended && (p->completed || p->canceled);
            any_cdr = any_cdr || p->cdr;
            all_checkpoint = all_checkpoint && p->checkpoint;
          }
          for (const auto& [k, p] : progress)
            if (p->checkpoint) {
              checkpoint = p->comment;
              break;
            }
        }
        auto* intake = image_intake();
        // The checkpoint state needs the checkpoint flag on all disks, while one cdr flag is
        // enough for the cdr state: with a checkpoint on one of two disks and cdr on the other,
        // the result is cdr synchronized. The status is saved before the progress file is removed,
        // so a stop between the two leaves the new state on record.
        if (all_completed) {
          if (intake) intake->release_job_target(server_job_id);
          state = all_checkpoint ? job_state_checkpoint_synchronized
                                 : any_cdr ? job_state_cdr_synchronized : quill::job_state::job_state_replicated;
          save_kind_status();
          remove_side_files(progress_file);
          bool changed = any_cdr || all_checkpoint;
          if (writes_disks())
            tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"Writing all %s (%s) data to disk(s)",
                              changed ? L"changed" : L"snapshot", tessel::from_utf8(current));
          else
            tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"Synchronized all %s (%s) data",
                              changed ? L"changed" : L"snapshot", tessel::from_utf8(current));
          record_message(tessel::TRACE_LOG_LEVEL_INFO,
                         changed ? "Synchronized changed data." : "Synchronized snapshot data.");
        } else if (all_ended) {
          if (intake) intake->release_job_target(server_job_id);
          state = quill::job_state::job_state_discard;
          save_kind_status();
          remove_side_files(progress_file);
        } else {
          bool flowed;
          {
            // The flag was cleared before the disks were gone through. If it is still clear, no
            // data moved, and the pass ends instead of going round without effect. If data did
            // move, the code goes on: finish_snapshot has no branch for a state still replicating,
            // so the round waits, fetches the settings and tries the open disks again.
            auto_lock l(status_lock);
            flowed = is_replicating;
          }
          if (!flowed) {
            interrupted = true;
            break;
          }
        }
      }
      finish_snapshot(*writer, checkpoint);
      save_kind_status();
      wait_on_condition(iteration_wait_seconds);
      // A failed fetch is no reason to stop: the next round works with the settings already held.
      if (refresh_create_detail()) {
        prepare();
        if (get_writing_detail().snapshots.empty()) {
          if (writes_disks()) interrupt_other_jobs();
          tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING, L"%s job(%s) : snapshots value is empty.",
                            writes_disks() ? L"Writing" : L"Cascading", get_id());
          break;
        }
      }
      if (removal_ends_pass()) break;
    } catch (const std::exception& e) {
      // Exceptions end the pass here and do not reach execute, which still has to stop the status
      // updater, save the status and report. No error is set, so the next run starts from the
      // state reached.
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s : %s", get_id(), tessel::from_utf8(e.what()));
      break;
    } catch (...) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s : %s", get_id(), L"Unknown exception");
      break;
    }
  }
}

// Follows the parents from the image back to what the target holds and puts each ancestor in
// front. If the target holds A, and C is written over B and B over A, the chain grows from C to B,
// C and the walk ends because the parent of B is A. False means there is a gap that the repository
// cannot fill; reason then carries the message and the caller writes nothing.
bool writing_job::images_to_write(const std::shared_ptr<connection_op>& source, const std::string& disk,
                                  const std::string& image, std::vector<std::string>& chain, std::string& reason) {
  chain.assign(1, image);
  std::string held;
  bool known;
  {
    auto_lock l(status_lock);
    auto it = applied_images.find(disk);
    // With applied_from_start set and no entry for the disk, held stays empty although the target
    // counts as known. The walk then ends only at an image without a parent, so the chain begins
    // with one that stands on its own.
    known = applied_from_start || it != applied_images.end();
    if (it != applied_images.end()) held = it->second;
  }
  // Nothing known of what the target holds: it is taken to hold what the
  // image is written over, as before that was kept.
  if (!known || !source || image.empty()) return true;
  std::string at = image;
  std::set<std::string> seen{image};
  for (;;) {
    read_imagex reader(source, at, nullptr, machine_id, {}, {});
    auto header = reader.get_image_info();
    if (!header) {
      // An image that is there but cannot be read fails where it is
      // written. One the repository does not have (another pass wrote it
      // and removed it, say) can come from nowhere.
      if (at != image || at == held || source->exists(tessel::from_utf8(at))) return true;
      reason = "Image " + at + " is not in the repository and the target does not hold it: nothing is written.";
      return false;
    }
    const std::string parent = tessel::to_utf8(header->parent);
    if (parent.empty() || parent == held) return true;
    // The parent is checked before it joins the chain. One that is not closed or was canceled may
    // lack data, and one seen before would make the walk go round in a circle, so these are
    // refused like a parent that is absent.
    read_imagex above(source, parent, nullptr, machine_id, {}, {});
    auto found = above.get_image_info();
    if (!found || !found->closed || found->is_canceled || !seen.insert(parent).second) {
      reason = "Image " + at + " is written over image " + parent +
               ", which the target does not hold and the repository does not have: nothing is written.";
      return false;
    }
    chain.insert(chain.begin(), parent);
    at = parent;
  }
}

// Fills the lists of those that take the images on from this pass. The downstream connection, if
// there is one, gets the job's stop test, and the collected keys name the scheduled jobs to
// interrupt.
void writing_job::pass_consumers(const quill::writing_job_create_detail& detail,
                                 std::shared_ptr<connection_op>& downstream, std::list<std::wstring>& peers,
                                 std::list<std::wstring>& downstreams) {
  std::map<std::wstring, std::wstring> keys;
  collect_cascading_targets(detail.cascadings, downstream, peers, downstreams, keys);
  if (downstream) downstream->stop_signal.connect([this] { return is_stopped(); });
  interrupt_scheduled_jobs(keys);
}

// Replaces the whole set of disks, in contrast to start_snapshot, which keeps the keys. The direct
// counts are read before the map is cleared because they exist nowhere else. A snapshot without a
// mapping leaves the map empty, and run_pass then reports that there is nothing to write.
void writing_job::switch_snapshot(const std::string& next, const quill::writing_job_create_detail& detail) {
  // What the intake wrote straight onto a target since its disk last
  // completed belongs to the snapshot taken up now: it stays counted.
  std::map<std::string, std::uint64_t> direct;
  {
    auto_lock l(status_lock);
    state = quill::job_state::job_state_initialed;
    current_snapshot = next;
    for (const auto& [key, disk] : progress) {
      auto_lock d(disk->lock);
      if (disk->direct_data) direct[key] = disk->direct_data;
    }
    progress.clear();
    // cdp_disk belongs to the snapshot being left. If it were kept, execute could save it as
    // progress again after the file has been dropped below.
    auto_lock c(cdp_lock);
    cdp_disk.reset();
  }
  {
    auto_lock m(message_lock);
    messages.clear();
  }
  // The previous snapshot's progress file would override the new disks of
  // the same keys after a restart: it goes before the status names them.
  drop_progress_file();
  auto it = detail.snapshot_mapping.find(next);
  if (it == detail.snapshot_mapping.end()) return;
  auto_lock l(status_lock);
  for (const auto& [key, image] : it->second)
    if (!progress.count(key)) {
      auto disk = std::make_shared<writing_disk>(key);
      if (auto d = direct.find(key); d != direct.end()) disk->data = disk->direct_data = d->second;
      progress[key] = disk;
    }
}

// A file that cannot be removed is logged and no more, so the change of snapshot that calls this
// still goes through.
void writing_job::drop_progress_file() {
  try {
    remove_side_files(progress_file);
  } catch (const std::exception& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s", tessel::from_utf8(e.what()));
  }
}

void writing_job::finish_when_messages_handed_over() {
  // The console's watch of the pass ends on the finished state: the pass's
  // messages are readable by then.
  hand_over_held_messages();
  state = quill::job_state::job_state_finished;
}

// The first step in each branch is update, and when that or the writer's finish fails, the state
// stays as it was: the next round of run_pass skips the data pass and tries this again. A failure
// of the snapshot step itself sets the error, which ends the pass. In the success branches the
// held messages go out first, and the finished state follows.
void writing_job::finish_snapshot(disk_writer& writer, const std::string& checkpoint) {
  std::string current = get_current_snapshot();
  std::int32_t st = state & ~error_bit;
  auto detail = get_writing_detail();
  if (st == quill::job_state::job_state_replicated || st == quill::job_state::job_state_snapshot_created) {
    if (update() && writer.finish(current, false, std::string())) {
      // This state is set before the snapshot is taken and is accepted by the condition above. A
      // run that fails or stops at this point therefore comes back to this branch, including the
      // call of the writer's finish.
      state = quill::job_state::job_state_snapshot_created;
      if (take_snapshot(current)) {
        record_message(tessel::TRACE_LOG_LEVEL_INFO, "Target snapshot created.");
        finish_when_messages_handed_over();
        save_kind_status();
        run_command_file(false, std::string());
      } else {
        record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Failed to create target snapshot.");
        set_error();
        save_kind_status();
      }
    }
  } else if (st == quill::job_state::job_state_discard) {
    if (update()) {
      if (discard_snapshot(current)) {
        record_message(tessel::TRACE_LOG_LEVEL_INFO, "Snapshot discarded.");
        finish_when_messages_handed_over();
        save_kind_status();
        tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"Snapshot discarded.");
      } else {
        record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Failed to discard snapshot.");
        set_error();
        save_kind_status();
      }
    }
  } else if (st == job_state_checkpoint_synchronized || st == job_state_checkpoint_creating) {
    // Without is_cdr_snapshot the writer's finish is not called, and the checkpoint is created
    // directly. The creating state is set first and leads back here after a stop, as in the first
    // branch.
    if (update() && (!detail.is_cdr_snapshot || writer.finish(current, true, checkpoint))) {
      state = job_state_checkpoint_creating;
      if (create_checkpoint(current, checkpoint)) {
        record_message(tessel::TRACE_LOG_LEVEL_INFO, "Target checkpoint snapshot created.");
        finish_when_messages_handed_over();
        save_kind_status();
        run_command_file(true, checkpoint);
      } else {
        record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Failed to create target checkpoint snapshot.");
        set_error();
        save_kind_status();
      }
    }
  } else if (st == job_state_cdr_synchronized) {
    // Continuous changes end without a target snapshot: the data is on the target, and what is
    // left of the snapshot is discarded. The status is not saved here because run_pass does that
    // right after this call.
    if (update()) {
      if (discard_snapshot(current)) {
        finish_when_messages_handed_over();
        tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"Commit cdr data .");
      } else {
        trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot commit cdr data.");
        set_error();
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Lifecycle

bool writing_job::refresh_create_detail() {
  if (canceled) return false;
  // A job of another type counts as refreshed without a call and keeps the detail it has.
  std::int32_t type = get_create_detail().type;
  if (type != quill::job_type::writing_job && type != quill::job_type::cascading_job) return true;
  quill::writing_job_create_detail answer;
  bool missing = false;
  // job_not_found is caught inside the call and so counts as an answer. Only that answer removes
  // the job; a console that cannot be reached gives false and leaves the job and its settings as
  // they are.
  bool ok = call_management("get_writing_job_create_detail", true, true, [&](quill::management_serviceIf& c) {
    try {
      c.get_writing_job_create_detail(answer, machine_id, server_job_id);
    } catch (const quill::job_not_found&) {
      missing = true;
    }
    return true;
  });
  if (missing) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Job(%s) was missing and will be removed later.", get_id());
    if (owner) owner->remove_job(server_job_id, static_cast<quill::job_type::type>(type));
    return false;
  }
  if (!ok) return false;
  // A virtual disk folder arrives with its separators doubled.
  if (answer.options.__isset.virtual_disk) {
    // The search goes on one place after each replacement, so every pair becomes one separator and
    // the result is not shortened again. Four leading backslashes become the two of a network
    // path, where a search from the same place would leave one.
    std::string& path = answer.options.virtual_disk.path;
    for (std::size_t at = path.find("\\\\"); at != std::string::npos; at = path.find("\\\\", at + 1))
      path.replace(at, 2, "\\");
  }
  // A local folder without a path takes the one in the DAVROOT environment variable, or stays
  // empty if that is not set.
  if (answer.conn.type == quill::folder_type::LOCAL_FOLDER && answer.conn.detail.local.path.empty()) {
    const char* root = std::getenv("DAVROOT");
    answer.conn.detail.local.path = root ? root : "";
  }
  set_writing_detail(answer);
  set_time_from_management(answer.timestamp);
  return true;
}

// Stores what a restart needs: the script and the settings. The credentials are protected in a
// local copy, so the settings in memory stay usable for connections.
bool writing_job::prepare() {
  auto detail = get_writing_detail();
  fs::path script = platform::host_path(jobs_folder()) / (server_job_id + ".cmd");
  std::error_code ec;
  if (!detail.post_snapshot_script.empty()) {
    // The console's script, byte for byte.
    std::ofstream out(script, std::ios::binary | std::ios::trunc);
    out.write(detail.post_snapshot_script.data(), static_cast<std::streamsize>(detail.post_snapshot_script.size()));
    // The flush brings out write errors that buffering would hide. After one, the settings are not
    // saved, so they do not refer to a script that is incomplete on disk.
    if (!out.flush()) return false;
  } else {
    fs::remove(script, ec);
  }
  try {
    protect_cascading_connections(detail.cascadings);
    protect_connection(detail.conn);
    each_target_credential(detail, [](std::string& s) { s = tessel::windows::protect_text(s); });
  } catch (const std::exception& e) {
    // A credential that cannot be protected is not stored in clear.
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s", tessel::from_utf8(e.what()));
    return false;
  }
  return save_config(detail);
}

// The counterpart of prepare. The job's settings are replaced after all credentials are readable;
// if one fails, the detail held before stays in force.
bool writing_job::load_config(const std::wstring& path) {
  quill::writing_job_create_detail detail;
  if (!server_job_ex::load_config(path, detail)) return false;
  try {
    unprotect_cascading_connections(detail.cascadings);
    unprotect_connection(detail.conn);
    each_target_credential(detail, [](std::string& s) { s = tessel::windows::unprotect_text(s); });
  } catch (const std::exception& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s", tessel::from_utf8(e.what()));
    return false;
  }
  set_writing_detail(detail);
  return true;
}

// False has two meanings here: the console said no, or it gave no answer. The answered flag tells
// them apart, so that a job is removed on a clear no and not because of a broken connection.
bool writing_job::check_job_alive() {
  bool answered = false;
  bool alive = false;
  call_management("is_job_alive", false, false, [&](quill::management_serviceIf& c) {
    alive = c.is_job_alive(machine_id, server_job_id, quill::job_type::writing_job);
    answered = true;
    return alive;
  });
  if (answered && !alive) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Writing job %s will be removed.", get_id());
    if (owner) owner->remove_job(server_job_id, static_cast<quill::job_type::type>(get_create_detail().type));
  }
  return alive;
}

// The first call checks at once, since the time is not set yet. A clock that was put back also
// leads to a check, as the time noted would otherwise lie ahead and block it. The new time is
// noted before the call, so a second caller does not ask as well, and the call runs without
// status_lock.
void writing_job::check_alive_when_due() {
  auto now = tessel::universal_time_now();
  {
    auto_lock l(status_lock);
    if (!last_alive_check.is_special() && now >= last_alive_check &&
        (now - last_alive_check).total_seconds() < alive_check_seconds)
      return;
    last_alive_check = now;
  }
  check_job_alive();
}

// The flag is set and the waiter woken before the lock is tried, so a run in progress learns of
// it. If the lock is taken, nothing is saved here; execute saves the status when it ends.
void writing_job::interrupt() {
  interrupted = true;
  tessel::trace_log_at(tessel::TRACE_LOG_LEVEL_ALWAYS, __FILE__, __LINE__, L"(%s)Job interrupted.", get_id());
  wait_condition.notify_all();
  boost::unique_lock<boost::recursive_mutex> lk(run_lock, boost::try_to_lock);
  if (lk.owns_lock()) save_kind_status();
}

void writing_job::resume() {
  server_job::resume();
  {
    std::lock_guard lk(wait_mutex);
    woken = true;
  }
  wait_condition.notify_all();
}

// The removing flag makes a later execute return at once. The files are deleted only when the run
// lock is free, since a pass at work could still read them or write them anew.
void writing_job::remove() {
  interrupted = true;
  removing = true;
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Job(%s) removed", get_id());
  boost::unique_lock<boost::recursive_mutex> lk(run_lock, boost::try_to_lock);
  if (!lk.owns_lock()) return;
  try {
    remove_all_side_files();
    remove_side_files(progress_file);
    std::error_code ec;
    fs::remove(platform::host_path(jobs_folder()) / (server_job_id + ".cmd"), ec);
    fs::remove(platform::host_path(jobs_folder()) / (server_job_id + ".list"), ec);
  } catch (const std::exception& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s", tessel::from_utf8(e.what()));
  }
}

std::string writing_job::checksum_base() {
  auto detail = get_writing_detail();
  return detail.cascadings.conn.id.empty() ? server_job_id : detail.cascadings.conn.id;
}

// Does nothing while the job is running or not initialized. The known checksums are forgotten and
// the leftovers of all snapshots discarded; the local images of the disks go only when the
// settings name no snapshot.
void writing_job::reset() {
  boost::unique_lock<boost::recursive_mutex> lk(run_lock, boost::try_to_lock);
  if (!lk.owns_lock() || !initialized) return;
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Reset this job...");
  auto detail = get_writing_detail();
  {
    auto_lock l(status_lock);
    target_checksums.checksums.clear();
  }
  remove_snapshot_leftovers(detail, true);
  if (detail.snapshots.empty()) {
    for (auto op : {connection_op::get_local_op(), connection_op::get_local_db_op()})
      if (op)
        for (const auto& d : detail.disks) op->remove_image(tessel::from_utf8(d));
  }
  if (auto* intake = image_intake()) {
    std::vector<std::string> prefixes;
    // The underscore ends the disk's name: disk 1 gives the prefix 1_, which does not fit an
    // instance of disk 10.
    for (const auto& d : detail.disks) prefixes.push_back(d + "_");
    intake->erase_instances(prefixes);
  }
}

// The cancel comes first, so that a run in progress ends and later ones do not start. False means
// the lock was taken and nothing has been cleaned up.
bool writing_job::prepare_for_job_removing() {
  canceled = true;
  boost::unique_lock<boost::recursive_mutex> lk(run_lock, boost::try_to_lock);
  if (!lk.owns_lock()) return false;
  if (auto* intake = image_intake()) intake->release_job_target(server_job_id);
  if (initialized) {
    remove_cascading_jobs();
    remove_snapshot_leftovers(get_writing_detail(), false);
  }
  return true;
}

// The checksum files need a repository connection and are passed over without one, while the
// images and the snapshots are still dealt with. Only reset asks for the discard.
void writing_job::remove_snapshot_leftovers(const cloud::quill::writing_job_create_detail& detail, bool discard) {
  auto repository = repository_op(detail.conn, 1);
  for (const auto& s : detail.snapshots) {
    if (repository) {
      const std::string request = checksum_request_name(checksum_base(), s);
      const std::string result = checksum_result_name(request);
      repository->remove_file(tessel::from_utf8(request));
      repository->remove_file(tessel::from_utf8(result));
      repository->remove_file(tessel::from_utf8(checksum_partial_name(result, machine_id)));
    }
    auto it = detail.snapshot_mapping.find(s);
    if (it != detail.snapshot_mapping.end())
      for (const auto& [disk, image] : it->second) remove_snapshost_image(disk, image);
    if (discard) discard_snapshot(s);
  }
}

// A second call for a snapshot already replicating changes nothing, so the counts gathered since
// then are kept. Otherwise each disk is replaced by a fresh object and not cleared, so a holder of
// the old pointer does not count into the new snapshot.
void writing_job::start_snapshot(const std::string& snapshot) {
  {
    auto_lock l(status_lock);
    if (current_snapshot == snapshot && state == quill::job_state::job_state_replicating) return;
    current_snapshot = snapshot;
    for (auto& [key, disk] : progress) {
      // What the intake already wrote onto the target for this snapshot
      // (direct writing, before the job took the snapshot up) stays counted.
      auto fresh = std::make_shared<writing_disk>(key);
      {
        auto_lock d(disk->lock);
        fresh->data = fresh->direct_data = disk->direct_data;
      }
      disk = fresh;
    }
    state = quill::job_state::job_state_replicating;
  }
  // The fresh disks must not be overridden by the last snapshot's file.
  drop_progress_file();
  save_kind_status();
}

// Both sides are compared as parsed disk identities, not as text. For target kinds other than
// local disks the mapping names no disk of this machine, so the answer is false.
bool writing_job::is_target_disk(const quill::disk_info& d) {
  if (!initialized) return false;
  auto detail = get_writing_detail();
  if (detail.detect_type != quill::detect_type::LOCAL_DISK) return false;
  disk::disk_uri_ex given(d);
  for (const auto& [key, text] : detail.lun_mapping)
    if (disk::disk_uri_ex(text) == given) return true;
  return false;
}

// Holds status_lock throughout, so the state, the snapshot and the disks in the answer fit
// together. The disk locks are taken inside it, in the same order as in switch_snapshot; the
// reverse order elsewhere could end in a deadlock.
void writing_job::get_job_detail(quill::job_detail& out, const boost::posix_time::ptime& since) {
  auto_lock s(status_lock);
  auto_lock l(message_lock);
  quill::writing_job_detail w;
  w.id = server_job_id;
  w.replica_id = kind_detail.replica_id;
  w.created_time = time_text(get_created_time());
  w.updated_time = time_text(tessel::universal_time_now());
  // The error bit is reported in a field of its own and taken out of the state, which then shows
  // the step at which the error came.
  w.state = static_cast<quill::job_state::type>(state & ~error_bit);
  w.__set_is_error((state & error_bit) != 0);
  w.histories = get_histories(since);
  for (const auto& [key, disk] : progress) {
    // The pass counts merged blocks under the disk's lock.
    auto_lock d(disk->lock);
    // The larger of the merged and the live count is reported: with data at 100 and live_data at
    // 160 the total is 160, and it does not fall back while a merge is outstanding.
    quill::writing_progress p;
    // Written blocks count as the tasks write them, before their merge.
    p.total = static_cast<std::int64_t>(std::max(disk->data, disk->live_data));
    p.progress = static_cast<std::int64_t>(std::max(disk->progress, disk->live_end));
    p.transport = static_cast<std::int64_t>(disk->transport);
    w.progress[key] = p;
  }
  w.snapshot_id = current_snapshot;
  out.__set_w(w);
}

void register_writing_kinds() {
  register_cascading_kind();
  // The extension given here has to match the one the public constructor passes on, as it ties the
  // saved files to this kind of job.
  server_job_factory::register_kind(
      quill::job_type::writing_job, L".wrt",
      [](job_owner* owner, const std::string& id, const quill::create_job_detail& detail) {
        return std::make_shared<writing_job>(owner, id, detail);
      },
      &server_job_ex<quill::writing_job_create_detail>::dump);
}

void writing_job::slow_down_while_idle() {
  // The countdown moves only while the 15 interval is not in force. From 5, the sixth idle run
  // brings it to -1 and slows the job down, so a short gap between snapshots does not.
  if (!has_interval_trigger(15) && --idle_countdown < 0) {
    set_trigger_interval(15);
    idle_countdown = 5;
  }
  // A run started once by hand or by an event goes back to the interval of 1, even if the lines
  // above have just set 15, and the countdown begins again.
  auto t = get_current_trigger();
  if (t && t->get_type_name() == L"run_once_trigger") {
    set_trigger_interval(1);
    idle_countdown = 5;
  }
}

}  // namespace server
