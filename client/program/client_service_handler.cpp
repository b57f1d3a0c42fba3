/*
 * Answers the remote calls of the client service and owns what they work on: the scheduler and its
 * jobs, the changed-areas workers and the throttling table. In service mode the constructor probes
 * the journal driver, registers job kinds, starts the scheduler and then reloads the stored jobs;
 * otherwise it skips all of that. The job calls look up and change `jobs` under jobs_lock, and
 * create_job saves a job before scheduling it. A changed-areas call hands the analysis to a thread
 * and may stop waiting for it, after which a later call collects the result. The destructor
 * interrupts the jobs and waits for the threads that use the object.
 */
#include "client/program/client_service_handler.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <filesystem>
#include <thread>
#include <unistd.h>
#include <cstdio>

#include "client/jobs/erasing_job.hpp"
#include "client/jobs/iscsi_remove_job.hpp"
#include "client/jobs/iscsi_setup_job.hpp"
#include "client/jobs/monitor_upload_job.hpp"
#include "client/replication/checkitem_job.hpp"
#include "client/journal/continuous_data_replication.hpp"
#include "client/journal/journal_device.hpp"
#include "client/journal/umap_job.hpp"
#include "client/program/registration.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/storage/storage.hpp"
#include "client/program/service_mode.hpp"
#include "common/connections/mgmt_op.hpp"
#include "common/disk/disk_uri.hpp"
#include "common/services/xray_archive.hpp"
#include "tessel/windows/process.hpp"
#include "common/connections/service_op.hpp"
#include "base_service.h"
#include "platform/clock.hpp"
#include "platform/durable_file.hpp"
#include "platform/scm/service_manager.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/guid.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/common/trigger.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/registry.hpp"
#include "tessel/windows/service.hpp"
#include "platform/host_path.hpp"

namespace client {

namespace quill = cloud::quill;
using tessel::trace_log;

// Set once by the constructor in service mode. It stays false under WinPE, where the driver is not
// probed.
std::atomic<bool> journal_enabled{false};
// Two minutes, shared by all jobs that wait_jobs_completion waits for, not granted to each of
// them.
std::uint64_t client_service_handler::stop_wait_ms = 120000;

namespace {

const char* const own_service_id = "{E414F5D2-5BF0-4E8B-82AC-85C2EB08BEE5}";

// The start of 1970 is always due: a job scheduled with it starts at the
// scheduler's next pass.
std::shared_ptr<tessel::trigger> due_now() {
  return std::make_shared<tessel::run_once_trigger>(boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1)));
}

std::shared_ptr<tessel::trigger> once_now() {
  return std::make_shared<tessel::run_once_trigger>(boost::posix_time::second_clock::universal_time());
}

std::shared_ptr<tessel::trigger> every_minute() {
  // The default-constructed times are not_a_date_time, so the trigger gets its interval and no
  // dates.
  return std::make_shared<tessel::interval_trigger>(boost::posix_time::seconds(60), 0, boost::posix_time::ptime(),
                                                    boost::posix_time::ptime(), boost::posix_time::ptime());
}

// The journal driver can be used: its service runs, the boot options do not
// switch it off, and its device opens.
bool journal_driver_usable() {
  // Any exception from the service calls counts as not running, so a machine without a working
  // driver still starts the client.
  bool running = false;
  try {
    if (tessel::windows::service::exists(L"zkjr")) {
      auto s = tessel::windows::service::get_service(L"zkjr");
      if (s.query_status() != platform::scm::SERVICE_RUNNING) s.start();
      // The state is asked again after start(), because a service that is still starting does not
      // count as running.
      running = s.query_status() == platform::scm::SERVICE_RUNNING;
    }
  } catch (const std::exception&) {
  }
  if (!running) return false;
  tessel::windows::registry control(tessel::windows::registry::read_only);
  if (!control.open(L"System\\CurrentControlSet\\Control")) return false;
  std::wstring options = control[L"SystemStartOptions"].exists() ? std::wstring(control[L"SystemStartOptions"]) : L"";
  if (options.find(L"ZKJR:OFF") != std::wstring::npos) return false;
  auto device = journal::open_journal_device();
  if (device == nullptr || device == platform::disks::INVALID_HANDLE_VALUE) return false;
  // The device was opened as a test and is closed again; users of the journal open their own
  // handle.
  platform::disks::CloseHandle(device);
  return true;
}

// Minutes between the map-file job's runs; 0 when the job is switched off.
std::uint32_t umap_interval_minutes() {
  // The default holds when the key is missing or the interval is 0 or not a DWORD. Larger values
  // are capped at 60: 5 stays 5, and 90 becomes 60.
  std::uint32_t minutes = 15;
  tessel::windows::registry key(tessel::windows::registry::read_only);
  if (!key.open(L"Software\\Orvane")) return minutes;
  auto& disable = key[L"DisableUMAP"];
  if (disable.exists() && disable.is_dword() && disable.to_dword() != 0) return 0;
  auto& interval = key[L"UMAPInterval"];
  if (interval.exists() && interval.is_dword() && interval.to_dword() != 0)
    minutes = interval.to_dword() < 61 ? interval.to_dword() : 60;
  return minutes;
}

}  // namespace

