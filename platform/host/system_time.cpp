#include "platform/host/system_time.hpp"

#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "platform/process_env.hpp"

namespace platform {

namespace {

std::mutex record_lock;
std::vector<std::chrono::system_clock::time_point> recorded;

bool valid(const SYSTEMTIME& t) {
  return t.wYear >= 1601 && t.wYear <= 30827 && t.wMonth >= 1 && t.wMonth <= 12 && t.wDay >= 1 && t.wDay <= 31 &&
         t.wHour < 24 && t.wMinute < 60 && t.wSecond < 60 && t.wMilliseconds < 1000;
}

std::chrono::system_clock::time_point to_time_point(const SYSTEMTIME& t) {
  std::tm tm{};
  tm.tm_year = t.wYear - 1900;
  tm.tm_mon = t.wMonth - 1;
  tm.tm_mday = t.wDay;
  tm.tm_hour = t.wHour;
  tm.tm_min = t.wMinute;
  tm.tm_sec = t.wSecond;
  return std::chrono::system_clock::from_time_t(::timegm(&tm)) + std::chrono::milliseconds(t.wMilliseconds);
}

}  // namespace

BOOL SetSystemTime(const SYSTEMTIME& utc) {
  if (!valid(utc)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  auto when = to_time_point(utc);
  if (auto* fake = dynamic_cast<fake_clock*>(&current_clock())) {
    fake->set_utc(when);
  } else if (const char* allow = std::getenv("VELMOR_ALLOW_SET_CLOCK"); allow && std::strcmp(allow, "1") == 0) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    if (::clock_settime(CLOCK_REALTIME, &ts) != 0) {
      SetLastError(errno == EPERM ? ERROR_PRIVILEGE_NOT_HELD : ERROR_INVALID_PARAMETER);
      return false;
    }
  }
  {
    std::lock_guard g(record_lock);
    recorded.push_back(when);
  }
  std::error_code ec;
  auto log = machine_root() / "host" / "clock.log";
  std::filesystem::create_directories(log.parent_path(), ec);
  std::ofstream(log, std::ios::app) << std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count()
                                    << "\n";
  SetLastError(ERROR_SUCCESS);
  return true;
}

std::vector<std::chrono::system_clock::time_point> recorded_clock_settings() {
  std::lock_guard g(record_lock);
  return recorded;
}

void clear_clock_record() {
  std::lock_guard g(record_lock);
  recorded.clear();
}

}  // namespace platform
