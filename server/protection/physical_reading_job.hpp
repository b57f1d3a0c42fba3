// The job that protects a machine running the client service (job type 1).
// Each run drives one pass on the source through its client job, which
// pushes the disk data into this server's image store; the job keeps the
// per-disk progress of the pass, the source's snapshots, the journals
// exchanged with the client and the source's connection state, and reports
// them to the management console.
//
// The client pushes its state through the server's calls (detail, journal
// positions); those take only the field lock. Polls of the source and every
// other network call work without it.
#pragma once
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <boost/property_tree/ptree.hpp>

#include "server/protection/client_job_op.hpp"
#include "server/protection/reading_job.hpp"
#include "tessel/common/trigger.hpp"

namespace server {

// One protected disk of the pass.
struct physical_reading_progress {
  static constexpr std::uint64_t not_reported = ~std::uint64_t(0);

  std::string uri;      // identity of the source disk, the client's key
  std::string out;      // image the current pass writes
  std::string base;     // base image name of the disk
  std::string parent;   // parent image name
  std::string discard;  // image set aside for discarding
  std::uint64_t size = 0;
  std::uint64_t progress = 0;
  std::uint64_t backup = 0;
  std::uint64_t offset = 0;
  std::uint64_t deduplication = 0;
  std::int32_t number = 0;
  std::string name;
  std::vector<cloud::quill::data_range> cdr;
  std::vector<cloud::quill::data_range> completeds;
  std::vector<cloud::quill::data_range> checksums;
  // Guards completeds and checksums while they are written out.
  std::mutex lock;
};

// Fires a job every 15 seconds on the tick count while continuous data
// replication is in force.
class continues_data_replication_trigger : public tessel::interval_trigger {
 public:
  static constexpr const wchar_t* type_id = L"continues_data_replication_trigger";
  continues_data_replication_trigger();
  std::shared_ptr<tessel::trigger> clone() const override;
};

class physical_reading_job : public reading_job {
 public:
  physical_reading_job(job_owner* owner, const std::string& job_id, const cloud::quill::create_job_detail& detail);
  ~physical_reading_job() override;

  // --- Kind operations of the framework ---
  std::vector<std::shared_ptr<tessel::trigger>> get_triggers() override;
  void get_job_detail(cloud::quill::job_detail& detail, const boost::posix_time::ptime& since) override;
  void cancel() override;
  bool is_cdr_triggered() override { return is_cdr_run(); }
  bool is_cdr_run();
  bool prepare_for_job_removing() override;
  bool may_be_resumed() override;
  bool need_to_be_resumed() override;
  // Puts the job back to before its first pass: the source's client job and
  // snapshot removed when the source answers, the pass progress cleared.
  void reset() override;
  void update_create_detail(const cloud::quill::create_job_detail& detail) override;
  bool load_job_status(const std::wstring& path) override { return load_kind_status(path); }
  bool save_job_status() override { return save_kind_status(); }
  void remove_snapshost_image() override {}
  using reading_job::remove_snapshost_image;

  bool save_kind_status();
  bool load_kind_status(const std::wstring& path);

  // --- The client job's pushes (server calls) ---
  // Merges the client's detail; raises job_was_canceled afterwards when the
  // job is canceled.
  void update_client_job_detail(const cloud::quill::client_job_detail& detail);
  bool update_client_job_processing_journal(const std::string& initial_journals, const std::string& cdr_journals);
  bool update_client_job_complete_journal(const std::string& journals);
  // Where a client job continues: the progress of each disk and the
  // journals.
  cloud::quill::create_client_job get_client_job_create_detail();

  // --- Check items ---
  // Forwards the source's check-item results to the console (not for a job
  // without check items, nor a canceled one) and restarts the wait for the
  // next report; the job's check items.
  std::map<std::int8_t, std::vector<std::string>> update_checkitems_result(
      const std::map<std::int8_t, std::map<std::string, std::int8_t>>& results);
  // Without a report for 900 seconds, every item is reported disconnected.
  void check_checkitems_timeout();

  // --- Supervision ---
  // Polls the client job when no push came in time; true when it polled
  // and merged, or when there is no client job.
  bool watch_client_job(client_job_op& op);
  void merge_client_status(const cloud::quill::client_job_detail& detail);
  // Watches the client job, then reports to the console; the report's
  // result.
  bool check_and_report(client_job_op& op);

  // How the job reaches its source (the tests put a scripted one here).
  void set_client_job_op_maker(client_job_op_maker maker);
  std::unique_ptr<client_job_op> make_client_job_op();

  // --- Read-only views ---
  std::string get_client_job();
  std::int32_t get_client_state();
  bool has_client_error();
  bool is_source_unresponsive();
  std::string get_previous_journals();
  std::map<std::string, std::shared_ptr<physical_reading_progress>> get_progress();

  // The AlwaysOverwrite setting of this machine.
  static bool always_overwrite();

