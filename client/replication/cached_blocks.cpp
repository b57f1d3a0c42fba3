// A pass's blocks read from the changed-areas cache of its snapshot set: the
// disks in the order of their numbers and region starts, the size of each
// reported and added to its progress while that is still 0.
#include <algorithm>

#include "client/replication/client_job.hpp"
#include "common/disk/disk_uri.hpp"

namespace client::replication {

bool client_job::load_cached_replication_blocks(
    const std::string& snapshot_set_id, const std::map<std::string, tessel::windows::storage::disk_ptr>& disks,
    std::map<std::string, std::vector<replication_block_ptr>>& result) {
  {
    // The cache restores what the reporting thread reads.
    tessel::windows::auto_lock g(job_data_lock);
    if (!load_changed_areas_cache(snapshot_set_id, result)) return false;
  }
  std::vector<std::pair<std::string, tessel::windows::storage::disk_ptr>> ordered(disks.begin(), disks.end());
  auto region_start = [](const std::string& key) -> std::uint64_t {
    try {
      return disk::disk_uri(key).start;
    } catch (...) {
      return 0;
    }
  };
  std::stable_sort(ordered.begin(), ordered.end(), [&](const auto& a, const auto& b) {
    if (a.second->number() != b.second->number()) return a.second->number() < b.second->number();
    return region_start(a.first) < region_start(b.first);
  });
  for (const auto& [key, d] : ordered) {
    auto p = progress.find(key);
    if (p == progress.end()) continue;
    // The job's detail reads the progress under its lock from other threads.
    auto& P = *p->second;
    {
      tessel::windows::auto_lock g(P.lock);
      if (P.complete() || P.backup != 0) continue;
    }
    const std::string name = disk_name(d->number(), key);
    common::record_format calculating("Calculating replication size of disk %1%.");
    calculating % name;
    add_message(0, calculating);
    std::uint64_t size = 0;
    for (const auto& b : result[key]) size += static_cast<std::uint64_t>(b->length);
    {
      tessel::windows::auto_lock g(P.lock);
      P.backup += size;
      size = P.backup;
    }
    common::record_format m("Protection size of disk %1% is %2%.");
    m % name % size;
    add_message(0, m);
  }
  return true;
}

}  // namespace client::replication
