// The replication job of a protected machine: its configuration (the
// server's create_client_job), the state kept in its status file, the
// progress of each disk and the job's messages; the disk replication that
// sends one disk through a pool of workers; and the detail the server reads.
#pragma once
#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/jobs/job_kinds.hpp"
#include "client/records/replication_block.hpp"
#include "client/replication/image_writer.hpp"
#include "common/disk/universal_rw.hpp"
#include "common/jobs/record_format.hpp"
#include "platform/durable_file.hpp"
#include "quill_types.h"
#include "tessel/common/job.hpp"
#include "tessel/windows/critical_section.hpp"
#include "tessel/windows/storage/storage.hpp"

namespace client::replication {

// What a job asks of the service that holds it. The client service
// implements it; tests give their own.
class job_owner {
 public:
  // The machine id of this client.
  virtual std::string get_machine_id() = 0;
  // Whether the client runs registered with a management console.
  virtual bool is_registered() = 0;
  // Limits the traffic to the servers on the port (bytes per second); an
  // owner without throttling answers false.
  virtual bool add_network_throttling(const std::vector<std::string>& servers, std::int32_t port,
                                      std::int32_t limit) {
    (void)servers, (void)port, (void)limit;
    return false;
  }
  virtual bool remove_network_throttling(const std::vector<std::string>& servers, std::int32_t port) {
    (void)servers, (void)port;
    return false;
  }
  // The snapshot sets of this machine by set id (a pass looks its job's
  // snapshots up here). The client service answers with the same call it
  // serves; an owner without snapshots answers none.
  virtual void get_all_snapshots(std::map<std::string, std::vector<cloud::quill::snapshot>>& _return) {
    (void)_return;
  }

 protected:
  ~job_owner() = default;
};

// Journal positions by journal id.
using journal_positions = std::map<std::int64_t, cloud::quill::change_block_tracking_journal>;
using disk_blocks = std::map<std::string, std::vector<replication_block_ptr>>;

// The changed-block journal as a live pass reads it: the ranges changed per
// disk between two sets of positions (`current` empty: up to now), the
// positions the last call reached, and whether the volumes were quiescent.
class live_journal {
 public:
  virtual ~live_journal() = default;
  virtual disk_blocks get_changeds(const std::map<std::string, tessel::windows::storage::disk_ptr>& disks,
                                   const journal_positions& previous, const journal_positions& current) = 0;
  virtual journal_positions journals() const = 0;
  virtual bool quiescent() const = 0;
  // Volumes found inconsistent so far (a count that only grows): each one
  // is sent whole, and the checkpoint that follows is not a current one.
  virtual std::size_t inconsistencies() const { return quiescent() ? 0 : 1; }
  // The sums the replica holds of the pieces compared from a disk (its
  // key): given at the start of a run as the pass before left them, read
  // back at its end for the next pass.
  virtual void hold_replica_sums(const std::string& /*key*/, const std::vector<cloud::quill::data_checksum>& /*sums*/) {}
  virtual std::vector<cloud::quill::data_checksum> replica_sums(const std::string& /*key*/) { return {}; }
};

// One message of a job, as the console shows it.
struct history_record {
  boost::posix_time::ptime time;
  std::int32_t code = 0;
  std::string desc;
  std::string fmt;
  std::string logs;
  std::vector<std::string> args;
  bool display = true;
  // A message that came within a second of the one before it is stamped a
  // second after that one and shown from this tick of the process clock
  // on (0: shown at once). Not saved: a message read back is shown.
  std::uint64_t shown_from_tick = 0;
};

enum : std::uint32_t {
  job_state_discard = 0x40000000u,
  job_state_error = 0x80000000u,
};

// The replication job kind of the client's job table (client/jobs).
class client_job_base : public ::client::client_job_base {
 public:
  client_job_base(job_owner& owner, const std::wstring& id, const cloud::quill::create_client_job& job,
                  const std::wstring& suffix);
  ~client_job_base() override;

  void execute() override = 0;
  void interrupt() override = 0;
  void remove() override;
  // Writes the configuration; false when it could not be written.
  bool save_config() override;
  virtual bool load_status(const std::wstring& status_path) = 0;

  // The stored configuration; a default one (type 0) when nothing can be read.
  static cloud::quill::create_client_job load_config(const std::wstring& config_path, std::string& job_id,
                                                     std::string& machine);

  std::wstring config_path;
  std::wstring status_path;
  boost::posix_time::ptime created_time;
  boost::posix_time::ptime latest_update_time;
  std::string job_id;
  cloud::quill::create_client_job create_client_job;
  job_owner* owner;
  std::atomic<bool> interrupted{false};
  tessel::windows::critical_section job_data_lock;
};

class client_job : public client_job_base {
 public:
  client_job(job_owner& owner, const std::wstring& id, const cloud::quill::create_client_job& job);
  ~client_job() override;

