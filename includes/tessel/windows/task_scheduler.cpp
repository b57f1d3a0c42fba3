#include "tessel/windows/task_scheduler.hpp"

#include "platform/errors.hpp"

namespace tessel::windows {

using platform::DWORD;
using platform::HRESULT;
namespace tasks = platform::tasks;

namespace {
constexpr DWORD no_exit_code = 0xFFFFFFFF;
}

std::shared_ptr<task_scheduler> task_scheduler::get() { return std::make_shared<windows_task_scheduler>(); }

bool task_scheduler::is_task_running(std::wstring name) {
  DWORD exit_code = 0;
  return is_task_running(std::move(name), exit_code);
}

bool windows_task::is_running() { return get_status() == tasks::SCHED_S_TASK_RUNNING; }

bool windows_task::is_scheduled() { return get_status() != tasks::SCHED_S_TASK_NOT_SCHEDULED; }

DWORD windows_task::get_exit_code() {
  DWORD code = 0;
  return platform::SUCCEEDED(item_->GetExitCode(&code)) ? code : no_exit_code;
}

HRESULT windows_task::get_status() {
  HRESULT status = 0;
  return platform::SUCCEEDED(item_->GetStatus(&status)) ? status : 1;
}

bool windows_task::run() { return platform::SUCCEEDED(item_->Run()); }

windows_task_scheduler::windows_task_scheduler() : scheduler_(std::make_shared<tasks::task_store>()) {}

std::shared_ptr<task_scheduler::task> windows_task_scheduler::get_task(std::wstring name) {
  if (!scheduler_) return nullptr;
  std::shared_ptr<tasks::work_item> item;
  if (platform::FAILED(scheduler_->Activate(name, item)) || !item) return nullptr;
  return std::make_shared<windows_task>(item);
}

std::vector<std::shared_ptr<task_scheduler::task>> windows_task_scheduler::get_tasks() {
  std::vector<std::shared_ptr<task>> list;
  std::shared_ptr<tasks::work_item_enumerator> names;
  if (!scheduler_ || platform::FAILED(scheduler_->Enum(names)) || !names) return list;
  std::vector<std::wstring> batch;
  while (platform::SUCCEEDED(names->Next(5, batch)) && !batch.empty()) {
    // Each batch is taken from its last name to its first.
    for (auto it = batch.rbegin(); it != batch.rend(); ++it)
      if (auto t = get_task(*it)) list.push_back(t);
  }
  return list;
}

std::shared_ptr<task_scheduler::task> windows_task_scheduler::create_task(std::wstring name, std::wstring application,
                                                                          std::wstring parameters) {
  if (!scheduler_) return nullptr;
  std::shared_ptr<tasks::work_item> item;
  if (platform::FAILED(scheduler_->NewWorkItem(name, item)) || !item) return nullptr;

  // One trigger: at system start, beginning 1 January 1999. The task runs
  // when run_task asks for it; this machine is never restarted, so the
  // trigger is recorded and never fires by itself.
  tasks::TASK_TRIGGER trigger{};
  trigger.cbTriggerSize = sizeof trigger;
  trigger.wBeginYear = 1999;
  trigger.wBeginMonth = 1;
  trigger.wBeginDay = 1;
  trigger.TriggerType = tasks::TASK_EVENT_TRIGGER_AT_SYSTEMSTART;
  platform::WORD index = 0;
  if (platform::FAILED(item->CreateTrigger(trigger, &index))) return nullptr;
  if (platform::FAILED(item->SetApplicationName(application))) return nullptr;
  if (platform::FAILED(item->SetParameters(parameters))) return nullptr;
  if (platform::FAILED(item->SetAccountInformation(std::wstring(), nullptr))) return nullptr;
  if (platform::FAILED(item->Save())) return nullptr;
  return std::make_shared<windows_task>(item);
}

bool windows_task_scheduler::delete_task(std::wstring name) {
  return scheduler_ && platform::SUCCEEDED(scheduler_->Delete(name));
}

bool windows_task_scheduler::run_task(std::wstring name) {
  auto t = get_task(std::move(name));
  return t && t->run();
}

bool windows_task_scheduler::is_task_running(std::wstring name, DWORD& exit_code) {
  auto t = get_task(std::move(name));
  if (!t) {
    exit_code = no_exit_code;
    return false;
  }
  if (t->is_running()) return true;
  exit_code = t->get_exit_code();
  return false;
}

}  // namespace tessel::windows
