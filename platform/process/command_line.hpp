// Windows command lines: splitting one into an argument vector by the rules
// of CommandLineToArgvW, and quoting arguments so that a split gives them
// back unchanged. Programs are always run from the argument vector, never
// through a shell.
#pragma once
#include <string>
#include <vector>

namespace platform::process {

// Splits a command line. The first element (the program) ends at the first
// blank outside quotes and takes no backslash escapes; the others follow the
// run-time rules: blanks separate, quotes group, 2n backslashes before a quote
// give n backslashes and a grouping quote, 2n+1 give n backslashes and a
// literal quote, "" inside quotes is a literal quote, other backslashes are
// literal. An empty or blank command line gives an empty vector.
std::vector<std::wstring> split_command_line(const std::wstring& command_line);

// Quotes one argument (not the program) so that split_command_line returns
// it unchanged; an argument without blanks or quotes is returned as it is.
std::wstring quote_argument(const std::wstring& argument);

// Quotes a program path for the first position (quotes only, no escapes;
// a program path cannot hold a quote).
std::wstring quote_program(const std::wstring& program);

// The command line of a program and its arguments, each quoted.
std::wstring make_command_line(const std::wstring& program, const std::vector<std::wstring>& arguments);

}  // namespace platform::process
