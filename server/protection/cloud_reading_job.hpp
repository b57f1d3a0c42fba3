// The cloud protection job (job type 9): the snapshot protection job that
// takes its snapshots itself. Each pass takes one snapshot per protected
// volume (named for the job, marked with its id), waits until the platform
// has made them, copies them as the snapshot job does, and closes them:
// where the platform reports changed blocks between snapshots the pass's
// snapshots become the next pass's base and the older ones go, elsewhere
// both go. On a platform that backs up a whole machine with change
// tracking, the pass begins and ends such a backup instead.
//
// Every snapshot the job takes ends either as the base of the next pass or
// deleted: a pass that failed deletes only its own and keeps the base of
// the last copied pass.
#pragma once
#include "server/protection/snapshot_reading_job.hpp"

namespace server {

class cloud_reading_job : public snapshot_reading_job {
 public:
  cloud_reading_job(job_owner* owner, const std::string& job_id, const cloud::quill::create_job_detail& detail);

  void remove() override;
  void reset() override;
  bool prepare_for_job_removing() override;
  bool need_to_be_resumed() override;
  bool takes_its_own_snapshots() const override { return true; }
  void settle_previous_pass(const std::shared_ptr<clouds::cloud_op>& op) override;
  void start_protection(const std::shared_ptr<clouds::cloud_op>& op) override;
  void finish_pass(const std::shared_ptr<clouds::cloud_op>& op) override;

  // The pass's snapshots become the base and the older base goes.
  virtual bool rotate_snapshots(const std::shared_ptr<clouds::cloud_op>& op);
  // Takes one snapshot per disk (or begins the machine's backup) into
  // snaps and, once the platform has made them, sets the pass id.
  virtual bool create_snapshot(const std::shared_ptr<clouds::cloud_op>& op, std::string& pass_id, key_map& snaps);
  // Deletes the snapshots of the map (or ends the backup it names); the
  // map is left as it is.
  virtual bool remove_snapshot(const std::shared_ptr<clouds::cloud_op>& op, const key_map& snaps);
  // Polls every 2 s until all are made; false for a failed snapshot or
  // when the job is interrupted.
  virtual bool wait_for_snapshots(const std::shared_ptr<clouds::cloud_op>& op, const key_map& snaps);

  // The snapshot time text (basic ISO) and the stamp text of one instant,
  // each without a fraction when it is zero.
  static std::string snapshot_time_text(const boost::posix_time::ptime& t);
  static std::string stamp_text(const boost::posix_time::ptime& t);

 protected:
  bool close_copied_pass(const std::shared_ptr<clouds::cloud_op>& op) override;
  bool remove_platform_objects() override;

 private:
  bool vm_backup(const std::shared_ptr<clouds::cloud_op>& op);
  // After a copied pass: rotated where the platform reports changed blocks,
  // else both sets deleted (and forgotten).
  bool close_copied_snapshots(const std::shared_ptr<clouds::cloud_op>& op);
  // After a failed pass: only the pass's own snapshots go; the base of the
  // last copied pass stays.
  bool close_failed_snapshots(const std::shared_ptr<clouds::cloud_op>& op);
  void delete_checksums_file();
};

// Registers the kind (type 9, key extension ".prt") with the job factory.
void register_cloud_reading_kind();

}  // namespace server
