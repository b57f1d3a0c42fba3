// The offline system's default boot entry, as the conversion finds it:
// which partition holds the system and in which folder it lives.
#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace conversion {

struct boot_entry {
  std::wstring windows_directory;  // relative to the volume root, no leading backslash
  bool is_mbr = false;             // identified by signature and offset, else by GUIDs
  std::uint32_t mbr_signature = 0;
  std::uint64_t partition_offset = 0;        // bytes from the disk start
  std::array<std::uint8_t, 16> disk_guid{};  // bytes as the store keeps them
  std::array<std::uint8_t, 16> partition_guid{};
  bool boot_device = false;    // the OS device is the boot device itself
  bool locate_device = false;  // an entry made from a Windows template
};

}  // namespace conversion
