// The one object of the client process that answers every remote call: the
// client's own operations and the host calls of every serving program. It
// owns the client's scheduler and the map of its replication jobs.
#pragma once
#include <atomic>
#include <boost/thread/recursive_mutex.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/jobs/job_kinds.hpp"
#include "client/replication/client_job.hpp"
#include "client/snapshots/vss_snapshot.hpp"
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include "client_service.h"
#include "common/handlers/common_service_handler.hpp"
#include "common/handlers/network_throttling.hpp"
#include "tessel/common/scheduler.hpp"
#include "tessel/windows/critical_section.hpp"

namespace client {

// True when the changed-block journal driver can be used; set only by the
// construction of a handler in service mode.
extern std::atomic<bool> journal_enabled;

class client_service_handler;

// What the handler's replication and check jobs ask of the service: the
// machine id, the registration, the snapshot sets of the machine, and the
// network throttling of their servers' port.
class handler_job_owner final : public replication::job_owner {
 public:
  explicit handler_job_owner(client_service_handler& handler) : handler_(handler) {}
  std::string get_machine_id() override;
  bool is_registered() override;
  void get_all_snapshots(std::map<std::string, std::vector<cloud::quill::snapshot>>& _return) override;
  bool add_network_throttling(const std::vector<std::string>& servers, std::int32_t port,
                              std::int32_t limit) override;
  bool remove_network_throttling(const std::vector<std::string>& servers, std::int32_t port) override;

 private:
  client_service_handler& handler_;
};

// Enters the client's job kinds in the table of job kinds (again, when
// called again): the
// replication jobs of types 1 and 3 (".src") and the check job (".kjob"),
// owned by the handler that makes or loads them.
void register_client_job_kinds();

class client_service_handler : public virtual cloud::quill::client_serviceIf, public server::common_service_handler {
 public:
  // service_mode false: a handler for one-shot commands (no jobs, no
  // scheduler thread, no housekeeping).
  client_service_handler(std::wstring text, bool service_mode);
  ~client_service_handler() override;

  // base_service and common_service
  void get_service_info(cloud::quill::service_info& _return) override;
  void take_xray(std::string& _return) override;
  void take_job_xray(std::string& _return, const std::string& job_id) override;
  void terminate() override;
  void start_monitor(const cloud::quill::monitor_settings& monitor) override;
  void setup_iscsi_connection(const cloud::quill::iscsi_connection_info& info) override;
  void remove_iscsi_connection(const cloud::quill::iscsi_connection_info& info) override;
  // The journal support query: the journal-enabled flag.
  bool is_journal_supported() override { return journal_enabled; }

  // client_service
  void take_snapshots(std::vector<cloud::quill::snapshot>& _return,
                      const cloud::quill::take_snapshots_parameters& parameters) override;
  void delete_snapshot_set(cloud::quill::delete_snapshot_result& _return, const std::string& snapshot_set_id) override;
  void get_all_snapshots(std::map<std::string, std::vector<cloud::quill::snapshot>>& _return) override;
  void create_job(cloud::quill::client_job_detail& _return, const std::string& job_id,
                  const cloud::quill::create_client_job& create_job) override;
  void get_job(cloud::quill::client_job_detail& _return, const std::string& job_id,
               const std::string& previous_updated_time) override;
  bool interrupt_job(const std::string& job_id) override;
  bool resume_job(const std::string& job_id) override;
  bool remove_job(const std::string& job_id) override;
  bool is_running_job(const std::string& job_id) override;
  bool verify_client_to_server(const std::string& server, const int32_t type) override;
  void get_disks_changed_areas(std::map<std::string, std::vector<cloud::quill::data_checksum>>& _return,
                               const cloud::quill::get_disks_changed_areas_parameters& parameters) override;
  void get_host_info2(cloud::quill::machine& _return, const bool is_detail, const bool split_boot_disk) override;
  void get_sub_filefolders(std::vector<cloud::quill::filefolder>& _return, const std::string& parent) override;
  void erase_all_snapshots() override;
  void register_https(const std::string& mgmt, const std::string& code, const std::string& server) override;
  void restart_service() override;
  bool add_network_throttling(const std::vector<std::string>& dests, const int32_t port,
                              const int32_t throttling) override;
  bool remove_network_throttling(const std::vector<std::string>& dests, const int32_t port) override;
  bool erase_all_network_throttling() override;
  void list_network_throttling(std::map<std::string, std::string>& _return) override;

