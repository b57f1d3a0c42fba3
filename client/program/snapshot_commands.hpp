// The command line's snapshot commands: list every snapshot, delete one set,
// delete them all.
#pragma once
#include <ostream>
#include <string>

namespace client {

int list_snapshots_command(std::ostream& out);
// The exit code is 1 when the service reports a failure.
int delete_snapshot_set_command(const std::wstring& set_id, std::ostream& out);
int erase_snapshots_command(std::ostream& out);

}  // namespace client
