#include "server/program/server_service_handler.hpp"

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include "tessel/common/json_parser.hpp"
#include <boost/property_tree/ptree.hpp>
#include <filesystem>
#include <sstream>
#include <thread>

#include "common/connections/t_curl_client.hpp"
#include "common/jobs/monitor_job.hpp"
#include "platform/clock.hpp"
#include "platform/durable_file.hpp"
#include "platform/process_env.hpp"
#include "server/jobs/job_factory.hpp"
#include "server/jobs/mgmt_op_link.hpp"
#include "server/jobs/server_job.hpp"
#include "server/jobs/time_text.hpp"
#include "server/program/housekeeping_jobs.hpp"
#include "server/program/service_mode.hpp"
#include "server/program/time_sync_job.hpp"
#include "server/protection/listener_kind.hpp"
#include "server/protection/physical_reading_job.hpp"
#include "server/recovery/recovery_job.hpp"
#include "server/writing/writing_job.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/guid.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/common/trigger.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/registry.hpp"
#include "platform/host_path.hpp"

namespace server {

namespace {

using boost::posix_time::ptime;
using tessel::trace_log;
namespace quill = cloud::quill;

const char* const own_service_id = "{E414F5D1-5BF0-4E8B-82AC-85C2EB08BEE5}";

ptime epoch() { return ptime(boost::gregorian::date(1970, 1, 1)); }

// The current UTC time to the second.
ptime now_seconds() {
  ptime t = tessel::universal_time_now();
  return ptime(t.date(), boost::posix_time::seconds(t.time_of_day().total_seconds()));
}

bool is_reading_type(std::int32_t type) {
  return type == 1 || type == 2 || type == 3 || type == 7 || type == 8 || type == 9;
}

[[noreturn]] void raise_not_found(const std::wstring& key) {
  raise_invalid_operation("Job \"" + tessel::to_utf8(key) + "\" is not found.");
}

// Host and port of a management address: "host", "host:port", "[v6]" or
// "[v6]:port"; an address with more than one colon outside brackets is a
// host alone. port stays as it is when the text carries none.
void split_management_address(const std::string& text, std::string& host, std::int32_t& port) {
  auto number = [](const std::string& s) {
    std::int32_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9' || n > 65535) break;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    host = text.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < text.size() && text[close + 1] == ':')
      port = number(text.substr(close + 2));
    return;
  }
  auto colon = text.rfind(':');
  if (colon == std::string::npos || text.find(':') != colon) {
    host = text;
    return;
  }
  host = text.substr(0, colon);
  port = number(text.substr(colon + 1));
}

}  // namespace

void raise_invalid_operation(const std::string& why) {
  quill::invalid_operation e;
  e.why = why;
  e.code = 1;
  throw e;
}

std::int32_t concurrency_base() {
  std::int32_t n = static_cast<std::int32_t>(std::thread::hardware_concurrency());
  tessel::windows::registry key(tessel::windows::registry::read_only);
  if (key.open(settings_key)) {
    auto& v = key[L"HardwareConcurrency"];
    if (v.exists() && v.to_dword() != 0) n = static_cast<std::int32_t>(v.to_dword());
  }
  return n;
}

server_service_handler::server_service_handler(bool start, std::int32_t controller_port)
    : client_service_proxy_handler(controller_port) {
  // A new run of the service: the jobs retry their peers again.
  server_job::stop_retry_waits(false);
  apache::thrift::transport::TCurlClient::bound_exchanges(0);
  register_protection_kinds();
  register_writing_kinds();
  register_recovery_kind();
  if (!start) return;
  throttling.start();
  using namespace boost::posix_time;
  ptime first = tessel::universal_time_now() + minutes(1);
  auto every = [](time_duration d) { return std::make_shared<tessel::interval_trigger>(d, 0, ptime(), ptime(), ptime()); };
  scheduler.schedule_job(std::make_shared<time_sync_job>(),
                         std::vector<std::shared_ptr<tessel::trigger>>{
                             std::make_shared<tessel::interval_trigger>(minutes(1), 10, first, ptime(), ptime()),
                             std::make_shared<tessel::interval_trigger>(hours(24), 0, first, ptime(), ptime())});
  auto resume = std::make_shared<slot_job>(L"scheduler_job");
  resume->started.connect([this](auto&&...) { resume_jobs(); });
  scheduler.schedule_job(resume, every(seconds(60)));
  auto removing = std::make_shared<slot_job>(L"removing_job");
  removing->started.connect([this](auto&&...) { process_removals(); });
  scheduler.schedule_job(removing, every(seconds(15)));
  // The controller relay's idle connections.
  auto releasing = std::make_shared<slot_job>(L"release_job");
  releasing->started.connect([this](auto&&...) { release(); });
  scheduler.schedule_job(releasing, every(seconds(60)));
  // The stored jobs are loaded before the handler answers anything: a call
  // that came in while they were loaded would be told a stored job is not
  // there.
  load_jobs();
  std::int32_t n = concurrency_base();
  trace_log(-1, L"boost::thread::hardware_concurrency : %d", n);
  scheduler.set_max_running_jobs(static_cast<std::int32_t>(4 * static_cast<std::int64_t>(n) + 1));
  scheduler.run();
}

server_service_handler::~server_service_handler() = default;

void server_service_handler::get_service_info(quill::service_info& _return) {
  _return.id = own_service_id;
  _return.version = tessel::format("%d.%d.%d.%d", 10, 1, 131, 0);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(platform::current_clock().utc_now().time_since_epoch());
  if (now.count() < 0) throw std::runtime_error("could not convert calendar time to UTC time");
  _return.timestamp = now.count();
  _return.__isset.timestamp = true;
  _return.path = tessel::to_utf8(tessel::windows::get_module_folder());
  _return.data_path = tessel::to_utf8(tessel::windows::get_environment_variable(L"DAVROOT"));
  _return.os_type = quill::os_type_t::WINDOWS_OS;
  _return.__isset.os_type = true;
  _return.uptime = static_cast<std::int64_t>((platform::current_clock().tick_ms() - start_tick) / 1000);
  _return.__isset.uptime = true;
}

bool server_service_handler::has_job(const std::wstring& key) {
  tessel::windows::auto_lock g(jobs_lock);
  return jobs.count(key) != 0;
}

bool server_service_handler::is_removing(const std::wstring& key) {
  tessel::windows::auto_lock g(jobs_lock);
  return removing_jobs.count(key) != 0;
}

// ---- Job keys and details ----

std::wstring server_service_handler::get_job_file_name(const std::string& job_id, std::int32_t type) {
  // An id that is no GUID names no job: its key is the id as written, which
  // no registered job has, so the call answers as for any unknown job.
  std::wstring key;
  try {
    key = tessel::from_utf8(server_job_factory::normalise_id(job_id));
  } catch (const tessel::guid_::exception&) {
    key = tessel::from_utf8(job_id);
  }
  switch (type) {
    case 1: case 2: case 3: case 7: case 8: case 9: case 11: return key + L".prt";
    case 4: return key + L".wrt";
    case 5: return key + L".prv";
    case 6: return key + L".cas";
    case 10: return key + L".scr";
    default: return key;
  }
}

quill::create_job_detail server_service_handler::fill_create_detail(const quill::create_job_detail& detail,
                                                                    const ptime& time) {
  quill::create_job_detail d = detail;
  if (is_reading_type(d.type) && !d.triggers.empty() && d.triggers.front().start.empty())
    d.triggers.front().start = boost::posix_time::to_simple_string(time);
  if (pulling_mode) {
    tessel::windows::registry key(tessel::windows::registry::read_only);
    if (key.open(settings_key)) {
      auto& addr = key[L"MgmtAddr"];
      if (addr.exists() && addr.is_string()) {
        std::string host;
        std::int32_t port = d.port;
        split_management_address(tessel::to_utf8(std::wstring(addr)), host, port);
        if (!host.empty()) {
          d.management = {host};
          d.port = port;
        }
      }
    }
  }
  return d;
}

// ---- The job calls ----

void server_service_handler::connect_signals(const std::shared_ptr<server_job>& job) {
  job->started.connect([this](auto&&...) { on_job_signal(); });
  job->finished.connect([this](auto&&...) { on_job_signal(); });
}

std::shared_ptr<server_job> server_service_handler::find_job(const std::string& job_id, std::int32_t type,
                                                            bool refuse_removing, std::wstring& key) {
  key = get_job_file_name(job_id, type);
  auto it = jobs.find(key);
  if (it == jobs.end() || (refuse_removing && removing_jobs.count(key))) raise_not_found(key);
  return it->second;
}

void server_service_handler::create_job(quill::job_detail& _return, const std::string& job_id,
                                        const quill::create_job_detail& create_job) {
  tessel::windows::auto_lock g(jobs_lock);
  if (create_job.triggers.empty()) raise_invalid_operation("Invalid schedule configurations.");
  ptime now = now_seconds();
  quill::create_job_detail detail = fill_create_detail(create_job, now);
  std::shared_ptr<server_job> job;
  try {
    job = server_job::create(this, job_id, detail);
  } catch (const tessel::guid_::exception&) {
    raise_invalid_operation("Job creation failed due to invalid job ID.");
  }
  if (!job) raise_invalid_operation("Job creation failed.");
  std::wstring key = get_job_file_name(job_id, detail.type);
  if (jobs.count(key)) {
    trace_log(4, L"Duplicated Job '%s'", key.c_str());
    return;
  }
  connect_signals(job);
  // A job that is not stored would vanish at the next start: refuse it.
  if (!job->save()) raise_invalid_operation("Job creation failed: the job configuration could not be stored.");
  job->get_job_detail(_return, now_seconds());
  scheduler.schedule_job(job, job->get_triggers());
  jobs[key] = job;
}

void server_service_handler::create_job(const std::string& job_id, const quill::create_job_detail& detail) {
  quill::job_detail ignored;
  create_job(ignored, job_id, detail);
}

void server_service_handler::get_job(quill::job_detail& _return, const std::string& job_id,
                                     const quill::job_type::type type) {
  tessel::windows::auto_lock g(jobs_lock);
  std::wstring key;
  auto job = find_job(job_id, type, false, key);
  job->get_job_detail(_return, boost::posix_time::time_from_string("2009-02-23 15:30:0.000"));
}

bool server_service_handler::interrupt_job(const std::string& job_id, const quill::job_type::type type) {
  tessel::windows::auto_lock g(jobs_lock);
  std::wstring key;
  auto job = find_job(job_id, type, false, key);
  if (type == 1 || type == 2 || type == 3 || type == 4 || type == 9)
    for (const auto& companion : get_scheduled_jobs(key))
      if (auto s = std::dynamic_pointer_cast<server_job>(companion)) {
        s->interrupt();
        s->cancel();
      }
  scheduler.interrupt_job(key);
  job->cancel();
  return true;
}

bool server_service_handler::resume_job(const std::string& job_id, const quill::job_type::type type) {
  tessel::windows::auto_lock g(jobs_lock);
  std::wstring key;
  auto job = find_job(job_id, type, false, key);
  if (removing_jobs.count(key)) return false;
  trace_log(-1, L"resume job %s", key.c_str());
  job->resume();
  if (type == 4 || type == 6) {
    // A job that already polls every minute is still run at once below:
    // the console resumes it when it has work for it (a snapshot to write),
    // which the next minute's run would leave waiting up to a minute.
    if (!job->has_interval_trigger(1)) job->set_trigger_interval(1);
  }
  auto with_rerun = [&] {
    auto triggers = job->get_triggers();
    triggers.push_back(std::make_shared<tessel::run_once_trigger>(epoch()));
    return triggers;
  };
  if (scheduler.is_scheduled(key)) {
    if (scheduler.is_running(key) && !job->is_cdr_triggered() && !job->reruns_when_resumed_while_running())
      return true;
    job->set_pending_rerun();
    scheduler.update_job_triggers(key, with_rerun(), ptime());
  } else {
    job->set_pending_rerun();
    scheduler.schedule_job(job, job->get_triggers());
  }
  return true;
}

bool server_service_handler::wait_until_stopped(const std::wstring& key, const std::shared_ptr<server_job>& job,
                                                bool interrupt, std::uint64_t deadline) {
  auto& clock = platform::current_clock();
  while (scheduler.is_running(key)) {
    if (clock.tick_ms() >= deadline) {
      trace_log(1, L"Job %s is still running; not waiting for it any longer.", key.c_str());
      return false;
    }
    if (interrupt && job) job->interrupt();
    clock.sleep_ms(interrupt ? 1000 : 250);
  }
  return true;
}

bool server_service_handler::reset_job(const std::string& job_id, const quill::job_type::type type) {
  std::shared_ptr<server_job> job;
  std::wstring key;
  {
    tessel::windows::auto_lock g(jobs_lock);
    job = find_job(job_id, type, true, key);
  }
  trace_log(-1, L"reset job %s", key.c_str());
  if (!wait_until_stopped(key, job, true, platform::current_clock().tick_ms() + stop_wait_ms)) return false;
  job->reset();
  return true;
}

bool server_service_handler::update_job(const std::string& job_id, const quill::create_job_detail& job) {
  tessel::windows::auto_lock g(jobs_lock);
  std::wstring key = get_job_file_name(job_id, job.type);
  auto it = jobs.find(key);
  if (it == jobs.end()) {
    trace_log(2, L"Recreate Job '%s'", key.c_str());
    quill::job_detail ignored;
    create_job(ignored, job_id, job);
    return true;
  }
  if (job.triggers.empty()) raise_invalid_operation("Invalid schedule configurations.");
  auto existing = it->second;
  ptime start = now_seconds();
  auto current = existing->get_create_detail();
  if (!current.triggers.empty() && !current.triggers.front().start.empty()) {
    try {
      ptime parsed = parse_time_text(current.triggers.front().start);
      if (!parsed.is_not_a_date_time()) start = parsed;
    } catch (const std::exception&) {
    }
  }
  existing->update_create_detail(fill_create_detail(job, start));
  auto triggers = existing->get_triggers();
  if (scheduler.is_scheduled(key))
    scheduler.update_job_triggers(key, triggers, existing->get_latest_leave_time());
  else
    scheduler.schedule_job(existing, triggers);
  return true;
}

bool server_service_handler::remove_job(const std::string& job_id, const quill::job_type::type type) {
  tessel::windows::auto_lock g(jobs_lock);
  trace_log(-1, L"remove job %s", tessel::from_utf8(job_id).c_str());
  std::wstring key = get_job_file_name(job_id, type);
  auto it = jobs.find(key);
  if (it != jobs.end()) {
    auto job = it->second;
    removing_jobs[key] = job;
    job->cancel();
    jobs.erase(it);
    save_removing_list();
  }
  return true;
}

bool server_service_handler::is_running_job(const std::string& job_id, const quill::job_type::type type) {
  tessel::windows::auto_lock g(jobs_lock);
  std::wstring key;
  auto job = find_job(job_id, type, false, key);
  if (type == 4 || type == 6) return job->has_interval_trigger(1);
  return scheduler.is_running(key);
}

// ---- Client-job calls ----
// They address the protection jobs (".prt"). The job is found under the
// handler's lock and called without it: a push takes the job's own field
// lock, which comes before the framework's locks.

std::shared_ptr<physical_reading_job> server_service_handler::find_protection_job(const std::string& job_id,
                                                                                  bool refuse_removing) {
  tessel::windows::auto_lock g(jobs_lock);
  std::wstring key;
  auto found = find_job(job_id, 1, refuse_removing, key);
  // Another kind of protection job drives no client job: nothing for it.
  auto job = std::dynamic_pointer_cast<physical_reading_job>(found);
  if (found && !job) return nullptr;
  // A client job that reports over TLS is not heard on a plain listener:
  // anyone there could move its pass forward.
  if (!job || !accepts_push(job->get_reading_detail())) raise_not_found(key);
  return job;
}

bool server_service_handler::update_client_job_detail(const std::string& job_id,
                                                      const quill::client_job_detail& detail) {
  auto job = find_protection_job(job_id, true);
  if (!job) return false;
  job->update_client_job_detail(detail);
  return true;
}

bool server_service_handler::update_client_job_processing_journal(const std::string& job_id,
                                                                  const std::string& initial_journal,
                                                                  const std::string& cdr_journal) {
  auto job = find_protection_job(job_id, true);
  return job && job->update_client_job_processing_journal(initial_journal, cdr_journal);
}

bool server_service_handler::update_client_job_complete_journal(const std::string& job_id,
                                                                const std::string& journal) {
  auto job = find_protection_job(job_id, true);
  return job && job->update_client_job_complete_journal(journal);
}

bool server_service_handler::take_checkpoint(const std::string& job_id, const std::string& comment) {
  std::shared_ptr<server_job> job;
  {
    tessel::windows::auto_lock g(jobs_lock);
    std::wstring key = get_job_file_name(job_id, 4);
    trace_log(4, L"take checkpoint %s : %S", key.c_str(), comment.c_str());
    job = find_job(job_id, 4, true, key);
  }
  // The checkpoint is taken outside the job table's lock: it may wait on
  // the console. The target writer the image intake holds for the job
  // completes the targets first; then the job takes its own checkpoint and
  // runs its command file.
  if (!image_operation_service_handler::take_checkpoint(job_id, comment)) return false;
  auto writer = std::dynamic_pointer_cast<writing_job>(job);
  if (!writer || !writer->create_checkpoint(comment)) return false;
  writer->run_command_file(true, comment);
  return true;
}

std::shared_ptr<direct_writing_job> server_service_handler::find_direct_job(const std::string& job_id) {
  return std::dynamic_pointer_cast<direct_writing_job>(get_writing_job_ptr(job_id));
}

void server_service_handler::update_checkitems_result(std::map<int8_t, std::vector<std::string>>& _return,
                                                      const std::string& id,
                                                      const std::map<int8_t, std::map<std::string, int8_t>>& results) {
  tessel::plain_trace_scope scope(L"server_service_handler::update_checkitems_result");
  std::shared_ptr<server_job> job;
  {
    tessel::windows::auto_lock g(jobs_lock);
    std::wstring key = get_job_file_name(id, 1);
    auto it = jobs.find(key);
    if (it == jobs.end()) {
      trace_log(2, L"Job '%s' was missing.", key.c_str());
      quill::invalid_operation e;
      e.code = quill::exception_code::EXCEPTION_JOB_NOT_FOUND;
      e.why = e.format = "job '" + id + "' is missing";
      throw e;
    }
    job = it->second;
  }
  if (auto p = std::dynamic_pointer_cast<physical_reading_job>(job)) _return = p->update_checkitems_result(results);
}

std::shared_ptr<server_job> server_service_handler::get_writing_job_ptr(const std::string& job_id) {
  tessel::plain_trace_scope scope(L"server_service_handler::get_writing_job_ptr");
  tessel::windows::auto_lock g(jobs_lock);
  try {
    auto it = jobs.find(get_job_file_name(job_id, 4));
    return it == jobs.end() ? nullptr : it->second;
  } catch (const std::exception&) {
    // No writing kind on this server, or an id that is no GUID.
    return nullptr;
  }
}

void server_service_handler::get_client_job_create_detail(quill::create_client_job& _return,
                                                          const std::string& job_id) {
  auto job = find_protection_job(job_id, false);
  _return = job ? job->get_client_job_create_detail() : quill::create_client_job();
}

// ---- What the jobs ask of their owner ----

std::string server_service_handler::get_machine_id() {
  std::string id;
  get_machine_id(id);
  return id;
}

std::shared_ptr<management_link> server_service_handler::get_management_link(
    const std::string& key, const std::string& host, const quill::create_job_detail& detail) {
  tessel::windows::auto_lock g(jobs_lock);
  ptime expiry = tessel::universal_time_now() + boost::posix_time::seconds(30);
  auto& entry = mgmt_ops[key];
  if (!entry.link)
    entry.link = std::make_shared<mgmt_op_link>(std::make_shared<cloud::quill::mgmt_op>(detail.management, host, detail.port));
  entry.expiry = expiry;
  return entry.link;
}

void server_service_handler::update_scheduled_triggers(server_job& job) {
  if (scheduler.is_scheduled(job.get_id()))
    scheduler.update_job_triggers(job.get_id(), job.get_triggers(), job.get_latest_leave_time());
}

std::vector<std::shared_ptr<tessel::job>> server_service_handler::get_scheduled_jobs(const std::wstring& group) {
  return scheduler.get_jobs_by_owner(group);
}

bool server_service_handler::clock_set_by_time_sync() { return time_synced_by_ntp; }

bool server_service_handler::is_pulling_mode() { return pulling_mode; }

// ---- Shutdown ----

void server_service_handler::interrupt_all_jobs() {
  tessel::windows::auto_lock g(jobs_lock);
  for (auto& [key, job] : jobs) job->interrupt();
}

void server_service_handler::terminate() {
  // From here on no run starts: a run this stop interrupts is not started
  // again by a trigger that came due meanwhile (a resume, a rerun).
  scheduler.stop_starting_runs();
  // No job waits any longer for a peer that does not answer: neither
  // between attempts nor, past a few seconds, for a reply under way.
  server_job::stop_retry_waits(true);
  apache::thrift::transport::TCurlClient::bound_exchanges(stop_reply_wait_ms);
  image_operation_service_handler::terminate();
  interrupt_all_jobs();
  std::vector<std::wstring> keys;
  {
    tessel::windows::auto_lock g(jobs_lock);
    for (auto& [key, job] : jobs) keys.push_back(key);
  }
  // Within the time a service is given to stop: a job still running then
  // ends with the process, as after a kill, from which its files recover.
  const std::uint64_t deadline = platform::current_clock().tick_ms() + std::min(stop_wait_ms, terminate_wait_ms);
  for (const auto& key : keys) wait_until_stopped(key, nullptr, false, deadline);
  tessel::windows::auto_lock g(jobs_lock);
  mgmt_ops.clear();
}

// ---- Housekeeping ----

void server_service_handler::on_job_signal() { tessel::windows::auto_lock g(jobs_lock); }

void server_service_handler::save_removing_list() {
  tessel::windows::auto_lock g(jobs_lock);
  try {
    boost::property_tree::ptree tree, list;
    for (const auto& [key, job] : removing_jobs) {
      boost::property_tree::ptree item;
      item.put_value(tessel::to_utf8(key));
      list.push_back({"", item});
    }
    tree.add_child("removing_job", list);
    std::ostringstream text;
    boost::property_tree::write_json(text, tree, true);
    std::error_code ec;
    std::filesystem::create_directories(platform::host_path(jobs_folder()), ec);
    platform::replace_options options;
    options.permissions = 0600;
    if (!platform::replace_file_contents(platform::host_path(jobs_folder()) / "removing", text.str(), options))
      trace_log(1, L"can't output config info. %S", "the removing list could not be replaced");
  } catch (const std::exception& e) {
    trace_log(1, L"can't output config info. %S", e.what());
  }
}

void server_service_handler::load_removing_list() {
  tessel::windows::auto_lock g(jobs_lock);
  auto path = platform::host_path(jobs_folder()) / "removing";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  try {
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(path.string(), tree);
    for (const auto& item : tree.get_child("removing_job"))
      removing_jobs.emplace(tessel::from_utf8(item.second.get_value<std::string>()), nullptr);
  } catch (const std::exception& e) {
    trace_log(1, L"can't read config info. %S", e.what());
  }
}

void server_service_handler::load_jobs() {
  tessel::windows::auto_lock g(jobs_lock);
  load_removing_list();
  std::error_code ec;
  auto folder = platform::host_path(jobs_folder());
  if (!std::filesystem::is_directory(folder, ec)) return;
  // Job and status files half replaced by a killed process.
  platform::remove_stale_temporaries_once(folder);
  ptime now = tessel::universal_time_now();
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    std::string ext = entry.path().extension().string();
    if (ext != ".prt" && ext != ".wrt" && ext != ".prv" && ext != ".cas" && ext != ".scr") continue;
    std::wstring path = platform::wide_name(entry.path());
    auto job = server_job::load(this, path, path + L".status");
    if (!job) continue;
    const std::wstring& key = job->get_id();
    if (removing_jobs.count(key)) {
      removing_jobs[key] = job;
      continue;
    }
    if (jobs.count(key)) continue;
    connect_signals(job);
    auto triggers = job->get_triggers();
    scheduler.schedule_job(job, triggers);
    scheduler.update_job_triggers(key, triggers, now);
    jobs[key] = job;
  }
  load_monitor_jobs(folder);
}

