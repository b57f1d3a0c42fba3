#include "common/conversion/emulator_steps.hpp"

#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "platform/process/child_process.hpp"
#include "platform/sync/named_mutex.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/process.hpp"
#include "tessel/windows/service.hpp"

namespace conversion {

namespace {

constexpr std::uint64_t second = 1000;

void pause_s(std::uint64_t seconds) { platform::current_clock().sleep_ms(seconds * second); }

}  // namespace

emulator_lock::emulator_lock(conversion_job& job) : mutex_(platform::sync::named_mutex::open(L"LinuxConvert")) {
  while (mutex_) {
    const auto w = mutex_->wait(0);
    if (w == platform::WAIT_OBJECT_0 || w == platform::WAIT_ABANDONED) {
      held_ = true;
      return;
    }
    pause_s(5);
    if (job.is_interrupted()) return;
  }
}

emulator_lock::~emulator_lock() {
  if (held_) mutex_->release();
}

void end_leftover_emulators(const std::wstring& path, const wchar_t* what) {
  for (auto stale = tessel::windows::process::find_by_executable_path(path); stale;
       stale = tessel::windows::process::find_by_executable_path(path)) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING, L"%s %s.", what, path);
    if (!stale->terminate()) break;
    pause_s(5);
  }
}

bool haxm_running() {
  try {
    auto s = tessel::windows::service::get_service(L"intelhaxm");
    if (s.query_status() == 4) {
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Intel HAXM is running.");
      return true;
    }
  } catch (...) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Intel HAXM is not running.");
  }
  return false;
}

void wait_for_emulator_end(platform::process::child_process& emulator, const wchar_t* what) {
  auto ended_within = [&](std::uint64_t seconds) {
    const auto end = platform::current_clock().tick_ms() + seconds * second;
    while (!emulator.has_exited()) {
      if (platform::current_clock().tick_ms() >= end) return false;
      platform::current_clock().sleep_ms(100);
    }
    return true;
  };
  while (!ended_within(30)) {
    if (!emulator.terminate(1)) {
      const auto error = platform::GetLastError();
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s Error(%d, %s)", what, error, platform::error_text(error));
    }
  }
}

}  // namespace conversion
