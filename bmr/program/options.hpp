// The command line of the recovery program: "prepare" (-p), "clean" (-c),
// "level" (-l, 0 to 5 unless the registry's MaxDebugLevel raises the cap)
// and "help" (-h). Bad input prints the usage text and never stops start-up.
#pragma once
#include <boost/program_options.hpp>
#include <ostream>
#include <string>
#include <vector>

namespace bmr {

// Parses the arguments after the program's name into vm, printing the
// usage text (headed by command_line) to out when asked or when the input is
// wrong. A level within its bounds becomes the trace level. Always true.
bool parse_options(const std::vector<std::wstring>& args, const std::string& command_line,
                   boost::program_options::variables_map& vm, std::ostream& out);

}  // namespace bmr
