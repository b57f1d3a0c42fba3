// The initialisation-file reader: the sections of an INI-style text file
// (an INF file among them) as the lists of lines the setup code works on.
//
// The file is ANSI/UTF-8 text, or UTF-16LE with its byte-order mark. A line
// "[name]" opens a section; names compare without regard to case and a
// repeated section continues the first one. Inside a section, empty lines
// and lines whose first non-blank character is ";" are left out; every other
// line is delivered with its surrounding white space removed and otherwise
// as written.
//
// Both calls fill the buffer with strings each ended by a NUL, the list
// ended by one more NUL, and return the number of characters written
// without the final NUL. When the list does not fit, as much as fits is
// delivered and the result is size - 2. A missing file or section gives 0.
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {

std::uint32_t GetPrivateProfileSectionW(const wchar_t* section, wchar_t* buffer, std::uint32_t size,
                                        const wchar_t* path);
std::uint32_t GetPrivateProfileSectionNamesW(wchar_t* buffer, std::uint32_t size, const wchar_t* path);

}  // namespace platform
