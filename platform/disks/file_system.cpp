/*
 * Works out from a volume's raw bytes which file system it holds, with its label, serial number,
 * total and free bytes. probe_file_system reads the first 512 bytes, picks NTFS or exFAT by the
 * marker at byte 3 and tries FAT for the rest. Each probe derives the cluster layout from that
 * boot sector, then counts free clusters in the on-disk map: zero entries in a FAT, clear bits
 * through clear_bits for the other two. Reads go through volume, which checks ranges against the
 * volume's length and hands large maps on in chunks.
 */
#include "platform/disks/file_system.hpp"

#include "platform/disks/disk_bytes.hpp"

#include <algorithm>
#include <bit>
#include <functional>
#include <cstring>
#include <vector>

#include "platform/utf.hpp"

namespace platform::disks {

namespace {


constexpr std::uint32_t FILE_CASE_SENSITIVE_SEARCH = 0x1, FILE_CASE_PRESERVED_NAMES = 0x2,
                        FILE_UNICODE_ON_DISK = 0x4, FILE_PERSISTENT_ACLS = 0x8;
// Single records (boot sectors, MFT records, directories) are read whole up
// to this size; allocation tables and bitmaps are read in chunks.
constexpr std::uint64_t max_record_bytes = 16u << 20;
// A multiple of 8, so only the last chunk can end inside a 64-bit word or a 4-byte FAT entry.
constexpr std::size_t chunk_bytes = 1u << 20;

using chunk_sink = std::function<void(const std::uint8_t*, std::size_t)>;

class volume {
 public:
  volume(const volume_reader& read, std::uint64_t length) : read_(read), length_(length) {}
  std::uint64_t length() const { return length_; }
  bool read(std::uint64_t offset, std::size_t size, std::vector<std::uint8_t>& out) const {
    // offset is compared first, so length_ - offset cannot wrap below zero; offset + size is not
    // formed, as it could overflow.
    if (offset > length_ || size > length_ - offset || size > max_record_bytes) return false;
    out.assign(size, 0);
    return size == 0 || read_(offset, out.data(), size);
  }
  // Reads a range in chunks, handing each to the sink in order.
  bool read_chunks(std::uint64_t offset, std::uint64_t size, const chunk_sink& sink) const {
    if (offset > length_ || size > length_ - offset) return false;
    std::vector<std::uint8_t> chunk;
    while (size > 0) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, chunk_bytes));
      chunk.resize(n);
      if (!read_(offset, chunk.data(), n)) return false;
      sink(chunk.data(), n);
      offset += n;
      size -= n;
    }
    return true;
  }

 private:
  const volume_reader& read_;
  std::uint64_t length_;
};

std::wstring trim_label(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  std::wstring out;
  for (unsigned char c : s) out.push_back(static_cast<wchar_t>(c));
  return out;
}

// Counts the clear bits among the first `limit` bits fed to it.
class clear_bits {
 public:
  explicit clear_bits(std::uint64_t limit) : limit_(limit) {}
  // Bits past the limit are ignored, so padding at the end of a bitmap does not count. With limit
  // 10 and bytes FF 01, the first byte adds 8 set bits, bits 8 and 9 add one more, and clear()
  // gives 10 - 9 = 1.
  void add(const std::uint8_t* bytes, std::size_t size) {
    std::size_t i = 0;
    // Whole 64-bit words while they lie inside the limit (a bitmap is
    // hundreds of KiB on a volume of a few GiB).
    for (; i + 8 <= size && limit_ - seen_ >= 64; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes + i, 8);
      set_ += static_cast<unsigned>(std::popcount(word));
      seen_ += 64;
    }
    for (; i < size && seen_ < limit_; ++i) {
      if (limit_ - seen_ >= 8) {
        set_ += static_cast<unsigned>(std::popcount(bytes[i]));
        seen_ += 8;
      } else {
        for (unsigned b = 0; seen_ < limit_; ++b, ++seen_) set_ += (bytes[i] >> b) & 1;
      }
    }
  }
  bool complete() const { return seen_ == limit_; }
  std::uint64_t clear() const { return seen_ - set_; }

 private:
  std::uint64_t limit_, seen_ = 0, set_ = 0;
};

