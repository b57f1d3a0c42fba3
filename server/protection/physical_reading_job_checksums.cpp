// The physical protection job's checksum verification: the source's changed
// areas sent to the checksum targets, and their answer read back.
#include "server/protection/physical_reading_job.hpp"
#include "server/image_store/image_name.hpp"

#include "tessel/common/strings.hpp"

namespace server {

namespace quill = cloud::quill;
using boost::posix_time::ptime;
using tessel::windows::auto_lock;


// The request and result file names come from the job id and the snapshot set id. A run outside
// continuous replication first reads an answer still awaited, and otherwise asks for the changed
// areas when no checksums file is recorded and verification is on.
bool physical_reading_job::prepare_checksum_verification(client_job_op& op) {
  std::string set = get_snapshot_id();
  // The set id names repository files: only a GUID is taken.
  if (!set.empty() && !is_guid(set)) return false;
  const std::string request_name = checksum_request_name(server_job_id, set);
  std::wstring request = tessel::from_utf8(request_name);
  std::wstring result = tessel::from_utf8(checksum_result_name(request_name));
  quill::reading_job_create_detail k = get_reading_detail();
  if (!is_cdr_run()) {
    if (is_waiting_checksum_result()) return read_checksum_result(request, result);
    if (get_checksums_file().empty() && k.checksum_verify) {
      quill::get_disks_changed_areas_parameters params;
      bool waiting;
      {
        auto_lock l(status_lock);
        for (const auto& [id, p] : progress) params.disks[p->uri] = p->base;
        params.excluded_paths = excluded_paths;
        params.resync_paths = resync_paths;
        params.snapshots = snapshots;
        // A full replica sends no journal position, so the source gets no earlier pass to compare
        // with.
        params.previous_journals = k.is_full_replica ? std::string() : previous_journals;
        waiting = getting_change_areas;
      }
      params.type = get_create_detail().type;
      params.file_system_filter_enable = k.file_system_filter_enable;
      params.__set_replica_id(server_job_id);
      std::int8_t block = k.checksum_block_size;
      // Transmit type 2 caps the block size at 4: 8 becomes 4 and 2 stays 2. The client-job
      // request applies the same cap, and the two must agree.
      params.__set_checksum_block_size(k.transmit_type == 2 && block > 4 ? std::int8_t(4) : block);
      quill::disks_checksums areas;
      bool ok = op.get_disks_changed_areas(areas, params, waiting);
      {
        auto_lock l(status_lock);
        // A failed call keeps `waiting` for the next attempt; success ends the exchange.
        getting_change_areas = ok ? false : waiting;
      }
      if (!ok || !request_checksums(areas, request)) return false;
    }
  }
  // Reached after a new request, and by a continuous run that still awaits an answer.
  if (is_waiting_checksum_result()) return read_checksum_result(request, result);
  return true;
}

}  // namespace server
