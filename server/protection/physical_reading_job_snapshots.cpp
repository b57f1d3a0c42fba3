// The physical protection job's removal of the source's snapshot set of a
// pass (and of the checksum file that belongs to the set).
#include "server/protection/physical_reading_job.hpp"
#include "server/image_store/image_name.hpp"

#include <filesystem>

#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "platform/host_path.hpp"

namespace server {

namespace quill = cloud::quill;
using boost::posix_time::ptime;
using tessel::windows::auto_lock;


bool physical_reading_job::remove_snapshots(client_job_op& op) {
  std::vector<quill::snapshot> snaps;
  std::string set_info;
  {
    auto_lock l(status_lock);
    snaps = snapshots;
    set_info = snapshot_id;
  }
  // The pass's checksum request and result in the repository (of the first
  // branch when the pass has branches). The set id names the files: only a
  // GUID is taken.
  if (!set_info.empty() && is_guid(set_info)) {
    const auto k = get_reading_detail();
    const auto& conn = k.connections.branches.empty() ? k.connections.conn : k.connections.branches.begin()->second.conn;
    if (auto repository = repository_op(conn)) {
      const std::string request = checksum_request_name(server_job_id, set_info);
      repository->remove_file(tessel::from_utf8(request));
      repository->remove_file(tessel::from_utf8(checksum_result_name(request)));
    }
  }
  bool result = true;
  if (!snaps.empty()) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"(%s) removing source machine snapshots...", get_id());
    const std::string set = snaps.front().snapshot_set_id;
    std::map<std::string, std::vector<quill::snapshot>> sets;
    bool listed = op.get_all_snapshots(sets);
    if (listed && !sets.count(set)) {
      // Nothing of the pass on the source to delete; its record stays.
    } else if (snaps.front().original_volume_name == "cdr" || !is_guid(set)) {
      // A synthetic pass record has no set on the source.
      auto_lock l(status_lock);
      snapshots.clear();
    } else {
      if (listed)
        tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"(%s) found source machine snapshots (%s)...", get_id(),
                          tessel::from_utf8(set));
      quill::delete_snapshot_result r;
      bool ok = op.delete_snapshot_set(set, r);
      if (ok && (r.deleted_snapshots == static_cast<std::int32_t>(snaps.size()) ||
                 (r.code == 0 && r.non_deleted_snapshot_id.empty()))) {
        auto_lock l(status_lock);
        snapshots.clear();
      } else {
        tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING,
                          L"(%s) unable to remove source machine snapshots. error code : 0x%08X (%d, %s)", get_id(),
                          static_cast<std::uint32_t>(r.code), r.deleted_snapshots,
                          tessel::from_utf8(r.non_deleted_snapshot_id));
        result = false;
      }
    }
  }
  auto_lock l(status_lock);
  if (!checksums_file.empty()) {
    std::error_code ec;
    std::filesystem::remove(platform::host_path(checksums_file), ec);
    if (ec) throw std::filesystem::filesystem_error("remove", platform::host_path(checksums_file), ec);
    checksums_file.clear();
  }
  return result;
}

}  // namespace server
