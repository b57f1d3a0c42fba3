// The text forms of a journals status: its Thrift JSON text, the packed
// form (a zip archive holding that text as the entry ".txt"), and the packed
// form in Base64 with "=" padding, as the job reports its journals. The
// reader takes any of them: empty text, JSON, a zip archive, or Base64 of
// either, padded or not. The analysis reads a job's previous journals with
// it; the journals, replication and the service handler write and read them.
#pragma once
#include <cstddef>
#include <string>

#include "quill_types.h"

namespace client::replication {

// Largest JSON text an archive's ".txt" may inflate to; a larger one raises
// std::length_error.
constexpr std::size_t max_journals_text = 64u << 20;

std::string journals_status_to_json(const cloud::quill::journals_status& journals);
std::string pack_journals_status(const cloud::quill::journals_status& journals);
std::string journals_status_to_base64(const cloud::quill::journals_status& journals);

// The JSON form alone; raises the protocol's error for anything else.
cloud::quill::journals_status deserialize_journals_status(const std::string& text);
// A zip archive holding the JSON text, or the JSON text itself.
cloud::quill::journals_status unpack_journals_status(const std::string& bytes, bool& zipped);
// Any text form. Raises std::invalid_argument "attempt to decode a value not
// in base64 char set" for a character outside the alphabet.
cloud::quill::journals_status journals_status_from_text(const std::string& text, bool& zipped);
cloud::quill::journals_status journals_status_from_text(const std::string& text);

std::string base64_encode(const std::string& bytes);
std::string base64_decode(const std::string& text);

}  // namespace client::replication
