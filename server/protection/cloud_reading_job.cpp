// The cloud protection job: the snapshots it takes, waits for, rotates and
// deletes, its pass steps around the snapshot job's copy, and its removal
// and reset.
#include "server/protection/cloud_reading_job.hpp"

#include <boost/thread/locks.hpp>
#include <filesystem>

#include "platform/clock.hpp"
#include "server/jobs/job_factory.hpp"
#include "server/protection/job_states.hpp"
#include "tessel/common/guid.hpp"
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

using run_guard = boost::unique_lock<boost::recursive_mutex>;

// Traces the exit of an operation at the most verbose level.
struct exit_trace {
  const wchar_t* name;
  ~exit_trace() { tessel::trace_log(tessel::TRACE_LOG_LEVEL_ENTRY, L"%s - Exit.", name); }
};

// Any other text, the empty one included, counts as not made. wait_for_snapshots handles
// "creating" before it asks here, so whatever fails this test there is taken as a snapshot that
// will not come.
bool made(const std::string& status) {
  return status == "available" || status == "backing-up" || status == "restoring";
}

}  // namespace

cloud_reading_job::cloud_reading_job(job_owner* owner, const std::string& job_id,
                                     const quill::create_job_detail& detail)
    : snapshot_reading_job(owner, job_id, detail) {}

std::string cloud_reading_job::snapshot_time_text(const ptime& t) { return boost::posix_time::to_iso_string(t); }

std::string cloud_reading_job::stamp_text(const ptime& t) { return boost::posix_time::to_simple_string(t); }

// Both must hold: the flag start_protection stored from use_change_tracking, and the platform's
// own support. The flag is copied under the lock and op is asked outside it. A null op gives
// false.
bool cloud_reading_job::vm_backup(const std::shared_ptr<clouds::cloud_op>& op) {
  bool vadp;
  {
    auto_lock l(status_lock);
    vadp = is_vadp_support;
  }
  return vadp && op && op->supports_change_tracking();
}

// The name is taken out under the lock and the file removed outside it, so a second call finds an
// empty name and does nothing. The error code overload keeps a missing file from throwing.
void cloud_reading_job::delete_checksums_file() {
  std::wstring file;
  {
    auto_lock l(status_lock);
    file = checksums_file;
    checksums_file.clear();
  }
  std::error_code ec;
  if (!file.empty()) fs::remove(platform::host_path(file), ec);
}

// ---------------------------------------------------------------------------
// Snapshots

bool cloud_reading_job::remove_snapshot(const std::shared_ptr<clouds::cloud_op>& op, const key_map& snaps) {
  bool vadp;
  {
    auto_lock l(status_lock);
    vadp = is_vadp_support;
  }
  bool result = false;
  // An empty set needs no platform call, except with the change tracking flag set: then the empty
  // map goes on, and vm_backup leads to end_backup with an empty id.
  if (!vadp && snaps.empty()) {
    result = true;
  } else if (op && op->authenticate()) {
    if (vm_backup(op)) {
      result = op->end_backup(get_reading_detail().virtual_machine_id, snaps.empty() ? std::string() : snaps.begin()->second);
    } else {
      // The map holds names, so each id is looked up just before its deletion. The first failure
      // ends the loop: with three snapshots and the second failing, the first is gone, the third
      // untouched and the result false.
      result = true;
      for (const auto& [key, name] : snaps) {
        const std::string id = op->get_snapshot_id(name);
        result = op->delete_snapshot(id);
        if (!result) {
          tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot remove snapshot (%s)", tessel::from_utf8(id));
          break;
        }
      }
    }
  }
  delete_checksums_file();
  return result;
}

bool cloud_reading_job::rotate_snapshots(const std::shared_ptr<clouds::cloud_op>& op) {
  // The old base must be gone before anything moves. On failure both maps stay as they were, so no
  // name is lost.
  if (!remove_snapshot(op, get_previous_snapshots())) return false;
  {
    auto_lock l(status_lock);
    // Cleared before the swap so that snapshots ends up empty: previous {k: s1} and snapshots {k:
    // s2} become {k: s2} and {}.
    previous_snapshots.clear();
    previous_snapshots.swap(snapshots);
  }
  // At once in the file: the old base is gone from the platform.
  save_kind_status();
  return true;
}

