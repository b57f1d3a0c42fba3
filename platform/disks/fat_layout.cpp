#include "platform/disks/fat_layout.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/disks/disk_bytes.hpp"

namespace platform::disks {

namespace {

constexpr std::size_t chunk_bytes = 1u << 20;

bool read_exfat(const std::uint8_t* b, std::uint64_t volume_length, fat_geometry& g) {
  unsigned sector_shift = b[108], cluster_shift = b[109];
  if (sector_shift < 9 || sector_shift > 12 || cluster_shift > 25 - sector_shift) return false;
  g.type = fat_type::exfat;
  g.bytes_per_sector = 1u << sector_shift;
  g.sectors_per_cluster = 1u << cluster_shift;
  g.fat_offset = std::uint64_t{le32(b + 80)} << sector_shift;
  g.fat_bytes = std::uint64_t{le32(b + 84)} << sector_shift;
  g.fat_count = b[110] == 2 ? 2 : 1;
  g.data_offset = std::uint64_t{le32(b + 88)} << sector_shift;
  g.cluster_count = le32(b + 92);
  g.total_sectors = le64(b + 72);
  g.root_cluster = le32(b + 96);
  if (g.cluster_count == 0 || g.root_cluster < 2 || g.root_cluster >= g.cluster_count + 2) return false;
  std::uint64_t end = g.data_offset + g.cluster_count * g.cluster_bytes();
  return g.fat_offset >= g.bytes_per_sector && g.fat_offset + g.fat_bytes <= g.data_offset &&
         end <= volume_length && g.total_sectors * g.bytes_per_sector <= volume_length + g.bytes_per_sector;
}

}  // namespace

std::wstring fat_geometry::name() const {
  switch (type) {
    case fat_type::fat12:
    case fat_type::fat16: return L"FAT";
    case fat_type::fat32: return L"FAT32";
    case fat_type::exfat: return L"exFAT";
    default: return L"";
  }
}

bool read_fat_geometry(const std::uint8_t* b, std::size_t size, std::uint64_t volume_length, fat_geometry& g) {
  g = fat_geometry{};
  if (size < 512 || b[510] != 0x55 || b[511] != 0xAA) return false;
  if (std::memcmp(b + 3, "EXFAT   ", 8) == 0) return read_exfat(b, volume_length, g) || (g = {}, false);
  if (std::memcmp(b + 3, "NTFS    ", 8) == 0) return false;
  if (!((b[0] == 0xEB && b[2] == 0x90) || b[0] == 0xE9)) return false;
  std::uint32_t bps = le16(b + 11), spc = b[13], reserved = le16(b + 14), fats = b[16], root_entries = le16(b + 17);
  std::uint64_t total = le16(b + 19) ? le16(b + 19) : le32(b + 32);
  std::uint64_t fat16_size = le16(b + 22), fat_sectors = fat16_size ? fat16_size : le32(b + 36);
  if (bps < 512 || bps > 4096 || !std::has_single_bit(bps) || spc == 0 || !std::has_single_bit(spc) ||
      reserved == 0 || fats == 0 || fats > 4 || fat_sectors == 0 || total == 0)
    return false;
  if (total * bps > volume_length) return false;
  std::uint64_t root_sectors = (std::uint64_t{root_entries} * 32 + bps - 1) / bps;
  std::uint64_t first_data = reserved + fats * fat_sectors + root_sectors;
  if (first_data >= total) return false;
  std::uint64_t clusters = (total - first_data) / spc;
  if (clusters == 0) return false;
  g.type = clusters < 4085 ? fat_type::fat12 : clusters < 65525 ? fat_type::fat16 : fat_type::fat32;
  if (g.type == fat_type::fat32 && (fat16_size != 0 || root_entries != 0)) return false;
  if (g.type != fat_type::fat32 && root_entries == 0) return false;
  unsigned bits = g.type == fat_type::fat12 ? 12 : g.type == fat_type::fat16 ? 16 : 32;
  // The table must hold an entry for every cluster the volume has.
  if (fat_sectors * bps * 8 < (clusters + 2) * bits) return false;
  g.bytes_per_sector = bps;
  g.sectors_per_cluster = spc;
  g.fat_offset = std::uint64_t{reserved} * bps;
  g.fat_bytes = fat_sectors * bps;
  g.fat_count = fats;
  g.data_offset = first_data * bps;
  g.cluster_count = clusters;
  g.total_sectors = total;
  g.root_cluster = g.type == fat_type::fat32 ? le32(b + 44) : 0;
  return true;
}

bool read_fat_cluster_map(const fat_reader& read, const fat_geometry& g, std::vector<std::uint8_t>& map) {
  map.assign((g.cluster_count + 7) / 8, 0);
  auto mark = [&](std::uint64_t index) { map[index / 8] |= static_cast<std::uint8_t>(1u << (index % 8)); };
  std::vector<std::uint8_t> chunk;
  if (g.type == fat_type::exfat) {
    // The allocation bitmap: the root folder's entry of type 0x81 gives its
    // first cluster and length; it is contiguous in the cluster heap.
    std::vector<std::uint8_t> root(g.cluster_bytes());
    std::uint64_t root_at = g.data_offset + std::uint64_t{g.root_cluster - 2} * g.cluster_bytes();
    if (!read(root_at, root.data(), root.size())) return false;
    for (std::size_t o = 0; o + 32 <= root.size(); o += 32) {
      if (root[o] == 0) break;
      if (root[o] != 0x81 || (root[o + 1] & 1)) continue;
      std::uint64_t first = le32(&root[o + 20]), length = le64(&root[o + 24]);
      if (first < 2 || first >= g.cluster_count + 2 || length < (g.cluster_count + 7) / 8) return false;
      std::uint64_t at = g.data_offset + (first - 2) * g.cluster_bytes();
      if (at + map.size() > g.data_offset + g.cluster_count * g.cluster_bytes()) return false;
      return read(at, map.data(), map.size());
    }
    return false;
  }
  // FAT12 entries straddle bytes: read the table whole (at most 6 KiB).
  if (g.type == fat_type::fat12) {
    std::size_t need = static_cast<std::size_t>((g.cluster_count + 2) * 3 / 2 + 1);
    chunk.assign(std::min<std::uint64_t>(need, g.fat_bytes), 0);
    if (!read(g.fat_offset, chunk.data(), chunk.size())) return false;
    for (std::uint64_t c = 2; c < g.cluster_count + 2; ++c) {
      std::size_t at = static_cast<std::size_t>(c + c / 2);
      std::uint16_t w = at + 1 < chunk.size() ? le16(&chunk[at]) : static_cast<std::uint16_t>(chunk[at]);
      if (((c & 1) ? w >> 4 : w & 0xFFF) != 0) mark(c - 2);
    }
    return true;
  }
  const std::uint64_t width = g.type == fat_type::fat16 ? 2 : 4;
  std::uint64_t bytes = (g.cluster_count + 2) * width, done = 0;
  while (done < bytes) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes - done, chunk_bytes));
    chunk.resize(n);
    if (!read(g.fat_offset + done, chunk.data(), n)) return false;
    for (std::size_t o = 0; o + width <= n; o += width) {
      std::uint64_t c = (done + o) / width;
      if (c < 2) continue;
      std::uint32_t e = width == 2 ? le16(&chunk[o]) : le32(&chunk[o]) & 0x0FFFFFFF;
      if (e != 0) mark(c - 2);
    }
    done += n;
  }
  return true;
}

}  // namespace platform::disks
