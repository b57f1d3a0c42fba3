/*
 * Reads a disk's MBR or GPT into a partition_table, builds the sectors that write one back, and
 * works out the free space between partitions. read_partition_table runs a parser over sector 0,
 * which takes the GPT path if a slot has type 0xEE and otherwise the MBR path with its chain of
 * logical partitions. build_table_sectors goes the other way but writes nothing itself: it returns
 * buffers with disk offsets, to be written in the order given. Positions on disk are sector
 * numbers, while table entries hold bytes, so each direction converts by the sector size.
 */
#include "platform/disks/partition_table.hpp"

#include "platform/disks/disk_bytes.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>

namespace platform::disks {

namespace {


GUID guid_at(const std::uint8_t* p) {
  GUID g;
  g.Data1 = le32(p);
  g.Data2 = static_cast<std::uint16_t>(p[4] | p[5] << 8);
  g.Data3 = static_cast<std::uint16_t>(p[6] | p[7] << 8);
  std::memcpy(g.Data4, p + 8, 8);
  return g;
}

constexpr std::size_t mbr_signature_offset = 440;
constexpr std::size_t mbr_entries_offset = 446;
constexpr unsigned max_logical_partitions = 256;
constexpr std::uint32_t max_gpt_entries = 4096;
constexpr std::uint64_t max_gpt_array_bytes = 4u << 20;

bool has_boot_signature(const std::vector<std::uint8_t>& sector) {
  return platform::disks::has_boot_signature(sector.data());
}

// One parse of one disk. It keeps references to the reader and the caller's error text, so both
// must outlive it.
class parser {
 public:
  parser(const sector_reader& read, std::uint64_t disk_size, std::uint32_t sector_size, std::string& error)
      : read_(read), disk_size_(disk_size), bps_(sector_size), error_(error) {}

  bool fail(const char* what) {
    error_ = what;
    return false;
  }

  bool sector(std::uint64_t lba, std::vector<std::uint8_t>& out) {
    out.assign(bps_, 0);
    if (lba >= disk_size_ / bps_) return fail("a table sector lies beyond the end of the disk");
    if (!read_(lba * bps_, out.data(), out.size())) return fail("a table sector cannot be read");
    return true;
  }

  // A run of sectors inside the disk.
  bool inside(std::uint64_t first_lba, std::uint64_t count) const {
    std::uint64_t sectors = disk_size_ / bps_;
    // Written with a subtraction because first_lba + count could overflow for the 64-bit values of
    // a GPT. A count of 0 passes if first_lba is on the disk.
    return first_lba < sectors && count <= sectors - first_lba;
  }

  // True with a freshly reset table means the disk has no partition table; false means one could
  // not be read or is wrong. A 0xEE slot anywhere commits to GPT: if both GPT copies fail there is
  // no return to the MBR path.
  bool parse(partition_table& t) {
    t = partition_table{};
    if (bps_ < 512 || disk_size_ < bps_) return true;  // too small for any table: raw
    std::vector<std::uint8_t> mbr;
    if (!sector(0, mbr)) return false;
    if (!has_boot_signature(mbr)) return true;
    for (int i = 0; i < 4; ++i)
      if (slot_at(mbr.data(), i).type == 0xEE) return parse_gpt(t);
    return parse_mbr(t, mbr);
  }

  // The four primary slots are pushed even when empty, so entries 0 to 3 match the slots, and the
  // chain's entries follow in groups of four.
  bool parse_mbr(partition_table& t, const std::vector<std::uint8_t>& mbr) {
    t.style = table_style::mbr;
    t.signature = le32(mbr.data() + mbr_signature_offset);
    const mbr_slot* container = nullptr;
    mbr_slot slots[4];
    for (int i = 0; i < 4; ++i) {
      slots[i] = slot_at(mbr.data(), i);
      table_entry e;
      if (!slots[i].empty()) {
        if (!inside(slots[i].start, slots[i].count)) return fail("a primary partition lies beyond the end of the disk");
        e.offset = std::uint64_t{slots[i].start} * bps_;
        e.length = std::uint64_t{slots[i].count} * bps_;
        e.mbr_type = slots[i].type;
        e.boot = slots[i].boot == 0x80;
        e.hidden_sectors = slots[i].start;
        e.container = is_extended_mbr_type(slots[i].type);
        if (e.container) {
          if (container) return fail("more than one extended partition");
          container = &slots[i];
        }
      }
      t.entries.push_back(e);
    }
    if (container && !parse_chain(t, *container)) return false;
    number_entries(t);
    return true;
  }

