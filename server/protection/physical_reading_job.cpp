// The physical protection job's frame: its trigger, construction and the
// way it reaches its source, its triggers and cancel, the read-only views,
// the detail it reports to the console, and the registration of the
// protection kinds. The other concerns live beside it in
// physical_reading_job_<concern>.cpp.
#include "server/protection/physical_reading_job.hpp"
#include "server/protection/cloud_reading_job.hpp"
#include "server/protection/snapshot_reading_job.hpp"

#include <boost/thread/locks.hpp>

#include "server/jobs/job_factory.hpp"
#include "server/jobs/job_records.hpp"
#include "server/jobs/time_text.hpp"
#include "server/protection/file_reading_job.hpp"
#include "server/protection/job_states.hpp"
#include "tessel/common/guid.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace server {

namespace quill = cloud::quill;
using boost::posix_time::ptime;
using tessel::windows::auto_lock;
using boost::posix_time::seconds;

namespace {

using namespace job_states;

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
// Create detail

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
// Job detail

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
      r.histories = get_histories_in_state(since, state);
    }
    r.is_error = (state & error_bit) != 0;
  }
  save_kind_status();
  detail.__set_r(r);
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
  register_file_reading_kind();
  register_snapshot_reading_kind();
  register_cloud_reading_kind();
}

}  // namespace server
