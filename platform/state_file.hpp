// The state files of the stand-ins (service table, task store, machine
// profile): replaced whole through durable_file, and the percent escaping of
// their text fields.
#pragma once
#include <string>
#include <string_view>

#include "platform/durable_file.hpp"

namespace platform {

// Escapes '%' and every character of specials as %XX.
std::string percent_escape(std::string_view text, std::string_view specials);
// Reverses percent_escape; a '%' not followed by two hexadecimal digits is
// kept as it stands, so a damaged file never stops the reader.
std::string percent_unescape(std::string_view text);

}  // namespace platform
