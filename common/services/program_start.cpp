#include "common/services/program_start.hpp"

#include <thrift/TOutput.h>

#include <filesystem>

#include "common/services/own_service.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/registry.hpp"
#include "tessel/windows/storage/msft_storage.hpp"
#include "tessel/windows/storage/vds_storage.hpp"
#include "tessel/windows/wmi.hpp"
#include "platform/host_path.hpp"

namespace cloud::quill {

namespace {

// Thrift's own notes (a peer that closed its connection during the TLS
// handshake, a client gone) are no errors of the program: they go to the
// log at the debug level, never to the terminal.
void log_thrift_output(const char* text) {
  tessel::trace_log(5, L"Thrift: %s", tessel::from_utf8(text ? text : ""));
}

}  // namespace

void install_storage_back_ends() {
  tessel::windows::install_msft_storage();
  tessel::windows::install_vds_storage();
}

void add_scanner_exclusions(const std::wstring& program_path) {
  using tessel::windows::wmi_object;
  try {
    tessel::windows::wmi_services defender;
    using platform::FAILED;
    using platform::SUCCEEDED;
    if (FAILED(defender.connect(L"Microsoft\\Windows\\Defender", L".", L"", L""))) return;
    auto add = [&](const wchar_t* list, const std::wstring& entry) {
      wmi_object in, out;
      if (FAILED(defender.get_input_parameters(L"MSFT_MpPreference", L"Add", in))) return false;
      in[list].set_value(std::vector<std::wstring>{entry});
      in[L"Force"].set_value(true);
      std::uint32_t result = 0;
      std::wstring error;
      return SUCCEEDED(defender.exec_method(L"MSFT_MpPreference", L"Add", in, out, result, error));
    };
    if (add(L"ExclusionProcess", program_path)) tessel::trace_log(-1, L"Added Defender ExclusionProcess.");
    const std::wstring davroot = tessel::windows::get_environment_variable(L"DAVROOT");
    if (!davroot.empty() && add(L"ExclusionPath", davroot)) tessel::trace_log(-1, L"Added Defender ExclusionPath.");
  } catch (...) {
  }
}

void open_program_log() {
  std::filesystem::path exe(platform::host_path(tessel::windows::get_module_path()));
  std::filesystem::path log = platform::host_path(tessel::windows::get_module_folder()) / "logs" /
                              (exe.stem().string() + ".log");
  std::error_code ec;
  std::filesystem::create_directories(log.parent_path(), ec);
  tessel::trace_log_set_file(platform::wide_name(log));
  apache::thrift::GlobalOutput.setOutputFunction(log_thrift_output);
}

std::vector<std::wstring> wide_arguments(int argc, char** argv) {
  std::vector<std::wstring> args;
  for (int i = 1; i < argc; ++i) args.push_back(tessel::from_utf8(argv[i]));
  return args;
}

std::unique_ptr<tessel::windows::mutex> lock_single_instance(std::ostream& out) {
  std::wstring exe_name = platform::wide_name(platform::host_path(tessel::windows::get_module_path()).filename());
  auto instance = std::make_unique<tessel::windows::mutex>(exe_name);
  if (instance->lock(0)) return instance;
  tessel::trace_log(-1, L"The application (%s) is already running.", exe_name.c_str());
  out << "The application (" << tessel::to_utf8(exe_name) << ") is already running." << std::endl;
  return nullptr;
}

po::typed_value<std::wstring, wchar_t>* wide_default(const wchar_t* value) {
  return po::wvalue<std::wstring>()->default_value(value, tessel::to_utf8(value));
}

void add_service_identity(po::options_description& group, const wchar_t* name, const wchar_t* description) {
  group.add_options()("name", wide_default(name), "service name")(
      "display", wide_default(name), "service display name (optional, installation only)")(
      "description", wide_default(description), "service description (optional, installation only)");
}

int max_debug_level() {
  int maximum = 5;
  tessel::windows::registry key(tessel::windows::registry::read_only);
  if (key.open(L"Software\\Orvane")) {
    auto& v = key[L"MaxDebugLevel"];
    if (v.exists() && v.is_dword() && v.to_dword() > 5u) maximum = static_cast<int>(v.to_dword());
  }
  return maximum;
}

po::options_description installer_options(const wchar_t* name, const wchar_t* description) {
  po::options_description group("service options");
  group.add_options()("help", "produce a help message")(",i", "install service")(",u", "unistall service");
  add_service_identity(group, name, description);
  return group;
}

bool run_installer(const po::variables_map& vm, const std::wstring& program_path, std::ostream& out) {
  if (vm.count("-i")) {
    print_setup_result(out, install_service(vm["name"].as<std::wstring>(), vm["display"].as<std::wstring>(),
                                            vm["description"].as<std::wstring>(), program_path));
    return true;
  }
  if (vm.count("-u")) {
    print_setup_result(out, uninstall_service(vm["name"].as<std::wstring>()));
    return true;
  }
  return false;
}

}  // namespace cloud::quill
