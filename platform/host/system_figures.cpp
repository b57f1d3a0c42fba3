#include "platform/host/system_figures.hpp"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/errors.hpp"

namespace platform {

std::filesystem::path proc_root() {
  const char* root = std::getenv("VELMOR_PROC_ROOT");
  return root && *root ? std::filesystem::path(root) : std::filesystem::path("/proc");
}

namespace {

// "cpuN a b c ..." as idle (idle + iowait) and total ticks.
std::optional<cpu_times> parse_cpu_line(const std::string& rest) {
  std::istringstream f(rest);
  std::uint64_t v[8] = {};
  int n = 0;
  for (auto& x : v)
    if (f >> x) ++n;
  if (n < 4) return std::nullopt;
  cpu_times t;
  t.idle = v[3] + v[4];
  for (auto x : v) t.total += x;
  return t;
}

}  // namespace

std::vector<cpu_times> per_cpu_times() {
  std::vector<cpu_times> out;
  std::ifstream in(proc_root() / "stat");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 3, "cpu") != 0 || line.size() < 4 || !std::isdigit(static_cast<unsigned char>(line[3])))
      continue;
    std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    unsigned long n = std::strtoul(line.c_str() + 3, nullptr, 10);
    if (n > 4096) continue;  // no machine has more; a hostile file may say so
    auto t = parse_cpu_line(line.substr(space));
    if (!t) continue;
    if (out.size() <= n) out.resize(n + 1);
    out[n] = *t;
  }
  return out;
}

std::optional<cpu_times> total_cpu_times() {
  std::ifstream in(proc_root() / "stat");
  std::string line;
  if (!std::getline(in, line) || line.compare(0, 4, "cpu ") != 0) return std::nullopt;
  return parse_cpu_line(line.substr(4));
}

BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX& status) {
  std::ifstream in(proc_root() / "meminfo");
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
  std::ifstream in(proc_root() / "stat");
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
