// The processes of the machine as procfs shows them: ids, executable paths,
// command lines and start times. Win32 error numbers report failures.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.hpp"

namespace platform::process {

// Every process id, ascending; as many as there are.
std::vector<DWORD> list_process_ids();

// Whether the process can be looked at (OpenProcess): ERROR_SUCCESS,
// ERROR_INVALID_PARAMETER when there is no such process, or another error.
DWORD open_process(DWORD pid);

// The full path of the process's executable; false (last error set) when it
// cannot be read.
bool read_executable_path(DWORD pid, std::wstring& path);
// The arguments the process was started with; false when they cannot be read.
bool read_arguments(DWORD pid, std::vector<std::wstring>& args);
// The process's start time in clock ticks since boot; false when it is gone.
bool read_start_time(DWORD pid, std::uint64_t& start_time);
// True when the process exists, has not ended (no zombie) and, when
// start_time is not 0, is the same process that had that start time.
bool is_alive(DWORD pid, std::uint64_t start_time = 0);

// Kills the process (TerminateProcess). False with the last error set.
bool kill_process(DWORD pid);
// Sends the process the polite termination request (a service stop).
bool request_stop(DWORD pid);

}  // namespace platform::process