// Free clusters come from the first table alone. An unreadable table fails the probe, while an
// unreadable root directory just costs the label found there and the boot sector's is used.
bool probe_fat(const volume& v, const std::vector<std::uint8_t>& b, file_system_info& info) {
  if (b[510] != 0x55 || b[511] != 0xAA) return false;
  std::uint32_t bps = le16(b.data() + 11), spc = b[13], reserved = le16(b.data() + 14), fats = b[16];
  std::uint32_t root_entries = le16(b.data() + 17);
  std::uint64_t total = le16(b.data() + 19) ? le16(b.data() + 19) : le32(b.data() + 32);
  std::uint64_t fat_sectors = le16(b.data() + 22) ? le16(b.data() + 22) : le32(b.data() + 36);
  if (bps < 512 || bps > 4096 || !std::has_single_bit(bps) || spc == 0 || !std::has_single_bit(spc) ||
      reserved == 0 || fats == 0 || fats > 4 || fat_sectors == 0 || total == 0)
    return false;
  // A volume shorter than the boot sector claims is cut to the whole sectors that exist, so the
  // cluster count below covers no missing bytes.
  if (total * bps > v.length()) total = v.length() / bps;
  std::uint64_t root_sectors = (std::uint64_t{root_entries} * 32 + bps - 1) / bps;
  std::uint64_t data_start = reserved + fats * fat_sectors + root_sectors;
  if (data_start >= total) return false;
  std::uint64_t clusters = (total - data_start) / spc;
  int bits = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
  bool fat32 = bits == 32;
  if (fat32 && le16(b.data() + 22) != 0) return false;
  std::uint64_t cluster_bytes = std::uint64_t{bps} * spc;

  // The allocation table: free clusters are those whose entry is 0.
  std::uint64_t fat_offset = std::uint64_t{reserved} * bps;
  // Entries 0 and 1 stand for no cluster, hence clusters + 2. With 100 clusters of FAT12 the need
  // is (102 * 12 + 7) / 8 = 153 bytes, and the result is capped at the size of one table.
  std::uint64_t fat_bytes = std::min<std::uint64_t>(fat_sectors * bps, ((clusters + 2) * bits + 7) / 8);
  std::uint64_t free = 0;
  if (bits == 12) {
    std::vector<std::uint8_t> fat;
    if (!v.read(fat_offset, fat_bytes, fat)) return false;
    for (std::uint64_t c = 2; c < clusters + 2 && c + c / 2 + 1 < fat.size(); ++c) {
      // Two 12-bit entries share three bytes. Cluster 2 starts at byte 3 and takes the low 12 bits
      // of the word; cluster 3 starts at byte 4 and takes the high 12.
      std::uint16_t w = le16(fat.data() + c + c / 2);
      if (((c & 1) ? w >> 4 : w & 0xFFF) == 0) ++free;
    }
  } else {
    // Chunks hold whole entries (their size is a multiple of 4).
    const std::size_t width = static_cast<std::size_t>(bits / 8);
    std::uint64_t index = 0;
    bool ok = v.read_chunks(fat_offset, fat_bytes, [&](const std::uint8_t* p, std::size_t n) {
      for (std::size_t o = 0; o + width <= n; o += width, ++index) {
        if (index < 2 || index >= clusters + 2) continue;
        // Only 28 bits of a FAT32 entry are the cluster value; the top four are reserved and must
        // not make a free entry look used.
        std::uint32_t entry = width == 2 ? le16(p + o) : le32(p + o) & 0x0FFFFFFF;
        if (entry == 0) ++free;
      }
    });
    if (!ok) return false;
  }

  // The label: the root directory's volume-label entry, else the boot sector's.
  std::vector<std::uint8_t> root;
  bool have_root = false;
  if (fat32) {
    std::uint32_t root_cluster = le32(b.data() + 44);
    if (root_cluster >= 2 && root_cluster < clusters + 2)
      have_root = v.read((data_start + std::uint64_t{root_cluster - 2} * spc) * bps, cluster_bytes, root);
  } else {
    have_root = v.read((reserved + fats * fat_sectors) * bps, root_sectors * bps, root);
  }
  std::wstring label;
  bool found = false;
  for (std::size_t o = 0; have_root && o + 32 <= root.size(); o += 32) {
    if (root[o] == 0) break;
    // Long-name parts also have the 0x08 bit set, so they must be passed over before the label
    // test below.
    if (root[o] == 0xE5 || (root[o + 11] & 0x0F) == 0x0F) continue;  // deleted, long-name part
    if (root[o + 11] & 0x08) {
      label = trim_label(std::string(reinterpret_cast<const char*>(root.data() + o), 11));
      found = true;
      break;
    }
  }
  std::size_t ext = fat32 ? 64 : 38;  // extended boot signature
  // The serial follows the signature byte, and the 11-byte label starts 5 bytes after it. The
  // placeholder NO NAME means there is no label.
  if (!found && b[ext] == 0x29) {
    label = trim_label(std::string(reinterpret_cast<const char*>(b.data() + ext + 5), 11));
    if (label == L"NO NAME") label.clear();
  }
  info.name = fat32 ? L"FAT32" : L"FAT";
  info.label = label;
  info.serial = b[ext] == 0x29 ? le32(b.data() + ext + 1) : 0;
  info.flags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
  info.total_bytes = clusters * cluster_bytes;
  info.free_bytes = free * cluster_bytes;
  return true;
}

