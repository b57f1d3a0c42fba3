// What a server job tells and asks the management console: its state
// reports (every 15 seconds while it runs) and the snapshot and checkpoint
// requests.
#include <thrift/TApplicationException.h>
#include <thrift/transport/TTransportException.h>

#include "platform/clock.hpp"
#include "server/jobs/server_job.hpp"
#include "server/jobs/time_text.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace server {

using apache::thrift::TException;
using apache::thrift::transport::TTransportException;
using boost::posix_time::ptime;
namespace quill = cloud::quill;

namespace {

constexpr int attempts = 4;
constexpr std::uint64_t pause_ms = 5000;

// Which state report a job type makes.
enum class report_kind { none, reading, writing, cascading, recovery, script, archive };

report_kind kind_of(std::int32_t type) {
  switch (type) {
    case quill::job_type::physical_reading_job:
    case quill::job_type::virtual_reading_job:
    case quill::job_type::offline_reading_job:
    case quill::job_type::file_reading_job:
    case quill::job_type::snapshot_reading_job:
    case quill::job_type::cloud_reading_job:
      return report_kind::reading;
    case quill::job_type::writing_job:
      return report_kind::writing;
    case quill::job_type::cascading_job:
      return report_kind::cascading;
    case quill::job_type::recovery_job:
      return report_kind::recovery;
    case quill::job_type::script_job:
      return report_kind::script;
    case quill::job_type::archive_job:
      return report_kind::archive;
    default:
      return report_kind::none;
  }
}

// The transferred bytes that a report counts.
std::uint64_t transferred_bytes(report_kind kind, const quill::job_detail& d) {
  std::uint64_t b = 0;
  if (kind == report_kind::reading)
    for (const auto& [name, p] : d.r.progress)
      b += static_cast<std::uint64_t>(p.progress) + static_cast<std::uint64_t>(p.deduped_size);
  if (kind == report_kind::writing || kind == report_kind::cascading)
    for (const auto& [name, p] : d.w.progress) b += static_cast<std::uint64_t>(p.total);
  return b;
}

// Sends the part of the detail that the kind reports.
void send_report(report_kind kind, quill::management_serviceIf& c, const std::string& machine,
                 quill::job_detail& detail, const std::string& updated, std::int32_t speed) {
  switch (kind) {
    case report_kind::reading:
      detail.r.updated_time = updated;
      detail.r.__set_speed(speed);
      c.update_reading_job_state(machine, detail.r);
      break;
    case report_kind::writing:
    case report_kind::cascading:
      detail.w.updated_time = updated;
      detail.w.__set_speed(speed);
      if (kind == report_kind::writing)
        c.update_writing_job_state(machine, detail.w);
      else
        c.update_cascading_job_state(machine, detail.w);
      break;
    case report_kind::recovery:
      detail.v.updated_time = updated;
      c.update_recovery_job_state(machine, detail.v);
      break;
    case report_kind::script:
      detail.s.updated_time = updated;
      c.update_script_job_state(machine, detail.s);
      break;
    case report_kind::archive:
      detail.a.updated_time = updated;
      c.update_archive_job_state(machine, detail.a);
      break;
    case report_kind::none:
      break;  // no report for this type; it counts as made
  }
}

}  // namespace

namespace {

std::mutex retry_lock;
std::condition_variable retry_wake;
std::atomic<bool> retries_stopped{false};

}  // namespace

void server_job::stop_retry_waits(bool stopping) {
  {
    std::lock_guard g(retry_lock);
    retries_stopped = stopping;
  }
  retry_wake.notify_all();
}

bool server_job::retry_waits_stopped() { return retries_stopped; }

bool server_job::retry_pause(std::uint64_t ms) {
  std::unique_lock lk(retry_lock);
  platform::current_clock().wait_for(lk, retry_wake, ms, [] { return retries_stopped.load(); });
  return !retries_stopped;
}

bool server_job::update() {
  std::lock_guard g(update_lock);
  return report_state();
}

void server_job::wait_while_running(std::int64_t seconds) {
  while (seconds > 0 && !is_stopped()) {
    std::int64_t step = seconds < 5 ? seconds : 5;
    if (!retry_pause(static_cast<std::uint64_t>(step) * 1000)) return;
    seconds -= step;
  }
}

bool server_job::report_state() {
  tessel::plain_trace_scope scope(L"server_job::__update");
  ptime now = tessel::universal_time_now();
  ptime last = get_latest_update_time();
  quill::job_detail detail;
  get_job_detail(detail, last);

  report_kind kind = kind_of(get_create_detail().type);
  std::uint64_t bytes = transferred_bytes(kind, detail);
  if (bytes < bytes_at_last_report) bytes_at_last_report = 0;
  std::int32_t speed = 0;
  if (!last.is_special() && last < now) {
    auto span = (now - last).total_seconds();
    if (span >= 1) speed = static_cast<std::int32_t>((bytes - bytes_at_last_report) / static_cast<std::uint64_t>(span));
  }

  auto link = get_mgmt_op();
  if (!link) return false;
  std::string updated = time_text(now);
  bool done = false;
  std::unique_lock<management_link> lk(*link);
  for (int attempt = 1; attempt <= attempts && !done && !canceled && !(attempt > 1 && retry_waits_stopped());
       ++attempt) {
    bool failed = false;
    try {
      if (!link->open() || !link->connect()) {
        failed = true;
      } else {
        send_report(kind, link->client(), machine_id, detail, updated, speed);
        {
          std::lock_guard g(member_lock);
          latest_update_time = now;
        }
        bytes_at_last_report = bytes;
        done = true;
      }
    } catch (const TTransportException& e) {
      std::int32_t delay = link->retry_after_seconds(e);
      if (delay >= 0) {
        if (attempt == attempts)
          tessel::trace_log_at(tessel::TRACE_LOG_LEVEL_ERROR, __FILE__, __LINE__, L"%s", tessel::from_utf8(e.what()));
        else if (tessel::trace_log_get_level() > 3)
          tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"%s", tessel::from_utf8(e.what()));
        wait_while_running(delay);
        continue;
      }
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"TTransportException: %s - %s", tessel::from_utf8(e.what()), get_id());
      link->disconnect();
      failed = true;
    } catch (const TException& e) {
      int level = attempt == 3 ? tessel::TRACE_LOG_LEVEL_ERROR : tessel::TRACE_LOG_LEVEL_INFO;
      if (level == tessel::TRACE_LOG_LEVEL_ERROR || tessel::trace_log_get_level() > 3)
        tessel::trace_log_at(level, __FILE__, __LINE__, L"TExceptioin: %s - %s", tessel::from_utf8(e.what()), get_id());
      failed = true;
    }
    if (failed && !retry_pause(pause_ms)) break;
  }
  return done;
}

