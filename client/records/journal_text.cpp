#include "client/records/journal_text.hpp"

#include <zip.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "idl/t_serialize_transport.hpp"
#include "tessel/common/archive.hpp"

namespace client::replication {

namespace {
const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The ".txt" entry of an archive held in memory, inflated up to the limit;
// false when the bytes are no archive or hold no such entry.
bool read_txt_entry(const std::string& bytes, std::string& text) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) return false;
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!archive) {
    zip_source_free(source);
    zip_error_fini(&error);
    return false;
  }
  std::unique_ptr<zip_t, int (*)(zip_t*)> guard(archive, zip_close);
  zip_file_t* entry = zip_fopen(archive, ".txt", 0);
  if (!entry) return false;
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(entry, zip_fclose);
  text.clear();
  char buffer[65536];
  for (;;) {
    zip_int64_t n = zip_fread(entry, buffer, sizeof buffer);
    if (n < 0) throw std::runtime_error("The journals archive cannot be read.");
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > max_journals_text)
      throw std::length_error("The journals text of the archive is larger than allowed.");
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}
}  // namespace

std::string base64_encode(const std::string& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64_decode(const std::string& text) {
  // Padding may end the text (both writers and RFC 4648 have it) or be left out.
  std::size_t end = text.size();
  while (end > 0 && text.size() - end < 2 && text[end - 1] == '=') --end;
  std::string out;
  out.reserve(end / 4 * 3 + 2);
  unsigned v = 0;
  int bits = 0;
  for (std::size_t i = 0; i < end; ++i) {
    const char* at = std::char_traits<char>::find(alphabet, 64, text[i]);
    if (!at) throw std::invalid_argument("attempt to decode a value not in base64 char set");
    v = (v << 6) | static_cast<unsigned>(at - alphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xff);
    }
  }
  return out;
}

std::string journals_status_to_json(const cloud::quill::journals_status& journals) {
  return serialize_to_string(journals);
}

std::string pack_journals_status(const cloud::quill::journals_status& journals) {
  const std::string text = journals_status_to_json(journals);
  std::stringstream stream(std::ios::in | std::ios::out | std::ios::binary);
  auto zip = tessel::archive::zip::create(stream);
  if (!zip || !zip->add_data(".txt", text) || !zip->close()) return text;
  return stream.str();
}

std::string journals_status_to_base64(const cloud::quill::journals_status& journals) {
  return base64_encode(pack_journals_status(journals));
}

cloud::quill::journals_status deserialize_journals_status(const std::string& text) {
  return deserialize_from_string<cloud::quill::journals_status>(text);
}

cloud::quill::journals_status unpack_journals_status(const std::string& bytes, bool& zipped) {
  // The archive comes from the server: its ".txt" is inflated in memory, up
  // to a limit, never into a file.
  std::string text;
  if (!read_txt_entry(bytes, text)) return deserialize_journals_status(bytes);
  zipped = true;
  return deserialize_journals_status(text);
}

cloud::quill::journals_status journals_status_from_text(const std::string& text, bool& zipped) {
  if (text.empty()) return cloud::quill::journals_status();
  if (text[0] == '{') {
    zipped = false;
    return deserialize_journals_status(text);
  }
  if (text.compare(0, 4, "PK\x03\x04") == 0) return unpack_journals_status(text, zipped);
  return unpack_journals_status(base64_decode(text), zipped);
}

cloud::quill::journals_status journals_status_from_text(const std::string& text) {
  bool zipped = false;
  return journals_status_from_text(text, zipped);
}

}  // namespace client::replication
