// The partition records the conversion reads and rewrites: GPT and MBR
// partitions taken from Windows' drive layouts (DRIVE_LAYOUT_INFORMATION_EX:
// a 48-byte header, style 0 MBR / 1 GPT at 0 and the count at 4, then
// 144-byte PARTITION_INFORMATION_EX entries) or from raw 128-byte GPT
// entries (type GUID, partition GUID, first LBA at 32, last LBA at 40,
// attributes at 48, 36 UTF-16LE name units at 56), and the head image a GPT
// disk is saved as ("gpt.backup": sectors 0 to 33 with the boot signature
// cleared). Sectors are 512 bytes.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tessel/windows/storage/device_queries.hpp"

namespace conversion {

using guid_bytes = std::array<std::uint8_t, 16>;

struct gpt_partition {
  guid_bytes type{};
  guid_bytes id{};
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t attributes = 0;
  std::wstring name;
};
using gpt_partition_ptr = std::shared_ptr<gpt_partition>;

struct mbr_partition {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint8_t type = 0;
  bool boot_indicator = false;
  bool recognized = false;
};
using mbr_partition_ptr = std::shared_ptr<mbr_partition>;

// Type GUIDs in the on-disk byte order (first three fields little-endian).
guid_bytes guid_from_text(const std::wstring& text);  // all zero for text that is no GUID
extern const guid_bytes efi_system_partition_type;
extern const guid_bytes microsoft_reserved_type;
extern const guid_bytes windows_recovery_type;
extern const guid_bytes ldm_data_type;
extern const guid_bytes ldm_metadata_type;

// The disk's whole drive layout, the buffer grown from 624 bytes by four
// entries at a time; empty when the query fails.
std::vector<std::uint8_t> get_drive_layout(tessel::windows::device_handle disk);
// One record per entry of the layout's count (unused ones too), by offset.
std::vector<gpt_partition_ptr> gpt_partitions_of_layout(const std::vector<std::uint8_t>& layout);
// The used entries (offset above 0) of an MBR layout, by offset.
std::vector<mbr_partition_ptr> mbr_partitions_of_layout(const std::vector<std::uint8_t>& layout);
// The used entries among count raw entries (only those wholly inside the
// bytes), by offset; a length of 0 where the last sector is before the first.
std::vector<gpt_partition_ptr> read_gpt_entries(const std::string& bytes, std::size_t count);
// Turns the first active hidden-NTFS entry (0x17) of disk n's MBR layout
// into 0x07, writes the layout back and refreshes the disk's properties.
bool unhide_active_partition(std::uint32_t n);

constexpr std::size_t gpt_head_size = 0x4400;
// The "gpt.backup" image of a saved head: the bytes with 510 and 511
// cleared; empty for a head of another size.
std::string gpt_head_image(const std::string& head);
// The used entries of a head image, through its header's entry-array
// sector and entry count; false (nothing read) for an image under 596
// bytes or over gpt_head_size, or whose entries lie past its end.
bool gpt_image_entries(const std::string& image, std::vector<gpt_partition_ptr>& entries);

}  // namespace conversion