void server_service_handler::load_monitor_jobs(const std::filesystem::path& folder) {
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    if (entry.is_regular_file(ec) && entry.path().extension() == ".mjob") files.push_back(entry.path());
  if (files.empty()) return;
  std::lock_guard g(monitor_lock);
  // The jobs need the database from their first run on.
  std::shared_ptr<common::monitor_db> db;
  try {
    db = open_monitor_database();
  } catch (const cloud::quill::invalid_operation& e) {
    trace_log(1, L"%S", e.why.c_str());
    return;  // the files stay for the next start
  }
  for (const auto& file : files) {
    auto job = common::monitor_job::load(file, db);
    if (!job || scheduler.is_scheduled(job->get_id())) continue;
    scheduler.schedule_job(job, job->get_trigger());
  }
}

void server_service_handler::resume_jobs() {
  std::map<std::wstring, std::shared_ptr<server_job>> copy;
  {
    tessel::windows::auto_lock g(jobs_lock);
    copy = jobs;
  }
  for (const auto& [key, job] : copy) {
    if (scheduler.is_running(key)) continue;
    std::int32_t type = job->get_create_detail().type;
    if (is_reading_type(type)) {
      if (!job->may_be_resumed()) continue;
      auto resuming = std::make_shared<resuming_job>(scheduler, job);
      if (scheduler.is_scheduled(resuming->get_id()) || scheduler.is_pending(resuming->get_id())) continue;
      scheduler.schedule_job(resuming, std::make_shared<tessel::run_once_trigger>(epoch()));
    } else if (type == 5 && job->need_to_be_resumed()) {
      request_rerun(scheduler, *job);
    } else if (type == quill::job_type::writing_job || type == quill::job_type::cascading_job) {
      job->check_alive_when_due();
    }
  }
}

