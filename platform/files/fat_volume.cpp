/*
 * Reads and changes files on a FAT12, FAT16 or FAT32 volume by working straight on its bytes, with
 * one allocation table held in memory. A path is resolved from the root by locate, which loads
 * each folder on the way and parses its 32-byte slots into entries; chains of clusters are then
 * followed through the table. A change edits the table in memory and sends folder slots, data and
 * the dirty part of the table through write_at to the journal. Each public change runs its _now
 * method and passes the result to finish, which commits the journal. The order of steps inside the
 * _now methods matters: new data and links are written before the name that points at them, and
 * old clusters are released after the last name for them is gone.
 */
#include "platform/files/fat_volume.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <ctime>
#include <cwctype>
#include <set>

#include "platform/disks/device_io.hpp"
#include "platform/disks/disk_bytes.hpp"
#include "platform/disks/fat_layout.hpp"
#include "platform/disks/volume_journal.hpp"
#include "platform/errors.hpp"
#include "platform/files/file_attributes.hpp"
#include "platform/utf.hpp"

namespace platform::files {

using disks::fat_geometry;
using disks::fat_type;
using disks::le16;
using disks::le32;

namespace {

// The long-name value is the sum of the four lowest bits, volume bit included, so parse has to
// test for a long-name slot before it tests for a volume label.
constexpr std::uint8_t attr_readonly = 0x01, attr_hidden = 0x02, attr_system = 0x04, attr_volume = 0x08,
                       attr_directory = 0x10, attr_archive = 0x20, attr_long_name = 0x0F;
// The bits a caller may see or set. The folder and volume bits are left out because changing them
// would turn an entry into another kind of thing.
constexpr std::uint8_t settable_attributes = attr_readonly | attr_hidden | attr_system | attr_archive;
// A folder is an array of slots of this size; a slot's number times 32 is its place in
// folder::bytes.
constexpr std::size_t slot_bytes = 32;
// A folder holds at most 65536 entries.
constexpr std::size_t max_folder_bytes = 65536 * slot_bytes;
// Bits of byte 12 of a short entry: the base or the extension is shown in lower case although it
// is stored in upper case.
constexpr std::uint8_t lower_base = 0x08, lower_extension = 0x10;
// The places of a long-name entry's 13 UTF-16 units.
constexpr std::array<int, 13> long_name_places{1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

using short_name = std::array<std::uint8_t, 11>;

// Little-endian whatever the host, and the bits above 16 are dropped. Callers count on that: they
// pass a whole cluster number here to store its low half.
void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}

// Both sides are folded, so names that differ just in case count as one name; lookups and the test
// for an existing target rest on this.
bool same_name(const std::wstring& a, const std::wstring& b) { return disks::fold_name(a) == disks::fold_name(b); }

// Turns the sum right by one bit, then adds the next byte, over the 11 bytes of a short name.
// After 'A' (0x41) the turn gives 0xA0, and adding 'B' (0x42) gives 0xE2. Long-name slots carry
// this value, which ties them to the short entry that follows.
std::uint8_t checksum(const std::uint8_t* name) {
  std::uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + name[i]);
  return sum;
}

// The short name as shown: "NAME.EXT", its parts in lower case where the
// entry says so.
std::wstring short_text(const short_name& n, std::uint8_t case_flags) {
  auto part = [&](int from, int count, bool lower) {
    std::wstring s;
    for (int i = from; i < from + count; ++i) {
      // A first byte of 0xE5 marks a deleted slot, so a name that really starts with that byte is
      // stored with 0x05 and turned back here.
      std::uint8_t c = n[i] == 0x05 && i == 0 ? 0xE5 : n[i];
      s += static_cast<wchar_t>(lower ? std::towlower(c) : c);
    }
    while (!s.empty() && s.back() == L' ') s.pop_back();
    return s;
  };
  std::wstring base = part(0, 8, case_flags & lower_base), extension = part(8, 3, case_flags & lower_extension);
  return extension.empty() ? base : base + L"." + extension;
}

// One name as parsed from a folder. The slot numbers refer to the folder::bytes it was parsed
// from, and they are how an entry is later rewritten or deleted.
struct entry {
  std::wstring long_name;
  short_name name{};
  std::uint8_t attributes = 0, case_flags = 0;
  std::uint32_t cluster = 0, size = 0;
  std::size_t first_slot = 0, slot = 0;  // the long name's first slot, the short entry's slot
  // The long name wins when there is one; the case flags matter just for names without one.
  std::wstring shown() const { return long_name.empty() ? short_text(name, case_flags) : long_name; }
  // An entry answers to its long name and to its short one, so "MYREPO~1.DOC" finds the same file
  // as its long name. The case flags are passed as 0 because the comparison folds case anyway.
  bool named(const std::wstring& n) const {
    return (!long_name.empty() && same_name(long_name, n)) || same_name(short_text(name, 0), n);
  }
  bool folder() const { return attributes & attr_directory; }
};

// A folder held whole in memory. bytes mirrors the slots on the volume and chain gives their
// clusters in order, so both must grow together. entries is a snapshot taken by parse; later slot
// writes do not refresh it.
struct folder {
  std::uint32_t cluster = 0;  // 0: the root (the fixed root of FAT12/16)
  std::vector<std::uint32_t> chain;
  std::vector<std::uint8_t> bytes;
  std::vector<entry> entries;
  std::vector<std::uint32_t> above;  // the clusters of the folders above it, root first
};

// The pointer leads into f.entries, so it dies when the folder is loaded again or goes away.
const entry* find_in(const folder& f, const std::wstring& name) {
  for (const auto& e : f.entries)
    if (e.named(name)) return &e;
  return nullptr;
}

// The limit counts UTF-16 units, as the slots store them. 255 units need 20 long-name slots, the
// highest number parse accepts. Control characters, the null included, are refused before the
// search in the list, where a null would match the terminator.
bool valid_long_name(const std::wstring& name) {
  if (name.empty() || name == L"." || name == L".." || utf16_length(name) > 255) return false;
  for (wchar_t c : name)
    if (c < 0x20 || std::wcschr(L"\\/:*?\"<>|", c)) return false;
  return true;
}

// Lower-case letters are refused: callers raise the case first. The lower bound of 0x20 keeps out
// the space and the null, which wcschr would otherwise find at the end of its list.
bool short_character(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || (c < 0x80 && c > 0x20 && std::wcschr(L"!#$%&'()-@^_`{}~", c));
}

// A name that is an 8.3 name as it stands (each part in one case): its
// short name and case flags, and no long name is needed.
bool as_short_name(const std::wstring& name, short_name& out, std::uint8_t& case_flags) {
  auto dot = name.find(L'.');
  std::wstring base = name.substr(0, dot), extension = dot == std::wstring::npos ? L"" : name.substr(dot + 1);
  // A second dot, an empty base and a trailing dot cannot be told from the padded 11 bytes, so
  // such names need a long name. "a.b.c" and "name." both fail here.
  if (base.empty() || base.size() > 8 || extension.size() > 3 || extension.find(L'.') != std::wstring::npos ||
      (dot != std::wstring::npos && extension.empty()))
    return false;
  case_flags = 0;
  // Stores one part in upper case and notes which cases it saw. "readme.txt" becomes README and
  // TXT with both lower flags (0x18); "Readme.txt" mixes cases in one part, which a single flag
  // cannot express, so it gets a long name.
  auto take = [&](const std::wstring& part, int at, std::uint8_t lower_flag) {
    bool upper = false, lower = false;
    for (std::size_t i = 0; i < part.size(); ++i) {
      wchar_t c = part[i];
      if (c >= L'a' && c <= L'z') lower = true, c = static_cast<wchar_t>(c - L'a' + L'A');
      else if (c >= L'A' && c <= L'Z') upper = true;
      if (!short_character(c)) return false;
      out[at + i] = static_cast<std::uint8_t>(c);
    }
    if (upper && lower) return false;
    if (lower) case_flags |= lower_flag;
    return true;
  };
  out.fill(' ');
  return take(base, 0, lower_base) && take(extension, 8, lower_extension) && out[0] != 0xE5;
}

// A short name for a long one: "BASIS~N.EXT", unique in the folder.
short_name generated_short_name(const std::wstring& name, const folder& f) {
  // Spaces and dots vanish, and anything else a short name cannot hold, all non-ASCII characters
  // included, becomes an underscore.
  auto clean = [](const std::wstring& part) {
    std::string s;
    for (wchar_t c : part) {
      if (c == L' ' || c == L'.') continue;
      wchar_t u = c < 0x80 ? static_cast<wchar_t>(std::towupper(c)) : L'_';
      s += short_character(u) ? static_cast<char>(u) : '_';
    }
    return s;
  };
  // The last dot splits the name, but a leading one does not: ".profile" has the base PROFILE and
  // no extension.
  auto dot = name.find_last_of(L'.');
  std::string base = clean(dot == std::wstring::npos || dot == 0 ? name : name.substr(0, dot));
  std::string extension = dot == std::wstring::npos || dot == 0 ? "" : clean(name.substr(dot + 1)).substr(0, 3);
  // A name made of nothing but dots and spaces is cleaned down to nothing, yet the base must hold
  // something.
  if (base.empty()) base = "_";
  std::set<short_name> taken;
  for (const auto& e : f.entries) taken.insert(e.name);
  short_name out{};
  // The base is cut so that it and the tail fit in 8 bytes. "My report.final.docx" gives MYREPO~1
  // with DOC; at n = 10 the tail is a character longer and the base shrinks to MYREP~10.
  // Uniqueness is checked on the raw 11 bytes against the folder's parsed entries.
  for (unsigned n = 1;; ++n) {
    std::string tail = "~" + std::to_string(n);
    std::string b = base.substr(0, std::min<std::size_t>(base.size(), 8 - tail.size())) + tail;
    out.fill(' ');
    std::memcpy(out.data(), b.data(), b.size());
    std::memcpy(out.data() + 8, extension.data(), extension.size());
    if (!taken.count(out)) return out;
  }
}

// The slots of a new name: its long-name entries (none for a plain 8.3
// name), then the short entry with the fields of template_entry from
// byte 12 on.
std::vector<std::uint8_t> name_slots(const std::wstring& name, const folder& f, const std::uint8_t* template_entry) {
  short_name sn{};
  std::uint8_t case_flags = 0;
  std::vector<std::uint8_t> out;
  bool plain = as_short_name(name, sn, case_flags);
  if (!plain) {
    sn = generated_short_name(name, f);
    std::u16string units = wide_to_utf16(name);
    // Rounded up at 13 units a slot: 13 units take one slot, 14 take two.
    std::size_t count = (units.size() + 12) / 13;
    std::uint8_t sum = checksum(sn.data());
    // The pieces are stored last first, and the one met first carries 0x40 besides its number. A
    // name of 15 units gives slot 0x42 with units 13 and 14, then slot 0x01 with units 0 to 12.
    for (std::size_t k = count; k >= 1; --k) {
      std::uint8_t slot[slot_bytes] = {};
      slot[0] = static_cast<std::uint8_t>(k | (k == count ? 0x40 : 0));
      slot[11] = attr_long_name;
      slot[13] = sum;
      for (std::size_t i = 0; i < 13; ++i) {
        std::size_t at = (k - 1) * 13 + i;
        // One zero ends the name and 0xFFFF fills the rest. A name that fills its last slot
        // exactly has no zero at all, which parse allows for.
        std::uint16_t unit = at < units.size() ? units[at] : at == units.size() ? 0x0000 : 0xFFFF;
        put16(slot + long_name_places[i], unit);
      }
      out.insert(out.end(), slot, slot + slot_bytes);
    }
  }
  std::uint8_t slot[slot_bytes] = {};
  // Times, cluster and size come from the template, while the case flags at byte 12 are then
  // overwritten, since they belong to the new name and not to the old one.
  std::memcpy(slot + 12, template_entry + 12, slot_bytes - 12);
  std::memcpy(slot, sn.data(), 11);
  slot[11] = template_entry[11];
  slot[12] = case_flags;
  out.insert(out.end(), slot, slot + slot_bytes);
  return out;
}

// Time and date as FAT keeps them (UTC).
void stamp(std::uint8_t* p, bool creation) {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  gmtime_r(&now, &t);
  // Years count from 1980 while tm_year counts from 1900, hence the 80; months count from 1.
  std::uint32_t date = static_cast<std::uint32_t>(((t.tm_year - 80) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
  // Seconds are kept in steps of two. 13:45:30 packs as 13 * 2048 + 45 * 32 + 15 = 28079 (0x6DAF).
  std::uint32_t time = static_cast<std::uint32_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
  put16(p + 22, time);
  put16(p + 24, date);
  put16(p + 18, date);
  if (creation) {
    p[13] = 0;
    put16(p + 14, time);
    put16(p + 16, date);
  }
}

// Splits at either slash and drops empty parts, so doubled, leading and trailing slashes do no
// harm. An empty result means the root. "." and ".." are not resolved here but kept as ordinary
// parts.
std::vector<std::wstring> components(const std::wstring& path) {
  std::vector<std::wstring> out;
  std::wstring part;
  // The added separator flushes the last part without a second copy of that step after the loop.
  for (wchar_t c : path + L"\\") {
    if (c == L'\\' || c == L'/') {
      if (!part.empty()) out.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  return out;
}

}  // namespace

// The open volume and the work shared by the public methods. Offsets passed to its reads and
// writes count from the start of the volume, not of the backing.
struct fat_volume::state {
  disks::volume_slice slice;
  std::unique_ptr<disks::backing_io> io;
  // A writer's writes go to the volume's journal and reach the volume
  // together when a change is done.
  std::unique_ptr<disks::volume_journal> journal;
  fat_geometry g;
  bool writable = false;
  std::vector<std::uint8_t> table;  // the first allocation table, the part with entries
  // The half-open byte range of table changed since the last write_table; low above high means
  // nothing changed.
  std::size_t dirty_low = SIZE_MAX, dirty_high = 0;
  std::uint64_t root_offset = 0, root_bytes = 0;  // the fixed root of FAT12/16
  std::uint64_t fsinfo_offset = 0;                // 0: none to keep
  // Where the next search for free clusters starts. It is just a hint and may come from the
  // volume, so allocate checks its range before use.
  std::uint32_t next_free = 2;
  // Clusters released minus clusters taken since the summary was last brought up to date.
  long long free_change = 0;

  std::uint64_t cluster_bytes() const { return g.cluster_bytes(); }
  // Data starts with cluster 2, so c must be at least 2; with 4096-byte clusters, cluster 5 lies
  // 12288 bytes after data_offset.
  std::uint64_t cluster_offset(std::uint32_t c) const { return g.data_offset + std::uint64_t{c - 2} * cluster_bytes(); }
  bool valid(std::uint32_t c) const { return c >= 2 && c < g.cluster_count + 2; }
  std::uint32_t end_mark() const {
    return g.type == fat_type::fat12 ? 0xFFF : g.type == fat_type::fat16 ? 0xFFFF : 0x0FFFFFFF;
  }
  // The last eight values of the type's range all end a chain, for example 0xFFF8 to 0xFFFF on
  // FAT16; end_mark is merely the one written here.
  bool is_end(std::uint32_t v) const { return v >= (end_mark() & ~7u); }

  DWORD read_at(std::uint64_t offset, void* buffer, std::size_t size) {
    // The offset is tested first so that the subtraction cannot wrap. Offsets come from numbers on
    // the volume, so one out of range is reported as corruption.
    if (offset > slice.length || size > slice.length - offset) return ERROR_FILE_CORRUPT;
    std::size_t done = 0;
    DWORD e = journal ? journal->read(offset, buffer, size, done) : io->read(slice.offset + offset, buffer, size, done);
    // A short read counts as a failure, so callers may use the whole buffer on success.
    return e ? e : done == size ? ERROR_SUCCESS : ERROR_READ_FAULT;
  }
  DWORD write_at(std::uint64_t offset, const void* buffer, std::size_t size) {
    if (offset > slice.length || size > slice.length - offset) return ERROR_FILE_CORRUPT;
    // There is no direct path to the volume: without a journal a write is refused.
    if (!journal) return ERROR_WRITE_PROTECT;
    return journal->write(offset, buffer, size);
  }
  // The change's writes onto the volume, together; a failed change commits
  // what it wrote too.
  DWORD finish(DWORD result) {
    if (!journal) return result;
    const DWORD committed = journal->commit();
    // The change's own error is the one reported; a commit error shows just when the change itself
    // succeeded.
    return result == ERROR_SUCCESS ? committed : result;
  }

  std::uint32_t get(std::uint32_t c) const {
    switch (g.type) {
      case fat_type::fat12: {
        // Entries are 12 bits wide, so two share three bytes. Entry 4 is the low 12 bits of the
        // word at byte 6, entry 5 the high 12 bits of the word at byte 7.
        std::uint16_t w = le16(&table[c + c / 2]);
        return (c & 1) ? w >> 4 : w & 0xFFF;
      }
      case fat_type::fat16: return le16(&table[2 * std::size_t{c}]);
      default: return le32(&table[4 * std::size_t{c}]) & 0x0FFFFFFF;
    }
  }
  // Changes the copy in memory and widens the dirty range; nothing reaches the journal until
  // write_table. On FAT12 the half byte that belongs to the neighbouring entry is kept.
  void set(std::uint32_t c, std::uint32_t v) {
    std::size_t at = 0, width = 2;
    switch (g.type) {
      case fat_type::fat12:
        at = c + c / 2;
        if (c & 1) {
          table[at] = static_cast<std::uint8_t>((table[at] & 0x0F) | ((v << 4) & 0xF0));
          table[at + 1] = static_cast<std::uint8_t>(v >> 4);
        } else {
          table[at] = static_cast<std::uint8_t>(v);
          table[at + 1] = static_cast<std::uint8_t>((table[at + 1] & 0xF0) | ((v >> 8) & 0x0F));
        }
        break;
      case fat_type::fat16:
        at = 2 * std::size_t{c};
        put16(&table[at], v);
        break;
      default:
        at = 4 * std::size_t{c};
        width = 4;
        // A FAT32 entry uses 28 bits; the top four are kept as they were found.
        put32(&table[at], (le32(&table[at]) & 0xF0000000) | (v & 0x0FFFFFFF));
    }
    dirty_low = std::min(dirty_low, at);
    dirty_high = std::max(dirty_high, at + width);
  }

  // The chain from first: at most limit clusters (more is a fault).
  DWORD follow(std::uint32_t first, std::size_t limit, std::vector<std::uint32_t>& chain) const {
    chain.clear();
    if (first == 0) return ERROR_SUCCESS;
    for (std::uint32_t c = first;;) {
      // This also catches links to 0 or 1, such as a chain that runs into a free cluster.
      if (!valid(c) || chain.size() >= limit) return ERROR_FILE_CORRUPT;
      chain.push_back(c);
      std::uint32_t next = get(c);
      if (is_end(next)) return ERROR_SUCCESS;
      c = next;
    }
  }
  // Rounds up: with 4096-byte clusters, 0 bytes need none, 4096 need one and 4097 need two.
  std::size_t clusters_for(std::uint64_t bytes) const {
    return static_cast<std::size_t>((bytes + cluster_bytes() - 1) / cluster_bytes());
  }

  // count free clusters, linked as one chain in the table held here.
  DWORD allocate(std::size_t count, std::vector<std::uint32_t>& chain) {
    chain.clear();
    const std::uint32_t end = static_cast<std::uint32_t>(g.cluster_count + 2);
    std::uint32_t start = valid(next_free) ? next_free : 2;
    // One lap around the table from the hint, wrapping from the last cluster to 2, so the chain
    // need not run upward. A count of 0 skips the loop and succeeds with an empty chain.
    for (std::uint32_t c = start; chain.size() < count;) {
      if (get(c) == 0) chain.push_back(c);
      if (++c == end) c = 2;
      if (c == start) break;
    }
    // The table is still untouched at this point, so a full volume leaves nothing to undo.
    if (chain.size() < count) {
      chain.clear();
      return ERROR_DISK_FULL;
    }
    // With clusters 7, 8 and 20 found, this links 7 to 8 and 8 to 20 and ends the chain at 20; the
    // next search then starts at 21.
    for (std::size_t i = 0; i < chain.size(); ++i) set(chain[i], i + 1 < chain.size() ? chain[i + 1] : end_mark());
    if (!chain.empty()) next_free = chain.back() + 1 < end ? chain.back() + 1 : 2;
    free_change -= static_cast<long long>(count);
    return ERROR_SUCCESS;
  }
  // Frees the clusters in memory alone; their contents stay as they are. The caller follows with
  // write_table.
  void release(const std::vector<std::uint32_t>& chain) {
    for (std::uint32_t c : chain) set(c, 0);
    free_change += static_cast<long long>(chain.size());
  }

  // The changed part of the table to every copy, and FAT32's summary.
  DWORD write_table() {
    // Never past one table into the next.
    const std::size_t high = static_cast<std::size_t>(std::min<std::uint64_t>(dirty_high, g.fat_bytes));
    if (dirty_low < high) {
      // The same bytes go to each copy of the table, so the copies agree over the range written.
      for (std::uint32_t k = 0; k < g.fat_count; ++k)
        if (DWORD e = write_at(g.fat_offset + k * g.fat_bytes + dirty_low, &table[dirty_low], high - dirty_low))
          return e;
    }
    // Reached just when all copies were written; after an error the range stays dirty.
    dirty_low = SIZE_MAX;
    dirty_high = 0;
    if (fsinfo_offset && free_change != 0) {
      std::uint8_t summary[8];
      if (DWORD e = read_at(fsinfo_offset + 488, summary, sizeof summary)) return e;
      std::uint32_t free = le32(summary);
      // The free count is a stored total that is adjusted, not recounted. 0xFFFFFFFF means that it
      // is not known and must stay so.
      if (free != 0xFFFFFFFF) put32(summary, static_cast<std::uint32_t>(static_cast<long long>(free) + free_change));
      put32(summary + 4, next_free);
      if (DWORD e = write_at(fsinfo_offset + 488, summary, sizeof summary)) return e;
    }
    free_change = 0;
    return ERROR_SUCCESS;
  }

  // On FAT12/16 the root lies outside the clusters: it has no chain and a set size. On FAT32
  // cluster 0 still names the root here, but load reads it as a chain from root_cluster.
  bool fixed_root(const folder& f) const { return f.cluster == 0 && g.type != fat_type::fat32; }

  // Fills everything but above, which is the caller's to keep. Reloading a folder clears its
  // entries, so pointers into them must not be used afterwards.
  DWORD load(std::uint32_t cluster, folder& f) {
    f.cluster = cluster;
    f.entries.clear();
    if (fixed_root(f)) {
      f.chain.clear();
      f.bytes.resize(static_cast<std::size_t>(root_bytes));
      if (DWORD e = read_at(root_offset, f.bytes.data(), f.bytes.size())) return e;
    } else {
      std::uint32_t first = cluster ? cluster : g.root_cluster;
      // The limit is the number of clusters in the largest folder, 65536 * 32 = 2097152 bytes, so
      // a damaged chain cannot make this read without end.
      if (DWORD e = follow(first, clusters_for(max_folder_bytes), f.chain)) return e;
      if (f.chain.empty()) return ERROR_FILE_CORRUPT;
      f.bytes.resize(f.chain.size() * cluster_bytes());
      for (std::size_t i = 0; i < f.chain.size(); ++i)
        if (DWORD e = read_at(cluster_offset(f.chain[i]), &f.bytes[i * cluster_bytes()], cluster_bytes())) return e;
    }
    parse(f);
    return ERROR_SUCCESS;
  }

  // Gathers long-name slots until a short entry closes them. The long name is taken only if the
  // pieces are complete, in order and carry the checksum of that short entry; otherwise the entry
  // is known by its short name, and stray pieces are ignored.
  void parse(folder& f) const {
    std::u16string units;
    std::size_t expected = 0, first = 0;
    std::uint8_t sum = 0;
    bool in_name = false;
    for (std::size_t i = 0; (i + 1) * slot_bytes <= f.bytes.size(); ++i) {
      const std::uint8_t* p = &f.bytes[i * slot_bytes];
      // A first byte of 0 says that no later slot is in use.
      if (p[0] == 0x00) break;
      if (p[0] == 0xE5) {
        in_name = false;
        continue;
      }
      if ((p[11] & 0x3F) == attr_long_name) {
        std::size_t ordinal = p[0] & 0x1F;
        // The 0x40 mark starts a name and gives its number of pieces, so room for 13 units a piece
        // is made at once; the pieces that follow must count down to 1.
        if (p[0] & 0x40) {
          in_name = ordinal >= 1 && ordinal <= 20;
          units.assign(ordinal * 13, u'\0');
          expected = ordinal;
          sum = p[13];
          first = i;
        } else if (!in_name || ordinal != expected || p[13] != sum) {
          in_name = false;
        }
        if (in_name) {
          for (std::size_t k = 0; k < 13; ++k)
            units[(ordinal - 1) * 13 + k] = static_cast<char16_t>(le16(p + long_name_places[k]));
          expected = ordinal - 1;
        }
        continue;
      }
      if (p[11] & attr_volume) {
        in_name = false;
        continue;
      }
      entry e;
      std::memcpy(e.name.data(), p, 11);
      e.attributes = p[11];
      e.case_flags = p[12];
      // The high half of the cluster number is used on FAT32 alone; on the other types those bytes
      // are not part of it.
      e.cluster = le16(p + 26) | (g.type == fat_type::fat32 ? std::uint32_t{le16(p + 20)} << 16 : 0);
      e.size = le32(p + 28);
      e.slot = e.first_slot = i;
      if (in_name && expected == 0 && checksum(p) == sum) {
        // Without a zero, find gives npos and the whole buffer is the name, as when the length is
        // a multiple of 13.
        std::size_t end = units.find(u'\0');
        e.long_name = utf16_to_wide(units.substr(0, end));
        e.first_slot = first;
      }
      in_name = false;
      // The two dot entries are left out, so lists do not show them and gather does not climb back
      // up through them.
      if (p[0] == '.' && (p[1] == ' ' || (p[1] == '.' && p[2] == ' '))) continue;  // "." and ".."
      f.entries.push_back(std::move(e));
    }
  }

  // Neighbouring slots may lie far apart on the volume, because a chain's clusters need not
  // adjoin. Slot 130 with 4096-byte clusters is byte 4160, so it lies 64 bytes into the second
  // cluster of the chain.
  std::uint64_t slot_offset(const folder& f, std::size_t slot) const {
    std::uint64_t at = std::uint64_t{slot} * slot_bytes;
    if (fixed_root(f)) return root_offset + at;
    return cluster_offset(f.chain[at / cluster_bytes()]) + at % cluster_bytes();
  }
  // Slots of a folder written from bytes, cluster by cluster.
  DWORD write_slots(folder& f, std::size_t first, const std::uint8_t* bytes, std::size_t count) {
    // The copy in memory changes along with the volume, so a later step on the same folder sees
    // the new slots. The range must already lie inside f.bytes.
    std::memcpy(&f.bytes[first * slot_bytes], bytes, count * slot_bytes);
    // Joins slots that also adjoin on the volume into one write and starts a new one where the
    // chain jumps.
    for (std::size_t i = 0; i < count;) {
      std::size_t n = 1;
      while (i + n < count && slot_offset(f, first + i + n) == slot_offset(f, first + i) + n * slot_bytes) ++n;
      if (DWORD e = write_at(slot_offset(f, first + i), bytes + i * slot_bytes, n * slot_bytes)) return e;
      i += n;
    }
    return ERROR_SUCCESS;
  }
  // Marks the short entry and its long-name slots by their first byte; the remaining bytes and the
  // file's clusters are left alone.
  DWORD mark_deleted(folder& f, const entry& e) {
    std::vector<std::uint8_t> slots(&f.bytes[e.first_slot * slot_bytes], &f.bytes[(e.slot + 1) * slot_bytes]);
    for (std::size_t i = 0; i < slots.size(); i += slot_bytes) slots[i] = 0xE5;
    return write_slots(f, e.first_slot, slots.data(), slots.size() / slot_bytes);
  }

  // count free slots in a row, the folder grown by a zeroed cluster when
  // it has none (the fixed root cannot grow).
  DWORD free_slots(folder& f, std::size_t count, std::size_t& first) {
    // Each pass searches from the start again, so a run may begin in the tail of the old last
    // cluster and go on in the added one. A longest name takes 21 slots while a 512-byte cluster
    // holds 16, so more than one pass may add a cluster.
    while (true) {
      std::size_t run = 0;
      for (std::size_t i = 0; (i + 1) * slot_bytes <= f.bytes.size(); ++i) {
        std::uint8_t b = f.bytes[i * slot_bytes];
        run = b == 0x00 || b == 0xE5 ? run + 1 : 0;
        if (run == count) {
          first = i + 1 - count;
          return ERROR_SUCCESS;
        }
      }
      if (fixed_root(f) || f.bytes.size() + cluster_bytes() > max_folder_bytes) return ERROR_DISK_FULL;
      std::vector<std::uint32_t> added;
      if (DWORD e = allocate(1, added)) return e;
      // Zeroed before it is linked: zero slots read as the end of the folder, while old contents
      // would read as names.
      std::vector<std::uint8_t> zero(cluster_bytes(), 0);
      if (DWORD e = write_at(cluster_offset(added[0]), zero.data(), zero.size())) return e;
      set(f.chain.back(), added[0]);
      f.chain.push_back(added[0]);
      f.bytes.insert(f.bytes.end(), zero.begin(), zero.end());
    }
  }
  // Growing the folder changes the table in memory, so the caller must still call write_table.
  DWORD add_name(folder& f, const std::wstring& name, const std::uint8_t* template_entry) {
    if (!valid_long_name(name)) return ERROR_INVALID_NAME;
    auto slots = name_slots(name, f, template_entry);
    std::size_t first = 0;
    if (DWORD e = free_slots(f, slots.size() / slot_bytes, first)) return e;
    return write_slots(f, first, slots.data(), slots.size() / slot_bytes);
  }

  // A path's folder and its entry there (null when the leaf is missing).
  // ERROR_PATH_NOT_FOUND when a folder on the way is not there.
  DWORD locate(const std::wstring& path, folder& parent, const entry*& found, std::wstring& leaf) {
    // An empty path succeeds with the root loaded, found null and leaf empty; callers tell the
    // root by the empty leaf. found points into parent.entries, so it is good for as long as
    // parent is kept and not loaded again.
    auto parts = components(path);
    found = nullptr;
    if (DWORD e = load(0, parent)) return e;
    parent.above.clear();
    if (parts.empty()) return ERROR_SUCCESS;
    leaf = parts.back();
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      const entry* step = find_in(parent, parts[i]);
      if (!step || !step->folder()) return ERROR_PATH_NOT_FOUND;
      auto above = parent.above;
      above.push_back(parent.cluster);
      // Copied out because load clears the entries that step points into.
      std::uint32_t next = step->cluster;
      // A folder that leads back to one above it would make a loop. Cluster 0 is caught too, since
      // the root is always first in above.
      if (std::find(above.begin(), above.end(), next) != above.end()) return ERROR_FILE_CORRUPT;
      if (DWORD e = load(next, parent)) return e;
      parent.above = std::move(above);
    }
    found = find_in(parent, leaf);
    return ERROR_SUCCESS;
  }

  // Every cluster of an entry and, for a folder, of all below it.
  DWORD gather(const entry& e, std::vector<std::uint32_t>& clusters, std::set<std::uint32_t>& seen) {
    std::vector<std::uint32_t> chain;
    if (!e.folder()) {
      if (DWORD r = follow(e.cluster, clusters_for(e.size), chain)) return r;
      // A chain shorter than the size calls for is a fault; a longer one was already refused by
      // follow.
      if (chain.size() != clusters_for(e.size)) return ERROR_FILE_CORRUPT;
      clusters.insert(clusters.end(), chain.begin(), chain.end());
      return ERROR_SUCCESS;
    }
    // No subfolder may start at cluster 0, which load would take for the root, and meeting a
    // folder twice means a loop or a shared folder.
    if (e.cluster == 0 || !seen.insert(e.cluster).second) return ERROR_FILE_CORRUPT;
    folder inside;
    if (DWORD r = load(e.cluster, inside)) return r;
    for (const auto& child : inside.entries)
      if (DWORD r = gather(child, clusters, seen)) return r;
    clusters.insert(clusters.end(), inside.chain.begin(), inside.chain.end());
    return ERROR_SUCCESS;
  }
};

fat_volume::fat_volume(std::unique_ptr<state> s) : s_(std::move(s)) {}
fat_volume::~fat_volume() = default;

// Returns null with error set on failure. The journal must be opened before the first read_at, so
// that the boot sector and the table are also read through it.
std::unique_ptr<fat_volume> fat_volume::open(const disks::volume_slice& slice, bool writable, DWORD& error) {
  auto s = std::make_unique<state>();
  s->slice = slice;
  s->writable = writable;
  s->io = disks::backing_io::open(slice.backing, slice.format, writable, error);
  if (!s->io) return nullptr;
  // Readers read what a killed writer left closed in the journal through.
  s->journal = disks::volume_journal::open(slice, *s->io, writable, error);
  if (!s->journal) return nullptr;
  std::uint8_t boot[512] = {};
  auto& g = s->g;
  if (s->read_at(0, boot, sizeof boot) || !disks::read_fat_geometry(boot, sizeof boot, slice.length, g) ||
      g.type == fat_type::exfat || (g.type == fat_type::fat32 && !s->valid(g.root_cluster))) {
    error = disks::ERROR_UNRECOGNIZED_VOLUME;
    return nullptr;
  }
  // Bytes that entries 0 to cluster_count + 1 take up; for FAT12, 100 clusters give 102 * 3 / 2 +
  // 1 = 154.
  std::uint64_t used = g.type == fat_type::fat12   ? (g.cluster_count + 2) * 3 / 2 + 1
                       : g.type == fat_type::fat16 ? (g.cluster_count + 2) * 2
                                                   : (g.cluster_count + 2) * 4;
  // The two spare bytes keep the two-byte reads of the last FAT12 entry inside the vector.
  s->table.assign(static_cast<std::size_t>(used) + 2, 0);
  if ((error = s->read_at(g.fat_offset, s->table.data(), static_cast<std::size_t>(std::min(used, g.fat_bytes)))))
    return nullptr;
  // The fixed root lies between the last table copy and the data area.
  s->root_offset = g.fat_offset + g.fat_count * g.fat_bytes;
  s->root_bytes = g.data_offset - s->root_offset;
  if (g.type == fat_type::fat32) {
    std::uint8_t info[512];
    std::uint64_t at = std::uint64_t{le16(boot + 48)} * g.bytes_per_sector;
    // The summary is used only when its sector number is a real one and both marks match;
    // otherwise fsinfo_offset stays 0 and write_table leaves the summary alone.
    if (le16(boot + 48) != 0 && le16(boot + 48) != 0xFFFF && s->read_at(at, info, sizeof info) == 0 &&
        le32(info) == 0x41615252 && le32(info + 484) == 0x61417272) {
      s->fsinfo_offset = at;
      s->next_free = le32(info + 492);
    }
  }
  error = ERROR_SUCCESS;
  return std::unique_ptr<fat_volume>(new fat_volume(std::move(s)));
}

DWORD fat_volume::status(const std::wstring& path, file_status& out) {
  folder parent;
  const entry* e = nullptr;
  std::wstring leaf;
  if (DWORD r = s_->locate(path, parent, e, leaf)) return r;
  // The root has no entry of its own, so its status is made up here, with an empty name.
  if (leaf.empty()) {
    out = {file_attribute::directory, 0, L""};
    return ERROR_SUCCESS;
  }
  if (!e) return ERROR_FILE_NOT_FOUND;
  out.attributes = e->attributes & (settable_attributes | attr_directory);
  // No bits at all is shown as the separate value normal.
  if (!out.attributes) out.attributes = file_attribute::normal;
  out.size = e->folder() ? 0 : e->size;
  out.name = e->shown();
  return ERROR_SUCCESS;
}

DWORD fat_volume::list(const std::wstring& path, std::vector<file_status>& entries) {
  folder parent;
  const entry* e = nullptr;
  std::wstring leaf;
  if (DWORD r = s_->locate(path, parent, e, leaf)) return r;
  folder inside;
  if (!leaf.empty()) {
    if (!e) return ERROR_PATH_NOT_FOUND;
    if (!e->folder()) return ERROR_DIRECTORY;
    // Loading cluster 0 would list the root under this folder's name.
    if (e->cluster == 0) return ERROR_FILE_CORRUPT;
    if (DWORD r = s_->load(e->cluster, inside)) return r;
  }
  const folder& f = leaf.empty() ? parent : inside;
  entries.clear();
  for (const auto& i : f.entries) {
    DWORD attributes = i.attributes & (settable_attributes | attr_directory);
    entries.push_back({attributes ? attributes : file_attribute::normal, i.folder() ? 0 : i.size, i.shown()});
  }
  return ERROR_SUCCESS;
}

DWORD fat_volume::read(const std::wstring& path, std::string& bytes, std::uint64_t max_bytes) {
  // Cleared first, so an early return never leaves old contents with the caller.
  bytes.clear();
  folder parent;
  const entry* e = nullptr;
  std::wstring leaf;
  if (DWORD r = s_->locate(path, parent, e, leaf)) return r;
  if (leaf.empty() || (e && e->folder())) return ERROR_ACCESS_DENIED;
  if (!e) return ERROR_FILE_NOT_FOUND;
  if (e->size > max_bytes) return ERROR_FILE_TOO_LARGE;
  std::vector<std::uint32_t> chain;
  std::size_t need = s_->clusters_for(e->size);
  if (DWORD r = s_->follow(e->cluster, need, chain)) return r;
  // An empty file has to have cluster 0: its need is 0, and follow refuses any other start.
  if (chain.size() != need) return ERROR_FILE_CORRUPT;
  bytes.resize(e->size);
  const std::uint64_t cb = s_->cluster_bytes();
  // Reads adjoining clusters in one go and cuts the last piece to the file's size. For 10000 bytes
  // in clusters 5, 6 and 9 of 4096 bytes, the first read takes 8192 bytes and the second 1808.
  for (std::size_t i = 0; i < chain.size();) {
    std::size_t n = 1;
    while (i + n < chain.size() && chain[i + n] == chain[i] + n) ++n;
    std::uint64_t from = i * cb, length = std::min<std::uint64_t>(n * cb, e->size - from);
    if (DWORD r = s_->read_at(s_->cluster_offset(chain[i]), &bytes[from], static_cast<std::size_t>(length))) {
      bytes.clear();
      return r;
    }
    i += n;
  }
  return ERROR_SUCCESS;
}

DWORD fat_volume::replace_now(const std::wstring& path, const std::string& bytes) {
  if (!s_->writable) return ERROR_WRITE_PROTECT;
  // The size field of an entry has 32 bits.
  if (bytes.size() > 0xFFFFFFFFull) return ERROR_FILE_TOO_LARGE;
  folder parent;
  const entry* e = nullptr;
  std::wstring leaf;
  if (DWORD r = s_->locate(path, parent, e, leaf)) return r;
  if (leaf.empty() || (e && e->folder())) return ERROR_ACCESS_DENIED;
  std::vector<std::uint32_t> old_chain, chain;
  if (e && s_->follow(e->cluster, s_->clusters_for(e->size), old_chain)) old_chain.clear();  // a bad chain stays as it is
  // The old chain is still held, so the volume needs room for the old and the new contents at
  // once.
  if (DWORD r = s_->allocate(s_->clusters_for(bytes.size()), chain)) return r;
  // The data and the new chain first.
  const std::uint64_t cb = s_->cluster_bytes();
  for (std::size_t i = 0; i < chain.size();) {
    std::size_t n = 1;
    while (i + n < chain.size() && chain[i + n] == chain[i] + n) ++n;
    std::uint64_t from = i * cb, length = std::min<std::uint64_t>(n * cb, bytes.size() - from);
    if (DWORD r = s_->write_at(s_->cluster_offset(chain[i]), bytes.data() + from, static_cast<std::size_t>(length)))
      return r;
    i += n;
  }
  std::uint8_t fields[slot_bytes] = {};
  // An empty file has no chain, and its entry says cluster 0.
  std::uint32_t first = chain.empty() ? 0 : chain.front();
  fields[11] = attr_archive;
  put16(fields + 20, s_->g.type == fat_type::fat32 ? first >> 16 : 0);
  put16(fields + 26, first);
  put32(fields + 28, static_cast<std::uint32_t>(bytes.size()));
  stamp(fields, !e);
  if (!e) {
    // A new name: its slots are found (the folder may grow) before the table goes out.
    if (!valid_long_name(leaf)) return ERROR_INVALID_NAME;
    auto slots = name_slots(leaf, parent, fields);
    std::size_t at = 0;
    if (DWORD r = s_->free_slots(parent, slots.size() / slot_bytes, at)) return r;
    if (DWORD r = s_->write_table()) return r;
    if (DWORD r = s_->io->flush()) return r;
    return s_->write_slots(parent, at, slots.data(), slots.size() / slot_bytes);
  }
  if (DWORD r = s_->write_table()) return r;
  if (DWORD r = s_->io->flush()) return r;
  // The one entry switches to the new chain; then the old chain goes.
  std::uint8_t slot[slot_bytes];
  std::memcpy(slot, &parent.bytes[e->slot * slot_bytes], slot_bytes);
  std::memcpy(slot + 11, fields + 11, 1);
  // Bytes 18 to 31 hold the access date, the write time, both halves of the cluster and the size.
  // Bytes 12 to 17, the case flags and the creation time, stay as they were, and so does the name.
  std::memcpy(slot + 18, fields + 18, 14);
  if (DWORD r = s_->write_slots(parent, e->slot, slot, 1)) return r;
  // Released after the entry has left it; freed earlier, the entry would for a while name free
  // clusters.
  s_->release(old_chain);
  return s_->write_table();
}

DWORD fat_volume::rename_now(const std::wstring& from, const std::wstring& to) {
  if (!s_->writable) return ERROR_WRITE_PROTECT;
  folder a, b;
  const entry *source = nullptr, *target = nullptr;
  std::wstring leaf_a, leaf_b;
  if (DWORD r = s_->locate(from, a, source, leaf_a)) return r;
  if (leaf_a.empty()) return ERROR_ACCESS_DENIED;
  if (!source) return ERROR_FILE_NOT_FOUND;
  if (DWORD r = s_->locate(to, b, target, leaf_b)) return r;
  if (leaf_b.empty()) return ERROR_ACCESS_DENIED;
  // A copy, because the steps below need it apart from the folder it was found in.
  const entry moving = *source;
  // When both names are in one folder it has been loaded twice. All edits then go to b alone, so
  // that adding the new name and deleting the old one work on the same bytes and chain.
  const bool one_folder = a.cluster == b.cluster;
  folder& to_folder = b;
  folder& from_folder = one_folder ? b : a;
  // A folder does not go below itself.
  if (moving.folder() && (b.cluster == moving.cluster ||
                          std::find(b.above.begin(), b.above.end(), moving.cluster) != b.above.end()))
    return ERROR_ACCESS_DENIED;
  std::uint8_t fields[slot_bytes];
  std::memcpy(fields, &from_folder.bytes[moving.slot * slot_bytes], slot_bytes);
  // The target is the moved entry itself, found under another spelling, such as "a.txt" to
  // "A.TXT". If the shown name already matches there is nothing to do; otherwise it is renamed
  // like any other, not replaced by itself.
  if (target && one_folder && target->slot == moving.slot) {
    if (target->shown() == leaf_b) return ERROR_SUCCESS;
    target = nullptr;  // a new spelling of the same name
  }
  if (target) {
    // Only a file may take the place of a file.
    if (target->folder() || moving.folder()) return ERROR_ACCESS_DENIED;
    const entry replaced = *target;
    std::vector<std::uint32_t> old_chain;
    if (s_->follow(replaced.cluster, s_->clusters_for(replaced.size), old_chain)) old_chain.clear();
    // The replaced file's entry takes the moving one's data, then the moving name goes.
    std::uint8_t slot[slot_bytes];
    std::memcpy(slot, &to_folder.bytes[replaced.slot * slot_bytes], slot_bytes);
    std::memcpy(slot + 11, fields + 11, 1);
    // Skips byte 12, so the replaced entry keeps its case flags along with its short name. Since
    // that name is unchanged, the checksum in its long-name slots still holds.
    std::memcpy(slot + 13, fields + 13, slot_bytes - 13);
    if (DWORD r = s_->write_slots(to_folder, replaced.slot, slot, 1)) return r;
    if (DWORD r = s_->mark_deleted(from_folder, moving)) return r;
    s_->release(old_chain);
    return s_->write_table();
  }
  if (DWORD r = s_->add_name(to_folder, leaf_b, fields)) return r;
  // Adding the name may have grown the folder, and that link must be in the table before the old
  // name goes.
  if (DWORD r = s_->write_table()) return r;
  if (DWORD r = s_->mark_deleted(from_folder, moving)) return r;
  if (moving.folder() && !one_folder) {
    // Its ".." names the new parent (0 for the root).
    folder inside;
    if (DWORD r = s_->load(moving.cluster, inside)) return r;
    // The ".." entry belongs in slot 1, where create_folder_now puts it; a folder without one
    // there is left as it is.
    if (inside.bytes.size() >= 2 * slot_bytes && std::memcmp(&inside.bytes[slot_bytes], "..         ", 11) == 0) {
      std::uint8_t dots[slot_bytes];
      std::memcpy(dots, &inside.bytes[slot_bytes], slot_bytes);
      std::uint32_t parent = b.cluster == s_->g.root_cluster ? 0 : b.cluster;
      put16(dots + 20, s_->g.type == fat_type::fat32 ? parent >> 16 : 0);
      put16(dots + 26, parent);
      if (DWORD r = s_->write_slots(inside, 1, dots, 1)) return r;
    }
  }
  return ERROR_SUCCESS;
}

DWORD fat_volume::remove_tree_now(const std::wstring& path) {
  if (!s_->writable) return ERROR_WRITE_PROTECT;
  folder parent;
  const entry* e = nullptr;
  std::wstring leaf;
  if (DWORD r = s_->locate(path, parent, e, leaf)) return r;
  if (leaf.empty()) return ERROR_ACCESS_DENIED;
  if (!e) return ERROR_FILE_NOT_FOUND;
  std::vector<std::uint32_t> clusters;
  // Starting with the folders above and the parent itself makes gather refuse a tree that leads
  // back up, which would otherwise free clusters still in use outside it.
  std::set<std::uint32_t> seen(parent.above.begin(), parent.above.end());
  seen.insert(parent.cluster);
  if (DWORD r = s_->gather(*e, clusters, seen)) return r;
  // The name goes first: a process killed after it leaves clusters no file holds, never a name over free clusters.
  if (DWORD r = s_->mark_deleted(parent, *e)) return r;
  s_->release(clusters);
  return s_->write_table();
}

DWORD fat_volume::create_folder_now(const std::wstring& path) {
  if (!s_->writable) return ERROR_WRITE_PROTECT;
  folder parent;
  const entry* e = nullptr;
  std::wstring leaf;
  if (DWORD r = s_->locate(path, parent, e, leaf)) return r;
  if (leaf.empty() || e) return ERROR_ALREADY_EXISTS;
  if (!valid_long_name(leaf)) return ERROR_INVALID_NAME;
  std::vector<std::uint32_t> chain;
  if (DWORD r = s_->allocate(1, chain)) return r;
  const std::uint32_t own = chain.front();
  // A folder directly under the root has 0 in its "..", even on FAT32, where the root does have a
  // cluster.
  const std::uint32_t above = parent.cluster == s_->g.root_cluster ? 0 : parent.cluster;  // 0: the root
  auto place = [&](std::uint8_t* p, std::uint32_t cluster) {
    p[11] = attr_directory;
    put16(p + 20, s_->g.type == fat_type::fat32 ? cluster >> 16 : 0);
    put16(p + 26, cluster);
    stamp(p, true);
  };
  // The whole cluster is written, so the slots after the two dot entries are zero and end the
  // folder.
  std::vector<std::uint8_t> inside(static_cast<std::size_t>(s_->cluster_bytes()), 0);
  std::memcpy(inside.data(), ".          ", 11);
  place(inside.data(), own);
  std::memcpy(inside.data() + slot_bytes, "..         ", 11);
  place(inside.data() + slot_bytes, above);
  if (DWORD r = s_->write_at(s_->cluster_offset(own), inside.data(), inside.size())) return r;
  std::uint8_t fields[slot_bytes] = {};
  // The size field stays 0, as it does for the dot entries; a folder's length comes from its
  // chain.
  place(fields, own);
  auto slots = name_slots(leaf, parent, fields);
  std::size_t at = 0;
  if (DWORD r = s_->free_slots(parent, slots.size() / slot_bytes, at)) return r;
  if (DWORD r = s_->write_table()) return r;
  if (DWORD r = s_->io->flush()) return r;
  return s_->write_slots(parent, at, slots.data(), slots.size() / slot_bytes);
}

DWORD fat_volume::set_attributes_now(const std::wstring& path, DWORD attributes) {
  if (!s_->writable) return ERROR_WRITE_PROTECT;
  folder parent;
  const entry* e = nullptr;
  std::wstring leaf;
  if (DWORD r = s_->locate(path, parent, e, leaf)) return r;
  if (leaf.empty()) return ERROR_ACCESS_DENIED;
  if (!e) return ERROR_FILE_NOT_FOUND;
  std::uint8_t slot[slot_bytes];
  std::memcpy(slot, &parent.bytes[e->slot * slot_bytes], slot_bytes);
  // The folder and volume bits come from the slot and the rest from the caller. Bits outside the
  // settable ones are ignored, so the value normal (0x80) clears all four.
  slot[11] = static_cast<std::uint8_t>((slot[11] & (attr_directory | attr_volume)) | (attributes & settable_attributes));
  return s_->write_slots(parent, e->slot, slot, 1);
}

// The steps sit in a separate method so that its many early returns all pass through finish; a
// direct call to a _now method would leave its writes uncommitted.
DWORD fat_volume::replace(const std::wstring& path, const std::string& bytes) {
  return s_->finish(replace_now(path, bytes));
}
DWORD fat_volume::rename(const std::wstring& from, const std::wstring& to) { return s_->finish(rename_now(from, to)); }
DWORD fat_volume::remove_tree(const std::wstring& path) { return s_->finish(remove_tree_now(path)); }
DWORD fat_volume::create_folder(const std::wstring& path) { return s_->finish(create_folder_now(path)); }
DWORD fat_volume::set_attributes(const std::wstring& path, DWORD attributes) {
  return s_->finish(set_attributes_now(path, attributes));
}

}  // namespace platform::files
