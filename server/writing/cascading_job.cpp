#include "server/writing/cascading_job.hpp"

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>

#include "server/image_store/image_operation_service_handler.hpp"
#include "server/image_store/read_imagex.hpp"
#include "server/jobs/job_factory.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/common/trigger.hpp"
#include "tessel/windows/mutex.hpp"
#include "tessel/windows/registry.hpp"

namespace server {

namespace quill = cloud::quill;
using tessel::windows::auto_lock;

cascading_job::cascading_job(job_owner* owner, const std::string& job_id, const quill::create_job_detail& detail)
    : writing_job(owner, job_id, detail, L".cas") {
  // The consumer name of the target: its machine id.
  if (!detail.machine_id.empty()) machine_id = detail.machine_id;
}

cascading_job::~cascading_job() = default;

std::int32_t cascading_job::cascading_gate_size() {
  auto size = static_cast<std::int32_t>(concurrency);
  tessel::windows::registry key(tessel::windows::registry::read_only);
  if (key.open(L"Software\\Orvane")) {
    auto& v = key[L"ConcurrentCascadingJobNumber"];
    // A number, or text read as one.
    if (v.exists() && v.to_dword() != 0) size = static_cast<std::int32_t>(v.to_dword());
  }
  return std::max<std::int32_t>(size, 1);
}

void cascading_job::find_cascading_target(const quill::cascading& node, std::int32_t threads,
                                          std::shared_ptr<connection_op>& local, std::shared_ptr<connection_op>& target,
                                          std::list<std::wstring>& others) {
  if (node.level != 0 && node.machine_id == machine_id) {
    target = target_connection(node.conn, std::max<std::int32_t>(threads, 1));
    local = connection_op::get_handler_op(image_intake());
    return;
  }
  for (const auto& [key, child] : node.branches) {
    find_cascading_target(child, threads, local, target, others);
    if (!others.empty()) break;
  }
  if (node.branches.count(server_job_id)) {
    for (const auto& [key, child] : node.branches)
      if (child.machine_id != machine_id) others.push_back(tessel::from_utf8(child.machine_id));
    if (node.level != 0 && !node.machine_id.empty() && !node.conn.id.empty() && node.machine_id != machine_id)
      others.push_back(tessel::from_utf8(node.machine_id));
  }
}

void cascading_job::pass_consumers(const quill::writing_job_create_detail&, std::shared_ptr<connection_op>& downstream,
                                   std::list<std::wstring>& peers, std::list<std::wstring>& downstreams) {
  downstream = target_op;
  peers = other_consumers;
  downstreams.clear();
}

void cascading_job::finish_snapshot(disk_writer&, const std::string&) {
  const std::int32_t st = state & ~error_bit;
  const std::int32_t done = quill::job_state::job_state_replicated | quill::job_state::job_state_snapshot_created |
                            quill::job_state::job_state_discard | job_state_cdr_synchronized |
                            job_state_checkpoint_synchronized;
  if ((st & done) && is_snapshot_ready(get_current_snapshot())) state = quill::job_state::job_state_finished;
}

bool cascading_job::removal_ends_pass() {
  if (!removing) return false;
  erase_temp_data();
  return true;
}

void cascading_job::execute() {
  tessel::plain_trace_scope scope(L"cascading_job::execute");
  state = state & ~error_bit;
  {
    auto_lock l(status_lock);
    is_cdr = false;
  }
  bool ok;
  if (!initialized) {
    initialized = refresh_create_detail();
    record_message(tessel::TRACE_LOG_LEVEL_INFO, "Initializing cascading protection.");
    ok = initialized;
  } else {
    ok = refresh_create_detail();
  }
  prepare();
  auto detail = get_writing_detail();
  auto end_run = [&] { save_kind_status(); };
  if (!initialized) {
    record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Failed to initialize Cascading Protection.");
    return end_run();
  }
  if (removing) {
    erase_temp_data();
    return end_run();
  }
  if (!ok) {
    if (++get_job_create_detail_error_count > 3) {
      record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Failed to retrieve Casacading replication details.");
      set_error();
      save_kind_status();
    }
    return end_run();
  }
  if (detail.conn.type != quill::folder_type::LOCAL_FOLDER) {
    // Only a server whose own repository receives the images forwards them.
    set_trigger_interval(15);
    return end_run();
  }
  if (detail.is_paused) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING, L"Paused Cascading job(%s).", get_id());
    return end_run();
  }
  if (detail.snapshots.empty()) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING, L"Cascading job(%s) : snapshots value is empty.", get_id());
    if (!detail.is_continuous_data_replication) slow_down_while_idle();
    return end_run();
  }
  if (canceled) return end_run();

  idle_countdown = 5;
  if (!cdr_trigger_added || cdr_trigger_mode != detail.is_continuous_data_replication) {
    cdr_trigger_mode = detail.is_continuous_data_replication;
    set_trigger_interval(1);
  }
  tessel::semaphore gate(cascading_gate, cascading_gate_size());
  if (!gate.try_lock()) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING, L"Cascading Job %s will be resumed later due to resource limitation.",
                      get_id());
    record_message(tessel::TRACE_LOG_LEVEL_WARNING, "Waiting on available CPU resource to start protection process.");
    return end_run();
  }
  std::unique_ptr<tessel::semaphore, void (*)(tessel::semaphore*)> unit(&gate, [](tessel::semaphore* g) { g->unlock(); });
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Cascading Job %s is started.", get_id());
  interrupted = false;
  {
    std::lock_guard g(member_lock);
    latest_leave_time = boost::posix_time::ptime();
    latest_enter_time = tessel::universal_time_now();
  }
  std::shared_ptr<connection_op> local, target;
  std::list<std::wstring> others;
  find_cascading_target(detail.cascadings, detail.worker_thread_number, local, target, others);
  if (!local || !target) {
    {
      std::lock_guard g(member_lock);
      latest_leave_time = tessel::universal_time_now();
    }
    // The status is saved without the field lock: saving takes it.
    unit.reset();
    return end_run();
  }
  target_op = target;
  other_consumers = others;
  target->stop_signal.connect([this] { return is_stopped(); });
  local->stop_signal.connect([this] { return is_stopped(); });
  start_status_updater();
  interrupted = false;
  if ((state & quill::job_state::job_state_none) && !has_error()) {
    state = quill::job_state::job_state_initialed;
    record_message(tessel::TRACE_LOG_LEVEL_INFO, "Cascading Protection started.");
    save_kind_status();
  }
  run_pass(local);
  stop_status_updater();
  target_op.reset();
  {
    std::lock_guard g(member_lock);
    latest_leave_time = tessel::universal_time_now();
  }
  unit.reset();
  end_run();
}

