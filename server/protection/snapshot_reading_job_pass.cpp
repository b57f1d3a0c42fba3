// The snapshot protection job's pass: the settling of what the last run
// left, the opening of a new pass and its copy, the closing (or roll-back)
// of the pass, and the roll-back of a failed pass's images.
#include <filesystem>

#include "common/connections/image_operation_rw.hpp"
#include "platform/clock.hpp"
#include "server/protection/job_states.hpp"
#include "server/protection/snapshot_reading_job.hpp"
#include "tessel/common/digest.hpp"
#include "tessel/common/guid.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "platform/host_path.hpp"

namespace server {

namespace fs = std::filesystem;
namespace quill = cloud::quill;
using tessel::windows::auto_lock;
using namespace job_states;

namespace {

// Recorded by start_protection in three cases: no snapshot set was chosen, a disk's volume has no
// snapshot in the set, or that snapshot is the one the last closed pass already copied.
const char* const no_new_snapshot =
    "Current cascaded protection will be skipped as there there's no new snapshot from the previous protection.";

}  // namespace

// An empty path is ignored and a missing file is no error, but any other failure throws, because
// this overload of remove takes no error_code. Callers must be ready for the exception.
void snapshot_reading_job::delete_file(const std::wstring& path) {
  if (path.empty()) return;
  fs::remove(platform::host_path(path));
}

// Promotes the checksums written by this pass to the ones the next pass compares with, then marks
// the pass completed. settle_previous_pass picks up from that state on a later run.
void snapshot_reading_job::complete_pass() {
  // The databases must be closed before their files are deleted and renamed below.
  release_checksum_dbs();
  delete_file(checksum_db_path);
  std::error_code ec;
  // The new file may be absent. The old one is gone by now, so the next pass then starts without
  // earlier checksums.
  if (fs::exists(platform::host_path(new_checksum_db_path), ec))
    fs::rename(platform::host_path(new_checksum_db_path), platform::host_path(checksum_db_path));
  // A resume asked for while a pass that took its own snapshot was open was
  // asked for this pass: the close answers it. Only one asked for from now
  // on wants the next pass.
  if (takes_its_own_snapshots()) pending_rerun = false;
  state = st_sche_completed;
}

// Volumes go first: if their removal fails, the snapshot ids stay in place and finish_pass leaves
// the state as it was instead of completing the pass.
bool snapshot_reading_job::close_copied_pass(const std::shared_ptr<clouds::cloud_op>& op) {
  if (!remove_snapshot_volumes(op, get_snapshot_disks())) return false;
  auto_lock l(status_lock);
  // start_protection compares new snapshot ids with this map, so the same snapshot is not copied
  // twice in a row.
  previous_snapshots = snapshots;
  snapshots.clear();
  return true;
}

// Returns the job to the state in which start_protection opens a new pass. previous_snapshots is
// left alone, since the last closed pass still counts as copied. The function takes status_lock
// itself.
void snapshot_reading_job::reset_pass() {
  auto_lock l(status_lock);
  snapshot_disks.clear();
  snapshots.clear();
  state = st_none;
  snapshot_id.clear();
  source_snapshot.clear();
  for (auto& [key, p] : disk_progress) p->restart();
}

// Closes both databases explicitly before dropping the pointers, because replicate_disk also puts
// these pointers in its context. Either one may be null.
void snapshot_reading_job::release_checksum_dbs() {
  auto_lock l(status_lock);
  if (current_checksum_db) current_checksum_db->close();
  if (previous_checksum_db) previous_checksum_db->close();
  current_checksum_db.reset();
  previous_checksum_db.reset();
}

// Used when a pass is rolled back: with both files gone, the next pass cannot match blocks against
// rows of images that were discarded.
void snapshot_reading_job::delete_checksum_dbs() {
  release_checksum_dbs();
  delete_file(new_checksum_db_path);
  delete_file(checksum_db_path);
}

// Each branch handles one leftover state and returns. Where a branch's conditions fail, the state
// stays as it is, so the same work can be tried again on a later run.
void snapshot_reading_job::settle_previous_pass(const std::shared_ptr<clouds::cloud_op>& op) {
  const std::int32_t st = state;
  if (st & st_replicating) {
    key_map volumes = get_snapshot_disks();
    // The order matters: images are rolled back before the volumes are removed, and the pass is
    // reset only when both succeed. If the volumes still exist nothing is touched, and
    // start_protection resumes the pass by attaching them again.
    if (!snapshot_volumes_exist(op, volumes) && discard_failed_pass() && remove_snapshot_volumes(op, volumes)) {
      reset_pass();
      save_kind_status();
    }
    return;
  }
  if (st & st_sche_completed) {
    if (!update()) {
      record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Failed to connect to management server.");
      return;
    }
    std::string id = get_snapshot_id();
    // A new pass may open only after the completed pass's snapshot is ready. Until then the state
    // stays completed, which start_protection does not act on, and a rerun is requested instead.
    if (is_snapshot_ready(id)) {
      auto_lock l(status_lock);
      checked_cloud_snapshot = false;
      snapshot_id.clear();
      source_snapshot.clear();
      state = st_none;
      for (auto& [key, p] : disk_progress) p->restart();
    } else {
      checked_cloud_snapshot = true;
      pending_rerun = true;
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING, L"Job (%s) - snapshot %s is not ready.",
                        tessel::from_utf8(server_job_id), tessel::from_utf8(id));
    }
    save_kind_status();
    return;
  }
  // discard_failed_pass has already dealt with the images here, and only the volumes are left to
  // remove. This is how a removal that failed in finish_pass is tried again.
  if (st & st_discard) {
    key_map volumes = get_snapshot_disks();
    if (!volumes.empty() && remove_snapshot_volumes(op, volumes)) {
      reset_pass();
      save_kind_status();
    }
  }
}

