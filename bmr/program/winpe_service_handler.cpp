#include "bmr/program/winpe_service_handler.hpp"

#include "bmr/program/bmr_job.hpp"
#include "platform/clock.hpp"
#include "platform/process_env.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/common/trigger.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/registry.hpp"
#include "platform/host_path.hpp"

namespace bmr {

namespace quill = cloud::quill;
using tessel::from_utf8;
using tessel::to_utf8;

namespace {

constexpr const char* winpe_service_id = "{E414F5D6-5BF0-4E8B-82AC-85C2EB08BEE5}";

std::shared_ptr<tessel::trigger> now_trigger() {
  return std::make_shared<tessel::run_once_trigger>(tessel::universal_time_now());
}

}  // namespace

winpe_service_handler::winpe_service_handler(winpe_settings* settings, converter_factory converters,
                                             storage_provider storage)
    : scheduler_(std::make_unique<tessel::scheduler>(0)),
      settings_(settings),
      converters_(std::move(converters)),
      storage_(std::move(storage)) {
  scheduler_->run();
}

// The scheduler waits for the running jobs before the lock and the job map
// they use are gone.
winpe_service_handler::~winpe_service_handler() { scheduler_.reset(); }

void winpe_service_handler::get_service_info(quill::service_info& _return) {
  _return = quill::service_info();
  _return.id = winpe_service_id;
  _return.version = "10.1.131.0";
  _return.path = to_utf8(platform::wide_name(platform::program_folder()));
  _return.data_path = to_utf8(tessel::windows::get_environment_variable(L"DAVROOT"));
  _return.os_type = quill::os_type::WINDOWS_OS;
}

void winpe_service_handler::get_machine_id(std::string& _return) {
  _return = to_utf8(tessel::windows::get_machine_uuid());
}

quill::operation_state::type winpe_service_handler::option(const std::set<std::string>& urls,
                                                           const std::string& feature,
                                                           quill::switch_action::type operation) {
  std::lock_guard<std::mutex> g(lock_);
  // A package's name is its MD5 and becomes a folder name: nothing else is
  // accepted, for any operation.
  if (!is_feature_name(feature)) return quill::operation_state::FAILED;
  std::set<std::wstring> installed;
  {
    tessel::windows::registry key(tessel::windows::registry::create);
    if (key.open(L"Software\\Orvane")) {
      auto& running = key[L"RUNNING"];
      if (running.exists() && running.is_multi_string())
        for (const auto& item : running.multi_string_items()) installed.insert(item);
    }
  }
  const std::wstring name = from_utf8(feature);
  const bool scheduled = scheduler_->is_scheduled(name);
  const bool listed = installed.count(name) != 0;
  switch (operation) {
    case quill::switch_action::CHECK:
      if (scheduled) return quill::operation_state::OPERATING;
      if (listed) {
        tessel::trace_log_at(4, __FILE__, __LINE__, L"Feature(%s) is running.", name.c_str());
        return quill::operation_state::RUNNING;
      }
      return quill::operation_state::DISABLED;
    case quill::switch_action::ENABLE:
      if (scheduled) return quill::operation_state::OPERATING;
      if (listed) {
        tessel::trace_log_at(2, __FILE__, __LINE__, L"Feature(%s) is already running.", name.c_str());
        return quill::operation_state::RUNNING;
      }
      if (urls.empty()) return quill::operation_state::FAILED;
      scheduler_->schedule_job(std::make_shared<bmr_job>(this, urls, feature, 1), now_trigger());
      return quill::operation_state::OPERATING;
    case quill::switch_action::DISABLE:
      if (scheduled) return quill::operation_state::OPERATING;
      scheduler_->schedule_job(std::make_shared<bmr_job>(this, urls, feature, 2), now_trigger());
      return quill::operation_state::OPERATING;
    default:
      return quill::operation_state::OPERATING;
  }
}

void winpe_service_handler::set_feature_running(const std::string& feature, int operation) {
  std::lock_guard<std::mutex> g(lock_);
  tessel::windows::registry key(tessel::windows::registry::create);
  if (!key.open(L"Software\\Orvane")) return;
  auto& running = key[L"RUNNING"];
  if (operation == 1) running.add_multi_string(from_utf8(feature));
  else if (operation == 2 && running.exists()) running.remove_multi_string(from_utf8(feature));
}

void winpe_service_handler::create_recovery_job(std::string& _return, const quill::recovery_job_create_detail& detail) {
  if (detail.replica_id.size() > max_id_length) {
    // No job: the empty id says so.
    tessel::trace_log(1, L"A recovery job for a replica id of %zu bytes is refused.", detail.replica_id.size());
    _return.clear();
    return;
  }
  std::lock_guard<std::mutex> g(lock_);
  if (!jobs_.count(detail.replica_id)) {
    // The oldest finished jobs go past the few kept.
    std::size_t finished = 0;
    for (auto it = made_.rbegin(); it != made_.rend(); ++it)
      if (jobs_[*it]->ended()) ++finished;
    for (auto it = made_.begin(); it != made_.end() && finished > kept_finished_jobs;) {
      if (jobs_[*it]->ended()) {
        jobs_.erase(*it);
        it = made_.erase(it);
        --finished;
      } else {
        ++it;
      }
    }
    auto j = std::make_shared<bmr_recovery_job>(detail, converters_, storage_);
    jobs_[detail.replica_id] = j;
    made_.push_back(detail.replica_id);
    scheduler_->schedule_job(j, now_trigger());
  }
  _return = detail.replica_id;
}

void winpe_service_handler::get_recovery_job_result(quill::bmr_recovery_job_result& _return, const std::string& id) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) {
    _return = quill::bmr_recovery_job_result();
    return;
  }
  _return = it->second->make_recovery_job_result();
}

void winpe_service_handler::register_to_management(std::string& _return, const std::string& management,
                                                   const std::string& code) {
  if (management.empty() || code.empty()) {
    _return = "invalid parameter(s)";
    return;
  }
  _return = registration ? registration(management, code, settings_) : std::string();
}

}  // namespace bmr
