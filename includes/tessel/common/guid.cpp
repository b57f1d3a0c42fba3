/*
 * Holds a GUID as 16 bytes in the Windows memory layout and converts it to and from text. Both
 * text assignments go through parse, which checks length and braces and leaves the digits to
 * uuid_from_string; the operators turn a failure into an exception. Text and memory order the
 * bytes of the first three fields oppositely, so reading and writing apply the same order table.
 */
#include "tessel/common/guid.hpp"

#include <openssl/rand.h>

#include <cstring>

#include "platform/errors.hpp"

namespace tessel {

namespace {

int hex_value(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// The conversion of exactly 36 characters of 8-4-4-4-12 text into the
// Windows layout; false for anything else.
template <class String>
bool uuid_from_string(const String& text, unsigned char out[16]) {
  if (text.size() != 36) return false;
  unsigned char big_endian[16];
  std::size_t b = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    // The digit groups have even lengths, so a pair never straddles a hyphen, and 36 characters
    // less four hyphens give exactly 16 bytes.
    int hi = hex_value(static_cast<wchar_t>(text[i])), lo = hex_value(static_cast<wchar_t>(text[i + 1]));
    if (hi < 0 || lo < 0) return false;
    big_endian[b++] = static_cast<unsigned char>(hi << 4 | lo);
    i += 2;
  }
  // Data1, Data2 and Data3 are little-endian in memory.
  const unsigned char order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  // Text starting with 00112233 is stored as 33 22 11 00; the last eight bytes keep their order.
  for (int i = 0; i < 16; ++i) out[i] = big_endian[order[i]];
  return true;
}

enum class parse_result { ok, short_text, invalid, failed };

template <class String>
parse_result parse(const String& text, unsigned char bytes[16]) {
  // This also guarantees that front and back below have a character to look at.
  if (text.size() <= 35) return parse_result::short_text;
  String inner = text;
  if (text.front() == '{') {
    if (text.back() != '}') return parse_result::invalid;
    // Braces come off only as a pair; 38 characters then leave the 36 that uuid_from_string needs.
    inner = text.substr(1, text.size() - 2);
  }
  unsigned char value[16];
  if (!uuid_from_string(inner, value)) return parse_result::failed;
  // The destination is written only on success, so a guid_ keeps its old value when an assignment
  // throws.
  std::memcpy(bytes, value, 16);
  return parse_result::ok;
}

}  // namespace

guid_::guid_(const unsigned char* bytes) { std::memcpy(bytes_, bytes, 16); }

guid_ guid_::create() {
  guid_ g;
  if (RAND_bytes(g.bytes_, 16) != 1)
    throw_located_error(guid_::exception, L"UuidCreate Failed", platform::ERROR_GEN_FAILURE);
  // Data3 is little-endian, so its high byte is byte 7: 0xAB becomes 0x4B, and the third text
  // group starts with 4.
  g.bytes_[7] = static_cast<unsigned char>((g.bytes_[7] & 0x0F) | 0x40);  // version 4 (high nibble of Data3)
  g.bytes_[8] = static_cast<unsigned char>((g.bytes_[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return g;
}

// The located exceptions are raised here, so that they name the operator.
guid_& guid_::operator=(const std::wstring& text) {
  switch (parse(text, bytes_)) {
    case parse_result::ok: break;
    // No break is needed, because throw_located ends in a [[noreturn]] function.
    case parse_result::short_text: throw_located(guid_::exception, L"the parameter is short");
    case parse_result::invalid: throw_located(guid_::exception, L"the parameter is invalid");
    case parse_result::failed:
      throw_located_error(guid_::exception, L"UuidFromStringW Failed", platform::RPC_S_INVALID_STRING_UUID);
  }
  return *this;
}

guid_& guid_::operator=(const std::string& text) {
  switch (parse(text, bytes_)) {
    case parse_result::ok: break;
    case parse_result::short_text: throw_located(guid_::exception, L"the parameter is short");
    case parse_result::invalid: throw_located(guid_::exception, L"the parameter is invalid");
    case parse_result::failed:
      throw_located_error(guid_::exception, L"UuidFromStringA Failed", platform::RPC_S_INVALID_STRING_UUID);
  }
  return *this;
}

bool guid_::operator==(const guid_& other) const { return std::memcmp(bytes_, other.bytes_, 16) == 0; }

std::uint32_t guid_::data1() const {
  // Each byte is widened before its shift, because 0x80 or more shifted by 24 would not fit in an
  // int.
  return static_cast<std::uint32_t>(bytes_[0]) | static_cast<std::uint32_t>(bytes_[1]) << 8 |
         static_cast<std::uint32_t>(bytes_[2]) << 16 | static_cast<std::uint32_t>(bytes_[3]) << 24;
}
std::uint16_t guid_::data2() const { return static_cast<std::uint16_t>(bytes_[4] | bytes_[5] << 8); }
std::uint16_t guid_::data3() const { return static_cast<std::uint16_t>(bytes_[6] | bytes_[7] << 8); }

std::string guid_::to_string() const {
  static const char digits[] = "0123456789abcdef";
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    unsigned char b = bytes_[order[i]];
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::wstring guid_::to_wstring() const {
  std::string s = to_string();
  // to_string yields only ASCII, so widening it character by character is exact.
  return std::wstring(s.begin(), s.end());
}

guid_ guid_from_string(const std::wstring& text) {
  guid_ g;
  // Malformed text throws from the assignment, so the exception names the operator and not this
  // function.
  g = text;
  return g;
}

}  // namespace tessel