std::string handler_job_owner::get_machine_id() {
  std::string id;
  handler_.get_machine_id(id);
  return id;
}

// Registered means that a non-empty SessionId string is stored. It is read from the registry on
// each call, so a change shows without a restart.
bool handler_job_owner::is_registered() {
  tessel::windows::registry key(tessel::windows::registry::read_only);
  if (!key.open(L"Software\\Orvane")) return false;
  auto& session = key[L"SessionId"];
  return session.exists() && session.is_string() && !std::wstring(session).empty();
}

void handler_job_owner::get_all_snapshots(std::map<std::string, std::vector<quill::snapshot>>& _return) {
  handler_.get_all_snapshots(_return);
}

// Goes through the handler and not straight to the throttling table, so calls from jobs take
// jobs_lock just as remote calls do.
bool handler_job_owner::add_network_throttling(const std::vector<std::string>& servers, std::int32_t port,
                                               std::int32_t limit) {
  return handler_.add_network_throttling(servers, port, limit);
}

bool handler_job_owner::remove_network_throttling(const std::vector<std::string>& servers, std::int32_t port) {
  return handler_.remove_network_throttling(servers, port);
}

void register_client_job_kinds() {
  // Job kinds receive the handler when they build or load a job; this function gives them the
  // narrower job_owner interface in its place.
  auto owner_of = [](client_service_handler& h) -> replication::job_owner& { return h.job_owner(); };
  replication::register_replication_job_kind(owner_of);
  replication::register_checkitem_job_kind(owner_of);
}

// Ends a remote call with an error the peer receives as a typed exception. Code 7 tells it that an
// analysis is still going on and can be asked for again, 3 that a job id is taken, and 1 that the
// changed-areas request failed or the client is busy with another one.
void raise_invalid_operation(const std::string& why, std::int32_t code) {
  quill::invalid_operation e;
  e.why = why;
  e.code = code;
  throw e;
}

// Order matters in service mode. The journal state is settled before any job that depends on it is
// scheduled, and the iSCSI and monitoring kinds are registered before load_jobs, which finds the
// loader of a file through its kind. Outside service mode no job is loaded or scheduled here.
client_service_handler::client_service_handler(std::wstring text, bool service_mode_)
    : common_service_handler(true), creation_text(std::move(text)), service_mode(service_mode_) {
  if (!service_mode) return;
  if (!tessel::windows::is_winpe()) journal_enabled = journal_driver_usable();
  journal::set_journal_usable(journal_enabled);
  // Without the library or its registration there are no interfaces and
  // every throttling is refused.
  throttling.start();
  // Journals the driver left behind go once, shortly after start-up; the
  // map-file job runs at its interval from now on.
  scheduler.schedule_job(std::make_shared<erasing_job>(journal_enabled), once_now());
  // An interval of 0 means that the job is switched off, so it is not scheduled at all.
  if (std::uint32_t minutes = umap_interval_minutes())
    scheduler.schedule_job(std::make_shared<journal::umap_job>(),
                           std::make_shared<tessel::interval_trigger>(
                               boost::posix_time::minutes(minutes), 0, boost::posix_time::second_clock::universal_time(),
                               boost::posix_time::ptime(), boost::posix_time::ptime()));
  register_iscsi_setup_job_kind();
  register_monitor_job_kind();
  scheduler.run();
  load_jobs();
}

// Jobs are interrupted first, then the changed-areas workers are joined and the snapshot threads
// counted down. The workers capture `this`, so the object must outlive them.
client_service_handler::~client_service_handler() {
  suspend_jobs();
  {
    std::map<std::uint64_t, std::thread> workers;
    {
      std::lock_guard l(changed_areas_workers_lock);
      // The threads are moved out before they are joined. A worker needs this lock to report that
      // it has finished, so joining it with the lock held would deadlock.
      workers.swap(changed_areas_workers);
    }
    for (auto& [id, t] : workers)
      if (t.joinable()) t.join();
  }
  std::unique_lock l(snapshot_threads_lock);
  snapshot_threads_changed.wait(l, [this] { return snapshot_threads == 0; });
}

bool client_service_handler::has_job(const std::wstring& key) { return job_of(key) != nullptr; }

// Returns null for an unknown key. The shared pointer keeps the job alive for the caller even if
// it is removed from the map meanwhile.
std::shared_ptr<client_job_base> client_service_handler::job_of(const std::wstring& key) {
  tessel::windows::auto_lock g(jobs_lock);
  auto it = jobs.find(key);
  return it == jobs.end() ? nullptr : it->second;
}

