// The partition table of a disk, read from the disk's own bytes: the MBR
// with its chain of extended boot records, or the GPT (primary header,
// else the backup at the last sector), as the disk device reports it.
//
// MBR (sector 0): disk signature at byte 440 (32-bit LE), four 16-byte
// entries at byte 446 (boot flag, CHS, type, CHS, first LBA, sector count,
// LE), 0x55 0xAA at byte 510. An extended entry (type 0x05, 0x0F, 0x85)
// starts a chain of EBRs: each holds the logical partition (start relative
// to that EBR) and a link (start relative to the container) to the next.
// A protective entry of type 0xEE means GPT.
// GPT header (LBA 1, backup at the last LBA): "EFI PART", revision, header
// size at 12, header CRC32 at 16, current LBA at 24, first and last usable
// LBA at 40 and 48, disk GUID at 56, entry array LBA at 72, entry count at
// 80, entry size at 84, entry array CRC32 at 88 (all LE). Each entry: type
// GUID, partition GUID, first LBA, last LBA (inclusive), attributes, 36
// UTF-16 name characters.
//
// Every count and offset read is checked against the disk before it is
// followed; a damaged table yields an error, never a read outside it.
#pragma once
#include <cstdint>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "platform/com/com_base.hpp"

namespace platform::disks {

enum class table_style { mbr, gpt, raw };

struct table_entry {
  std::uint64_t offset = 0;  // bytes from the start of the disk
  std::uint64_t length = 0;  // bytes
  // Windows numbering: 1, 2, ... for each partition that is no container,
  // in table order; 0 for containers and empty slots.
  std::uint32_t number = 0;
  // MBR
  std::uint8_t mbr_type = 0;
  bool boot = false;
  bool container = false;  // extended container or a link of the EBR chain
  std::uint32_t hidden_sectors = 0;
  // GPT
  GUID type{};
  GUID id{};
  std::uint64_t attributes = 0;
  std::u16string name;
};

struct partition_table {
  table_style style = table_style::raw;
  std::uint32_t signature = 0;  // MBR
  GUID disk_id{};               // GPT
  std::uint64_t first_usable = 0;   // GPT: bytes
  std::uint64_t usable_length = 0;  // GPT: bytes
  std::uint32_t max_entries = 0;    // GPT: entries of the array
  // MBR: the four primary slots (empty ones too), then four slots per
  // extended boot record (its logical partition, its link, two empty).
  // GPT: the used entries of the array, in array order.
  std::vector<table_entry> entries;
};

// Reads size bytes at offset; false when they cannot be read.
using sector_reader = std::function<bool(std::uint64_t offset, void* buffer, std::size_t size)>;

// Parses the table of a disk of disk_size bytes with the sector size given.
// A disk without the boot signature is raw. Returns false, with the reason
// in error, for a table whose sectors cannot be read or that points outside
// the disk, loops, or announces impossible counts.
bool read_partition_table(const sector_reader& read, std::uint64_t disk_size, std::uint32_t sector_size,
                          partition_table& table, std::string& error);

// The sectors a change of the table writes, each at its byte offset.
using sector_writes = std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>>;

// Serialises a table for a disk of disk_size bytes. GPT: a protective MBR,
// the primary header at LBA 1 with its array of max_entries (at least 128)
// entries of 128 bytes from LBA 2, and the backup array and header at the
// end; the usable area follows from the array size. MBR: sector 0 as
// boot_sector gives it (boot code kept; empty: zeros) with the signature
// and the first four entries of the table as the primary slots (a chain of
// extended boot records is left as it stands on the disk). Fails, with the
// reason, for an entry outside the disk or the usable area, or more than
// four primary MBR entries.
bool build_table_sectors(const partition_table& table, std::uint64_t disk_size, std::uint32_t sector_size,
                         const std::vector<std::uint8_t>& boot_sector, sector_writes& out, std::string& error);

// Space of a table: the extents in use (a container counts only its first
// sector, its logical partitions bring their own) and the largest free
// extent of the usable area, together with the allocated bytes: the space
// before the first extent and gaps below 1 MiB count as allocated, a
// trailing gap as free less the 1 MiB kept at the end of the disk.
void account_space(std::vector<std::pair<std::uint64_t, std::uint64_t>> extents, std::uint64_t disk_size,
                   std::uint64_t& allocated, std::uint64_t& largest_free);
// The free extents (begin, length) that account_space counts as free:
// gaps of 1 MiB or more after the first extent, and the trailing gap less
// the 1 MiB kept at the end.
std::vector<std::pair<std::uint64_t, std::uint64_t>> free_gaps(
    std::vector<std::pair<std::uint64_t, std::uint64_t>> extents, std::uint64_t disk_size);
// The begin and end of each extent in use of a table.
std::vector<std::pair<std::uint64_t, std::uint64_t>> used_extents(const partition_table& table,
                                                                  std::uint32_t sector_size);

// One of the four 16-byte entries of an MBR or EBR sector: boot flag, type,
// first LBA and sector count.
struct mbr_slot {
  std::uint8_t boot = 0, type = 0;
  std::uint32_t start = 0, count = 0;
  bool empty() const { return type == 0 || count == 0; }
};
// Entry i (0 to 3) of a sector of at least 512 bytes.
mbr_slot slot_at(const std::uint8_t* sector, int i);
// The 0x55 0xAA at byte 510 of a sector of at least 512 bytes.
bool has_boot_signature(const std::uint8_t* sector);

// Well-known partition types.
bool is_extended_mbr_type(std::uint8_t type);
// The MBR types Windows recognises as holding a file system it mounts.
bool is_recognized_mbr_type(std::uint8_t type);
GUID parse_guid(const std::string& text);  // 8-4-4-4-12, no braces; zero when malformed
std::string guid_string(const GUID& g);    // lower case, no braces
bool is_zero_guid(const GUID& g);
extern const GUID efi_system_partition_type;
extern const GUID basic_data_type;
extern const GUID microsoft_reserved_type;
extern const GUID ldm_metadata_type;
extern const GUID ldm_data_type;

// CRC-32 (IEEE 802.3, as GPT uses it).
std::uint32_t crc32(const void* data, std::size_t size, std::uint32_t crc = 0);

}  // namespace platform::disks
