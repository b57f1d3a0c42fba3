// The files of a server job: a zip archive with exactly one entry holding a
// JSON document, written to "<path>.tmp", flushed and swapped in keeping the
// previous file at "<path>.backup"; and the credential protection of stored
// creation records.
#pragma once
#include <boost/property_tree/ptree.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "quill_types.h"

namespace server {

namespace job_files {

// Packs the text as the archive's one entry and replaces the file with it
// durably (platform::durable_file), keeping the previous file at
// "<path>.backup"; the file is readable by its owner only. False after a
// failure, logged with the system's lines; the file at path is then the old
// one.
bool write_archive(const std::filesystem::path& path, const std::string& entry, const std::string& text);

// The text of the archive's entry, extracted through "<path>.tmp"
// (tmp_path) when the file opens as an archive; nullopt when it does not
// open or the entry cannot be extracted. The extracted file stays.
std::optional<std::string> extract_entry(const std::filesystem::path& archive, const std::string& entry,
                                         const std::filesystem::path& tmp_path);
// Whether the file opens as a zip archive.
bool is_archive(const std::filesystem::path& path);

// Flushes an existing file to disk; false (logged) when it cannot be opened
// or flushed.
bool flush_file(const std::filesystem::path& path);

// Flushes the whole file system that holds the path (syncfs); false with
// the last error set when that fails.
bool flush_volume(const std::filesystem::path& path);

// Logs the exception being handled: its diagnostic text after prefix
// ("can't output status info."), or "Unknown exception" for anything that
// is no exception of the standard or the library; with a path, as
// "<text> (<path>)". Call it in a catch block.
void log_current_exception(const wchar_t* prefix, const std::wstring& path = std::wstring());

// Indented JSON text of a tree, and a tree from JSON text (raising
// boost::property_tree::json_parser_error).
std::string to_json(const boost::property_tree::ptree& tree);
boost::property_tree::ptree from_json(const std::string& text);

}  // namespace job_files

// Credentials of stored creation records: WebDAV connections keep their
// user names and passwords in protected form; other connections store them
// empty. The record in memory keeps the clear values; these work on copies.
void protect_connection(cloud::quill::connection& c);
void unprotect_connection(cloud::quill::connection& c);
void protect_cascading_connections(cloud::quill::cascading& c);
void unprotect_cascading_connections(cloud::quill::cascading& c);

}  // namespace server