void client_service_handler::get_service_info(quill::service_info& _return) {
  _return.id = own_service_id;
  _return.version = tessel::to_utf8(tessel::wformat(L"%d.%d.%d.%d", 10, 1, 131, 0));
  _return.path = tessel::to_utf8(tessel::windows::get_module_folder());
  _return.data_path.clear();
  _return.__set_os_type(quill::os_type_t::WINDOWS_OS);
  // Milliseconds since the start divided by 1000, so a part of a second is dropped.
  _return.__set_uptime(static_cast<std::int64_t>((platform::current_clock().tick_ms() - start_tick) / 1000));
  auto now = boost::posix_time::second_clock::universal_time();
  _return.__set_timestamp((now - boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1))).total_seconds());
  _return.__set_manufacturer(quill::manufacturer_type::DEFAULT);
}

// Collects registry exports and event logs and returns the finished archive. The exports have
// fixed names in one folder, so xray_lock keeps two collections from overwriting each other's
// files.
void client_service_handler::take_xray(std::string& _return) {
  tessel::windows::auto_lock g(xray_lock);
  const std::filesystem::path logs = platform::host_path(tessel::windows::get_module_folder()) / "logs";
  const char* const class_keys[] = {"{4d36e97b-e325-11ce-bfc1-08002be10318}", "{4d36e97d-e325-11ce-bfc1-08002be10318}",
                                    "{4d36e967-e325-11ce-bfc1-08002be10318}", "{71a27cdd-812a-11d0-bec7-08002be2092f}"};
  std::vector<std::pair<std::string, std::string>> exports;
  for (const char* key : class_keys)
    exports.push_back({std::string("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\") + key,
                       std::string(key) + ".reg.txt"});
  exports.push_back({"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall", "Uninstall.reg.txt"});
  // Old exports are removed first. An export that fails then leaves no file instead of one from an
  // earlier collection, and reg.exe, which is called without /y, has no existing file to ask
  // about.
  for (const auto& e : exports) std::filesystem::remove(logs / e.second);
  std::filesystem::remove(logs / "runtime-journals.txt");
  for (const auto& [key, file] : exports) {
    tessel::windows::process::run_logged(
        L"reg.exe export " + tessel::from_utf8(key) + L" \"" + platform::wide_name(logs / file) + L"\"", UINT64_MAX);
  }
  // The journal runtime of every volume comes with the journal commands.
  cloud::quill::export_event_logs(cloud::quill::xray_exports::event_logs);
  _return = cloud::quill::xray_archive();
}

void client_service_handler::take_job_xray(std::string& _return, const std::string& job_id) {
  // The same lock as in take_xray, because both calls export event logs.
  tessel::windows::auto_lock g(xray_lock);
  cloud::quill::export_event_logs(cloud::quill::xray_exports::all_export_files);
  _return = cloud::quill::job_xray_archive(job_id);
}
void client_service_handler::start_monitor(const quill::monitor_settings& monitor) {
  trace_log(6, L"%s - Enter.", L"client_service_handler::start_monitor");
  // Refuses an id that cannot name a job file.
  auto job = std::make_shared<monitor_upload_job>(monitor);
  // Held from the check to the scheduling, so two calls with the same id cannot both schedule it.
  // When the id is already scheduled the call returns quietly, and the stored settings of the
  // running monitor are not overwritten.
  std::lock_guard g(monitor_lock);
  if (scheduler.is_scheduled(job->get_id())) return;
  // A monitoring that could not be stored would be lost at the next start.
  if (!job->save_config()) raise_invalid_operation("The monitoring job cannot be stored.");
  scheduler.schedule_job(job, job->get_trigger());
  trace_log(6, L"%s - Exit.", L"client_service_handler::start_monitor");
}
void client_service_handler::setup_iscsi_connection(const quill::iscsi_connection_info& info) {
  auto job = std::make_shared<iscsi_setup_job>(info);
  // A set-up that could not be stored would be lost at the next start
  // before its report: refused instead.
  if (!job->save_config()) raise_invalid_operation("The iSCSI set-up cannot be stored.");
  scheduler.schedule_job(job, once_now());
}
void client_service_handler::remove_iscsi_connection(const quill::iscsi_connection_info& info) {
  tessel::windows::com_init com;
  if (auto storage = tessel::windows::storage::storage::get_local())
    for (const auto& d : storage->get_disks())
      if (info.disks.count(tessel::to_utf8(d->serial_number())) && !d->is_offline()) d->offline();
  // Scheduled at a 15-second interval and not once, so a removal that does not succeed at first
  // gets further runs.
  scheduler.schedule_job(std::make_shared<iscsi_remove_job>(info),
                         std::make_shared<tessel::interval_trigger>(boost::posix_time::seconds(15), 0,
                                                                    boost::posix_time::ptime(),
                                                                    boost::posix_time::ptime(),
                                                                    boost::posix_time::ptime()));
}

// Tests whether a server answers over one transport: type 0 connects to port 20000, type 1 uses
// TLS on 20001, and type 2 tries HTTPS on 443 and then 20443. An unknown type answers false.
bool client_service_handler::verify_client_to_server(const std::string& server, const int32_t type) {
  trace_log(6, L"%s - Enter.", L"client_service_handler::verify_client_to_server");
  if (tessel::trace_log_get_level() >= 4) trace_log(4, L"SERVER: %s", pulling_mode ? L"Pooling mode" : L"RPC mode");
  // One attempt on a port: true when the server answered there.
  auto attempt = [&](int port, const std::function<bool()>& open) {
    // Connection errors are logged and become false, so the caller gets an answer instead of an
    // exception, and for type 2 the next port is still tried.
    try {
      if (!open()) return false;
      trace_log(4, L"Server: %S:%d is ready", server.c_str(), port);
      return true;
    } catch (const apache::thrift::TException& e) {
      trace_log(1, L"Server: %S:%d : %S", server.c_str(), port, e.what());
    } catch (...) {
      trace_log(1, L"Unknown");
    }
    return false;
  };
  bool ready = false;
  switch (type) {
    case 0:
      ready = attempt(20000, [&] {
        quill::thrift_connect<quill::base_serviceClient> c(20000, server);
        return c.open(std::wstring(), std::string(), true);
      });
      break;
    case 1:
      // TLS with the program's key pair; never plain on the TLS port.
      ready = attempt(20001, [&] {
        quill::thrift_connect<quill::base_serviceClient> c(20001, server);
        return c.open(tessel::windows::get_module_folder(), std::string(), true);
      });
      break;
    case 2:
      for (int port : {443, 20443}) {
        ready = attempt(port, [&] {
          std::string current;
          quill::http_op_base<quill::base_serviceClient> c({server}, current, port, "/service");
          return c.open();
        });
        // The first port that answers decides; 20443 is tried only after 443 has failed.
        if (ready) break;
      }
      break;
    default:
      break;
  }
  trace_log(6, L"%s - Exit.", L"client_service_handler::verify_client_to_server");
  return ready;
}
// Starts an analysis or collects its result. The first call, without is_reenter, starts a worker
// and waits up to nine minutes. If that is not enough it raises code 7, and the caller comes back
// with is_reenter set, which skips the start and goes straight to the collecting part. A result
// can be collected once, since it is moved out of the table.
void client_service_handler::get_disks_changed_areas(std::map<std::string, std::vector<quill::data_checksum>>& _return,
                                                     const quill::get_disks_changed_areas_parameters& parameters) {
  trace_log(6, L"%s - Enter.", L"client_service_handler::get_disks_changed_areas");
  tessel::windows::auto_lock g(jobs_lock);
  const std::string& replica = parameters.replica_id;
  trace_log_located(-1, L"replica_id (%S), reenter (%s).", replica, parameters.is_reenter ? L"true" : L"false");
  if (!parameters.is_reenter) {
    std::unique_lock l(changed_areas_workers_lock);
    // Clears away workers left behind by calls that stopped waiting. A worker sets its finished
    // flag under this lock as its last step, so joining one whose flag is set takes no noticeable
    // time.
    for (auto it = changed_areas_finished.begin(); it != changed_areas_finished.end();) {
      if (!it->second) {
        ++it;
        continue;
      }
      changed_areas_workers[it->first].join();
      changed_areas_workers.erase(it->first);
      it = changed_areas_finished.erase(it);
    }
    const std::uint64_t id = changed_areas_next++;
    changed_areas_finished[id] = false;
    // The parameters are captured by copy, because the thread may outlive this call and the
    // reference it was given.
    changed_areas_workers[id] = std::thread([this, id, parameters] {
      compute_changed_areas(parameters);
      std::lock_guard done(changed_areas_workers_lock);
      changed_areas_finished[id] = true;
      changed_areas_worker_done.notify_all();
    });
    // The wait releases the workers lock, which the thread needs to set its flag. 540000 ms are
    // nine minutes. When the time runs out the thread goes on by itself and stays in the maps
    // until a later call clears it or the destructor joins it.
    if (!platform::current_clock().wait_for(l, changed_areas_worker_done, 540000,
                                            [&] { return changed_areas_finished[id]; }))
      raise_invalid_operation("getting disks changed areas...", 7);
    changed_areas_workers[id].join();
    changed_areas_workers.erase(id);
    changed_areas_finished.erase(id);
  }
  // compute_changed_areas holds this lock while it works, so a failed try means that an analysis
  // is running. If the replica has an entry the caller is told to ask again; if it has none, the
  // running analysis belongs to someone else.
  if (!changed_areas_lock.try_lock()) {
    bool has = false;
    {
      std::lock_guard r(changed_areas_results_lock);
      has = changed_areas_results.count(replica) != 0;
    }
    if (has) raise_invalid_operation("getting disks changed areas...", 7);
    raise_invalid_operation("client is operated by another server.", 1);
  }
  changed_areas_entry entry;
  bool found = false;
  {
    std::lock_guard r(changed_areas_results_lock);
    if (auto it = changed_areas_results.find(replica); it != changed_areas_results.end()) {
      // Moved out and erased, so large lists are not copied and do not stay in memory. If there is
      // no entry, the returned map is empty.
      entry = std::move(it->second);
      changed_areas_results.erase(it);
      found = true;
    }
  }
  changed_areas_lock.unlock();
  if (found && entry.failed) raise_invalid_operation("getting disks changed areas failed: " + entry.error, 1);
  _return = std::move(entry.lists);
  trace_log(6, L"%s - Exit.", L"client_service_handler::get_disks_changed_areas");
}
// Extends get_host_info with the transport, the role and the disk layout. The registry's Mode
// value is read only in pulling mode. Splitting and trimming the disks comes before the WinPE
// part, which drops the first boot disk from the list and reports the machine as offline.
void client_service_handler::get_host_info2(quill::machine& _return, const bool is_detail, const bool split_boot_disk) {
  get_host_info(_return, is_detail);
  _return.__set_is_https(pulling_mode.load());
  if (pulling_mode) {
    tessel::windows::registry key(tessel::windows::registry::read_only);
    if (key.open(L"Software\\Orvane") && key[L"Mode"].exists())
      _return.__set_https_mode(static_cast<quill::transport_type::type>(key[L"Mode"].to_dword()));
  }
  _return.__set_is_vmware_support(false);
  _return.detail.p.__set_is_traffic_control_enabled(!throttling.interfaces().empty());
  _return.detail.__isset.p = true;
  adjust_host_disks(_return, split_boot_disk);
  if (_return.detail.p.is_winpe) {
    for (auto it = _return.disks.begin(); it != _return.disks.end(); ++it)
      if (it->detail.p.is_boot) {
        _return.disks.erase(it);
        // erase() invalidates the iterator, so the loop has to end here.
        break;
      }
    _return.type = quill::machine_type::OFFLINE;
    _return.__set_role(quill::machine_role::OFFLINE_CLIENT);
  } else {
    _return.__set_role(quill::machine_role::CLIENT);
  }
}

// The highest end of any partition, not the sum of the sizes, so gaps count: a partition at 1 with
// size 99 and one at 200 with size 300 give 500. An empty set gives 0.
std::uint64_t client_service_handler::partitions_end(const std::set<quill::partition_info>& partitions) {
  std::uint64_t end = 0;
  for (const auto& p : partitions)
    end = std::max(end, static_cast<std::uint64_t>(p.offset) + static_cast<std::uint64_t>(p.size));
  return end;
}

// Changes how disks are reported, in two independent ways. ProtectedByPartitions cuts a disk's
// size to the end of its last partition, and splitting presents a system disk as two. The registry
// can switch splitting on but not off, and under WinPE neither change is made.
void client_service_handler::adjust_host_disks(quill::machine& host, bool split) {
  constexpr std::uint64_t MiB = 1048576;
  const bool winpe = host.detail.p.is_winpe;
  bool protect = false;
  if (!winpe) {
    tessel::windows::registry key(tessel::windows::registry::read_only);
    if (key.open(L"Software\\Orvane")) {
      auto flag = [&](const wchar_t* name) {
        return key[name].exists() && key[name].is_dword() && key[name].to_dword() != 0;
      };
      if (flag(L"SplitBootDisk")) split = true;
      protect = flag(L"ProtectedByPartitions");
    }
  }
  if (!protect && !split) return;
  // The storage back-end of the host calls is shared with them.
  tessel::windows::auto_lock g(info_lock);
  auto storage = local_storage();
  // A disk the back-end does not know is left as reported.
  auto backend_disk = [&](const quill::disk_info& d) -> tessel::windows::storage::disk_ptr {
    if (d.detail.p.number < 0) return {};
    return storage->get_disk(static_cast<std::uint32_t>(d.detail.p.number));
  };
  if (protect) {
    for (auto& d : host.disks) {
      // Dynamic disks keep their size, as do disks without partitions, which would otherwise be
      // reported with size 0.
      auto b = backend_disk(d);
      if (b && !b->is_dynamic() && !d.detail.p.partitions.empty())
        d.size = static_cast<std::int64_t>(partitions_end(d.detail.p.partitions));
    }
  }
  if (!split || winpe) return;
  std::vector<quill::disk_info> disks;
  for (const auto& d : host.disks) {
    auto b = backend_disk(d);
    // Only system disks that the back-end knows and that are not dynamic are split; the others
    // pass through unchanged and in their old order.
    if (!d.detail.p.is_system || !b || b->is_dynamic()) {
      disks.push_back(d);
      continue;
    }
    // The first group ends with the partition at which both a boot and a
    // system partition have been met.
    std::set<quill::partition_info> first, second;
    bool boot = false, system = false;
    // The flags are tested before the partition is added, so the one that completes the pair still
    // belongs to the first group. With a system partition, then a boot partition, then a data
    // partition, the first two form group one and the third forms group two.
    for (const auto& p : d.detail.p.partitions) {
      if (boot && system) {
        second.insert(p);
        continue;
      }
      first.insert(p);
      boot = boot || p.is_boot;
      system = system || p.is_system;
    }
    // Nothing follows the boot and system partitions, so there is nothing to split off.
    if (second.empty()) {
      disks.push_back(d);
      continue;
    }
    // The second part begins at its first partition. It ends with its last partition when sizes
    // are cut to the partitions, otherwise with the disk.
    const std::uint64_t x = static_cast<std::uint64_t>(second.begin()->offset);
    const std::uint64_t e = protect ? partitions_end(second) : b->size();
    auto letters = [](const std::set<quill::partition_info>& group) {
      std::string list;
      for (const auto& p : group) {
        if (p.drive_letter.empty()) continue;
        if (!list.empty()) list += ",";
        list += p.drive_letter;
      }
      return list;
    };
    auto region = [&](std::uint64_t start, std::uint64_t length) {
      // Both parts carry the identity of the same physical disk and differ in start and length,
      // which is what tells them apart when such an address comes back.
      disk::disk_uri uri(*b);
      uri.start = start;
      uri.length = length;
      return uri.to_string();
    };
    auto named = [&](int part, const std::set<quill::partition_info>& group) {
      std::string list = letters(group);
      // Part 1 of a disk with the letters C and D is named with ", Part 1 {C,D}" after the disk's
      // name; without letters the braces are left out.
      if (list.empty()) return d.name + tessel::format(", Part %d", part);
      return d.name + tessel::format(", Part %d {%s}", part, list.c_str());
    };
    quill::disk_info one = d;
    one.detail.p.partitions = first;
    one.uri = region(0, x);
    // With x at 100 MiB and e at 500 MiB, part one has the region 0 to 100 and a size of 108 MiB.
    // Part two starts at 100 with a length of 401 and a size of 409 MiB. The reported size is thus
    // larger than the region in both parts.
    one.size = static_cast<std::int64_t>(x + 8 * MiB);
    one.name = named(1, first);
    quill::disk_info two = d;
    two.detail.p.partitions = second;
    // A partition table that starts the second group past the disk's end
    // gives an empty part, never a wrapped size.
    const std::uint64_t span = e > x ? e - x : 0;
    two.uri = region(x, span + MiB);
    two.size = static_cast<std::int64_t>(span + 9 * MiB);
    two.name = named(2, second);
    // The copy inherits the flags of the whole disk, but the boot and system partitions are in
    // part one.
    two.detail.p.is_boot = false;
    two.detail.p.is_system = false;
    disks.push_back(std::move(one));
    disks.push_back(std::move(two));
  }
  host.disks = std::move(disks);
}

// Registers with the management server, stores the session and restarts the service. Every failure
// leaves as an invalid_operation with a readable reason, and the restart happens only after the
// registration has been stored.
void client_service_handler::register_https(const std::string& mgmt, const std::string& code,
                                            const std::string& server) {
  quill::registration_return answer;
  bool reached = false;
  try {
    reached = call_console(*this, mgmt, code, server, answer);
    // The server was reached but granted no session: a refusal whose message gives the reason. It
    // is raised inside the try block and passes through the first handler below.
    if (reached && answer.session.empty()) {
      trace_log(1, L"%s", tessel::from_utf8(answer.message).c_str());
      raise_invalid_operation(answer.message);
    }
  } catch (const quill::invalid_operation& e) {
    trace_log(1, L"invalid_operation: %S", e.why.c_str());
    raise_invalid_operation(e.why);
  } catch (const apache::thrift::TException& e) {
    trace_log(1, L"TExceptioin: %S", e.what());
    raise_invalid_operation(e.what());
  }
  if (!reached) {
    trace_log(1, L"Unable to connect to management server.");
    raise_invalid_operation("Unable to connect to management server.");
  }
  // A registration that cannot be kept is no registration.
  if (!store_registration(mgmt, answer.session, static_cast<std::int32_t>(answer.mode), false))
    raise_invalid_operation("The registration cannot be stored.");
  start_restart();
}

// Stops the jobs within their time limit before the restart is started, so they can end in an
// orderly way. The detached thread does not touch the handler, which may be gone by the time it
// wakes.
void client_service_handler::restart_service() {
  trace_log(6, L"%s - Enter.", L"client_service_handler::restart_service");
  terminate();
  start_restart();
  // The restarting process stops this one; should it not, the process
  // ends by itself after a minute.
  std::thread([] {
    platform::current_clock().sleep_ms(60000);
    trace_log(-1, L"The service ends for its restart.");
    // _exit runs no destructors and flushes no stdio buffers, so the last output has to be flushed
    // by hand.
    std::fflush(nullptr);
    ::_exit(0);
  }).detach();
  trace_log(6, L"%s - Exit.", L"client_service_handler::restart_service");
}
bool client_service_handler::add_network_throttling(const std::vector<std::string>& dests, const int32_t port,
                                                    const int32_t rate) {
  // jobs_lock also guards the throttling table, which remote calls and running jobs both change.
  tessel::windows::auto_lock g(jobs_lock);
  return throttling.add(dests, port, rate);
}
bool client_service_handler::remove_network_throttling(const std::vector<std::string>& dests, const int32_t port) {
  tessel::windows::auto_lock g(jobs_lock);
  return throttling.remove(dests, port);
}
bool client_service_handler::erase_all_network_throttling() {
  tessel::windows::auto_lock g(jobs_lock);
  return throttling.erase_all();
}
void client_service_handler::list_network_throttling(std::map<std::string, std::string>& _return) {
  tessel::windows::auto_lock g(jobs_lock);
  _return = throttling.list();
}

// ---- Jobs ----

void client_service_handler::connect_signals(const std::shared_ptr<client_job_base>& j) {
  // Connected before the job is scheduled, so that its first start is not missed. Start and finish
  // lead to the same handler.
  j->started.connect([this](const std::shared_ptr<tessel::trigger>&, const tessel::job_execution_context&) {
    on_job_signal();
  });
  j->finished.connect([this](const std::shared_ptr<tessel::trigger>&, const tessel::job_execution_context&,
                             const tessel::job::exception&) { on_job_signal(); });
}

// Reloads the jobs stored in the jobs folder. The file extension selects the kind, and the kind
// supplies the loader and says how the job is scheduled. Files of unknown kinds are skipped, and
// one unreadable file does not keep the others from loading.
void client_service_handler::load_jobs() {
  trace_log(6, L"%s - Enter.", L"client_service_handler::load_jobs");
  tessel::windows::auto_lock g(jobs_lock);
  std::error_code ec;
  std::filesystem::path folder = jobs_folder();
  if (std::filesystem::is_directory(folder, ec)) {
    // Job and status files half replaced by a killed process.
    platform::remove_stale_temporaries_once(folder);
    // The names are collected before anything is loaded, because a scheduled job may write to the
    // folder, and a directory iterator gives no guarantee about entries that change under it.
    std::vector<std::filesystem::path> files;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file(ec)) files.push_back(it->path());
    for (const auto& file : files) {
      auto kind = job_kinds::find_file_kind(file.extension().string());
      if (!kind || !kind->load) continue;
      std::shared_ptr<tessel::job> j;
      try {
        j = kind->load(*this, file);
      } catch (const std::exception& e) {
        trace_log(1, L"Cannot load the job file %s: %S", platform::wide_name(file).c_str(), e.what());
      }
      if (!j) continue;
      switch (kind->placement) {
        case job_placement::replication: {
          auto replication = std::dynamic_pointer_cast<client_job_base>(j);
          // A job of another type, or one whose id is already loaded, is dropped. That keeps one
          // scheduled job per id.
          if (!replication || jobs.count(j->get_id())) break;
          connect_signals(replication);
          scheduler.schedule_job(j, once_now());
          jobs[j->get_id()] = replication;
          break;
        }
        case job_placement::once:
          if (!jobs.count(j->get_id())) scheduler.schedule_job(j, once_now());
          break;
        case job_placement::every_minute:
          scheduler.schedule_job(j, every_minute());
          break;
      }
    }
  }
  trace_log(6, L"%s - Exit.", L"client_service_handler::load_jobs");
}