bool cloud_reading_job::close_copied_snapshots(const std::shared_ptr<clouds::cloud_op>& op) {
  if (op->verify()) return rotate_snapshots(op);
  // Each set forgotten (and the file saved) as soon as it is gone: kept,
  // the next closing would delete it again.
  if (!remove_snapshot(op, get_previous_snapshots())) return false;
  {
    auto_lock l(status_lock);
    previous_snapshots.clear();
  }
  if (!remove_snapshot(op, get_snapshots())) return false;
  {
    auto_lock l(status_lock);
    snapshots.clear();
  }
  save_kind_status();
  return true;
}

// The names stay in snapshots afterwards; the callers clear them, or reset the pass, only once
// this returns true.
bool cloud_reading_job::close_failed_snapshots(const std::shared_ptr<clouds::cloud_op>& op) {
  // The base of the last copied pass stays: the replica holds its data,
  // while the failed pass's snapshots were never copied.
  return remove_snapshot(op, get_snapshots());
}

bool cloud_reading_job::close_copied_pass(const std::shared_ptr<clouds::cloud_op>& op) {
  // Volumes made from the snapshots go first, and their names are forgotten at once. If the
  // snapshots then fail to go, another try starts with an empty volume map and only has the
  // snapshots left.
  if (!remove_snapshot_volumes(op, get_snapshot_disks())) return false;
  {
    auto_lock l(status_lock);
    snapshot_disks.clear();
  }
  return close_copied_snapshots(op);
}

bool cloud_reading_job::wait_for_snapshots(const std::shared_ptr<clouds::cloud_op>& op, const key_map& snaps) {
  // A machine backup is asked once, without polling; snaps plays no part then.
  if (vm_backup(op)) return op->is_change_tracking_ready(get_reading_detail().virtual_machine_id);
  for (auto it = snaps.begin(); it != snaps.end();) {
    const std::string status = op->get_snapshot_status(op->get_snapshot_id(it->second));
    // One snapshot still in the making sends the loop back to the first after 2 s, so success
    // needs one full round in which each was found made. With A available and B creating, A is
    // asked again after the wait. An interruption is tested before each sleep.
    if (status == "creating") {
      if (interrupted) return false;
      platform::current_clock().sleep_ms(2000);
      it = snaps.begin();
      continue;
    }
    if (!made(status)) return false;
    ++it;
  }
  return !interrupted;
}

bool cloud_reading_job::create_snapshot(const std::shared_ptr<clouds::cloud_op>& op, std::string& pass_id,
                                        key_map& snaps) {
  const auto detail = get_reading_detail();
  // Handed to pass_id only at the end. Until then a non-empty snaps beside an empty pass id marks
  // an opening that did not finish, which start_protection looks for and cleans up.
  const std::string candidate = tessel::guid_::create().to_string();
  if (vm_backup(op)) {
    std::string previous;
    {
      auto_lock l(status_lock);
      if (!previous_snapshots.empty() && !detail.is_full_replica) previous = previous_snapshots.begin()->second;
    }
    auto disks = detail.disks;
    auto begun = op->begin_backup(detail.virtual_machine_id, previous, disks);
    if (!begun.empty()) {
      {
        auto_lock l(status_lock);
        snaps = begun;
        pass_id = candidate;
      }
      save_kind_status();
      return true;
    }
    // Without a backup the change tracking starts over: the next pass is full.
    if (op->remove_change_tracking(detail.virtual_machine_id)) {
      auto_lock l(status_lock);
      previous_snapshots.clear();
    }
    return false;
  }
  const std::string time = snapshot_time_text(tessel::universal_time_now());
  clouds::metadata_map meta{{"JobUUID", server_job_id},
                            {"SnapshotId", candidate},
                            {"Mgmt", management_addresses},
                            {"SnapshotTime", time}};
  for (const auto& [key, volume] : detail.disks) {
    const std::string name = "snap-" + key + "_" + time;
    const std::string description = "Snapshot Created By Orvane Service @ " + time + " UTC";
    const std::string id = op->create_snapshot(volume, name, description, meta);
    // Snapshots taken for earlier disks stay in snaps and in the file; start_protection's error
    // branch deletes them.
    if (id.empty()) return false;
    {
      auto_lock l(status_lock);
      // snaps may be the job's own member, as it is when start_protection calls, so writing needs
      // status_lock. The name is kept rather than the id because remove_snapshot and
      // wait_for_snapshots look the id up from it.
      snaps[key] = op->get_snapshot_name(id);
    }
    // Kept in the file at once: a server that stops while the platform
    // makes it finds it there and deletes it.
    save_kind_status();
  }
  key_map taken;
  {
    auto_lock l(status_lock);
    taken = snaps;
  }
  if (!wait_for_snapshots(op, taken)) return false;
  auto_lock l(status_lock);
  pass_id = candidate;
  return true;
}

