#include "tessel/windows/service.hpp"

#include <algorithm>

#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/trace_log.hpp"

namespace tessel::windows {

using platform::DWORD;
using namespace platform::scm;

namespace {

// Closes a handle of the service control manager when it goes.
class handle_guard {
 public:
  explicit handle_guard(SC_HANDLE h) : h_(h) {}
  ~handle_guard() {
    if (h_) CloseServiceHandle(h_);
  }
  handle_guard(const handle_guard&) = delete;
  handle_guard& operator=(const handle_guard&) = delete;
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset(SC_HANDLE h) {
    if (h_) CloseServiceHandle(h_);
    h_ = h;
  }

 private:
  SC_HANDLE h_;
};

bool query(SC_HANDLE h, SERVICE_STATUS_PROCESS& status) {
  DWORD needed = 0;
  return QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, &status, sizeof status, &needed);
}

// A service opened through its machine's manager, both closed when it goes.
// Empty when either cannot be opened; the failure is logged.
class opened_service {
 public:
  opened_service(const std::wstring& machine, const std::wstring& name, DWORD manager_access, DWORD service_access)
      : name_(name), manager_(OpenSCManagerW(machine, manager_access)), service_(nullptr) {
    if (!manager_) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Failed to OpenSCManager (%s) [Error: %d]", machine,
                        platform::GetLastError());
      return;
    }
    service_.reset(OpenServiceW(manager_.get(), name, service_access));
    if (!service_)
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Failed to OpenService (%s) [Error: %d]", name, platform::GetLastError());
  }
  explicit operator bool() const { return static_cast<bool>(service_); }
  SC_HANDLE manager() const { return manager_.get(); }
  SC_HANDLE handle() const { return service_.get(); }

  // The service's status; false (logged) when it cannot be read.
  bool read_status(SERVICE_STATUS_PROCESS& status) const {
    if (query(service_.get(), status)) return true;
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Failed to QueryServiceStatusEx (%s) [Error: %d]", name_,
                      platform::GetLastError());
    return false;
  }

 private:
  std::wstring name_;
  handle_guard manager_;
  handle_guard service_;  // closed before the manager
};

std::uint64_t now_ms() { return platform::current_clock().tick_ms(); }
void sleep_ms(std::uint64_t ms) { platform::current_clock().sleep_ms(ms); }

constexpr std::uint64_t stop_limit_ms = 30000;
constexpr std::uint64_t start_retry_limit_ms = 30000;

}  // namespace

service::service(std::wstring name) : _name(std::move(name)) {}

DWORD service::poll_interval(DWORD wait_hint) { return std::clamp<DWORD>(wait_hint / 10, 1000, 10000); }

service service::get_service(std::wstring name, std::wstring machine) {
  service record(std::move(name));
  record._machine = machine;
  handle_guard manager(OpenSCManagerW(machine, GENERIC_READ));
  if (!manager) {
    DWORD error = platform::GetLastError();
    trace_log_located(TRACE_LOG_LEVEL_WARNING, L"Failed to OpenSCManager (%s) [Error: %d]", machine, error);
    throw_located_error(service_exception, wformat(L"Failed to OpenSCManager (%s)", machine), error);
  }
  _get_service(manager.get(), record);
  return record;
}

