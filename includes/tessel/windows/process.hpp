// Processes: running a console command to its end with its standard output
// captured and a time-out, starting a command without waiting, describing
// and finding processes of the machine, and terminating one. Results come
// back as booleans, the thread's last-error value and trace lines; nothing
// here throws.
//
// Commands are split into an argument vector by the Windows command-line
// rules and started without a shell; build command lines from outside text
// with make_command_line / quote_argument so that every argument stays one.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "platform/types.hpp"

namespace tessel::windows {

// How much of a command line may be written to the trace log.
enum class command_privacy {
  plain,   // the whole command line
  secret,  // it carries a secret (a password, a CHAP secret): the program name only
};

// How one run of a command ended (process::run_logged).
struct command_result {
  bool ok = false;            // started and ended with exit code 0
  bool started = false;       // the program was found and started
  platform::DWORD code = 0;   // its exit code (1460 when the time-out ended it), or the error of its start
  std::wstring output;        // its standard output
  // Why it failed, for a log line or a box: the system's text of the
  // start's error, the time-out, or the last line the command printed
  // ("no output" when it printed none); empty when it succeeded.
  std::wstring reason;
  // "exit code %u: <reason>" or "not started, error %u: <reason>"; empty
  // when it succeeded.
  std::wstring failure() const;
  // A command whose start failed with the error (process::start's last error).
  static command_result not_started(platform::DWORD error);
};

class process {
 public:
  platform::DWORD id = 0;
  std::wstring name;          // base name of the executable; "<unknown>" when unreadable
  std::wstring path;          // full path of the executable
  std::wstring command_line;  // the command line it was started with

  // Runs the command to its end, or until timeout seconds have passed, when
  // it is killed (exit code 1460). output receives its standard output,
  // converted from the ANSI code page once at the end. The command's standard
  // input is empty. True exactly when it ended with exit code 0; the last
  // error holds the exit code or the error of the failed step. The largest
  // 32- or 64-bit value means no limit.
  static bool exec_console_application_with_timeout(std::wstring command_line, std::wstring& output,
                                                     std::uint64_t timeout,
                                                     command_privacy privacy = command_privacy::plain);
  // The same with variables set for the command only (name, value): a
  // secret goes to the command this way, never on its command line.
  // done_rename, when both its paths are given, marks the command's end: the
  // first file is renamed to the second the moment the command ends on its
  // own (not killed -9), also when this process is killed in that instant
  // (platform::process::spawn_options::done_from).
  static bool exec_console_application_with_timeout(
      std::wstring command_line, std::wstring& output, std::uint64_t timeout, command_privacy privacy,
      const std::vector<std::pair<std::wstring, std::wstring>>& environment,
      const std::pair<std::wstring, std::wstring>& done_rename = {});
  // Runs the command with a time-out (180 seconds unless given) and, when a
  // run was ended by the time-out, runs it again a second later, at most
  // five more times. A command that fails otherwise is not repeated. True
  // when a run ended with exit code 0; output holds the last run's output.
  static bool exec_console_application_with_retry(std::wstring command_line, std::wstring& output,
                                                   std::uint64_t timeout = 180);
  // Runs the command as exec_console_application_with_timeout does, for a
  // caller that goes on whatever its result: a failure is written as the
  // error line "The command (%s) failed: %s." with the command (its program
  // only when it is secret) and result::failure() (one period at the end;
  // for a secret command the reason is not taken from its output there).
  // The last error is left as the run leaves it.
  static command_result run_logged(std::wstring command_line, std::uint64_t timeout,
                                   command_privacy privacy = command_privacy::plain,
                                   const std::vector<std::pair<std::wstring, std::wstring>>& environment = {},
                                   const std::pair<std::wstring, std::wstring>& done_rename = {});
  // Starts the command and returns at once; true when it was started. A
  // command that cannot be started is written as the error line "The
  // command (%s) failed: not started, error %u: %s." (its exit code is
  // never known here).
  static bool start(std::wstring command_line);
  // The process with this id; never null (fields that cannot be read stay empty).
  static std::shared_ptr<process> get(platform::DWORD id);
  // The first running process whose executable path equals path (element by
  // element, both separators, with letter case); null when none does.
  static std::shared_ptr<process> find_by_path(std::wstring path);
  static std::shared_ptr<process> find_by_executable_path(std::wstring path) { return find_by_path(std::move(path)); }
  static std::shared_ptr<process> find_by_command_line(std::wstring path) { return find_by_path(std::move(path)); }

  // The running processes whose executable base name equals name ignoring
  // case, in process-id order; every process when name is empty (those that
  // cannot be opened as records with empty texts).
  static std::vector<std::shared_ptr<process>> find_by_name(std::wstring name);
  // Stops the process until it is resumed (its state becomes "T"); false,
  // after an error line, when it cannot be opened or stopped.
  static bool suspend(platform::DWORD id);

  // Terminates the process with exit code 1.
  bool terminate();

  // Quoting of outside text for command lines (see platform/process).
  static std::wstring quote_argument(const std::wstring& argument);
  static std::wstring make_command_line(const std::wstring& program, const std::vector<std::wstring>& arguments);
};

}  // namespace tessel::windows
