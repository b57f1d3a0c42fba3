#include "client/program/options.hpp"

#include "common/services/program_start.hpp"

namespace client {

const wchar_t* const default_service_name = L"Ferrow";
const wchar_t* const default_service_description =
    L"Ferrow Service: Client service for replication connection and data process";

namespace {

void add_service_identity(po::options_description& group) {
  cloud::quill::add_service_identity(group, default_service_name, default_service_description);
}

}  // namespace

bool build_options(const std::vector<std::wstring>& args, po::variables_map& vm, std::ostream& out) {
  po::options_description general("General");
  general.add_options()("level,l", po::value<int>()->default_value(2), "log level ( 0 ~ 5 )")("dump", "dump host info")(
      "xray,x", po::value<std::string>(), "save xray file")("parser", po::wvalue<std::wstring>(),
                                                             "parse and dump job detail")(
      "connect", po::value<std::string>(), "connect to management server")("code", po::value<std::string>(),
                                                                            "security code")(
      "server", po::value<std::string>()->default_value(""), "server")("help,h", "produce help message (option)");
  po::options_description service("service options");
  service.add_options()(",i", "install service")(",u", "unistall service")("restart,r", "restart service")(
      "service", "run as service");
  add_service_identity(service);
  po::options_description commands("Commands");
  commands.add_options()("check,c", "Check CBT")("enable,e", "Enable CBT")("disable,d", "Disable CBT")(
      "runtime", "DUMP CBT Runtime Info")("checkpoint", "DUMP CBT Checkpoint Info")(
      "journal,j", "DUMP Journal File location info")("snapshot", po::wvalue<std::wstring>(),
                                                       "DUMP snapshot journal Info")(
      "mb,m", po::value<int>()->default_value(0), "journal file size (MB).");
  po::options_description target("Target");
  target.add_options()("volume,v", po::wvalue<std::wstring>(), "volume path")("drive", po::wvalue<std::wstring>(),
                                                                             "drive letter")(
      "disk,n", po::value<int>(), "disk number")("all,a", "all disk volumes");
  po::options_description vss("VSS Snapshots");
  vss.add_options()("create", po::wvalue<std::wstring>(), "create vss snapshot for test")(
      "delete", po::wvalue<std::wstring>(), "delete snapshots by snapshot set id")("erase", "delete all snpashots")(
      "list", "list snpashots");
  po::options_description traffic("traffic control");
  traffic.add_options()("list-throttlings", "list throttlings")("remove-throttling", "remove throttling")(
      "dest", po::value<std::string>(), "destination address")("port", po::value<int>()->default_value(0), "port.")(
      "throttling", po::value<float>(), "network throttling rate (MB/sec).");

  po::options_description all("Allowed options", 80, 40);
  all.add(general).add(service).add(commands).add(target).add(vss).add(traffic);

  // Words that are not options are dropped.
  po::options_description parsed;
  parsed.add(all).add_options()("free-words", po::wvalue<std::vector<std::wstring>>());
  po::positional_options_description words;
  words.add("free-words", -1);

  auto print_usage = [&] { out << std::endl << all << std::endl; };
  try {
    po::store(po::wcommand_line_parser(args).options(parsed).positional(words).run(), vm);
    po::notify(vm);
    int level = vm["level"].as<int>();
    if (vm.count("help") || level > cloud::quill::max_debug_level() || level < 0) {
      print_usage();
      return false;
    }
  } catch (const po::multiple_occurrences& e) {
    print_usage();
    out << e.what() << " from option: " << e.get_option_name() << std::endl;
    return false;
  } catch (const po::error& e) {
    print_usage();
    out << e.what() << std::endl;
    return false;
  } catch (const std::exception&) {
    print_usage();
    out << "Invalid command parameter format." << std::endl;
    return false;
  }
  return true;
}

bool setup_service(const std::vector<std::wstring>& args, const std::wstring& program_path, std::ostream& out) {
  po::options_description group = cloud::quill::installer_options(default_service_name, default_service_description);
  po::variables_map vm;
  po::store(po::wcommand_line_parser(args).options(group).run(), vm);
  po::notify(vm);
  return cloud::quill::run_installer(vm, program_path, out);
}

}  // namespace client