// Asks the jobs to stop and returns at once; wait_jobs_completion does the waiting.
void client_service_handler::suspend_jobs() {
  trace_log(6, L"%s - Enter.", L"client_service_handler::suspend_jobs");
  {
    tessel::windows::auto_lock g(jobs_lock);
    for (auto& [key, j] : jobs) j->interrupt();
  }
  trace_log(6, L"%s - Exit.", L"client_service_handler::suspend_jobs");
}

// Waits until the jobs have stopped or the common deadline has passed. The keys are copied so that
// jobs_lock is free during the wait: a job that is ending may need it, for instance to remove its
// network throttling.
void client_service_handler::wait_jobs_completion() {
  trace_log(6, L"%s - Enter.", L"client_service_handler::wait_jobs_completion");
  std::vector<std::wstring> keys;
  {
    tessel::windows::auto_lock g(jobs_lock);
    for (auto& [key, j] : jobs) keys.push_back(key);
  }
  // A job that does not stop would hold the stop and the restart for ever:
  // the wait is bounded and what still runs is logged.
  auto& clock = platform::current_clock();
  const std::uint64_t deadline = clock.tick_ms() + stop_wait_ms;
  for (const auto& key : keys) {
    while (scheduler.is_running(key)) {
      // Once the deadline has passed, each remaining job is checked once more and logged if it
      // still runs, without further sleeping.
      if (clock.tick_ms() >= deadline) {
        trace_log(2, L"The job %s is still running; the wait for it ends.", key.c_str());
        break;
      }
      // Polls every two seconds, or sooner when less time is left: with 500 ms to go it sleeps
      // 500.
      clock.sleep_ms(std::min<std::uint64_t>(2000, deadline - clock.tick_ms()));
    }
  }
  trace_log(6, L"%s - Exit.", L"client_service_handler::wait_jobs_completion");
}

