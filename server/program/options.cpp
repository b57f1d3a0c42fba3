#include "server/program/options.hpp"

#include "common/services/program_start.hpp"
#include "tessel/windows/environment.hpp"

namespace server {

const wchar_t* const default_service_name = L"Velmor";
const wchar_t* const default_service_description =
    L"Velmor Service: Major service for DR/Migration replication and conversion process";

namespace {

const char* const maker_word = "Orvane";

using cloud::quill::wide_default;

void add_service_identity(po::options_description& group) {
  cloud::quill::add_service_identity(group, default_service_name, default_service_description);
}

std::string driver_text(const char* format) {
  std::string s(format);
  s.replace(s.find("%s"), 2, maker_word);
  return s;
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
      // The value is the address of the service whose level --debug sets.
      "set", po::value<std::string>()->default_value("127.0.0.1")->value_name("address"), "set debug level")(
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

  auto print_help = [&] {
    out << std::endl
        << help_desc << std::endl
        << "Without options the server runs its service in the foreground, as the service manager starts it;"
        << std::endl
        << "Ctrl-C or SIGTERM stops it." << std::endl;
  };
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
  if (vm.count("help") || level > cloud::quill::max_debug_level() || level < 0) {
    print_help();
    return false;
  }
  return true;
}

bool build_service_options(const std::vector<std::wstring>& args, const std::wstring& program_path,
                           std::ostream& out) {
  po::options_description group = cloud::quill::installer_options(default_service_name, default_service_description);
  po::variables_map vm;
  po::store(po::wcommand_line_parser(args).options(group).run(), vm);
  po::notify(vm);
  if (vm.count("help")) {
    out << group << std::endl;
    return true;
  }
  return cloud::quill::run_installer(vm, program_path, out);
}

}  // namespace server
