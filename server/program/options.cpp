#include "server/program/options.hpp"

#include <memory>

#include "platform/scm/service_manager.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/registry.hpp"

namespace server {

const wchar_t* const default_service_name = L"Velmor";
const wchar_t* const default_service_description =
    L"Velmor Service: Major service for DR/Migration replication and conversion process";

namespace {

const char* const maker_word = "Orvane";

po::typed_value<std::wstring, wchar_t>* wide_default(const wchar_t* value) {
  return po::wvalue<std::wstring>()->default_value(value, tessel::to_utf8(value));
}

void add_service_identity(po::options_description& group) {
  group.add_options()("name", wide_default(default_service_name), "service name")(
      "display", wide_default(default_service_name), "service display name (optional, installation only)")(
      "description", wide_default(default_service_description),
      "service description (optional, installation only)");
}

// The largest allowed --level: 5, or MaxDebugLevel when that is a larger DWORD.
int max_debug_level() {
  int maximum = 5;
  tessel::windows::registry key(tessel::windows::registry::read_only);
  if (key.open(L"Software\\Orvane")) {
    auto& v = key[L"MaxDebugLevel"];
    if (v.exists() && v.is_dword() && v.to_dword() > 5u) maximum = static_cast<int>(v.to_dword());
  }
  return maximum;
}

std::string driver_text(const char* format) {
  std::string s(format);
  s.replace(s.find("%s"), 2, maker_word);
  return s;
}


// Installs or removes the own service and prints the system's text of the result.
void print_result(std::ostream& out, platform::DWORD error) {
  out << tessel::to_utf8(tessel::windows::get_error_message(error)) << std::endl;
}

platform::DWORD install_service(const std::wstring& name, const std::wstring& display,
                                const std::wstring& description, const std::wstring& program_path) {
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

}  // namespace

bool build_options(const std::vector<std::wstring>& args, po::variables_map& vm, std::ostream& out) {
  po::options_description general("General");
  general.add_options()("level,l", po::value<int>()->default_value(2), "log level ( 0 ~ 5 )")("dump", "dump host info")(
      "help,h", "produce help message (option)");
  po::options_description service("Service");
  service.add_options()(",i", "install service")(",u", "unistall service")("stop", "stop service")(
      "start", "start service")("restart", "restart service");
  add_service_identity(service);
  po::options_description conversion("Conversion");
  conversion.add_options()("number", po::value<int>(), "disk number for conversion.")(
      "vhd", po::wvalue<std::wstring>(), "VHD or VHDX file for conversion.")(
      "style", wide_default(L"mbr"), "Partition style. (gpt or mbr)")(
      "type", po::value<int>()->default_value(-1),
      "target type( auto : -1, any_to_any : 0, openstack : 1, xen : 2, aws : 3, vmware : 4, hyperv : 5, qemu : 6, "
      "aliyun : 7 ");
  std::string add_text = driver_text("install %s Virtual Disk Adapter driver");
  std::string remove_text = driver_text("uninstall %s Virtual Disk Adapter driver");
  po::options_description driver("Driver");
  driver.add_options()("add", add_text.c_str())("remove", remove_text.c_str());
  po::options_description snapshot("Snapshot");
  snapshot.add_options()("management", po::value<std::string>(), "management server")(
      "port", po::value<int>()->default_value(443), "management port number")(
      "discard", po::value<std::string>(), "discard snapshot");
  po::options_description debug("Debug");
  debug.add_options()("parser", po::wvalue<std::wstring>(), "parser and dump job detail")(
      "reset", po::value<std::string>(), "Reset protection job")(
      "renew", po::value<std::string>(), "Renew writing job management address")(
      "set", po::value<std::string>()->default_value("127.0.0.1"), "set debug level")(
      "debug", po::value<int>(), "debug log level ( 2 ~ 5 )")("client", "client")(
      "url", po::value<std::string>(), "URL path")("output", po::value<std::string>(), "output file path")(
      "upload", po::value<std::string>(), "upload file path")(
      "user", po::value<std::string>()->default_value(""), "username")(
      "password", po::value<std::string>()->default_value(""), "password");
  if (tessel::windows::is_winpe())
    debug.add_options()("attach", "attach recovery boot disk")("detach", "detach recovery boot disk")(
        "flush", "flush header and detach recovery boot disk");

  po::options_description parse_desc("Allowed options", 80, 40);
  parse_desc.add(general).add(service).add(conversion).add(driver).add(snapshot).add(debug);
  po::options_description help_desc("Allowed options", 80, 40);
  help_desc.add(general).add(service).add(driver).add(snapshot).add(debug);

  auto print_help = [&] { out << std::endl << help_desc << std::endl; };
  try {
    po::store(po::wcommand_line_parser(args).options(parse_desc).run(), vm);
    po::notify(vm);
  } catch (const po::multiple_occurrences& e) {
    print_help();
    out << std::endl << e.what() << " from option: " << e.get_option_name() << std::endl;
    return false;
  } catch (const po::error& e) {
    print_help();
    out << std::endl << e.what() << std::endl;
    return false;
  } catch (const std::exception& e) {
    print_help();
    out << std::endl << "Invalid command parameter format." << e.what() << std::endl;
    return false;
  }
  int level = vm["level"].as<int>();
  if (vm.count("help") || level > max_debug_level() || level < 0) {
    print_help();
    return false;
  }
  return true;
}

bool build_service_options(const std::vector<std::wstring>& args, const std::wstring& program_path,
                           std::ostream& out) {
  po::options_description group("service options");
  group.add_options()("help", "produce a help message")(",i", "install service")(",u", "unistall service");
  add_service_identity(group);
  po::variables_map vm;
  po::store(po::wcommand_line_parser(args).options(group).run(), vm);
  po::notify(vm);
  if (vm.count("help")) {
    out << group << std::endl;
    return true;
  }
  if (vm.count("-i")) {
    print_result(out, install_service(vm["name"].as<std::wstring>(), vm["display"].as<std::wstring>(),
                                      vm["description"].as<std::wstring>(), program_path));
    return true;
  }
  if (vm.count("-u")) {
    print_result(out, uninstall_service(vm["name"].as<std::wstring>()));
    return true;
  }
  return false;
}

}  // namespace server
