#include "platform/task_scheduler/task_store.hpp"
#include "platform/hex.hpp"
#include "platform/state_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/errors.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/command_line.hpp"
#include "platform/process/procfs.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"

namespace fs = std::filesystem;

namespace platform::tasks {

namespace {

constexpr HRESULT SCHED_E_ALREADY_RUNNING = static_cast<HRESULT>(0x8004130F);

std::wstring lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return s;
}

bool valid_name(const std::wstring& name) {
  return !name.empty() && name != L"." && name != L".." && name.size() <= 200 &&
         name.find_first_of(std::wstring(L"/\\:*?\"<>|\0", 10)) == std::wstring::npos;
}

fs::path store_dir() { return machine_root() / "tasks"; }
fs::path task_file(const std::wstring& name) { return store_dir() / (wide_to_utf8(lower(name)) + ".job"); }
fs::path store_lock_file() { return store_dir() / "tasks.lock"; }

// A stored task: its definition and the state of its runs.
struct stored_task {
  std::wstring name, application, parameters, account;
  std::vector<TASK_TRIGGER> triggers;
  std::string run_state = "never";  // never, running, done
  DWORD pid = 0;
  std::uint64_t pid_start = 0;
  DWORD exit_code = 0;
  // The process whose thread watches the run and records its exit code.
  DWORD watcher = 0;
  std::uint64_t watcher_start = 0;
};

std::string escape(const std::string& s) { return percent_escape(s, "\n\r"); }

std::string unescape(const std::string& s) { return percent_unescape(s); }

bool load(const fs::path& file, stored_task& t) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::string line;
  try {
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string key = line.substr(0, eq), value = unescape(line.substr(eq + 1));
      if (key == "name") t.name = utf8_to_wide(value);
      else if (key == "application") t.application = utf8_to_wide(value);
      else if (key == "parameters") t.parameters = utf8_to_wide(value);
      else if (key == "account") t.account = utf8_to_wide(value);
      else if (key == "run_state") t.run_state = value;
      else if (key == "pid") t.pid = static_cast<DWORD>(std::stoul(value));
      else if (key == "pid_start") t.pid_start = std::stoull(value);
      else if (key == "exit_code") t.exit_code = static_cast<DWORD>(std::stoul(value));
      else if (key == "watcher") t.watcher = static_cast<DWORD>(std::stoul(value));
      else if (key == "watcher_start") t.watcher_start = std::stoull(value);
      else if (key == "trigger") {
        TASK_TRIGGER tr{};
        if (parse_hex_string(value, &tr, sizeof tr)) t.triggers.push_back(tr);
      }
    }
  } catch (const std::exception&) {
    return false;
  }
  return !t.name.empty();
}

bool save(const fs::path& file, const stored_task& t) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::ostringstream out;
  out << "name=" << escape(wide_to_utf8(t.name)) << '\n'
      << "application=" << escape(wide_to_utf8(t.application)) << '\n'
      << "parameters=" << escape(wide_to_utf8(t.parameters)) << '\n'
      << "account=" << escape(wide_to_utf8(t.account)) << '\n';
  for (const auto& tr : t.triggers) out << "trigger=" << hex_string(&tr, sizeof tr) << '\n';
  out << "run_state=" << t.run_state << '\n'
      << "pid=" << t.pid << '\n'
      << "pid_start=" << t.pid_start << '\n'
      << "exit_code=" << t.exit_code << '\n'
      << "watcher=" << t.watcher << '\n'
      << "watcher_start=" << t.watcher_start << '\n';
  return replace_file_contents(file, out.str());
}

// Every read-modify-write of the store happens under this lock, which holds
// across the threads of this process and across processes.
class store_lock : public state_lock {
 public:
  store_lock() : store_lock(store_lock_file()) {}
  explicit store_lock(const fs::path& file) : state_lock(file, 0644) {}
};

// Runs watched by threads of this process, by lower-case task name. A
// watching thread is detached and may still run while the process exits, so
// the table is never destroyed: it outlives every thread that touches it. The
// thread holds its own copies of the rest it uses (the child, the task and
// lock files), never the machine root's settings, which end with the process.
struct watch_table {
  std::mutex m;
  std::condition_variable cv;
  std::map<std::wstring, int> active;
};
watch_table& watches() {
  static watch_table* const w = new watch_table;
  return *w;
}