// Gives each disk its image name for this pass and links it to the previous image. With base d1,
// output d1_S1 and snapshot_id S2, parent becomes d1_S1 and output d1_S2. A second call with the
// same id changes no names, so an image never becomes its own parent.
void snapshot_reading_job::name_pass_images() {
  auto_lock l(status_lock);
  for (auto& [key, p] : disk_progress) {
    // discard_failed_pass skips records whose discard is set, so a mark left by an earlier pass
    // would keep this pass's image from being rolled back.
    p->discard.clear();
    if (p->base.empty()) p->base = key;
    bool sized;
    {
      // The record's lock is taken inside status_lock, as in start_protection and replicate_disk.
      // Keep that order, or two threads can deadlock.
      auto_lock g(p->lock);
      sized = p->backup_size != 0;
    }
    std::string name = p->base + "_" + snapshot_id;
    // A disk whose backup size is already known keeps its names, as its copy has been measured
    // under them.
    if (!sized && p->output != name) {
      p->parent = p->output;
      p->output = name;
    }
  }
  // Rows of a pass that was reset would vouch for blocks the target never got.
  delete_file(new_checksum_db_path);
}

// One call can go all the way: a pass opened from st_none becomes st_initialed, gets its image
// names, and moves on to st_replicating and the attachment. A pass found in st_replicating skips
// the opening and is only attached again.
void snapshot_reading_job::start_protection(const std::shared_ptr<clouds::cloud_op>& op) {
  const auto detail = get_reading_detail();
  if (state & st_none) {
    // The pass opening now answers any earlier request. create_volumes_from_snapshot may raise the
    // flag again if it fails.
    pending_rerun = false;
    {
      auto_lock m(message_lock);
      messages.clear();
    }
    record_message(tessel::TRACE_LOG_LEVEL_INFO, "Initiating protection process.");
    bool ready = snapshot_volumes_exist(op, detail.disks);
    {
      auto_lock l(status_lock);
      source_ready = ready;
    }
    if (!ready) {
      set_error();
      record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Unable to find disk(s) from source machine.");
    } else {
      std::string source = get_source_snapshot();
      // An empty source lets the call choose the newest set and write its id back. A source
      // already set restricts the choice to that id. Source comes back empty if the set does not
      // cover every volume.
      auto selected = select_source_snapshots(op, source);
      {
        auto_lock l(status_lock);
        source_snapshot = source;
      }
      bool opened = !source.empty();
      if (!opened) record_message(tessel::TRACE_LOG_LEVEL_ERROR, no_new_snapshot);
      // The pass opens for all disks or for none: one disk without a snapshot, or with one already
      // copied, stops it.
      for (const auto& [key, volume] : detail.disks) {
        if (!opened) break;
        auto it = selected.find(volume);
        if (it == selected.end() || !it->second) {
          opened = false;
          record_message(tessel::TRACE_LOG_LEVEL_ERROR, no_new_snapshot);
          break;
        }
        const auto& s = *it->second;
        bool same;
        {
          auto_lock l(status_lock);
          auto prev = previous_snapshots.find(key);
          same = prev != previous_snapshots.end() && prev->second == s.id;
        }
        if (same) {
          opened = false;
          record_message(tessel::TRACE_LOG_LEVEL_ERROR, no_new_snapshot);
          break;
        }
        // Asked for before status_lock is taken, so other users of the status do not wait on the
        // platform call.
        std::string name = op->get_volume_info(volume).first;
        auto_lock l(status_lock);
        auto p = record_of(key);
        p->restart();
        p->base = key;
        p->name = name;
        {
          auto_lock g(p->lock);
          p->size = s.size;
        }
        snapshot_time_stamp = s.snapshot_time;
        snapshots[key] = s.id;
      }
      if (!opened) {
        // The set of a pass that did not open is no pass's: kept, it would
        // be chosen again at every run, and a newer set never.
        auto_lock l(status_lock);
        source_snapshot.clear();
      }
      if (opened) {
        // The pass id is derived from the source id, so the same set gives the same id each time.
        // The 32 hex digits are cut 8-4-4-4-12: 0123456789abcdef0123456789abcdef becomes
        // 01234567-89ab-cdef-0123-456789abcdef.
        std::string hex = tessel::md5_hex(source);
        std::string text = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                           hex.substr(16, 4) + "-" + hex.substr(20, 12);
        tessel::guid_ g;
        g = text;
        key_map snaps;
        {
          auto_lock l(status_lock);
          snapshot_id = g.to_string();
          // Copied so that status_lock is free during volume creation, which sleeps at least 75
          // seconds per disk.
          snaps = snapshots;
        }
        key_map made = create_volumes_from_snapshot(op, snaps);
        {
          auto_lock l(status_lock);
          snapshot_disks = made;
        }
        if (made.size() == detail.disks.size()) {
          state = st_initialed;
          update();
        } else {
          set_error();
          if (remove_snapshot_volumes(op, made)) {
            auto_lock l(status_lock);
            snapshot_disks.clear();
            snapshots.clear();
            // The records keep naming the last copied images: the next
            // pass's images must follow them in the chain.
            for (auto& [key, p] : disk_progress) p->restart();
            snapshot_id.clear();
            source_snapshot.clear();
          }
        }
      }
    }
  }
  // Only a newly opened pass gets names. A resumed one must keep its image names and the checksum
  // rows it has already written, which name_pass_images would delete.
  if (!(state & error_bit) && (state & st_initialed)) {
    name_pass_images();
    if (detail.is_full_replica) {
      auto_lock l(status_lock);
      delete_file(checksum_db_path);
    }
  }
  if (!(state & error_bit) && (state & (st_initialed | st_replicating))) {
    // Only the first pass, with no previous snapshots, waits for the writing job: up to six sleeps
    // of 5 seconds, 30 in all. Later passes look once. The snapshot is announced before the state
    // changes, so a resumed pass does not announce it again.
    if ((state & st_initialed) && detail.enable_non_cache_mode && owner) {
      std::shared_ptr<server_job> writer = owner->get_writing_job_ptr(server_job_id);
      for (int i = 0; i < 6 && !writer && get_previous_snapshots().empty(); ++i) {
        platform::current_clock().sleep_ms(5000);
        writer = owner->get_writing_job_ptr(server_job_id);
      }
      if (is_target_ready_for_cdp() && writer) writer->start_snapshot(get_snapshot_id());
    }
    // Saved before the attachment, so a run that ends during it is found again as a replicating
    // pass.
    state = st_replicating;
    save_kind_status();
    attach_snapshot_disks(op);
  }
}

