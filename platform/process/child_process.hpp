// Real child processes, started from an argument vector without a shell
// (posix_spawn), with the standard handles the caller asks for. Results are
// Win32 error numbers; the exit code of a process ended by terminate() is the
// code given there, as TerminateProcess makes it.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/types.hpp"

namespace platform::process {

struct spawn_options {
  // Standard output: a pipe the caller reads (read_available), a file
  // (appended to), or the caller's own when neither is set.
  bool capture_stdout = false;
  // With capture_stdout: standard error goes into the same pipe.
  bool capture_stderr = false;
  std::filesystem::path output_file;
  // Standard output and error go nowhere (for processes with no console).
  bool discard_output = false;
  // The child leads a process group of its own, so that terminate() reaches
  // the programs it started too.
  bool own_process_group = false;
  // The child starts a session of its own (background services); it is
  // never part of the caller's job (job.hpp), other children are.
  bool new_session = false;
  // Variables set for the child only ("NAME=value", UTF-8), over the
  // caller's environment: the way to hand a secret to a command without
  // putting it on a command line others can read.
  std::vector<std::string> environment;
  // When both are set, the file done_from is renamed to done_to the moment
  // the child ends on its own (any end but a kill -9: not the kill of the
  // caller's job, nor terminate()'s), by a keeper process started between
  // the caller and the child: the caller killed in the instant after the
  // end still leaves the end marked. The keeper is no member of the
  // caller's job (the child is), holds the job's lock and the captured
  // output's pipe until it has renamed (the caller's end breaks no pipe of
  // the child's) and ends with the child's exit code. Not with new_session.
  std::filesystem::path done_from, done_to;
};

class child_process {
 public:
  child_process() = default;
  ~child_process();
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;
  child_process(child_process&& other) noexcept;
  child_process& operator=(child_process&& other) noexcept;

  // Starts argv[0] (found by the rule of program_path.hpp: a bare name in
  // the machine's system folder, its Windows folder, then on the PATH; a
  // path in host or Windows form; a name ending in ".exe" that is not found
  // is tried without it; a command script, ".cmd" or ".bat", runs through
  // /bin/sh) with argv. Standard input is
  // always empty (/dev/null). Returns ERROR_SUCCESS or the Win32 error.
  DWORD spawn(const std::vector<std::wstring>& argv, const spawn_options& options);

  // The process waited for: the child, or the keeper that runs it.
  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  // Reads at most max bytes that are available now, without waiting. Returns
  // the count, 0 when nothing is available, -1 at the end of the output.
  long read_available(void* buffer, std::size_t max);
  // True when output is waiting or the process has ended (nothing is reaped).
  bool has_event() const;
  // True once the process has ended, without reaping it: it stays a zombie
  // (and its id taken) until has_exited or wait.
  bool has_ended() const;
  // True once the process has ended; the first call that sees it reaps it.
  bool has_exited();
  // Blocks until the process ends (for processes that must be reaped).
  void wait();
  // The exit code once ended: the process's own code, the code given to
  // terminate(), or 128 + signal for a process killed otherwise. A program
  // whose code is wider than the 8 bits a POSIX exit status carries (a
  // Windows installer's 3010, say) writes it in decimal to the file that
  // VELMOR_EXIT_CODE_FILE names before it exits: that is its exit code.
  DWORD exit_code() const { return exit_code_; }
  // Kills the process (its group when it leads one) and remembers code as
  // its exit code. False with the last error set when it cannot be killed.
  bool terminate(DWORD code);
  // Hands the process to a background reaper; the object forgets it.
  void detach();

 private:
  void close_output();
  // The exit code of a wait status, the file's code when the program wrote one.
  DWORD settled_exit_code(pid_t reaped, int status);
  // Removes the exit-code file and gives its lock back.
  void release_exit_file();

  pid_t pid_ = -1;
  pid_t target_ = -1;  // what terminate() kills: the child (its group when it leads one)
  int out_fd_ = -1;
  bool exited_ = false;
  bool own_group_ = false;
  bool in_job_ = false;  // a child of the caller's job (job.hpp)
  bool terminated_ = false;
  DWORD terminate_code_ = 0;
  DWORD exit_code_ = 0;
  std::string exit_file_;  // the child's VELMOR_EXIT_CODE_FILE
  int exit_fd_ = -1;       // holds the file's lock while the code may be read
};

// Converts a wait status into an exit code as above.
DWORD exit_code_from_status(int status);

// Removes the exit-code files of the temporary folder that no running
// parent holds (those of runs killed before they read them). The first
// spawn of each process calls it.
void remove_left_exit_files();

}  // namespace platform::process
