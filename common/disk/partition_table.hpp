// MBR, EBR and GPT records as the disk walks read them.
//
// MBR/EBR sector: disk signature u32 @440; four 16-byte entries @446 (boot
// indicator u8 @+0, type u8 @+4, first LBA u32 @+8, sector count u32 @+12);
// 0xAA55 @510. GPT header (LBA 1): "EFI PART" @0, alternate header LBA u64
// @32, entry array LBA u64 @72, entry count u32 @80, entry size u32 @84.
// GPT entry: type GUID @0, first LBA u64 @32, last LBA u64 @40 (inclusive).
#pragma once
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/disk/extent.hpp"
#include "common/disk/universal_rw.hpp"
#include "tessel/common/guid.hpp"

namespace disk {

struct mbr_entry {
  unsigned boot = 0;
  unsigned type = 0;
  std::uint32_t first_lba = 0;
  std::uint32_t sectors = 0;
};

// The four entries of an MBR or EBR sector (at least 512 bytes).
std::vector<mbr_entry> mbr_entries(const std::string& sector);
bool has_boot_signature(const std::string& sector);

struct gpt_entry {
  tessel::guid_ type;
  std::uint64_t first_lba = 0;
  std::uint64_t last_lba = 0;
};

struct gpt_table {
  std::vector<gpt_entry> entries;  // every slot, empty ones included
  extent primary_array;            // bytes of the primary entry array
  extent_list backup;              // backup header and entry array
};

// Whether the table area (sectors 0 to 33) holds a protective MBR.
bool is_protective_mbr(const std::string& area);
// The whole GPT: header at LBA 1, the full entry array wherever the header
// puts it, and the backup's position. Empty when the header is not a GPT
// header or its array does not fit the disk.
std::optional<gpt_table> read_gpt(universal_rw& rw, const std::string& area, std::uint64_t disk_size);

// A GPT disk that grew (a table written onto a larger disk): its backup
// entry array and header move to the disk's new end, the primary header's
// backup LBA and last usable LBA say so, the protective MBR covers the disk
// and the old backup header is cleared, as a GPT tool does when a disk
// grows. True when the table was moved or already ends at the disk's end;
// false for no GPT, a disk smaller than its table says, or a failed write.
bool move_gpt_backup_to_end(universal_rw& rw, std::uint64_t disk_size);

// A disk's data written onto a target of target_size bytes, from a source
// of source_size (0: not known to the writer): a GPT the target outgrew
// ends at the target's end (move_gpt_backup_to_end). Each path that writes
// a disk onto a target calls it once the disk's data are there. True when
// there is nothing to move (a target no larger than the source, no GPT) or
// the table was moved; false, logged with `who`, when it stays where the
// source ended.
bool end_gpt_at_target_end(universal_rw& rw, std::uint64_t source_size, std::uint64_t target_size,
                           const std::wstring& who);

// Longest chain of extended boot records followed.
constexpr int max_extended_chain = 256;

// Calls f(entry, byte offset) for each logical partition of an extended
// chain, in order; ends at a record that is unreadable, unsigned, already
// seen, or whose entries say so.
template <class F>
void for_each_logical(universal_rw& rw, std::uint64_t extended_lba, F f) {
  const std::uint64_t ss = rw.sector_size();
  std::uint64_t record = extended_lba * ss;
  std::set<std::uint64_t> seen;
  for (int hops = 0; hops < max_extended_chain && seen.insert(record).second; ++hops) {
    std::string sector;
    if (!rw.read(record, static_cast<std::uint32_t>(ss), sector) || !has_boot_signature(sector)) return;
    auto entries = mbr_entries(sector);
    bool linked = false;
    for (int i = 0; i < 2; ++i) {
      const auto& e = entries[i];
      if (e.type == 0x05 || e.type == 0x0F) {
        record = (static_cast<std::uint64_t>(e.first_lba) + extended_lba) * ss;
        linked = true;
        break;
      }
      if (e.first_lba == 0 || e.sectors == 0) return;
      if (f(e, record + e.first_lba * ss)) return;
    }
    if (!linked) return;
  }
}

// The first 34 sectors of a disk.
bool read_table_area(universal_rw& rw, std::string& area);

// The upper-case text of a GUID: "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X".
std::string format_guid(const tessel::guid_& g);

}  // namespace disk
