// The smallest registry hive file that the offline hive tools accept: one
// base block and one 4 KiB bin holding a root key and its security cell.
// Hive libraries create no hive of their own, so a new hive (a new store,
// a test fixture) starts as this template and is filled by the usual calls.
//
// Layout (little-endian; cell offsets count from the first bin at 0x1000):
//   0x0000 base block: "regf", sequence numbers 1/1, timestamp, version 1.3,
//          type 0, format 1, root cell 0x20, bins size 0x1000, clustering 1,
//          XOR checksum of its first 508 bytes at 0x1FC
//   0x1000 bin header: "hbin", offset 0, size 0x1000, timestamp
//   0x1020 root key cell (nk), compressed name, security cell 0x78
//   0x1078 security cell (sk): owner Administrators, group SYSTEM, a DACL
//          granting Everyone full access, linked to itself, one reference
//   0x10E0 one free cell up to the end of the bin
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

namespace platform::hive_template {

constexpr std::size_t size = 0x2000;

// The template's bytes; the root key carries root_name (ASCII, at most 255).
std::string bytes(const std::string& root_name = "ROOT");
// Writes the template to a new file (replacing one there); false on failure.
bool write(const std::filesystem::path& file, const std::string& root_name = "ROOT");

// The base block's XOR checksum over its first 508 bytes.
std::uint32_t base_block_checksum(const unsigned char* block);

}  // namespace platform::hive_template