int active_runs(const std::wstring& name) {
  auto& w = watches();
  std::lock_guard g(w.m);
  auto it = w.active.find(lower(name));
  return it == w.active.end() ? 0 : it->second;
}

// Whether a run recorded as running goes on: its process lives, or it has
// ended and the process that watches it, which records the exit code, lives.
bool still_running(const stored_task& t, const std::wstring& name) {
  if (t.run_state != "running") return false;
  if (active_runs(name) > 0 || process::is_alive(t.pid, t.pid_start)) return true;
  return t.watcher != 0 && process::is_alive(t.watcher, t.watcher_start);
}

// A run recorded as running that no longer goes on ended unrecorded (its
// watcher ended first): it counts as failed.
void settle(stored_task& t, const std::wstring& name) {
  if (t.run_state == "running" && !still_running(t, name)) {
    t.run_state = "done";
    t.exit_code = ERROR_PROCESS_ABORTED;
  }
}

HRESULT run_stored(const std::wstring& name) {
  store_lock lock;
  stored_task t;
  fs::path file = task_file(name);
  if (!load(file, t)) return HRESULT_TASK_NOT_FOUND;
  if (still_running(t, name)) return SCHED_E_ALREADY_RUNNING;
  auto argv = process::split_command_line(process::quote_program(t.application) + L" " + t.parameters);
  if (argv.empty()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  process::spawn_options options;
  options.discard_output = true;
  options.new_session = true;
  // A task without an account runs as the local system account.
  if (t.account.empty()) options.environment.push_back("VELMOR_LOCAL_SYSTEM=1");
  auto child = std::make_shared<process::child_process>();
  DWORD error = child->spawn(argv, options);
  if (error != ERROR_SUCCESS) return HRESULT_FROM_WIN32(error);
  t.run_state = "running";
  t.pid = static_cast<DWORD>(child->pid());
  if (!process::read_start_time(t.pid, t.pid_start)) t.pid_start = 0;
  t.watcher = static_cast<DWORD>(::getpid());
  if (!process::read_start_time(t.watcher, t.watcher_start)) t.watcher_start = 0;
  save(file, t);

  auto& w = watches();
  const std::wstring key = lower(name);
  {
    std::lock_guard g(w.m);
    ++w.active[key];
  }
  std::thread([child, file, key, lock_file = store_lock_file()] {
    child->wait();
    {
      store_lock l(lock_file);
      stored_task done;
      if (load(file, done)) {
        done.run_state = "done";
        done.exit_code = child->exit_code();
        done.pid = 0;
        done.pid_start = 0;
        done.watcher = 0;
        done.watcher_start = 0;
        save(file, done);
      }
    }
    auto& wt = watches();
    std::lock_guard g(wt.m);
    if (--wt.active[key] <= 0) wt.active.erase(key);
    wt.cv.notify_all();
  }).detach();
  return S_OK;
}

}  // namespace

HRESULT work_item::SetApplicationName(const std::wstring& application) {
  application_ = application;
  return S_OK;
}

HRESULT work_item::SetParameters(const std::wstring& parameters) {
  parameters_ = parameters;
  return S_OK;
}

HRESULT work_item::SetAccountInformation(const std::wstring& account, const wchar_t* password) {
  if (!account.empty() && !password) return E_INVALIDARG;
  account_ = account;
  return S_OK;
}

HRESULT work_item::CreateTrigger(const TASK_TRIGGER& trigger, WORD* index) {
  if (trigger.cbTriggerSize != sizeof(TASK_TRIGGER) || trigger.TriggerType > TASK_EVENT_TRIGGER_AT_LOGON)
    return E_INVALIDARG;
  triggers_.push_back(trigger);
  if (index) *index = static_cast<WORD>(triggers_.size() - 1);
  return S_OK;
}

HRESULT work_item::Save() {
  store_lock lock;
  fs::path file = task_file(name_);
  stored_task t;
  load(file, t);  // keeps the state of earlier runs
  t.name = name_;
  t.application = application_;
  t.parameters = parameters_;
  t.account = account_;
  t.triggers = triggers_;
  return platform::tasks::save(file, t) ? S_OK : HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
}

HRESULT work_item::Run() { return run_stored(name_); }