// ---------------------------------------------------------------------------
// The pass steps

void cloud_reading_job::settle_previous_pass(const std::shared_ptr<clouds::cloud_op>& op) {
  const std::int32_t st = state;
  if (st & st_replicating) {
    key_map volumes = get_snapshot_disks();
    // Rolled back only when the volumes are no longer there; while they exist the state stays
    // st_replicating and start_protection carries the pass on. The && order matters: the first
    // step to fail stops the rest, and the pass is reset only after all have succeeded, so its
    // names remain for another try.
    if (!snapshot_volumes_exist(op, volumes) && discard_failed_pass() && remove_snapshot_volumes(op, volumes) &&
        close_failed_snapshots(op)) {
      reset_pass();
      save_kind_status();
    }
    return;
  }
  if (st & st_discard) {
    // Rolled back, but the volumes or snapshots could not be removed then.
    if (remove_snapshot_volumes(op, get_snapshot_disks()) && close_failed_snapshots(op)) {
      reset_pass();
      save_kind_status();
    }
    return;
  }
  snapshot_reading_job::settle_previous_pass(op);
}

void cloud_reading_job::start_protection(const std::shared_ptr<clouds::cloud_op>& op) {
  const auto detail = get_reading_detail();
  const std::string vm = detail.addr.empty() ? detail.virtual_machine_id : detail.addr.front();
  // Only a job with no pass open takes snapshots. One already at st_initialed or st_replicating
  // skips to the steps after this block.
  if (state & st_none) {
    pending_rerun = false;
    {
      auto_lock m(message_lock);
      messages.clear();
    }
    record_message(tessel::TRACE_LOG_LEVEL_INFO, "Initiating protection process.");
    if (!op->authenticate()) {
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot get tokens from cloud!");
    } else {
      // Asked again at each opening and stored before any snapshot call, since vm_backup reads it
      // to choose between a machine backup and single snapshots.
      const bool vadp = op->use_change_tracking(detail.virtual_machine_id);
      {
        auto_lock l(status_lock);
        is_vadp_support = vadp;
      }
      if (detail.initial_reset_cbt && vadp) op->remove_change_tracking(detail.virtual_machine_id);
      bool failed = false;
      const bool ready = snapshot_volumes_exist(op, detail.disks);
      {
        auto_lock l(status_lock);
        source_ready = ready;
      }
      if (ready) {
        for (const auto& [key, volume] : detail.disks) {
          auto info = op->get_volume_info(volume);
          auto_lock l(status_lock);
          auto p = record_of(key);
          p->base = key;
          p->name = info.first;
          auto_lock g(p->lock);
          p->size = info.second;
        }
      } else {
        // Nothing is taken for a machine whose volumes are not all there.
        set_error();
        failed = true;
        record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Unable to find disk(s) from source machine.");
      }
      if (!failed && get_snapshot_id().empty() && !get_snapshots().empty()) {
        // Snapshots of an opening that never ended (the server stopped
        // while the platform made them) belong to no pass.
        if (close_failed_snapshots(op)) {
          auto_lock l(status_lock);
          snapshots.clear();
        } else {
          record_message(tessel::TRACE_LOG_LEVEL_ERROR,
                         message_format("Failed to create snapshot on virtual machine %1%.", {vm}));
          set_error();
          failed = true;
        }
      }
      if (!failed && get_snapshot_id().empty()) {
        if (!create_snapshot(op, snapshot_id, snapshots)) {
          record_message(tessel::TRACE_LOG_LEVEL_ERROR,
                         message_format("Failed to create snapshot on virtual machine %1%.", {vm}));
          set_error();
          failed = true;
        } else {
          save_kind_status();
          // A change-tracking backup needs no volumes made from snapshots, so the pass counts as
          // opened.
          bool opened = vadp;
          if (!vadp) {
            key_map volumes = create_volumes_from_snapshot(op, get_snapshots());
            {
              auto_lock l(status_lock);
              // Stored even when incomplete, so that the clean-up below can remove the volumes
              // that were made: two volumes for three disks fail the size test, but both can still
              // be deleted.
              snapshot_disks = volumes;
            }
            opened = volumes.size() == detail.disks.size();
            if (!opened) {
              record_message(tessel::TRACE_LOG_LEVEL_ERROR,
                             message_format("Failed to create disk(s) from snapshot for virtual machine %1%.", {vm}));
              set_error();
              failed = true;
            }
          }
          if (opened) {
            state = st_initialed;
            {
              auto_lock l(status_lock);
              snapshot_time_stamp = stamp_text(tessel::universal_time_now());
            }
            tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"(%s)Snapshot %s has created.", get_id(),
                              tessel::from_utf8(get_snapshot_id()));
            update();
          }
        }
      }
      std::size_t volumes = get_snapshot_disks().size();
      if (!failed && !get_snapshot_id().empty() && (vadp || volumes == detail.disks.size())) {
        state = st_initialed;
      } else {
        set_error();
        // The names are forgotten only when both removals succeed. Otherwise they stay in the job,
        // so that the objects can still be found and removed later.
        if (remove_snapshot_volumes(op, get_snapshot_disks()) && close_failed_snapshots(op)) {
          auto_lock l(status_lock);
          snapshot_disks.clear();
          snapshots.clear();
          snapshot_id.clear();
          source_snapshot.clear();
          // The records keep naming the last copied images: the next pass's
          // images must follow them in the chain.
          for (auto& [key, p] : disk_progress) p->restart();
        }
      }
    }
  }
  if (!(state & error_bit) && (state & st_initialed)) {
    name_pass_images();
    // A full replica builds on nothing earlier, so the checksum file and the old base go. A
    // machine backup is left out: remove_snapshot would call end_backup for the machine while the
    // new backup is open.
    if (detail.is_full_replica && !vm_backup(op)) {
      delete_file(checksum_db_path);
      if (remove_snapshot(op, get_previous_snapshots())) {
        auto_lock l(status_lock);
        previous_snapshot_disks.clear();
        previous_snapshots.clear();
      } else {
        set_error();
        record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Unable to remove previous snapshot(s) used for cloud replication.");
      }
    }
  }
  if (!(state & error_bit) && (state & (st_initialed | st_replicating))) {
    // Set and saved before the disks are attached: a server that stops after this finds a
    // replicating pass and can come back through here without taking new snapshots.
    state = st_replicating;
    save_kind_status();
    attach_snapshot_disks(op);
  }
}

