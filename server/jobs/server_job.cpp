#include "server/jobs/server_job.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/thread/locks.hpp>
#include <filesystem>
#include <fstream>

#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "platform/file_system.hpp"
#include "platform/process_env.hpp"
#include "platform/system_time.hpp"
#include "server/jobs/job_factory.hpp"
#include "server/jobs/job_files.hpp"
#include "server/jobs/regular_trigger.hpp"
#include "server/jobs/time_text.hpp"
#include "tessel/common/guid.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/registry.hpp"
#include "platform/host_path.hpp"

namespace server {

namespace fs = std::filesystem;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using tessel::windows::auto_lock;

namespace {

// The side files of a job file, in the order they are deleted.
const char* const side_suffixes[] = {"", ".tmp", ".config", ".zip", ".backup", ".new", ".db", ".cmd", ".sh", ".list"};


}  // namespace

std::wstring jobs_folder() {
  fs::path folder = platform::program_folder() / "jobs";
  // Job files may carry protected credentials: the folder is the owner's.
  // No job without its folder: a failure raises.
  if (int e = platform::make_owner_folder(folder)) throw std::system_error(e, std::generic_category(), folder.string());
  return platform::wide_name(folder);
}

// ---------------------------------------------------------------------------
// Construction and identity

server_job::server_job(job_owner* owner, const std::string& job_id, const cloud::quill::create_job_detail& detail,
                       const std::wstring& extension)
    : removeable_job(tessel::from_utf8(job_id) + extension, tessel::from_utf8(detail.group)),
      server_job_id(job_id),
      create_detail(detail),
      owner(owner) {
  tessel::plain_trace_scope scope(L"server_job::server_job");
  created_time = tessel::universal_time_now();
  unsigned n = std::thread::hardware_concurrency();
  concurrency = n == 0 ? 1 : n;

  fs::path folder = platform::host_path(jobs_folder());
  config_path = platform::wide_name(folder / platform::host_path(get_id()));
  status_path = config_path + L".status";

  if (machine_id.empty() && owner) machine_id = owner->get_machine_id();

  // The file system that holds the status file, for flush_volume.
  std::error_code ec;
  if (fs::is_directory(folder, ec))
    volume_path = platform::wide_name(folder);
  else
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"CreateFileW(%s) with error(%d)", platform::wide_name(folder), 2);

  tessel::windows::registry key(tessel::windows::registry::read_only);
  if (key.open(L"Software\\Orvane")) {
    auto& value = key[L"HardwareConcurrency"];
    if (value.exists() && value.to_dword() != 0) concurrency = value.to_dword();
  }
}

server_job::~server_job() {
  // A status updater that still runs uses this object: stop and join it.
  stop_flag = true;
  {
    std::lock_guard g(update_lock);
  }
  updater_condition.notify_all();
  if (updater_thread.joinable()) {
    if (updater_thread.get_id() == std::this_thread::get_id())
      updater_thread.detach();
    else
      updater_thread.join();
  }
}

std::string server_job::get_job_id() const { return server_job_id; }

std::string server_job::get_group() const {
  std::lock_guard g(member_lock);
  return create_detail.group.empty() ? server_job_id : create_detail.group;
}

ptime server_job::get_latest_leave_time() const {
  std::lock_guard g(member_lock);
  return latest_leave_time;
}

ptime server_job::get_created_time() const {
  std::lock_guard g(member_lock);
  return created_time;
}

ptime server_job::get_latest_update_time() const {
  std::lock_guard g(member_lock);
  return latest_update_time;
}

cloud::quill::create_job_detail server_job::get_create_detail() const {
  std::lock_guard g(member_lock);
  return create_detail;
}

std::vector<std::shared_ptr<tessel::trigger>> server_job::get_triggers() {
  tessel::plain_trace_scope scope(L"server_job::get_triggers");
  std::lock_guard g(member_lock);
  ptime origin;
  if (!create_detail.triggers.empty() && !create_detail.triggers.front().start.empty()) {
    try {
      origin = boost::posix_time::time_from_string(create_detail.triggers.front().start);
    } catch (const std::exception&) {
      origin = ptime();
    }
  }
  if (origin.is_not_a_date_time()) origin = tessel::universal_time_now();
  return {std::make_shared<regular_trigger>(origin, latest_leave_time, latest_enter_time, create_detail.triggers)};
}

bool server_job::is_run_once_triggered() {
  auto t = get_current_trigger();
  return t && t->get_type_name() == L"run_once_trigger";
}

bool server_job::is_stopped() const { return canceled || interrupted; }

void server_job::set_pending_rerun() { pending_rerun = true; }

bool server_job::may_be_resumed() { return pending_rerun || will_be_resumed; }

bool server_job::need_to_be_resumed() { return pending_rerun || will_be_resumed; }

std::shared_ptr<management_link> server_job::get_mgmt_op() {
  std::lock_guard g(member_lock);
  return mgmt;
}

void server_job::set_management_link(std::shared_ptr<management_link> link) {
  std::lock_guard g(member_lock);
  mgmt = std::move(link);
}

std::vector<job_message> server_job::get_messages() {
  auto_lock l(message_lock);
  std::vector<job_message> result;
  for (const auto& m : messages) result.push_back(*m);
  return result;
}

// ---------------------------------------------------------------------------
// Lifecycle

void server_job::interrupt() {
  tessel::trace_log_at(tessel::TRACE_LOG_LEVEL_ALWAYS, __FILE__, __LINE__, L"(%s)Job interrupted.", get_id());
  if (interrupted.exchange(true)) return;
  boost::unique_lock<boost::recursive_mutex> lk(run_lock, boost::try_to_lock);
  if (lk.owns_lock()) save_job_status();
}

