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
  // The entry's place in its array (0-based); in a drive layout, its
  // position there.
  std::uint32_t index = 0;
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

// A GPT header (the primary at LBA 1, its backup usually at the disk's last
// LBA): "EFI PART" at 0, header size at 12, header CRC32 at 16 (taken over
// the header size with itself zero), its own LBA at 24, the other copy's at
// 32, first and last usable LBA at 40 and 48, disk GUID at 56, entry array
// LBA at 72, entry count at 80, entry size at 84, entry array CRC32 at 88.
// Only 128-byte entries are taken: the head image and its readers know no
// other size.
struct gpt_header {
  std::uint32_t size = 0;
  std::uint64_t current = 0, other = 0, first_usable = 0, last_usable = 0, array_lba = 0;
  std::uint32_t count = 0, entry_size = 0, array_crc = 0;
  guid_bytes disk_id{};
  std::uint64_t array_bytes() const { return std::uint64_t{count} * 128; }
  std::uint64_t array_sectors() const { return (array_bytes() + 511) / 512; }
};
// Reads the header in a sector read at LBA `at` of a disk of `sectors`
// sectors (0 when the disk is not at hand: the checks against its size are
// left out) and checks it: its signature, size and CRC, its own LBA, a
// usable area that holds neither copy's header nor its array, an entry
// array of 128-byte entries outside the usable area. Empty when it is
// sound, else what is wrong.
std::wstring gpt_header_fault(const std::string& sector, std::uint64_t at, std::uint64_t sectors, gpt_header& header);
// The entry array of that header (its first count x 128 bytes at least)
// against the header's CRC. Empty when they agree.
std::wstring gpt_array_fault(const gpt_header& header, const std::string& array);
// The used entries of a sound array: each begins before it ends and lies
// inside the usable area, none overlaps another, and no partition GUID
// names two of them. Partitions are named by their number (index + 1).
std::wstring gpt_entries_fault(const gpt_header& header, const std::vector<gpt_partition_ptr>& entries);
// A head image checked as a whole: 596 to gpt_head_size bytes, its header
// sound as the one at LBA 1, its entry array inside the image and sound,
// its entries as above. Empty when sound.
std::wstring gpt_image_fault(const std::string& image);
// The used entries of a head image, through its header's entry-array
// sector and entry count; false (nothing read, the reason in fault when
// given) for an image that gpt_image_fault does not find sound.
bool gpt_image_entries(const std::string& image, std::vector<gpt_partition_ptr>& entries, std::wstring* fault = nullptr);

}  // namespace conversion