void cloud_reading_job::finish_pass(const std::shared_ptr<clouds::cloud_op>& op) {
  // A copied pass is closed, a failed or canceled one rolled back. An interruption without a
  // cancel touches no snapshot or volume, so the pass can go on later.
  if (!interrupted) {
    if (state & st_replicated) {
      if (close_copied_pass(op)) {
        complete_pass();
        // Saved before the report: a close run again would delete the
        // fresh ".db" and the snapshots already gone.
        save_kind_status();
        if (update()) {
          auto_lock l(status_lock);
          snapshot_time_stamp.clear();
        }
      }
    } else if ((state & error_bit) && (!get_snapshot_disks().empty() || (vm_backup(op) && !get_snapshots().empty()))) {
      delete_checksum_dbs();
      if (discard_failed_pass() && remove_snapshot_volumes(op, get_snapshot_disks()) && close_failed_snapshots(op))
        reset_pass();
    }
  } else if (canceled) {
    delete_checksum_dbs();
    // As after a failure, each step runs only if the one before succeeded; a step that fails skips
    // the clearing and the state change below.
    if (discard_failed_pass() && remove_snapshot_volumes(op, get_snapshot_disks()) && close_failed_snapshots(op)) {
      {
        auto_lock l(status_lock);
        snapshot_disks.clear();
        snapshots.clear();
        snapshot_id.clear();
        waiting_checksum_result = false;
      }
      delete_checksums_file();
      state = st_sche_completed;
    }
  }
  save_kind_status();
}

