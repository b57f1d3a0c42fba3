// The system tools the boot agent runs, as this machine stands them in:
// net, wevtutil, msiexec, regsvr32, shutdown and powercfg. Each run appends its
// argument vector to <machine root>/logs/<tool>.args (one line, arguments
// separated by tabs) and changes nothing of this machine:
//   wevtutil epl <log> <file>       writes a placeholder export to <file>
//   wevtutil qe <log> ... /f:text   prints a placeholder text of the events
//   shutdown -r ...                 records the restart request as the
//                                   platform's restart call does
//   net, msiexec, regsvr32, powercfg exit 0
// The exit code can be scripted per tool by the file
// <machine root>/logs/<tool>.exit holding a number.
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/errors.hpp"
#include "platform/host/host_identity.hpp"
#include "platform/host/restart.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"

#ifndef VELMOR_TOOL_NAME
#error "VELMOR_TOOL_NAME names the tool"
#endif

using namespace platform;

namespace {

int scripted_exit(const std::filesystem::path& folder, const std::string& tool) {
  std::ifstream in(folder / (tool + ".exit"));
  int code = 0;
  if (in >> code) return code;
  return 0;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  const std::string tool = VELMOR_TOOL_NAME;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::error_code ec;
  auto folder = machine_root() / "logs";
  std::filesystem::create_directories(folder, ec);
  {
    std::ofstream log(folder / (tool + ".args"), std::ios::app);
    for (std::size_t i = 0; i < args.size(); ++i) log << (i ? "\t" : "") << args[i];
    log << '\n';
  }
  if (tool == "wevtutil" && args.size() >= 3 && lower(args[0]) == "epl") {
    std::ofstream out(args[2], std::ios::binary | std::ios::trunc);
    out << "ElfFile placeholder export of the " << args[1] << " log\n";
    if (!out) return 5;
  } else if (tool == "wevtutil" && args.size() >= 2 && lower(args[0]) == "qe") {
    std::printf("Event[0]:\n  Log Name: %s\n  Description: placeholder event\n", args[1].c_str());
  } else if (tool == "shutdown") {
    bool reboot = false, force = false;
    DWORD timeout = 30;
    std::wstring message;
    for (std::size_t i = 0; i < args.size(); ++i) {
      std::string a = lower(args[i]);
      if (a == "-r" || a == "/r") reboot = true;
      else if (a == "-f" || a == "/f") force = true;
      else if ((a == "-t" || a == "/t") && i + 1 < args.size()) timeout = static_cast<DWORD>(std::stoul(args[++i]));
      else if ((a == "-c" || a == "/c") && i + 1 < args.size()) message = utf8_to_wide(args[++i]);
    }
    enable_thread_privilege(L"SeShutdownPrivilege");
    if (!InitiateSystemShutdownW(message, timeout, force, reboot)) return static_cast<int>(GetLastError());
  }
  return scripted_exit(folder, tool);
}