bool service::_get_service(SC_HANDLE manager, service& record) {
  handle_guard handle(OpenServiceW(manager, record._name, GENERIC_READ));
  if (!handle) {
    DWORD error = platform::GetLastError();
    trace_log_located(TRACE_LOG_LEVEL_WARNING, L"Failed to OpenService (%s) [Error: %d]", record._name, error);
    throw_located_error(service_exception, wformat(L"Failed to OpenService (%s)", record._name), error);
  }

  service_config config;
  DWORD needed = 0;
  bool ok = !QueryServiceConfigW(handle.get(), nullptr, 0, &needed) &&
            platform::GetLastError() == platform::ERROR_INSUFFICIENT_BUFFER &&
            QueryServiceConfigW(handle.get(), &config, needed, &needed);
  if (!ok) {
    DWORD error = platform::GetLastError();
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Failed to QueryServiceConfig (%s) [Error: %d]", record._name, error);
    throw_located_error(service_exception, wformat(L"Failed to QueryServiceConfig (%s)", record._name), error);
  }
  record._start_type = config.start_type;
  record._service_type = config.service_type;
  record._account = config.service_start_name;
  record._display_name = config.display_name;
  record._path = config.binary_path_name;
  if (!config.dependencies.empty() && !config.dependencies.front().empty())
    record._dependency = config.dependencies.front();
  if (!config.load_order_group.empty()) record._group = config.load_order_group;

  std::wstring description;
  needed = 0;
  ok = !QueryServiceConfig2W(handle.get(), SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed) &&
       platform::GetLastError() == platform::ERROR_INSUFFICIENT_BUFFER &&
       QueryServiceConfig2W(handle.get(), SERVICE_CONFIG_DESCRIPTION, &description, needed, &needed);
  if (ok) {
    if (!description.empty()) record._description = description;
  } else {
    trace_log_located(TRACE_LOG_LEVEL_INFO, L"Cannot query service description (%s) [Error: %d]", record._name,
                      platform::GetLastError());
  }
  return true;
}

std::vector<service> service::enumerate(std::wstring machine) {
  std::vector<service> list;
  handle_guard manager(OpenSCManagerW(machine, GENERIC_READ));
  if (!manager) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Failed to OpenSCManager (%s) [Error: %d]", machine,
                      platform::GetLastError());
    return list;
  }
  std::vector<enum_service_status> entries;
  DWORD needed = 0, count = 0, resume = 0;
  bool ok = !EnumServicesStatusW(manager.get(), SERVICE_WIN32 | SERVICE_DRIVER, SERVICE_STATE_ALL, nullptr, 0, &needed,
                                 &count, &resume) &&
            platform::GetLastError() == platform::ERROR_MORE_DATA &&
            EnumServicesStatusW(manager.get(), SERVICE_WIN32 | SERVICE_DRIVER, SERVICE_STATE_ALL, &entries, needed,
                                &needed, &count, &resume);
  if (!ok) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Failed to EnumServicesStatus (%s) [Error: %d]", machine,
                      platform::GetLastError());
    return list;
  }
  for (const auto& entry : entries) {
    service record(entry.service_name);
    record._machine = machine;
    try {
      _get_service(manager.get(), record);
      list.push_back(record);
    } catch (const service_exception&) {
      // Already logged; the listing goes on without it.
    }
  }
  return list;
}

bool service::exists(std::wstring name, std::wstring machine) {
  handle_guard manager(OpenSCManagerW(machine, GENERIC_READ));
  if (!manager) return false;
  handle_guard handle(OpenServiceW(manager.get(), name, GENERIC_READ));
  return static_cast<bool>(handle);
}

DWORD service::query_status() {
  opened_service opened(_machine, _name, GENERIC_READ, GENERIC_READ);
  if (!opened) return 0;
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(opened.handle(), &status)) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Failed to QueryServiceStatus (%s) [Error: %d]", _name,
                      platform::GetLastError());
    return 0;
  }
  return status.dwCurrentState;
}

