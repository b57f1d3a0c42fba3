// The task scheduler stand-in: named tasks (program, parameters, account,
// triggers) stored under the machine root, with the results of the Task
// Scheduler 1.0 interfaces. Running a task starts its program as a real
// process (a task without an account as the local system account, see
// token_is_local_system); a watcher thread of the starting process records its exit code
// when it ends. A run whose process and watcher are both gone without a
// record reads as ended with ERROR_PROCESS_ABORTED, never as 0. Triggers are
// stored, never fired by time: only simulate_boot() fires the at-system-start
// triggers, as a machine start would.
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/types.hpp"

namespace platform::tasks {

constexpr HRESULT SCHED_S_TASK_READY = 0x00041300;
constexpr HRESULT SCHED_S_TASK_RUNNING = 0x00041301;
constexpr HRESULT SCHED_S_TASK_HAS_NOT_RUN = 0x00041303;
constexpr HRESULT SCHED_S_TASK_NOT_SCHEDULED = 0x00041305;
constexpr HRESULT HRESULT_TASK_EXISTS = static_cast<HRESULT>(0x80070050);     // ERROR_FILE_EXISTS
constexpr HRESULT HRESULT_TASK_NOT_FOUND = static_cast<HRESULT>(0x80070002);  // ERROR_FILE_NOT_FOUND

enum TASK_TRIGGER_TYPE : DWORD {
  TASK_TIME_TRIGGER_ONCE = 0,
  TASK_TIME_TRIGGER_DAILY = 1,
  TASK_TIME_TRIGGER_WEEKLY = 2,
  TASK_TIME_TRIGGER_MONTHLYDATE = 3,
  TASK_TIME_TRIGGER_MONTHLYDOW = 4,
  TASK_EVENT_TRIGGER_ON_IDLE = 5,
  TASK_EVENT_TRIGGER_AT_SYSTEMSTART = 6,
  TASK_EVENT_TRIGGER_AT_LOGON = 7,
};
constexpr DWORD TASK_TRIGGER_FLAG_DISABLED = 0x4;

struct TASK_TRIGGER {
  WORD cbTriggerSize;
  WORD Reserved1;
  WORD wBeginYear;
  WORD wBeginMonth;
  WORD wBeginDay;
  WORD wEndYear;
  WORD wEndMonth;
  WORD wEndDay;
  WORD wStartHour;
  WORD wStartMinute;
  DWORD MinutesDuration;
  DWORD MinutesInterval;
  DWORD rgFlags;
  TASK_TRIGGER_TYPE TriggerType;
  BYTE Type[8];
  WORD Reserved2;
  WORD wRandomMinutesInterval;
};
static_assert(sizeof(TASK_TRIGGER) == 48);

// One task (ITask). A new one exists only in memory until Save.
class work_item {
 public:
  HRESULT SetApplicationName(const std::wstring& application);
  HRESULT SetParameters(const std::wstring& parameters);
  // An empty account means the local system account; the password is not kept.
  HRESULT SetAccountInformation(const std::wstring& account, const wchar_t* password);
  // Adds a trigger and returns its index (CreateTrigger + SetTrigger).
  HRESULT CreateTrigger(const TASK_TRIGGER& trigger, WORD* index);
  HRESULT Save();
  HRESULT Run();
  HRESULT GetStatus(HRESULT* status);
  HRESULT GetExitCode(DWORD* exit_code);

  const std::wstring& name() const { return name_; }
  std::wstring application() const { return application_; }
  std::wstring parameters() const { return parameters_; }
  std::wstring account() const { return account_; }
  std::vector<TASK_TRIGGER> triggers() const { return triggers_; }

 private:
  friend class task_store;
  std::wstring name_;
  std::wstring application_;
  std::wstring parameters_;
  std::wstring account_;
  std::vector<TASK_TRIGGER> triggers_;
};

// Names of the stored tasks, handed out a batch at a time (IEnumWorkItems).
class work_item_enumerator {
 public:
  explicit work_item_enumerator(std::vector<std::wstring> names) : names_(std::move(names)) {}
  // S_OK when count names were delivered, S_FALSE when fewer (none at the end).
  HRESULT Next(unsigned count, std::vector<std::wstring>& names);

 private:
  std::vector<std::wstring> names_;
  std::size_t next_ = 0;
};

// The scheduler (ITaskScheduler).
class task_store {
 public:
  HRESULT Activate(const std::wstring& name, std::shared_ptr<work_item>& item);
  HRESULT NewWorkItem(const std::wstring& name, std::shared_ptr<work_item>& item);
  HRESULT Delete(const std::wstring& name);
  HRESULT Enum(std::shared_ptr<work_item_enumerator>& enumerator);
};

// Fires every task with an enabled at-system-start trigger, as a machine
// start would; returns the names of the tasks started.
std::vector<std::wstring> simulate_boot();
// Waits (for real, at most timeout) until no run of the task started by this
// process is still going; true when none is.
bool wait_for_runs(const std::wstring& name, std::chrono::milliseconds timeout);

}  // namespace platform::tasks