// A copied pass is closed, a failed one rolled back, and a canceled one rolled back and marked
// completed. An interruption without a cancel only saves the status, which leaves the pass to be
// resumed.
void snapshot_reading_job::finish_pass(const std::shared_ptr<clouds::cloud_op>& op) {
  if (!interrupted) {
    if (state & st_replicated) {
      if (close_copied_pass(op)) {
        complete_pass();
        if (update()) {
          auto_lock l(status_lock);
          snapshot_time_stamp.clear();
        }
      }
    } else if ((state & error_bit) && !get_snapshot_disks().empty()) {
      delete_checksum_dbs();
      // If the images are rolled back but the volumes are not removed, the state remains
      // st_discard and settle_previous_pass tries the volumes again.
      if (discard_failed_pass() && remove_snapshot_volumes(op, get_snapshot_disks())) reset_pass();
    }
  } else if (canceled) {
    delete_checksum_dbs();
    // The volumes' removal forgets the checksums file's name: the file
    // itself goes here, once the pass is rolled back.
    std::wstring file = get_checksums_file();
    if (discard_failed_pass() && remove_snapshot_volumes(op, get_snapshot_disks())) {
      {
        auto_lock l(status_lock);
        snapshot_disks.clear();
        snapshots.clear();
        snapshot_id.clear();
        if (!checksums_file.empty()) file = checksums_file;
        checksums_file.clear();
        waiting_checksum_result = false;
      }
      std::error_code ec;
      // The error_code overload does not throw on a failed delete, so the canceled pass still
      // reaches its final state.
      if (!file.empty()) fs::remove(platform::host_path(file), ec);
      state = st_sche_completed;
    }
  }
  save_kind_status();
}

