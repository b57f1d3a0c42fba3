// File and folder helpers and the restart of the machine: unique temporary
// names (also inside Windows PE), the volume behind a path, folder and file
// lists, folder copies, whole-file reads and writes, file times, and the
// restart with retries while Windows is not ready. Paths are wide strings of
// native paths; byte contents are narrow strings used as byte buffers.
// Nothing here raises except where said.
#pragma once
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace tessel::windows {

// Outside Windows PE: a new empty file "<first 3 characters of prefix><hex>.tmp"
// in the folder (1 to 245 characters), created exclusively; its path, or
// empty on failure. Inside Windows PE the file is created, just as
// exclusively, in the folder Temp beside the program (prefix and folder
// unused); a failure to create that folder raises
// std::filesystem::filesystem_error.
std::wstring get_temp_file_name(const std::wstring& prefix, const std::wstring& folder);
// A new, empty, uniquely named folder, named as get_temp_file_name names
// files; empty on failure (raises as get_temp_file_name inside Windows PE).
std::wstring get_temp_folder_name(const std::wstring& prefix, const std::wstring& folder);
// The same in the temporary folder.
std::wstring get_temp_folder_name(const std::wstring& prefix);

// The mount point that holds the path, with its trailing separator; empty
// on failure (written to the trace log).
std::wstring get_volume_path_name(const std::wstring& path);
// The volume GUID path ("\\?\Volume{...}\") of a mount point, with or
// without its trailing separator; empty on failure (written to the trace
// log), also for an empty argument.
std::wstring get_volume_name_for_mount_point(const std::wstring& mount_point);

// Full paths of the folder's sub-folders (symbolic links to folders
// excluded), each followed by its own when recursive; entries in name order
// without regard to case. Empty when the folder does not exist.
std::vector<std::wstring> get_folders(const std::wstring& folder, bool recursive);
// Full paths of the folder's files whose names match the pattern (* and ?,
// without regard to case); when recursive, then those of each sub-folder as
// get_folders lists them.
std::vector<std::wstring> get_files(const std::wstring& folder, const std::wstring& pattern, bool recursive);
// Copies the source folder into the destination (created when missing,
// merged into when present, files overwritten; symbolic links copied as
// links). False, after an error line on the console and in the trace log,
// when the source is no folder, the destination cannot be created or a
// file-system error occurs.
bool copy_directory(const std::wstring& source, const std::wstring& destination);

// The file's text as read in text mode (carriage return and line feed
// become a line feed) and decoded from UTF-8; a byte-order mark stays as
// U+FEFF. Empty when the file cannot be opened.
std::wstring read_utf8_text_file(const std::wstring& path);
// The file's bytes; empty when it cannot be opened.
std::string read_binary_file(const std::wstring& path);
// The file's bytes into buffer; false when it cannot be opened or read.
bool read_binary_file(const std::wstring& path, std::string& buffer);
// Creates or empties the file and writes the text in text mode: every line
// feed byte is written as carriage return and line feed. For texts only
// (keys, certificates, scripts, markers), never for binary data. True when
// everything was written; false with the last error set otherwise.
bool write_file(const std::wstring& path, const std::string& text);
// Puts the source in the target's place (replacing it at once) when the
// source exists; otherwise removes the target. Raises
// std::filesystem::filesystem_error on failure.
void move_file_replace(const std::wstring& source, const std::wstring& target);

// The same instant as a Windows file time (100-nanosecond units since
// 1601-01-01); 0 for a time that is not set or lies before 1601.
std::uint64_t to_file_time(const boost::posix_time::ptime& time);

// Asks for an immediate forced restart of the machine (after the time-out
// in seconds), retrying every 15 seconds, at most 10 times, while Windows
// is not ready. True when the request was accepted; false with the last
// error of the final attempt otherwise. The platform records the request;
// it never restarts this machine.
bool shutdown_system(const std::wstring& message, std::uint32_t timeout_seconds = 0);

}  // namespace tessel::windows
