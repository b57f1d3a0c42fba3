#include "server/protection/job_states.hpp"
#include "server/protection/physical_reading_job.hpp"

#include <array>
#include <boost/thread/locks.hpp>
#include <filesystem>

#include "common/disk/disk_uri.hpp"
#include "platform/clock.hpp"
#include "platform/process_env.hpp"
#include "management_service.h"
#include "server/image_store/image_name.hpp"
#include "server/image_store/image_operation_service_handler.hpp"
#include "server/jobs/job_factory.hpp"
#include "server/jobs/job_records.hpp"
#include "server/jobs/time_text.hpp"
#include "tessel/common/guid.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/registry.hpp"

namespace server {

namespace quill = cloud::quill;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using tessel::windows::auto_lock;

namespace {

using namespace job_states;

bool program_folder_has(const char* name) {
  std::error_code ec;
  return std::filesystem::exists(platform::program_folder() / name, ec);
}

// Drive paths take backslashes; other paths are rooted at "/".
std::string normalise_path(std::string path) {
  if (path.size() > 1 && path[1] == ':') {
    for (auto& c : path)
      if (c == '/') c = '\\';
    return path;
  }
  if (path.empty() || path[0] != '/') path.insert(0, "/");
  return path;
}

}  // namespace

// ---------------------------------------------------------------------------
// Trigger

continues_data_replication_trigger::continues_data_replication_trigger()
    : interval_trigger(seconds(15), 0, ptime(), ptime(), ptime()) {
  type_name = type_id;
  priority = -2;
}

std::shared_ptr<tessel::trigger> continues_data_replication_trigger::clone() const {
  auto t = std::make_shared<continues_data_replication_trigger>();
  copy_state_to(*t);
  return t;
}

// ---------------------------------------------------------------------------
// Construction

physical_reading_job::physical_reading_job(job_owner* owner, const std::string& job_id,
                                           const quill::create_job_detail& detail)
    : reading_job(owner, job_id, detail, L".prt") {}

physical_reading_job::~physical_reading_job() {
  stop_status_updater();
  wake_condition.notify_all();
}

void physical_reading_job::set_client_job_op_maker(client_job_op_maker maker) {
  auto_lock l(status_lock);
  op_maker = std::move(maker);
}

source_address physical_reading_job::source() {
  source_address s;
  auto d = get_create_detail();
  auto_lock l(status_lock);
  s.addr = kind_detail.addr;
  s.management = d.management;
  s.pass_through_proxy = kind_detail.is_pass_through_proxy_mode;
  return s;
}

std::unique_ptr<client_job_op> physical_reading_job::make_client_job_op() {
  client_job_op_maker maker;
  {
    auto_lock l(status_lock);
    maker = op_maker;
  }
  auto s = source();
  s.stopped = [this] { return is_stopped(); };
  s.message = [this](std::int32_t level, const std::string& format, const std::vector<std::string>& args,
                     const std::string& why) { record_message(level, message_from_peer(format, args, why)); };
  return maker ? maker(s) : make_thrift_client_job_op(s);
}

message_format message_from_peer(const std::string& format, const std::vector<std::string>& arguments,
                                 const std::string& why) {
  if (format.empty()) return message_format(why);
  // Every "%N%" must name an argument, and every argument must be named:
  // a peer's text that does not match its arguments gives way to its why.
  std::vector<bool> used(arguments.size(), false);
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (i + 1 < format.size() && format[i + 1] == '%') {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::size_t n = 0;
    while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j])) && n < 1000)
      n = n * 10 + static_cast<std::size_t>(format[j++] - '0');
    if (j == i + 1 || j >= format.size() || format[j] != '%' || n == 0 || n > arguments.size())
      return message_format(why);
    used[n - 1] = true;
    i = j;
  }
  for (bool u : used)
    if (!u) return message_format(why);
  return message_format(format, arguments);
}

// ---------------------------------------------------------------------------
// Triggers, cancel

std::vector<std::shared_ptr<tessel::trigger>> physical_reading_job::get_triggers() {
  auto list = server_job::get_triggers();
  auto_lock l(status_lock);
  enable_cdr_trigger = continuous_data_replication;
  if (continuous_data_replication) list.push_back(std::make_shared<continues_data_replication_trigger>());
  return list;
}

bool physical_reading_job::is_cdr_run() {
  auto t = get_current_trigger();
  return t && t->get_type_name() == continues_data_replication_trigger::type_id;
}

void physical_reading_job::cancel() {
  tessel::plain_trace_scope scope(L"physical_reading_job::cancel");
  if (!(state & st_finished) && !canceled) {
    boost::unique_lock<boost::recursive_mutex> run(run_lock, boost::try_to_lock);
    if (run.owns_lock()) {
      if (auto op = make_client_job_op()) {
        std::string addr;
        {
          auto_lock l(status_lock);
          addr = priority_source_addr;
        }
        if (op->initialize(addr)) {
          std::string id;
          {
            auto_lock l(status_lock);
            priority_source_addr = addr;
            latest_connect_time = tessel::universal_time_now();
            id = client_job;
          }
          if (!id.empty()) op->interrupt_client_job(id);
        }
      }
    }
  }
  canceled = true;
  interrupted = true;
  save_kind_status();
  wake_condition.notify_all();
}

// ---------------------------------------------------------------------------
// The client's pushes and the merge

bool physical_reading_job::always_overwrite() {
  tessel::windows::registry key(tessel::windows::registry::read_only);
  if (!key.open(L"Software\\Orvane")) return false;
  auto& v = key[L"AlwaysOverwrite"];
  return v.exists() && v.is_dword() && v.to_dword() != 0;
}

void physical_reading_job::merge_client_status(const quill::client_job_detail& detail) {
  bool overwrite = always_overwrite();
  auto_lock l(status_lock);
  client_update_time = tessel::universal_time_now();
  client_error = false;
  source_unresponsive = false;
  client_previous_update_time = detail.updated_time;
  client_state = detail.state;
  client_error = detail.is_error;
  os = detail.os_type;
  cdp = detail.is_cdp;
  boot.clear();
  system_disks.clear();
  merge_client_messages(detail.histories, client_time_diff);
  for (auto& [id, disk] : progress) {
    if (!detail.boot_disk.empty() && disk->uri == detail.boot_disk) boot = id;
    for (const auto& s : detail.system_disks)
      if (s == disk->uri) system_disks.push_back(id);
    quill::client_progress entry;
    if (auto it = detail.progress.find(disk->uri); it != detail.progress.end()) entry = it->second;
    disk->size = static_cast<std::uint64_t>(entry.size);
    if (!overwrite && disk->offset > static_cast<std::uint64_t>(entry.offset)) {
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING, L"Client Job (%s) status cannot be merged.",
                        tessel::from_utf8(server_job_id));
      continue;
    }
    disk->offset = static_cast<std::uint64_t>(entry.offset);
    disk->progress = static_cast<std::uint64_t>(entry.progress);
    disk->backup = static_cast<std::uint64_t>(entry.backup_size);
    disk->deduplication = static_cast<std::uint64_t>(entry.deduplication);
    disk->cdr = entry.cdr_blocks;
    std::lock_guard g(disk->lock);
    disk->completeds = entry.completed_blocks;
    disk->checksums = entry.checksum_blocks;
  }
}

