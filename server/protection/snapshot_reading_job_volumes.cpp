// The snapshot protection job on the platform: the server-wide volume
// lease, the choice of the pass's snapshot set, the volumes made from it,
// their attachment to this server's machine and their removal.
#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <set>

#include "platform/clock.hpp"
#include "server/protection/snapshot_reading_job.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/storage/storage.hpp"

namespace server {

using tessel::windows::auto_lock;
using tessel::windows::storage;
using clouds::cloud_op;

namespace {

void sleep_s(std::uint64_t seconds) { platform::current_clock().sleep_ms(seconds * 1000); }

// UTC in the basic ISO form, the fraction only when it is not zero.
std::string iso_basic_now() {
  auto t = tessel::universal_time_now();
  std::string s = boost::posix_time::to_iso_string(t);
  auto dot = s.find('.');
  // A fraction of .000000 is erased together with its dot, while .250000 stays whole.
  if (dot != std::string::npos && s.find_first_not_of('0', dot + 1) == std::string::npos) s.erase(dot);
  return s;
}

// A failed rescan is only logged. An exception here would keep attach_snapshot_volumes and
// detach_snapshot_volumes from reaching their release of the lease.
void rescan_local_storage() {
  try {
    if (auto s = storage::get(L"", L"", L"")) s->rescan();
  } catch (const std::exception& e) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING, L"Rescan failed: %S", e.what());
  }
}

}  // namespace

// Tries 16 times, 10 seconds apart, so a failure takes about 160 seconds, also when owner is null.
// After true the caller must call release_mutex on the owner.
bool snapshot_reading_job::acquire_volume_lock() {
  for (int i = 0; i < 16; ++i) {
    if (owner && owner->create_mutex(server_job_id, 360)) return true;
    sleep_s(10);
  }
  return false;
}

// Chooses one snapshot per volume, all sharing a single snapshot_id. The first listed volume that
// has snapshots supplies its newest id when source is empty, and the remaining volumes must have a
// snapshot with that id. An incomplete set is returned as an empty map and an empty source.
std::map<std::string, std::shared_ptr<clouds::cloud_snapshot_info>> snapshot_reading_job::select_source_snapshots(
    const std::shared_ptr<cloud_op>& op, std::string& source) {
  auto detail = get_reading_detail();
  std::vector<std::string> volumes;
  for (const auto& [key, volume] : detail.disks) volumes.push_back(volume);
  auto listed = op->list_snapshots(volumes, false);
  std::map<std::string, std::shared_ptr<clouds::cloud_snapshot_info>> out;
  for (auto& [volume, list] : listed) {
    if (std::find(volumes.begin(), volumes.end(), volume) == volumes.end()) continue;
    if (source.empty()) {
      std::shared_ptr<clouds::cloud_snapshot_info> newest;
      for (const auto& s : list)
        if (s && (!newest || s->created_at >= newest->created_at)) newest = s;
      if (!newest) continue;
      out[volume] = newest;
      source = newest->snapshot_id;
    } else {
      for (const auto& s : list)
        if (s && s->snapshot_id == source) {
          out[volume] = s;
          break;
        }
    }
  }
  // Several disk keys may name the same volume, while the result holds one entry per volume. Three
  // keys over two volumes therefore need two entries.
  std::set<std::string> distinct(volumes.begin(), volumes.end());
  if (out.size() < distinct.size() || source.empty()) {
    out.clear();
    source.clear();
  }
  return out;
}

