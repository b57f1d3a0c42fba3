// Windows services: reading a service's configuration from the service
// control manager of a machine, listing services, and starting and stopping
// a service (its active dependents first). Outcomes go to the trace log;
// failures to find or read a service throw service_exception.
#pragma once
#include <string>
#include <vector>

#include "platform/scm/service_manager.hpp"
#include "platform/types.hpp"
#include "tessel/common/exception.hpp"

namespace tessel::windows {

struct service_exception : virtual exception_base {};

class service {
 public:
  // A record with this name only.
  explicit service(std::wstring name);
  service(const service&) = default;
  service& operator=(const service&) = default;
  ~service() = default;

  // The filled record of a service of a machine (empty: this machine).
  static service get_service(std::wstring name, std::wstring machine = std::wstring());
  // Every service and driver whose configuration can be read; empty on failure.
  static std::vector<service> enumerate(std::wstring machine = std::wstring());
  // Whether the service can be opened for reading.
  static bool exists(std::wstring name, std::wstring machine = std::wstring());

  // Starts the service and waits while it is pending; true when it runs.
  bool start();
  // Stops the active dependents and then the service; true when it stopped.
  bool stop();
  // Restart actions after each delay in order (a delay of 0 becomes 5000
  // ms) and a reset period of one day; false (logged) on failure or for an
  // empty list. Never throws.
  bool set_failure_actions(const std::vector<platform::DWORD>& delays_ms);
  // Deletes the service; true also when it does not exist. Never throws.
  bool remove();
  // The current state, 0 on failure.
  platform::DWORD query_status();

  // The poll interval for a wait hint: a tenth of it, within 1 to 10 seconds.
  static platform::DWORD poll_interval(platform::DWORD wait_hint);

  std::wstring get_name() const { return _name; }
  std::wstring get_display_name() const { return _display_name; }
  std::wstring get_description() const { return _description; }
  std::wstring get_path() const { return _path; }
  std::wstring get_account() const { return _account; }
  std::wstring get_group() const { return _group; }
  std::wstring get_dependency() const { return _dependency; }
  std::wstring get_machine() const { return _machine; }
  platform::DWORD get_start_type() const { return _start_type; }
  platform::DWORD get_service_type() const { return _service_type; }

 private:
  static bool _get_service(platform::scm::SC_HANDLE manager, service& record);
  bool stop_dependent_services(platform::scm::SC_HANDLE manager, platform::scm::SC_HANDLE handle);

  std::wstring _name;
  std::wstring _display_name;
  std::wstring _description;
  std::wstring _path;
  std::wstring _account;
  std::wstring _group;
  std::wstring _dependency;
  std::wstring _machine;
  platform::DWORD _start_type = 0;
  platform::DWORD _service_type = 0;
};

}  // namespace tessel::windows
