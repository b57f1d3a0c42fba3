#include "client/replication/offline_client_job.hpp"

#include "client/analysis/offline_client_disks_op.hpp"
#include "client/replication/changed_areas_cache.hpp"
#include "platform/errors.hpp"
#include "tessel/windows/environment.hpp"

namespace client::replication {

offline_client_job::offline_client_job(job_owner& o, const std::wstring& id, const cloud::quill::create_client_job& job)
    : client_job(o, id, job) {
  no_journal_optimize = true;
}

bool offline_client_job::check_snapshots() {
  if (tessel::windows::winpe_key_status() != platform::ERROR_FILE_NOT_FOUND) return true;
  add_message(1, common::record_format("Failed to initiate replication. Client type mismatched."));
  state |= job_state_error;
  return false;
}

std::map<std::string, std::vector<replication_block_ptr>> offline_client_job::get_replication_blocks(
    std::shared_ptr<tessel::windows::storage> s, const std::map<std::string, tessel::windows::storage::disk_ptr>& disks) {
  std::map<std::string, std::vector<replication_block_ptr>> result;
  // A request without a snapshot record names no cache: it is skipped.
  const std::string set_id =
      create_client_job.snapshots.empty() ? std::string() : create_client_job.snapshots.front().snapshot_set_id;
  if (!set_id.empty() && load_cached_replication_blocks(set_id, disks, result)) return result;
  cloud::quill::get_disks_changed_areas_parameters parameters;
  parameters.file_system_filter_enable = create_client_job.file_system_filter_enable;
  ::client::offline_client_disks_op op(progress, parameters, s, analysis_block_size());
  take_analysis(op, disks, result, [](auto&) {});
  if (!set_id.empty()) ::client::save_changed_areas_cache(set_id, result, op);
  return result;
}

}  // namespace client::replication
