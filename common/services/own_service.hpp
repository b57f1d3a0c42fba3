// The Windows service of a program: installing and removing it, and finding
// the installed service whose executable is the running program.
#pragma once
#include <optional>
#include <ostream>
#include <string>

#include "platform/types.hpp"
#include "tessel/windows/service.hpp"

namespace cloud::quill {

// Installs a service in its own process, started automatically, under the
// local system account, running the program (quoted, no arguments); the
// system error number, 0 on success.
platform::DWORD install_service(const std::wstring& name, const std::wstring& display, const std::wstring& description,
                                const std::wstring& program_path);
// Removes the service by name; the system error number, 0 on success.
platform::DWORD uninstall_service(const std::wstring& name);
// Writes the system's text of an installer result and an end of line.
void print_setup_result(std::ostream& out, platform::DWORD error);

// True when the service's command line runs the program: its executable
// path (quoted or not) equals the program's path, compared case-free, and is
// followed by the end, a quotation mark or a blank. A longer path that only
// starts with the program's ("...\client2") is another program.
bool runs_program(const std::wstring& command_line, const std::wstring& program_path);

// The first installed service running the program; none when there is no
// such service. Raises service_exception when enumerating fails.
std::optional<tessel::windows::service> find_own_service(const std::wstring& program_path);

// Controls the service running the program after a pause of a second: stops
// it (waiting until it has stopped), then starts it, as asked. 0 on success;
// 1 when no service runs the program or the service layer fails.
int control_own_service(const std::wstring& program_path, bool stop, bool start);

}  // namespace cloud::quill