void server_job::resume() {
  if (!canceled && !interrupted) return;
  canceled = false;
  interrupted = false;
  boost::unique_lock<boost::recursive_mutex> lk(run_lock, boost::try_to_lock);
  if (lk.owns_lock()) save_job_status();
}

void server_job::remove() {
  interrupted = true;
  removing = true;
  boost::unique_lock<boost::recursive_mutex> lk(run_lock, boost::try_to_lock);
  if (!lk.owns_lock()) return;
  remove_all_side_files();
  removed_files = true;
}

void server_job::remove_side_files(const std::wstring& path) {
  for (const char* suffix : side_suffixes) {
    fs::path p = platform::host_path(path);
    p += suffix;
    fs::remove(p);  // a missing file is no error; any other failure raises
  }
}

void server_job::remove_all_side_files() {
  remove_side_files(config_path);
  remove_side_files(status_path);
}

void server_job::update_create_detail(const cloud::quill::create_job_detail& detail) {
  {
    std::lock_guard g(member_lock);
    create_detail = detail;
  }
  if (auto link = get_mgmt_op()) link->set_hosts(detail.management, detail.port, true);
  save();
}

void server_job::update_job_triggers() {
  if (owner) owner->update_job(server_job_id, get_create_detail());
}

// ---------------------------------------------------------------------------
// Schedule interval, console addresses, time, cascading launch

bool server_job::has_interval_trigger(std::int32_t minutes) {
  if (canceled) return false;
  std::lock_guard g(member_lock);
  for (const auto& t : create_detail.triggers)
    if (t.type == cloud::quill::trigger_type::interval && t.interval == minutes) return true;
  return false;
}

void server_job::set_trigger_interval(std::int32_t minutes) {
  {
    std::lock_guard g(member_lock);
    if (create_detail.triggers.empty()) return;
    auto& first = create_detail.triggers.front();
    if (first.type != cloud::quill::trigger_type::interval || first.interval == minutes) return;
    first.interval = minutes;
  }
  if (owner) owner->update_scheduled_triggers(*this);
}

std::string server_job::get_management_addresses() {
  if (auto link = get_mgmt_op()) return link->get_host();
  std::lock_guard g(member_lock);
  std::string joined;
  for (std::size_t i = 0; i < create_detail.management.size(); ++i) {
    if (i) joined += ";";
    joined += create_detail.management[i];
  }
  return joined;
}

void server_job::set_time_from_management(std::int64_t utc_seconds) {
  if (utc_seconds == 0) return;
  if (owner && owner->clock_set_by_time_sync()) return;
  auto& clock = platform::current_clock();
  std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.utc_now().time_since_epoch()).count();
  if (std::llabs(now - utc_seconds) < 61) return;
  auto target = std::chrono::system_clock::time_point(std::chrono::seconds(utc_seconds));
  if (!platform::set_system_time(target)) return;
  ptime t = ptime(boost::gregorian::date(1970, 1, 1)) + seconds(utc_seconds);
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Set time from mgmt. UTC time (%s)",
                    tessel::from_utf8(boost::posix_time::to_simple_string(t)));
}

void server_job::run_cascading_job(const std::string& cascading_job_id, const std::string& cascading_machine_id) {
  if (!owner) return;
  try {
    if (owner->is_running_job(cascading_job_id, cloud::quill::job_type::cascading_job)) return;
    owner->resume_job(cascading_job_id, cloud::quill::job_type::cascading_job);
  } catch (const cloud::quill::invalid_operation&) {
    cloud::quill::create_job_detail detail = get_create_detail();
    detail.group = server_job_id;
    detail.machine_id = cascading_machine_id;
    detail.type = cloud::quill::job_type::cascading_job;
    cloud::quill::job_trigger t;
    t.id = tessel::guid_::create().to_string();
    t.type = cloud::quill::trigger_type::interval;
    t.start = time_text(get_created_time());
    t.interval = 1;
    detail.triggers = {t};
    owner->create_job(cascading_job_id, detail);
  }
}

void server_job::interrupt_scheduled_jobs(const std::map<std::wstring, std::wstring>& wanted) {
  if (!owner) return;
  // The wanted ids in the form job ids take (a GUID in lower case without
  // braces); another text is compared as it stands, ignoring case.
  std::vector<std::wstring> ids;
  for (const auto& [id, machine] : wanted) {
    try {
      ids.push_back(tessel::from_utf8(server_job_factory::normalise_id(tessel::to_utf8(id))));
    } catch (const std::exception&) {
      ids.push_back(id);
    }
  }
  auto is_wanted = [&](const std::wstring& id) {
    for (const auto& w : ids)
      if (boost::iequals(w, id)) return true;
    return false;
  };
  for (const auto& scheduled : owner->get_scheduled_jobs(tessel::from_utf8(server_job_id))) {
    if (scheduled.get() == this) continue;
    auto* target = dynamic_cast<tessel::interruptable_job*>(scheduled.get());
    if (!target) continue;
    auto* sibling = dynamic_cast<server_job*>(scheduled.get());
    if (is_wanted(scheduled->get_id()) || (sibling && is_wanted(tessel::from_utf8(sibling->get_job_id())))) continue;
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"(%s) interrupts %s", get_id(), scheduled->get_id());
    target->interrupt();
  }
}

// ---------------------------------------------------------------------------
// Flushing

bool server_job::flush_file(const std::wstring& path) { return job_files::flush_file(platform::host_path(path)); }

void server_job::flush_volume() {
  if (volume_path.empty()) return;
  if (!job_files::flush_volume(platform::host_path(volume_path)))
    trace_log_located(tessel::TRACE_LOG_LEVEL_INFO, L"FlushFileBuffers() with error(%d)",
                      static_cast<int>(platform::GetLastError()));
}

}  // namespace server
