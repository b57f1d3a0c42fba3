// Version resources (RT_VERSION): the VS_VERSIONINFO tree, its reader and
// writer, and the three calls the rest of the system makes on it
// (GetFileVersionInfoSizeW, GetFileVersionInfoW, VerQueryValueW).
//
// Layout of a node (all numbers little-endian, offsets 32-bit aligned
// relative to the start of the block):
//   u16 wLength (the node with its children), u16 wValueLength, u16 wType
//   (1 text: the length counts UTF-16 units; 0 binary: it counts bytes),
//   the key in UTF-16 with its terminating zero, padding, the value,
//   padding, the children.
// The root is "VS_VERSION_INFO" with a VS_FIXEDFILEINFO value; its children
// are "StringFileInfo" (string tables keyed by language and code page as
// eight hexadecimal digits, holding text values) and "VarFileInfo" (the
// "Translation" value: pairs of u16 language and code page).
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/types.hpp"

namespace platform {

struct VS_FIXEDFILEINFO {
  DWORD dwSignature;  // 0xFEEF04BD
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);
constexpr DWORD VS_FFI_SIGNATURE = 0xFEEF04BD;

// What a version resource says, for building one.
struct version_resource {
  VS_FIXEDFILEINFO fixed{VS_FFI_SIGNATURE, 0x00010000, 0, 0, 0, 0, 0x3F, 0, 0x40004, 1, 0, 0, 0};
  std::vector<std::pair<WORD, WORD>> translations;  // language, code page
  struct string_table {
    std::wstring key;  // e.g. "040904b0"
    std::vector<std::pair<std::wstring, std::wstring>> values;
  };
  std::vector<string_table> tables;
};

// The VS_VERSIONINFO block of a version resource.
std::vector<std::uint8_t> build_version_block(const version_resource& resource);

// The size of the file's version block; 0 with the last error set when the
// file cannot be read (ERROR_FILE_NOT_FOUND, ...), is no PE file
// (ERROR_BAD_EXE_FORMAT) or has no version resource
// (ERROR_RESOURCE_TYPE_NOT_FOUND).
DWORD GetFileVersionInfoSizeW(const std::wstring& file);
// Reads the file's version block into block (at most size bytes).
BOOL GetFileVersionInfoW(const std::wstring& file, DWORD size, std::vector<std::uint8_t>& block);
// Looks a value up in a version block: "\" gives the VS_FIXEDFILEINFO,
// "\VarFileInfo\Translation" the translation table, and
// "\StringFileInfo\<table>\<name>" a text (length in UTF-16 units, without
// anything past the block's end). Keys compare without regard to case.
// False when the path names nothing (the last error is then
// ERROR_RESOURCE_TYPE_NOT_FOUND).
BOOL VerQueryValueW(const std::vector<std::uint8_t>& block, const std::wstring& sub_block, const std::uint8_t** value,
                    UINT* length);

}  // namespace platform
