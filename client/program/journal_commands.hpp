// The command line's journal commands: check, enable, disable, the runtime
// dump (with the journal file's extents) and the checkpoint dump, sent to
// the journal driver for the volumes the target options choose.
#pragma once
#include <boost/program_options/variables_map.hpp>
#include <ostream>
#include <string>
#include <vector>

namespace client {

// The volume GUIDs (lower case, no braces) the target options choose: the
// first of "volume", "drive", "disk" and "all" present decides.
std::vector<std::string> journal_targets(const boost::program_options::variables_map& vm);

int journal_device_command(const boost::program_options::variables_map& vm, std::ostream& out);

}  // namespace client