void physical_reading_job::update_client_job_detail(const quill::client_job_detail& detail) {
  auto_lock l(status_lock);
  client_pushed = true;
  merge_client_status(detail);
  if (canceled) throw quill::job_was_canceled();
}

bool physical_reading_job::update_client_job_processing_journal(const std::string& initial,
                                                                const std::string& cdr) {
  auto_lock l(status_lock);
  initial_journals = initial;
  cdr_journals = cdr;
  return true;
}

bool physical_reading_job::update_client_job_complete_journal(const std::string& journals) {
  auto_lock l(status_lock);
  initial_journals.clear();
  cdr_journals.clear();
  previous_journals = journals;
  return true;
}

quill::create_client_job physical_reading_job::get_client_job_create_detail() {
  auto_lock l(status_lock);
  quill::create_client_job job;
  for (const auto& [id, disk] : progress) {
    quill::client_progress p;
    bool any = false;
    if (disk->backup != 0 && disk->backup != physical_reading_progress::not_reported) {
      p.backup_size = static_cast<std::int64_t>(disk->backup);
      any = true;
    }
    if (disk->deduplication) {
      p.__set_deduplication(static_cast<std::int64_t>(disk->deduplication));
      any = true;
    }
    if (disk->progress) {
      p.progress = static_cast<std::int64_t>(disk->progress);
      any = true;
    }
    if (disk->offset) {
      p.offset = static_cast<std::int64_t>(disk->offset);
      any = true;
    }
    if (!disk->cdr.empty()) {
      p.cdr_blocks = disk->cdr;
      any = true;
    }
    {
      std::lock_guard g(disk->lock);
      if (!disk->completeds.empty()) {
        p.completed_blocks = disk->completeds;
        any = true;
      }
    }
    if (any) job.progress[disk->uri] = p;
  }
  job.__set_initial_journals(initial_journals);
  job.cdr_journals = cdr_journals;
  job.previous_journals = previous_journals;
  return job;
}

// ---------------------------------------------------------------------------
// Supervision

bool physical_reading_job::watch_client_job(client_job_op& op) {
  std::string id;
  ptime now = tessel::universal_time_now();
  ptime since;
  std::int32_t interval;
  {
    auto_lock l(status_lock);
    if (client_job.empty()) return true;
    id = client_job;
    interval = kind_detail.client_status_update_interval;
    bool stale = !client_update_time.is_special() &&
                 (now - client_update_time).total_seconds() > static_cast<std::int64_t>(interval) + 60;
    if (client_pushed && !stale) return false;
    latest_connect_time = now;
    if (!client_previous_update_time.empty()) {
      try {
        since = parse_time_text(client_previous_update_time);
      } catch (const std::invalid_argument&) {
      }
    }
    if (since.is_special()) since = get_created_time() - client_time_diff;
  }
  bool physical = get_create_detail().type == quill::job_type::physical_reading_job;
  quill::client_job_detail detail;
  if (op.get_client_job_detail(id, since, detail)) {
    bool was_unresponsive;
    {
      auto_lock l(status_lock);
      client_error = false;
      was_unresponsive = source_unresponsive;
    }
    if (was_unresponsive) {
      record_message(tessel::TRACE_LOG_LEVEL_INFO, physical ? "Source machine connection resumed."
                                                            : "Offline source machine connection resumed.");
    } else if (!op.is_client_job_running(id)) {
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"Client Job (%s) was stopped.", tessel::from_utf8(id));
      interrupted = true;
    }
    auto_lock l(status_lock);
    client_pushed = false;
    merge_client_status(detail);
    return true;
  }
  bool timed_out;
  {
    auto_lock l(status_lock);
    timed_out = !client_update_time.is_special() && (now - client_update_time).total_seconds() >= 180;
    if (timed_out) source_unresponsive = true;
  }
  if (timed_out)
    record_message(tessel::TRACE_LOG_LEVEL_ERROR, physical
                                                      ? "Source machine did not response within specified time."
                                                      : "Offline source machine did not response within specified time.");
  if (!op.is_client_job_existing(id)) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"Client Job (%s) was missing.", tessel::from_utf8(id));
    auto_lock l(status_lock);
    client_error = true;
  }
  return false;
}

bool physical_reading_job::check_and_report(client_job_op& op) {
  watch_client_job(op);
  return update();
}

// ---------------------------------------------------------------------------
// Resume tests, reset, create detail

namespace {
constexpr std::int32_t resumable_states = st_none | quill::job_state::job_state_sche_completed | st_replicating |
                                          st_initialed;
}  // namespace

bool physical_reading_job::may_be_resumed() {
  bool result = false;
  {
    boost::unique_lock<boost::recursive_mutex> run(run_lock, boost::try_to_lock);
    if (run.owns_lock()) {
      try {
        ptime now = tessel::universal_time_now();
        if (last_management_check.is_special() || (now - last_management_check).total_seconds() >= 900) {
          last_management_check = now;
          refresh_create_detail();
        }
        std::int32_t st = state;
        auto_lock l(status_lock);
        if (st & resumable_states)
          result = will_be_resumed || pending_rerun || (st & st_initialed) || !client_job.empty();
        else
          result = (st & st_replicated) != 0;
      } catch (...) {
        tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"(%s)Unkonwn exception.", get_id());
        result = false;
      }
    }
  }
  check_checkitems_timeout();
  return result;
}

