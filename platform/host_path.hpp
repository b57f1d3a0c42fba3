// Host paths from wide names, and wide names of host paths. The host's
// file names are bytes, read as UTF-8; a name holding a lone UTF-16
// surrogate (which Windows names may) keeps it as that code point's three
// bytes, so that such a name comes back as it went.
//
// The standard library's own conversion between wide text and paths takes
// only ASCII on this library and throws on anything else: wide names
// become paths, and paths wide names, only through these.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// false (out untouched) when the name holds a NUL or a value that is no
// code point (past U+10FFFF).
bool host_path(std::wstring_view name, std::filesystem::path& out);
// As above; what cannot be held becomes U+FFFD. Never throws.
std::filesystem::path host_path(std::wstring_view name);

// false (out untouched) when the path's bytes are not UTF-8 (lone
// surrogates allowed, as host_path writes them).
bool wide_name(const std::filesystem::path& path, std::wstring& out);
// As above; a byte that is not UTF-8 becomes U+FFFD. Never throws.
std::wstring wide_name(const std::filesystem::path& path);

}  // namespace platform
