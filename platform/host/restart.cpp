#include "platform/host/restart.hpp"

#include <deque>
#include <fstream>
#include <mutex>

#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "platform/host/host_identity.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"

namespace platform {

namespace {
std::mutex record_lock;
std::deque<DWORD> scripted;
std::vector<shutdown_request> recorded;
}  // namespace

BOOL InitiateSystemShutdownW(const std::wstring& message, DWORD timeout_seconds, bool force_apps_closed, bool reboot) {
  shutdown_request r{current_clock().utc_now(), message, timeout_seconds, force_apps_closed, reboot, ERROR_SUCCESS};
  {
    std::lock_guard g(record_lock);
    if (!thread_privilege_enabled(L"SeShutdownPrivilege")) {
      r.result = ERROR_PRIVILEGE_NOT_HELD;
    } else if (!scripted.empty()) {
      r.result = scripted.front();
      scripted.pop_front();
    }
    recorded.push_back(r);
  }
  std::error_code ec;
  auto log = machine_root() / "host" / "restart.log";
  std::filesystem::create_directories(log.parent_path(), ec);
  std::ofstream f(log, std::ios::app);
  std::wstring text = message;
  for (auto& c : text)
    if (c == L'\n' || c == L'\r' || c == L'\t') c = L' ';
  f << std::chrono::duration_cast<std::chrono::seconds>(r.when.time_since_epoch()).count()
    << "\treboot=" << (reboot ? 1 : 0) << "\tforce=" << (force_apps_closed ? 1 : 0) << "\ttimeout=" << timeout_seconds
    << "\tresult=" << r.result << "\t" << wide_to_utf8(text) << '\n';
  if (r.result != ERROR_SUCCESS) {
    SetLastError(r.result);
    return FALSE_;
  }
  return TRUE_;
}

void script_shutdown_results(const std::vector<DWORD>& results) {
  std::lock_guard g(record_lock);
  scripted.assign(results.begin(), results.end());
}

std::vector<shutdown_request> recorded_shutdown_requests() {
  std::lock_guard g(record_lock);
  return recorded;
}

void clear_shutdown_record() {
  std::lock_guard g(record_lock);
  scripted.clear();
  recorded.clear();
}

}  // namespace platform
