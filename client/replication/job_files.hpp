// The files of a client job and what they share with the changed-areas
// cache: zip archives holding one JSON text whose scalars are all strings,
// embedded IDL records as Thrift JSON text, times in the date-time library's
// simple text form, and credentials stored only in protected form.
#pragma once
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "client/records/journal_text.hpp"
#include "quill_types.h"

namespace client::replication {

boost::posix_time::ptime to_ptime(std::chrono::system_clock::time_point t);
// "2026-Dec-17 22:43:46.123456" (no fraction when it is 0); an unset time
// is "not-a-date-time".
std::string time_text(const boost::posix_time::ptime& t);
// The reverse; empty text and "not-a-date-time" give the unset time. Raises
// for any other text that does not parse.
boost::posix_time::ptime parse_time(const std::string& text);

cloud::quill::create_client_job deserialize_create_client_job(const std::string& text);

// The children's values of the node at the key; raises "No such node" when
// the key is missing.
std::vector<std::string> read_string_array(const boost::property_tree::ptree& tree, const std::string& key);

// A copy whose repository credentials are protected (WebDAV connections) or
// emptied (any other connection); and the reverse for a loaded one.
cloud::quill::create_client_job protect_credentials(const cloud::quill::create_client_job& job);
void unprotect_credentials(cloud::quill::create_client_job& job);

// The configuration file of a job: "job_id", "machine" and the request as
// Thrift JSON text with its credentials protected, in an archive of one
// entry; false (the old file kept) when it cannot be written.
bool save_job_config(const std::wstring& config_path, const std::string& job_id, const std::string& machine,
                     const cloud::quill::create_client_job& request);

// The archive of one entry holding the text, written in one durable step;
// false (the old file kept) when the archive cannot be made or swapped in.
bool save_archive(const std::filesystem::path& path, const std::string& entry, const std::string& text,
                  const std::filesystem::path& backup = {});
// The text of the archive's entry; false when the file is no archive or
// lacks the entry. `scratch` is the file the entry is extracted to.
bool read_archive(const std::filesystem::path& path, const std::string& entry, const std::filesystem::path& scratch,
                  std::string& text);

bool flush_file(const std::wstring& path);
// The server's HTTPS port: 443, or the port of MgmtAddr when registered.
std::int32_t get_https_port(bool registered);
// "C:" or "C:\".
bool is_drive_root(const std::wstring& path);

}  // namespace client::replication
