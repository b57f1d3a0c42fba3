/*
 * Holds one cloud connector in a member guarded by the mutex, so that whoever swaps it out
 * withdraws the exports and a later call finds nothing to do. The targets map filled by initial
 * ties each source disk to its exported device, and open looks devices up there.
 */
#include "server/writing/nbd_disk_writer.hpp"

#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace server {

nbd_disk_writer::~nbd_disk_writer() { release(); }

// A repository that exports fewer volumes than lun_mapping names makes this false, though the
// devices found stay in targets. The connector is already held by then, so finish or the
// destructor still withdraws what was exported.
bool nbd_disk_writer::initial() {
  auto connector = job.get_cloud(detail.cloud_uuid);
  if (!connector || !connector->authenticate()) return false;
  clouds::disk_map disks = detail.lun_mapping;
  const std::string instance = detail.options.nbd.instance_uuid;
  auto exports = connector->export_nbd_volumes(instance, disks);
  {
    std::lock_guard g(lock);
    cloud = connector;
  }
  for (const auto& [id, device] : exports)
    if (detail.lun_mapping.count(id)) targets[id] = tessel::from_utf8(device);
  return targets.size() == detail.lun_mapping.size();
}

disk::universal_rw_ptr nbd_disk_writer::open(const std::string& id, bool read_only) {
  auto it = targets.find(id);
  std::shared_ptr<clouds::cloud_op> connector;
  {
    std::lock_guard g(lock);
    connector = cloud;
  }
  if (it == targets.end() || !connector) return nullptr;
  // Mode 1 reads and writes the export; 0 only reads it.
  return connector->open_volume_snapshot(tessel::to_utf8(it->second), read_only ? 0 : 1);
}

bool nbd_disk_writer::finish(const std::string&, bool, const std::string&) {
  release();
  return true;
}

// The swap empties the member under the lock and the network calls run after it. Exceptions end
// here because the destructor calls this too.
void nbd_disk_writer::release() {
  std::shared_ptr<clouds::cloud_op> connector;
  {
    std::lock_guard g(lock);
    connector.swap(cloud);
  }
  if (!connector) return;
  try {
    if (connector->authenticate()) {
      clouds::disk_map disks = detail.lun_mapping;
      if (!connector->unexport_nbd_volumes(detail.options.nbd.instance_uuid, disks))
        trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"The exports of %S were not all withdrawn.",
                          detail.options.nbd.instance_uuid);
    }
  } catch (const std::exception& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%S", std::string(e.what()));
  }
}

}  // namespace server
