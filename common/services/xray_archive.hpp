// The x-ray archives of a program for support: one zip archive, built in
// memory, of the program's logs folder (with fresh event-log exports) and
// of its job files, whole or of one job.
#pragma once
#include <filesystem>
#include <string>

namespace cloud::quill {

enum class xray_exports {
  event_logs,       // deletes the two event-log files before exporting
  all_export_files  // deletes the two event-log files and the two texts
};

// Exports the System and Application event logs into the logs folder (the
// export commands' results are not examined; what they leave is archived).
void export_event_logs(xray_exports which);
// The same into another logs folder.
void export_event_logs(xray_exports which, const std::filesystem::path& logs);

// The archive of "logs" and of "jobs" without "*.backup", "*.chk" and
// "*.tmp"; empty when nothing could be added or the archive not finished.
std::string xray_archive();
// The archive of "logs" and of the job's files in "jobs": those whose name
// without its last extension begins with the id, and "removing" files,
// never ".backup" or ".tmp"; with an empty id all of "jobs" as above.
std::string job_xray_archive(const std::string& job_id);

}  // namespace cloud::quill