void server_service_handler::process_removals() {
  std::map<std::wstring, std::shared_ptr<server_job>> copy;
  {
    tessel::windows::auto_lock g(jobs_lock);
    copy = removing_jobs;
  }
  for (const auto& [key, job] : copy) {
    try {
      if (job) {
        // The scheduler may hold a newer job under the same key (created
        // again after this removal): that one is left alone.
        bool scheduled = scheduler.get_job(key) == job;
        if (scheduled) scheduler.interrupt_job(key);
        job->cancel();
        if (!job->prepare_for_job_removing()) continue;
        job->remove();
        // A run that holds the job removes it itself when it ends.
        if (scheduled) scheduler.remove_job(key);
        // Until its files are gone the job stays in the list, so that a
        // restart does not load it again: a later pass asks again.
        if (!job->files_removed()) continue;
      }
      tessel::windows::auto_lock g(jobs_lock);
      removing_jobs.erase(key);
      save_removing_list();
    } catch (const std::exception& e) {
      // Left in the list: the next pass tries again.
      trace_log(1, L"Cannot remove job %s: %S", key.c_str(), e.what());
    }
  }
  tessel::windows::auto_lock g(jobs_lock);
  ptime now = tessel::universal_time_now();
  for (auto it = mgmt_ops.begin(); it != mgmt_ops.end();) {
    bool used = false;
    for (const auto& [key, job] : jobs) used = used || job->get_group() == it->first;
    if (!used && it->second.expiry < now)
      it = mgmt_ops.erase(it);
    else
      ++it;
  }
}

}  // namespace server
