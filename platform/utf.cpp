/*
 * Converts text between wide strings, one code point per wchar_t, and UTF-8, UTF-16 or UTF-16LE
 * bytes. put_utf8 and next_utf8 hold the UTF-8 rules; the public functions loop over their input
 * and append what those return. A surrogate switch runs through the shared routines and decides
 * whether a lone surrogate survives or turns into U+FFFD. Nothing is kept between calls.
 */
#include "platform/utf.hpp"

namespace platform {

namespace {
constexpr char32_t replacement = 0xFFFD;

bool valid_scalar(char32_t c) { return c < 0x110000 && (c < 0xD800 || c > 0xDFFF); }

bool surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

void put_utf8(std::string& out, char32_t c, bool keep_surrogates = false) {
  // The flag excuses surrogates only: 0xD800 passes with keep_surrogates, while 0x110000 becomes
  // U+FFFD either way.
  if (!valid_scalar(c) && !(keep_surrogates && surrogate(c))) c = replacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+20AC, for example, comes out as E2 82 AC: 0x2, 0x02 and 0x2C under their marker bits.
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

// Decodes one UTF-8 sequence at s[i]; advances i. Returns U+FFFD for a bad
// sequence (consuming one byte), so the caller always progresses.
char32_t next_utf8(std::string_view s, std::size_t& i, bool& ok, bool allow_surrogates = false) {
  auto b0 = static_cast<unsigned char>(s[i]);
  ok = true;
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int n;
  char32_t c;
  char32_t min;
  // The lead byte fixes the number of continuation bytes n, the top bits of c, and min, the
  // smallest value that needs this length.
  if ((b0 & 0xE0) == 0xC0) {
    n = 1, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 2, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 3, c = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    ok = false;
    return replacement;
  }
  // The last continuation byte sits at i + n, so a sequence cut off by the end of s is refused
  // before the loop could read past it.
  if (i + n >= s.size()) {
    ++i;
    ok = false;
    return replacement;
  }
  for (int k = 1; k <= n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      // Only the lead byte is consumed, so the byte that broke the sequence is tried again as a
      // start: C3 41 gives U+FFFD, then 'A'.
      ++i;
      ok = false;
      return replacement;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // min refuses overlong forms: C0 80 decodes to 0, below 0x80. The test needs all bits in c,
  // hence its place after the loop.
  if (c < min || !(valid_scalar(c) || (allow_surrogates && surrogate(c)))) {
    ++i;
    ok = false;
    return replacement;
  }
  i += n + 1;
  return c;
}
}  // namespace

std::string wide_to_utf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t w : text) put_utf8(out, static_cast<char32_t>(w));
  return out;
}

std::wstring utf8_to_wide(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  std::size_t i = 0;
  bool ok;
  while (i < text.size()) out += static_cast<wchar_t>(next_utf8(text, i, ok));
  return out;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  bool ok = true;
  while (i < text.size()) {
    // allow_surrogates stays false, so a surrogate encoded in three bytes counts as invalid.
    next_utf8(text, i, ok);
    if (!ok) return false;
  }
  return true;
}

std::u16string wide_to_utf16(std::wstring_view text) { return name_to_utf16(text, false); }

std::u16string name_to_utf16(std::wstring_view text, bool keep_surrogates) {
  std::u16string out;
  out.reserve(text.size());
  for (wchar_t w : text) {
    auto c = static_cast<char32_t>(w);
    if (!valid_scalar(c) && !(keep_surrogates && surrogate(c))) c = replacement;
    // U+1F600 leaves 0xF600 after the subtraction: 0x3D above the low ten bits gives D83D, and
    // 0x200 in them gives DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::wstring utf16_to_wide(std::u16string_view text) { return name_from_utf16(text, false); }

std::wstring name_from_utf16(std::u16string_view text, bool keep_surrogates) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char16_t u = text[i];
    // The bounds check precedes the look at the next unit, so a high half at the very end counts
    // as lone.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      char32_t c = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      out += static_cast<wchar_t>(c);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF && !keep_surrogates) {
      out += static_cast<wchar_t>(replacement);
    } else {
      out += static_cast<wchar_t>(u);
    }
  }
  return out;
}

std::vector<std::uint8_t> wide_to_utf16le(std::wstring_view text) {
  std::u16string u = wide_to_utf16(text);
  std::vector<std::uint8_t> out(u.size() * 2);
  for (std::size_t i = 0; i < u.size(); ++i) {
    out[2 * i] = static_cast<std::uint8_t>(u[i] & 0xFF);
    out[2 * i + 1] = static_cast<std::uint8_t>(u[i] >> 8);
  }
  return out;
}

std::wstring utf16le_to_wide(const std::uint8_t* data, std::size_t size) {
  std::u16string u(size / 2, u'\0');
  for (std::size_t i = 0; i < u.size(); ++i)
    u[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  return utf16_to_wide(u);
}

bool name_to_utf8(std::wstring_view name, std::string& out, bool lax) {
  std::string bytes;
  bytes.reserve(name.size());
  for (wchar_t w : name) {
    auto c = static_cast<char32_t>(w);
    // Surrogates pass this test and are written by put_utf8 as three bytes.
    if (c == 0 || c >= 0x110000) {
      if (!lax) return false;
      c = replacement;
    }
    put_utf8(bytes, c, true);
  }
  out = std::move(bytes);
  return true;
}

bool name_from_utf8(std::string_view bytes, std::wstring& out, bool lax) {
  std::wstring text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  bool ok = true;
  while (i < bytes.size()) {
    const char32_t c = next_utf8(bytes, i, ok, true);
    if (!ok && !lax) return false;
    text += static_cast<wchar_t>(c);
  }
  out = std::move(text);
  return true;
}

std::size_t utf16_length(std::wstring_view text) {
  std::size_t n = 0;
  // Counts what wide_to_utf16 would emit: 0x110000 counts as one unit, because it becomes U+FFFD
  // there.
  for (wchar_t w : text) n += static_cast<char32_t>(w) >= 0x10000 && valid_scalar(static_cast<char32_t>(w)) ? 2 : 1;
  return n;
}

}  // namespace platform
