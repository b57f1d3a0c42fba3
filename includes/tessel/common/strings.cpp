/*
 * Converts text between wide strings and code-page bytes, and trims, splits, changes case and
 * replaces in both widths. Conversions go through wide_to_multibyte or multibyte_to_wide, which
 * hand the work to the platform layer. Trimming, splitting and replacing are written once as
 * templates in the unnamed namespace, and the narrow and wide overloads forward to them. Narrow
 * text is handled one char at a time, so delimiters and patterns match bytes, not decoded
 * characters.
 */
#include "tessel/common/strings.hpp"

#include <cwctype>
#include <cctype>

#include "platform/code_page.hpp"

namespace tessel {

bytes wide_to_multibyte(const std::wstring& text, unsigned code_page) {
  bytes out;
  if (text.empty()) return out;
  // The converter fills a scratch vector, so out is still empty when it fails. A caller cannot
  // tell that result from the one for empty text.
  std::vector<std::uint8_t> b;
  if (!platform::wide_to_code_page(code_page, text, b)) return out;
  out.std::vector<unsigned char>::assign(b.begin(), b.end());
  return out;
}

std::wstring multibyte_to_wide(const bytes& data, unsigned code_page) {
  std::wstring out;
  if (data.empty()) return out;
  // Here the converter writes straight into out, so a failure has to wipe whatever it may have
  // left there.
  if (!platform::code_page_to_wide(code_page, data.data(), data.size(), out)) out.clear();
  return out;
}

std::string to_string(const std::wstring& text) {
  bytes b = wide_to_multibyte(text, platform::CP_ACP);
  return std::string(b.begin(), b.end());
}

std::string to_utf8(const std::wstring& text) {
  bytes b = wide_to_multibyte(text, platform::CP_UTF8);
  return std::string(b.begin(), b.end());
}

std::wstring to_wstring(const std::string& text) {
  return multibyte_to_wide(bytes(text.begin(), text.end()), platform::CP_ACP);
}

std::wstring from_utf8(const std::string& text) {
  return multibyte_to_wide(bytes(text.begin(), text.end()), platform::CP_UTF8);
}

std::wstring utf8_to_wstring(std::string text) { return from_utf8(text); }

namespace {
// Tests fixed characters instead of asking the locale, so a no-break space stays in the text. S
// cannot be deduced from its value_type, so callers have to name it.
template <class S>
bool is_space(typename S::value_type c) {
  return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\n' || c == '\r';
}

template <class S>
S trim_right_t(const S& text) {
  std::size_t n = text.size();
  while (n > 0 && is_space<S>(text[n - 1])) --n;
  return text.substr(0, n);
}

template <class S>
S trim_left_t(const S& text) {
  std::size_t b = 0;
  while (b < text.size() && is_space<S>(text[b])) ++b;
  // For blanks alone b reaches text.size(), which substr accepts, giving an empty string.
  return text.substr(b);
}

template <class S>
S trim_t(const S& text) {
  S t = trim_left_t(trim_right_t(text));
  // Blanks inside the quotes are kept. The size test stops a lone quote, which is both front and
  // back, from counting as a pair.
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') return t.substr(1, t.size() - 2);
  return t;
}

// b is the start of the current item, f the next delimiter and d the next character that is not
// one, so d < f means the item has content. With max_count 2, "a,b,c" gives "a"; then counter is 2
// and "b,c" goes out whole.
template <class S>
std::vector<S> split_core_t(const S& text, const S& delimiters, std::size_t max_count, bool keep_empty) {
  std::vector<S> out;
  if (text.empty()) return out;
  const std::size_t npos = S::npos;
  std::size_t b = 0;
  std::size_t counter = 1;
  std::size_t d = npos;
  for (;;) {
    std::size_t f = npos;
    if (b < text.size() && !delimiters.empty()) f = text.find_first_of(delimiters, b);
    if (b < text.size()) d = delimiters.empty() ? b : text.find_first_not_of(delimiters, b);
    else d = npos;
    if ((max_count != 0 && counter == max_count) || f == npos) break;
    if (d == npos) {
      if (keep_empty) {
        out.emplace_back();
        ++counter;
      }
    } else if (d < f) {
      out.push_back(text.substr(b, f - b));
      ++counter;
    } else if (keep_empty) {
      out.emplace_back();
      ++counter;
    }
    b = f + 1;
  }
  // The remainder keeps its delimiters: "a,,b" with max_count 2 and keep_empty false gives "a" and
  // ",b".
  if (d != npos) out.push_back(text.substr(b));
  else if (keep_empty) out.emplace_back();
  return out;
}

// Trimming follows the dropping of empty items, so a blank item survives as an empty one even when
// keep_empty is false: "a, ,b" gives "a", "" and "b".
template <class S>
std::vector<S> split_t(const S& text, const S& delimiters, std::size_t max_count, bool keep_empty) {
  std::vector<S> items = split_core_t(text, delimiters, max_count, keep_empty);
  for (S& item : items) item = trim_left_t(trim_right_t(item));
  return items;
}

template <class S>
S& replace_all_t(S& text, const S& pattern, const S& replacement) {
  // An empty pattern is found at every position, so the loop would not end.
  if (pattern.empty()) return text;
  std::size_t pos = 0;
  while ((pos = text.find(pattern, pos)) != S::npos) {
    text.replace(pos, pattern.size(), replacement);
    // Steps over the inserted text, so a replacement that contains the pattern is not searched
    // again: "a" to "aa" turns "aba" into "aabaa".
    pos += replacement.size();
  }
  return text;
}
}  // namespace

std::wstring trim_right(const std::wstring& text) { return trim_right_t(text); }
std::string trim_right(const std::string& text) { return trim_right_t(text); }
std::wstring trim_left(const std::wstring& text) { return trim_left_t(text); }
std::string trim_left(const std::string& text) { return trim_left_t(text); }
std::wstring trim(const std::wstring& text) { return trim_t(text); }
std::string trim(const std::string& text) { return trim_t(text); }

std::vector<std::wstring> split_core(const std::wstring& text, const std::wstring& delimiters, std::size_t max_count,
                                     bool keep_empty) {
  return split_core_t(text, delimiters, max_count, keep_empty);
}
std::vector<std::string> split_core(const std::string& text, const std::string& delimiters, std::size_t max_count,
                                    bool keep_empty) {
  return split_core_t(text, delimiters, max_count, keep_empty);
}
std::vector<std::wstring> split(const std::wstring& text, const std::wstring& delimiters, std::size_t max_count,
                                bool keep_empty) {
  return split_t(text, delimiters, max_count, keep_empty);
}
std::vector<std::string> split(const std::string& text, const std::string& delimiters, std::size_t max_count,
                               bool keep_empty) {
  return split_t(text, delimiters, max_count, keep_empty);
}

std::string& to_lower(std::string& text) {
  // tolower is undefined for negative values other than EOF, which a char above 0x7F can be; hence
  // the cast.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}
std::wstring& to_lower(std::wstring& text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return text;
}
std::wstring& to_upper(std::wstring& text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return text;
}
std::string& replace_all(std::string& text, const std::string& pattern, const std::string& replacement) {
  return replace_all_t(text, pattern, replacement);
}
std::wstring& replace_all(std::wstring& text, const std::wstring& pattern, const std::wstring& replacement) {
  return replace_all_t(text, pattern, replacement);
}

bool iequals(const std::wstring& a, const std::wstring& b) {
  // Equal lengths also keep b[i] in range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) return false;
  return true;
}

}  // namespace tessel
