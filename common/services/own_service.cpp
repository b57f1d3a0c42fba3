#include "common/services/own_service.hpp"

#include <chrono>
#include <thread>

#include "platform/errors.hpp"
#include "platform/scm/service_manager.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/environment.hpp"

namespace cloud::quill {

platform::DWORD install_service(const std::wstring& name, const std::wstring& display, const std::wstring& description,
                                const std::wstring& program_path) {
  using namespace platform::scm;
  SC_HANDLE manager = OpenSCManagerW(L"", SC_MANAGER_CREATE_SERVICE);
  if (!manager) return platform::GetLastError();
  service_definition d;
  d.name = name;
  d.display_name = display;
  d.description = description;
  d.binary_path_name = L"\"" + program_path + L"\"";
  d.start_type = SERVICE_AUTO_START;
  SC_HANDLE service = CreateServiceW(manager, d, SERVICE_ALL_ACCESS);
  platform::DWORD error = service ? 0 : platform::GetLastError();
  if (service) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return error;
}

platform::DWORD uninstall_service(const std::wstring& name) {
  using namespace platform::scm;
  SC_HANDLE manager = OpenSCManagerW(L"", SC_MANAGER_CONNECT);
  if (!manager) return platform::GetLastError();
  SC_HANDLE service = OpenServiceW(manager, name, DELETE_ACCESS);
  platform::DWORD error = 0;
  if (!service || !DeleteService(service)) error = platform::GetLastError();
  if (service) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return error;
}

void print_setup_result(std::ostream& out, platform::DWORD error) {
  out << tessel::to_utf8(tessel::windows::get_error_message(error)) << std::endl;
}

bool runs_program(const std::wstring& command_line, const std::wstring& program_path) {
  if (program_path.empty()) return false;
  std::wstring line = tessel::trim_left(command_line);
  if (!line.empty() && line.front() == L'"') line.erase(0, 1);
  if (line.size() < program_path.size()) return false;
  std::wstring head = line.substr(0, program_path.size());
  std::wstring self = program_path;
  tessel::to_lower(head);
  tessel::to_lower(self);
  if (head != self) return false;
  if (line.size() == program_path.size()) return true;
  wchar_t next = line[program_path.size()];
  return next == L'"' || next == L' ' || next == L'\t';
}

std::optional<tessel::windows::service> find_own_service(const std::wstring& program_path) {
  for (auto& s : tessel::windows::service::enumerate())
    if (runs_program(s.get_path(), program_path)) return s;
  return std::nullopt;
}

int control_own_service(const std::wstring& program_path, bool stop, bool start) {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  try {
    auto own = find_own_service(program_path);
    if (!own) return 1;
    if (stop) {
      own->stop();
      tessel::trace_log(-1, L"Stopped the service %s.", own->get_name().c_str());
    }
    if (start) {
      own->start();
      tessel::trace_log(-1, L"Starting the service %s.", own->get_name().c_str());
    }
    return 0;
  } catch (const tessel::windows::service_exception&) {
    return 1;
  }
}

}  // namespace cloud::quill