// The free count needs the allocation bitmap, so a root directory without a usable one fails the
// probe.
bool probe_exfat(const volume& v, const std::vector<std::uint8_t>& b, file_system_info& info) {
  unsigned bps_shift = b[108], spc_shift = b[109];
  // Sectors are 512 to 4096 bytes and a cluster at most 2^25 bytes. Testing bps_shift first keeps
  // 25 - bps_shift from wrapping.
  if (bps_shift < 9 || bps_shift > 12 || spc_shift > 25 - bps_shift) return false;
  std::uint64_t bps = 1ull << bps_shift, cluster_bytes = bps << spc_shift;
  std::uint64_t heap = std::uint64_t{le32(b.data() + 88)} * bps;
  std::uint64_t clusters = le32(b.data() + 92);
  std::uint32_t root_cluster = le32(b.data() + 96);
  if (root_cluster < 2 || root_cluster >= clusters + 2) return false;
  auto cluster_offset = [&](std::uint64_t c) { return heap + (c - 2) * cluster_bytes; };
  std::vector<std::uint8_t> root;
  if (!v.read(cluster_offset(root_cluster), cluster_bytes, root)) return false;
  std::wstring label;
  std::uint64_t free = 0;
  bool have_bitmap = false;
  for (std::size_t o = 0; o + 32 <= root.size(); o += 32) {
    std::uint8_t type = root[o];
    if (type == 0) break;
    if (type == 0x83) {
      // The length byte is capped at 11 characters, whose 22 bytes from offset 2 stay inside the
      // 32-byte entry.
      unsigned n = std::min<unsigned>(root[o + 1], 11);
      std::u16string s;
      for (unsigned i = 0; i < n; ++i) s.push_back(static_cast<char16_t>(le16(root.data() + o + 2 + 2 * i)));
      label = utf16_to_wide(s);
    } else if (type == 0x81 && !have_bitmap) {
      std::uint32_t first = le32(root.data() + o + 20);
      std::uint64_t bytes = le64(root.data() + o + 24);
      clear_bits counter(clusters);
      if (first >= 2 && first < clusters + 2 && bytes >= (clusters + 7) / 8 &&
          v.read_chunks(cluster_offset(first), (clusters + 7) / 8,
                        [&](const std::uint8_t* p, std::size_t n) { counter.add(p, n); }) &&
          counter.complete()) {
        free = counter.clear();
        have_bitmap = true;
      }
    }
  }
  if (!have_bitmap) return false;
  info.name = L"exFAT";
  info.label = label;
  info.serial = le32(b.data() + 100);
  info.flags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
  info.total_bytes = clusters * cluster_bytes;
  info.free_bytes = free * cluster_bytes;
  return true;
}

