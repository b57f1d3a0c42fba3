// The entry point of the server: prepares the process (privileges, log file,
// options), performs at most one command-line action, or takes the start-up
// path: one instance per session, the installer step, then either starting
// the own service or becoming it.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "common/services/own_service.hpp"
#include "common/services/program_start.hpp"
#include "common/services/serving.hpp"
#include "platform/process_env.hpp"
#include "platform/scm/service_runner.hpp"
#include "server/program/adapter_actions.hpp"
#include "server/program/command_conversion.hpp"
#include "server/program/maintenance_actions.hpp"
#include "server/program/options.hpp"
#include "server/program/server_service_handler.hpp"
#include "server/program/service_mode.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/mutex.hpp"
#include "tessel/windows/service.hpp"

namespace {

using tessel::trace_log;
using tessel::windows::get_module_path;

int start_up(const std::vector<std::wstring>& args) {
  auto instance = cloud::quill::lock_single_instance(std::cout);
  if (!instance) return 0;
  try {
    if (server::build_service_options(args, get_module_path(), std::cout)) {
      std::cout << "[I] Setup changed the current configuration." << std::endl;
      return 0;
    }
  } catch (const boost::program_options::unknown_option&) {
  }
  if (!tessel::windows::is_winpe()) cloud::quill::add_scanner_exclusions(get_module_path());
  bool local_system = tessel::windows::is_local_system();
  try {
    auto own = cloud::quill::find_own_service(get_module_path());
    if (own && !local_system) {
      own->start();
      trace_log(-1, L"Starting the service %s.", own->get_name().c_str());
      return 0;
    }
  } catch (const tessel::windows::service_exception&) {
  }
  if (local_system) {
    trace_log(-1, L"It is running on service mode.");
    server::main_app app(args);
    platform::scm::run_service(cloud::quill::service_callbacks(app));
    app.shutdown();
    // Listener and job threads end with the process.
    std::cout.flush();
    std::fflush(nullptr);
    ::_exit(0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::init_process_locale();
  for (const wchar_t* privilege : {L"SeBackupPrivilege", L"SeRestorePrivilege", L"SeSystemEnvironmentPrivilege"})
    if (!tessel::windows::enable_privilege(privilege)) {
      if (std::wstring(privilege) == L"SeBackupPrivilege")
        trace_log(1, L"Failed to set token privilege (SE_BACKUP_NAME).");
      else if (std::wstring(privilege) == L"SeRestorePrivilege")
        trace_log(1, L"Failed to set token privilege (SE_RESTORE_NAME).");
      else
        trace_log(1, L"Failed to set token privilege (SE_SYSTEM_ENVIRONMENT_NAME).");
    }
  cloud::quill::open_program_log();
  std::vector<std::wstring> args = cloud::quill::wide_arguments(argc, argv);
  boost::program_options::variables_map vm;
  if (!server::build_options(args, vm, std::cout)) return 0;
  tessel::windows::com_init com;
  cloud::quill::install_storage_back_ends();
  tessel::trace_log_set_level(vm["level"].as<int>());

  if (vm.count("dump")) return server::dump_host_info(std::cout);
  if (vm.count("parser")) {
    server::print_job_file(vm["parser"].as<std::wstring>(), std::cout);
    return start_up(args);
  }
  if (vm.count("renew") && vm.count("management"))
    return server::renew_writing_job(vm["renew"].as<std::string>(), vm["management"].as<std::string>(),
                                     vm["port"].as<int>(), std::cout);
  if (vm.count("debug"))
    return server::set_service_debug_level(vm["debug"].as<int>(), vm["set"].as<std::string>(), vm.count("client") != 0,
                                           std::cout);
  if (vm.count("reset")) return server::reset_protection_job(vm["reset"].as<std::string>(), std::cout);
  if (vm.count("remove")) return server::remove_adapter_driver();
  if (vm.count("add")) return server::add_adapter_driver(std::cout);
  if (vm.count("attach") || vm.count("detach") || vm.count("flush"))
    return server::boot_disk_action({vm.count("attach") != 0, vm.count("detach") != 0, vm.count("flush") != 0},
                                    std::cout);
  if (vm.count("number") || vm.count("vhd")) return server::convert_from_command_line(vm, std::cout);
  if (vm.count("restart") || vm.count("stop") || vm.count("start"))
    return cloud::quill::control_own_service(get_module_path(), vm.count("restart") || vm.count("stop"),
                                             vm.count("restart") || vm.count("start"));
  if (vm.count("management") || vm.count("discard")) return server::discard_snapshot(vm, std::cout);
  if (vm.count("url")) return server::transfer_file(vm, std::cin, std::cout);
  return start_up(args);
}
