// The replication job of a machine whose disks are read while it runs the
// Windows PE recovery environment (request type 3): a pass goes on only in
// Windows PE, the disks are analysed by the offline analysis (no snapshots,
// no journals), and the journal is never optimised. Files, pass, workers
// and messages are those of client_job.
#pragma once
#include "client/replication/client_job.hpp"

namespace client::replication {

class offline_client_job : public client_job {
 public:
  offline_client_job(job_owner& owner, const std::wstring& id, const cloud::quill::create_client_job& job);

  // True in Windows PE (or when the key cannot be opened for another
  // reason than its absence); outside it the error flag and the message
  // "Failed to initiate replication. Client type mismatched.".
  bool check_snapshots() override;
  // The changed-areas cache of the first snapshot record's set (skipped
  // without a record), else the offline analysis, whose result is cached.
  std::map<std::string, std::vector<replication_block_ptr>> get_replication_blocks(
      std::shared_ptr<tessel::windows::storage> storage,
      const std::map<std::string, tessel::windows::storage::disk_ptr>& disks) override;
};

}  // namespace client::replication
