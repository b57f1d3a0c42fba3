// Figures of the running system: memory (GlobalMemoryStatusEx) and the
// processor times (GetSystemTimes), read from the real host (/proc/meminfo,
// /proc/stat). The proc root is "/proc", or VELMOR_PROC_ROOT when set (tests
// feed fixed files that way).
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/types.hpp"

namespace platform {

struct MEMORYSTATUSEX {
  std::uint64_t ullTotalPhys = 0;
  std::uint64_t ullAvailPhys = 0;
};

BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX& status);

// Idle, kernel (idle included, as Windows counts it) and user time, in 100 ns units.
BOOL GetSystemTimes(std::uint64_t& idle, std::uint64_t& kernel, std::uint64_t& user);

// The folder that plays /proc.
std::filesystem::path proc_root();

// Busy and total time of one processor, in clock ticks of /proc/stat.
struct cpu_times {
  std::uint64_t idle = 0, total = 0;
};
// The processors of /proc/stat, in number order (index = cpu number), and
// the sum line of all of them.
std::vector<cpu_times> per_cpu_times();
std::optional<cpu_times> total_cpu_times();

}  // namespace platform
