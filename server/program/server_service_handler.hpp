// The one object behind every RPC interface of the server. Besides the
// calls it owns the server's job runtime: the scheduler with the
// housekeeping jobs, the job map and the jobs whose removal is pending, the
// pool of management connections the jobs share, and the handler lock that
// guards these. Service mode creates it with start set; a command-line
// action creates a passive one.
#pragma once
#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "server/image_store/image_operation_service_handler.hpp"
#include "server/program/client_relays.hpp"
#include "server/program/hypervisor_handlers.hpp"
#include "server/program/register_service_handler.hpp"
#include "common/handlers/network_throttling.hpp"
#include "server/jobs/job_owner.hpp"
#include "common/handlers/common_service_handler.hpp"
#include "common/jobs/monitor_db.hpp"
#include "server/program/unavailable_services.hpp"
#include "tessel/common/scheduler.hpp"
#include "tessel/windows/critical_section.hpp"

namespace server {

class server_job;
class physical_reading_job;

class server_service_handler : public unavailable_services,
                               public hyperv_operation_handler,
                               public vmware_operation_handler,
                               public client_service_operation_handler,
                               public client_service_proxy_handler,
                               public image_operation_service_handler,
                               public common_service_handler,
                               public register_service_handler,
                               public job_owner {
 public:
  // controller_port: the controller relay's port (negative: 20003).
  explicit server_service_handler(bool start, std::int32_t controller_port = -1);
  ~server_service_handler() override;

  // base_service
  void get_service_info(cloud::quill::service_info& _return) override;
  using common_service_handler::get_machine_id;

  // common_service: stops the image intake, interrupts every job and waits
  // (bounded) for them.
  void terminate() override;

  // Server-wide calls: the console's lease, repository checks and clean-up,
  // the management check, and the customized id of a disk.
  bool create_mutex(const std::string& session, const int16_t timeout) override;
  bool release_mutex(const std::string& session) override;
  bool remove_image_files(const std::set<cloud::quill::image_file_info>& images) override;
  bool test_connection(const cloud::quill::connection& conn) override;
  bool verify_management(const std::string& management, const int32_t port) override;
  bool set_customized_id(const std::string& disk_addr, const std::string& disk_id) override;
  bool is_disk_ready(const std::string& disk_addr) override;
  // Bandwidth limits towards destinations (under the handler lock).
  bool add_network_throttling(const std::vector<std::string>& dests, const int32_t port,
                              const int32_t throttling) override;
  bool remove_network_throttling(const std::vector<std::string>& dests, const int32_t port) override;
  bool erase_all_network_throttling() override;
  void list_network_throttling(std::map<std::string, std::string>& _return) override;

  // Pause between two attempts of set_customized_id (ms, on the clock).
  std::uint64_t customized_id_retry_ms = 5000;

  // The job calls.
  void create_job(cloud::quill::job_detail& _return, const std::string& job_id,
                  const cloud::quill::create_job_detail& create_job) override;
  void get_job(cloud::quill::job_detail& _return, const std::string& job_id,
               const cloud::quill::job_type::type type) override;
  bool interrupt_job(const std::string& job_id, const cloud::quill::job_type::type type) override;
  bool resume_job(const std::string& job_id, const cloud::quill::job_type::type type) override;
  bool update_job(const std::string& job_id, const cloud::quill::create_job_detail& job) override;
  bool remove_job(const std::string& job_id, const cloud::quill::job_type::type type) override;
  bool reset_job(const std::string& job_id, const cloud::quill::job_type::type type) override;
  bool is_running_job(const std::string& job_id, const cloud::quill::job_type::type type) override;

  // The client-job calls of the image intake.
  bool update_client_job_detail(const std::string& job_id, const cloud::quill::client_job_detail& detail) override;
  bool update_client_job_processing_journal(const std::string& job_id, const std::string& initial_journal,
                                            const std::string& cdr_journal) override;
  bool update_client_job_complete_journal(const std::string& job_id, const std::string& journal) override;
  bool take_checkpoint(const std::string& job_id, const std::string& comment) override;
  void get_client_job_create_detail(cloud::quill::create_client_job& _return, const std::string& job_id) override;
  // The source's check-item results, handed to the protection job.
  // The shares of a storage server, or the entries of a folder on a share,
  // as this server reaches them with the connection's credentials. Empty
  // for another storage type, a refused logon or a missing folder; a path
  // that would leave the share is refused.
  void get_storage_sub_filefolders(std::vector<cloud::quill::filefolder>& _return,
                                   const cloud::quill::connection& conn, const std::string& parent) override;
  void update_checkitems_result(std::map<int8_t, std::vector<std::string>>& _return, const std::string& id,
                                const std::map<int8_t, std::map<std::string, int8_t>>& results) override;
  // The writing job of the id, empty when there is none.
  std::shared_ptr<server_job> get_writing_job_ptr(const std::string& job_id) override;
  // The image intake's view of the same job.
  std::shared_ptr<direct_writing_job> find_direct_job(const std::string& job_id) override;

  // Monitoring: the server's own figures into the monitoring database (or,
  // with client addresses, the first client that answers measures itself),
  // and a client's results relayed to the console.
  void start_monitor(const cloud::quill::monitor_settings& monitor) override;
  void stop_monitor(const std::string& id) override;
  bool is_monitor_running(const std::string& id) override;
  void get_monitor_data(common::monitor_samples& _return, const int64_t start, const int64_t duration) override;
  bool update_monitor_results(const std::string& id, const std::vector<std::string>& managemet, const int32_t port,
                              const int64_t update_time, const common::monitor_samples& results) override;
  // The monitoring database of the handler (empty before the first local
  // monitoring and after the last one stopped).
  std::shared_ptr<common::monitor_db> monitor_database();

  // Host, file-system and Windows PE calls: the host record and the disks
  // with what only a server knows (the disks its writing jobs write, the
  // pulling mode, traffic control, the "extra" file), the x-rays (with the
  // deployment tool's log in Windows PE), the console's file picker, an
  // HTTP request on the console's behalf (http and https only), and the
  // shutdown of a Windows PE machine.
  void get_host_info(cloud::quill::machine& _return, const bool is_detail) override;
  void enumerate_disks(std::set<cloud::quill::disk_info>& _return, const bool only_new_disk) override;
  void take_xray(std::string& _return) override;
  void take_job_xray(std::string& _return, const std::string& job_id) override;
  bool shutdown_winpe() override;
  void get_sub_filefolders(std::vector<cloud::quill::filefolder>& _return, const std::string& parent) override;
  void execute_curl(cloud::quill::curl_return& _return, const cloud::quill::curl_parameters& parameters) override;
  // The result of an iSCSI set-up, passed to the management server as the
  // state of the recovery job of the session.
  bool update_setup_iscsi_result(const std::string& id, const std::vector<std::string>& managemet,
                                 const int32_t port, const cloud::quill::recovery_job_detail& state) override;

  // Bare-metal recovery from the image intake is not served here.
  void init_baremetal_recovery(std::map<std::string, std::vector<cloud::quill::data_checksum>>&,
                               const cloud::quill::baremetal_recovery_parameter&) override {}
  void read_baremetal_recovery_data(std::string&, const std::string&, const std::string&, const int64_t,
                                    const int32_t) override {}
  void read_baremetal_recovery_data_ex(std::string&, const std::string&, const std::string&, const int64_t,
                                       const int32_t, const std::string&) override {}
  void finish_baremetal_recovery(const cloud::quill::baremetal_recovery_parameter&) override {}

  // What the jobs ask of their owner.
  std::string get_machine_id() override;
  std::shared_ptr<management_link> get_management_link(const std::string& key, const std::string& host,
                                                       const cloud::quill::create_job_detail& detail) override;
  void create_job(const std::string& job_id, const cloud::quill::create_job_detail& detail) override;
  void update_scheduled_triggers(server_job& job) override;
  std::vector<std::shared_ptr<tessel::job>> get_scheduled_jobs(const std::wstring& group) override;
  bool clock_set_by_time_sync() override;
  bool is_pulling_mode() override;

  // The job key: the job id as canonical GUID text, then the extension of
  // the type's kind. Text that is no GUID stands as written (no job has
  // such a key).
  static std::wstring get_job_file_name(const std::string& job_id, std::int32_t type);
  // A copy of the detail completed for creation or update at time.
  static cloud::quill::create_job_detail fill_create_detail(const cloud::quill::create_job_detail& detail,
                                                            const boost::posix_time::ptime& time);

  // Housekeeping slots (run on scheduler workers).
  void load_jobs();
  // The ".mjob" files of the jobs folder, with the monitoring database.
  void load_monitor_jobs(const std::filesystem::path& folder);
  void resume_jobs();
  void process_removals();
  void save_removing_list();
  void load_removing_list();
  void interrupt_all_jobs();
  void on_job_signal();

  // How long terminate (for all jobs) and reset_job wait for running jobs
  // (ms); terminate waits at most terminate_wait_ms, well within the 30
  // seconds a service is given to stop.
  std::uint64_t stop_wait_ms = 120'000;
  std::uint64_t terminate_wait_ms = 20'000;
  // How long after a stop began a reply under way is still waited for.
  std::uint64_t stop_reply_wait_ms = 3'000;

  tessel::scheduler& get_scheduler() { return scheduler; }
  // Whether the key names a job of the job map / of the removals (tests).
  bool has_job(const std::wstring& key);
  bool is_removing(const std::wstring& key);

 protected:
  struct mgmt_entry {
    boost::posix_time::ptime expiry;
    std::shared_ptr<management_link> link;
  };

  std::shared_ptr<server_job> find_job(const std::string& job_id, std::int32_t type, bool refuse_removing,
                                       std::wstring& key);
  void connect_signals(const std::shared_ptr<server_job>& job);
  // The protection job of the id that drives a client job; not-found when
  // there is none, empty for another kind of protection job.
  std::shared_ptr<physical_reading_job> find_protection_job(const std::string& job_id, bool refuse_removing);
  // Waits, without the handler lock, until the scheduler no longer runs the
  // key or the clock's tick count reaches the deadline; false then.
  bool wait_until_stopped(const std::wstring& key, const std::shared_ptr<server_job>& job, bool interrupt,
                          std::uint64_t deadline);
  // Sets is_writing_disk of each disk from the writing jobs of a copy of the
  // job map (the handler lock held only for the copy).
  void mark_writing_disks(std::vector<cloud::quill::disk_info*> disks);
  // Opens the monitoring database when there is none; raises
  // invalid_operation when it cannot be opened. monitor_lock held.
  std::shared_ptr<common::monitor_db> open_monitor_database();
  // Whether the scheduler holds a monitoring job of that key.
  bool is_monitor_job(const std::wstring& key);
  // One call to the console of the id's pooled management connection: the
  // call's answer, false on its refusal, a transport exception when the
  // console cannot be reached (two tries a second apart).
  bool call_management(const std::string& id, const std::vector<std::string>& managemet, std::int32_t port,
                       const char* name, const std::function<bool(cloud::quill::management_serviceIf&)>& call);
  // Starts "wpeutil shutdown" (not waited for).
  virtual void start_winpe_shutdown();

  tessel::windows::critical_section jobs_lock;
  tessel::windows::critical_section image_files_lock;
  network_throttling throttling;
  std::mutex rescan_lock;
  std::map<std::wstring, std::shared_ptr<server_job>> jobs;
  std::map<std::wstring, std::shared_ptr<server_job>> removing_jobs;
  std::map<std::string, mgmt_entry> mgmt_ops;
  // Guards the monitoring database pointer and makes test-and-schedule of
  // a monitoring job, and its stop, one step.
  std::mutex monitor_lock;
  std::shared_ptr<common::monitor_db> monitor_db;
  tessel::scheduler scheduler{0};
};

// The scheduler's concurrency base: HardwareConcurrency from the registry
// when it is a non-zero number, else the hardware threads.
std::int32_t concurrency_base();

// The error of a job call: invalid_operation with why and code 1.
[[noreturn]] void raise_invalid_operation(const std::string& why);

}  // namespace server