// Cancels the image of each disk and points the record back at the parent image. It needs the
// error bit, except that a completed pass returns true at once. A call that finds no record left
// to handle returns false.
bool snapshot_reading_job::discard_failed_pass() {
  if (state & st_sche_completed) return true;
  if (!(state & error_bit)) return false;
  auto detail = get_reading_detail();
  std::vector<virtual_reading_progress_ptr> records;
  std::string id;
  {
    auto_lock l(status_lock);
    for (const auto& [key, p] : disk_progress) records.push_back(p);
    id = snapshot_id;
  }
  bool begun = false;
  bool handled = false;
  bool all = true;
  for (const auto& p : records) {
    std::uint64_t offset;
    {
      auto_lock g(p->lock);
      offset = p->offset;
    }
    begun = begun || offset != 0;
    std::string base, output, discard;
    {
      auto_lock l(status_lock);
      base = p->base;
      output = p->output;
      discard = p->discard;
    }
    // This record was rolled back by an earlier call and its output now names the parent. Going on
    // would cancel the parent image.
    if (!discard.empty()) continue;
    handled = true;
    bool r = false;
    try {
      auto* intake = image_intake();
      auto writer = intake ? quill::image_operation_rw::open(intake, {detail.connections.conn}, base, output) : nullptr;
      // The first argument cancels the image, where replicate_disk passes false to finish it.
      // Without a writer the roll-back counts as done only if nothing was copied, that is, at
      // offset 0.
      r = writer ? writer->close(true, false) : offset == 0;
    } catch (const std::exception& e) {
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"(%s) image %s not canceled: %s", get_id(),
                        tessel::from_utf8(output), tessel::from_utf8(e.what()));
      r = offset == 0;
    }
    if (r) {
      auto_lock l(status_lock);
      // With output d1_S2 and parent d1_S1, discard becomes d1_S2 and output d1_S1, so the next
      // pass's image follows the last good one.
      p->discard = p->output;
      p->output = p->parent;
    }
    // Any image left open would become the next pass's parent.
    all = all && r;
  }
  bool result = handled && all;
  if (!result) return false;
  // No disk had copied anything, so the snapshot itself is discarded. This comes before the state
  // change: if it fails, the error state remains.
  if (!begun && !id.empty()) {
    result = discard_snapshot(id);
    if (!result) return false;
  }
  state = st_discard;
  if (!begun || interrupted) return result;
  // Waits up to 100 times 5 seconds, about 500 seconds, for the snapshot to be ready. On a timeout
  // the caller keeps the volumes, and the st_discard state set above lets a later run remove them.
  for (int i = 0; i < 100; ++i) {
    if (is_snapshot_ready(id)) return true;
    platform::current_clock().sleep_ms(5000);
    if (interrupted) return false;
  }
  return false;
}

}  // namespace server
