// The base of every job that the server runs for the management console:
// protection, writing, cascading, recovery and script jobs.
//
// A server job is a removeable job of the core library's scheduler, named by
// its job key (the job id followed by its kind's extension, also the name of
// its configuration file in the folder "jobs" beside the program). It keeps
// a status file beside the configuration file ("<key>.status"), a bounded
// list of messages for the console, its flags and times, and the management
// connection it shares with the other jobs of its group.
//
// Locks: the run lock (held by the scheduler for the whole of execute; the
// lifecycle operations only try it), the message lock, the status lock
// (taken before the message lock when both are needed) and the update lock
// (one state report at a time). No lifecycle operation waits for a running
// job.
#pragma once
#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/durable_file.hpp"
#include "quill_types.h"
#include "server/jobs/job_message.hpp"
#include "server/jobs/job_owner.hpp"
#include "server/jobs/management_link.hpp"
#include "tessel/common/job.hpp"
#include "tessel/windows/critical_section.hpp"

namespace server {

// The marker base of the server's jobs.
class job_base {};

// The second form of create_checkpoint names a snapshot, the first a comment.
struct snapshot_ref {
  std::string id;
};

class server_job : public tessel::removeable_job, public job_base {
 public:
  ~server_job() override;

  // --- The factory ---
  // A new job of the kind of the detail's type, attached to the management
  // connection of its group; empty when no kind is registered for the type.
  // Raises tessel::guid_::exception when the id is not a GUID.
  static std::shared_ptr<server_job> create(job_owner* owner, const std::string& job_id,
                                            const cloud::quill::create_job_detail& detail);
  // The job stored in the configuration and status files; empty when the
  // file yields no job id or no kind is registered for its type.
  static std::shared_ptr<server_job> load(job_owner* owner, const std::wstring& config_path,
                                          const std::wstring& status_path);
  // The create detail and job id stored in a configuration file, without
  // making a job. False when the file could not be read (the id may still
  // have been taken from the file name).
  static bool get_create_job_detail(const std::wstring& config_path, cloud::quill::create_job_detail& detail,
                                    std::string& job_id);
  // Prints a job's configuration file to the standard output.
  static void dump_job_detail(const std::wstring& config_path);

  // --- Identity and schedule ---
  virtual std::string get_job_id() const;
  // The create detail's group, or the job id when it has none.
  virtual std::string get_group() const;
  virtual boost::posix_time::ptime get_latest_leave_time() const;
  // One regular trigger built from the create detail's schedule.
  virtual std::vector<std::shared_ptr<tessel::trigger>> get_triggers();

  // --- Lifecycle (never waits for a running job) ---
  void interrupt() override;
  void remove() override;
  virtual void resume();
  virtual bool save() = 0;
  virtual void get_job_detail(cloud::quill::job_detail& detail, const boost::posix_time::ptime& since) = 0;
  // Marks the job cancelled until resume() clears the mark; kinds that
  // stop more on a cancel do so in their own cancel.
  virtual void cancel() { canceled = true; }
  virtual void reset() {}
  virtual bool is_cdr_triggered() { return false; }
  // A resume that comes while the job runs also has it run again after the
  // run: the run may be past the point where it looks for new work.
  virtual bool reruns_when_resumed_while_running() const { return false; }
  virtual bool is_run_once_triggered();
  virtual bool is_stopped() const;
  virtual void set_pending_rerun();
  virtual bool prepare_for_job_removing() { return true; }
  // Whether a remove has deleted the job's files. A remove that finds the
  // job's run lock taken (a run, or a lifecycle call saving its status)
  // deletes nothing: the caller asks again later.
  bool files_removed() const { return removed_files; }
  // Whether the job is active and writes to the disk (a writing job's
  // answer; no other kind writes disks).
  virtual bool is_target_disk(const cloud::quill::disk_info& /*disk*/) { return false; }
  // True when the images of this job end on this server (a writing job's
  // answer: it alone knows the servers below this one).
  virtual bool has_no_cascading_target() { return false; }
  // A writing job: a protection pass of the same id writing straight to
  // its targets has begun the snapshot.
  virtual void start_snapshot(const std::string& /*snapshot*/) {}
  // Asks the console whether it still knows the job (the kinds that keep
  // data for it); true in the base, which asks nothing.
  virtual bool check_job_alive() { return true; }
  // The server's housekeeping asks a job that is not running whether the
  // console still knows it, at most as often as the kind allows.
  virtual void check_alive_when_due() {}
  virtual void update_create_detail(const cloud::quill::create_job_detail& detail);
  virtual bool may_be_resumed();
  virtual bool need_to_be_resumed();