  // One replication pass: finds the job's disks, works out the ranges of
  // each, has the workers send them and closes every disk's server image.
  void execute() override;
  void interrupt() override;
  bool load_status(const std::wstring& status_path) override;
  void cancel() override;
  void clear_cancel() override;
  void get_detail(cloud::quill::client_job_detail& out) override { out = get_client_job_detail(); }
  void get_detail(cloud::quill::client_job_detail& out, const boost::posix_time::ptime& since) override {
    out = get_client_job_detail(since);
  }
  cloud::quill::client_job_detail get_client_job_detail();
  cloud::quill::client_job_detail get_client_job_detail(const boost::posix_time::ptime& since);
  virtual void save_status();
  bool is_canceled() const { return canceled || interrupted; }
  bool is_cdr() const;
  bool is_vss_disabled() const;
  virtual void add_message(int level, const common::record_format& message);
  // Waits until every message of the job is shown (the last one's second is
  // out).
  void wait_until_messages_shown();
  // Shows the messages still held back at once, with their stamps: a pass
  // that has ended says no more, so its end need not wait out their seconds.
  void show_held_messages();
  // The last stamp shown that way (under the data lock).
  boost::posix_time::ptime shown_ahead_until;
  // How far ahead of the clock a held-back message may be stamped.
  static constexpr std::uint64_t max_messages_ahead_ms = 3000;

  // Sends one disk (or region) of `size` bytes; true when it was sent whole.
  virtual bool replicate_disk(std::uint32_t disk_number, std::uint64_t disk_size,
                              std::vector<replication_block_ptr>& blocks,
                              const std::vector<cloud::quill::data_checksum>& checksums, client_job_progress& progress);
  // A writer on the disk's server image: opened when the progress has an
  // offset, else created; empty with `failed` when the intake refused.
  virtual image_operation_rw_ptr connect_disk_image(std::uint32_t disk_number, client_job_progress& progress,
                                                    bool& failed);
  bool get_output_image_info(const std::string& disk_key, client_job_progress& progress);
  // The blocks and analysis results cached for the snapshot set; false (the
  // file deleted when it names another set or cannot be read) when unused.
  bool load_changed_areas_cache(const std::string& snapshot_set_id,
                                std::map<std::string, std::vector<replication_block_ptr>>& blocks);

  // A cache hit: the blocks of the snapshot set's cache, the job's records
  // read back from it, and the size of each disk reported and added to its
  // progress, disks in order; false on a miss.
  bool load_cached_replication_blocks(const std::string& snapshot_set_id,
                                      const std::map<std::string, tessel::windows::storage::disk_ptr>& disks,
                                      std::map<std::string, std::vector<replication_block_ptr>>& result);

  // Runs an analysis over the disks into result, its messages going to the
  // job's, and keeps what it learnt of the machine (boot and system disks,
  // guest system) for the reports; also(op) runs under the same data lock.
  template <class Analysis, class Also>
  void take_analysis(Analysis& op, const std::map<std::string, tessel::windows::storage::disk_ptr>& disks,
                     std::map<std::string, std::vector<replication_block_ptr>>& result, Also&& also) {
    op.messages.connect([this](auto level, common::record_format& m) { add_message(level, m); });
    result.clear();
    for (auto& [key, blocks] : op.get_replication_blocks(disks)) result[key] = std::move(blocks);
    // What the reporting thread reads changes under the job's data lock.
    tessel::windows::auto_lock g(job_data_lock);
    boot = op.boot_disk();
    system_disks = op.system_disks();
    guest_os = static_cast<std::int32_t>(op.guest_os_type());
    also(op);
  }

  // The block size of the disk analysis: checksum_block_size MiB when the
  // request holds checksums, else the job's block size.
  std::uint64_t analysis_block_size() const {
    return create_client_job.__isset.checksums
               ? static_cast<std::uint64_t>(static_cast<std::uint8_t>(create_client_job.checksum_block_size)) * 0x100000
               : static_cast<std::uint64_t>(block_size);
  }

  // Whether the snapshots the pass reads are there; false ends the pass.
  virtual bool check_snapshots();
  // The blocks to send per disk key, from the disk analysis.
  virtual std::map<std::string, std::vector<replication_block_ptr>> get_replication_blocks(
      std::shared_ptr<tessel::windows::storage> storage,
      const std::map<std::string, tessel::windows::storage::disk_ptr>& disks);
  // The disks of this machine; empty when they cannot be listed.
  virtual std::shared_ptr<tessel::windows::storage> machine_storage();
  // The journal of a live pass, its messages going to the job's; `repeat`
  // is true while the pass re-sends changes after its first sending.
  virtual std::unique_ptr<live_journal> open_live_journal(bool* repeat);
  // Asks the journal driver to optimise its journals (false while a live
  // pass reads them).
  virtual void optimize_journal(bool flag);
  // Flushes the volumes of the disks to their disks.
  virtual void flush_volumes(std::shared_ptr<tessel::windows::storage> storage,
                             const std::map<std::string, tessel::windows::storage::disk_ptr>& disks);
  // The report writer of a pass; empty when the server cannot be reached.
  virtual std::shared_ptr<connect_operation> connect_reporter();
  // The reporting thread's body: the detail to the server every 15 seconds.
  virtual void update_client_job_detail(std::shared_ptr<connect_operation> reporter);
  // The server's view of the job merged into the local progress.
  bool merge_server_progress(const std::shared_ptr<connect_operation>& reporter);

