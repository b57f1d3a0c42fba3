// Text functions: code-page conversion, trimming, splitting, case and
// replacement. Wide text is the working form; narrow text is UTF-8 where it
// crosses into RPC structures, files and HTTP bodies, ANSI where an older
// interface wants it.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "tessel/common/bytes.hpp"

namespace tessel {

// Conversions; an empty or unconvertible input gives an empty output.
std::string to_string(const std::wstring& text);   // ANSI code page
std::string to_utf8(const std::wstring& text);
std::wstring to_wstring(const std::string& text);  // from the ANSI code page
std::wstring from_utf8(const std::string& text);
std::wstring utf8_to_wstring(std::string text);
bytes wide_to_multibyte(const std::wstring& text, unsigned code_page);
std::wstring multibyte_to_wide(const bytes& data, unsigned code_page);

// White space: space, tab, form feed, vertical tab, line feed, carriage return.
std::wstring trim_right(const std::wstring& text);
std::string trim_right(const std::string& text);
std::wstring trim_left(const std::wstring& text);
std::string trim_left(const std::string& text);
// trim_right, trim_left, then one pair of surrounding double quotes removed.
std::wstring trim(const std::wstring& text);
std::string trim(const std::string& text);

// Splits at any character of delimiters. With max_count > 0 the last item is
// the whole remainder; skipped empty items do not count towards it.
std::vector<std::wstring> split_core(const std::wstring& text, const std::wstring& delimiters,
                                     std::size_t max_count = 0, bool keep_empty = false);
std::vector<std::string> split_core(const std::string& text, const std::string& delimiters,
                                    std::size_t max_count = 0, bool keep_empty = false);
// split_core, then every item trimmed of white space on both sides.
std::vector<std::wstring> split(const std::wstring& text, const std::wstring& delimiters,
                                std::size_t max_count = 0, bool keep_empty = false);
std::vector<std::string> split(const std::string& text, const std::string& delimiters,
                               std::size_t max_count = 0, bool keep_empty = false);

// In place; each returns the string it was given.
std::string& to_lower(std::string& text);
std::wstring& to_lower(std::wstring& text);
std::wstring& to_upper(std::wstring& text);
std::string& replace_all(std::string& text, const std::string& pattern, const std::string& replacement);
std::wstring& replace_all(std::wstring& text, const std::wstring& pattern, const std::wstring& replacement);

// Case-insensitive comparison of wide texts (towlower of each character).
bool iequals(const std::wstring& a, const std::wstring& b);

}  // namespace tessel
