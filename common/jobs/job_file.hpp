// The job files of the jobs that keep one interface-definition record: a
// zip archive with one entry ".txt" holding an indented JSON object with
// one member, the record's Thrift JSON text. A plain JSON file with that
// member reads as well. Files are replaced in one durable step and are the
// owner's alone (they may hold protected credentials).
#pragma once
#include <filesystem>
#include <string>

namespace common {

// Writes the file; false (errno set) when the swap failed. Raises
// std::exception when the document or the archive cannot be made.
bool write_job_file(const std::filesystem::path& file, const std::string& member, const std::string& text);
// The member's text (empty when it is empty). Raises std::exception (with
// the reader's details) for a file that is too large, not an archive with
// ".txt" nor JSON, or lacks the member.
std::string read_job_file(const std::filesystem::path& file, const std::string& member);

}  // namespace common
