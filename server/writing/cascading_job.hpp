// The job that forwards the images of a protected machine from this
// server's repository to the repository of one other server, its cascading
// target (job type 6, job key extension ".cas"). One exists per branch of
// the cascading tree below this server; its id is the branch key and its
// machine id the target's.
//
// It is a writing job that writes no disk: each pass copies, per disk of
// the current snapshot, the image record (open), the block files, the
// journal and finally the closed record to the target, keeping the target's
// position beside the image here so that no block file the target still
// needs is deleted, and the target's closed marker once it has everything.
#pragma once
#include <list>
#include <memory>
#include <string>

#include "server/writing/writing_job.hpp"

namespace server {

class cascading_job : public writing_job {
 public:
  static constexpr const char* cascading_gate = "Cascading";

  cascading_job(job_owner* owner, const std::string& job_id, const cloud::quill::create_job_detail& detail);
  ~cascading_job() override;

  void execute() override;
  bool prepare_for_job_removing() override;
  bool writes_disks() const override { return false; }

  // The connections of this job's branch: this server's repository (through
  // the in-process intake) and the target's; and the machine ids of the
  // other consumers of this server's images (the sibling branches, and this
  // server's own node when it is a cascading target itself).
  void find_cascading_target(const cloud::quill::cascading& node, std::int32_t threads,
                             std::shared_ptr<connection_op>& local, std::shared_ptr<connection_op>& target,
                             std::list<std::wstring>& others);
  // Clears what the job left in the repositories and releases the data only
  // the target still held; true when nothing is left to do.
  bool erase_temp_data();
  // The gate's size: the processor count or ConcurrentCascadingJobNumber.
  std::int32_t cascading_gate_size();

 protected:
  // The connection to a target's repository.
  virtual std::shared_ptr<connection_op> target_connection(const cloud::quill::connection& conn, std::int32_t threads) {
    return repository_op(conn, threads);
  }
  void finish_snapshot(disk_writer& writer, const std::string& checkpoint) override;
  void pass_consumers(const cloud::quill::writing_job_create_detail& detail, std::shared_ptr<connection_op>& downstream,
                      std::list<std::wstring>& peers, std::list<std::wstring>& downstreams) override;
  bool removal_ends_pass() override;

 private:
  // The branch's connections of the running pass.
  std::shared_ptr<connection_op> target_op;
  std::list<std::wstring> other_consumers;
};

void register_cascading_kind();

}  // namespace server
