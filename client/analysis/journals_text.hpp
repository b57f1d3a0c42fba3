// The text forms of a journals_status (the journal positions of a previous
// pass): the Thrift JSON text itself, a zip archive whose entry ".txt"
// holds it, or either of those in Base64 (RFC 4648, padded or not).
#pragma once
#include <cstddef>
#include <string>

#include "quill_types.h"

namespace client {

// Largest JSON text an archive's ".txt" may inflate to.
constexpr std::size_t max_journals_text = 64u << 20;

// Empty text: an empty record. Raises the decoder's error for a character
// outside the Base64 alphabet ("attempt to decode a value not in base64
// char set"), a std::length_error for an archive entry past the limit, and
// the Thrift error of JSON that does not parse.
cloud::quill::journals_status journals_status_from_text(const std::string& text, bool& zipped);
cloud::quill::journals_status journals_status_from_text(const std::string& text);
cloud::quill::journals_status deserialize_journals_status(const std::string& json);
// Bytes that are a zip archive holding ".txt", or the JSON text itself.
cloud::quill::journals_status unpack_journals_status(const std::string& bytes, bool& zipped);

// Base64 of the standard alphabet; "=" padding is accepted at the end.
std::string base64_decode(const std::string& text);

}  // namespace client