bool physical_reading_job::need_to_be_resumed() {
  bool result = false;
  {
    boost::unique_lock<boost::recursive_mutex> run(run_lock, boost::try_to_lock);
    if (run.owns_lock()) {
      try {
        auto op = make_client_job_op();
        std::int32_t st = state;
        std::string addr, id;
        {
          auto_lock l(status_lock);
          addr = priority_source_addr;
          id = client_job;
        }
        auto reach = [&] {
          if (!op || !op->initialize(addr)) return false;
          auto_lock l(status_lock);
          priority_source_addr = addr;
          latest_connect_time = tessel::universal_time_now();
          return true;
        };
        if (st & resumable_states) {
          if (will_be_resumed || pending_rerun || (st & st_initialed)) {
            result = reach();
          } else if (!id.empty() && reach()) {
            quill::client_job_detail d;
            if (op->get_client_job_detail(id, tessel::universal_time_now(), d)) {
              if (op->is_client_job_running(id)) {
                result = false;
              } else if (!d.is_error && d.state == st_finished) {
                if (remove_snapshots(*op) && remove_client_job(*op, true)) {
                  state = quill::job_state::job_state_sche_completed;
                  save_kind_status();
                }
                result = false;
              } else {
                auto_lock l(status_lock);
                bool cdr = !snapshots.empty() && snapshots.front().original_volume_name == "cdr";
                result = !cdr && !(d.state & quill::job_state::job_state_discard);
              }
            } else {
              result = !op->is_client_job_existing(id);
            }
            check_and_report(*op);
          }
        } else if ((st & st_replicated) && reach()) {
          if (remove_snapshots(*op) && remove_client_job(*op, true)) {
            state = quill::job_state::job_state_sche_completed;
            save_kind_status();
            check_and_report(*op);
          }
        }
      } catch (...) {
        tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"(%s)Unkonwn exception.", get_id());
      }
    }
  }
  check_checkitems_timeout();
  return result;
}

void physical_reading_job::reset() {
  boost::unique_lock<boost::recursive_mutex> run(run_lock, boost::try_to_lock);
  if (!run.owns_lock()) return;
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Reset this job (%s)...", get_id());
  if (is_source_ready() && !get_reading_detail().addr.empty()) {
    auto op = make_client_job_op();
    std::string addr;
    {
      auto_lock l(status_lock);
      addr = priority_source_addr;
    }
    if (op && op->initialize(addr)) {
      std::string set = get_snapshot_id();
      if (!set.empty()) discard_snapshot(set);
      remove_snapshots(*op);
      remove_client_job(*op, false);
    } else {
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"(%s) Cannot connect to the source machine...", get_id());
    }
    bool any;
    {
      auto_lock l(status_lock);
      any = !progress.empty();
    }
    if (any) release_pass_images();
    // Without disk records the disks' images are removed by disk id: each id
    // takes only its own images, and an id that is not one file name takes
    // nothing.
    std::vector<std::string> prefixes;
    for (const auto& [id, identity] : get_reading_detail().disks) {
      if (!is_safe_file_name(id)) {
        tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"(%s) disk id '%s' is not an image name.", get_id(),
                          tessel::from_utf8(id));
        continue;
      }
      prefixes.push_back(id + "_");
      if (any) continue;
      if (auto local = connection_op::get_local_op()) local->remove_image(tessel::from_utf8(id));
      try {
        if (auto db = connection_op::get_local_db_op()) db->remove_image(tessel::from_utf8(id));
      } catch (const std::exception& e) {
        tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"%s", tessel::from_utf8(e.what()));
      }
    }
    if (auto* handler = dynamic_cast<image_operation_service_handler*>(image_intake()))
      handler->erase_instances(prefixes);
    auto_lock l(status_lock);
    if (!checksums_file.empty()) {
      std::error_code ec;
      std::filesystem::remove(std::filesystem::path(checksums_file), ec);
      checksums_file.clear();
    }
    waiting_checksum_result = false;
  }
  {
    auto_lock l(status_lock);
    client_state = st_none;
    client_job.clear();
    client_previous_update_time.clear();
    state = st_none;
  }
  clear_pass_progress();
  {
    auto_lock l(status_lock);
    if (progress.size() > kind_detail.disks.size()) progress.clear();
  }
  save_kind_status();
}

void physical_reading_job::update_create_detail(const quill::create_job_detail& detail) {
  {
    boost::unique_lock<boost::recursive_mutex> run(run_lock, boost::try_to_lock);
    if (run.owns_lock()) {
      {
        std::lock_guard g(member_lock);
        create_detail = detail;
      }
      refresh_create_detail();
    }
  }
  server_job::update_create_detail(detail);
}

// ---------------------------------------------------------------------------
// Check items

std::map<std::int8_t, std::vector<std::string>> physical_reading_job::update_checkitems_result(
    const std::map<std::int8_t, std::map<std::string, std::int8_t>>& results) {
  std::map<std::int8_t, std::vector<std::string>> items;
  {
    auto_lock l(status_lock);
    items = kind_detail.checkitems;
  }
  // The exchange works on copies, without the field lock: the console's
  // waits must not hold up the client's pushes and the status saves.
  if (!results.empty() && !items.empty() && !canceled) {
    call_management("update_checkitems_result", true, false, [&](quill::management_serviceIf& c) {
      c.update_checkitems_result(machine_id, server_job_id, results);
      return true;
    });
  }
  {
    auto_lock l(status_lock);
    check_update_time = items.empty() ? ptime() : tessel::universal_time_now();
  }
  boost::unique_lock<boost::recursive_mutex> run(run_lock, boost::try_to_lock);
  if (run.owns_lock()) save_kind_status();
  return items;
}

void physical_reading_job::check_checkitems_timeout() {
  std::map<std::int8_t, std::map<std::string, std::int8_t>> results;
  {
    auto_lock l(status_lock);
    if (kind_detail.checkitems.empty() || canceled || check_update_time.is_special()) return;
    if ((tessel::universal_time_now() - check_update_time).total_seconds() < 900) return;
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING, L"Does not receive check items result : %s", get_id());
    check_update_time = tessel::universal_time_now();
    for (const auto& [type, names] : kind_detail.checkitems)
      for (const auto& n : names) results[type][n] = quill::check_exception::CHECK_EXCEPTION_DISCONNECT;
  }
  update_checkitems_result(results);
}

// ---------------------------------------------------------------------------
// Views

std::string physical_reading_job::get_client_job() {
  auto_lock l(status_lock);
  return client_job;
}
std::int32_t physical_reading_job::get_client_state() {
  auto_lock l(status_lock);
  return client_state;
}
bool physical_reading_job::has_client_error() {
  auto_lock l(status_lock);
  return client_error;
}
bool physical_reading_job::is_source_unresponsive() {
  auto_lock l(status_lock);
  return source_unresponsive;
}
std::string physical_reading_job::get_previous_journals() {
  auto_lock l(status_lock);
  return previous_journals;
}
std::map<std::string, std::shared_ptr<physical_reading_progress>> physical_reading_job::get_progress() {
  auto_lock l(status_lock);
  return progress;
}

// ---------------------------------------------------------------------------
// Job detail and removal

