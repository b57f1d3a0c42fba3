// Following a WMI job until it has ended.
#include <atomic>

#include "platform/clock.hpp"
#include "tessel/windows/wmi_detail.hpp"

namespace tessel::windows {

using namespace platform;
using wmi_detail::traced;

namespace {

std::atomic<std::int64_t> idle_timeout_ms{10 * 60 * 1000};

enum : std::uint32_t {
  job_new = 2,
  job_starting = 3,
  job_running = 4,
  job_suspended = 5,
  job_shutting_down = 6,
  job_completed = 7,
};

}  // namespace

void wmi_job::set_idle_timeout(std::chrono::milliseconds timeout) { idle_timeout_ms = timeout.count(); }

std::chrono::milliseconds wmi_job::idle_timeout() { return std::chrono::milliseconds(idle_timeout_ms.load()); }

wmi_job::wmi_job(wmi_services& services, wmi_object& out_parameters, std::wstring job_property)
    : _services(services), _out_parameters(out_parameters), _job_property(std::move(job_property)) {}

wmi_job::~wmi_job() = default;

HRESULT wmi_job::update() {
  HRESULT hr = S_OK;
  trace_scope scope(L"tessel::windows::wmi_job::update", traced(hr));
  _job.attach(nullptr);
  std::wstring path;
  _out_parameters.get_parameter(_job_property, path);
  hr = _services.get_wmi_object(path, _job);
  return hr;
}

namespace {

// Reads one property of the job object, traced under the operation's name.
template <class T>
HRESULT read_job_property(wmi_object& job, const wchar_t* operation, const wchar_t* property, T& value) {
  HRESULT hr = S_OK;
  trace_scope scope(operation, traced(hr));
  hr = job.get_parameter(property, value);
  return hr;
}

}  // namespace

HRESULT wmi_job::get_state(std::uint32_t& state) {
  state = 0;
  return read_job_property(_job, L"tessel::windows::wmi_job::get_state", L"JobState", state);
}

HRESULT wmi_job::get_error_code(std::uint32_t& code) {
  code = 0;
  return read_job_property(_job, L"tessel::windows::wmi_job::get_error_code", L"ErrorCode", code);
}

HRESULT wmi_job::get_error_description(std::wstring& description) {
  return read_job_property(_job, L"tessel::windows::wmi_job::get_error_description", L"ErrorDescription",
                           description);
}

bool wmi_job::is_running() {
  plain_trace_scope scope(L"tessel::windows::wmi_job::is_running");
  std::uint32_t state = 0;
  get_state(state);
  return state == job_starting || state == job_running;
}

HRESULT wmi_job::wait_until_job_completes(std::uint32_t& error_code, std::wstring& description) {
  HRESULT hr = S_OK;
  trace_scope scope(L"tessel::windows::wmi_job::wait_until_job_completes", traced(hr));
  error_code = 0;
  description.clear();
  platform::clock& c = current_clock();
  hr = update();
  bool idle = false;
  std::uint64_t idle_since = 0;
  std::uint32_t state = 0;
  while (true) {
    get_state(state);
    if (state == job_starting || state == job_running) {
      idle = false;
      trace_log_located(TRACE_LOG_LEVEL_DEBUG, L"Job is still running.");
    } else if (state == job_new || state == job_suspended || state == job_shutting_down) {
      // Not started yet, paused or stopping: not finished either.
      std::uint64_t now = c.tick_ms();
      if (!idle) {
        idle = true;
        idle_since = now;
      }
      if (now - idle_since >= static_cast<std::uint64_t>(idle_timeout().count())) {
        error_code = ERROR_TIMEOUT;
        description = wformat(L"The job did not finish; it stayed in state %u.", state);
        trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Job stayed in state (%u) (0x%08X).", state, WBEM_E_TIMED_OUT);
        return hr = WBEM_E_TIMED_OUT;
      }
      trace_log_located(TRACE_LOG_LEVEL_DEBUG, L"Job is waiting in state (%u).", state);
    } else {
      break;
    }
    c.sleep_ms(poll_interval_ms);
    hr = update();
  }
  hr = get_error_code(error_code);
  hr = get_error_description(description);
  if (state != job_completed && error_code == 0) {
    // Terminated, killed, failed or unreadable: never success.
    error_code = failed_without_code;
    if (description.empty()) description = wformat(L"The job ended in state %u.", state);
  }
  return hr;
}

}  // namespace tessel::windows
