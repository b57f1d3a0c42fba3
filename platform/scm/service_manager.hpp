// The service control manager stand-in: a service table per machine under
// the machine root (configuration and state), with the calls, results and
// error numbers of the Windows service API that the library uses.
//
// A service whose state is not scripted runs its executable as a real
// background process: starting it starts the binary path (split by the
// Windows command-line rules, no shell), its status follows the process, and
// the stop control sends it the termination signal. A scripted service runs
// no process; its states, check points and wait hints follow the script on
// the process clock, so that slow starts and stops can be played on a fake
// clock. Machine names other than this one must have been added with
// add_remote_machine, or opening their manager fails with 1722.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.hpp"

namespace platform::scm {

// Access rights.
constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD GENERIC_EXECUTE = 0x20000000;
constexpr DWORD GENERIC_ALL = 0x10000000;
constexpr DWORD DELETE_ACCESS = 0x10000;
constexpr DWORD SC_MANAGER_CONNECT = 0x1;
constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x2;
constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x4;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr DWORD SERVICE_QUERY_CONFIG = 0x1;
constexpr DWORD SERVICE_CHANGE_CONFIG = 0x2;
constexpr DWORD SERVICE_QUERY_STATUS = 0x4;
constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x8;
constexpr DWORD SERVICE_START = 0x10;
constexpr DWORD SERVICE_STOP = 0x20;
constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x40;
constexpr DWORD SERVICE_INTERROGATE = 0x80;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

// Service types.
constexpr DWORD SERVICE_KERNEL_DRIVER = 0x1;
constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x2;
constexpr DWORD SERVICE_DRIVER = 0xB;
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x20;
constexpr DWORD SERVICE_WIN32 = 0x30;

// Start types.
constexpr DWORD SERVICE_BOOT_START = 0;
constexpr DWORD SERVICE_SYSTEM_START = 1;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;

// States.
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;

// Enumeration filters.
constexpr DWORD SERVICE_ACTIVE = 1;
constexpr DWORD SERVICE_INACTIVE = 2;
constexpr DWORD SERVICE_STATE_ALL = 3;

// Controls.
constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_ACCEPT_STOP = 1;
constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 2;

constexpr DWORD SC_STATUS_PROCESS_INFO = 0;
constexpr DWORD SERVICE_CONFIG_DESCRIPTION = 1;
constexpr DWORD SERVICE_CONFIG_FAILURE_ACTIONS = 2;

// What the manager does when the service fails.
constexpr DWORD SC_ACTION_NONE = 0;
constexpr DWORD SC_ACTION_RESTART = 1;
constexpr DWORD SC_ACTION_REBOOT = 2;
constexpr DWORD SC_ACTION_RUN_COMMAND = 3;
struct SC_ACTION {
  DWORD type;
  DWORD delay;  // milliseconds
};
static_assert(sizeof(SC_ACTION) == 8);
// SERVICE_FAILURE_ACTIONSW in the platform's terms: the reset period in
// seconds and the actions in order. The stand-in keeps no reboot message or
// command.
struct service_failure_actions {
  DWORD reset_period = 0;
  std::wstring reboot_message;
  std::wstring command;
  std::vector<SC_ACTION> actions;
};

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};
static_assert(sizeof(SERVICE_STATUS) == 28);

// The plain status, followed by the process's fields: the same layout.
struct SERVICE_STATUS_PROCESS : SERVICE_STATUS {
  DWORD dwProcessId;
  DWORD dwServiceFlags;
};
static_assert(sizeof(SERVICE_STATUS_PROCESS) == 36);

// QUERY_SERVICE_CONFIGW in the platform's terms; the size protocol counts it
// as the Windows record with its strings.
struct service_config {
  DWORD service_type = 0;
  DWORD start_type = 0;
  DWORD error_control = 0;
  std::wstring binary_path_name;
  std::wstring load_order_group;
  DWORD tag_id = 0;
  std::vector<std::wstring> dependencies;
  std::wstring service_start_name;
  std::wstring display_name;
};

struct enum_service_status {
  std::wstring service_name;
  std::wstring display_name;
  SERVICE_STATUS status;
};