bool cascading_job::prepare_for_job_removing() {
  tessel::plain_trace_scope scope(L"cascading_job::prepare_for_job_removing");
  canceled = true;
  boost::unique_lock<boost::recursive_mutex> lk(run_lock, boost::try_to_lock);
  if (!lk.owns_lock()) return false;
  return initialized ? erase_temp_data() : true;
}

bool cascading_job::erase_temp_data() {
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING, L"Earse job (%s) temp data.", get_id());
  auto detail = get_writing_detail();
  std::shared_ptr<connection_op> local, target;
  std::list<std::wstring> others;
  find_cascading_target(detail.cascadings, 1, local, target, others);
  std::vector<std::shared_ptr<connection_op>> cleaned;
  if (local) cleaned.push_back(local);
  if (target && target->is_remote()) cleaned.push_back(target);
  bool result = !local;
  const std::wstring t = tessel::from_utf8(machine_id);
  others.remove_if([&](const std::wstring& o) { return boost::iequals(o, t); });
  for (const auto& c : cleaned) {
    result = detail.snapshots.empty();
    for (const auto& s : detail.snapshots) {
      auto mapping = detail.snapshot_mapping.find(s);
      if (mapping == detail.snapshot_mapping.end()) continue;
      for (const auto& [disk, image_name] : mapping->second) {
        const std::wstring name = tessel::from_utf8(image_name);
        c->remove_file(name + L"." + t);
        c->remove_file(name + L".close." + t);
        read_imagex reader(local, name, target, t, others, {});
        auto image = reader.get_image_info();
        auto journal = image ? reader.get_journal_info() : nullptr;
        if (!image || !journal) {
          result = true;
          continue;
        }
        const std::uint64_t lowest = reader.get_lowest_cascading_journal();
        auto remove_blocks = [&](std::uint64_t below) {
          for (std::uint64_t i = 0; i < journal->block_count && i < below; ++i) local->remove_file(image->get_block_name(i));
        };
        auto close_or_erase = [&] {
          auto lock = reader.get_journal_lock();
          if (!lock) return;
          tessel::windows::auto_lock held(*lock);
          if (reader.are_cascadings_closed()) {
            remove_blocks(journal->block_count);
            reader.erase();
          } else if (local->exists(name + L".journal")) {
            reader.close_journal(journal);
          }
        };
        if (image->closed) {
          remove_blocks(lowest);
          close_or_erase();
          result = true;
        } else if (image->is_canceled) {
          remove_blocks(journal->block_count);
          close_or_erase();
          result = true;
        } else {
          // The source still writes the image: only what every other
          // consumer has taken goes.
          remove_blocks(lowest);
        }
      }
    }
    if (!result) break;
  }
  return result;
}

void register_cascading_kind() {
  server_job_factory::register_kind(
      quill::job_type::cascading_job, L".cas",
      [](job_owner* owner, const std::string& id, const quill::create_job_detail& detail) {
        return std::make_shared<cascading_job>(owner, id, detail);
      },
      &server_job_ex<quill::writing_job_create_detail>::dump);
}

}  // namespace server
