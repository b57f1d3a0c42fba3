#include "bmr/program/options.hpp"

#include <boost/exception/diagnostic_information.hpp>

#include "common/services/program_start.hpp"
#include "tessel/common/trace_log.hpp"

namespace bmr {

namespace po = boost::program_options;

bool parse_options(const std::vector<std::wstring>& args, const std::string& command_line, po::variables_map& vm,
                   std::ostream& out) {
  const std::string first_line = command_line + "\n";
  po::options_description all("Allowed options", 80, 40);
  po::options_description general("General", 80, 40);
  general.add_options()
      ("prepare,p", "prepare Replication Kit Disk")
      ("clean,c", "clean boot partition")
      ("level,l", po::value<int>()->default_value(2, "2"), "log level ( 0 ~ 5 )")
      ("help,h", "produce help message (option)");
  all.add(general);
  // An error stops storing: what came before it stays, the default level
  // is not added.
  auto usage = [&] {
    out << first_line << all << "\n";
    auto level = vm.find("level");
    if (level != vm.end() && (level->second.defaulted() || level->second.empty())) vm.erase(level);
  };
  try {
    po::store(po::wcommand_line_parser(args).options(all).run(), vm);
    po::notify(vm);
    const int cap = cloud::quill::max_debug_level();
    const int level = vm.count("level") ? vm["level"].as<int>() : 2;
    if (vm.count("help") || level > cap || level < 0) out << first_line << all << "\n";
    else if (!vm["level"].defaulted()) tessel::trace_log_set_level(level);
  } catch (const po::multiple_occurrences& e) {
    usage();
    out << e.what() << " from option: " << e.get_option_name() << std::endl;
  } catch (const po::error& e) {
    usage();
    out << e.what() << std::endl;
  } catch (const boost::exception& e) {
    usage();
    out << "Invalid command parameter format." << boost::diagnostic_information(e) << std::endl;
  } catch (...) {
    usage();
    out << "Invalid command parameter format." << std::endl;
  }
  return true;
}

}  // namespace bmr