// Interrupting comes first; otherwise the wait would last until the jobs ended by themselves or
// the deadline passed.
void client_service_handler::terminate() {
  suspend_jobs();
  wait_jobs_completion();
}

// Looks up a job for the remote calls and raises an error if there is none. The caller must hold
// jobs_lock, since the map is read here without taking it.
std::shared_ptr<client_job_base> client_service_handler::find_job(const std::string& job_id) {
  auto it = jobs.find(normalise_job_id(job_id));
  if (it == jobs.end()) raise_invalid_operation("Job \"" + job_id + "\" is not found.");
  return it->second;
}

// Creates, stores and schedules a job, then adds a check job if the request has check items.
// jobs_lock is held throughout, so no other call can see the job half set up or take the same id
// in between.
void client_service_handler::create_job(quill::client_job_detail& _return, const std::string& job_id,
                                        const quill::create_client_job& request) {
  trace_log(6, L"%s - Enter.", L"client_service_handler::create_job");
  tessel::windows::auto_lock g(jobs_lock);
  int type = static_cast<int>(request.type);
  std::wstring key;
  std::shared_ptr<client_job_base> j;
  try {
    key = normalise_job_id(job_id);
  } catch (const tessel::guid_::exception&) {
    // The two replication types get an error that names the id. For other types the key stays
    // empty, so no job is made and the general error below applies.
    if (type == 1 || type == 3) raise_invalid_operation("Job creation failed due to invalid job ID.");
  }
  if (!key.empty()) j = job_kinds::make(type, *this, key, request);
  if (!j) raise_invalid_operation("Job creation failed.");
  // A removed job whose run is still ending keeps its id until the scheduler
  // lets it go: its removal would otherwise delete the new job's files.
  if (jobs.count(key) || scheduler.get_job(key)) {
    trace_log(2, L"Duplicated Job '%s'", j->get_id().c_str());
    raise_invalid_operation("Job \"" + tessel::to_utf8(key) + "\" is duplicated", 3);
  }
  // The job is kept before it is scheduled: a job that could not be saved
  // would be gone at the next start, so it is refused instead.
  if (!j->save_config()) {
    trace_log(1, L"Cannot save the job %s.", key.c_str());
    raise_invalid_operation("Job creation failed.");
  }
  connect_signals(j);
  scheduler.schedule_job(j, due_now());
  jobs[key] = j;
  j->get_detail(_return);
  if (request.__isset.checkitems && !request.checkitems.empty()) {
    std::wstring check_id = key + L".kjob";
    auto existing = std::dynamic_pointer_cast<check_job_base>(scheduler.get_job(check_id));
    // A check job that the scheduler still knows under this id takes over the new request, so two
    // of them do not run for one job.
    if (existing) {
      existing->update(request);
    } else if (auto check = job_kinds::make_check(type, *this, key, request)) {
      // A check job that cannot be stored is logged and not scheduled; the main job stands
      // regardless.
      if (check->save_config())
        scheduler.schedule_job(check, every_minute());
      else
        trace_log(1, L"Cannot save the check job %s.", check_id.c_str());
    }
  }
  trace_log(6, L"%s - Exit.", L"client_service_handler::create_job");
}

