// SetSystemTime: a request to set this machine's clock. A development
// machine is not a lab machine: every request is recorded (appended to
// "<machine root>/host/clock_requests" as seconds since 1970, UTC), and the
// real clock is set only when the environment variable
// VELMOR_ALLOW_CLOCK_SET is "1" (and the process may do so). While a test
// clock is installed, the request moves that clock instead.
#pragma once
#include <chrono>
#include <cstdint>
#include <vector>

namespace platform {

// True when the clock was set (or the request applied to the test clock);
// false with the last error set otherwise (ERROR_PRIVILEGE_NOT_HELD when
// setting is not allowed here).
bool set_system_time(std::chrono::system_clock::time_point utc);

// The requests recorded under the machine root, oldest first.
std::vector<std::int64_t> recorded_clock_requests();

}  // namespace platform
