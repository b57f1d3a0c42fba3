#include "platform/system_time.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "platform/process_env.hpp"

namespace platform {

namespace {

std::mutex record_lock;

std::filesystem::path requests_file() { return machine_root() / "host" / "clock_requests"; }

void record(std::int64_t seconds) {
  std::lock_guard g(record_lock);
  std::error_code ec;
  std::filesystem::create_directories(requests_file().parent_path(), ec);
  std::ofstream out(requests_file(), std::ios::app);
  out << seconds << "\n";
}

}  // namespace

bool set_system_time(std::chrono::system_clock::time_point utc) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(utc.time_since_epoch()).count();
  record(seconds);
  if (auto* fake = dynamic_cast<fake_clock*>(&current_clock())) {
    fake->set_utc(utc);
    return true;
  }
  const char* allow = std::getenv("VELMOR_ALLOW_CLOCK_SET");
  if (!allow || std::string(allow) != "1") {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return false;
  }
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(seconds);
  if (::clock_settime(CLOCK_REALTIME, &ts) != 0) {
    set_last_error_from_errno();
    return false;
  }
  return true;
}

std::vector<std::int64_t> recorded_clock_requests() {
  std::lock_guard g(record_lock);
  std::vector<std::int64_t> result;
  std::ifstream in(requests_file());
  std::string line;
  while (std::getline(in, line)) {
    try {
      result.push_back(std::stoll(line));
    } catch (const std::exception&) {
      // A damaged line is skipped.
    }
  }
  return result;
}

}  // namespace platform
