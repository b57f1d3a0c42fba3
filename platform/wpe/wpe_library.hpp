// The Windows PE library "wpeutil" (LoadLibraryW / GetProcAddress of it). It
// loads only while the machine's Windows PE key exists, as the library is
// part of Windows PE alone. Its entry points take (window, instance, command
// line, show flag) and give a result:
//   "InitializeNetworkW": the result scripted as "InitializeNetworkW=<n>" in
//     "wpeutil/settings" of the machine root (0 when not scripted);
//   "SetMuiLanguageW": 0.
// Every call is recorded as one line of "host/wpeutil.log" (the entry
// point's name, then a blank and the command line when it has one), the
// record the stand-in tool keeps too. "missing=<name>,<name>" in the
// settings hides entry points.
#pragma once
#include <memory>
#include <string>

#include "platform/types.hpp"

namespace platform::wpe {

using entry_point = DWORD (*)(void* window, void* instance, const wchar_t* command_line, int show);

struct module;
// Null with the thread's last error (ERROR_MOD_NOT_FOUND) when the name is
// not "wpeutil" (any case, ".dll" optional) or the key is absent.
std::shared_ptr<module> load_library(const std::wstring& name);
// Null with ERROR_PROC_NOT_FOUND for an unknown or hidden entry point.
entry_point get_proc_address(module& library, const char* name);

}  // namespace platform::wpe