void physical_reading_job::get_job_detail(quill::job_detail& detail, const ptime& since) {
  tessel::plain_trace_scope scope(L"physical_reading_job::get_job_detail");
  quill::reading_job_detail r;
  {
    auto_lock l(status_lock);
    std::int32_t st = state & ~error_bit;
    r.id = server_job_id;
    r.created_time = time_text(get_created_time());
    r.updated_time = time_text(tessel::universal_time_now());
    r.state = static_cast<quill::job_state::type>(st);
    r.is_pending_rerun = pending_rerun;
    if (initialized) {
      bool records_only = client_job.empty() && !snapshots.empty() && (st & st_initialed);
      for (const auto& [id, disk] : progress) {
        quill::reading_progress p;
        p.size = static_cast<std::int64_t>(disk->size);
        p.backup_size = static_cast<std::int64_t>(disk->backup);
        p.__set_deduped_size(static_cast<std::int64_t>(disk->deduplication));
        if (records_only) {
          p.image_name = disk->out;
        } else {
          p.image_name = !disk->discard.empty() && disk->parent == disk->out ? disk->discard : disk->out;
          p.offset = static_cast<std::int64_t>(disk->offset);
          p.progress = static_cast<std::int64_t>(disk->progress);
        }
        r.progress[id] = p;
      }
      if (!snapshots.empty()) {
        const auto& s = snapshots.front();
        bool report = ((st & st_initialed) && s.original_volume_name != "cdr") ||
                      (st & (st_replicating | st_replicated | quill::job_state::job_state_sche_completed |
                             st_finished));
        if (report) {
          r.snapshot_time = s.creation_time_stamp;
          r.snapshot_id = s.snapshot_set_id;
          r.is_cdr = s.original_volume_name == "cdr";
        }
      }
      r.journal_info = previous_journals;
      r.excluded_paths = excluded_paths;
      r.system_disks = system_disks;
      r.boot_disk = boot;
      r.__set_os_type(static_cast<quill::os_type::type>(os));
    }
    {
      auto_lock m(message_lock);
      r.histories = get_histories(since);
    }
    r.is_error = (state & error_bit) != 0;
  }
  save_kind_status();
  detail.__set_r(r);
}

bool physical_reading_job::prepare_for_job_removing() {
  tessel::plain_trace_scope scope(L"physical_reading_job::prepare_for_job_removing");
  boost::unique_lock<boost::recursive_mutex> run(run_lock, boost::try_to_lock);
  if (!run.owns_lock()) return false;
  {
    auto_lock l(status_lock);
    if (!source_ready || kind_detail.addr.empty()) return true;
  }
  bool result = false;
  auto op = make_client_job_op();
  std::string addr;
  {
    auto_lock l(status_lock);
    addr = priority_source_addr;
  }
  if (op && op->initialize(addr)) {
    std::string id;
    {
      auto_lock l(status_lock);
      priority_source_addr = addr;
      latest_connect_time = tessel::universal_time_now();
      id = client_job;
    }
    bool was_running = false;
    if (!id.empty() && op->is_client_job_running(id)) {
      op->interrupt_client_job(id);
      was_running = true;
    }
    bool ok = true;
    std::vector<quill::snapshot> snaps;
    {
      auto_lock l(status_lock);
      snaps = snapshots;
    }
    std::set<std::string> sets;
    for (const auto& s : snaps)
      if (s.original_volume_name != "cdr") sets.insert(s.snapshot_set_id);
    for (const auto& s : sets) {
      quill::delete_snapshot_result r;
      if (!op->delete_snapshot_set(s, r)) ok = false;
    }
    if (ok) {
      auto_lock l(status_lock);
      snapshots.clear();
    }
    result = ok;
    if (!id.empty()) {
      if (!ok || was_running) {
        result = false;
      } else {
        if (op->is_client_job_existing(id)) {
          for (int i = 0; i < 600 && op->is_client_job_running(id); ++i) {
            op->interrupt_client_job(id);
            platform::current_clock().sleep_ms(1000);
          }
          if (!op->remove_client_job(id)) result = false;
        }
        if (result) {
          auto_lock l(status_lock);
          client_state = 1;
          client_job.clear();
        }
      }
    }
    if (result && ok) result = release_pass_images();
  } else if (!release_pass_images()) {
    result = false;
  } else {
    ptime connected;
    {
      auto_lock l(status_lock);
      connected = latest_connect_time;
    }
    if (get_create_detail().type == quill::job_type::offline_reading_job || connected.is_special()) {
      result = true;
    } else {
      auto days = (tessel::universal_time_now().date() - connected.date()).days();
      result = days > 14;
      if (result)
        tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING, L"Cannot connect to the source machine > %d days (%s).",
                          14, get_id());
    }
  }
  save_kind_status();
  return result;
}

// ---------------------------------------------------------------------------
// The pass

void physical_reading_job::wait_for_wake(std::int64_t secs) {
  // Waits on the injectable clock in one-second steps so that a fake clock
  // moves the wait; a notification or a stop ends it early.
  for (std::int64_t i = 0; i < secs && !is_stopped(); ++i) {
    std::unique_lock lk(wake_mutex);
    if (wake_condition.wait_for(lk, std::chrono::milliseconds(0)) == std::cv_status::no_timeout) break;
    lk.unlock();
    platform::current_clock().sleep_ms(1000);
  }
}

bool physical_reading_job::connect_source(client_job_op& op, bool retry) {
  auto d = get_create_detail();
  quill::reading_job_create_detail k = get_reading_detail();
  std::string addr;
  {
    auto_lock l(status_lock);
    // A source reached through the console's relay by its machine id: when
    // the console runs on this server, the relay is this machine.
    if (!k.addr.empty() && is_guid(k.addr.front())) {
      for (const auto& m : d.management) {
        for (const auto& s : k.server)
          if (s == m) {
            priority_source_addr = "127.0.0.1";
            break;
          }
        if (!priority_source_addr.empty()) break;
      }
    }
    addr = priority_source_addr;
  }
  if (!op.initialize(addr)) {
    state = state | error_bit;
    record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Server is unable to connect to source machine.");
    if (retry) pending_rerun = true;
    return false;
  }
  std::string preferred;
  {
    auto_lock l(status_lock);
    priority_source_addr = addr;
    preferred = priority_server_addr;
  }
  if (!op.can_connect_to_servers(k.server, k.transmit_type, preferred)) {
    state = state | error_bit;
    record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Source machine is unable to connect to server.");
    if (retry) pending_rerun = true;
    return false;
  }
  auto_lock l(status_lock);
  priority_server_addr = preferred;
  latest_connect_time = tessel::universal_time_now();
  interrupted = false;
  source_ready = true;
  return true;
}

