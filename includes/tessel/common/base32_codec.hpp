// Base-32: bytes as 5-bit values and back, with the bit grouping of RFC 4648
// (groups of five bytes as 40-bit big-endian numbers, eight values each,
// the most significant first), the system's own alphabet and no fill
// characters. n bytes give ceil(8n/5) values; n values give floor(5n/8) bytes.
#pragma once
#include <cstddef>
#include <string>

#include "tessel/common/bytes.hpp"

namespace tessel {

// Value v (0 to 31) is written as base32_alphabet[v]. Texts written with
// one table are read back only with the same table: never change it.
inline constexpr char base32_alphabet[33] = "KJ7QX3TMWZ2RBVN9HC5DGF8PYS4ELA6U";

constexpr std::size_t base32_encoded_length(std::size_t bytes) { return (8 * bytes + 4) / 5; }
constexpr std::size_t base32_decoded_length(std::size_t values) { return 5 * values / 8; }

// Writes base32_encoded_length(length) values to output. False for a null
// input or output or a length of 0 or less.
bool base32_encode(const unsigned char* input, std::ptrdiff_t length, unsigned char* output);
// Replaces each character by its position in base32_alphabet (0 for one
// that is not in it). False for a null buffer or a length of 0 or less.
bool base32_from_chars(char* buffer, std::ptrdiff_t length);
bool base32_from_chars(unsigned char* buffer, std::ptrdiff_t length);
// Writes base32_decoded_length(length) bytes to output, which may be the
// input itself. False for a null input or output, a length of 0 or less, or
// a value of 32 or more (bytes of earlier groups may already be written).
bool base32_decode(const unsigned char* input, std::ptrdiff_t length, unsigned char* output);

// Base-32 text in base32_alphabet, and back (an empty input gives an empty result).
std::string base32_encode_text(const bytes& data);
bytes base32_decode_text(const std::string& text);

}  // namespace tessel
