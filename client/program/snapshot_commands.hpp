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
// Takes one snapshot set of the volumes the designations (";"-separated:
// volume ids, or drive letters as "D" or "D:...") name.
int create_snapshot_command(const std::wstring& designations, std::ostream& out);

// The designation names the volume: its id (case-free), or its drive
// letter's first character when the designation is one letter or has ":"
// second.
bool matches_volume(const std::wstring& designation, const std::wstring& volume_id, const std::wstring& drive_letter);

}  // namespace client
