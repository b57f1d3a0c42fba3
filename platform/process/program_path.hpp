// Where the program of a command line lies on this host: the one rule by
// which every process this system starts finds its program, and by which
// callers name the tools of the machine's system folder.
//
// The system's command lines name their programs as Windows does: a bare
// name ("wpeutil", "netsh.exe", "Regsvr32") that the system folder holds,
// or a path made by joining a folder's text and a name with a backslash
// ("<system folder>\wpeutil.exe"). Here the folders are host folders under
// the machine root and the stand-in tools may be built without ".exe", so
// such a name is mapped onto the host:
//   - a bare name (no separator of either kind) is looked for in the
//     machine root's system folder (Windows\System32), then its Windows
//     folder; a name without an extension also finds "<name>.exe", a name
//     ending in ".exe" also "<name>", and letter case does not count, as
//     it does not on Windows. A name neither folder holds is left to the
//     PATH.
//   - a path is taken as it is when that file exists; otherwise each
//     backslash is a separator, and where the file is missing the names
//     tried in the folders above (with or without ".exe", in any letter
//     case) are tried in its own folder.
// Paths on lettered volumes ("E:\...") are not host files and are not
// mapped.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace platform::process {

struct program_file {
  std::filesystem::path path;  // the file to start; the name itself when on_path
  bool on_path = false;        // a bare name no folder holds: looked up on the PATH
};

// Whether a program's name ends in ".exe" (in any letter case) after a
// name of its own.
bool ends_with_exe(std::string_view name);

// The program of a command line (UTF-8, as the host's file names are).
program_file find_program_file(const std::string& program);

// The host path of a tool of the system folder by its Windows name
// ("wpeutil.exe"): the file the rule above starts for that name, or the
// name in the system folder when the folder does not hold it (starting
// that then fails with the file's error).
std::filesystem::path system_tool_path(std::wstring_view name);

}  // namespace platform::process
