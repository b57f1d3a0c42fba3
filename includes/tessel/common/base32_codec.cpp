#include "tessel/common/base32_codec.hpp"

#include <cstdint>

namespace tessel {

namespace {

constexpr bool distinct(const char* table) {
  for (int i = 0; i < 32; ++i)
    for (int j = i + 1; j < 32; ++j)
      if (table[i] == table[j] || table[i] < 0x21 || table[i] > 0x7E) return false;
  return table[32] == '\0';
}
static_assert(distinct(base32_alphabet), "the base-32 alphabet needs 32 distinct printable characters");

}  // namespace

bool base32_encode(const unsigned char* input, std::ptrdiff_t length, unsigned char* output) {
  if (!input || !output || length <= 0) return false;
  const std::size_t n = static_cast<std::size_t>(length);
  std::size_t out = 0;
  for (std::size_t at = 0; at < n; at += 5) {
    std::size_t r = n - at < 5 ? n - at : 5;
    std::uint64_t group = 0;
    for (std::size_t i = 0; i < 5; ++i) group = group << 8 | (i < r ? input[at + i] : 0);
    std::size_t values = base32_encoded_length(r);
    for (std::size_t i = 0; i < values; ++i) output[out++] = static_cast<unsigned char>(group >> (35 - 5 * i) & 31);
  }
  return true;
}

bool base32_from_chars(unsigned char* buffer, std::ptrdiff_t length) {
  if (!buffer || length <= 0) return false;
  unsigned char table[256] = {};
  for (unsigned char v = 0; v < 32; ++v) table[static_cast<unsigned char>(base32_alphabet[v])] = v;
  for (std::ptrdiff_t i = 0; i < length; ++i) buffer[i] = table[buffer[i]];
  return true;
}

bool base32_from_chars(char* buffer, std::ptrdiff_t length) {
  return base32_from_chars(reinterpret_cast<unsigned char*>(buffer), length);
}

bool base32_decode(const unsigned char* input, std::ptrdiff_t length, unsigned char* output) {
  if (!input || !output || length <= 0) return false;
  const std::size_t n = static_cast<std::size_t>(length);
  std::size_t out = 0;
  for (std::size_t at = 0; at < n; at += 8) {
    std::size_t m = n - at < 8 ? n - at : 8;
    // The whole group is read before any byte is written, so the output may
    // overlap the input (it never runs ahead of it).
    std::uint64_t group = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      unsigned char v = i < m ? input[at + i] : 0;
      if (v >= 32) return false;
      group = group << 5 | v;
    }
    std::size_t bytes_out = base32_decoded_length(m);
    for (std::size_t i = 0; i < bytes_out; ++i) output[out++] = static_cast<unsigned char>(group >> (32 - 8 * i));
  }
  return true;
}

std::string base32_encode_text(const bytes& data) {
  if (data.empty()) return {};
  std::string out(base32_encoded_length(data.size()), '\0');
  base32_encode(data.data(), static_cast<std::ptrdiff_t>(data.size()), reinterpret_cast<unsigned char*>(out.data()));
  for (auto& c : out) c = base32_alphabet[static_cast<unsigned char>(c)];
  return out;
}

bytes base32_decode_text(const std::string& text) {
  if (text.empty()) return {};
  bytes values(text.begin(), text.end());
  base32_from_chars(values.data(), static_cast<std::ptrdiff_t>(values.size()));
  bytes out(base32_decoded_length(values.size()));
  if (!out.empty()) base32_decode(values.data(), static_cast<std::ptrdiff_t>(values.size()), out.data());
  return out;
}

}  // namespace tessel
