// Setting the machine's clock (SetSystemTime). A development machine's
// clock is never changed on a guess: every request is recorded, in memory
// and as a line of "host/clock.log" under the machine root. When a fake
// clock is installed for the process, the request moves that clock. The
// real clock is changed only when the environment variable
// VELMOR_ALLOW_SET_CLOCK is "1"; otherwise the request is answered as done.
#pragma once
#include <chrono>
#include <vector>

#include "platform/types.hpp"

namespace platform {

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
static_assert(sizeof(SYSTEMTIME) == 16);

// Sets the clock to the UTC time; false with the last error set when the
// time is not valid or the clock refused it.
BOOL SetSystemTime(const SYSTEMTIME& utc);

// The UTC times asked for so far in this process, refused ones excluded.
std::vector<std::chrono::system_clock::time_point> recorded_clock_settings();
void clear_clock_record();

}  // namespace platform