  // --- Requests to the management console (retried, lock held) ---
  virtual bool discard_snapshot(const std::string& snapshot_id);
  virtual bool is_snapshot_ready(const std::string& snapshot_id);
  virtual bool take_snapshot(const std::string& snapshot_id);
  virtual bool create_checkpoint(const std::string& comment);
  virtual bool create_checkpoint(const snapshot_ref& snapshot);
  virtual bool close_snapshot(const std::string& snapshot_id, std::int32_t type);

  // --- Schedule interval, console addresses and time ---
  virtual bool has_interval_trigger(std::int32_t minutes);
  virtual void set_trigger_interval(std::int32_t minutes);
  virtual std::string get_management_addresses();
  // Sets this machine's clock (through the platform clock, which records
  // the request) from the console's time in UTC seconds.
  virtual void set_time_from_management(std::int64_t utc_seconds);
  virtual std::shared_ptr<management_link> get_mgmt_op();

  // --- Messages and files ---
  virtual std::vector<std::string> read_last_lines(const std::string& path, std::size_t count);
  // Messages merged at or after since, read under the message lock.
  virtual std::vector<cloud::quill::job_history> get_histories(const boost::posix_time::ptime& since);
  // The messages a look at the job gets, the job's state being `state`:
  // once that state ends a console's watch of the pass (replicated,
  // completed, finished, failed), every message held back is handed over
  // first, so that the look that sees the state sees what the pass said
  // before it.
  std::vector<cloud::quill::job_history> get_histories_in_state(const boost::posix_time::ptime& since,
                                                                std::int32_t state);
  virtual bool flush_file(const std::wstring& path);
  virtual void flush_volume();
  // Deletes the path and its side files; raises std::filesystem's error for
  // a file that exists but cannot be deleted (later ones stay).
  virtual void remove_side_files(const std::wstring& path);
  virtual void remove_all_side_files();
  virtual void run_cascading_job(const std::string& cascading_job_id, const std::string& machine_id);
  // Interrupts the scheduled jobs of this job's group (its cascading jobs)
  // whose id is not a key of wanted (cascading job id -> machine id).
  virtual void interrupt_scheduled_jobs(const std::map<std::wstring, std::wstring>& wanted);
  virtual void update_job_triggers();
  virtual bool load_config(const std::wstring& path) = 0;
  virtual bool load_status(const std::wstring& path, boost::property_tree::ptree& tree);
  virtual bool load_job_status(const std::wstring& path) = 0;
  virtual bool save_status(boost::property_tree::ptree& tree);
  virtual bool save_job_status() = 0;
  virtual void remove_snapshost_image() = 0;
  // One state report to the console; true when it was accepted.
  virtual bool update();

  // Messages are a second apart. Of a kind that hands spaced messages over
  // later, one that comes within the second of the last is stamped a second
  // after it and handed to readers from then on, without a wait; other
  // kinds wait out the rest of the second before recording it.
  void record_message(std::int32_t level, const message_format& message);
  virtual bool hands_spaced_messages_over_later() const { return false; }
  // How far ahead of the clock such a message may be stamped.
  static constexpr std::uint64_t max_messages_ahead_ms = 10000;
  // Waits until every recorded message is handed to readers (before a run's
  // last report).
  void wait_until_messages_handed_over();
  // Hands every recorded message to readers at once, with its stamp (a
  // message held back keeps the second it was given): a run that has ended
  // records no more, so its end need not wait out their seconds.
  void hand_over_held_messages();
  void merge_client_messages(const std::vector<cloud::quill::job_history>& histories,
                             const boost::posix_time::time_duration& offset);

