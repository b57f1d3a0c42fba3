// The monitoring calls of the server handler and the relay of a client's
// monitoring results to the console.
#include <thrift/transport/TTransportException.h>

#include <filesystem>

#include "common/connections/service_op.hpp"
#include "common/jobs/monitor_job.hpp"
#include "common_service.h"
#include "platform/clock.hpp"
#include "platform/process_env.hpp"
#include "server/jobs/management_link.hpp"
#include "server/program/server_service_handler.hpp"

#include "platform/clock.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/environment.hpp"

namespace server {

namespace fs = std::filesystem;
namespace quill = cloud::quill;
using apache::thrift::transport::TTransportException;
using tessel::trace_log;

namespace {

fs::path monitor_db_path() { return platform::program_folder() / "db" / "monitor.db"; }

[[noreturn]] void refuse(const std::string& why, std::int32_t code = 1) {
  quill::invalid_operation e;
  e.why = why;
  e.format = why;
  e.code = static_cast<quill::exception_code::type>(code);
  e.__isset.format = true;
  throw e;
}

}  // namespace

bool server_service_handler::call_management(const std::string& id, const std::vector<std::string>& managemet,
                                             std::int32_t port, const char* name,
                                             const std::function<bool(quill::management_serviceIf&)>& call) {
  quill::create_job_detail detail;
  detail.management = managemet;
  detail.port = port;
  auto link = get_management_link(id, std::string(), detail);
  const char* const unreachable = "Cannot connect the management server.";
  if (!link) throw TTransportException(TTransportException::NOT_OPEN, unreachable);
  std::lock_guard g(*link);
  for (int attempt = 1;; ++attempt) {
    if (!link->open()) throw TTransportException(TTransportException::NOT_OPEN, unreachable);
    try {
      return call(link->client());
    } catch (const TTransportException&) {
      link->disconnect();
      // One more try, a second later, after a transport failure; then the
      // caller learns it.
      if (attempt >= 2) throw;
      platform::current_clock().sleep_ms(1000);
    } catch (const quill::invalid_operation& e) {
      trace_log(1, L"%S: %S", name, e.why.c_str());
      return false;
    }
  }
}

std::shared_ptr<common::monitor_db> server_service_handler::monitor_database() {
  std::lock_guard g(monitor_lock);
  return monitor_db;
}

std::shared_ptr<common::monitor_db> server_service_handler::open_monitor_database() {
  if (monitor_db) return monitor_db;
  if (tessel::windows::is_winpe()) {
    monitor_db = common::monitor_db::open(":memory:");
  } else {
    std::error_code ec;
    fs::create_directories(monitor_db_path().parent_path(), ec);
    if (ec) refuse("The folder of the monitoring database cannot be made: " + ec.message());
    monitor_db = common::monitor_db::open(monitor_db_path().string());
  }
  if (!monitor_db) refuse("The monitoring database cannot be opened.");
  return monitor_db;
}

bool server_service_handler::is_monitor_job(const std::wstring& key) {
  return static_cast<bool>(std::dynamic_pointer_cast<common::monitor_job>(scheduler.get_job(key)));
}

void server_service_handler::start_monitor(const quill::monitor_settings& monitor) {
  trace_log(6, L"%s - Entered.", L"server_service_handler::start_monitor");
  if (monitor.__isset.extra && monitor.extra.__isset.client && !monitor.extra.client.addr.empty()) {
    for (const auto& host : monitor.extra.client.addr) {
      quill::thrift_connect<quill::common_serviceClient> connection(source_port, host);
      if (!connection.open()) continue;
      connection.client()->start_monitor(monitor);
      trace_log(6, L"%s - Exit.", L"server_service_handler::start_monitor");
      return;
    }
    refuse("Client service is not ready", quill::exception_code::EXCEPTION_CONNECTION_FAILED);
  }
  if (!common::is_job_file_name(monitor.id)) refuse("The monitoring id \"" + monitor.id + "\" cannot name a job file.");
  const std::wstring key = tessel::from_utf8(monitor.id);
  std::lock_guard g(monitor_lock);
  // Any job of that key: a second monitoring, or a job of another kind
  // that must not be touched.
  if (scheduler.is_scheduled(key)) {
    trace_log(6, L"%s - Exit.", L"server_service_handler::start_monitor");
    return;
  }
  auto job = std::make_shared<common::monitor_job>(monitor, open_monitor_database());
  if (!job->save_config()) refuse("The monitoring job \"" + monitor.id + "\" cannot be saved.");
  scheduler.schedule_job(job, job->get_trigger());
  trace_log(6, L"%s - Exit.", L"server_service_handler::start_monitor");
}

void server_service_handler::stop_monitor(const std::string& id) {
  trace_log(6, L"%s - Entered.", L"server_service_handler::stop_monitor");
  const std::wstring key = tessel::from_utf8(id);
  std::lock_guard g(monitor_lock);
  if (is_monitor_job(key)) {
    scheduler.interrupt_job(key);
    scheduler.remove_job(key);
    // The database is shared: it goes with the last monitoring job.
    bool others = false;
    for (auto& j : scheduler.get_jobs_by_owner(L"00000000-0000-0000-0000-000000000000"))
      if (j->get_id() != key && std::dynamic_pointer_cast<common::monitor_job>(j)) others = true;
    if (!others && monitor_db) {
      monitor_db.reset();
      if (!tessel::windows::is_winpe()) {
        std::error_code ec;
        fs::remove(monitor_db_path(), ec);
        if (ec) throw fs::filesystem_error("The monitoring database cannot be deleted", monitor_db_path(), ec);
      }
    }
  }
  trace_log(6, L"%s - Exit.", L"server_service_handler::stop_monitor");
}

bool server_service_handler::is_monitor_running(const std::string& id) {
  return is_monitor_job(tessel::from_utf8(id));
}

void server_service_handler::get_monitor_data(common::monitor_samples& _return, const int64_t start,
                                              const int64_t duration) {
  if (auto db = monitor_database()) _return = db->get_data(start, duration);
}

bool server_service_handler::update_monitor_results(const std::string& id, const std::vector<std::string>& managemet,
                                                    const int32_t port, const int64_t update_time,
                                                    const common::monitor_samples& results) {
  return call_management(id, managemet, port, "update_monitor_results",
                         [&](auto& console) { return console.update_monitor_results(id, update_time, results); });
}

}  // namespace server
