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
  // A message that comes within the second of the last is stamped a second
  // after it and handed to readers then: the pass goes on meanwhile. The
  // run waits for its messages only before its last report, so that the
  // console gets every one of them; a reader of the job's state sees it
  // replicated or completed at once and the messages still held on its
  // next read, in their order.
  bool hands_spaced_messages_over_later() const override { return true; }
  // Gives every interval trigger without a start the job's creation time,
  // then stores the configuration.
  virtual bool prepare();
  bool load_config(const std::wstring& path) override;

  // Replaces the kind's creation record by the console's; false when no
  // answer came (a job the console no longer knows is removed).
  virtual bool refresh_create_detail();

  // True when the images of this job end on this server: only a writing
  // job of this job's id on this server can tell, and only while no
  // cascading branch is wanted (collecting them starts their jobs).
  bool has_no_cascading_target() override;
  // Whether the image intake may write this job's data straight to the
  // targets of the writing job of the same id: there is one, no cascading
  // branch of this job is wanted, and it can write directly.
  bool is_target_ready_for_cdp() { return has_no_cascading_target(); }
  // Asks the console whether it still knows the job; a job it answers
  // false for is removed. The answer, false when none came.
  bool check_job_alive() override;
  // Whether the console holds the snapshot (the session is empty for a
  // hypervisor job); false when no answer came.
  bool is_snapshot_ready(const std::string& snapshot_id) override;

  // --- Cascading targets ---
  // A first-level branch whose repository is not a local folder is wanted:
  // its cascading job forwards the job's images to the branch's machine.
  static bool is_wanted_branch(const cloud::quill::cascading& branch);
  // Fills wanted with the wanted branches (cascading job id -> machine id)
  // and starts or resumes their cascading jobs.
  void collect_cascading_targets(const cloud::quill::cascading& tree, std::map<std::wstring, std::wstring>& wanted);
  // Starts or resumes the cascading jobs of the wanted branches.
  void run_cascading_jobs(const cloud::quill::cascading& tree);
  // The server's answer whether the repository connection can be used; true
  // when the job has no server to ask.
  bool test_connection(const cloud::quill::connection& conn);

  // The name of the server-wide gate that bounds the passes running at once.
  static constexpr const char* transmit_gate = "Transmit";
  // The gate's size for this job: its processor count, or the machine's
  // ConcurrentReadingJobNumber when that is set and not 0.
  std::int32_t transmit_gate_size();

  // --- The checksum exchange with the target side ---
  // The repositories that answer checksum requests, by machine id: this
  // server's own when the images end here (no branch, a branch of this
  // machine, or a writing job of this id on this server), else one per
  // first-level branch; in pulling mode only the wanted branches, unless
  // the targets are those whose exchanged files are cleaned up.
  std::map<std::string, cloud::quill::connection> checksum_targets(bool cleanup = false);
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
  // The way and the port a new image's data travels for a creation record:
  // its transmit type, to port 443, or over HTTPS in pulling mode to the
  // port of the console's address (MgmtAddr "host:port").
  struct image_transport {
    cloud::quill::transport_type::type type = cloud::quill::transport_type::RPC;
    std::int32_t port = 443;
  };
  image_transport image_transport_of(const cloud::quill::reading_job_create_detail& detail);
  // The repository connection of a setting: through the server's own intake
  // (a local folder) or to another server or a WebDAV folder; a local
  // folder is opened directly when the job has no intake. Empty when none.
  std::shared_ptr<connection_op> repository_op(const cloud::quill::connection& settings);
  // Opens the image (with its base) in the job's repository and closes it
  // as canceled; true when closed or when there was no such image to open,
  // false when the intake failed.
  bool cancel_image(const std::string& base, const std::string& name);
  // Whether this server's intake says the image (with its base) cannot go
  // on as it was (see image_operation_service_handler::image_gone); false
  // without such an intake to ask.
  bool image_gone(const std::string& base, const std::string& name);
  // Removes an image of the job from its own repository through the
  // server's removal of image files; the server's answer.
  bool remove_snapshost_image(const std::string& base, const std::string& name);
  // The images named by the creation record's disk keys: their open
  // instances in the intake are dropped (each key followed by "_", so that
  // a key takes only its own images, never another job's "<key>0_..."),
  // and with `stored` the images themselves go through the local
  // repository and database connections. A key that is not one file name
  // takes nothing.
  void remove_disk_images(bool stored);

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
  void start_cascading_job(const std::string& key, const std::string& machine);

  cloud::quill::image_operation_serviceIf* intake_ = nullptr;
  image_remover remover_;
  bool store_set_ = false;
};

}  // namespace server