  // Each record in the chain holds one logical partition, counted from the record itself, and a
  // link to the next, counted from the container's start. With a container at 2048, a logical
  // start of 2048 in the first record gives sector 4096, and a link of 206848 gives the next
  // record at 208896.
  bool parse_chain(partition_table& t, const mbr_slot& container) {
    const std::uint64_t base = container.start, end = base + container.count;
    std::set<std::uint64_t> seen;
    std::uint64_t ebr = base;
    std::vector<std::uint8_t> s;
    for (unsigned n = 0;; ++n) {
      if (n == max_logical_partitions) return fail("the extended partition chain is too long");
      if (!seen.insert(ebr).second) return fail("the extended partition chain loops");
      if (!sector(ebr, s)) return false;
      if (!has_boot_signature(s)) break;  // the chain ends at a sector that is no boot record
      mbr_slot logical = slot_at(s.data(), 0), link = slot_at(s.data(), 1);
      table_entry le, ke, empty;
      if (!logical.empty()) {
        if (is_extended_mbr_type(logical.type)) return fail("a logical partition is itself extended");
        std::uint64_t first = ebr + logical.start;
        if (first >= end || logical.count > end - first) return fail("a logical partition lies outside its container");
        le.offset = first * bps_;
        le.length = std::uint64_t{logical.count} * bps_;
        le.mbr_type = logical.type;
        le.boot = logical.boot == 0x80;
        le.hidden_sectors = logical.start;
      }
      bool more = !link.empty() && is_extended_mbr_type(link.type);
      std::uint64_t next = 0;
      if (more) {
        next = base + link.start;
        if (next >= end || link.count > end - next) return fail("an extended boot record lies outside its container");
        ke.offset = next * bps_;
        ke.length = std::uint64_t{link.count} * bps_;
        ke.mbr_type = link.type;
        ke.hidden_sectors = link.start;
        ke.container = true;
      }
      t.entries.push_back(le);
      t.entries.push_back(ke);
      t.entries.push_back(empty);
      t.entries.push_back(empty);
      if (!more) break;
      ebr = next;
    }
    return true;
  }

  // Numbers count real partitions and skip empty slots and containers. One primary beside a
  // container with two logical partitions gives 1, 2 and 3. It must run after the chain is added,
  // since logical numbers follow the primary ones.
  static void number_entries(partition_table& t) {
    std::uint32_t n = 0;
    for (auto& e : t.entries)
      if (e.length != 0 && !e.container) e.number = ++n;
  }