void server_job::run_status_updater() {
  std::unique_lock lk(update_lock);
  if (stop_flag) return;
  for (;;) {
    if (is_stopped()) break;
    platform::current_clock().wait_for(lk, updater_condition, report_interval_seconds * 1000,
                                       [this] { return stop_flag.load(); });
    // Read under the lock: the report below comes after the stop was asked.
    const bool last = stop_flag;
    report_state();
    // The flush (a syncfs, slow on a busy disk) runs without the lock, so
    // that the job's own update() never waits for it. A stop asked
    // meanwhile sets the flag under the lock and is met at the next wait,
    // which returns at once for one more report.
    lk.unlock();
    flush_volume();
    lk.lock();
    if (last) break;
  }
}

void server_job::start_status_updater() {
  stop_status_updater();
  stop_flag = false;
  updater_thread = std::thread(&server_job::run_status_updater, this);
}

void server_job::stop_status_updater() {
  {
    std::lock_guard g(update_lock);
    stop_flag = true;
  }
  updater_condition.notify_all();
  if (updater_thread.joinable()) updater_thread.join();
}

// ---------------------------------------------------------------------------
// Snapshot and checkpoint requests

bool server_job::call_management(const char* name, bool stop_when_canceled, bool record_host,
                                 const std::function<bool(quill::management_serviceIf&)>& call) {
  auto link = get_mgmt_op();
  if (!link) return false;
  bool result = false;
  bool answered = false;
  std::unique_lock<management_link> lk(*link);
  for (int tries = 3; !answered && tries >= 0 && !(stop_when_canceled && canceled);) {
    if (tries < 3 && retry_waits_stopped()) break;
    bool pause = false;
    try {
      if (!link->open() || !link->connect()) {
        --tries;
        retry_pause(pause_ms);
        continue;
      }
      if (record_host) {
        std::lock_guard g(member_lock);
        mgmt_addr = link->get_host();
      }
      result = call(link->client());
      answered = true;
    } catch (const TTransportException& e) {
      std::int32_t delay = link->retry_after_seconds(e);
      if (delay >= 0) {
        if (tries == 0)
          tessel::trace_log_at(tessel::TRACE_LOG_LEVEL_ERROR, __FILE__, __LINE__, L"%s", tessel::from_utf8(e.what()));
        else if (tessel::trace_log_enabled(tessel::TRACE_LOG_LEVEL_INFO))
          tessel::trace_log_at(tessel::TRACE_LOG_LEVEL_INFO, __FILE__, __LINE__, L"%s", tessel::from_utf8(e.what()));
        wait_while_running(delay);
        --tries;
        continue;
      }
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"TTransportException: %s - %s", tessel::from_utf8(e.what()), get_id());
      link->disconnect();
      pause = true;
    } catch (const TException& e) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"TExceptioin: %s", tessel::from_utf8(e.what()));
      pause = true;
    }
    if (pause) {
      --tries;
      retry_pause(pause_ms);
    }
  }
  (void)name;
  return result;
}

bool server_job::discard_snapshot(const std::string& snapshot_id) {
  return call_management("discard_snapshots", false, false,
                         [&](quill::management_serviceIf& c) { return c.discard_snapshots(machine_id, snapshot_id); });
}

bool server_job::is_snapshot_ready(const std::string& snapshot_id) {
  std::int32_t type = get_create_detail().type;
  std::string session =
      type == quill::job_type::writing_job || type == quill::job_type::cascading_job ? machine_id : std::string();
  return call_management("check_snapshots", true, false,
                         [&](quill::management_serviceIf& c) { return c.check_snapshots(session, snapshot_id); });
}

bool server_job::take_snapshot(const std::string& snapshot_id) {
  return call_management("take_snapshots", true, false,
                         [&](quill::management_serviceIf& c) { return c.take_snapshots(machine_id, snapshot_id); });
}

bool server_job::create_checkpoint(const std::string& comment) {
  return call_management("create_checkpoint_ex", true, true, [&](quill::management_serviceIf& c) {
    return c.create_checkpoint_ex(machine_id, server_job_id, comment);
  });
}

bool server_job::create_checkpoint(const snapshot_ref& snapshot) {
  return call_management("create_checkpoint", true, false,
                         [&](quill::management_serviceIf& c) { return c.create_checkpoint(machine_id, snapshot.id); });
}

bool server_job::close_snapshot(const std::string& snapshot_id, std::int32_t type) {
  bool closed = call_management("close_snapshots", true, false, [&](quill::management_serviceIf& c) {
    return c.close_snapshots(machine_id, snapshot_id, type);
  });
  if (closed) return true;
  return discard_snapshot(snapshot_id);
}

}  // namespace server
