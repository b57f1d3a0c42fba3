/*
 * Turns the accepted text forms of a journals_status into the record. The first bytes decide the
 * form: a brace means JSON, the zip signature an archive, and anything else is decoded from Base64
 * and then tried as an archive before being parsed as JSON. All forms end in the same Thrift JSON
 * parser.
 */
#include "client/analysis/journals_text.hpp"

#include <zip.h>

#include <memory>
#include <stdexcept>

#include "idl/t_serialize_transport.hpp"

namespace client {

namespace {

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The ".txt" entry of an archive held in memory, inflated up to the limit;
// false when the bytes are no archive or hold no such entry.
bool read_txt_entry(const std::string& bytes, std::string& text) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the ownership of the bytes with the caller, so they must outlive the archive.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) return false;
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!archive) {
    // The source is still the caller's to free after a failed open; after a successful one the
    // archive owns it.
    zip_source_free(source);
    zip_error_fini(&error);
    return false;
  }
  std::unique_ptr<zip_t, int (*)(zip_t*)> guard(archive, zip_close);
  zip_file_t* entry = zip_fopen(archive, ".txt", 0);
  if (!entry) return false;
  // Declared after the archive's guard, so the entry is closed before the archive, also when an
  // exception is thrown.
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(entry, zip_fclose);
  text.clear();
  char buffer[65536];
  for (;;) {
    zip_int64_t n = zip_fread(entry, buffer, sizeof buffer);
    if (n < 0) throw std::runtime_error("The journals archive cannot be read.");
    if (n == 0) break;
    // Tested before the append, so text never grows past the limit, whatever size the archive
    // states for the entry.
    if (text.size() + static_cast<std::size_t>(n) > max_journals_text)
      throw std::length_error("The journals text of the archive is larger than allowed.");
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// Collects 6 bits per character and gives out a byte once 8 are there. For "TQ", 19 and 16 make
// 1232, which shifted right by 4 is 77, "M"; the 4 bits left over are dropped. Line breaks and
// spaces are refused like other foreign characters.
std::string base64_decode(const std::string& text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  int bits = 0;
  std::size_t end = text.size(), pad = 0;
  while (end > 0 && text[end - 1] == '=' && pad < 2) --end, ++pad;
  // Padding is optional, but padded text must have a length divisible by 4.
  if (pad && text.size() % 4 != 0) throw std::invalid_argument("attempt to decode a value not in base64 char set");
  for (std::size_t i = 0; i < end; ++i) {
    int v = base64_value(static_cast<unsigned char>(text[i]));
    if (v < 0) throw std::invalid_argument("attempt to decode a value not in base64 char set");
    group = group << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((group >> bits) & 0xFF));
    }
  }
  return out;
}

cloud::quill::journals_status deserialize_journals_status(const std::string& json) {
  return deserialize_from_string<cloud::quill::journals_status>(json);
}

// zipped is only ever set to true here, so callers initialise it. It is also set for bytes with
// the zip signature but no readable ".txt", before they go to the JSON parser.
cloud::quill::journals_status unpack_journals_status(const std::string& bytes, bool& zipped) {
  std::string text;
  if (read_txt_entry(bytes, text)) {
    zipped = true;
    return deserialize_journals_status(text);
  }
  if (bytes.size() >= 4 && bytes.compare(0, 4, "PK\x03\x04") == 0) zipped = true;
  return deserialize_journals_status(bytes);
}

cloud::quill::journals_status journals_status_from_text(const std::string& text, bool& zipped) {
  if (text.empty()) return {};
  // Neither "{" nor the control bytes of the zip signature belong to the Base64 alphabet, so these
  // tests cannot claim Base64 text.
  if (text[0] == '{') {
    zipped = false;
    return deserialize_journals_status(text);
  }
  if (text.size() >= 4 && text.compare(0, 4, "PK\x03\x04") == 0) return unpack_journals_status(text, zipped);
  return unpack_journals_status(base64_decode(text), zipped);
}

cloud::quill::journals_status journals_status_from_text(const std::string& text) {
  bool zipped = false;
  return journals_status_from_text(text, zipped);
}

}  // namespace client