  // Reads one GPT copy, header and entry array. t is not touched until both have passed their
  // checks; a bad entry after that leaves t partly filled, so its content counts only when this
  // returns true.
  bool read_gpt_header(std::uint64_t lba, partition_table& t) {
    std::vector<std::uint8_t> h;
    if (!sector(lba, h)) return false;
    if (std::memcmp(h.data(), "EFI PART", 8) != 0) return fail("no GPT header");
    std::uint32_t header_size = le32(h.data() + 12);
    if (header_size < 92 || header_size > bps_) return fail("the GPT header size is invalid");
    std::uint32_t stored_crc = le32(h.data() + 16);
    // The checksum is defined with its own field as 0, so the stored value is saved and the field
    // cleared before summing.
    std::memset(h.data() + 16, 0, 4);
    if (crc32(h.data(), header_size) != stored_crc) return fail("the GPT header checksum is wrong");
    if (le64(h.data() + 24) != lba) return fail("the GPT header is not where it says it is");
    std::uint64_t first = le64(h.data() + 40), last = le64(h.data() + 48);
    std::uint64_t array_lba = le64(h.data() + 72);
    std::uint32_t count = le32(h.data() + 80), entry_size = le32(h.data() + 84);
    std::uint32_t array_crc = le32(h.data() + 88);
    if (first > last || !inside(first, last - first + 1)) return fail("the GPT usable area lies outside the disk");
    if (entry_size < 128 || entry_size % 8 != 0 || entry_size > 4096) return fail("the GPT entry size is invalid");
    if (count > max_gpt_entries || std::uint64_t{count} * entry_size > max_gpt_array_bytes)
      return fail("the GPT entry count is too large");
    std::uint64_t array_bytes = std::uint64_t{count} * entry_size;
    // Whole sectors are read, but the checksum covers array_bytes only, not the padding after the
    // last entry.
    std::uint64_t array_sectors = (array_bytes + bps_ - 1) / bps_;
    if (!inside(array_lba, array_sectors)) return fail("the GPT entry array lies outside the disk");
    std::vector<std::uint8_t> array(array_sectors * bps_);
    if (!array.empty() && !read_(array_lba * bps_, array.data(), array.size()))
      return fail("the GPT entry array cannot be read");
    if (crc32(array.data(), array_bytes) != array_crc) return fail("the GPT entry array checksum is wrong");

    t.style = table_style::gpt;
    t.disk_id = guid_at(h.data() + 56);
    t.first_usable = first * bps_;
    t.usable_length = (last - first + 1) * bps_;
    t.max_entries = count;
    t.entries.clear();
    std::uint32_t number = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint8_t* e = array.data() + std::uint64_t{i} * entry_size;
      GUID type = guid_at(e);
      // A zero type marks an unused slot. Numbers count the used ones, so a table with slots 0 and
      // 2 filled yields partitions 1 and 2.
      if (is_zero_guid(type)) continue;
      std::uint64_t start = le64(e + 32), stop = le64(e + 40);
      if (start > stop || !inside(start, stop - start + 1)) return fail("a GPT partition lies outside the disk");
      table_entry te;
      te.offset = start * bps_;
      te.length = (stop - start + 1) * bps_;
      te.type = type;
      te.id = guid_at(e + 16);
      te.attributes = le64(e + 48);
      for (int c = 0; c < 36; ++c) {
        char16_t ch = static_cast<char16_t>(e[56 + 2 * c] | e[57 + 2 * c] << 8);
        if (ch == 0) break;
        te.name.push_back(ch);
      }
      te.number = ++number;
      t.entries.push_back(std::move(te));
    }
    return true;
  }

  // Tries the copy in sector 1, then the backup in the last sector. When the backup succeeds the
  // error text still holds the first copy's failure, so callers must go by the return value.
  bool parse_gpt(partition_table& t) {
    std::string primary_error;
    if (read_gpt_header(1, t)) return true;
    primary_error = error_;
    std::uint64_t last = disk_size_ / bps_ - 1;
    if (last > 1 && read_gpt_header(last, t)) return true;
    error_ = primary_error + "; backup: " + error_;
    return false;
  }

