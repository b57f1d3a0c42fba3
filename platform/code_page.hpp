// Code-page conversion (WideCharToMultiByte / MultiByteToWideChar) through
// iconv. The ANSI code page (CP_ACP) is a process setting, 1252 by default.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.hpp"

namespace platform {

constexpr UINT CP_ACP = 0;
constexpr UINT CP_OEMCP = 1;
constexpr UINT CP_UTF8 = 65001;

// The code page CP_ACP stands for.
UINT ansi_code_page();
void set_ansi_code_page(UINT cp);

// Converts wide text to bytes in a code page. Characters the code page cannot
// hold become '?', as Windows' default character. Returns false (and sets the
// last error to ERROR_INVALID_PARAMETER) for an unknown code page.
bool wide_to_code_page(UINT code_page, const std::wstring& text, std::vector<std::uint8_t>& out);
// Converts bytes in a code page to wide text; invalid sequences become U+FFFD.
bool code_page_to_wide(UINT code_page, const std::uint8_t* data, std::size_t size, std::wstring& out);

}  // namespace platform