// Makes a volume for each snapshot, or none: after any failure the volumes already made are
// removed and an empty map is returned. It blocks for minutes, so call it without status_lock.
snapshot_reading_job::key_map snapshot_reading_job::create_volumes_from_snapshot(const std::shared_ptr<cloud_op>& op,
                                                                               const key_map& snaps) {
  record_message(tessel::TRACE_LOG_LEVEL_INFO, "Creating virtual disk(s) from snapshot.");
  const std::string host = op->get_vm_host(machine());
  key_map made;
  bool failed = false;
  for (const auto& [key, reference] : snaps) {
    const std::string id = op->get_snapshot_id(reference);
    auto s = op->get_snapshot_info(id);
    if (!s || s->id != id || s->status != "available") {
      failed = true;
      break;
    }
    sleep_s(60);
    const std::string name = "Protection_" + key + "_" + s->snapshot_time;
    const std::string description = "Disk Created By Orvane Service " + iso_basic_now();
    clouds::metadata_map meta{{"JobUUID", server_job_id},
                              {"SnapshotName", s->name},
                              {"SnapshotId", s->snapshot_id},
                              {"Mgmt", management_addresses}};
    std::string volume;
    // Up to six tries with 15 seconds before each, 90 in all. A stop request leaves the name
    // empty, which counts as a failure.
    for (int i = 0; i < 6 && volume.empty(); ++i) {
      if (is_stopped()) break;
      sleep_s(15);
      volume = op->create_volume_from_snapshot(id, name, s->size, description, meta, host);
    }
    if (volume.empty()) {
      failed = true;
      break;
    }
    made[key] = volume;
  }
  if (!failed && !interrupted) {
    // Polls every 5 seconds until every volume is available. Only an error status or an
    // interruption ends the wait earlier.
    for (;;) {
      bool all = true;
      for (const auto& [key, volume] : made) {
        std::string status = op->get_volume_status(volume);
        if (status == "error") {
          failed = true;
          break;
        }
        all = all && status == "available";
      }
      if (failed || all || interrupted) break;
      sleep_s(5);
    }
  }
  if (failed || made.size() < snaps.size()) {
    // Must come before the clear, since made is the only list of what has to be deleted.
    remove_snapshot_volumes(op, made);
    made.clear();
    record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Unable to create virtual disk from snapshot.");
    // Asks for another run, because start_protection cleared the flag when it opened this pass.
    pending_rerun = true;
  }
  return made;
}

// Returns the attachment's second value for each key, or an empty map unless every volume is
// listed as attached. Volumes that are already attached are kept, so a resumed pass can call this
// again.
snapshot_reading_job::key_map snapshot_reading_job::attach_snapshot_volumes(const std::shared_ptr<cloud_op>& op,
                                                                          const key_map& volumes) {
  const std::string vm = machine();
  key_map out;
  auto listed = op->list_vm_volumes(vm);
  if (listed.empty()) return out;
  auto all_listed = [&](const clouds::attachment_map& list, key_map& result) {
    result.clear();
    for (const auto& [key, volume] : volumes) {
      auto it = list.find(volume);
      if (it == list.end()) {
        result.clear();
        return false;
      }
      result[key] = it->second.second;
    }
    return true;
  };
  // With everything attached already, neither the lease nor a rescan is needed.
  if (all_listed(listed, out)) return out;
  out.clear();
  if (!acquire_volume_lock()) return out;
  // The names in use are read again under the lease: a list read before it
  // misses what another job attached meanwhile, and both would pick the
  // same device name.
  if (auto again = op->list_vm_volumes(vm); !again.empty()) listed = std::move(again);
  std::set<std::string> used;
  for (const auto& [id, a] : listed) used.insert(a.first);
  // New device names copy the first name in use and change only its last character. With /dev/sda
  // and /dev/sdb in use, letter 1 gives /dev/sdb, which is taken, and letter 2 gives /dev/sdc. The
  // letters run from b to z.
  const std::string template_name = used.empty() ? std::string() : *used.begin();
  bool complete = true;
  int letter = 1;
  for (const auto& [key, volume] : volumes) {
    if (listed.count(volume)) continue;
    std::string device;
    while (letter <= 25 && !template_name.empty()) {
      std::string candidate = template_name;
      candidate.back() = static_cast<char>('a' + letter);
      ++letter;
      if (!used.count(candidate)) {
        device = candidate;
        break;
      }
    }
    if (device.empty()) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"(%s)Cannot find available mountpoint.",
                        tessel::from_utf8(server_job_id));
      complete = false;
      break;
    }
    // The call gets its own copy, so used records the name picked here.
    std::string asked = device;
    if (!op->attach_volume(vm, volume, asked)) {
      complete = false;
      break;
    }
    used.insert(device);
    sleep_s(10);
  }
  if (complete) {
    // An accepted request need not show at once, so the list is read up to ten times, 10 seconds
    // apart. If the volumes do not all appear, out stays empty.
    for (int i = 0; i < 10 && !interrupted; ++i) {
      if (all_listed(op->list_vm_volumes(vm), out)) break;
      sleep_s(10);
    }
    rescan_local_storage();
  }
  // Failures above break out of the loop instead of returning, so that the lease is still released
  // here.
  if (owner) owner->release_mutex(server_job_id);
  return out;
}

