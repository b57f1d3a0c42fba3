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

// The journals that the snapshots of one set froze, printed as the journals
// status text and in Base64. Run by the local system account it reads them
// itself; otherwise it runs itself as the task "snapshot_task" and waits.
// A "snapshot" value that is not a GUID: an error line and 1.
int snapshot_journal_command(const boost::program_options::variables_map& vm, std::ostream& out);

}  // namespace client
