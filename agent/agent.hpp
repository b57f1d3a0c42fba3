// The agent program: the command line that installs or removes its
// service, and the service body that runs the boot-time action set once on
// a worker thread and then waits for the stop request.
#pragma once
#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace agent {

// --help, -i or -u handled (true), or service mode (false). Unknown options
// raise the option parser's error.
bool build_service_options(const std::vector<std::wstring>& args, const std::wstring& program_path, std::ostream& out);

class main_app {
 public:
  explicit main_app(std::vector<std::wstring> start_parameters) : _args(std::move(start_parameters)) {}
  // The service body: the log file, the worker, the wait for the stop.
  int operator()();
  bool stop();
  bool pause();
  bool resume();
  // The worker: the level option of the start parameters, then the action
  // set. An exception that leaves the action set is logged; the worker ends.
  void run_agent_service();
  // Steps 1 to 3 of the worker: the argument list logged at level 4, then
  // the level option applied.
  void apply_start_parameters();

 private:
  std::vector<std::wstring> _args;
};

// The log file of the service body: "<common desktop>\logs\<name>.log", or
// "<executable folder>/logs/<name>.log" when there is no common desktop.
std::wstring agent_log_path();

// The whole program (wmain); returns the exit code.
int agent_main(const std::vector<std::wstring>& args, std::ostream& out);

}  // namespace agent
