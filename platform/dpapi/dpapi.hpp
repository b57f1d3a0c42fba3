// Data protection (CryptProtectData / CryptUnprotectData): AES-256-GCM with
// one random 32-byte key per scope. A key lives in a file readable only by
// its owner, created exclusively on first use: the machine scope's under the
// machine root ("dpapi/machine.key"), the user scope's under the user's
// state folder ("velmor/dpapi/user.key"). No key is built in.
//
// Blob layout (numbers little-endian):
//   0  "VDPB"   magic
//   4  u8       format version (1)
//   5  u8       scope (0 user, 1 machine)
//   6  u32      description length in bytes
//  10  ...      description, UTF-16LE
//   .  12 bytes nonce
//   .  ...      ciphertext (as long as the plain data)
//   .  16 bytes authentication tag
// Everything before the nonce is authenticated with the data, so a blob whose
// scope or description was changed, or that another key made, does not open.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/types.hpp"

namespace platform {

constexpr DWORD CRYPTPROTECT_UI_FORBIDDEN = 0x1;
constexpr DWORD CRYPTPROTECT_LOCAL_MACHINE = 0x4;

// Protects size bytes at data. The description is stored with the blob.
// False with the last error set when no key can be had or encryption fails.
BOOL CryptProtectData(const std::uint8_t* data, std::size_t size, const std::wstring& description, DWORD flags,
                      std::vector<std::uint8_t>& blob);
// Opens a blob with the key of the scope the blob names (the
// CRYPTPROTECT_LOCAL_MACHINE flag is not needed, as on Windows). False with
// ERROR_INVALID_DATA for a damaged or foreign blob. The description, when
// asked for, receives the stored one.
BOOL CryptUnprotectData(const std::uint8_t* blob, std::size_t size, std::wstring* description, DWORD flags,
                        std::vector<std::uint8_t>& plain);

// The key file of a scope.
std::filesystem::path dpapi_key_path(bool local_machine);
// Places the user scope's key in another folder (tests); empty restores it.
void set_dpapi_user_key_folder(const std::filesystem::path& folder);

}  // namespace platform
