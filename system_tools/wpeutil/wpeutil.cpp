// The Windows PE utility of the machine root: every command line is
// recorded as one line of "host/wpeutil.log"; Reboot and Shutdown also go to
// the platform's restart record (the machine itself is never restarted).
// Commands: InitializeNetwork, DisableFirewall, EnableFirewall, Reboot,
// Shutdown, SetMuiLanguage <name>, WaitForNetwork; another gives exit code 1,
// as does a Reboot or Shutdown that the restart record refuses (with a line
// saying why on standard output).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/errors.hpp"
#include "platform/host/host_identity.hpp"
#include "platform/host/restart.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  platform::init_process_locale();
  std::string line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
  const auto log = platform::machine_root() / "host" / "wpeutil.log";
  std::error_code ec;
  std::filesystem::create_directories(log.parent_path(), ec);
  {
    std::ofstream out(log, std::ios::app);
    out << line << "\n";
  }
  if (argc < 2) return 1;
  const std::string command = lower(argv[1]);
  if (command == "reboot" || command == "shutdown") {
    platform::enable_thread_privilege(L"SeShutdownPrivilege");
    if (platform::InitiateSystemShutdownW(L"wpeutil " + std::wstring(command.begin(), command.end()), 0, true,
                                          command == "reboot"))
      return 0;
    // The console is told why, as the tool tells it.
    const std::string why = platform::wide_to_utf8(platform::error_text(platform::GetLastError()));
    std::printf("Failed to %s: %s\n", command.c_str(), why.c_str());
    return 1;
  }
  for (const char* known : {"initializenetwork", "disablefirewall", "enablefirewall", "setmuilanguage", "waitfornetwork"})
    if (command == known) return 0;
  std::fprintf(stderr, "Unknown command: %s\n", argv[1]);
  return 1;
}
