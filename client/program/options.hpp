// The client's command line: one table of options in six groups, and the
// service installer's own table.
#pragma once
#include <boost/program_options.hpp>
#include <ostream>
#include <string>
#include <vector>

namespace client {

namespace po = boost::program_options;

extern const wchar_t* const default_service_name;
extern const wchar_t* const default_service_description;

// Parses the arguments (without the program) into the map. True: the caller
// goes on. False: the usage text or an error was written to out; the program
// then ends with 0.
bool build_options(const std::vector<std::wstring>& args, po::variables_map& vm, std::ostream& out);

// The installer step: true when an install or uninstall was attempted (its
// result text written to out). Raises po::unknown_option when the arguments
// hold anything else than installer options.
bool setup_service(const std::vector<std::wstring>& args, const std::wstring& program_path, std::ostream& out);

}  // namespace client
