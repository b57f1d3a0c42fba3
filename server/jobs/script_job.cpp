#include "server/jobs/script_job.hpp"

#include <boost/thread/locks.hpp>
#include <filesystem>

#include "platform/clock.hpp"
#include "server/jobs/job_factory.hpp"
#include "server/jobs/script_fetch.hpp"
#include "server/jobs/time_text.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/files.hpp"
#include "platform/host_path.hpp"

namespace server {

namespace fs = std::filesystem;
namespace quill = cloud::quill;
using boost::posix_time::ptime;
using tessel::windows::auto_lock;

void register_script_job_kind() {
  server_job_factory::register_kind(
      quill::job_type::script_job, L".scr",
      [](job_owner* owner, const std::string& id, const quill::create_job_detail& detail) {
        return std::make_shared<script_job>(owner, id, detail);
      },
      &server_job_ex<quill::script_job_create_detail>::dump);
}

script_job::script_job(job_owner* owner, const std::string& job_id, const quill::create_job_detail& detail)
    : server_job_ex(owner, job_id, detail, L".scr"), script_archive(config_path + L".arch") {}

script_job::~script_job() { stop_status_updater(); }

std::string script_job::get_output() const {
  std::lock_guard g(output_lock);
  return output;
}

void script_job::remove_snapshost_image() { refresh_create_detail(); }

bool script_job::save() { return prepare(); }

bool script_job::save_job_status() {
  boost::property_tree::ptree tree;
  tree.put("output", get_output());
  return save_status(tree);
}

bool script_job::load_job_status(const std::wstring& path) {
  boost::property_tree::ptree tree;
  if (!load_status(path, tree)) return false;
  std::string text = tree.get<std::string>("output");
  std::lock_guard g(output_lock);
  output = text;
  return true;
}

void script_job::get_job_detail(quill::job_detail& detail, const ptime& since) {
  tessel::plain_trace_scope scope(L"script_job::get_job_detail");
  auto_lock l(message_lock);
  quill::script_job_detail s;
  std::int32_t st = state;
  s.id = server_job_id;
  s.state = static_cast<quill::job_state::type>(st & ~error_bit);
  s.created_time = time_text(get_created_time());
  s.updated_time = time_text(tessel::universal_time_now());
  s.histories = get_histories(since);
  s.output = get_output();
  s.is_error = (st & error_bit) != 0;
  detail.__set_s(s);
}

void script_job::remove() {
  interrupted = true;
  removing = true;
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Removing job : %s", get_id());
  boost::unique_lock<boost::recursive_mutex> lk(run_lock, boost::try_to_lock);
  if (!lk.owns_lock()) return;
  remove_all_side_files();
  fs::remove(platform::host_path(script_archive));
  removed_files = true;
}

bool script_job::refresh_create_detail() {
  auto link = get_mgmt_op();
  if (!link) return false;
  bool missing = false;
  {
    std::unique_lock<management_link> lk(*link);
    for (int attempt = 0; attempt < 4 && !canceled; ++attempt) {
      // 5 seconds between two attempts; none after the last.
      if (attempt > 0) {
        platform::current_clock().sleep_ms(5000);
        if (canceled) break;
      }
      try {
        const bool connected = link->open() && link->connect();
        {
          // The console's address this attempt tried, reached or not.
          std::lock_guard g(member_lock);
          mgmt_addr = link->get_host();
        }
        if (connected) {
          quill::script_job_create_detail d;
          link->client().get_script_job_create_detail(d, machine_id, server_job_id);
          std::lock_guard g(detail_lock);
          kind_detail = d;
          return true;
        }
      } catch (const quill::job_not_found&) {
        missing = true;
        break;
      } catch (const apache::thrift::TException& e) {
        trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Exceptioin: %s", tessel::from_utf8(e.what()));
        link->disconnect();
      }
    }
  }
  if (missing) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Job %s was missing and will be removed later.",
                      tessel::from_utf8(server_job_id));
    if (owner) {
      try {
        owner->remove_job(server_job_id, quill::job_type::script_job);
      } catch (const std::exception& e) {
        trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s : %s", tessel::from_utf8(server_job_id), tessel::from_utf8(e.what()));
      }
    }
  }
  return false;
}

bool script_job::prepare() {
  std::error_code ec;
  quill::script_job_create_detail d;
  {
    std::lock_guard g(detail_lock);
    d = kind_detail;
  }
  if (!fs::exists(platform::host_path(script_archive), ec)) scripts::download_first(d.scripts, script_archive, L"script");
  return save_config(d);
}

script_job::run_result script_job::run_script() {
  // The script runs for as long as it takes; what it says is its outcome,
  // its exit code is not looked at.
  scripts::run_outcome outcome = scripts::run_archive(script_archive, true);
  if (outcome.result == run_result::not_run) return outcome.result;
  {
    std::lock_guard g(output_lock);
    output = tessel::to_utf8(outcome.output);
  }
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Script return (%s)", outcome.output);
  return run_result::succeeded;
}

void script_job::execute() {
  tessel::plain_trace_scope scope(L"script_job::execute");
  std::int32_t st = state;
  if ((st & quill::job_state::job_state_finished) || (st & error_bit) || is_stopped()) {
    if (!removing) refresh_create_detail();
    return;
  }
  start_status_updater();
  state &= ~error_bit;
  initialized = refresh_create_detail();
  prepare();
  if (state == quill::job_state::job_state_none) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Initializing a script job (%s).", tessel::from_utf8(server_job_id));
    record_message(0, "Initializing script process.");
  } else {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Re-initializing a script job (%s).", tessel::from_utf8(server_job_id));
  }
  if (initialized) {
    try {
      {
        std::lock_guard g(member_lock);
        latest_leave_time = ptime();
        latest_enter_time = tessel::universal_time_now();
      }
      state = quill::job_state::job_state_initialed;
      save_job_status();
      run_result r = run_script();
      if (r == run_result::not_run) {
        record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Invalid process specifications.");
        save_job_status();
      }
      state = quill::job_state::job_state_finished;
      save_job_status();
      update();
    } catch (const std::exception& e) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s : %s", tessel::from_utf8(server_job_id), tessel::from_utf8(e.what()));
    } catch (...) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s : %s", tessel::from_utf8(server_job_id), L"Unknown exception");
    }
  } else {
    record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Unable to retrieve script process details from management server.");
    state |= error_bit;
    save_job_status();
  }
  if (interrupted) record_message(tessel::TRACE_LOG_LEVEL_WARNING, "Provisioning process aborted.");
  {
    std::lock_guard g(member_lock);
    latest_leave_time = tessel::universal_time_now();
  }
  save_job_status();
  update();
  stop_status_updater();
}

}  // namespace server
