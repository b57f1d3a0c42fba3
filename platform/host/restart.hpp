// Restart of the machine (InitiateSystemShutdownW). This machine is never
// restarted: every request is recorded, in memory and as a line of
// "host/restart.log" under the machine root, and answered with the next
// scripted result (accepted when none is scripted).
#pragma once
#include <chrono>
#include <string>
#include <vector>

#include "platform/types.hpp"

namespace platform {

struct shutdown_request {
  std::chrono::system_clock::time_point when;
  std::wstring message;
  DWORD timeout_seconds = 0;
  bool force_apps_closed = false;
  bool reboot = false;
  DWORD result = 0;  // ERROR_SUCCESS when accepted
};

// Asks for a shutdown of the local machine. Needs SeShutdownPrivilege
// enabled on the calling thread (else ERROR_PRIVILEGE_NOT_HELD). Returns
// false with the last error set when the request is refused.
BOOL InitiateSystemShutdownW(const std::wstring& message, DWORD timeout_seconds, bool force_apps_closed, bool reboot);

// The results of the next requests, in order (tests).
void script_shutdown_results(const std::vector<DWORD>& results);
// Every request so far in this process, refused ones included.
std::vector<shutdown_request> recorded_shutdown_requests();
// Forgets the recorded requests and the scripted results.
void clear_shutdown_record();

}  // namespace platform
