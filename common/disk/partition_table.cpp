#include "common/disk/partition_table.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/disk/le.hpp"
#include "platform/disks/partition_table.hpp"
#include "tessel/common/trace_log.hpp"

namespace disk {

namespace {
constexpr std::uint64_t max_entry_array = 16 << 20;
}

std::vector<mbr_entry> mbr_entries(const std::string& sector) {
  std::vector<mbr_entry> out;
  if (sector.size() < 512) return out;
  const auto* p = bytes_of(sector);
  for (int i = 0; i < 4; ++i) {
    const auto slot = platform::disks::slot_at(p, i);
    out.push_back({slot.boot, slot.type, slot.start, slot.count});
  }
  return out;
}

bool has_boot_signature(const std::string& sector) {
  return sector.size() >= 512 && platform::disks::has_boot_signature(bytes_of(sector));
}

bool is_protective_mbr(const std::string& area) { return area.size() >= 512 && bytes_of(area)[450] == 0xEE; }

bool read_table_area(universal_rw& rw, std::string& area) {
  const std::uint32_t ss = rw.sector_size();
  area.assign(34ull * ss, '\0');
  std::uint32_t got = 0;
  if (!rw.read_sectors(0, 34, area.data(), got) || got == 0) return false;
  area.resize(static_cast<std::size_t>(got) * ss);
  return area.size() >= 2ull * ss && area.size() >= 1024;
}

std::optional<gpt_table> read_gpt(universal_rw& rw, const std::string& area, std::uint64_t disk_size) {
  const std::uint64_t ss = rw.sector_size();
  if (area.size() < 2 * ss || ss < 512) return std::nullopt;
  const auto* h = bytes_of(area) + ss;
  if (std::memcmp(h, "EFI PART", 8) != 0) return std::nullopt;
  const std::uint64_t alternate = le64(h + 32);
  const std::uint64_t array_lba = le64(h + 72);
  const std::uint64_t count = le32(h + 80);
  const std::uint64_t entry_size = le32(h + 84);
  if (entry_size < 128 || entry_size % 8 != 0 || entry_size > 4096) return std::nullopt;
  const std::uint64_t bytes = count * entry_size;
  if (bytes > max_entry_array || array_lba == 0 || array_lba > disk_size / ss ||
      array_lba * ss + bytes > disk_size)
    return std::nullopt;
  gpt_table table;
  table.primary_array = {array_lba * ss, bytes};
  std::string array;
  if (array_lba * ss + bytes <= area.size()) {
    array = area.substr(array_lba * ss, bytes);
  } else if (!rw.read(array_lba * ss, static_cast<std::uint32_t>(bytes), array) || array.size() != bytes) {
    return std::nullopt;
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto* e = bytes_of(array) + i * entry_size;
    table.entries.push_back({tessel::guid_(e), le64(e + 32), le64(e + 40)});
  }
  // The backup header names its own entry array; without a readable backup
  // header the array is taken to lie just in front of it, as it normally does.
  const std::uint64_t array_sectors = (bytes + ss - 1) / ss;
  if (alternate != 0 && alternate < disk_size / ss) {
    std::uint64_t backup_array = alternate >= array_sectors ? alternate - array_sectors : 0;
    std::string backup;
    if (rw.read(alternate * ss, static_cast<std::uint32_t>(ss), backup) && backup.size() == ss &&
        std::memcmp(backup.data(), "EFI PART", 8) == 0) {
      const std::uint64_t lba = le64(bytes_of(backup) + 72);
      if (lba < disk_size / ss && lba * ss + bytes <= disk_size) backup_array = lba;
    }
    table.backup.push_back({backup_array * ss, array_sectors * ss});
    table.backup.push_back({alternate * ss, ss});
  } else {
    // No usable pointer to the backup: the end of the disk, where it belongs.
    const std::uint64_t tail = (array_sectors + 1) * ss;
    if (disk_size >= tail) table.backup.push_back({disk_size - tail, tail});
  }
  return table;
}

bool move_gpt_backup_to_end(universal_rw& rw, std::uint64_t disk_size) {
  const std::uint64_t ss = rw.sector_size();
  if (ss < 512 || disk_size / ss < 4) return false;
  std::string primary;
  if (!rw.read(ss, static_cast<std::uint32_t>(ss), primary) || primary.size() != ss ||
      std::memcmp(primary.data(), "EFI PART", 8) != 0)
    return false;
  const auto* h = bytes_of(primary);
  const std::uint32_t header_size = le32(h + 12);
  const std::uint64_t alternate = le64(h + 32), last_usable = le64(h + 48), array_lba = le64(h + 72);
  const std::uint64_t bytes = static_cast<std::uint64_t>(le32(h + 80)) * le32(h + 84);
  const std::uint64_t last = disk_size / ss - 1;
  if (header_size < 92 || header_size > ss || le64(h + 24) != 1 || bytes == 0 || bytes > max_entry_array) return false;
  if (alternate == last) return true;
  const std::uint64_t array_sectors = (bytes + ss - 1) / ss;
  // Only a disk that grew: everything the table holds stays inside.
  if (alternate > last || last_usable + array_sectors + 1 > last || array_lba + array_sectors > last) return false;
  std::string array;
  if (!rw.read(array_lba * ss, static_cast<std::uint32_t>(array_sectors * ss), array) || array.size() != array_sectors * ss)
    return false;
  auto set64 = [](std::string& b, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
  };
  auto set32 = [](std::string& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
  };
  auto seal = [&](std::string& header) {
    set32(header, 16, 0);
    set32(header, 16, platform::disks::crc32(header.data(), header_size));
  };
  const std::uint64_t backup_array = last - array_sectors;
  std::string backup = primary;
  set64(primary, 32, last);
  set64(primary, 48, backup_array - 1);
  seal(primary);
  set64(backup, 24, last);
  set64(backup, 32, 1);
  set64(backup, 48, backup_array - 1);
  set64(backup, 72, backup_array);
  seal(backup);
  std::uint32_t done = 0;
  const std::string cleared(ss, '\0');
  if (!rw.write(backup_array * ss, array, done) || done != array.size()) return false;
  if (!rw.write(last * ss, backup, done) || done != backup.size()) return false;
  if (!rw.write(ss, primary, done) || done != primary.size()) return false;
  // The old backup header lies in the free space now.
  if (alternate > array_lba + array_sectors && (!rw.write(alternate * ss, cleared, done) || done != cleared.size()))
    return false;
  std::string mbr;
  if (rw.read(0, static_cast<std::uint32_t>(ss), mbr) && mbr.size() == ss && is_protective_mbr(mbr)) {
    const std::uint64_t count = std::min<std::uint64_t>(last, 0xFFFFFFFFu);
    set32(mbr, 446 + 12, static_cast<std::uint32_t>(count));
    if (!rw.write(0, mbr, done) || done != mbr.size()) return false;
  }
  return true;
}

bool end_gpt_at_target_end(universal_rw& rw, std::uint64_t source_size, std::uint64_t target_size,
                           const std::wstring& who) {
  if (target_size == 0 || (source_size != 0 && target_size <= source_size)) return true;
  const std::uint64_t ss = rw.sector_size();
  std::string header;
  if (ss < 512 || !rw.read(ss, static_cast<std::uint32_t>(ss), header) || header.size() != ss ||
      std::memcmp(header.data(), "EFI PART", 8) != 0)
    return true;
  if (move_gpt_backup_to_end(rw, target_size)) return true;
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING,
                    L"(%s) the backup partition table of %s stays where the source disk ended", who, rw.path());
  return false;
}

std::string format_guid(const tessel::guid_& g) {
  platform::GUID raw{};
  raw.Data1 = g.data1();
  raw.Data2 = g.data2();
  raw.Data3 = g.data3();
  std::memcpy(raw.Data4, g.data4(), sizeof raw.Data4);
  std::string text = platform::disks::guid_string(raw);
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace disk
