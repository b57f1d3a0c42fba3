// The command line of the server: the option groups parsed once at start,
// the level rule (the registry's MaxDebugLevel can only raise the limit of
// 5), the help and error output, and the installer's own small group.
#pragma once
#include <boost/program_options.hpp>
#include <ostream>
#include <string>
#include <vector>

namespace server {

namespace po = boost::program_options;

// The service identity the installer uses unless the command line says otherwise.
extern const wchar_t* const default_service_name;
extern const wchar_t* const default_service_description;

// Parses the arguments (without the program) into the map. True: the
// caller goes on. False: help or an error was written to out; the program
// then ends with 0.
bool build_options(const std::vector<std::wstring>& args, po::variables_map& vm, std::ostream& out);

// The installer step: true when the help was shown or an install or
// uninstall was attempted. Throws po::unknown_option when the arguments
// hold anything else than installer options.
bool build_service_options(const std::vector<std::wstring>& args, const std::wstring& program_path,
                           std::ostream& out);

}  // namespace server
