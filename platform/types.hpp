// Win32 scalar types as the rest of the system sees them. Sizes are the
// Windows ones (LONG and DWORD are 32-bit even though Linux long is 64-bit).
#pragma once
#include <cstdint>

namespace platform {

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using UINT = std::uint32_t;
using LONG = std::int32_t;
using INT = std::int32_t;
using BOOL = std::int32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using DWORD64 = std::uint64_t;
using HRESULT = std::int32_t;
// WCHAR is a UTF-16 code unit; it only appears in on-disk and on-wire records.
// The working text type of the system is std::wstring (32-bit wchar_t here).
using WCHAR = char16_t;

// A Windows time stamp: 100-nanosecond intervals since 1601-01-01 UTC.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

constexpr BOOL TRUE_ = 1;
constexpr BOOL FALSE_ = 0;

}  // namespace platform
