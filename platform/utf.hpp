// Unicode transforms between the working wide text (UTF-32 wchar_t here),
// UTF-8 and UTF-16LE, the form of every Windows on-disk and on-wire text.
// Invalid input is replaced by U+FFFD, as Windows does.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

std::string wide_to_utf8(std::wstring_view text);
std::wstring utf8_to_wide(std::string_view text);
// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

std::u16string wide_to_utf16(std::wstring_view text);
std::wstring utf16_to_wide(std::u16string_view text);

// Names, which Windows lets hold lone surrogates: with keep_surrogates a
// lone surrogate stays one (one unit in UTF-16, its three bytes in UTF-8)
// instead of becoming U+FFFD, so that such a name comes back as it went.
std::u16string name_to_utf16(std::wstring_view name, bool keep_surrogates = true);
std::wstring name_from_utf16(std::u16string_view units, bool keep_surrogates = true);
// false (out untouched) for a name UTF-8 cannot carry (a NUL, a value past
// U+10FFFF) or bytes that are not UTF-8; lax: U+FFFD stands for those.
bool name_to_utf8(std::wstring_view name, std::string& out, bool lax = false);
bool name_from_utf8(std::string_view bytes, std::wstring& out, bool lax = false);

// UTF-16LE bytes (no terminator added) and back. An odd trailing byte is ignored.
std::vector<std::uint8_t> wide_to_utf16le(std::wstring_view text);
std::wstring utf16le_to_wide(const std::uint8_t* data, std::size_t size);
// Length of text in UTF-16 code units.
std::size_t utf16_length(std::wstring_view text);

}  // namespace platform