  // The port of the job's transport: the intake's RPC port, its TLS port,
  // the HTTPS port, or 0.
  std::int32_t transport_port();

  // The transport settings of the job (the pass and connect_disk_image).
  virtual connect_parameters make_connect_parameters();
  // The reader of a disk; empty when it cannot be opened.
  virtual std::shared_ptr<disk::universal_rw> open_disk(std::uint32_t disk_number);

  std::vector<std::string> system_disks;
  std::string boot;
  std::int32_t guest_os = 1;
  std::atomic<bool> canceled{false};
  std::atomic<bool> updating{false};
  bool progress_merged = false;
  std::atomic<std::uint32_t> state{cloud::quill::job_state::job_state_none};
  std::vector<std::shared_ptr<history_record>> messages;
  // What the status file was last written from (under job_data_lock): a save
  // that would write the same again leaves it alone.
  platform::last_replacement saved_status;
  std::map<std::string, client_job_progress_ptr> progress;
  cloud::quill::journals_status journals;
  cloud::quill::journals_status previous_journals;
  cloud::quill::journals_status initial_journals;
  std::int64_t block_size = 0;
  std::map<std::string, std::vector<cloud::quill::data_range>> checksum_ranges;
  bool no_journal_optimize = false;
  bool throttled = false;
  std::atomic<bool> continuous_phase{false};
  // The pass has sent and verified all it had to: only its images' closes
  // remain, with this checkpoint mark and comment (under job_data_lock,
  // kept in the status file). A run that finds it set closes them and
  // sends nothing again: the server may have closed them already.
  bool closing = false;
  bool closing_checkpoint = false;
  std::string closing_comment;
  std::thread updater;
  std::mutex updater_mutex;
  std::condition_variable updater_wake;
  // Whether the journal driver is present (the handler finds out once).
  static std::atomic<bool> journal_driver_available;

 private:
  void sleep_unless_canceled(std::uint64_t ms);
  void set_error() { state |= job_state_error; }
  void clear_error() { state &= ~job_state_error; }
  std::string disk_name(std::uint32_t number, const std::string& uri) const;
  // Every matched disk complete and its server image closed; a live pass
  // closes with its checkpoint and comment.
  bool close_images(const std::map<std::string, tessel::windows::storage::disk_ptr>& disks, bool checkpoint,
                    const std::string& comment);
  // The sending cycles and the closing of a pass over the matched disks;
  // true when the job is finished.
  bool run_cycles(const std::shared_ptr<tessel::windows::storage>& storage,
                  const std::map<std::string, tessel::windows::storage::disk_ptr>& disks,
                  const std::shared_ptr<connect_operation>& reporter, std::uint32_t try_count);
  // Runs a script of the program folder when it is there; its output.
  std::wstring run_script(const wchar_t* name);
  void stop_reporting(std::shared_ptr<connect_operation>& reporter);
};

// A new job of the request's type (1, or 3 for an offline machine), or empty.
std::shared_ptr<client_job_base> create_replication_job(job_owner& owner, const std::string& job_id,
                                                        const cloud::quill::create_client_job& job);
// The job of the two files, or empty (another machine's job is deleted).
std::shared_ptr<client_job_base> load_replication_job(job_owner& owner, const std::wstring& config_path,
                                                      const std::wstring& status_path);

// The stored request and job id of a job file; false when the file belongs
// to another machine: then it and the status file are deleted, and the
// removal logged.
bool load_own_config(job_owner& owner, const std::wstring& config_path, const std::wstring& status_path,
                     cloud::quill::create_client_job& request, std::string& job_id);
// The status text of a job's status archive, or of its backup when that is
// the one that reads; the file it came from (empty: neither). unreadable is
// told of each file that exists and does not read.
std::filesystem::path read_status_archive(const std::wstring& status_path, std::string& text,
                                          const std::function<void(const std::filesystem::path&)>& unreadable);

// The cache file of a snapshot set: "cache" beside the program, named by the
// canonical text of the set's GUID; empty for an id that is no GUID.
std::filesystem::path changed_areas_cache_path(const std::string& snapshot_set_id);

// Enters the replication jobs (types 1 and 3, files ".src") in the client's
// job table; `owner_of` gives the job owner the handler provides.
void register_replication_job_kind(std::function<job_owner&(::client::client_service_handler&)> owner_of);

// The jobs folder beside the program.
std::filesystem::path client_jobs_folder();

}  // namespace client::replication
