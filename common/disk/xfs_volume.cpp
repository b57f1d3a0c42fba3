#include "common/disk/xfs_volume.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include "common/disk/le.hpp"
#include "tessel/common/trace_log.hpp"

namespace linuxfs {

using disk::be16;
using disk::be32;
using disk::be64;
using disk::power_of_two;

namespace {
constexpr std::uint32_t sb_magic = 0x58465342;
constexpr std::uint32_t agf_magic = 0x58414746;
constexpr std::uint32_t bno_magic_v4 = 0x41425442;
constexpr std::uint32_t bno_magic_v5 = 0x41423342;
constexpr std::uint32_t max_tree_levels = 10;

xfs_superblock decode(const unsigned char* p) {
  xfs_superblock sb;
  sb.magic = be32(p);
  sb.block_size = be32(p + 4);
  sb.data_blocks = be64(p + 8);
  sb.ag_blocks = be32(p + 84);
  sb.ag_count = be32(p + 88);
  sb.rbm_blocks = be32(p + 92);
  sb.log_blocks = be32(p + 96);
  sb.version = be16(p + 100);
  sb.sector_size = be16(p + 102);
  sb.features2 = be32(p + 200);
  return sb;
}
}  // namespace

std::shared_ptr<xfs_volume> xfs_volume::open(const disk::universal_rw_ptr& rw, std::uint64_t offset,
                                             std::uint64_t length) {
  if (!rw) return nullptr;
  std::string sector;
  if (!rw->read(offset, 512, sector) || sector.size() < 512) return nullptr;
  xfs_superblock sb = decode(disk::bytes_of(sector));
  trace_log_located(tessel::TRACE_LOG_LEVEL_INFO, L"vol->sbp.sb_magicnum = %llu\r\n", static_cast<unsigned long long>(sb.magic));
  if (sb.magic != sb_magic) return nullptr;
  // Sizes the scan divides by and reads with, and a file system that fits
  // the range it was found in.
  if (!power_of_two(sb.block_size) || sb.block_size < 512 || sb.block_size > 65536 || !power_of_two(sb.sector_size) ||
      sb.sector_size < 512 || sb.sector_size > 32768 || sb.ag_blocks == 0 || sb.ag_count == 0 ||
      sb.data_blocks > length / sb.block_size ||
      sb.ag_blocks > sb.data_blocks || static_cast<std::uint64_t>(sb.ag_blocks) * (sb.ag_count - 1) >= sb.data_blocks)
    return nullptr;
  trace_log_located(tessel::TRACE_LOG_LEVEL_INFO, L"vol->sbp.sb_magicnum == XFS_SB_MAGIC\r\n");
  auto v = std::make_shared<xfs_volume>(offset, length, rw);
  v->sb_ = sb;
  return v;
}

void xfs_volume::walk_free_btree(std::uint32_t ag, std::uint32_t block, std::uint32_t level, disk::extent_list& free,
                                 std::vector<std::string>& buffers, std::set<std::uint32_t>& visited) {
  // Each tree block of an AG is read at most once: a pointer back into the
  // tree cannot make the walk go round.
  if (level == 0 || block >= sb_.ag_blocks || !visited.insert(block).second) return;
  const std::uint64_t bs = sb_.block_size;
  const std::uint64_t ag_start = offset_ + static_cast<std::uint64_t>(ag) * sb_.ag_blocks * bs;
  std::string& buf = buffers[level - 1];
  if (!rw_->read(ag_start + block * bs, static_cast<std::uint32_t>(bs), buf) || buf.size() != bs) return;
  const auto* p = disk::bytes_of(buf);
  const std::uint32_t magic = be32(p);
  if (magic != bno_magic_v4 && magic != bno_magic_v5) return;
  const std::uint64_t header = magic == bno_magic_v5 ? 56 : 16;
  const std::uint32_t records = be16(p + 6);
  if (level == 1) {
    if (records > (bs - header) / 8) return;
    for (std::uint32_t i = 0; i < records; ++i) {
      const std::uint32_t start = be32(p + header + 8 * i);
      const std::uint32_t count = be32(p + header + 8 * i + 4);
      if (count == 0 || start >= sb_.ag_blocks || count > sb_.ag_blocks - start) continue;
      free.push_back({ag_start + start * bs, count * bs});
    }
    return;
  }
  if (be16(p + 4) != level - 1)
    trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING,
                      L"XFS filesystem may be dirty or damaged. Please run fsck first. (pblock->bb_level(%d) != _level(%d))",
                      be16(p + 4), level - 1);
  const std::uint64_t slots = (bs - header) / 12;
  if (records > slots) return;
  // The children are read into the deeper buffers, so this block's
  // pointers stay where they are while the walk goes down.
  std::vector<std::uint32_t> children;
  for (std::uint32_t i = 0; i < records; ++i) children.push_back(be32(p + header + slots * 8 + 4 * i));
  for (std::uint32_t child : children) walk_free_btree(ag, child, level - 1, free, buffers, visited);
}

disk::extent_list xfs_volume::used_extents() {
  const std::uint64_t bs = sb_.block_size;
  const std::uint32_t ss = sb_.sector_size;
  disk::extent_list free;
  for (std::uint32_t ag = 0; ag < sb_.ag_count; ++ag) {
    const std::uint64_t d = static_cast<std::uint64_t>(ag) * sb_.ag_blocks * bs + offset_;
    std::string head;
    if (!rw_->read(d, 8 * ss, head) || head.size() != 8ull * ss) continue;
    const auto* p = disk::bytes_of(head);
    if (be32(p) != sb_magic) continue;
    const auto* agf = p + ss;
    if (be32(agf) != agf_magic) continue;
    const std::uint32_t root = be32(agf + 16);
    const std::uint32_t levels = be32(agf + 28);
    // An AG whose tree cannot be walked keeps all its space.
    if (levels == 0 || levels > max_tree_levels) continue;
    std::vector<std::string> buffers(levels);
    std::set<std::uint32_t> visited;
    disk::extent_list ag_free;
    walk_free_btree(ag, root, levels, ag_free, buffers, visited);
    const std::uint32_t first = be32(agf + 40);
    const std::uint32_t last = be32(agf + 44);
    const std::uint32_t count = be32(agf + 48);
    if (count != 0) {
      const std::uint32_t header = v5() ? 36 : 0;
      const std::uint32_t slots = (ss - header) / 4;
      if (first >= slots || last >= slots) {
        trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"agf %d freelist blocks bad, skipping freelist scan", first);
      } else {
        const auto* list = p + 3 * ss + header;
        for (std::uint32_t i = first, n = 0; n < slots; i = (i + 1) % slots, ++n) {
          const std::uint32_t b = be32(list + 4 * i);
          if (b < sb_.ag_blocks) ag_free.push_back({d + b * bs, bs});
          if (i == last) break;
        }
      }
    }
    free.insert(free.end(), ag_free.begin(), ag_free.end());
  }
  std::sort(free.begin(), free.end(), [](const disk::extent& a, const disk::extent& b) { return a.start < b.start; });
  disk::extent_list used;
  std::uint64_t cur = offset_;
  for (const auto& f : free) {
    if (cur < f.start) used.push_back({cur, f.start - cur});
    cur = std::max(cur, f.end());
  }
  if (cur < offset_ + length_) used.push_back({cur, offset_ + length_ - cur});
  return used;
}

}  // namespace linuxfs
