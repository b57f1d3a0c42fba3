// The shared-folder protection job (job type 7): each run is one pass over
// a network share or NFS export. The share is listed and compared with the
// state the last committed pass left (the main database, "<job>.db"); the
// pass's own database ("<job>.<snapshot id>") holds what this pass copies.
// New and changed files go in 32 MiB chunks, by waves of workers, into a
// file-mode image: the deleted paths first (-4), the file records (-2, -5),
// the whole list of the pass last (-3). Once the image is closed the pass's
// database becomes the main one, and the console is told.
//
// Locks, in the order taken: the pass context's lock (held by a worker when
// it saves the status), the field lock (reading_job::field_lock; every
// field below), the progress record's lock (its counters), then the
// framework's locks. The job thread never asks for the pass context's lock
// while it holds the field lock.
#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include "server/protection/checksum_db.hpp"
#include "server/protection/file_pass.hpp"
#include "server/protection/file_reading_context.hpp"
#include "server/protection/nas_file_op.hpp"
#include "server/protection/reading_job.hpp"

namespace server {

class file_reading_job : public reading_job {
 public:
  file_reading_job(job_owner* owner, const std::string& job_id, const cloud::quill::create_job_detail& detail);
  ~file_reading_job() override;

  // --- Control from outside a run ---
  // Sets the stop flags; a running pass leaves at its next turn.
  void cancel() override;
  // Sets the stop flags; when the job is not running, its files and both
  // databases go.
  void remove() override;
  // When the job is not running: its pass images and open image instances
  // go, and it starts again from a first pass.
  void reset() override;
  bool may_be_resumed() override;
  // Commits a finished pass that was not yet committed (and answers false).
  bool need_to_be_resumed() override;
  bool prepare_for_job_removing() override;
  void get_job_detail(cloud::quill::job_detail& detail, const boost::posix_time::ptime& since) override;

  bool load_job_status(const std::wstring& path) override { return load_kind_status(path); }
  bool save_job_status() override { return save_kind_status(); }
  void remove_snapshost_image() override {}
  using reading_job::remove_snapshost_image;

  // The kind's fields in the status file; the fields are copied under the
  // field lock, the counters under the progress record's lock.
  bool save_kind_status();
  bool load_kind_status(const std::wstring& path);

  // Removes the checksum exchange's files and the local checksums file;
  // with keep, makes the pass's database the main one (false when that
  // failed: the file stays for a later try), else deletes it.
  bool close_snapshot_database(const std::string& id, bool keep);

  // Copies for the console and the tests.
  struct progress_view {
    bool present = false;
    std::string out, base, parent, discard;
    bool completed = false;
    std::uint64_t progress = 0, backup = 0, deduplication = 0;
  };
  progress_view get_progress();
  std::filesystem::path main_database_path() const { return main_db_path; }
  std::filesystem::path snapshot_database_path();

  // The share of a run; tests may give another.
  using share_maker = std::function<std::unique_ptr<nas_file_op>(const cloud::quill::reading_job_create_detail&)>;
  void set_share_maker(share_maker maker);
  // The waves' settings of a run; tests may shorten the pauses.
  using settings_maker = std::function<file_pass_settings(const cloud::quill::reading_job_create_detail&)>;
  void set_pass_settings(settings_maker maker);

 protected:
  void _execute() override;
  // Settles a pass that a previous run left unfinished or not yet reported.
  virtual void reconcile_previous_pass(nas_file_op& share);
  // Scans the share and runs the pass (a new one or the one left).
  virtual void start_protection(nas_file_op& share);
  // Commits or discards the pass's database.
  virtual void complete_pass(nas_file_op& share);
  virtual void replicate_files(nas_file_op& share, std::shared_ptr<checksum_db> snapshot);
  // True when the pass is completely in the image.
  virtual bool replicate_disk(nas_file_op& share, std::shared_ptr<checksum_db> snapshot,
                              checksum_db::file_infos& files, file_reading_progress& progress);
  // True when the pass may go on now (the target's checksums, if asked
  // for, are in the checksums file).
  virtual bool verify_checksums(checksum_db::file_infos& files);
  virtual void calculate_backup_size(const checksum_db::file_infos& files, file_reading_progress& progress);
  // Closes the partial image of a failed pass as canceled and tells the
  // console; true when the pass's image is out of the way.
  virtual bool discard_failed_image();

  // A new snapshot id with the pass's database open in `snapshot`; empty
  // when no pass is to be made (changed stays set when the database could
  // not be made or the share not listed).
  std::string create_snapshot_database(nas_file_op& share, checksum_db* main, std::shared_ptr<checksum_db>& snapshot,
                                       bool& changed);

  std::shared_ptr<file_reading_progress> progress;
  std::filesystem::path main_db_path;
  std::string snapshot_time_stamp;
  bool may_checksum_verify = true;
  // The pass of this run was begun by an earlier run (its database found
  // again); job thread only.
  bool resumed_pass = false;

 private:
  bool stopping() { return canceled || interrupted; }
  std::filesystem::path snapshot_path_of(const std::string& id) const;
  void reset_counters();
  std::string source();
  // One record written at a reserved position; an out-of-space answer waits
  // for buffer space and tries again unless the job stops. The bytes sent,
  // or -1 when the write failed or was given up.
  std::int64_t write_special(cloud::quill::image_operation_rw& writer, std::int64_t position,
                             const std::string& bytes);
  // Cancels the pass's image and removes the discarded, current and
  // previous images; the last removal's answer.
  bool release_pass_images();

  std::shared_ptr<checksum_db> main_db;
  std::shared_ptr<checksum_db> snapshot_db;
  share_maker share_maker_;
  settings_maker settings_maker_;
};

// Registers the kind (type 7, key extension ".prt") with the job factory.
void register_file_reading_kind();

}  // namespace server
