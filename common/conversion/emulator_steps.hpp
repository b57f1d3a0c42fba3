// The steps an emulator conversion of this machine begins and ends with:
// one emulator conversion at a time ("LinuxConvert", across processes,
// taken over when its holder died), leftover emulators of the same program
// ended, the accelerator probed, and the emulator ended before the
// conversion returns. Every wait counts on the process clock.
#pragma once
#include <memory>
#include <string>

#include "common/conversion/disk_convert.hpp"

namespace platform::sync {
class named_mutex;
}

namespace conversion {

// Holds "LinuxConvert" for its life once taken: tried at once, then every
// 5 seconds until taken or the job is interrupted. An abandoned mutex (its
// holder died) counts as taken.
class emulator_lock {
 public:
  explicit emulator_lock(conversion_job& job);
  ~emulator_lock();
  emulator_lock(const emulator_lock&) = delete;
  emulator_lock& operator=(const emulator_lock&) = delete;
  bool held() const { return held_; }

 private:
  std::unique_ptr<platform::sync::named_mutex> mutex_;
  bool held_ = false;
};

// Ends each running process of that executable, logging the warning
// "<what> <path>." for each, 5 seconds apart; stops at a failed terminate.
void end_leftover_emulators(const std::wstring& path, const wchar_t* what);

// The "intelhaxm" service runs ("Intel HAXM is running."); a service that
// cannot be opened logs "Intel HAXM is not running.".
bool haxm_running();

// Waits up to 30 seconds for the emulator to end; while it has not, ends it
// with exit code 1 (a failure logged as "<what> Error(code, text)") and
// waits 30 seconds more.
void wait_for_emulator_end(platform::process::child_process& emulator, const wchar_t* what);

}  // namespace conversion
