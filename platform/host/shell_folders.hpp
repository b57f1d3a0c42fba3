// The shell's special folders (SHGetFolderPathW) of this machine root. Only
// the common desktop of all users is known: "Users\Public\Desktop" under
// the machine root, made on demand.
#pragma once
#include <string>

#include "platform/types.hpp"

namespace platform {

constexpr int CSIDL_COMMON_DESKTOPDIRECTORY = 0x19;

// S_OK (0) with the folder's path, or E_FAIL when the folder is unknown or
// cannot be made (the path is then empty).
long SHGetFolderPathW(int csidl, std::wstring& path);

}  // namespace platform
