// The state files of the stand-ins (service table, task store, machine
// profile): whole-file replacement that a crash at any instant leaves either
// old or new, and the percent escaping of their text fields.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// Writes bytes to a temporary file beside path, flushes it to disk and
// renames it over path. Returns false (path untouched) on any failure.
bool replace_file_contents(const std::filesystem::path& path, std::string_view bytes);

// Escapes '%' and every character of specials as %XX.
std::string percent_escape(std::string_view text, std::string_view specials);
// Reverses percent_escape; a '%' not followed by two hexadecimal digits is
// kept as it stands, so a damaged file never stops the reader.
std::string percent_unescape(std::string_view text);

}  // namespace platform
