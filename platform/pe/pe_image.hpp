// The resource section of a Portable Executable file (PE32 and PE32+),
// reader and writer side by side. The reader answers the way the Windows
// loader's resource lookup does for LoadResource-style access: the first
// name and the first language of a resource type.
//
// Layout (all numbers little-endian):
//   0x00  "MZ"; 0x3C: u32 offset of the PE header
//   PE header: "PE\0\0"; COFF header (20 bytes): u16 machine, u16 number of
//     sections, u32 time stamp, u32 symbol table, u32 symbol count,
//     u16 size of optional header, u16 characteristics
//   optional header: u16 magic (0x10B PE32, 0x20B PE32+); the number of data
//     directories at 92 (PE32) or 108 (PE32+), the directories (RVA, size)
//     from 96 or 112; directory 2 is the resource directory
//   section table right after the optional header, 40 bytes a section:
//     name[8], u32 virtual size @8, u32 RVA @12, u32 raw size @16,
//     u32 raw offset @20, ..., u32 characteristics @36
//   resource directory (offsets relative to the directory's start): 16-byte
//     header with u16 named entries @12 and u16 id entries @14, then 8-byte
//     entries (u32 name or id, u32 offset; high bit set: a sub-directory);
//     three levels (type, name, language); a leaf is a 16-byte data entry
//     (u32 RVA of the data, u32 size, u32 code page, u32 reserved)
#pragma once
#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/types.hpp"

namespace platform {

constexpr WORD IMAGE_FILE_MACHINE_I386 = 0x014C;
constexpr WORD IMAGE_FILE_MACHINE_IA64 = 0x0200;
constexpr WORD IMAGE_FILE_MACHINE_AMD64 = 0x8664;
constexpr WORD RT_VERSION = 16;

// Reads the data of the first resource of the type (first name, first
// language). Returns ERROR_SUCCESS, ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND /
// ERROR_ACCESS_DENIED when the file cannot be opened, ERROR_BAD_EXE_FORMAT
// when it is no PE file, or ERROR_RESOURCE_TYPE_NOT_FOUND when it has no
// resource of the type (or no resource section at all).
DWORD read_pe_resource(const std::filesystem::path& file, WORD type, std::vector<std::uint8_t>& data);

// A minimal PE image (a DLL without code) whose only section holds one
// resource of the type, with name id 1 and the language. PE32+ for AMD64 and
// IA64, PE32 otherwise.
std::vector<std::uint8_t> build_pe_image(WORD machine, WORD type, const std::vector<std::uint8_t>& data,
                                         WORD language = 0x0409);

}  // namespace platform
