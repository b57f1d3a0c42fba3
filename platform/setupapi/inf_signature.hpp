// Signature verification of a driver package's INF file.
//
// The machine's verdicts live in <machine root>/setupapi/inf_signatures, one
// line per INF: the INF's full path, a tab, the verdict (0 for a verified
// signature, else the error number in hexadecimal, e.g. 0xE0000242), a tab,
// the signer's name and a tab, the signer score in hexadecimal. An INF that
// is not listed carries no signature (ERROR_NO_CATALOG_FOR_OEM_INF).
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/types.hpp"

namespace platform {

constexpr DWORD ERROR_NO_CATALOG_FOR_OEM_INF = 0xE000022F;
constexpr DWORD ERROR_AUTHENTICODE_TRUSTED_PUBLISHER = 0xE0000241;
constexpr DWORD ERROR_AUTHENTICODE_TRUST_NOT_ESTABLISHED = 0xE0000242;
constexpr DWORD SP_ALTPLATFORM_FLAGS_VERSION_RANGE = 0x1;

struct SP_ALTPLATFORM_INFO_V2 {
  DWORD cbSize;
  DWORD Platform;
  DWORD MajorVersion;
  DWORD MinorVersion;
  std::uint16_t ProcessorArchitecture;
  std::uint16_t Flags;
  DWORD FirstValidatedMajorVersion;
  DWORD FirstValidatedMinorVersion;
};
static_assert(sizeof(SP_ALTPLATFORM_INFO_V2) == 28);

struct SP_INF_SIGNER_INFO_V2_W {
  DWORD cbSize;
  char16_t CatalogFile[260];
  char16_t DigitalSigner[260];
  char16_t DigitalSignerVersion[260];
  DWORD SignerScore;
};
static_assert(sizeof(SP_INF_SIGNER_INFO_V2_W) == 1568);

// TRUE when the INF carries a verified signature; otherwise FALSE with the
// verdict as the last error. The signer fields are filled whenever the INF
// is listed. ERROR_INVALID_PARAMETER for null or mis-sized records.
BOOL SetupVerifyInfFileW(const wchar_t* inf_path, const SP_ALTPLATFORM_INFO_V2* platform_info,
                         SP_INF_SIGNER_INFO_V2_W* signer_info);

// Records a verdict for an INF (the machine's configuration; used by set-up
// code and tests). Replaces an earlier line for the same path.
bool set_inf_signature(const std::wstring& inf_path, DWORD verdict, const std::wstring& signer, DWORD score);

}  // namespace platform