HRESULT work_item::GetStatus(HRESULT* status) {
  if (!status) return E_POINTER;
  stored_task t;
  {
    store_lock lock;
    if (!load(task_file(name_), t)) return HRESULT_TASK_NOT_FOUND;
  }
  settle(t, name_);
  if (t.run_state == "running") {
    *status = SCHED_S_TASK_RUNNING;
  } else if (t.triggers.empty()) {
    *status = SCHED_S_TASK_NOT_SCHEDULED;
  } else {
    *status = t.run_state == "never" ? SCHED_S_TASK_HAS_NOT_RUN : SCHED_S_TASK_READY;
  }
  return S_OK;
}

HRESULT work_item::GetExitCode(DWORD* exit_code) {
  if (!exit_code) return E_POINTER;
  stored_task t;
  {
    store_lock lock;
    if (!load(task_file(name_), t)) return HRESULT_TASK_NOT_FOUND;
  }
  settle(t, name_);
  *exit_code = t.exit_code;
  return t.run_state == "never" ? SCHED_S_TASK_HAS_NOT_RUN : S_OK;
}

HRESULT work_item_enumerator::Next(unsigned count, std::vector<std::wstring>& names) {
  names.clear();
  while (names.size() < count && next_ < names_.size()) names.push_back(names_[next_++]);
  return names.size() == count ? S_OK : S_FALSE;
}

HRESULT task_store::Activate(const std::wstring& name, std::shared_ptr<work_item>& item) {
  if (!valid_name(name)) return E_INVALIDARG;
  stored_task t;
  {
    store_lock lock;
    if (!load(task_file(name), t)) return HRESULT_TASK_NOT_FOUND;
  }
  item = std::make_shared<work_item>();
  item->name_ = t.name;
  item->application_ = t.application;
  item->parameters_ = t.parameters;
  item->account_ = t.account;
  item->triggers_ = t.triggers;
  return S_OK;
}

HRESULT task_store::NewWorkItem(const std::wstring& name, std::shared_ptr<work_item>& item) {
  if (!valid_name(name)) return E_INVALIDARG;
  {
    store_lock lock;
    std::error_code ec;
    if (fs::exists(task_file(name), ec)) return HRESULT_TASK_EXISTS;
  }
  item = std::make_shared<work_item>();
  item->name_ = name;
  return S_OK;
}

HRESULT task_store::Delete(const std::wstring& name) {
  if (!valid_name(name)) return E_INVALIDARG;
  store_lock lock;
  std::error_code ec;
  if (!fs::remove(task_file(name), ec)) return ec ? HRESULT_FROM_WIN32(win32_from_errno(ec.value())) : HRESULT_TASK_NOT_FOUND;
  return S_OK;
}

HRESULT task_store::Enum(std::shared_ptr<work_item_enumerator>& enumerator) {
  std::vector<std::wstring> names;
  {
    store_lock lock;
    std::error_code ec;
    for (auto it = fs::directory_iterator(store_dir(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (it->path().extension() != ".job") continue;
      stored_task t;
      if (load(it->path(), t)) names.push_back(t.name);
    }
  }
  std::sort(names.begin(), names.end(), [](const std::wstring& a, const std::wstring& b) { return lower(a) < lower(b); });
  enumerator = std::make_shared<work_item_enumerator>(std::move(names));
  return S_OK;
}

std::vector<std::wstring> simulate_boot() {
  std::vector<std::wstring> due;
  {
    store_lock lock;
    std::error_code ec;
    for (auto it = fs::directory_iterator(store_dir(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      stored_task t;
      if (it->path().extension() != ".job" || !load(it->path(), t)) continue;
      bool fires = std::any_of(t.triggers.begin(), t.triggers.end(), [](const TASK_TRIGGER& tr) {
        return tr.TriggerType == TASK_EVENT_TRIGGER_AT_SYSTEMSTART && !(tr.rgFlags & TASK_TRIGGER_FLAG_DISABLED);
      });
      if (fires) due.push_back(t.name);
    }
  }
  std::vector<std::wstring> started;
  for (const auto& name : due)
    if (SUCCEEDED(run_stored(name))) started.push_back(name);
  return started;
}

bool wait_for_runs(const std::wstring& name, std::chrono::milliseconds timeout) {
  auto& w = watches();
  std::unique_lock g(w.m);
  return w.cv.wait_for(g, timeout, [&] { return w.active.find(lower(name)) == w.active.end(); });
}

}  // namespace platform::tasks