  // Read-only views for the handler and the tests.
  const std::wstring& get_config_path() const { return config_path; }
  const std::wstring& get_status_path() const { return status_path; }
  cloud::quill::create_job_detail get_create_detail() const;
  std::int32_t get_state() const { return state.load(); }
  std::vector<job_message> get_messages();
  std::string get_machine_id() const { return machine_id; }
  std::uint32_t get_concurrency() const { return concurrency; }
  boost::posix_time::ptime get_created_time() const;
  boost::posix_time::ptime get_latest_update_time() const;

  // The most messages a job keeps.
  static constexpr std::size_t max_messages = 50;
  // Seconds between two state reports of a running job.
  static constexpr std::uint64_t report_interval_seconds = 15;

 protected:
  server_job(job_owner* owner, const std::string& job_id, const cloud::quill::create_job_detail& detail,
             const std::wstring& extension);

  // The state report; the caller holds the update lock.
  bool report_state();
  // The loop of the status updater thread.
  void run_status_updater();
  // Started at the beginning of a run and stopped (after one last report)
  // at its end by the kinds. A kind that starts it also stops it in its own
  // destructor: the loop calls the kind's get_job_detail.
  void start_status_updater();
  void stop_status_updater();

  // The retry loop around one console call of the snapshot and checkpoint
  // requests: the call's answer, or false when no attempt got one.
  bool call_management(const char* name, bool stop_when_canceled, bool record_host,
                       const std::function<bool(cloud::quill::management_serviceIf&)>& call);
  // Waits seconds in steps of at most 5, ending early when the job stops.
  void wait_while_running(std::int64_t seconds);

 public:
  // The service is stopping (true): every retry wait of every job ends at
  // once and no retry follows, since a stop must not wait for a peer that
  // does not answer. A new run of the service sets it back (false).
  static void stop_retry_waits(bool stopping);
  static bool retry_waits_stopped();
  // A pause of ms before a retry; false at once when the service stops.
  static bool retry_pause(std::uint64_t ms);

 protected:
  void set_management_link(std::shared_ptr<management_link> link);

  std::string mgmt_addr;
  std::string machine_id;
  std::string server_job_id;
  std::wstring config_path;
  std::wstring status_path;
  cloud::quill::create_job_detail create_detail;
  std::vector<std::shared_ptr<job_message>> messages;
  tessel::windows::critical_section message_lock;
  tessel::windows::critical_section status_lock;
  // What the status file was last written from (under status_lock): a save
  // that would write the same again leaves it alone.
  platform::last_replacement saved_status;
  boost::posix_time::ptime created_time;
  boost::posix_time::ptime latest_update_time;
  boost::posix_time::ptime latest_enter_time;
  boost::posix_time::ptime latest_leave_time;
  std::atomic<bool> stop_flag{false};
  std::atomic<bool> canceled{false};
  std::atomic<bool> interrupted{false};
  std::atomic<bool> initialized{false};
  std::atomic<bool> kind_flag{false};
  std::atomic<bool> pending_rerun{false};
  std::atomic<bool> will_be_resumed{false};
  std::atomic<bool> checked_cloud_snapshot{false};
  // Set by a detail that shows a disk with copied data (never saved).
  std::atomic<bool> data_in_flight{false};
  // Set by remove once the files are gone.
  std::atomic<bool> removed_files{false};
  std::atomic<std::int32_t> state{1};
  job_owner* owner;
  std::thread updater_thread;
  std::condition_variable updater_condition;
  std::mutex update_lock;
  std::uint64_t bytes_at_last_report = 0;
  std::uint32_t concurrency = 1;
  // The folder whose file system is flushed by flush_volume; empty when
  // it could not be opened.
  std::wstring volume_path;

  // Guards the create detail, the times, the management address and the
  // shared pointer to the management connection.
  mutable std::mutex member_lock;

 private:
  std::shared_ptr<management_link> mgmt;
  // Spaces recorded messages at least one second apart.
  std::mutex spacing_lock;
  // The tick from which the last recorded message is read (0: none yet),
  // under spacing_lock.
  std::uint64_t recorded_tick_ = 0;
  // The last stamp handed over that way, ahead of the clock (under the
  // message lock).
  boost::posix_time::ptime handed_ahead_until_;
};

// The name of the folder "jobs" beside the program, created when missing.
std::wstring jobs_folder();

}  // namespace server