bool service::start() {
  opened_service opened(_machine, _name, SC_MANAGER_ALL_ACCESS, SERVICE_ALL_ACCESS);
  SERVICE_STATUS_PROCESS status{};
  auto read_status = [&] { return opened.read_status(status); };
  if (!opened || !read_status()) return false;

  const DWORD state = status.dwCurrentState;
  if (state == SERVICE_RUNNING) {
    trace_log_located(TRACE_LOG_LEVEL_INFO, L"Cannot start the service (%s) because it is already running", _name);
    return true;
  }

  bool needs_start = true;
  if (state == SERVICE_PAUSED || state == SERVICE_PAUSE_PENDING) {
    // A paused service does not run: ask it to continue, then wait as for a start.
    SERVICE_STATUS control{};
    if (!ControlService(opened.handle(), SERVICE_CONTROL_CONTINUE, &control)) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"ControlService (%s) failed [Error: %d]", _name,
                        platform::GetLastError());
      return false;
    }
    needs_start = false;
  } else if (state == SERVICE_START_PENDING || state == SERVICE_CONTINUE_PENDING) {
    needs_start = false;  // already on its way: wait for it below
  }

  if (needs_start) {
    std::uint64_t since = now_ms();
    DWORD check_point = status.dwCheckPoint;
    while (status.dwCurrentState == SERVICE_STOP_PENDING) {
      sleep_ms(poll_interval(status.dwWaitHint));
      if (!read_status()) return false;
      // Stopped now: a stopped service reports no check point or hint, which
      // must not read as a stop that hung.
      if (status.dwCurrentState != SERVICE_STOP_PENDING) break;
      if (status.dwCheckPoint > check_point) {
        since = now_ms();
        check_point = status.dwCheckPoint;
      } else if (now_ms() - since > status.dwWaitHint) {
        trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Timeout waiting for service (%s) to stop", _name);
        return false;
      }
    }

    const std::uint64_t first_try = now_ms();
    while (!StartServiceW(opened.handle())) {
      DWORD error = platform::GetLastError();
      // Someone else started it in the meantime: as good as our own start.
      if (error == platform::ERROR_SERVICE_ALREADY_RUNNING) break;
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"StartService (%s) failed [Error: %d]", _name, error);
      if (now_ms() - first_try > start_retry_limit_ms) return false;
      sleep_ms(1000);
    }
  }

  trace_log_located(TRACE_LOG_LEVEL_INFO, L"Service (%s) start pending...", _name);
  if (!read_status()) return false;

  std::uint64_t since = now_ms();
  DWORD check_point = status.dwCheckPoint;
  while (status.dwCurrentState == SERVICE_START_PENDING || status.dwCurrentState == SERVICE_CONTINUE_PENDING) {
    sleep_ms(poll_interval(status.dwWaitHint));
    if (!read_status()) break;
    if (status.dwCurrentState != SERVICE_START_PENDING && status.dwCurrentState != SERVICE_CONTINUE_PENDING) break;
    if (status.dwCheckPoint > check_point) {
      since = now_ms();
      check_point = status.dwCheckPoint;
    } else if (now_ms() - since > status.dwWaitHint) {
      break;
    }
  }

  if (status.dwCurrentState == SERVICE_RUNNING) {
    trace_log_located(TRACE_LOG_LEVEL_INFO, L"Service (%s) started successfully.", _name);
    return true;
  }
  trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Service (%s) not started.", _name);
  trace_log_located(TRACE_LOG_LEVEL_ERROR, L"  Current State : %d", status.dwCurrentState);
  trace_log_located(TRACE_LOG_LEVEL_ERROR, L"  Exit Code: %d", status.dwWin32ExitCode);
  trace_log_located(TRACE_LOG_LEVEL_ERROR, L"  Check Point: %d", status.dwCheckPoint);
  trace_log_located(TRACE_LOG_LEVEL_ERROR, L"  Wait Hint: %d", status.dwWaitHint);
  return false;
}

bool service::stop() {
  const std::uint64_t began = now_ms();
  auto timed_out = [&] { return now_ms() - began > stop_limit_ms; };

  opened_service opened(_machine, _name, SC_MANAGER_ALL_ACCESS, SERVICE_ALL_ACCESS);
  SERVICE_STATUS_PROCESS status{};
  auto read_status = [&] { return opened.read_status(status); };
  if (!opened || !read_status()) return false;

  if (status.dwCurrentState == SERVICE_STOPPED) {
    trace_log_located(TRACE_LOG_LEVEL_INFO, L"Service (%s) is already stopped", _name);
    return true;
  }

  while (status.dwCurrentState == SERVICE_STOP_PENDING) {
    trace_log_located(TRACE_LOG_LEVEL_INFO, L"Service (%s) stop pending...", _name);
    sleep_ms(poll_interval(status.dwWaitHint));
    if (!read_status()) return false;
    if (status.dwCurrentState == SERVICE_STOPPED) {
      trace_log_located(TRACE_LOG_LEVEL_INFO, L"Service (%s) stopped successfully", _name);
      return true;
    }
    if (timed_out()) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Service (%s) stop timed out", _name);
      return false;
    }
  }

  if (!stop_dependent_services(opened.manager(), opened.handle())) return false;

  SERVICE_STATUS control{};
  if (!ControlService(opened.handle(), SERVICE_CONTROL_STOP, &control)) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"ControlService (%s) failed [Error: %d]", _name, platform::GetLastError());
    return false;
  }
  DWORD state = control.dwCurrentState;
  DWORD hint = control.dwWaitHint;
  while (state != SERVICE_STOPPED) {
    // Poll at the clamped interval: a hint of 0 must not spin, a long one
    // must not overshoot the limit.
    sleep_ms(poll_interval(hint));
    if (!read_status()) return false;
    state = status.dwCurrentState;
    hint = status.dwWaitHint;
    if (state == SERVICE_STOPPED) break;
    if (timed_out()) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Service (%s) stop timed out", _name);
      return false;
    }
  }
  trace_log_located(TRACE_LOG_LEVEL_INFO, L"Service (%s) stopped successfully", _name);
  return true;
}

