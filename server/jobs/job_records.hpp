// Records of the interface definition as the job files and the checksum
// exchange keep them: Thrift JSON text, and for disk checksums a packed
// form, a zip archive whose one entry ".txt" holds that text.
#pragma once
#include <string>

#include "quill_types.h"

namespace server {

// Raise the Thrift library's exception for a text that is not the record.
cloud::quill::create_job_detail create_job_detail_from_string(const std::string& text);
cloud::quill::script_job_create_detail script_job_create_detail_from_string(const std::string& text);
cloud::quill::writing_job_create_detail writing_job_create_detail_from_string(const std::string& text);

// The packed form (bytes, zero bytes included); the plain text when no
// archive can be made.
std::string disks_checksums_to_string(const cloud::quill::disks_checksums& checksums);
// The packed form written to a file; false when it could not be written.
bool disks_checksums_to_file(const cloud::quill::disks_checksums& checksums, const std::wstring& path);
// From the packed form or the plain text; was_packed (when given) is set
// for the packed form and left as it is otherwise.
cloud::quill::disks_checksums disks_checksums_from_string(const std::string& data, bool* was_packed = nullptr);
// The checksums of a file in either form; errors reach the caller.
cloud::quill::disks_checksums read_disks_checksums(const std::wstring& path);
// Empties every checksum of own that other does not confirm: a block of the
// same disk, start and length with the same checksum (a disk or block other
// lacks is not confirmed).
void keep_confirmed_checksums(cloud::quill::disks_checksums& own, const cloud::quill::disks_checksums& other);

}  // namespace server