void physical_reading_job::_execute() {
  tessel::plain_trace_scope scope(L"physical_reading_job::_execute");
  quill::reading_job_create_detail k = get_reading_detail();
  auto op = make_client_job_op();
  bool retry = program_folder_has("always_retry") || k.retry_protection || pending_rerun;
  pending_rerun = false;
  if (!op || !connect_source(*op, retry)) {
    pending_rerun = retry;
    save_kind_status();
    return;
  }
  {
    auto_lock l(status_lock);
    initialized = true;
    if ((state & st_none) && previous_journals.empty()) previous_journals = k.journal_info;
  }
  bool update_triggers = false;
  if (!k.is_ready_for_checkpoint) {
    auto_lock l(status_lock);
    continuous_data_replication = false;
  } else if (k.is_continuous_data_replication != continuous_data_replication) {
    bool on = k.is_continuous_data_replication && op->is_cdr_support();
    auto_lock l(status_lock);
    continuous_data_replication = on;
  }
  {
    auto_lock l(status_lock);
    update_triggers = enable_cdr_trigger != continuous_data_replication;
  }
  if (update_triggers) update_job_triggers();
  save_kind_status();
  settle_previous_pass(*op);
  start_protection(*op);
  finish_pass(*op);
}

void physical_reading_job::clear_pass_progress() {
  auto_lock l(status_lock);
  for (auto& [id, p] : progress) {
    p->progress = p->offset = p->deduplication = 0;
    p->backup = 0;
    p->cdr.clear();
    std::lock_guard g(p->lock);
    p->completeds.clear();
    p->checksums.clear();
  }
}

bool physical_reading_job::release_pass_images() {
  std::vector<std::shared_ptr<physical_reading_progress>> disks;
  {
    auto_lock l(status_lock);
    for (auto& [id, p] : progress) disks.push_back(p);
  }
  std::vector<std::array<std::string, 4>> names;
  for (auto& p : disks) {
    auto_lock l(status_lock);
    names.push_back({p->base, p->discard, p->out, p->parent});
  }
  for (const auto& n : names) cancel_image(n[0], n[2]);
  for (const auto& n : names)
    for (int i = 1; i < 4; ++i)
      if (!remove_snapshost_image(n[0], n[i])) return false;
  return true;
}

bool physical_reading_job::remove_client_job(client_job_op& op, bool force) {
  std::string id;
  {
    auto_lock l(status_lock);
    id = client_job.empty() ? server_job_id : client_job;
  }
  // The run lock (recursive: a run removes its own client job). Another
  // thread holding it: the client job is not gone, and is not reported so.
  boost::unique_lock<boost::recursive_mutex> run(run_lock, boost::try_to_lock);
  if (!run.owns_lock()) return false;
  if (id.empty()) return true;
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"(%s) removing source machine job...", get_id());
  quill::client_job_detail detail;
  bool result = false;
  bool go_on = op.get_client_job_detail(id, tessel::universal_time_now(), detail);
  if (!go_on) {
    std::int32_t cs;
    bool waiting;
    {
      auto_lock l(status_lock);
      cs = client_state;
      waiting = waiting_checksum_result;
    }
    if (force && ((cs != st_finished && !op.is_client_job_existing(id)) || waiting)) {
      go_on = true;
      detail = quill::client_job_detail();
    } else {
      result = !op.is_client_job_existing(id);
    }
  }
  if (go_on) {
    result = true;
    if (!detail.is_error && detail.state == st_finished) {
      {
        auto_lock l(status_lock);
        state = st_replicated;
        previous_journals = detail.journal;
        initial_journals.clear();
        cdr_journals.clear();
      }
      save_kind_status();
    } else if (force) {
      for (int i = 0; i < 600 && op.is_client_job_running(id); ++i) {
        result = op.interrupt_client_job(id);
        platform::current_clock().sleep_ms(1000);
      }
      if (result) {
        bool data = false;
        std::string set;
        std::vector<std::pair<std::shared_ptr<physical_reading_progress>, bool>> disks;
        {
          auto_lock l(status_lock);
          set = snapshot_id;
          for (auto& [disk_id, p] : progress) {
            auto it = detail.progress.find(p->uri);
            bool has = (it != detail.progress.end() && it->second.offset != 0) || p->offset != 0;
            if (has) data = true;
            disks.emplace_back(p, has);
          }
        }
        // The pass's images are closed as canceled, disk by disk; the one
        // before stays the disk's. A disk that holds data and whose image
        // cannot be closed ends the roll-back.
        for (auto& [p, has] : disks) {
          std::string base, out;
          {
            auto_lock l(status_lock);
            if (!p->discard.empty()) continue;
            base = p->base;
            out = p->out;
          }
          if (!cancel_image(base, out) && has) {
            result = false;
            break;
          }
          auto_lock l(status_lock);
          p->discard = p->out;
          p->out = p->parent;
        }
        if (!result) {
          wake_condition.notify_all();
          save_kind_status();
          return false;
        }
        if (!data) result = discard_snapshot(set);
        if (result) state = quill::job_state::job_state_discard;
        if (result && data) {
          if (interrupted) {
            result = canceled;
          } else {
            result = false;
            for (int i = 0; i < 100 && !interrupted; ++i) {
              if (is_snapshot_ready(set)) {
                result = true;
                break;
              }
              wait_for_wake(5);
            }
          }
        }
      }
    }
    wake_condition.notify_all();
  }
  if (result) {
    result = op.remove_client_job(id);
    if (result) {
      auto_lock l(status_lock);
      client_state = st_none;
      client_job.clear();
      client_previous_update_time.clear();
      if (state & st_replicated) state = quill::job_state::job_state_sche_completed;
    }
  }
  save_kind_status();
  return result;
}

