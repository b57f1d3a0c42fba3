// The command line's dump of a stored replication job: its machine id and
// its creation request, as people read them (secrets masked).
#pragma once
#include <filesystem>
#include <ostream>
#include <string>

namespace client {

// Prints the job file at the path.
void dump_job_detail(const std::filesystem::path& path, std::ostream& out);

// The value is a job file's path, or a job id whose ".src" file in the jobs
// folder is meant; 0.
int parser_command(const std::wstring& value, std::ostream& out);

}  // namespace client
