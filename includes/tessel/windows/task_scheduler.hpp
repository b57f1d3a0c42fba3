// The task scheduler: find, list, create, delete and run scheduled tasks by
// name, and ask whether a task still runs and how its last run ended.
// Nothing here logs or throws; every operation answers with a result.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/task_scheduler/task_store.hpp"
#include "platform/types.hpp"

namespace tessel::windows {

class task_scheduler {
 public:
  class task {
   public:
    virtual ~task() = default;
    virtual bool is_running() = 0;
    virtual bool is_scheduled() = 0;
    // The exit code of the last run; -1 (0xFFFFFFFF) when it cannot be read.
    virtual platform::DWORD get_exit_code() = 0;
    // The status code (SCHED_S_TASK_...), 1 when it cannot be read.
    virtual platform::HRESULT get_status() = 0;
    virtual bool run() = 0;
  };

  virtual ~task_scheduler() = default;

  // The machine's task scheduler.
  static std::shared_ptr<task_scheduler> get();

  virtual std::shared_ptr<task> get_task(std::wstring name) = 0;
  virtual std::vector<std::shared_ptr<task>> get_tasks() = 0;
  // A new task that runs the application with the parameters under the local
  // system account. Its one trigger never fires by itself: the task runs only
  // when it is run. Null when a task of that name exists or a step fails.
  virtual std::shared_ptr<task> create_task(std::wstring name, std::wstring application, std::wstring parameters) = 0;
  virtual bool delete_task(std::wstring name) = 0;
  virtual bool run_task(std::wstring name) = 0;
  // True while the task runs; otherwise false with its last exit code
  // written (-1 when there is no such task).
  virtual bool is_task_running(std::wstring name, platform::DWORD& exit_code) = 0;
  virtual bool is_task_running(std::wstring name);
};

class windows_task : public virtual task_scheduler::task {
 public:
  explicit windows_task(std::shared_ptr<platform::tasks::work_item> item) : item_(std::move(item)) {}
  bool is_running() override;
  bool is_scheduled() override;
  platform::DWORD get_exit_code() override;
  platform::HRESULT get_status() override;
  bool run() override;

 private:
  std::shared_ptr<platform::tasks::work_item> item_;
};

class windows_task_scheduler : public virtual task_scheduler {
 public:
  windows_task_scheduler();
  virtual ~windows_task_scheduler() = default;

  std::shared_ptr<task> get_task(std::wstring name) override;
  std::vector<std::shared_ptr<task>> get_tasks() override;
  std::shared_ptr<task> create_task(std::wstring name, std::wstring application, std::wstring parameters) override;
  bool delete_task(std::wstring name) override;
  bool run_task(std::wstring name) override;
  bool is_task_running(std::wstring name, platform::DWORD& exit_code) override;
  using task_scheduler::is_task_running;

 private:
  std::shared_ptr<platform::tasks::task_store> scheduler_;
};

}  // namespace tessel::windows
