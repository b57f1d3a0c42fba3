// GetPrivateProfileStringW and WritePrivateProfileStringW over native
// files and files on volumes (file_layer.hpp), by Windows' documented rules: sections and keys match ignoring
// case, the first match counts, spaces around keys and values are dropped,
// a value quoted whole loses its quotes, and what does not fit the buffer
// is cut to its size - 1. The file is text in the ANSI code page; a write
// changes only the line of its key (or adds one, or a section at the end)
// and keeps every other byte, swapping the new file in whole. A read-only
// file (file_attributes.hpp) is not written: ERROR_ACCESS_DENIED.
//
// Only the calls with a section and a key are served; listing sections or
// keys (a null section or key) is not.
#pragma once
#include "platform/types.hpp"

namespace platform {

// The characters stored in buffer, without the terminator.
DWORD GetPrivateProfileStringW(const wchar_t* section, const wchar_t* key, const wchar_t* default_value,
                               wchar_t* buffer, DWORD size, const wchar_t* file);
// A null value deletes the key. False with the last error.
BOOL WritePrivateProfileStringW(const wchar_t* section, const wchar_t* key, const wchar_t* value,
                                const wchar_t* file);

}  // namespace platform
