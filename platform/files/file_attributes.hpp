// GetFileAttributesW and SetFileAttributesW; volume paths go to the file
// layer (file_layer.hpp), where the file system keeps the attributes. On native files: Read-only is
// the absence of every write permission bit (so the file's owner and the
// other code of this system see the same thing); hidden, system and
// archive live in the extended attribute "user.velmor.attributes" (four
// bytes, little-endian), and are lost where the file system keeps none.
// Writers that honour the attribute (the private-profile writer) refuse a
// read-only file with ERROR_ACCESS_DENIED, also when run as root.
#pragma once
#include <string>

#include "platform/types.hpp"

namespace platform {

constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
namespace file_attribute {
constexpr DWORD readonly = 0x1, hidden = 0x2, system = 0x4, directory = 0x10, archive = 0x20, normal = 0x80,
                reparse_point = 0x400;  // a symbolic link (natively)
}

// INVALID_FILE_ATTRIBUTES with the last error set when the file is missing.
DWORD GetFileAttributesW(const wchar_t* path);
// FILE_ATTRIBUTE_NORMAL alone clears the others. False with the last error.
BOOL SetFileAttributesW(const wchar_t* path, DWORD attributes);

}  // namespace platform