bool physical_reading_job::remove_snapshots(client_job_op& op) {
  std::vector<quill::snapshot> snaps;
  {
    auto_lock l(status_lock);
    snaps = snapshots;
  }
  bool result = true;
  if (!snaps.empty()) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"(%s) removing source machine snapshots...", get_id());
    const std::string set = snaps.front().snapshot_set_id;
    std::map<std::string, std::vector<quill::snapshot>> sets;
    bool listed = op.get_all_snapshots(sets);
    if (listed && !sets.count(set)) {
      auto_lock l(status_lock);
      snapshots.clear();
    } else if (snaps.front().original_volume_name == "cdr" || !is_guid(set)) {
      // A synthetic pass record has no set on the source.
      auto_lock l(status_lock);
      snapshots.clear();
    } else {
      if (listed)
        tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"(%s) found source machine snapshots (%s)...", get_id(),
                          tessel::from_utf8(set));
      quill::delete_snapshot_result r;
      bool ok = op.delete_snapshot_set(set, r);
      if (ok && (r.deleted_snapshots == static_cast<std::int32_t>(snaps.size()) ||
                 (r.code == 0 && r.non_deleted_snapshot_id.empty()))) {
        auto_lock l(status_lock);
        snapshots.clear();
      } else {
        tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING,
                          L"(%s) unable to remove source machine snapshots. error code : 0x%08X (%d, %s)", get_id(),
                          static_cast<std::uint32_t>(r.code), r.deleted_snapshots,
                          tessel::from_utf8(r.non_deleted_snapshot_id));
        result = false;
      }
    }
  }
  auto_lock l(status_lock);
  if (!checksums_file.empty()) {
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(checksums_file), ec);
    if (ec) throw std::filesystem::filesystem_error("remove", std::filesystem::path(checksums_file), ec);
    checksums_file.clear();
  }
  return result;
}

bool physical_reading_job::prepare_checksum_verification(client_job_op& op) {
  std::string set = get_snapshot_id();
  // The set id names repository files: only a GUID is taken.
  if (!set.empty() && !is_guid(set)) return false;
  std::wstring request = tessel::from_utf8(server_job_id + set + ".chk");
  std::wstring result = request + L".result";
  quill::reading_job_create_detail k = get_reading_detail();
  if (!is_cdr_run()) {
    if (is_waiting_checksum_result()) return read_checksum_result(request, result);
    if (get_checksums_file().empty() && k.checksum_verify) {
      quill::get_disks_changed_areas_parameters params;
      bool waiting;
      {
        auto_lock l(status_lock);
        for (const auto& [id, p] : progress) params.disks[p->uri] = p->base;
        params.excluded_paths = excluded_paths;
        params.resync_paths = resync_paths;
        params.snapshots = snapshots;
        params.previous_journals = k.is_full_replica ? std::string() : previous_journals;
        waiting = getting_change_areas;
      }
      params.type = get_create_detail().type;
      params.file_system_filter_enable = k.file_system_filter_enable;
      params.__set_replica_id(server_job_id);
      std::int8_t block = k.checksum_block_size;
      params.__set_checksum_block_size(k.transmit_type == 2 && block > 4 ? std::int8_t(4) : block);
      quill::disks_checksums areas;
      bool ok = op.get_disks_changed_areas(areas, params, waiting);
      {
        auto_lock l(status_lock);
        getting_change_areas = ok ? false : waiting;
      }
      if (!ok || !request_checksums(areas, request)) return false;
    }
  }
  if (is_waiting_checksum_result()) return read_checksum_result(request, result);
  return true;
}

void physical_reading_job::settle_previous_pass(client_job_op& op) {
  quill::reading_job_create_detail k = get_reading_detail();
  std::int32_t st = state;
  if (st & st_replicating) {
    std::string id = get_client_job();
    bool running = !id.empty() && op.is_client_job_running(id);
    bool replace = running && ((!is_cdr_run() && k.cdp) || (cdp && !k.cdp));
    if (!running || replace) {
      bool keep = false;
      std::string set = get_snapshot_id();
      std::vector<quill::snapshot> snaps;
      bool journals;
      {
        auto_lock l(status_lock);
        snaps = snapshots;
        journals = !initial_journals.empty() || !cdr_journals.empty();
      }
      if (set.empty()) {
        keep = false;
      } else if (!snaps.empty() && snaps.front().original_volume_name == "cdr") {
        keep = journals && continuous_data_replication && is_cdr_run() && !k.cdp;
      } else if (!snaps.empty() && snaps.front().original_volume_name == "vss_disabled") {
        keep = !k.enable_snapshot && journals;
      } else {
        std::map<std::string, std::vector<quill::snapshot>> sets;
        keep = op.get_all_snapshots(sets) && sets.count(set);
        quill::client_job_detail d;
        if (keep && !id.empty() && op.get_client_job_detail(id, tessel::universal_time_now(), d) && d.is_error &&
            (d.state & quill::job_state::job_state_discard))
          keep = false;
      }
      if (keep) {
        if (check_and_report(op) && remove_client_job(op, false)) {
          if (state & quill::job_state::job_state_sche_completed) {
            remove_snapshots(op);
          } else {
            auto_lock l(status_lock);
            state = st_initialed;
          }
        }
      } else if (remove_client_job(op, true)) {
        remove_snapshots(op);
        if (!(state & quill::job_state::job_state_sche_completed)) {
          {
            auto_lock l(status_lock);
            state = st_none;
          }
          clear_pass_progress();
        }
      }
    }
  }
  if (state & (st_replicated | quill::job_state::job_state_discard)) {
    if (remove_snapshots(op)) {
      if (remove_client_job(op, true))
        state = quill::job_state::job_state_sche_completed;
      else
        will_be_resumed = true;
    } else {
      record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Unable to remove snapshot(s) from source machine.");
      will_be_resumed = true;
    }
    save_kind_status();
  }
  if (state & quill::job_state::job_state_sche_completed) {
    if (!check_and_report(op)) {
      record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Failed to connect to management server.");
    } else if (std::string set = get_snapshot_id(); is_snapshot_ready(set)) {
      {
        auto_lock l(status_lock);
        state = st_none;
        checked_cloud_snapshot = false;
      }
      clear_pass_progress();
    } else {
      checked_cloud_snapshot = true;
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING, L"Job (%s) - snapshot(%s) is not ready.", get_id(),
                        tessel::from_utf8(set));
      if (!is_cdr_run()) pending_rerun = true;
    }
  }
}

void physical_reading_job::finish_pass(client_job_op& op) {
  if (interrupted) {
    if (canceled) {
      if (state & st_replicated) {
        if (check_and_report(op) && remove_snapshots(op) && remove_client_job(op, true))
          state = quill::job_state::job_state_sche_completed;
      } else {
        for (int i = 0; i < 10; ++i) {
          if (remove_client_job(op, true) && remove_snapshots(op)) {
            auto_lock l(status_lock);
            waiting_checksum_result = false;
            state = quill::job_state::job_state_sche_completed;
            break;
          }
          platform::current_clock().sleep_ms(10000);
        }
      }
    }
  } else if (state & st_replicated) {
    if (check_and_report(op) && remove_snapshots(op) && remove_client_job(op, true))
      state = quill::job_state::job_state_sche_completed;
  } else if ((state & error_bit) && !(state & st_initialed)) {
    platform::current_clock().sleep_ms(15000);
    std::string id = get_client_job();
    bool journals = !get_previous_journals().empty();
    if (!id.empty() && op.is_client_job_existing(id) && !op.is_client_job_running(id) && journals &&
        (!continuous_data_replication || !is_cdr_run())) {
      if (remove_client_job(op, true) && remove_snapshots(op)) {
        {
          auto_lock l(status_lock);
          state = st_none;
        }
        clear_pass_progress();
      }
    }
  }
  save_kind_status();
}