// What CreateServiceW takes.
struct service_definition {
  std::wstring name;
  std::wstring display_name;
  std::wstring description;
  std::wstring binary_path_name;  // program and arguments, a Windows command line
  std::wstring load_order_group;
  std::vector<std::wstring> dependencies;
  std::wstring service_start_name = L"LocalSystem";
  DWORD service_type = SERVICE_WIN32_OWN_PROCESS;
  DWORD start_type = SERVICE_DEMAND_START;
  DWORD error_control = SERVICE_ERROR_NORMAL;
};

struct sc_handle_data;
using SC_HANDLE = sc_handle_data*;

// The calls. Failures return null or false with the last error set.
SC_HANDLE OpenSCManagerW(const std::wstring& machine, DWORD access);
SC_HANDLE OpenServiceW(SC_HANDLE manager, const std::wstring& name, DWORD access);
SC_HANDLE CreateServiceW(SC_HANDLE manager, const service_definition& definition, DWORD access);
bool DeleteService(SC_HANDLE service);
bool CloseServiceHandle(SC_HANDLE handle);
// buffer_size below the size needed: false with 122 and the size in bytes_needed.
bool QueryServiceConfigW(SC_HANDLE service, service_config* config, DWORD buffer_size, DWORD* bytes_needed);
// SERVICE_CONFIG_DESCRIPTION only; an empty text when the service has none.
bool QueryServiceConfig2W(SC_HANDLE service, DWORD info_level, std::wstring* description, DWORD buffer_size,
                          DWORD* bytes_needed);
bool ChangeServiceStartType(SC_HANDLE service, DWORD start_type);
// SERVICE_CONFIG_FAILURE_ACTIONS only (ERROR_INVALID_LEVEL otherwise);
// restart actions need a handle with SERVICE_START.
bool ChangeServiceConfig2W(SC_HANDLE service, DWORD info_level, const service_failure_actions& actions);
bool QueryServiceConfig2W(SC_HANDLE service, DWORD info_level, service_failure_actions* actions);
// buffer_size below the size needed: false with 234, the size in bytes_needed.
bool EnumServicesStatusW(SC_HANDLE manager, DWORD service_type, DWORD service_state,
                         std::vector<enum_service_status>* services, DWORD buffer_size, DWORD* bytes_needed,
                         DWORD* services_returned, DWORD* resume_handle);
// Dependents (direct and further), in the order they must be stopped; with
// none it succeeds with a count of 0 even without a buffer.
bool EnumDependentServicesW(SC_HANDLE service, DWORD service_state, std::vector<enum_service_status>* services,
                            DWORD buffer_size, DWORD* bytes_needed, DWORD* services_returned);
bool QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
bool QueryServiceStatusEx(SC_HANDLE service, DWORD info_level, SERVICE_STATUS_PROCESS* status, DWORD buffer_size,
                          DWORD* bytes_needed);
bool StartServiceW(SC_HANDLE service);
// With start parameters (the arguments the service's main function gets
// after its name); a parameter holding a line feed fails with 87.
bool StartServiceW(SC_HANDLE service, const std::vector<std::wstring>& parameters);

// A process the manager starts finds its service name in this variable and
// its start parameters, one a line, in the second.
inline constexpr const char* service_mark_variable = "VELMOR_SCM_SERVICE";
inline constexpr const char* start_parameters_variable = "VELMOR_SCM_START_PARAMETERS";
bool ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);

// Scripted states, for tests and for machines without real services.
struct transition_step {
  std::uint64_t after_ms = 0;  // since the script began
  DWORD state = SERVICE_STOPPED;
  DWORD check_point = 0;
  DWORD wait_hint = 0;
  DWORD exit_code = 0;
};
struct simulation {
  std::vector<transition_step> on_start;  // after StartServiceW; empty: running at once
  std::vector<transition_step> on_stop;   // after the stop control; empty: stopped at once
  DWORD refuse_stop = 0;                  // the stop control fails with this error
  DWORD open_error = 0;                   // OpenServiceW fails with this error
  DWORD description_error = 0;            // the description query fails with this error
  // StartServiceW fails with this error; with 1056 (someone else started it
  // first) the service does start.
  DWORD start_error = 0;
};
// Makes a service scripted (no process runs for it).
bool simulate(const std::wstring& machine, const std::wstring& name, const simulation& how);
// Plays a script from now on (for example a stop that is already pending).
bool play(const std::wstring& machine, const std::wstring& name, const std::vector<transition_step>& steps);
// Makes a machine name known to the stand-in.
void add_remote_machine(const std::wstring& machine);

}  // namespace platform::scm
