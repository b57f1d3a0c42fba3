/*
 * Computes which ranges of a replica's disks a pass has to cover and leaves them for a later call
 * to collect. compute_changed_areas matches the requested disks with the local ones, runs the
 * analysis that fits the request type, stores the blocks in the cache of the snapshot set and
 * passes them through publish_changed_areas. The outcome, lists or an error text, goes into
 * changed_areas_results under the replica id. changed_areas_lock is held for the whole
 * computation, while the results lock is taken only for short updates.
 */
#include "client/program/changed_areas.hpp"

#include <algorithm>
#include "tessel/common/json_parser.hpp"
#include <boost/property_tree/ptree.hpp>
#include <filesystem>
#include <optional>
#include <sstream>

#include "client/analysis/offline_client_disks_op.hpp"
#include "client/analysis/snapshot_settings.hpp"
#include "client/journal/journaled_disks_op.hpp"
#include "client/program/client_service_handler.hpp"
#include "client/records/journal_text.hpp"
#include "client/replication/client_job.hpp"
#include "client/replication/job_files.hpp"
#include "common/disk/disk_uri.hpp"
#include "platform/clock.hpp"
#include "platform/process_env.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/mutex.hpp"
#include "tessel/windows/registry.hpp"

namespace client {

namespace fs = std::filesystem;
namespace pt = boost::property_tree;
namespace quill = cloud::quill;

checksum_lists publish_changed_areas(const block_map& blocks, const std::map<std::string, std::string>& names,
                                     std::int64_t checksum_block_mib, bool filter) {
  constexpr std::int64_t piece = 0x40000000;  // 1 GiB: a published length stays below 2^31
  // A quarter of the checksum block in bytes: 4 MiB gives 4 * 262144 = 1048576. A block size of 0
  // gives a threshold of 0, which filters nothing.
  const std::int64_t threshold = checksum_block_mib * 256 * 1024;
  checksum_lists out;
  for (const auto& [key, list] : blocks) {
    auto name = names.find(key);
    const std::string disk = name == names.end() ? std::string() : name->second;
    // The lists name places on the disk: a block's offset. Its start is
    // where its data sits in its source, which for the areas of a volume is
    // counted from the volume's first byte, not the disk's.
    std::vector<replication_block_ptr> sorted;
    // Sorts a copy without null entries, so the caller's lists keep their order; the same lists
    // also go into the cache.
    for (const auto& b : list)
      if (b) sorted.push_back(b);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const replication_block_ptr& a, const replication_block_ptr& b) { return a->offset < b->offset; });
    std::vector<quill::data_checksum> kept;
    for (const auto& b : sorted) {
      if (b->offset == 0 || b->length <= 0) continue;
      // Tested on the whole block before it is cut, so a short last piece of a long block is still
      // published.
      if (filter && b->length < threshold) continue;
      // A block of 2.5 GiB becomes pieces of 1, 1 and 0.5 GiB, each starting where the one before
      // it ends. This also keeps the cast to 32 bits within range.
      for (std::int64_t at = 0; at < b->length; at += piece) {
        quill::data_checksum c;
        c.start = b->offset + at;
        c.length = static_cast<std::int32_t>(std::min(piece, b->length - at));
        kept.push_back(c);
      }
    }
    if (!kept.empty()) out[disk] = std::move(kept);
  }
  return out;
}

}  // namespace client


