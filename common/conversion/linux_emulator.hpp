// What the Linux conversion gives the emulator and the launcher inside it:
// the emulator's command line (the program path quoted, the launcher's SSH
// port forwarded from this machine's loopback only), the launcher's root
// password as a setting kept protected for this machine, and the checks and
// quoting of the texts that reach the root shell of the launcher.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/conversion/disk_convert.hpp"

namespace conversion {

// Host port forwarded to the launcher's SSH port 22.
constexpr int launcher_ssh_port = 20006;
// The launcher's own root password, used while LauncherPassword is not set.
extern const char* const default_launcher_password;

// LauncherPassword (REG_BINARY under Software\Orvane, protected for this
// machine): the launcher's root password; the default when the value is
// missing. Empty when the value is there but does not unprotect (logged,
// never with its content).
std::string launcher_root_password();
// Stores the password protected for this machine; an empty text removes
// the value (back to the default). False when it cannot be stored.
bool set_launcher_root_password(const std::string& password);

// The emulator's whole command line for the Linux launcher; disks: job disk
// identity -> physical drive number, attached in the map's order as hd1,
// hd2, ... after the launcher image (hd0, changes discarded).
std::wstring linux_emulator_command_line(const std::wstring& emulator_path, const std::wstring& cpu_option,
                                         const std::wstring& launcher_image,
                                         const std::map<std::string, std::uint32_t>& disks, bool enable_hax);

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in hexadecimal digits, nothing else.
bool is_guid_text(const std::string& text);
// Not empty and only characters a URL may hold, but for ";" (the separator
// of the callback list): letters, digits and -._~:/?#[]@!$&'()*+,=%
bool is_url_text(const std::string& text);
// The text as one word of a POSIX shell: in single quotes, each quote
// inside written as '\''.
std::string single_quoted(const std::string& text);

// The launcher tool's output as the conversion reads it: lines split at
// every CR and LF, empty ones dropped; success is a line beginning with
// "Succeeded". Only then are the facts read, from the last line up, into
// facts (platform, arch, name), stopping once platform and architecture
// are both known; errors gets the "ERROR MESSAGE :" texts met on the way.
struct tool_result {
  bool succeeded = false;
  std::vector<std::string> errors;
};
tool_result read_tool_output(const std::string& output, system_facts& facts);

}  // namespace conversion
