#include "platform/host_path.hpp"

namespace platform {

namespace {

constexpr char32_t replacement = 0xFFFD;

// UTF-8 of one code point, surrogates included.
void put(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Encodes name; false at the first value that cannot be held, unless lax
// (then U+FFFD stands for it).
bool encode(std::wstring_view name, std::string& out, bool lax) {
  out.reserve(name.size());
  for (wchar_t w : name) {
    auto c = static_cast<char32_t>(w);
    if (c == 0 || c >= 0x110000) {
      if (!lax) return false;
      c = replacement;
    }
    put(out, c);
  }
  return true;
}

// Decodes one sequence at s[i] into c; false (consuming one byte) for a
// byte that starts none.
bool next(std::string_view s, std::size_t& i, char32_t& c) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    c = b0;
    ++i;
    return true;
  }
  int n;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 1, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 2, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 3, c = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return false;
  }
  if (s.size() - i <= static_cast<std::size_t>(n)) {
    ++i;
    return false;
  }
  for (int k = 1; k <= n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return false;
    }
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c >= 0x110000) {
    ++i;
    return false;
  }
  i += static_cast<std::size_t>(n) + 1;
  return true;
}

bool decode(std::string_view bytes, std::wstring& out, bool lax) {
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t c = 0;
    if (!next(bytes, i, c)) {
      if (!lax) return false;
      c = replacement;
    }
    out += static_cast<wchar_t>(c);
  }
  return true;
}

}  // namespace

bool host_path(std::wstring_view name, std::filesystem::path& out) {
  std::string bytes;
  if (!encode(name, bytes, false)) return false;
  out = std::filesystem::path(std::move(bytes));
  return true;
}

std::filesystem::path host_path(std::wstring_view name) {
  std::string bytes;
  encode(name, bytes, true);
  return std::filesystem::path(std::move(bytes));
}

bool wide_name(const std::filesystem::path& path, std::wstring& out) {
  std::wstring text;
  if (!decode(path.native(), text, false)) return false;
  out = std::move(text);
  return true;
}

std::wstring wide_name(const std::filesystem::path& path) {
  std::wstring text;
  decode(path.native(), text, true);
  return text;
}

}  // namespace platform
