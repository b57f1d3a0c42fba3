#include "tessel/common/bytes.hpp"

#include <cstring>
#include <cwctype>
#include <stdexcept>

#include "tessel/common/strings.hpp"

namespace tessel {

bytes::bytes(const std::wstring& hex, const std::wstring& delimiters) { from_hex(*this, hex, delimiters); }

void bytes::assign(const void* data, std::size_t length) {
  const auto* p = static_cast<const unsigned char*>(data);
  if (length == 0) {
    clear();
    return;
  }
  std::vector<unsigned char>::assign(p, p + length);
}

void bytes::copy_to(void* destination, std::size_t n) const {
  if (empty()) throw std::out_of_range("invalid vector<T> subscript");
  std::memcpy(destination, std::vector<unsigned char>::data(), n < size() ? n : size());
}

void from_hex(bytes& buffer, const std::wstring& text, const std::wstring& delimiters) {
  buffer.clear();
  if (text.empty()) return;
  std::wstring delims = delimiters.empty() ? std::wstring(L",") : delimiters;
  for (const std::wstring& item : split_core(text, delims, 0, true)) {
    std::uint32_t value = 0;
    std::uint32_t weight = 1;
    for (auto it = item.rbegin(); it != item.rend(); ++it) {
      wchar_t c = static_cast<wchar_t>(towlower(static_cast<wint_t>(*it)));
      std::uint32_t digit = 0;
      if (c >= L'0' && c <= L'9') digit = static_cast<std::uint32_t>(c - L'0');
      else if (c >= L'a' && c <= L'f') digit = static_cast<std::uint32_t>(c - L'a' + 10);
      value += digit * weight;
      weight *= 16;
    }
    buffer.push_back(static_cast<unsigned char>(value & 0xFF));
  }
}

std::wstring to_hex(const bytes& buffer, const std::wstring& delimiters) {
  static const wchar_t digits[] = L"0123456789abcdef";
  wchar_t delim = delimiters.empty() ? L',' : delimiters[0];
  std::wstring out;
  out.reserve(buffer.size() * 3);
  for (unsigned char b : buffer) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
    out += delim;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace tessel