 protected:
  // The pass: reconcile the previous one, start protection, supervise the
  // client job until the pass ends.
  void _execute() override;
  // The steps of a pass: the previous pass settled, the pass opened, its
  // client job created and watched, the pass finished.
  virtual void settle_previous_pass(client_job_op& op);
  virtual void start_protection(client_job_op& op);
  virtual void finish_pass(client_job_op& op);
  // Removes the client job of the pass: a finished one completes the pass;
  // with force a running one is stopped and the pass's images are set
  // aside. False when the client job could not be removed, or when another
  // thread holds the job (it is not reported gone then).
  bool remove_client_job(client_job_op& op, bool force);
  // Asks the targets to check the source's changed areas (when the detail
  // asks for verification) or reads their answer; false when that failed.
  bool prepare_checksum_verification(client_job_op& op);
  // The checksum step before a pass's client job is made: false, with the
  // error bit set and the retry message recorded, when it failed.
  bool prepare_pass_checksums(client_job_op& op);
  // Completes a pass's client-job request with what its targets give: when
  // the data go straight to the writing job of this id (`direct`), that
  // job begins its pass with the pass's snapshot; the checksums the targets
  // confirmed (the checksums file) go with the request.
  void add_pass_targets(cloud::quill::create_client_job& job, bool direct);
  // Deletes the source's snapshot set of the pass; true when it is gone.
  bool remove_snapshots(client_job_op& op);
  // Closes every disk's current image as canceled and removes its images
  // (discarded, current, parent) from the repository; false at the first
  // image that could not be removed.
  bool release_pass_images();
  // Clears the per-disk progress of a pass that is dropped or done.
  void clear_pass_progress();
  // Whether no disk image of the pass with data counted in it is gone
  // from this server's intake and repository (always for a direct pass).
  bool pass_images_open();
  // Waits on the wake condition for at most the given seconds (ends early
  // when the job is canceled or notified).
  void wait_for_wake(std::int64_t seconds);
  // The wait between two looks at the client's job: as wait_for_wake, and
  // ended at once when the client has told that its pass finished.
  void wait_for_client(std::int64_t seconds);
  // The address set of the source, from the create details.
  source_address source() ;

  std::map<std::string, std::shared_ptr<physical_reading_progress>> progress;
  std::vector<cloud::quill::snapshot> snapshots;
  std::set<std::string> excluded_paths;
  std::set<std::string> resync_paths;
  std::string client_job;
  std::int32_t client_state = 1;
  bool client_error = false;
  bool source_unresponsive = false;
  std::string client_previous_update_time;
  boost::posix_time::ptime client_update_time;
  boost::posix_time::ptime check_update_time;
  boost::posix_time::ptime last_management_check;
  boost::posix_time::time_duration client_time_diff;
  std::string previous_journals;
  std::string cdr_journals;
  std::string initial_journals;
  std::string priority_source_addr;
  std::string priority_server_addr;
  boost::posix_time::ptime latest_connect_time;
  bool continuous_data_replication = false;
  bool enable_cdr_trigger = false;
  bool client_pushed = false;
  std::int32_t os = 0;
  bool taking_snapshots = false;
  bool getting_change_areas = false;
  bool cdp = false;
  std::string os_name;
  // The client job's creation record of a pass: disks, progress, servers.
  cloud::quill::create_client_job client_job_request(std::int32_t type);
  // Stores a created (or adopted) client job; created is the client's
  // creation time, unset when the job was adopted.
  void take_client_job(const std::string& id, const boost::posix_time::ptime& created);
  // Connects to the source and checks that it reaches a server; false
  // (error recorded, state marked) when either fails.
  bool connect_source(client_job_op& op, bool retry);
  // Matches the create detail's disks with the source's; false (error
  // recorded) when one is missing or the source's disks cannot be listed.
  bool match_disks(client_job_op& op, bool& listed);

  std::mutex wake_mutex;
  std::condition_variable wake_condition;
  // Under wake_mutex: the client pushed a detail of its finished pass that
  // the watch has not looked at yet.
  bool client_finished = false;

  client_job_op_maker op_maker;
};

// The job for a source machine that is reached only now and then (job
// type 3): the physical job's data and exchange.
// Each run watches the client job once; a completed pass finishes the job.
class offline_reading_job : public physical_reading_job {
 public:
  using physical_reading_job::physical_reading_job;

 protected:
  void _execute() override;
  void settle_previous_pass(client_job_op& op) override;
  void start_protection(client_job_op& op) override;
  void finish_pass(client_job_op& op) override;
};

// The status file's encodings: a snapshot as Thrift JSON text, and a set of
// texts as an array under a key (the key must be there when read).
cloud::quill::snapshot snapshot_from_string(const std::string& text);
void put_string_set(boost::property_tree::ptree& tree, const std::string& key, const std::set<std::string>& texts);
std::set<std::string> get_string_set(const boost::property_tree::ptree& tree, const std::string& key);

// The message a peer's error carries: its format text with its arguments,
// or its why when the format is empty or does not match the arguments.
message_format message_from_peer(const std::string& format, const std::vector<std::string>& arguments,
                                 const std::string& why);

// Registers the protection kinds with the job factory.
void register_protection_kinds();

}  // namespace server
