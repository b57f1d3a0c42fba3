// The command processor of the stand-in, for the command lines this system
// hands it: "cmd /C <command> [> <file>]" runs the command (split as
// Windows splits command lines, no shell in between) with its standard
// output into the file when a '>' names one, and exits with the command's
// exit code. No other operator is understood: '|', '&', '<' and the rest
// are plain arguments of the command. Every call is recorded in
// "<machine root>/logs/cmd.args"; a call without /C does nothing more.
#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/errors.hpp"
#include "platform/process/child_process.hpp"
#include "platform/state_file.hpp"
#include "platform/utf.hpp"

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  platform::record_arguments("cmd", argc, argv);
  int first = 1;
  while (first < argc && std::string(argv[first]) != "/C" && std::string(argv[first]) != "/c") ++first;
  if (first >= argc) return 0;
  std::vector<std::wstring> command;
  std::string target;
  for (int i = first + 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == ">" && i + 1 < argc) {
      target = argv[++i];
    } else if (a.size() > 1 && a[0] == '>') {
      target = a.substr(1);
    } else {
      command.push_back(platform::utf8_to_wide(a));
    }
  }
  if (command.empty()) return 0;
  platform::process::spawn_options options;
  if (!target.empty()) {
    // ">" replaces the file.
    std::FILE* f = std::fopen(target.c_str(), "w");
    if (!f) {
      std::fprintf(stderr, "The system cannot find the path specified.\n");
      return 1;
    }
    std::fclose(f);
    options.output_file = target;
  }
  platform::process::child_process child;
  if (child.spawn(command, options) != platform::ERROR_SUCCESS) {
    std::fprintf(stderr, "'%s' is not recognized as an internal or external command,\noperable program or batch file.\n",
                 platform::wide_to_utf8(command[0]).c_str());
    return 1;
  }
  child.wait();
  return static_cast<int>(child.exit_code());
}
