// Process-wide facts the rest of the system asks the platform for: the
// debugger output sink, the machine root, the program folder, the locale and
// the calling thread's id.
#pragma once
#include <filesystem>
#include <functional>
#include <string>

#include "platform/types.hpp"

namespace platform {

// OutputDebugStringW. Until a sink is set, text goes to standard error as
// UTF-8; tests install a sink to inspect it.
void OutputDebugStringW(const std::wstring& text);
using debug_sink = std::function<void(const std::wstring&)>;
// Installs a sink (an empty function restores standard error); returns the old one.
debug_sink set_debug_sink(debug_sink sink);

// The folder that plays "this Windows machine" for the stand-ins: the value of
// VELMOR_MACHINE_ROOT, else <state folder>/velmor/machine. Created on demand.
std::filesystem::path machine_root();
// Overrides the machine root for the process (tests); an empty path clears it.
void set_machine_root(const std::filesystem::path& root);

// The running executable and its folder ("beside the executable").
std::filesystem::path program_path();
std::filesystem::path program_folder();
// Overrides the program folder (tests); an empty path clears it.
void set_program_folder(const std::filesystem::path& folder);

// The user's state folder ($XDG_STATE_HOME or ~/.local/state).
std::filesystem::path user_state_folder();

// Sets the C.UTF-8 character classes, so that case mapping of non-ASCII
// text works. Every program calls it first thing.
void init_process_locale();

// GetCurrentThreadId / GetCurrentProcessId.
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();

}  // namespace platform
