// The English texts of the results that the driver package installer
// (preinstall, install and uninstall of a driver package) gives: its own
// 0xE000xxxx codes, the certificate and trust codes, and the Windows errors
// it passes on. Shared by every program that installs a driver package and
// shows or logs why it failed.
#pragma once
#include <cstdint>
#include <string>

namespace drivers {

// The text for a result; empty for 0 and for a code the table does not know.
std::wstring driver_install_error_text(std::uint32_t code);

}  // namespace drivers