namespace client {

namespace {

// Returns no value when the key or value is absent or of another type, so that callers can tell a
// missing setting from one set to 0.
std::optional<platform::DWORD> registry_dword(const wchar_t* name) {
  tessel::windows::registry key(tessel::windows::registry::read_only);
  if (!key.open(L"Software\\Orvane")) return std::nullopt;
  auto& v = key[name];
  if (!v.exists() || !v.is_dword()) return std::nullopt;
  return v.to_dword();
}

}  // namespace

// Does the work of a changed-areas request on a worker thread. Errors are stored in the replica's
// entry instead of being thrown, because an exception that leaves a thread function ends the
// process.
void client_service_handler::compute_changed_areas(quill::get_disks_changed_areas_parameters parameters) {
  tessel::windows::auto_lock running(changed_areas_lock);
  const std::string replica = parameters.replica_id;
  {
    std::lock_guard r(changed_areas_results_lock);
    // An empty entry replaces the result of an earlier run and shows pollers that this replica is
    // being worked on.
    changed_areas_results[replica] = changed_areas_entry{};
  }
  auto fail = [&](const std::string& why) {
    tessel::trace_log(1, L"Getting the changed areas failed: %S", why);
    std::lock_guard r(changed_areas_results_lock);
    auto& e = changed_areas_results[replica];
    e.failed = true;
    e.error = why;
  };
  try {
    tessel::windows::auto_lock snapshots(snapshot_lock);
    for (const wchar_t* p : {L"SeManageVolumePrivilege", L"SeBackupPrivilege", L"SeRestorePrivilege"})
      tessel::windows::enable_privilege(p);
    tessel::windows::com_init com;
    auto storage = tessel::windows::storage::get_local();
    if (!storage) throw std::runtime_error("the local disks cannot be listed");
    disk_map disks;
    progress_map progress;
    std::map<std::string, std::string> names;
    for (const auto& [key, name] : parameters.disks) {
      names[key] = name;
      disk::disk_uri wanted(key);
      for (const auto& d : storage->get_disks()) {
        // A requested disk that matches no local one keeps its name but takes no part in the
        // analysis.
        if (!(disk::disk_uri(*d) == wanted)) continue;
        disks[key] = d;
        auto p = std::make_shared<client_job_progress>();
        p->size = d->size();
        p->uri = key;
        p->out = name;
        progress[key] = p;
      }
    }
    // Negative sizes count as 0. The shift turns MiB into bytes, so 4 becomes 4194304.
    const std::uint64_t block_bytes = static_cast<std::uint64_t>(std::max<std::int8_t>(parameters.checksum_block_size, 0)) << 20;
    block_map blocks;
    bool publish = false;
    const std::string set_id = parameters.snapshots.empty() ? std::string() : parameters.snapshots[0].snapshot_set_id;
    // Type 1 analyses snapshots and type 3 the disks without them. Any other type leaves the entry
    // empty and without an error.
    if (parameters.type == 1) {
      std::vector<quill::snapshot> missing;
      bool found = retrieve_snapshot_infos(
          [this] {
            snapshot_sets all;
            get_all_snapshots(all);
            return all;
          },
          parameters.snapshots, [](tessel::TRACE_LOG_LEVEL, common::record_format&) {}, missing);
      const bool substitute = !parameters.snapshots.empty() &&
                              parameters.snapshots[0].original_volume_name == "vss_disabled" &&
                              parameters.snapshots[0].snapshot_device_object == "vss_disabled";
      // Analysis needs all snapshots of the set, except where the first one carries the
      // "vss_disabled" marks in both fields.
      if ((!found || !missing.empty()) && !substitute) throw std::runtime_error("the snapshots of the set are gone");
      // The mutex is locked by hand, so the catch block has to unlock it before the exception
      // travels on to the outer handlers.
      tessel::windows::mutex cbj(L"cbj");
      cbj.lock();
      try {
        journal::journaled_disks_op op(progress, parameters, storage, block_bytes, "");
        blocks = op.get_replication_blocks(disks);
        if (!set_id.empty()) save_changed_areas_cache(set_id, blocks, op);
        publish = op.checksum_replication();
      } catch (...) {
        cbj.unlock();
        throw;
      }
      cbj.unlock();
    } else if (parameters.type == 3) {
      offline_client_disks_op op(progress, parameters, storage, block_bytes);
      blocks = op.get_replication_blocks(disks);
      // Without snapshots there is no set to key a cache with.
      if (!set_id.empty()) save_changed_areas_cache(set_id, blocks, op);
      publish = true;
    }
    // Prolongs the computation by whole minutes: 2 sleeps for 120000 ms. The locks stay held
    // meanwhile, so callers see the replica as still busy.
    if (auto minutes = registry_dword(L"LongGetChangedAreasTest"); minutes && *minutes)
      platform::current_clock().sleep_ms(std::uint64_t(*minutes) * 60000);
    auto disable = registry_dword(L"DisableFilterChecksumBlockSize");
    const bool filter = !(disable && *disable != 0);
    if (publish) {
      auto lists = publish_changed_areas(blocks, names, parameters.checksum_block_size, filter);
      std::lock_guard r(changed_areas_results_lock);
      for (auto& [name, list] : lists) changed_areas_results[replica].lists[name] = std::move(list);
    }
  } catch (const std::bad_alloc& e) {
    fail(std::string("bad_alloc : ") + e.what());
  } catch (const tessel::exception_base& e) {
    fail(e.what());
  } catch (const std::exception& e) {
    fail(e.what());
  } catch (...) {
    fail("Unknown exception");
  }
}

}  // namespace client