bool service::stop_dependent_services(SC_HANDLE manager, SC_HANDLE handle) {
  const std::uint64_t began = now_ms();
  DWORD needed = 0, count = 0;
  if (EnumDependentServicesW(handle, SERVICE_ACTIVE, nullptr, 0, &needed, &count)) return true;
  if (platform::GetLastError() != platform::ERROR_MORE_DATA) return false;
  std::vector<enum_service_status> dependents;
  if (!EnumDependentServicesW(handle, SERVICE_ACTIVE, &dependents, needed, &needed, &count)) return false;

  for (const auto& dependent : dependents) {
    handle_guard h(OpenServiceW(manager, dependent.service_name, SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (!h) continue;
    SERVICE_STATUS control{};
    if (!ControlService(h.get(), SERVICE_CONTROL_STOP, &control)) return false;
    DWORD state = control.dwCurrentState;
    DWORD hint = control.dwWaitHint;
    while (state != SERVICE_STOPPED) {
      sleep_ms(poll_interval(hint));
      SERVICE_STATUS_PROCESS status{};
      if (!query(h.get(), status)) return false;
      state = status.dwCurrentState;
      hint = status.dwWaitHint;
      if (state == SERVICE_STOPPED) break;
      if (now_ms() - began > stop_limit_ms) return false;
    }
  }
  return true;
}

bool service::set_failure_actions(const std::vector<DWORD>& delays_ms) {
  if (delays_ms.empty()) return false;
  handle_guard manager(OpenSCManagerW(_machine, SC_MANAGER_ALL_ACCESS));
  if (!manager) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Failed to OpenSCManager (%s) [Error: %d]", _machine,
                      platform::GetLastError());
    return false;
  }
  handle_guard handle(OpenServiceW(manager.get(), _name, SERVICE_START | SERVICE_CHANGE_CONFIG));
  if (!handle) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Failed to OpenService (%s) [Error: %d]", _name, platform::GetLastError());
    return false;
  }
  service_failure_actions actions;
  actions.reset_period = 86400;
  for (DWORD d : delays_ms) actions.actions.push_back({SC_ACTION_RESTART, d == 0 ? 5000u : d});
  if (!ChangeServiceConfig2W(handle.get(), SERVICE_CONFIG_FAILURE_ACTIONS, actions)) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Failed to ChangeServiceConfig2 (%s) [Error: %d]", _name,
                      platform::GetLastError());
    return false;
  }
  return true;
}

bool service::remove() {
  handle_guard manager(OpenSCManagerW(L"", SC_MANAGER_ALL_ACCESS));
  if (!manager) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Failed to OpenSCManager (%s) [Error: %d]", std::wstring(),
                      platform::GetLastError());
    return false;
  }
  handle_guard handle(OpenServiceW(manager.get(), _name, DELETE_ACCESS));
  if (!handle) {
    trace_log_located(TRACE_LOG_LEVEL_INFO, L"Failed to OpenService (%s) [Error: %d]", _name, platform::GetLastError());
    return true;
  }
  if (!DeleteService(handle.get())) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Failed to DeleteService (%s) [Error: %d]", _name,
                      platform::GetLastError());
    return false;
  }
  return true;
}

}  // namespace tessel::windows
