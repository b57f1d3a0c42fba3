// The entry point of the client: prepares the log file and the options,
// performs the first one-shot command given, or takes the service path: one
// instance per program file name, the installer step, the foreground run,
// starting the installed service, or becoming it.
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>
#include <thrift/TToString.h>

#include "client/program/client_service_handler.hpp"
#include "client/program/options.hpp"
#include "client/program/parser_command.hpp"
#include "client/program/registration.hpp"
#include "client/program/service_mode.hpp"
#include "client/program/journal_commands.hpp"
#include "client/program/snapshot_commands.hpp"
#include "client/program/throttling_commands.hpp"
#include "client/program/xray_command.hpp"
#include "common/connections/service_op.hpp"
#include "common/disk/disk_uri.hpp"
#include "common/disk/universal_rw.hpp"
#include "common/services/own_service.hpp"
#include "common/services/program_start.hpp"
#include "common/services/serving.hpp"
#include "platform/process_env.hpp"
#include "platform/scm/service_runner.hpp"
#include "tessel/common/exception.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/mutex.hpp"
#include "tessel/windows/service.hpp"

namespace {

using tessel::trace_log;
using tessel::windows::get_module_path;

// Runs the app under the service framework, then stops its servers; job
// threads are left running, so the process ends here once the log is
// flushed.
[[noreturn]] void run_app(client::client_app& app) {
  platform::scm::run_service(cloud::quill::service_callbacks(app));
  app.shutdown();
  std::cout.flush();
  std::fflush(nullptr);
  ::_exit(0);
}

int service_handling(const std::vector<std::wstring>& args, const boost::program_options::variables_map& vm) {
  auto instance = cloud::quill::lock_single_instance(std::cout);
  if (!instance) return 0;
  try {
    if (client::setup_service(args, get_module_path(), std::cout)) {
      std::cout << "[I] Setup changed the current configuration." << std::endl;
      return 0;
    }
  } catch (const boost::program_options::unknown_option&) {
  } catch (const boost::program_options::error&) {
  }
  if (vm.count("service")) {
    client::client_app app(args, true);
    run_app(app);
  }
  bool local_system = tessel::windows::is_local_system();
  try {
    auto own = cloud::quill::find_own_service(get_module_path());
    if (own && !local_system) {
      if (own->start()) trace_log(-1, L"Starting the service %s.", own->get_name().c_str());
      return 0;
    }
  } catch (const tessel::windows::service_exception&) {
    if (!local_system) return 0;
  }
  if (local_system) {
    trace_log(-1, L"Running on service mode.");
    client::client_app app(args, false);
    run_app(app);
  }
  return 0;
}

int dump_host_info() {
  tessel::windows::com_init com;
  client::client_service_handler handler(L"", false);
  auto now = [] { return boost::posix_time::to_simple_string(boost::posix_time::second_clock::universal_time()); };
  std::cout << "Start time : " << now() << std::endl;
  try {
    cloud::quill::machine m;
    handler.get_host_info2(m, true, false);
    std::cout << apache::thrift::to_string(m) << std::endl;
  } catch (const apache::thrift::TException& e) {
    std::cout << e.what() << std::endl;
    return 1;
  }
  std::cout << "End time : " << now() << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::init_process_locale();
  disk::use_client_identity_rules(true);
  disk::use_client_read_rules(true);
  cloud::quill::set_client_program_connect(true);
  cloud::quill::open_program_log();
  std::vector<std::wstring> args = cloud::quill::wide_arguments(argc, argv);
  boost::program_options::variables_map vm;
  if (!client::build_options(args, vm, std::cout)) return 0;
  tessel::windows::com_init com;
  cloud::quill::install_storage_back_ends();
  tessel::trace_log_set_level(vm["level"].as<int>());

  if (vm.count("dump")) return dump_host_info();
  if (vm.count("connect") && vm.count("code"))
    return client::register_command(vm["connect"].as<std::string>(), vm["code"].as<std::string>(),
                                    vm["server"].as<std::string>());
  if (vm.count("restart")) return cloud::quill::control_own_service(get_module_path(), true, true);
  if (vm.count("xray")) return client::xray_command(vm["xray"].as<std::string>(), std::cout, std::cerr);
  if (vm.count("list-throttlings") || vm.count("dest")) return client::throttling_command(vm, std::cout);
  if (vm.count("parser")) return client::parser_command(vm["parser"].as<std::wstring>(), std::cout);
  try {
    if (vm.count("erase")) return client::erase_snapshots_command(std::cout);
    if (vm.count("create")) return client::create_snapshot_command(vm["create"].as<std::wstring>(), std::cout);
    if (vm.count("list")) return client::list_snapshots_command(std::cout);
    if (vm.count("delete")) return client::delete_snapshot_set_command(vm["delete"].as<std::wstring>(), std::cout);
    if (vm.count("snapshot")) return client::snapshot_journal_command(vm, std::cout);
  } catch (const std::exception&) {
    // The system's own errors say where and why; others their text.
    std::cout << tessel::to_utf8(tessel::get_diagnostic_message(std::current_exception())) << std::endl;
    return 1;
  }
  for (const char* action : {"check", "enable", "disable", "runtime", "journal", "checkpoint"})
    if (vm.count(action)) return client::journal_device_command(vm, std::cout);
  return service_handling(args, vm);
}