 private:
  const sector_reader& read_;
  std::uint64_t disk_size_;
  std::uint32_t bps_;
  std::string& error_;
};

// The reflected CRC-32 of GPT (polynomial 0xEDB88320), eight tables so that
// eight bytes are taken per step: a partition entry array is 16 KiB and is
// summed at every read of the table.
std::array<std::array<std::uint32_t, 256>, 8> make_crc_tables() {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  // t[k][i] is the effect of byte i followed by k zero bytes, so each table is made from the one
  // before it.
  for (std::uint32_t i = 0; i < 256; ++i)
    for (std::size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return t;
}

}  // namespace

// Set by calls during static initialisation, so initialisers in other source files cannot count on
// these being ready. A text that parse_guid refuses would become the zero GUID, which marks an
// unused GPT slot.
const GUID efi_system_partition_type = parse_guid("c12a7328-f81f-11d2-ba4b-00a0c93ec93b");
const GUID basic_data_type = parse_guid("ebd0a0a2-b9e5-4433-87c0-68b6b72699c7");
const GUID microsoft_reserved_type = parse_guid("e3c9e316-0b5c-4db8-817d-f92df00215ae");
const GUID ldm_metadata_type = parse_guid("5808c8aa-7e8f-42e0-85d2-e1e90434cfb3");
const GUID ldm_data_type = parse_guid("af9b60a0-1431-4f62-bc68-3311714a69ad");

mbr_slot slot_at(const std::uint8_t* sector, int i) {
  const std::uint8_t* e = sector + mbr_entries_offset + 16 * i;
  return {e[0], e[4], le32(e + 8), le32(e + 12)};
}

bool has_boot_signature(const std::uint8_t* sector) { return sector[510] == 0x55 && sector[511] == 0xAA; }

// Inverting on entry and exit lets a long input be summed in parts: the result for one part is
// passed as crc for the next. A size of 0 returns crc unchanged.
std::uint32_t crc32(const void* data, std::size_t size, std::uint32_t crc) {
  static const auto t = make_crc_tables();
  const auto* p = static_cast<const std::uint8_t*>(data);
  crc = ~crc;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    // The running value is mixed into just the first four bytes. The earliest byte has seven after
    // it and so uses t[7], the last one t[0].
    const std::uint32_t lo = crc ^ le32(p + i), hi = le32(p + i + 4);
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
  }
  for (; i < size; ++i) crc = t[0][(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

bool is_extended_mbr_type(std::uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

bool is_recognized_mbr_type(std::uint8_t type) {
  switch (type) {
    case 0x01: case 0x04: case 0x06: case 0x07: case 0x0B: case 0x0C: case 0x0E: case 0x27:
      return true;
    default:
      return false;
  }
}

bool is_zero_guid(const GUID& g) {
  static const GUID zero{};
  return g == zero;
}

GUID parse_guid(const std::string& text) {
  GUID g{};
  unsigned d1 = 0, d2 = 0, d3 = 0, b[8] = {};
  int used = 0;
  if (text.size() != 36 ||
      std::sscanf(text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%n", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3],
                  &b[4], &b[5], &b[6], &b[7], &used) != 11 ||
      used != 36)
    return g;
  // sscanf's %x also takes leading spaces, a plus sign and a 0x prefix, which the count above does
  // not rule out.
  for (char c : text)
    if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == '-')) return GUID{};
  g.Data1 = d1;
  g.Data2 = static_cast<std::uint16_t>(d2);
  g.Data3 = static_cast<std::uint16_t>(d3);
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<std::uint8_t>(b[i]);
  return g;
}

std::string guid_string(const GUID& g) {
  char s[37];
  std::snprintf(s, sizeof s, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3, g.Data4[0],
                g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return s;
}

namespace {

void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_guid(std::uint8_t* p, const GUID& g) {
  put_le32(p, g.Data1);
  p[4] = static_cast<std::uint8_t>(g.Data2);
  p[5] = static_cast<std::uint8_t>(g.Data2 >> 8);
  p[6] = static_cast<std::uint8_t>(g.Data3);
  p[7] = static_cast<std::uint8_t>(g.Data3 >> 8);
  std::memcpy(p + 8, g.Data4, 8);
}

// One 16-byte MBR slot; CHS fields carry the "beyond CHS" marker.
void put_mbr_slot(std::uint8_t* e, std::uint8_t boot, std::uint8_t type, std::uint64_t start, std::uint64_t count) {
  std::memset(e, 0, 16);
  if (type == 0 || count == 0) return;
  e[0] = boot;
  e[1] = 0xFE, e[2] = 0xFF, e[3] = 0xFF;
  e[4] = type;
  e[5] = 0xFE, e[6] = 0xFF, e[7] = 0xFF;
  // The casts drop anything above 32 bits, so callers must limit start and count to 0xFFFFFFFF
  // beforehand.
  put_le32(e + 8, static_cast<std::uint32_t>(start));
  put_le32(e + 12, static_cast<std::uint32_t>(count));
}

}  // namespace

// Checks the table and fills out with pairs of byte offset and bytes. out is cleared first and
// filled only after the checks, so it is empty on failure.
bool build_table_sectors(const partition_table& t, std::uint64_t disk_size, std::uint32_t bps,
                         const std::vector<std::uint8_t>& boot_sector, sector_writes& out, std::string& error) {
  out.clear();
  if (bps < 512 || bps % 512 != 0 || disk_size / bps < 68) {
    error = "the disk is too small for a partition table";
    return false;
  }
  const std::uint64_t sectors = disk_size / bps;
  std::vector<std::uint8_t> mbr(bps, 0);
  if (t.style == table_style::mbr) {
    // Starting from the old sector keeps its boot code; only the disk signature, the four slots
    // and 55 AA are replaced.
    if (boot_sector.size() >= 512) std::memcpy(mbr.data(), boot_sector.data(), std::min<std::size_t>(bps, boot_sector.size()));
    std::size_t primaries = std::min<std::size_t>(t.entries.size(), 4);
    // With an old sector given, entries past the fourth are accepted but not written: only the
    // four slots of sector 0 are built here.
    for (std::size_t i = 4; i < t.entries.size() && boot_sector.empty(); ++i)
      if (t.entries[i].length != 0) {
        error = "an MBR holds four primary partitions";
        return false;
      }
    put_le32(mbr.data() + mbr_signature_offset, t.signature);
    for (std::size_t i = 0; i < 4; ++i) {
      std::uint8_t* slot = mbr.data() + mbr_entries_offset + 16 * i;
      if (i >= primaries || t.entries[i].length == 0) {
        // The copied sector may hold an old partition here, so an empty entry has to clear its
        // slot.
        std::memset(slot, 0, 16);
        continue;
      }
      const table_entry& e = t.entries[i];
      // Offset 0 would cover the MBR itself. The offset is tested against the disk before sectors
      // - offset is formed, and both values must fit the slot's 32-bit fields.
      if (e.offset % bps || e.length % bps || e.offset / bps == 0 || e.offset / bps >= sectors ||
          e.length / bps > sectors - e.offset / bps || e.offset / bps > 0xFFFFFFFFu || e.length / bps > 0xFFFFFFFFu) {
        error = "a partition lies outside the disk";
        return false;
      }
      put_mbr_slot(slot, e.boot ? 0x80 : 0, e.mbr_type, e.offset / bps, e.length / bps);
    }
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    out.emplace_back(0, std::move(mbr));
    return true;
  }
  if (t.style != table_style::gpt) {
    error = "a raw disk has no table to write";
    return false;
  }
  const std::uint32_t count = std::max<std::uint32_t>(t.max_entries, 128);
  if (count > max_gpt_entries || t.entries.size() > count) {
    error = "too many GPT entries";
    return false;
  }
  const std::uint64_t array_bytes = std::uint64_t{count} * 128;
  const std::uint64_t array_sectors = (array_bytes + bps - 1) / bps;
  // 128 entries of 128 bytes are 16384 bytes, 32 sectors of 512, so first_usable is 34, after MBR,
  // header and array. The end keeps room for a second array and header, so on 1000 sectors
  // last_usable is 966.
  const std::uint64_t first_usable = 2 + array_sectors, last_usable = sectors - 2 - array_sectors;
  if (first_usable >= last_usable) {
    error = "the disk is too small for a partition table";
    return false;
  }
  std::vector<std::uint8_t> array(array_sectors * bps, 0);
  for (std::size_t i = 0; i < t.entries.size(); ++i) {
    const table_entry& e = t.entries[i];
    // Unlike in an MBR, an empty entry is refused here: entries go to consecutive slots, with no
    // gaps.
    if (e.length == 0 || e.offset % bps || e.length % bps || e.offset / bps < first_usable ||
        e.offset / bps > last_usable || e.length / bps > last_usable - e.offset / bps + 1) {
      error = "a partition lies outside the usable area";
      return false;
    }
    std::uint8_t* p = array.data() + i * 128;
    put_guid(p, e.type);
    put_guid(p + 16, e.id);
    put_le64(p + 32, e.offset / bps);
    // The end on disk is inclusive: a start of 2048 and 100 sectors give 2147.
    put_le64(p + 40, e.offset / bps + e.length / bps - 1);
    put_le64(p + 48, e.attributes);
    for (std::size_t c = 0; c < e.name.size() && c < 36; ++c) {
      p[56 + 2 * c] = static_cast<std::uint8_t>(e.name[c]);
      p[57 + 2 * c] = static_cast<std::uint8_t>(e.name[c] >> 8);
    }
  }
  const std::uint32_t array_crc = crc32(array.data(), array_bytes);
  // The two headers differ only in their own place, the other's place and the array's, and so in
  // their checksums; the array checksum is shared because both arrays are the same.
  auto header = [&](std::uint64_t current, std::uint64_t backup, std::uint64_t array_lba) {
    std::vector<std::uint8_t> h(bps, 0);
    std::memcpy(h.data(), "EFI PART", 8);
    put_le32(h.data() + 8, 0x00010000);
    put_le32(h.data() + 12, 92);
    put_le64(h.data() + 24, current);
    put_le64(h.data() + 32, backup);
    put_le64(h.data() + 40, first_usable);
    put_le64(h.data() + 48, last_usable);
    put_guid(h.data() + 56, t.disk_id);
    put_le64(h.data() + 72, array_lba);
    put_le32(h.data() + 80, count);
    put_le32(h.data() + 84, 128);
    put_le32(h.data() + 88, array_crc);
    // Must come last: the sum covers all 92 bytes, with its own field still 0.
    put_le32(h.data() + 16, crc32(h.data(), 92));
    return h;
  };
  // Protective MBR: one entry of type 0xEE over the whole disk.
  put_mbr_slot(mbr.data() + mbr_entries_offset, 0, 0xEE, 1, std::min<std::uint64_t>(sectors - 1, 0xFFFFFFFFu));
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  // Each copy in one write of its contiguous sectors, the backup first: a
  // writer stopped between the two leaves each copy whole, the main one
  // the old table. One killed within the main copy's write (the system
  // ends a write between pages) leaves that copy torn and the backup whole
  // with the new table, which readers fall back to.
  std::vector<std::uint8_t> backup(array);
  // The backup array comes just before its header, which takes the last sector. On 1000 sectors of
  // 512 bytes the array starts at 999 - 32 = 967.
  const auto backup_header = header(sectors - 1, 1, sectors - 1 - array_sectors);
  backup.insert(backup.end(), backup_header.begin(), backup_header.end());
  out.emplace_back((sectors - 1 - array_sectors) * bps, std::move(backup));
  std::vector<std::uint8_t> main(std::move(mbr));
  const auto main_header = header(1, sectors - 1, 2);
  main.insert(main.end(), main_header.begin(), main_header.end());
  main.insert(main.end(), array.begin(), array.end());
  out.emplace_back(0, std::move(main));
  return true;
}

// Takes pairs of begin and end but returns pairs of begin and length. Gaps under 1 MiB and the
// space before the first extent are left out, and a trailing gap gives up its last MiB. On a 100
// MiB disk with extents 1 to 11 and 21 to 31 MiB the gaps are 10 MiB at 11 and 68 MiB at 31.
std::vector<std::pair<std::uint64_t, std::uint64_t>> free_gaps(
    std::vector<std::pair<std::uint64_t, std::uint64_t>> extents, std::uint64_t disk_size) {
  constexpr std::uint64_t one_mib = 0x100000;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  std::sort(extents.begin(), extents.end());
  std::uint64_t cursor = 0;
  bool first = true;
  for (auto& [begin, end] : extents) {
    if (end <= cursor) continue;
    if (begin > cursor && !first && begin - cursor >= one_mib) out.emplace_back(cursor, begin - cursor);
    cursor = std::max(cursor, end);
    first = false;
  }
  if (cursor < disk_size && disk_size - cursor >= one_mib) out.emplace_back(cursor, disk_size - cursor - one_mib);
  return out;
}

// Adds to allocated and raises largest_free rather than setting them, so the caller must give both
// a starting value. For the disk in the free_gaps example, 78 MiB are free and 1 MiB is kept at
// the end, leaving 21 MiB allocated: the two partitions and the MiB before the first.
void account_space(std::vector<std::pair<std::uint64_t, std::uint64_t>> extents, std::uint64_t disk_size,
                   std::uint64_t& allocated, std::uint64_t& largest_free) {
  // Everything that is no free gap is allocated, except the MiB kept at
  // the end behind a trailing gap.
  auto gaps = free_gaps(extents, disk_size);
  std::uint64_t free = 0;
  for (auto& [begin, length] : gaps) {
    free += length;
    largest_free = std::max(largest_free, length);
  }
  std::uint64_t last_end = 0;
  for (auto& [begin, end] : extents) last_end = std::max(last_end, end);
  // Must stay in step with the trailing-gap test in free_gaps, or the kept MiB would be counted
  // wrongly.
  bool trailing = last_end < disk_size && disk_size - last_end >= 0x100000;
  allocated += disk_size - free - (trailing ? 0x100000 : 0);
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> used_extents(const partition_table& t, std::uint32_t bps) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  if (t.style == table_style::raw) return out;
  for (auto& e : t.entries) {
    if (e.offset == 0 || e.length == 0) continue;
    // A container counts as a single sector, the one with its boot record, so free space inside it
    // still shows as a gap.
    std::uint64_t length = e.container ? std::min<std::uint64_t>(std::max<std::uint32_t>(bps, 1), e.length) : e.length;
    out.emplace_back(e.offset, e.offset + length);
  }
  return out;
}

bool read_partition_table(const sector_reader& read, std::uint64_t disk_size, std::uint32_t sector_size,
                          partition_table& table, std::string& error) {
  // Parsed into a local table, so the caller's stays as it was on failure.
  partition_table t;
  parser p(read, disk_size, sector_size, error);
  if (!p.parse(t)) return false;
  table = std::move(t);
  return true;
}

}  // namespace platform::disks