// Probes NTFS from the boot sector and MFT records 3 and 6. It holds references to the volume and
// the boot sector, which must outlive it; probe sets the geometry fields that the private methods
// rely on.
class ntfs {
 public:
  ntfs(const volume& v, const std::vector<std::uint8_t>& b) : v_(v), b_(b) {}

  bool probe(file_system_info& info) {
    bps_ = le16(b_.data() + 11);
    std::uint8_t s = b_[13];
    // Up to 0x80 the byte is the count itself; from 0xF4 on it is a negated shift, so 0xF4 gives 1
    // << 12 = 4096 sectors per cluster. Values between give 0 and are refused.
    std::uint64_t spc = s <= 0x80 ? s : (s >= 0xF4 ? 1ull << (256 - s) : 0);
    if (bps_ < 256 || bps_ > 4096 || !std::has_single_bit(bps_) || spc == 0 || !std::has_single_bit(spc)) return false;
    cluster_ = bps_ * spc;
    std::uint64_t total_sectors = le64(b_.data() + 40);
    clusters_ = std::min(total_sectors, v_.length() / bps_) / spc;
    mft_ = le64(b_.data() + 48);
    auto r = static_cast<std::int8_t>(b_[64]);
    // A positive value counts clusters, a negative one is a power of two in bytes: 0xF6 is -10, so
    // records of 1024 bytes.
    record_ = r > 0 ? std::uint64_t(r) * cluster_ : (r < 0 && r >= -31 ? 1ull << -r : 0);
    if (record_ < 512 || record_ > 65536 || mft_ >= clusters_) return false;

    std::vector<std::uint8_t> volume_record, bitmap_record;
    if (!record(3, volume_record) || !record(6, bitmap_record)) return false;
    std::wstring label;
    std::vector<std::uint8_t> value;
    if (resident_value(volume_record, 0x60, value)) {
      std::u16string s;
      for (std::size_t i = 0; i + 1 < value.size(); i += 2) s.push_back(static_cast<char16_t>(le16(value.data() + i)));
      label = utf16_to_wide(s);
    }
    clear_bits counter(clusters_);
    if (!nonresident_data(bitmap_record, 0x80, (clusters_ + 7) / 8,
                          [&](const std::uint8_t* p, std::size_t n) { counter.add(p, n); }) ||
        !counter.complete())
      return false;
    info.name = L"NTFS";
    info.label = label;
    info.serial = le32(b_.data() + 72);
    info.flags = FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK | FILE_PERSISTENT_ACLS;
    info.total_bytes = clusters_ * cluster_;
    info.free_bytes = counter.clear() * cluster_;
    return true;
  }

 private:
  // One MFT record of the first MFT run, with its update sequence applied.
  bool record(std::uint64_t n, std::vector<std::uint8_t>& r) {
    if (!v_.read(mft_ * cluster_ + n * record_, record_, r)) return false;
    if (std::memcmp(r.data(), "FILE", 4) != 0) return false;
    std::uint16_t usa = le16(r.data() + 4), count = le16(r.data() + 6);
    if (count == 0 || usa + std::size_t{count} * 2 > r.size() || (count - 1) * std::size_t{512} > r.size()) return false;
    // On disk the last two bytes of each 512-byte sector are replaced by a check number, with the
    // real ones kept in the array. A mismatch means a torn write. For a 1024-byte record count is
    // 3, and the pairs at 510 and 1022 are restored.
    for (std::uint16_t i = 1; i < count; ++i) {
      std::size_t end = i * std::size_t{512} - 2;
      if (r[end] != r[usa] || r[end + 1] != r[usa + 1]) return false;
      r[end] = r[usa + 2 * i];
      r[end + 1] = r[usa + 2 * i + 1];
    }
    return true;
  }

  // The first unnamed attribute of the type; its offset in the record.
  bool find(const std::vector<std::uint8_t>& r, std::uint32_t type, std::size_t& at) {
    std::size_t o = le16(r.data() + 20);
    while (o + 16 <= r.size()) {
      std::uint32_t t = le32(r.data() + o), len = le32(r.data() + o + 4);
      // A length of at least 16 makes the walk move forward, and one within the record keeps the
      // next offset from passing its end.
      if (t == 0xFFFFFFFF || len < 16 || len > r.size() - o) return false;
      if (t == type && r[o + 9] == 0) {
        at = o;
        return true;
      }
      o += len;
    }
    return false;
  }

