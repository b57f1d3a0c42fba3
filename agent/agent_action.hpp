// The boot agent's choice of action set and the services both sets share:
// a script of the agent folder run once, a command run with its output
// logged, the copy of the log kept in the agent folder, the embedded files,
// and the removal of the agent folder at the next restart.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "tessel/windows/environment.hpp"

namespace agent {

using tessel::windows::operating_system;

class agent_action {
 public:
  explicit agent_action(const operating_system& system) : _system(system) {}
  virtual void run() = 0;

 protected:
  ~agent_action() = default;
  const operating_system& _system;
};

// The folder of the running executable (fixed at the first call); tests set
// another one.
std::wstring agent_folder();
void set_agent_folder(const std::wstring& folder);
// The agent folder joined with a relative name.
std::wstring agent_file(const std::wstring& name);

// GetSystemMetrics(SM_CLEANBOOT) is not 0: minimal or network safe mode.
bool is_safe_mode_boot();
// Software\Orvane ForceNormalBoot exists and its number is not 0.
bool is_force_normal_boot();
// One of the two action sets, after the decision line and a log copy.
std::shared_ptr<agent_action> create_agent_action(const operating_system& system);

// Runs "<agent folder>\<name>" once: false when there is nothing of that
// name; otherwise it is run, renamed "<name>.ran" as soon as it has ended,
// and its output logged.
bool run_agent_script(const std::wstring& name);
// Runs a command line to its end and logs its output; nothing when empty.
void run_agent_command(const std::wstring& command_line);
// Copies the log file to "<agent folder>\logs\<log name without extension>".
void create_logs_folder();
// Files of the agent folder, the executable and the folder itself deleted
// at the next restart; the RunOnce entry "!RemoveConvFolder" removes what is
// left at the next logon.
void add_remove_folder_runonce();
// Writes the resource's bytes to path (an empty file when there is none).
void extract_binary_resource(const std::wstring& type, int id, const std::wstring& path);

// A program of the system folder as the program of a command line (its
// native path, quoted when it needs it).
std::wstring system_tool(const wchar_t* name);
// The two remote-desktop firewall rule groups enabled, as both sets do.
void enable_remote_desktop_rules();

// Runs one step of an action set: an exception that leaves it is logged
// with its message and the next step runs.
void guarded_step(const wchar_t* name, const std::function<void()>& step);
// The message of the exception being handled (inside a catch block).
std::wstring current_exception_text();

}  // namespace agent
