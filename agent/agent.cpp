#include "agent/agent.hpp"

#include <boost/program_options.hpp>
#include <filesystem>
#include <iostream>

#include "agent/agent_action.hpp"
#include "common/services/program_start.hpp"
#include "platform/errors.hpp"
#include "platform/host/shell_folders.hpp"
#include "platform/process/job.hpp"
#include "platform/scm/service_runner.hpp"
#include "quill_constants.h"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/environment.hpp"
#include "platform/host_path.hpp"

namespace agent {

namespace fs = std::filesystem;
namespace po = boost::program_options;
using tessel::TRACE_LOG_LEVEL_ALWAYS;
using tessel::TRACE_LOG_LEVEL_ERROR;
using tessel::TRACE_LOG_LEVEL_INFO;

namespace {

constexpr const wchar_t* service_name = L"VelmorAgent";

po::options_description service_options() {
  const auto& constants = cloud::quill::g_quill_constants;
  static const std::wstring display = tessel::from_utf8(constants.agent_display_name);
  static const std::wstring description = tessel::from_utf8(constants.agent_description);
  po::options_description group("service options", 80, 40);
  group.add_options()("help", "produce a help message")(",i", "install service")(",u", "unistall service")(
      "name", cloud::quill::wide_default(service_name), "service name")(
      "display", cloud::quill::wide_default(display.c_str()), "service display name (optional, installation only)")(
      "description", cloud::quill::wide_default(description.c_str()),
      "service description (optional, installation only)");
  return group;
}

}  // namespace

bool build_service_options(const std::vector<std::wstring>& args, const std::wstring& program_path, std::ostream& out) {
  auto group = service_options();
  po::variables_map vm;
  po::store(po::wcommand_line_parser(args).options(group).run(), vm);
  po::notify(vm);
  if (vm.count("help")) {
    out << group << std::endl;
    return true;
  }
  // The installer encloses the path in double quotes.
  const std::wstring& path = program_path;
  if (vm.count("-i") || vm.count("-u")) {
    po::variables_map one = vm;
    if (vm.count("-i")) one.erase("-u");
    return cloud::quill::run_installer(one, path, out);
  }
  return false;
}

std::wstring agent_log_path() {
  const fs::path executable = platform::host_path(tessel::windows::get_module_path());
  const std::wstring stem = platform::wide_name(executable.stem());
  std::wstring desktop;
  if (platform::SHGetFolderPathW(platform::CSIDL_COMMON_DESKTOPDIRECTORY, desktop) == 0)
    return platform::wide_name(platform::host_path(desktop) / "logs" / (platform::host_path(stem + L".log")));
  return platform::wide_name(executable.parent_path()) + L"/logs/" + stem + L".log";
}

int main_app::operator()() {
  const fs::path log = platform::host_path(agent_log_path());
  std::error_code ec;
  fs::create_directories(log.parent_path(), ec);
  tessel::trace_log_set_file(platform::wide_name(log));
  tessel::trace_log_set_level(2);
  // The worker is left to the process: a stop ends the service at once.
  std::thread([this] { run_agent_service(); }).detach();
  platform::scm::wait_for_termination_request();
  return 0;
}

void main_app::apply_start_parameters() {
  if (tessel::trace_log_enabled(TRACE_LOG_LEVEL_INFO)) {
    trace_log_located(TRACE_LOG_LEVEL_INFO, L"---------- Arg List ---------");
    for (const auto& a : _args) trace_log_located(TRACE_LOG_LEVEL_INFO, L"%s", a.c_str());
    trace_log_located(TRACE_LOG_LEVEL_INFO, L"-----------------------------");
  }
  po::options_description levels("log level options");
  levels.add_options()("level,l", po::value<int>(), "Change log level");
  po::variables_map vm;
  po::store(po::wcommand_line_parser(_args).options(levels).allow_unregistered().run(), vm);
  if (vm.count("level")) tessel::trace_log_set_level(vm["level"].as<int>());
}

void main_app::run_agent_service() {
  try {
    apply_start_parameters();
    // The scripts and commands this start runs end with it; a start waits
    // until nothing the last start ran still runs, before its first step.
    if (!platform::process::enter_kill_on_close_job(platform::host_path(agent_folder()) / "agent.job"))
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"The job of the agent's scripts could not be made.");
    tessel::windows::operating_system system;
    auto action = create_agent_action(system);
    action->run();
  } catch (...) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"The action set ended with an error: %s", current_exception_text().c_str());
  }
  std::cout << "Done." << std::endl;
}

bool main_app::stop() {
  trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"Stopping...");
  return true;
}

bool main_app::pause() {
  trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"Pause...");
  return true;
}

bool main_app::resume() {
  trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"Resume...");
  return true;
}

int agent_main(const std::vector<std::wstring>& args, std::ostream& out) {
  try {
    if (build_service_options(args, tessel::windows::get_module_path(), out)) {
      out << "[I] Setup changed the current configuration." << std::endl;
      return 0;
    }
  } catch (const po::error& e) {
    out << "[E] " << e.what() << std::endl;
    return 0;
  }
  if (platform::scm::started_service_name().empty()) {
    const platform::DWORD error = platform::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    out << "[E] " << tessel::to_utf8(tessel::windows::get_error_message(error)) << " <" << error << "> " << std::endl;
    return 0;
  }
  cloud::quill::install_storage_back_ends();
  main_app app(platform::scm::start_parameters());
  return platform::scm::run_service({[&] { return app(); }, [&] { return app.stop(); }, [&] { return app.pause(); },
                                     [&] { return app.resume(); }});
}

}  // namespace agent
