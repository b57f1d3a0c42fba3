// The snapshot protection job (job type 8): protects the volumes of a
// virtual machine or storage system from the snapshots a cloud platform
// holds. Each pass picks one snapshot set (the snapshots of every protected
// volume that share one "SnapshotId"), makes a volume from each, attaches
// them to this server's machine (or opens the snapshots as block devices),
// works out the areas to copy (the platform's changed blocks, or the used
// areas of the file systems), copies each disk into its image through the
// in-process intake, then detaches and deletes the volumes.
//
// Locks, in the order they are taken: the run lock, the field lock
// (reading_job::field_lock; every member below), then a disk record's lock
// (its counters and completed blocks). The copy's context lock is taken
// without the field lock and before a record's lock. No sleep, platform
// call or intake call is made while the field lock is held.
#pragma once
#include <boost/date_time/posix_time/posix_time.hpp>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/disk/disks_op.hpp"
#include "server/cloud/cloud_op.hpp"
#include "server/protection/checksum_db.hpp"
#include "server/protection/reading_job.hpp"
#include "server/protection/virtual_reading_task.hpp"
#include "tessel/windows/storage/storage.hpp"

namespace server {

class snapshot_reading_job : public reading_job {
 public:
  using area_list = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  using key_map = std::map<std::string, std::string>;

  snapshot_reading_job(job_owner* owner, const std::string& job_id, const cloud::quill::create_job_detail& detail);
  ~snapshot_reading_job() override;

  // --- Requests from the handler's threads (flags only) ---
  void interrupt() override;
  void cancel() override;
  void remove() override;
  void get_job_detail(cloud::quill::job_detail& detail, const boost::posix_time::ptime& since) override;

  // --- Outside a run (each tries the run lock and gives up when it is held) ---
  // The watchdog's quick test: a copy left half-done or a roll-back left to
  // settle is offered at most every 300 s; the console is asked about the
  // job at most every 900 s.
  bool may_be_resumed() override;
  // The resuming job's test: true 300 s after the first look at a copy left
  // half-done; a copied pass whose closing did not run is closed here.
  bool need_to_be_resumed() override;
  // Removes what the job made on the platform and its images; false (and
  // the rest kept for a later try) when the platform refuses.
  bool prepare_for_job_removing() override;
  // Takes the current pass apart: its volumes and images go, the next run
  // opens a new full pass.
  void reset() override;

  bool load_job_status(const std::wstring& path) override { return load_kind_status(path); }
  bool save_job_status() override { return save_kind_status(); }
  void remove_snapshost_image() override {}
  using reading_job::remove_snapshost_image;

  bool save_kind_status();
  bool load_kind_status(const std::wstring& path);

  // The exchange form of the previous snapshots: {"cbt": {key: id}}; empty
  // for an empty map. decode raises the parser's error.
  static std::string encode_cbt_map(const key_map& map);
  static key_map decode_cbt_map(const std::string& text);

  // --- Test hooks ---
  // The connector of a run (default: the console's cloud settings).
  using cloud_maker = std::function<std::shared_ptr<clouds::cloud_op>(snapshot_reading_job&)>;
  void set_cloud_op_maker(cloud_maker maker);
  // The disk back-end searched for attached volumes (default: the storage
  // library's, remote form or local listing).
  using storage_maker = std::function<std::shared_ptr<tessel::windows::storage>(bool local)>;
  void set_storage_maker(storage_maker maker);
  // The reader of a matched local disk (default: its physical drive).
  using disk_opener = std::function<std::shared_ptr<disk::universal_rw>(std::uint32_t number)>;
  void set_disk_opener(disk_opener opener);

  // Copies for the console and the tests.
  struct disk_view {
    std::string name, output, base, parent, discard;
    std::uint64_t size = 0, progress = 0, backup_size = 0, offset = 0, deduplication = 0;
    std::size_t completed = 0;
  };
  std::map<std::string, disk_view> get_disks();
  key_map get_snapshots();
  key_map get_previous_snapshots();
  key_map get_snapshot_disks();
  std::string get_source_snapshot();

