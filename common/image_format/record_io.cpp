/*
 * Turns a stream into bounded little-endian fields and back. Every read of the reader ends in raw,
 * which checks the count against the bytes left and then advances position_, so the bounds hold
 * only while nobody else moves the stream. The writer sends its fields through its own raw and
 * leaves error reporting to the stream's exceptions. Fields carry no tags, so they must be read in
 * the order in which they were written.
 */
#include "common/image_format/record_io.hpp"

#include <limits>

#include "platform/utf.hpp"

namespace server {

namespace {
std::string too_long(const char* what, std::uint64_t n, std::uint64_t left) {
  return std::string(what) + " of " + std::to_string(n) + " bytes with " + std::to_string(left) + " bytes left";
}
}  // namespace

// clear comes first because exceptions throws at once when the bad bit is already set, and a
// left-over fail bit would make the seek fail. The fail bit does not throw, so raw can detect a
// short read by gcount.
record_reader::record_reader(std::istream& in) : in_(in) {
  in_.clear();
  in_.exceptions(std::ios::badbit);
  in_.seekg(0, std::ios::end);
  std::streamoff end = in_.tellg();
  if (end < 0) throw record_error("the stream cannot be measured");
  size_ = static_cast<std::uint64_t>(end);
  in_.seekg(0, std::ios::beg);
  if (!in_) throw record_error("the stream cannot be positioned");
}

void record_reader::raw(void* to, std::uint64_t n) {
  if (n > remaining()) throw record_error(too_long("a field", n, remaining()));
  if (n == 0) return;
  in_.read(static_cast<char*>(to), static_cast<std::streamsize>(n));
  if (static_cast<std::uint64_t>(in_.gcount()) != n) throw record_error("the stream ended early");
  // Advanced after a full read only, so a throw leaves the count as it was.
  position_ += n;
}

std::uint8_t record_reader::u8() {
  std::uint8_t v;
  raw(&v, 1);
  return v;
}

std::uint32_t record_reader::u32() {
  unsigned char b[4];
  raw(b, 4);
  return get_u32(reinterpret_cast<const char*>(b));
}

std::uint64_t record_reader::u64() {
  unsigned char b[8];
  raw(b, 8);
  return get_u64(reinterpret_cast<const char*>(b));
}

void record_reader::bytes(std::uint64_t n, std::string& out) {
  // Must precede resize: a count of 4 billion in a 20-byte record throws here instead of
  // allocating.
  if (n > remaining()) throw record_error(too_long("data", n, remaining()));
  out.resize(static_cast<std::size_t>(n));
  raw(out.data(), n);
}

void record_reader::bytes(std::uint64_t n, char* out) {
  if (n > remaining()) throw record_error(too_long("data", n, remaining()));
  raw(out, n);
}

std::string record_reader::counted_bytes() {
  std::string out;
  bytes(u32(), out);
  return out;
}

std::wstring record_reader::wide_text() {
  std::uint32_t n = u32();
  if (n > remaining()) throw record_error(too_long("a text", n, remaining()));
  if (n % 2 != 0) throw record_error("a text of an odd byte count (" + std::to_string(n) + ")");
  std::string b;
  bytes(n, b);
  std::size_t units = n / 2;
  // A whole zero unit ends the text: for 41 00 00 00 42 00 units falls from 3 to 1 and one
  // character is converted. All n bytes are consumed by then, so the next field still starts in
  // the right place.
  for (std::size_t i = 0; i < units; ++i)
    if (b[2 * i] == 0 && b[2 * i + 1] == 0) {
      units = i;
      break;
    }
  return platform::utf16le_to_wide(reinterpret_cast<const std::uint8_t*>(b.data()), units * 2);
}

record_writer::record_writer(std::ostream& out) : out_(out) {
  out_.exceptions(std::ios::badbit | std::ios::failbit);
  out_.seekp(0, std::ios::beg);
}

void record_writer::raw(const void* data, std::size_t n) {
  if (n) out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
}

void record_writer::u8(std::uint8_t v) { raw(&v, 1); }

void record_writer::u32(std::uint32_t v) {
  std::string b;
  put_u32(b, v);
  raw(b.data(), 4);
}

void record_writer::u64(std::uint64_t v) {
  std::string b;
  put_u64(b, v);
  raw(b.data(), 8);
}

void record_writer::counted_bytes(std::string_view data) {
  // Checked before the cast, which would turn a size of 2^32 into a count of 0.
  if (data.size() > std::numeric_limits<std::uint32_t>::max()) throw record_error("data beyond 4 GiB");
  u32(static_cast<std::uint32_t>(data.size()));
  raw(data.data(), data.size());
}

void record_writer::wide_text(const std::wstring& text) {
  std::vector<std::uint8_t> b = platform::wide_to_utf16le(text);
  counted_bytes(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Lowest byte first, whatever the machine's own order: 0x01020304 is appended as 04 03 02 01.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t get_u32(const char* p) {
  std::uint32_t v = 0;
  // Without the unsigned cast a byte such as 0xFF could sign-extend and overwrite the bits above
  // it.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::uint64_t get_u64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace server
