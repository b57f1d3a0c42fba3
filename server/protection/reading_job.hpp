// The base of the jobs that read a source and write its disks into the
// image store: the fields the kinds share (source readiness, the checksum
// exchange, the snapshot of the current pass, the boot and system disks)
// and the run frame around the kind's pass.
//
// Locks, in the order they are taken: the run lock (held by the scheduler
// for a whole run), the field lock (the job's recursive status lock; every
// field below is read and written under it), then the framework's locks.
// No sleep and no network call is made while the field lock is held.
#pragma once
#include <boost/date_time/posix_time/posix_time.hpp>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "server/image_store/repository/connection_op.hpp"
#include "server/jobs/server_job_ex.hpp"

namespace cloud::quill {
class image_operation_serviceIf;
}  // namespace cloud::quill

namespace server {

class image_operation_service_handler;

class reading_job : public server_job_ex<cloud::quill::reading_job_create_detail> {
 public:
  // Bit of the state that marks an error.
  static constexpr std::int32_t error_bit = static_cast<std::int32_t>(0x80000000u);

  // One pass: the creation record refreshed from the console, a paused job
  // left alone between passes, the kind's pass run with the status thread
  // reporting, the status saved and reported at the end.
  void execute() override;
  // Stores the configuration with the credentials of the record protected
  // (the source's hypervisor login, the data source, every repository);
  // the record in memory keeps them clear.
  bool save() override;
  // Gives every interval trigger without a start the job's creation time,
  // then stores the configuration.
  virtual bool prepare();
  bool load_config(const std::wstring& path) override;

  // Replaces the kind's creation record by the console's; false when no
  // answer came (a job the console no longer knows is removed).
  virtual bool refresh_create_detail();

  // True when the images of this job end on this server: the create
  // detail's repository tree has no branch.
  virtual bool has_no_cascading_target();

  // --- The checksum exchange with the target side ---
  // The repositories that answer checksum requests, by machine id: this
  // server's own when the images end here, else one per first-level branch.
  std::map<std::string, cloud::quill::connection> checksum_targets();
  // Places the request file at every target; true once all hold it (or
  // there is nothing to ask), false when the job stopped first.
  bool request_checksums(const cloud::quill::disks_checksums& checksums, const std::wstring& request_name);
  // Reads every target's result, merges them into the job's checksums file
  // and removes the exchange's files; true when merged.
  bool read_checksum_result(const std::wstring& request_name, const std::wstring& result_name);
  // The merge of the targets' results: a block keeps its checksum only when
  // every target reports the same block with the same checksum.
  static cloud::quill::disks_checksums merge_checksums(const std::vector<cloud::quill::disks_checksums>& results);
  std::wstring get_checksums_file();

  // --- The server's image store ---
  // The image intake and the server calls the job's images go through: its
  // owner's (the server handler), unless a test set others.
  using image_remover = std::function<bool(const std::set<cloud::quill::image_file_info>&)>;
  void set_image_store(cloud::quill::image_operation_serviceIf* intake, image_remover remover);
  cloud::quill::image_operation_serviceIf* image_intake();
  // The repository connection of a setting: through the server's own intake
  // (a local folder) or to another server or a WebDAV folder; a local
  // folder is opened directly when the job has no intake. Empty when none.
  std::shared_ptr<connection_op> repository_op(const cloud::quill::connection& settings);
  // Opens the image (with its base) in the job's repository and closes it
  // as canceled; true when closed or when there was no such image to open,
  // false when the intake failed.
  bool cancel_image(const std::string& base, const std::string& name);
  // Removes an image of the job from its own repository through the
  // server's removal of image files; the server's answer.
  bool remove_snapshost_image(const std::string& base, const std::string& name);

  // The shared field lock (recursive).
  tessel::windows::critical_section& field_lock() { return status_lock; }

  // Takes the kind's creation record (from the console or the handler).
  void set_kind_detail(const cloud::quill::reading_job_create_detail& detail);
  cloud::quill::reading_job_create_detail get_reading_detail();

  bool is_source_ready();
  bool is_waiting_checksum_result();
  std::string get_snapshot_id();

 protected:
  reading_job(job_owner* owner, const std::string& job_id, const cloud::quill::create_job_detail& detail,
              const std::wstring& extension);

  // The kind's protection pass.
  virtual void _execute() = 0;

  bool source_ready = false;
  bool waiting_checksum_result = false;
  std::wstring checksums_file;
  std::string snapshot_id;
  std::string boot;
  std::vector<std::string> system_disks;
  boost::posix_time::ptime last_alive_check;

 private:
  cloud::quill::image_operation_serviceIf* intake_ = nullptr;
  image_remover remover_;
  bool store_set_ = false;
};

}  // namespace server