  // --- The pass steps (one run calls settle, start, finish) ---
  std::string volume_name(const std::shared_ptr<clouds::cloud_op>& op, const std::string& id);
  virtual bool acquire_volume_lock();
  virtual void settle_previous_pass(const std::shared_ptr<clouds::cloud_op>& op);
  virtual void start_protection(const std::shared_ptr<clouds::cloud_op>& op);
  virtual void finish_pass(const std::shared_ptr<clouds::cloud_op>& op);
  virtual void attach_snapshot_disks(const std::shared_ptr<clouds::cloud_op>& op);
  virtual bool discard_failed_pass();
  // An opened pass names each disk's image after its snapshot set (the last
  // image becoming its parent, unless the disk is part-copied already) and
  // drops the new checksum rows a reset pass left. Takes the field lock.
  void name_pass_images();
  virtual std::map<std::string, std::shared_ptr<clouds::cloud_snapshot_info>> select_source_snapshots(
      const std::shared_ptr<clouds::cloud_op>& op, std::string& source);
  virtual bool remove_snapshot_volumes(const std::shared_ptr<clouds::cloud_op>& op, const key_map& volumes);
  virtual key_map create_volumes_from_snapshot(const std::shared_ptr<clouds::cloud_op>& op, const key_map& snaps);
  virtual key_map attach_snapshot_volumes(const std::shared_ptr<clouds::cloud_op>& op, const key_map& volumes);
  virtual bool snapshot_volumes_exist(const std::shared_ptr<clouds::cloud_op>& op, const key_map& volumes);
  virtual bool detach_snapshot_volumes(const std::shared_ptr<clouds::cloud_op>& op, const key_map& volumes);
  virtual bool request_target_checksums(const std::map<std::wstring, std::string>& keys_by_path,
                                        const std::map<std::wstring, area_list>& areas_by_path);
  virtual bool calculate_disk_backup_size(const std::string& name, const std::shared_ptr<disk::universal_rw>& reader,
                                          disk::disks_op& layout, const area_list& before, const area_list& areas,
                                          std::uint64_t& backup_size, bool& is_boot, bool& is_system);
  virtual bool replicate_disk(std::shared_ptr<disk::universal_rw>& reader, const area_list& areas,
                              std::vector<cloud::quill::data_checksum>& previous,
                              const virtual_reading_progress_ptr& record);

  // The local disk that carries the identity, never this machine's boot or
  // system disk nor one already taken for another key; empty when none.
  static tessel::windows::storage::disk_ptr match_attached_disk(const tessel::windows::storage::disk_list& disks,
                                                               const std::string& identity,
                                                               const std::set<std::uint32_t>& taken);

  // Seconds between two resume offers and between two looks at the console.
  static constexpr long resume_gap_seconds = 300;
  static constexpr long management_gap_seconds = 900;

  static constexpr std::uint32_t max_chunk_size = 0x2000000;
  static constexpr std::uint32_t min_excluded_size = 65536;

 protected:
  void _execute() override;

  std::map<std::string, virtual_reading_progress_ptr> disk_progress;
  key_map previous_snapshots;
  key_map previous_snapshot_disks;
  key_map snapshots;
  key_map snapshot_disks;
  std::string snapshot_time_stamp;
  std::string source_snapshot;
  std::int32_t guest_os_type = 0;
  std::map<std::string, std::set<std::wstring>> linux_volumes;
  std::vector<cloud::quill::disk_info> disk_infos;
  std::string management_addresses;
  std::shared_ptr<checksum_db> current_checksum_db;
  std::shared_ptr<checksum_db> previous_checksum_db;
  std::wstring new_checksum_db_path;
  std::wstring checksum_db_path;
  bool is_vadp_support = false;
  // Not-a-date-time until the first look after the object was made.
  boost::posix_time::ptime latest_resume_check_time;
  boost::posix_time::ptime last_management_check;

  // The connector of a run: the test's maker, else the console's settings.
  std::shared_ptr<clouds::cloud_op> make_cloud_op();
  // The removal's platform step: what the job made on the platform goes,
  // each set forgotten once the platform has dropped it; false at the first
  // refusal (the rest is kept for a later try).
  virtual bool remove_platform_objects();
  // Empties the map under the field lock when removed is true; returns it.
  bool forget_if(bool removed, key_map& map);
  // The closing of a copied pass on the platform (volumes, snapshots);
  // need_to_be_resumed then rotates the checksum databases.
  virtual bool close_copied_pass(const std::shared_ptr<clouds::cloud_op>& op);
  // The ".new" database becomes the ".db" one; the state sche_completed.
  void complete_pass();
  // Whether a pass takes its own snapshot when it opens (a resume asked for
  // while it is open is then answered by it); the console's snapshots are
  // named by the console, and a resume may come for a newer one.
  virtual bool takes_its_own_snapshots() const { return false; }
  // Whether the job holds anything a removal or reset has to take apart: a
  // snapshot, a volume or a progress record.
  bool holds_pass_data();
  // Every record's image closed as canceled, then its discarded, output and
  // parent images removed; with stop_at_failure the first refusal ends it.
  bool remove_pass_images(bool stop_at_failure);
  // After a reset: no record names an image or holds progress.
  void forget_pass_images();
  // The resume gate: true when a look is due and an earlier one was made
  // while the copy was left half-done or the roll-back unsettled.
  bool pass_resume_gate();

  void reset_pass();
  void release_checksum_dbs();
  void delete_checksum_dbs();
  // Deletes the file; one that exists and cannot be deleted raises.
  static void delete_file(const std::wstring& path);
  bool stopping() const { return canceled || interrupted; }
  void set_error();
  void clear_error();
  std::string machine();
  // The progress record of the key, made when missing (field lock held).
  virtual_reading_progress_ptr record_of(const std::string& key);

 private:

  cloud_maker cloud_maker_;
  storage_maker storage_maker_;
  disk_opener disk_opener_;
};

// Registers the kind (type 8, key extension ".prt") with the job factory.
void register_snapshot_reading_kind();

}  // namespace server
