// Running a built program as a real process in a temporary program folder
// with its own machine root: spawning, waiting, signals, and port probes on
// loopback.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace velmor_test {

// bind (on all addresses) or connect (to 127.0.0.1) succeeds on the TCP port.
bool port_free(int port);
bool port_listening(int port);
// Whether a listener can be bound to the address (such as "127.0.0.2") and
// port right now.
bool bindable(const std::string& address, int port);

// Runs a program with the arguments (no shell), with the machine root set;
// standard output and error are appended to the file; the environment
// entries are set in the child. The process id.
pid_t spawn(const std::vector<std::string>& args, const std::filesystem::path& output,
            const std::filesystem::path& machine_root,
            const std::vector<std::pair<std::string, std::string>>& environment = {});
// Runs one test of this test program (disabled ones too) in a child process
// as spawn does; with a delay, kills it (-9) after that many milliseconds.
// Its exit code as wait_exit gives it (within two minutes).
int run_own_test(const std::string& test, const std::filesystem::path& output,
                 const std::filesystem::path& machine_root,
                 const std::vector<std::pair<std::string, std::string>>& environment, int kill_after_ms = -1);
// The same, killed (-9) that many milliseconds after `ready` first answers
// true (asked every millisecond while the child runs); a child that ends
// first is not killed.
int run_own_test(const std::string& test, const std::filesystem::path& output,
                 const std::filesystem::path& machine_root,
                 const std::vector<std::pair<std::string, std::string>>& environment,
                 const std::function<bool()>& ready, int kill_after_ms);
// Waits (for real, at most the time given) for the process; its exit code,
// 128 + the signal when killed, or -1 when it did not end. A spawned program
// that ends with a sanitizer's report in its output (a data race, a memory
// fault, undefined behaviour) fails the running test, whatever the test
// expects of its exit code: a fault of the program never hides in a child's
// output.
int wait_exit(pid_t pid, std::chrono::seconds limit);
// The first lines of a sanitizer's report in the text, empty when none.
std::string sanitizer_report(const std::string& output);
// Sends the termination signal and waits (for real, a minute) for the
// process; kills it when it did not end. Its exit code as wait_exit gives
// it, -1 when it had to be killed.
int terminate(pid_t pid);
// Runs a tool from the path to its end, its output discarded; its exit code.
int run_tool(const std::vector<std::string>& args);

// Whether no process holds a lock (flock) on the file: an exclusive lock
// taken and let go at once on a description of our own (a file that is not
// there is free).
bool lock_free(const std::filesystem::path& file);

// A field of /proc/<pid>/status in its own unit ("VmHWM" in KiB, "Threads"),
// -1 when the process or the field is not there.
long process_status(pid_t pid, const std::string& field);
// A process's thread count once it has held still for `still` looks 100 ms
// apart, or after `most` looks.
long settled_threads(pid_t pid, int still = 10, int most = 100);

// Moves the calling process into a network namespace of its own with its
// loopback up (root only), so that it may take fixed ports; false where it
// cannot.
bool own_network();

// A connection to 127.0.0.1 on the port (the descriptor), -1 when refused;
// from the source address when one is given (another loopback address).
int connect_loopback(int port, const char* source = nullptr);
// Whether the peer closed the connection within the time (a read gives the
// end of the stream or a reset).
bool closed_by_peer(int fd, int seconds);

// A pids control group (version 1) holding one process, so that a test can
// stop the process from making threads; the process goes back to the root
// group and the group is removed at the end.
class pids_cgroup {
 public:
  explicit pids_cgroup(pid_t pid);
  ~pids_cgroup();
  pids_cgroup(const pids_cgroup&) = delete;
  pids_cgroup& operator=(const pids_cgroup&) = delete;
  // False where no group can be made (no pids hierarchy, no right to it).
  bool made() const { return made_; }
  long current() const;
  // "max", or a number of tasks.
  void limit(const std::string& max);

 private:
  std::string read(const char* name) const;
  std::filesystem::path path_;
  bool made_ = false;
};

// A Python peer (Debian's python3 with the arguments) that prints the port it
// serves on as its first line and runs until its standard input closes; the
// destructor closes it, waits two seconds, then kills it. `port` is 0 when
// the peer printed none.
class port_peer {
 public:
  explicit port_peer(std::vector<std::string> arguments);
  ~port_peer();
  port_peer(const port_peer&) = delete;
  port_peer& operator=(const port_peer&) = delete;
  int port = 0;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

}  // namespace velmor_test