  bool resident_value(const std::vector<std::uint8_t>& r, std::uint32_t type, std::vector<std::uint8_t>& out) {
    std::size_t a;
    if (!find(r, type, a) || r[a + 8] != 0) return false;
    std::uint32_t len = le32(r.data() + a + 4), vlen = le32(r.data() + a + 16);
    std::uint16_t voff = le16(r.data() + a + 20);
    if (voff > len || vlen > len - voff) return false;
    out.assign(r.begin() + static_cast<std::ptrdiff_t>(a + voff), r.begin() + static_cast<std::ptrdiff_t>(a + voff + vlen));
    return true;
  }

  // The first bytes of a non-resident attribute, following its runs, handed
  // to the sink in order.
  bool nonresident_data(const std::vector<std::uint8_t>& r, std::uint32_t type, std::uint64_t bytes,
                        const chunk_sink& sink) {
    std::size_t a;
    if (!find(r, type, a) || r[a + 8] != 1) return false;
    std::uint32_t len = le32(r.data() + a + 4);
    if (len < 64) return false;
    std::size_t runs = le16(r.data() + a + 32);
    if (le64(r.data() + a + 48) < bytes || runs >= len) return false;
    std::size_t p = a + runs, end = a + len;
    std::int64_t lcn = 0;
    std::uint64_t done = 0;
    while (done < bytes && p < end && r[p] != 0) {
      // The low nibble is the size of the run length, the high one that of the cluster offset.
      // Bytes 21 18 34 56 give a count of 0x18 = 24 clusters and a delta of 0x5634 = 22068.
      unsigned ls = r[p] & 0x0F, os = r[p] >> 4;
      if (ls == 0 || ls > 8 || os > 8 || p + 1 + ls + os > end) return false;
      std::uint64_t count = 0;
      for (unsigned i = 0; i < ls; ++i) count |= std::uint64_t{r[p + 1 + i]} << (8 * i);
      std::int64_t delta = 0;
      for (unsigned i = 0; i < os; ++i) delta |= std::int64_t{r[p + 1 + ls + i]} << (8 * i);
      // The offset is signed, and its last byte carries the sign: a single byte F0 reads as 240
      // and becomes 240 - 256 = -16. Eight bytes fill the integer and need no extension.
      if (os > 0 && os < 8 && (r[p + ls + os] & 0x80)) delta -= std::int64_t{1} << (8 * os);
      p += 1 + ls + os;
      if (os == 0) return false;  // a sparse run in $Bitmap
      // Each offset is relative to the previous run's start, so lcn carries over between runs.
      lcn += delta;
      if (lcn < 0 || static_cast<std::uint64_t>(lcn) >= clusters_ || count > clusters_) return false;
      std::uint64_t want = std::min<std::uint64_t>(count * cluster_, bytes - done);
      if (!v_.read_chunks(static_cast<std::uint64_t>(lcn) * cluster_, want, sink)) return false;
      done += want;
    }
    return done >= bytes;
  }

  const volume& v_;
  const std::vector<std::uint8_t>& b_;
  std::uint64_t bps_ = 0, cluster_ = 0, clusters_ = 0, mft_ = 0, record_ = 0;
};

}  // namespace

bool probe_file_system(const volume_reader& read, std::uint64_t volume_length, file_system_info& info) {
  volume v(read, volume_length);
  std::vector<std::uint8_t> boot;
  if (!v.read(0, 512, boot)) return false;
  // The probes fill a local result, so info stays untouched unless one succeeds.
  file_system_info found;
  bool ok = false;
  if (std::memcmp(boot.data() + 3, "NTFS    ", 8) == 0)
    ok = ntfs(v, boot).probe(found);
  else if (std::memcmp(boot.data() + 3, "EXFAT   ", 8) == 0)
    ok = probe_exfat(v, boot, found);
  else
    ok = probe_fat(v, boot, found);
  if (ok) info = std::move(found);
  return ok;
}

}  // namespace platform::disks
