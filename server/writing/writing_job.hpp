// The job that keeps target disks in step with a protected machine (job
// type 4, job key extension ".wrt"). Each run picks the next snapshot of
// its create detail, writes the new data of every disk of that snapshot
// from the image repository to its target (one pass per disk, through the
// writing tasks), and finishes the snapshot on the target side: a target
// snapshot, a checkpoint, a commit of continuous data, or a discard.
//
// State kept across restarts: the status file (every disk of the current
// snapshot) and the progress file "<job path>.progress" (the disk merged
// last), which overrides the status for that disk.
//
// Locks: the run lock (held by the scheduler for a whole run; lifecycle
// operations only try it), the field lock (status_lock), each disk's lock.
#pragma once
#include <boost/property_tree/ptree.hpp>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "server/image_store/repository/connection_op.hpp"
#include "server/jobs/server_job_ex.hpp"
#include "server/writing/disk_writer.hpp"
#include "server/writing/writing_task.hpp"

namespace cloud::quill {
class image_operation_serviceIf;
}

namespace server {

class image_operation_service_handler;

// States only writing and cascading jobs take.
constexpr std::int32_t job_state_cdr_synchronized = 0x1000;
constexpr std::int32_t job_state_checkpoint_synchronized = 0x2000;
constexpr std::int32_t job_state_checkpoint_creating = 0x4000;

class writing_job : public server_job_ex<cloud::quill::writing_job_create_detail>,
                    public disk_writer_owner,
                    public direct_writing_job {
 public:
  static constexpr std::int32_t error_bit = static_cast<std::int32_t>(0x80000000u);
  static constexpr const char* writing_gate = "Writing";
  static constexpr const char* recovery_kit = "RECOVER-000000-KIT-000000-RECOVER";

  writing_job(job_owner* owner, const std::string& job_id, const cloud::quill::create_job_detail& detail);
  writing_job(job_owner* owner, const std::string& job_id, const cloud::quill::create_job_detail& detail,
              const std::wstring& extension);
  ~writing_job() override;

  // --- The run ---
  std::vector<std::shared_ptr<tessel::trigger>> get_triggers() override;
  void execute() override;
  // One disk's data pass (source image name, disk state, writer, ...).
  virtual void _execute(const std::string& source_image, std::shared_ptr<connection_op>& source,
                        const writing_disk_ptr& disk, disk_writer& writer, bool any_canceled,
                        const std::shared_ptr<connection_op>& downstream, const std::list<std::wstring>& peers,
                        const std::list<std::wstring>& downstreams);

  // A cascading job copies the images to another repository and writes no
  // disk.
  virtual bool writes_disks() const { return true; }

  // --- Lifecycle ---
  void interrupt() override;
  // Also ends the pass's wait for the next iteration (or for a finished
  // snapshot's acknowledgement) at once: the console resumes a running job
  // when it has a snapshot for it.
  void resume() override;
  void remove() override;
  void reset() override;
  bool prepare_for_job_removing() override;
  void get_job_detail(cloud::quill::job_detail& detail, const boost::posix_time::ptime& since) override;
  bool is_cdr_triggered() override;
  // The console resumes the job when it has a snapshot for it; a run that
  // already left its last wait would not see it until the next minute's run.
  bool reruns_when_resumed_while_running() const override { return true; }
  // A job that writes disks says a message and writes on at once; its run
  // ends once its last message is handed over.
  bool hands_spaced_messages_over_later() const override { return writes_disks(); }
  virtual bool refresh_create_detail();
  virtual bool prepare();
  bool save() override { return prepare(); }
  bool load_config(const std::wstring& path) override;
  bool check_job_alive() override;
  // At most every alive_check_seconds (the first call always asks).
  void check_alive_when_due() override;
  std::int64_t alive_check_seconds = 900;
  // Whether a protection job of the same id may have the image intake
  // write straight to this job's targets (can_write_directly).
  bool has_no_cascading_target() override;
  void start_snapshot(const std::string& snapshot) override;
  // Whether the disk is the target of one of this job's source disks.
  virtual bool is_target_disk(const cloud::quill::disk_info& disk);

  // --- Direct writing by the image intake ---
  // These take the field lock, never the run lock: the intake calls them
  // under its own locks while a pass of this job may run. Target kinds
  // written in place: local, virtual, Ceph and OpenStack disks.
  static bool writes_in_place(cloud::quill::detect_type::type kind);
  std::shared_ptr<direct_target_writer> open_cdp_writer() override;
  bool can_write_directly() override;
  // Counts the bytes; the position is the highest end written.
  void add_direct_write(const std::string& key, std::uint64_t offset, std::uint64_t length) override;
  // Counts the bytes; a notice for another disk than the last saves the
  // status and makes that disk the one whose progress execute saves.
  void add_received_data(const std::string& key, std::uint64_t size) override;

  // --- Status and progress ---
  bool load_job_status(const std::wstring& path) override { return load_kind_status(path); }
  bool save_job_status() override { return save_kind_status(false); }
  bool load_kind_status(const std::wstring& path);
  bool save_kind_status(bool brief = false);
  bool load_disk_progress(const boost::property_tree::ptree& disk);
  bool load_progress(const std::wstring& path);
  // False when the progress file could not be written durably.
  bool save_progress(writing_disk& disk, bool brief);
  bool save_progress(writing_disk& disk) { return save_progress(disk, false); }

  // --- Snapshots and checkpoints on the target side ---
  bool take_snapshot(const std::string& snapshot) override;
  bool create_checkpoint(const std::string& checkpoint_text) override;
  virtual bool create_checkpoint(const std::string& snapshot, const std::string& checkpoint_text);
  virtual void run_command_file(bool is_checkpoint, const std::string& text);
  bool has_cloud_target() override;
  std::shared_ptr<clouds::cloud_op> get_cloud(const std::string& cloud_uuid) override;
  virtual bool create_cloud_checkpoint(const std::string& snapshot, const std::string& checkpoint_text);
  // Polls every checkpoint until each is available (or backing up, or
  // restoring); false for another state or once the job is interrupted.
  bool wait_for_checkpoints(clouds::cloud_op& connector, const std::map<std::string, std::string>& checkpoints);
  static constexpr std::uint64_t checkpoint_poll_ms = 500;
  void remove_snapshost_image() override {}
  virtual bool remove_snapshost_image(const std::string& base, const std::string& name);

  // --- Cascading targets ---
  void collect_cascading_targets(const cloud::quill::cascading& node, std::shared_ptr<connection_op>& downstream,
                                 std::list<std::wstring>& peers, std::list<std::wstring>& downstreams,
                                 std::map<std::wstring, std::wstring>& keys);
  void interrupt_other_jobs();
  void remove_cascading_jobs();

  // --- Target checksums ---
  // Answers the source's checksum request of the snapshot (if any) from the
  // targets, forwarding it down the cascade and merging what the servers
  // below answer; may return before it is done (the next call goes on).
  virtual void check_target_checksums(const std::string& snapshot, disk_writer& writer,
                                      const std::shared_ptr<connection_op>& repository);
  // This server's place for the checksum exchange: the parent's machine id,
  // the siblings' machine ids, a repository connection per child.
  void collect_checksum_targets(const cloud::quill::cascading& node, std::string& upstream,
                                std::list<std::string>& siblings,
                                std::map<std::string, std::shared_ptr<connection_op>>& children);
  // Empties every checksum of the pass's record that a downstream result
  // does not confirm.
  void merge_checksum_result(const cloud::quill::disks_checksums& downstream);
  cloud::quill::disks_checksums get_target_checksums();
  // Pauses of the exchange (tests set less): between rounds, and between
  // two attempts at a file.
  std::uint64_t checksum_round_ms = 5000;
  std::uint64_t checksum_retry_ms = 1000;
  // The largest block a request may ask for; a longer one stays empty.
  static constexpr std::int32_t max_checksum_block = 32 * 1024 * 1024;

  // --- Target preparation ---
  void clean_disk_headers();
  void set_disk_policy();

  // --- What the writer asks ---
  std::wstring get_id() const override { return tessel::job::get_id(); }
  bool is_interrupted() const override { return interrupted; }
  void record_message(std::int32_t level, const message_format& message) override {
    server_job::record_message(level, message);
  }

  // --- Views and hooks for the handler and the tests ---
  cloud::quill::writing_job_create_detail get_writing_detail();
  void set_writing_detail(const cloud::quill::writing_job_create_detail& detail);
  std::map<std::string, writing_disk_ptr> get_progress();
  std::string get_current_snapshot();
  std::wstring get_progress_file() const { return progress_file; }
  std::wstring get_boot_disk_path() const { return boot_disk_path; }
  // The image intake that serves the job's repository (the owner's unless
  // a test set one).
  void set_image_intake(image_operation_service_handler* intake);
  image_operation_service_handler* image_intake();
  std::shared_ptr<connection_op> repository_op(const cloud::quill::connection& settings, std::int32_t pool);
  // The gate's size: the processor count or ConcurrentWritingJobNumber.
  std::int32_t writing_gate_size();
  // The time the pass waits between iterations, in seconds (a test sets less).
  std::int64_t iteration_wait_seconds = 30;
  std::int64_t ready_wait_seconds = 20;
  std::int64_t retry_pause_ms = 5000;

  // The key of a block file object and a disk object.
  static boost::property_tree::ptree block_tree(const block_file& b, bool progress_order);
  static boost::property_tree::ptree disk_tree(writing_disk& disk, bool brief, bool progress_order);
  static void read_disk_tree(const boost::property_tree::ptree& t, writing_disk& disk);

 protected:
  // The pass loop of a run, once the repository is connected.
  void run_pass(std::shared_ptr<connection_op>& source);
  // Makes the snapshot current with fresh disks for its mapping.
  void switch_snapshot(const std::string& next, const cloud::quill::writing_job_create_detail& detail);
  // Removes what the job's snapshots left in the repository and the store
  // (checksum requests and results, stored images); with discard, the
  // snapshots themselves too.
  void remove_snapshot_leftovers(const cloud::quill::writing_job_create_detail& detail, bool discard);
  // The end of an iteration's snapshot, by state.
  virtual void finish_snapshot(disk_writer& writer, const std::string& checkpoint);
  // Sets the finished state once the messages said so far are handed over.
  void finish_when_messages_handed_over();
  // The repository the pass copies to and the consumers of this server's
  // images: for a writing job, the servers below it in the cascade (whose
  // forwarding jobs it starts, interrupting the others).
  virtual void pass_consumers(const cloud::quill::writing_job_create_detail& detail,
                              std::shared_ptr<connection_op>& downstream, std::list<std::wstring>& peers,
                              std::list<std::wstring>& downstreams);
  // Called after each iteration's wait: true ends the pass (a job being
  // removed that clears up instead).
  virtual bool removal_ends_pass() { return false; }
  // The pool of tasks of one segment; false when nothing could run.
  void run_pool(writing_context& context, std::shared_ptr<connection_op>& source, const disk::universal_rw_ptr& target,
                std::uint64_t target_size, const std::shared_ptr<connection_op>& downstream);
  void complete_disk(read_imagex& reader, const std::shared_ptr<image_file>& image, const std::shared_ptr<image_journal>& journal,
                     const writing_disk_ptr& disk, std::shared_ptr<connection_op>& source,
                     const std::list<std::wstring>& peers, const std::list<std::wstring>& downstreams,
                     const std::shared_ptr<connection_op>& downstream);
  void abandon_disk(read_imagex& reader, const std::shared_ptr<image_file>& image, const std::shared_ptr<image_journal>& journal,
                    const std::shared_ptr<image_journal>& copy, const writing_disk_ptr& disk, std::shared_ptr<connection_op>& source,
                    const std::list<std::wstring>& peers, const std::list<std::wstring>& downstreams,
                    const std::shared_ptr<connection_op>& downstream);
  // A disk saved as complete whose image, or what is left of it, is still
  // stored (the process ended between the save and the image's end): it
  // goes now.
  void close_completed_image(const std::string& image, std::shared_ptr<connection_op>& source,
                             const std::list<std::wstring>& peers, const std::list<std::wstring>& downstreams,
                             const std::shared_ptr<connection_op>& downstream);
  void close_image(read_imagex& reader, const std::shared_ptr<image_journal>& journal, std::shared_ptr<connection_op>& source,
                   const std::list<std::wstring>& peers, const std::list<std::wstring>& downstreams,
                   const std::shared_ptr<connection_op>& downstream);
  // Drops the progress file of the previous snapshot (and its companions).
  void drop_progress_file();
  // Says why a run finds nothing to write: no snapshot left (empty), or a
  // snapshot whose mapping names no image.
  void nothing_to_write(const std::string& snapshot);
  void wait_on_condition(std::int64_t seconds);
  void set_error() { state = state | error_bit; }
  bool has_error() const { return (state & error_bit) != 0; }
  std::string checksum_base();

  // The images a disk's snapshot writes, oldest first, ending with the
  // one its mapping names: the ancestors (each image is written over its
  // parent) that the target does not hold, from the store. False, with the
  // reason, when one of them is in neither.
  bool images_to_write(const std::shared_ptr<connection_op>& source, const std::string& disk, const std::string& image,
                       std::vector<std::string>& chain, std::string& reason);

  cloud::quill::disks_checksums target_checksums;
  // Per disk, the image written whole onto its target last: the target
  // holds the disk as that image gives it. With `applied_from_start` (a job
  // that has kept them since it was made) a disk without one has nothing
  // written yet; otherwise nothing is known of it.
  std::map<std::string, std::string> applied_images;
  bool applied_from_start = true;
  std::wstring progress_file;
  std::map<std::string, writing_disk_ptr> progress;
  writing_disk_ptr cdp_disk;
  tessel::windows::critical_section cdp_lock;
  std::string current_snapshot;
  std::int32_t get_job_create_detail_error_count = 0;
  bool is_replicating = false;
  bool is_cdr = false;
  bool is_checksum_compressed = false;
  std::mutex wait_mutex;
  std::condition_variable wait_condition;
  // A resume came since the last wait ended (under wait_mutex): the next
  // wait ends at once.
  bool woken = false;
  bool cdr_trigger_mode = false;
  bool cdr_trigger_added = false;
  std::map<std::string, bool> sent_messages;
  std::int32_t idle_countdown = 5;
  // A run that found no snapshot: after five such runs the job looks every
  // 15 seconds; a run-once trigger gives way to one of a second.
  void slow_down_while_idle();
  std::wstring boot_disk_path;
  boost::posix_time::ptime last_alive_check;

 private:
  image_operation_service_handler* intake_ = nullptr;
  bool intake_set_ = false;
};

void register_writing_kinds();

}  // namespace server