  // Job loading and suspension.
  void load_jobs();
  void suspend_jobs();
  void wait_jobs_completion();

  // The snapshot thread: takes the snapshot set of the request's volumes.
  void _take_snapshots(cloud::quill::take_snapshots_parameters parameters);

  // The volumes of the requested disks that a snapshot can take: each
  // volume's GUID path (ending in a backslash) and GUID. By default the
  // volumes of the local disks whose identity equals a requested one.
  using volume_gatherer = std::function<std::vector<std::pair<std::wstring, std::wstring>>(
      const std::set<std::string>& disks)>;
  static volume_gatherer gather_volumes;
  // How long take_snapshots waits for its thread, in milliseconds.
  static std::uint64_t snapshot_wait_ms;

  tessel::scheduler& get_scheduler() { return scheduler; }
  // The owner of the jobs this handler makes and loads.
  replication::job_owner& job_owner() { return owner_link; }
  bool has_job(const std::wstring& key);
  // The replication job of the key, whether or not the scheduler still
  // holds it (a job run once leaves the scheduler); null for none.
  std::shared_ptr<client_job_base> job_of(const std::wstring& key);

  // How long terminate waits for the jobs to stop, in milliseconds.
  static std::uint64_t stop_wait_ms;

  // The largest end (offset + size) of the partitions; 0 for none.
  static std::uint64_t partitions_end(const std::set<cloud::quill::partition_info>& partitions);

 protected:
  // Reshapes the disks of the description: sizes up to the end of the last
  // partition when protecting by partitions, and each system disk split in
  // two (the partitions up to boot and system, and the rest) when asked.
  virtual void adjust_host_disks(cloud::quill::machine& host, bool split);

 private:
  void on_job_signal() { tessel::windows::auto_lock g(jobs_lock); }
  void connect_signals(const std::shared_ptr<client_job_base>& j);
  std::shared_ptr<client_job_base> find_job(const std::string& job_id);

  tessel::windows::critical_section jobs_lock;
  // The Traffic Control registration and interfaces (service mode only);
  // it outlives the scheduler, whose jobs may still throttle.
  server::network_throttling throttling;
  handler_job_owner owner_link{*this};
  boost::recursive_mutex snapshot_in_progress;
  std::map<std::wstring, std::shared_ptr<client_job_base>> jobs;
  std::mutex monitor_lock;  // test-and-schedule of a monitoring job is one step
  tessel::scheduler scheduler{0};
  std::wstring creation_text;
  tessel::windows::critical_section snapshot_lock;
  bool service_mode;
  client::vss_snapshot snapshot;
  // The replica the snapshot thread serves or served last, and the results
  // of each replica's last run (a replica gets only its own).
  std::mutex snapshot_taker_lock;  // the taker is read while a thread works
  std::string snapshot_taker;
  std::map<std::string, std::vector<cloud::quill::snapshot>> snapshot_results;
  // Snapshot threads still running; the handler outlives them.
  std::mutex snapshot_threads_lock;
  std::condition_variable snapshot_threads_changed;
  int snapshot_threads = 0;

  // The changed-areas computation: one worker at a time holds
  // changed_areas_lock for its whole run (inside it the snapshot lock, then
  // "cbj"); the results per replica wait there to be collected. A failed
  // run keeps its failure, which the collecting call reports.
  struct changed_areas_entry {
    std::map<std::string, std::vector<cloud::quill::data_checksum>> lists;
    bool failed = false;
    std::string error;
  };
  void compute_changed_areas(cloud::quill::get_disks_changed_areas_parameters parameters);
  tessel::windows::critical_section changed_areas_lock;
  std::mutex changed_areas_results_lock;  // the map itself, held briefly
  std::map<std::string, changed_areas_entry> changed_areas_results;
  // Workers are kept (not detached) and joined at destruction.
  std::mutex changed_areas_workers_lock;
  std::condition_variable changed_areas_worker_done;
  std::map<std::uint64_t, std::thread> changed_areas_workers;
  std::map<std::uint64_t, bool> changed_areas_finished;
  std::uint64_t changed_areas_next = 0;
};

// Raises invalid_operation with the text and code.
[[noreturn]] void raise_invalid_operation(const std::string& why, std::int32_t code = 1);

}  // namespace client
