#include "platform/host/system_figures.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/errors.hpp"

namespace platform {

BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX& status) {
  std::ifstream in("/proc/meminfo");
  std::string key, unit;
  std::uint64_t value = 0;
  bool total = false, available = false;
  while (in >> key >> value >> unit) {
    if (key == "MemTotal:") status.ullTotalPhys = value * 1024, total = true;
    if (key == "MemAvailable:") status.ullAvailPhys = value * 1024, available = true;
  }
  if (!total || !available) {
    SetLastError(ERROR_GEN_FAILURE);
    return false;
  }
  return true;
}

BOOL GetSystemTimes(std::uint64_t& idle, std::uint64_t& kernel, std::uint64_t& user) {
  std::ifstream in("/proc/stat");
  std::string line;
  if (!std::getline(in, line) || line.compare(0, 4, "cpu ") != 0) {
    SetLastError(ERROR_GEN_FAILURE);
    return false;
  }
  std::istringstream f(line.substr(4));
  std::uint64_t v[8] = {};
  for (auto& x : v) f >> x;
  // user nice system idle iowait irq softirq steal, in clock ticks.
  const std::uint64_t per_tick = 10'000'000 / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  idle = (v[3] + v[4]) * per_tick;
  kernel = (v[2] + v[5] + v[6] + v[7]) * per_tick + idle;
  user = (v[0] + v[1]) * per_tick;
  return true;
}

}  // namespace platform
