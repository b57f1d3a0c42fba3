// Lower-case hexadecimal text of raw bytes, two digits a byte, no separator
// (digests, random names, binary fields of the stand-ins' state files).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

std::string hex_string(const void* data, std::size_t size);
inline std::string hex_string(std::string_view bytes) { return hex_string(bytes.data(), bytes.size()); }

// Reads hex_string's text back into exactly size bytes at out; false (out
// untouched) unless the text is 2 * size hexadecimal digits.
bool parse_hex_string(std::string_view text, void* out, std::size_t size);

}  // namespace platform