// ---------------------------------------------------------------------------
// Outside a run

bool cloud_reading_job::need_to_be_resumed() {
  exit_trace t{L"cloud_reading_job::need_to_be_resumed"};
  return snapshot_reading_job::need_to_be_resumed();
}

bool cloud_reading_job::prepare_for_job_removing() {
  exit_trace t{L"cloud_reading_job::prepare_for_job_removing"};
  return snapshot_reading_job::prepare_for_job_removing();
}

// The volumes made from the snapshots, then the base snapshots, then the
// last pass's.
bool cloud_reading_job::remove_platform_objects() {
  key_map volumes = get_snapshot_disks(), previous = get_previous_snapshots(), current = get_snapshots();
  // With nothing held the platform is not contacted, so the removal succeeds even where no op
  // could be made.
  if (volumes.empty() && previous.empty() && current.empty()) return true;
  auto op = make_cloud_op();
  // Empty snapshot maps are skipped, since remove_snapshot would still end a backup for one when
  // the machine is backed up as a whole. The chain ends at the first failure, and the sets not
  // reached keep their names.
  return forget_if(op && remove_snapshot_volumes(op, volumes), snapshot_disks) &&
         (previous.empty() || forget_if(remove_snapshot(op, previous), previous_snapshots)) &&
         (current.empty() || forget_if(remove_snapshot(op, current), snapshots));
}

void cloud_reading_job::reset() {
  exit_trace t{L"cloud_reading_job::reset"};
  run_guard run(run_lock, boost::try_to_lock);
  // The lock is tried, not waited for: while another thread runs the pass, reset returns without
  // touching anything.
  if (!run.owns_lock() || !holds_pass_data()) return;
  // The volumes' removal forgets the checksums file's name; the file goes.
  const std::wstring sums = get_checksums_file();
  try {
    key_map volumes = get_snapshot_disks(), previous = get_previous_snapshots(), current = get_snapshots();
    if (!volumes.empty() || !previous.empty() || !current.empty()) {
      auto op = make_cloud_op();
      // Unlike in remove_platform_objects, a failure here does not stop the later steps; a null op
      // just makes each condition false.
      forget_if(op && remove_snapshot_volumes(op, volumes), snapshot_disks);
      forget_if(op && !current.empty() && remove_snapshot(op, current), snapshots);
      // The base goes too: the reset pass's images, and those before it,
      // are removed, so the next pass copies everything.
      forget_if(op && !previous.empty() && remove_snapshot(op, previous), previous_snapshots);
    }
    const std::string id = get_snapshot_id();
    if (!id.empty()) discard_snapshot(id);
    remove_pass_images(false);
    reset_pass();
    forget_pass_images();
    delete_checksum_dbs();
    delete_checksums_file();
    std::error_code ec;
    if (!sums.empty()) fs::remove(platform::host_path(sums), ec);
    auto_lock l(status_lock);
    waiting_checksum_result = false;
  } catch (...) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"(%s)Unkonwn exception.", get_id());
  }
  // Outside the try, so what was forgotten before an exception is saved too.
  save_kind_status();
}

void cloud_reading_job::remove() {
  exit_trace t{L"cloud_reading_job::remove"};
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"(%s)Job removed.", get_id());
  snapshot_reading_job::remove();
}

// ---------------------------------------------------------------------------
// Registration

void register_cloud_reading_kind() {
  server_job_factory::register_kind(
      quill::job_type::cloud_reading_job, L".prt",
      [](job_owner* owner, const std::string& id, const quill::create_job_detail& detail) {
        return std::make_shared<cloud_reading_job>(owner, id, detail);
      },
      &server_job_ex<quill::reading_job_create_detail>::dump);
}

}  // namespace server
