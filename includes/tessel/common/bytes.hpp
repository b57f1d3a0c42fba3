// The library's byte buffer, with its hexadecimal text form.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessel {

class bytes : public std::vector<unsigned char> {
 public:
  using std::vector<unsigned char>::vector;
  bytes() = default;
  // The values of a hexadecimal text (see from_hex).
  bytes(const std::wstring& hex, const std::wstring& delimiters);

  // Replaces the contents with length bytes at data; length 0 empties it.
  void assign(const void* data, std::size_t length);
  using std::vector<unsigned char>::assign;
  // Copies the first min(n, size()) bytes to destination. Throws
  // std::out_of_range on an empty buffer.
  void copy_to(void* destination, std::size_t n) const;
  // Pointer to the first byte; null when the buffer is empty.
  unsigned char* data() { return empty() ? nullptr : std::vector<unsigned char>::data(); }
  const unsigned char* data() const { return empty() ? nullptr : std::vector<unsigned char>::data(); }
};

// Replaces buffer with the values of a hexadecimal text: items are cut at
// any delimiter character (empty delimiter text means ","), every item gives
// one byte, the low 8 bits of its value; characters that are not hexadecimal
// digits count as 0 in their place.
void from_hex(bytes& buffer, const std::wstring& text, const std::wstring& delimiters);
// Two lower-case digits per byte, separated by the first delimiter character.
std::wstring to_hex(const bytes& buffer, const std::wstring& delimiters);

}  // namespace tessel