bool physical_reading_job::match_disks(client_job_op& op, bool& listed) {
  quill::reading_job_create_detail k = get_reading_detail();
  std::set<quill::disk_info> disks;
  listed = op.enumerate_disks(disks);
  if (!listed) return false;
  bool missing = false;
  {
    auto_lock l(status_lock);
    for (auto it = progress.begin(); it != progress.end();)
      it = k.disks.count(it->first) ? std::next(it) : progress.erase(it);
    for (const auto& [id, identity] : k.disks) {
      // A disk id names the disk's images: one file name only.
      if (!is_safe_file_name(id)) {
        missing = true;
        break;
      }
      const quill::disk_info* match = nullptr;
      std::uint64_t wanted_length = 0;
      try {
        disk::disk_uri wanted(identity);
        wanted_length = wanted.length;
        for (const auto& s : disks) {
          try {
            if (disk::disk_uri(s.uri) == wanted) {
              match = &s;
              break;
            }
          } catch (const std::exception&) {
          }
        }
      } catch (const std::exception&) {
      }
      if (!match) {
        missing = true;
        break;
      }
      auto& p = progress[id];
      if (!p) p = std::make_shared<physical_reading_progress>();
      p->base = id;
      p->uri = identity;
      p->size = wanted_length ? wanted_length : static_cast<std::uint64_t>(match->size);
      p->number = match->detail.__isset.p ? match->detail.p.number : 0;
      p->name = match->name;
    }
  }
  if (missing) {
    state = state | error_bit;
    record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Unable to find disk(s) from source machine.");
    return false;
  }
  return true;
}

quill::create_client_job physical_reading_job::client_job_request(std::int32_t type) {
  quill::reading_job_create_detail k = get_reading_detail();
  quill::create_client_job job;
  job.type = static_cast<quill::job_type::type>(type);
  job.transmit_type = k.transmit_type;
  job.connections = {k.connections.conn};
  job.server = k.server;
  job.worker_thread_number = k.worker_thread_number;
  job.file_system_filter_enable = k.file_system_filter_enable;
  job.is_compressed_by_client = k.is_compressed_by_packer;
  job.__set_network_throughput_throttling(k.network_throughput_throttling);
  auto_lock l(status_lock);
  if (!priority_server_addr.empty() && (job.server.empty() || job.server.front() != priority_server_addr)) {
    std::erase(job.server, priority_server_addr);
    job.server.insert(job.server.begin(), priority_server_addr);
  }
  job.snapshots = snapshots;
  for (auto& [id, p] : progress) {
    p->discard.clear();
    quill::disk_image_info info;
    info.name = p->out;
    info.parent = p->parent;
    info.base = p->base;
    job.disks[p->uri] = info;
    quill::client_progress cp;
    bool any = false;
    if (p->backup != 0 && p->backup != physical_reading_progress::not_reported) {
      cp.backup_size = static_cast<std::int64_t>(p->backup);
      any = true;
    }
    if (p->deduplication) {
      cp.__set_deduplication(static_cast<std::int64_t>(p->deduplication));
      any = true;
    }
    if (p->progress || p->offset || !p->cdr.empty()) any = true;
    cp.progress = static_cast<std::int64_t>(p->progress);
    cp.offset = static_cast<std::int64_t>(p->offset);
    cp.cdr_blocks = p->cdr;
    {
      std::lock_guard g(p->lock);
      cp.completed_blocks = p->completeds;
      if (!p->completeds.empty()) any = true;
    }
    if (any) job.progress[p->uri] = cp;
  }
  return job;
}

void physical_reading_job::take_client_job(const std::string& id, const ptime& created) {
  auto_lock l(status_lock);
  client_job = id;
  if (!created.is_special()) {
    client_time_diff = tessel::universal_time_now() - created;
    client_previous_update_time = time_text(created);
  } else {
    client_previous_update_time = time_text(get_created_time());
  }
  client_state = st_none;
  client_pushed = false;
  getting_change_areas = false;
}