void client_service_handler::get_job(quill::client_job_detail& _return, const std::string& job_id,
                                     const std::string& previous_updated_time) {
  tessel::windows::auto_lock g(jobs_lock);
  auto j = find_job(job_id);
  // time_from_string throws on text it cannot read, so the caller has to pass a complete date and
  // time.
  j->get_detail(_return, boost::posix_time::time_from_string(previous_updated_time));
}

// Stops the current run and marks the job as cancelled. The job stays in `jobs`, so resume_job can
// find it again.
bool client_service_handler::interrupt_job(const std::string& job_id) {
  tessel::windows::auto_lock g(jobs_lock);
  auto j = find_job(job_id);
  scheduler.interrupt_job(j->get_id());
  j->cancel();
  return true;
}

bool client_service_handler::resume_job(const std::string& job_id) {
  tessel::windows::auto_lock g(jobs_lock);
  auto j = find_job(job_id);
  // Acts only when the scheduler no longer holds the job, which prevents a second schedule of the
  // same one. The cancel mark is cleared first, so the new run does not start out cancelled.
  if (!scheduler.is_scheduled(j->get_id())) {
    j->clear_cancel();
    scheduler.schedule_job(j, due_now());
  }
  return true;
}

// Removing an unknown job succeeds, so a caller can repeat the request after a lost answer.
bool client_service_handler::remove_job(const std::string& job_id) {
  tessel::windows::auto_lock g(jobs_lock);
  std::wstring key = normalise_job_id(job_id);
  auto it = jobs.find(key);
  if (it == jobs.end()) return true;
  // This copy keeps the job alive after it has been erased from the map and the scheduler.
  auto j = it->second;
  // The run is interrupted before the job's own files are removed and the scheduler and the map
  // let go of it. A run that is still ending keeps the id reserved, which create_job checks for.
  scheduler.interrupt_job(key);
  j->remove();
  scheduler.remove_job(key);
  jobs.erase(it);
  return true;
}

bool client_service_handler::is_running_job(const std::string& job_id) {
  tessel::windows::auto_lock g(jobs_lock);
  auto j = find_job(job_id);
  // A job whose run is due (one loaded at the start, created or resumed) is
  // not over: its run begins at the scheduler's next pass.
  return scheduler.is_due_or_running(j->get_id());
}

}  // namespace client
