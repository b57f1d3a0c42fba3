// The conversion of a Windows system from the command line, without a job:
// --number converts the system on a local disk, --vhd the one in a VHD or
// VHDX file (through a differencing disk beside it, merged into the file
// only after the conversion succeeded). Only the local system account
// converts; anybody else runs the same conversion as the system account's
// scheduled task "convert_task" and answers its exit code. One conversion
// at a time per logon session (the mutex "<program>convert").
#pragma once
#include <boost/program_options.hpp>
#include <ostream>
#include <string>

namespace server {

// The exit code: 0 converted (or another conversion already running), 1
// failed, or the task's exit code.
int convert_from_command_line(const boost::program_options::variables_map& vm, std::ostream& out);

// The path of the differencing disk a VHD or VHDX is converted through:
// "<name without extension>_diff.vhdx" in the file's folder.
std::wstring differencing_disk_path(const std::wstring& vhd);

// The task's parameters for the options, each value one argument.
std::wstring convert_task_parameters(const boost::program_options::variables_map& vm);

}  // namespace server