void physical_reading_job::start_protection(client_job_op& op) {
  auto d = get_create_detail();
  quill::reading_job_create_detail k;
  {
    auto_lock l(status_lock);
    k = kind_detail;
  }
  // Phase A: opening a pass.
  if ((state & st_none) && !(pending_rerun && is_cdr_run())) {
    pending_rerun = false;
    {
      auto_lock m(message_lock);
      messages.clear();
    }
    record_message(tessel::TRACE_LOG_LEVEL_INFO, "Initiating protection process.");
    std::string previous_set;
    {
      auto_lock l(status_lock);
      previous_set = snapshot_id;
    }
    if (!previous_set.empty() && is_guid(previous_set)) {
      quill::delete_snapshot_result r;
      op.delete_snapshot_set(previous_set, r);
    }
    bool skip_os = program_folder_has("skip_check_os");
    {
      tessel::windows::registry key;
      if (key.open(L"Software\\Orvane")) {
        auto& erase = key[L"EraseAllSnapshots"];
        if (erase.exists() && erase.to_dword() != 0) {
          std::map<std::string, std::vector<quill::snapshot>> sets;
          if (op.get_all_snapshots(sets))
            for (const auto& [set, list] : sets) {
              quill::delete_snapshot_result r;
              if (is_guid(set)) op.delete_snapshot_set(set, r);
            }
          key[L"EraseAllSnapshots"].set_dword(0);
        }
        auto& skip = key[L"SkipCheckOS"];
        if (skip.exists() && skip.to_dword() != 0) skip_os = true;
      }
    }
    std::string name = op.get_os_name();
    {
      auto_lock l(status_lock);
      if (!k.is_full_replica && !os_name.empty() && !skip_os && name != os_name) {
        state = state | error_bit;
      } else {
        os_name = name;
      }
    }
    if (state & error_bit) {
      record_message(tessel::TRACE_LOG_LEVEL_ERROR,
                     "The operating system change was detected, the job paused; a full sync is required.");
      save_kind_status();
      return;
    }
    bool listed;
    if (!match_disks(op, listed)) {
      if (listed) save_kind_status();
      return;
    }
    quill::take_snapshots_parameters params;
    for (const auto& [id, identity] : k.disks) params.disks.insert(identity);
    params.pre_script = k.pre_snapshot_script;
    params.post_script = k.post_snapshot_script;
    for (const auto& p : k.excluded_paths) params.excluded_paths.insert(normalise_path(p));
    params.__set_replica_id(server_job_id);
    params.__set_enable_snapshot(k.enable_snapshot);
    auto open_pass = [&](const std::string& set_id) {
      snapshot_id = set_id;
      state = st_initialed;
      for (auto& [id, p] : progress) {
        p->backup = physical_reading_progress::not_reported;
        p->parent = p->out;
        p->out = p->base + "_" + snapshot_id;
      }
    };
    if (continuous_data_replication && is_cdr_run()) {
      auto_lock l(status_lock);
      snapshots.clear();
      quill::snapshot s;
      s.snapshot_set_id = tessel::guid_::create().to_string();
      s.snapshot_id = tessel::guid_().to_string();
      s.original_volume_name = "cdr";
      s.snapshot_device_object = "cdr";
      s.creation_time_stamp = time_text(tessel::universal_time_now());
      snapshots.push_back(s);
      open_pass(s.snapshot_set_id);
    } else {
      std::vector<quill::snapshot> taken;
      bool waiting;
      {
        auto_lock l(status_lock);
        waiting = taking_snapshots;
      }
      bool ok = op.take_snapshots(taken, params, waiting);
      // A set id names repository files: only a GUID is taken.
      if (ok && !taken.empty() && is_guid(taken.front().snapshot_set_id)) {
        auto_lock l(status_lock);
        snapshots = taken;
        for (const auto& p : k.excluded_paths) excluded_paths.insert(normalise_path(p));
        resync_paths.clear();
        for (const auto& p : k.previous_excluded_paths)
          if (!k.excluded_paths.count(p)) resync_paths.insert(normalise_path(p));
        open_pass(taken.front().snapshot_set_id);
      } else {
        record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Failed to create source machine snapshot.");
        state = state | error_bit;
      }
    }
    {
      auto_lock l(status_lock);
      taking_snapshots = false;
    }
    save_kind_status();
  }
  // Phase B: the client job.
  if (!(state & error_bit) && (state & st_initialed) && !prepare_checksum_verification(op)) {
    state = state | error_bit;
    record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Unable to retrieve data range information. Retrying...");
  }
  if (!(state & error_bit) && (state & st_initialed)) {
    quill::create_client_job job = client_job_request(quill::job_type::physical_reading_job);
    {
      auto_lock l(status_lock);
      job.__set_initial_journals(initial_journals);
      job.cdr_journals = cdr_journals;
      job.excluded_paths = excluded_paths;
      job.resync_paths = resync_paths;
      job.previous_journals = k.is_full_replica ? std::string() : previous_journals;
      for (auto& [id, p] : progress) {
        std::lock_guard g(p->lock);
        if (!p->checksums.empty()) job.progress[p->uri].__set_checksum_blocks(p->checksums);
      }
      // No writing job on this server yet: no direct mode, no cache bypass.
      cdp = false;
    }
    job.__set_buffer_size(k.buffer_size);
    if (k.__isset.checkitems) job.__set_checkitems(k.checkitems);
    std::int8_t block = k.checksum_block_size;
    job.__set_checksum_block_size(k.transmit_type == 2 && block > 4 ? std::int8_t(4) : block);
    job.__set_cdp(false);
    job.__set_enable_non_cache_mode(false);
    if (std::wstring file = get_checksums_file(); !file.empty() && std::filesystem::exists(std::filesystem::path(file))) {
      try {
        job.__set_checksums(read_disks_checksums(file).checksums);
      } catch (const std::exception& e) {
        tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"%s", tessel::from_utf8(e.what()));
      }
    }
    std::string id = server_job_id;
    ptime created;
    try {
      if (op.create_client_job(job, id, created)) {
        take_client_job(id, created);
        auto_lock l(status_lock);
        check_update_time = k.checkitems.empty() ? ptime() : tessel::universal_time_now();
      } else {
        record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Failed to create a protection process for source machine.");
        state = state | error_bit;
      }
    } catch (const quill::invalid_operation& e) {
      if (e.code == quill::exception_code::EXCEPTION_DUPLICATED_JOB) take_client_job(server_job_id, ptime());
    }
    save_kind_status();
  }
  // Phase C: watching the pass.
  if (!(state & error_bit) && (state & (st_initialed | st_replicating))) {
    // The cascading jobs of the wanted branches forward the pass's images.
    run_cascading_jobs(get_reading_detail().connections);
    state = st_replicating;
    save_kind_status();
    std::int64_t interval = is_cdr_run() && !k.cdp ? 1 : std::max<std::int32_t>(1, k.client_status_update_interval);
    int polls = 4;
    while (!interrupted && !canceled) {
      wait_for_wake(interval);
      if (interrupted || canceled) break;
      watch_client_job(op);
      bool stop = false;
      {
        auto_lock l(status_lock);
        if (client_error) {
          state = state | error_bit;
          tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"(%s) job state is error.", get_id());
          stop = true;
        } else if (source_unresponsive) {
          tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"(%s) job state is disconnected.", get_id());
          stop = true;
        } else if (k.cdp && continuous_data_replication && is_cdr_run() && --polls == 0) {
          return;
        }
        if (!stop && (client_state & st_finished)) {
          state = st_replicated;
          tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"(%s) job state is replicated.", get_id());
        }
      }
      save_kind_status();
      if (stop || (state & st_replicated)) return;
    }
  }
}

// ---------------------------------------------------------------------------
// Free functions and registration

bool is_guid(const std::string& text) {
  try {
    tessel::guid_ g;
    g = text;
    return true;
  } catch (...) {
    return false;
  }
}

std::uint64_t version_to_number(const std::string& text) {
  std::uint64_t result = 0;
  std::size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    std::size_t dot = text.find('.', start);
    std::string number = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    long v = std::strtol(number.c_str(), nullptr, 10);
    result |= (static_cast<std::uint64_t>(v) & 0xffff) << (48 - 16 * i);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return result;
}

void register_protection_kinds() {
  server_job_factory::register_kind(
      quill::job_type::physical_reading_job, L".prt",
      [](job_owner* owner, const std::string& id, const quill::create_job_detail& detail) {
        return std::make_shared<physical_reading_job>(owner, id, detail);
      },
      &server_job_ex<quill::reading_job_create_detail>::dump);
  server_job_factory::register_kind(
      quill::job_type::offline_reading_job, L".prt",
      [](job_owner* owner, const std::string& id, const quill::create_job_detail& detail) {
        return std::make_shared<offline_reading_job>(owner, id, detail);
      },
      &server_job_ex<quill::reading_job_create_detail>::dump);
}

}  // namespace server
