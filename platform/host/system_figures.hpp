// Figures of the running system: memory (GlobalMemoryStatusEx) and the
// processor times (GetSystemTimes), read from the real host (/proc/meminfo,
// /proc/stat).
#pragma once
#include <cstdint>

#include "platform/types.hpp"

namespace platform {

struct MEMORYSTATUSEX {
  std::uint64_t ullTotalPhys = 0;
  std::uint64_t ullAvailPhys = 0;
};

BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX& status);

// Idle, kernel (idle included, as Windows counts it) and user time, in 100 ns units.
BOOL GetSystemTimes(std::uint64_t& idle, std::uint64_t& kernel, std::uint64_t& user);

}  // namespace platform