// An empty map counts as existing, and a size of zero marks a missing volume. The result is also
// false when op is null or cannot authenticate.
bool snapshot_reading_job::snapshot_volumes_exist(const std::shared_ptr<cloud_op>& op, const key_map& volumes) {
  if (volumes.empty()) return true;
  if (!op || !op->authenticate()) return false;
  for (const auto& [key, volume] : volumes)
    if (op->get_volume_info(volume).second == 0) return false;
  return true;
}

// Volumes that are not attached count as detached, so the call can be repeated. The lease is taken
// only if at least one is still listed.
bool snapshot_reading_job::detach_snapshot_volumes(const std::shared_ptr<cloud_op>& op, const key_map& volumes) {
  if (volumes.empty()) return true;
  if (!op || !op->authenticate()) return false;
  const std::string vm = machine();
  auto listed = op->list_vm_volumes(vm);
  auto any_listed = [&](const clouds::attachment_map& list) {
    for (const auto& [key, volume] : volumes)
      if (list.count(volume)) return true;
    return false;
  };
  if (!any_listed(listed)) return true;
  if (!acquire_volume_lock()) return false;
  bool result = true;
  for (const auto& [key, volume] : volumes) {
    if (!listed.count(volume)) continue;
    if (!op->detach_volume(vm, volume)) {
      result = false;
      break;
    }
  }
  // Allows up to ten rounds of 10 seconds for the volumes to leave the list. The result reports
  // the detach requests, not this wait.
  if (result && !interrupted) {
    for (int i = 0; i < 10 && any_listed(op->list_vm_volumes(vm)); ++i) {
      sleep_s(10);
      if (interrupted) break;
    }
  }
  rescan_local_storage();
  if (owner) owner->release_mutex(server_job_id);
  return result;
}

// Detaches the volumes, then deletes them. An empty status means a volume is already gone, so a
// call after a partial removal carries on with the rest. Nothing is deleted when the detachment
// failed.
bool snapshot_reading_job::remove_snapshot_volumes(const std::shared_ptr<cloud_op>& op, const key_map& volumes) {
  bool result = true;
  if (!volumes.empty()) {
    result = detach_snapshot_volumes(op, volumes);
    if (result) {
      for (const auto& [key, volume] : volumes) {
        if (op->get_volume_status(volume).empty()) continue;
        if (!op->delete_volume(volume)) {
          result = false;
          break;
        }
      }
    }
    if (result) {
      for (int i = 0; i < 3; ++i) {
        sleep_s(10);
        bool gone = true;
        for (const auto& [key, volume] : volumes) gone = gone && op->get_volume_status(volume).empty();
        if (gone) break;
      }
    }
  }
  auto_lock l(status_lock);
  // Done whatever the result, even for an empty map. status_lock is taken only here, so it is not
  // held during the waits above.
  checksums_file.clear();
  return result;
}

}  // namespace server
