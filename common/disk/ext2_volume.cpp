/*
 * Turns the superblock, group descriptors and block bitmaps of a volume into the byte ranges in
 * use, counting too much rather than too little where something is unclear. open comes first: it
 * refuses layouts it cannot interpret, loads the descriptor table and the root inode, and marks
 * the groups that a pending journal may rewrite. used_extents then goes through the groups in
 * order, taking each one whole, as metadata alone, or bit by bit from its bitmap. Block numbers
 * count from the volume's start; offset_ is added only when a block is read or an extent is
 * emitted.
 */
#include "common/disk/ext2_volume.hpp"

#include <algorithm>
#include <cstring>

#include "common/disk/le.hpp"
#include "tessel/common/trace_log.hpp"

namespace linuxfs {

using disk::le16;
using disk::le32;

namespace {
constexpr std::uint32_t incompat_compression = 0x1;
constexpr std::uint32_t incompat_64bit = 0x80;
// The incompatible features whose layout this reader understands: file type
// in entries, journal recovery, journal device (never set on a data volume,
// refused below), extents, 64-bit, multiple-mount protection, flexible
// groups, large extended attributes, directory data, checksum seed, large
// directories, inline data, encryption, case folding.
constexpr std::uint32_t incompat_known = 0x2 | 0x4 | 0x40 | 0x80 | 0x100 | 0x200 | 0x400 | 0x1000 | 0x2000 |
                                         0x4000 | 0x8000 | 0x10000 | 0x20000;
constexpr std::uint32_t ro_compat_sparse_super = 0x1;
constexpr std::uint32_t ro_compat_gdt_csum = 0x10;
constexpr std::uint32_t ro_compat_bigalloc = 0x200;
constexpr std::uint32_t ro_compat_metadata_csum = 0x400;
constexpr std::uint32_t compat_sparse_super2 = 0x200;
constexpr std::uint16_t bg_block_uninit = 0x2;
constexpr std::uint32_t compat_has_journal = 0x4;
// The same value as the flag above but a bit of a different superblock word; open needs both
// before it reads the journal.
constexpr std::uint32_t incompat_recover = 0x4;
constexpr std::uint32_t inode_extents_flag = 0x80000;
constexpr std::uint32_t journal_magic = 0xC03B3998;
// Depth is 0 at the node inside the inode, so at most six levels are walked. The limit also ends
// the recursion when a damaged tree points back at itself.
constexpr int max_extent_depth = 5;

// Divides by base as long as that leaves no remainder: 9 goes to 3 and then 1, a power of 3, while
// 12 stops at 4. 1 passes for every base, 0 for none.
bool is_power_of(std::uint32_t n, std::uint32_t base) {
  while (n > 1 && n % base == 0) n /= base;
  return n == 1;
}
}  // namespace

// Null means that the volume cannot be described block by block. The order matters: features are
// checked before the fields whose layout they change, and the descriptors are loaded before the
// root inode and the journal, which are both found through them.
std::shared_ptr<ext2_volume> ext2_volume::open(const disk::universal_rw_ptr& rw, std::uint64_t offset,
                                               std::uint64_t length) {
  if (!rw) return nullptr;
  unsigned char sb[1024];
  if (!disk::read_exact(*rw, offset + 1024, sizeof sb, sb)) return nullptr;
  if (le16(sb + 56) != 0xEF53) return nullptr;
  const std::uint32_t incompat = le32(sb + 96);
  const std::uint32_t ro_compat = le32(sb + 100);
  if (incompat & incompat_compression) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING, L"File system compression is used which is not supported.");
    return nullptr;
  }
  // With bigalloc a bitmap bit stands for a cluster of blocks, so reading it as a single block
  // would miss used space.
  if (ro_compat & ro_compat_bigalloc) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING, L"File system bigalloc is used which is not supported.");
    return nullptr;
  }
  if (incompat & ~incompat_known) {
    // Meta groups, an external journal device and anything newer change
    // where the descriptors and bitmaps lie; the volume is then counted whole.
    trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING, L"File system features 0x%x are not supported.",
                      incompat & ~incompat_known);
    return nullptr;
  }
  auto v = std::make_shared<ext2_volume>(offset, length, rw);
  const std::uint32_t log_block = le32(sb + 24);
  // Checked before the shift; the largest value, 6, gives 1024 << 6 = 65,536 bytes.
  if (log_block > 6) return nullptr;
  v->block_size_ = 1024u << log_block;
  v->is_64bit_ = (incompat & incompat_64bit) != 0;
  v->first_data_block_ = le32(sb + 20);
  v->blocks_per_group_ = le32(sb + 32);
  v->inodes_per_group_ = le32(sb + 40);
  // Revision 0 has no inode size field; its inodes are 128 bytes.
  v->inode_size_ = le32(sb + 76) == 0 ? 128 : le16(sb + 88);
  v->compat_ = le32(sb + 92);
  v->ro_compat_ = ro_compat;
  v->reserved_gdt_blocks_ = le16(sb + 206);
  v->backup_groups_[0] = le32(sb + 588);
  v->backup_groups_[1] = le32(sb + 592);
  v->journal_inode_ = le32(sb + 224);
  std::copy(sb + 104, sb + 120, v->uuid_);
  v->label_.assign(reinterpret_cast<const char*>(sb + 120), 16);
  v->label_.resize(v->label_.find('\0') == std::string::npos ? 16 : v->label_.find('\0'));
  v->block_count_ = le32(sb + 4);
  if (v->is_64bit_) {
    v->block_count_ |= static_cast<std::uint64_t>(le32(sb + 336)) << 32;
    v->desc_size_ = le16(sb + 254) & ~7u;
  }
  // Values that would take the scan outside its buffers or outside the
  // volume are refused.
  const std::uint64_t bs = v->block_size_;
  // A group's bitmap is one block and so covers at most 8 * bs blocks; used_extents relies on this
  // when it indexes its bitmap buffer.
  if (v->blocks_per_group_ == 0 || v->blocks_per_group_ > 8 * bs) return nullptr;
  if (v->desc_size_ < 32 || v->desc_size_ > 1024 || v->desc_size_ > bs) return nullptr;
  if (v->inode_size_ < 128 || v->inode_size_ > bs) return nullptr;
  // A count not above the first data block would make the subtraction in the group count wrap.
  if (v->block_count_ <= v->first_data_block_ || v->first_data_block_ > 1) return nullptr;
  if (v->block_count_ > length / bs) return nullptr;
  // Rounds up so that a short last group counts: 100,000 blocks from block 0 in groups of 32,768
  // give 99,999 / 32,768 + 1 = 4 groups, the last with 1,696 blocks.
  v->group_count_ = static_cast<std::uint32_t>((v->block_count_ - v->first_data_block_ - 1) / v->blocks_per_group_ + 1);
  trace_log_located(tessel::TRACE_LOG_LEVEL_INFO, L"Block size %d, inp %d, inodesize %d", v->block_size_,
                    v->inodes_per_group_, v->inode_size_);

  // Without meta groups the descriptors lie in group 0, after its superblock.
  const std::uint64_t table_bytes = static_cast<std::uint64_t>(v->desc_size_) * v->group_count_;
  // The table must fit in group 0 behind the superblock's block. The 256 MiB cap bounds the
  // allocation and keeps the cast to 32 bits below exact.
  if (table_bytes > (v->blocks_per_group_ - 1ull) * bs || table_bytes > (256ull << 20)) return nullptr;
  if (!rw->read(offset + (v->first_data_block_ + 1ull) * bs, static_cast<std::uint32_t>(table_bytes), v->descriptors_) ||
      v->descriptors_.size() != table_bytes)
    return nullptr;
  // read_root_inode reads straight into this buffer, so it needs its full size first.
  v->block_buffer_.assign(bs, '\0');
  v->root_ = v->read_root_inode();
  if (!v->root_) return nullptr;
  v->journaled_.assign(v->group_count_, false);
  // A journal still to be replayed may hold newer bitmaps than the groups'
  // own: the groups it rewrites are kept whole. A journal that cannot be
  // read leaves the volume unreadable, so it counts whole.
  if ((v->compat_ & compat_has_journal) && (incompat & incompat_recover) && !v->mark_journaled_groups()) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING, L"The journal of a volume that needs recovery cannot be read.");
    return nullptr;
  }
  return v;
}

// low and high are byte offsets within the descriptor. The high half needs both the feature and a
// descriptor of at least 64 bytes, since in a 32-byte one offset 32 already belongs to the next
// group. Low 0x10 with high 0x1 gives 0x100000010.
std::uint64_t ext2_volume::descriptor_field(std::uint32_t g, std::size_t low, std::size_t high) const {
  const auto* d = disk::bytes_of(descriptors_) + static_cast<std::size_t>(g) * desc_size_;
  std::uint64_t v = le32(d + low);
  if (is_64bit_ && desc_size_ >= 64) v |= static_cast<std::uint64_t>(le32(d + high)) << 32;
  return v;
}

std::uint64_t ext2_volume::bitmap_block(std::uint32_t g) const { return descriptor_field(g, 0, 32); }
std::uint64_t ext2_volume::inode_bitmap_block(std::uint32_t g) const { return descriptor_field(g, 4, 36); }
std::uint64_t ext2_volume::inode_table_block(std::uint32_t g) const { return descriptor_field(g, 8, 40); }

std::uint32_t ext2_volume::free_blocks(std::uint32_t g) const {
  const auto* d = disk::bytes_of(descriptors_) + static_cast<std::size_t>(g) * desc_size_;
  std::uint32_t v = le16(d + 12);
  if (is_64bit_ && desc_size_ >= 64) v |= static_cast<std::uint32_t>(le16(d + 44)) << 16;
  return v;
}

std::uint16_t ext2_volume::flags(std::uint32_t g) const {
  return le16(disk::bytes_of(descriptors_) + static_cast<std::size_t>(g) * desc_size_ + 18);
}

// Tells whether a group begins with a copy of the superblock and descriptors. sparse_super2 names
// up to two such groups and overrides the older rule; sparse_super alone means group 1 and powers
// of 3, 5 and 7, such as 9, 25 and 49; with neither, every group has a copy.
bool ext2_volume::has_super_backup(std::uint32_t g) const {
  if (g == 0) return true;
  if (compat_ & compat_sparse_super2) return g == backup_groups_[0] || g == backup_groups_[1];
  if (!(ro_compat_ & ro_compat_sparse_super)) return true;
  return g == 1 || is_power_of(g, 3) || is_power_of(g, 5) || is_power_of(g, 7);
}

// Makes no range check: callers first compare the number with block_count_, which open has held to
// the volume's length. The buffer must have room for block_size_ bytes.
bool ext2_volume::read_block(std::uint64_t block, unsigned char* buffer) {
  std::fill(buffer, buffer + block_size_, 0);
  return disk::read_exact(*rw_, offset_ + block * block_size_, block_size_, buffer);
}

// Inode numbers start at 1, so inode 2 lies one inode size into group 0's table: byte 256 of the
// first block with 256-byte inodes and 4,096-byte blocks, or byte 0 of the second block when the
// two sizes are equal.
std::shared_ptr<ext2_file> ext2_volume::read_root_inode() {
  const std::uint64_t table = inode_table_block(0);
  const std::uint64_t block = table + inode_size_ / block_size_;
  const std::uint32_t index = inode_size_ % block_size_;
  if (block >= block_count_ || index + 128 > block_size_) return nullptr;
  auto* buf = reinterpret_cast<unsigned char*>(block_buffer_.data());
  if (block != held_block_) {
    if (!read_block(block, buf)) {
      // read_block has already cleared the buffer, so it must no longer pass for the block held
      // before.
      held_block_ = ~0ull;
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Disk read failed");
      return nullptr;
    }
    held_block_ = block;
  }
  auto file = std::make_shared<ext2_file>();
  file->inode = 2;
  std::copy(buf + index, buf + index + 128, file->raw);
  file->size = le32(file->raw + 4) | (static_cast<std::uint64_t>(le32(file->raw + 108)) << 32);
  trace_log_located(tessel::TRACE_LOG_LEVEL_INFO, L"BLKNUM is %d, inode_index %d", le32(file->raw + 4), index);
  if (file->size == 0) trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Inode %d with file size 0", 2);
  return file;
}

// Splits the number into a group and an index: with 8,192 inodes per group, number 8,200 is index
// 7 of group 1.
bool ext2_volume::read_inode(std::uint32_t number, unsigned char* raw, std::size_t size) {
  if (number == 0 || inodes_per_group_ == 0) return false;
  const std::uint32_t group = (number - 1) / inodes_per_group_;
  const std::uint64_t index = (number - 1) % inodes_per_group_;
  if (group >= group_count_ || size > inode_size_) return false;
  const std::uint64_t byte = index * inode_size_;
  const std::uint64_t block = inode_table_block(group) + byte / block_size_;
  if (block >= block_count_) return false;
  std::string buf(block_size_, '\0');
  auto* b = reinterpret_cast<unsigned char*>(buf.data());
  if (!read_block(block, b)) return false;
  std::memcpy(raw, b + byte % block_size_, size);
  return true;
}

// Logical blocks without a mapping stay 0 in out, so a caller must treat 0 as a hole. count sizes
// the vector and has to be bounded beforehand, as mark_journaled_groups does.
bool ext2_volume::map_blocks(const unsigned char* inode, std::uint64_t count, std::vector<std::uint64_t>& out) {
  out.assign(count, 0);
  const unsigned char* i_block = inode + 0x28;
  const std::uint64_t bs = block_size_;
  std::string buf(bs, '\0');
  auto* b = reinterpret_cast<unsigned char*>(buf.data());
  if (le32(inode + 0x20) & inode_extents_flag) {
    // An extent tree: a node is a 12-byte header and 12-byte entries.
    bool ok = true;
    auto walk = [&](auto& self, const unsigned char* node, std::size_t bytes, int depth) -> void {
      if (!ok || bytes < 12 || le16(node) != 0xF30A || depth > max_extent_depth) {
        ok = false;
        return;
      }
      const std::uint32_t entries = le16(node + 2);
      // The entry count comes from the disk and must fit the node; the 60 bytes in the inode hold
      // at most (60 - 12) / 12 = 4 entries.
      if (12 + 12ull * entries > bytes) {
        ok = false;
        return;
      }
      const bool leaf = le16(node + 6) == 0;
      for (std::uint32_t i = 0; i < entries && ok; ++i) {
        const unsigned char* e = node + 12 + 12 * i;
        if (leaf) {
          const std::uint64_t logical = le32(e);
          std::uint32_t length = le16(e + 4);
          // 32,770 means two unwritten blocks, while 32,768 itself is an ordinary extent of full
          // length.
          if (length > 32768) length -= 32768;  // an unwritten extent
          const std::uint64_t physical = (static_cast<std::uint64_t>(le16(e + 6)) << 32) | le32(e + 8);
          for (std::uint64_t k = 0; k < length && logical + k < count; ++k) out[logical + k] = physical + k;
        } else {
          const std::uint64_t child = (static_cast<std::uint64_t>(le16(e + 8)) << 32) | le32(e + 4);
          // Each level has its own buffer because the loop still reads entries of this node after
          // a child has been walked.
          std::string child_buf(bs, '\0');
          auto* c = reinterpret_cast<unsigned char*>(child_buf.data());
          if (child >= block_count_ || !read_block(child, c)) {
            ok = false;
            return;
          }
          self(self, c, bs, depth + 1);
        }
      }
    };
    walk(walk, i_block, 60, 0);
    return ok;
  }
  // The block map: twelve direct blocks, then single and double indirect.
  const std::uint64_t per = bs / 4;
  for (std::uint64_t k = 0; k < std::min<std::uint64_t>(count, 12); ++k) out[k] = le32(i_block + 4 * k);
  // Fills out from one pointer block. A first at or past count succeeds without a read, so a short
  // file needs no indirect block. With 4,096-byte blocks per is 1,024: the single indirect block
  // maps blocks 12 to 1,035, and the double one starts at 1,036.
  auto indirect = [&](std::uint64_t block, std::uint64_t first) {
    if (first >= count) return true;
    if (block == 0 || block >= block_count_ || !read_block(block, b)) return false;
    for (std::uint64_t k = 0; k < per && first + k < count; ++k) out[first + k] = le32(b + 4 * k);
    return true;
  };
  if (!indirect(le32(i_block + 48), 12)) return false;
  if (count > 12 + per) {
    // The top block needs a buffer of its own, as indirect overwrites b on each call.
    std::string dbl(bs, '\0');
    auto* d = reinterpret_cast<unsigned char*>(dbl.data());
    const std::uint64_t top = le32(i_block + 52);
    if (top == 0 || top >= block_count_ || !read_block(top, d)) return false;
    for (std::uint64_t k = 0; k < per && 12 + per + k * per < count; ++k)
      if (!indirect(le32(d + 4 * k), 12 + per + k * per)) return false;
    if (count > 12 + per + per * per) return false;  // triple indirect: not for journals
  }
  return true;
}

// Walks the log without replaying it, collects the block numbers named in its descriptor blocks,
// and then turns them into groups. The journal's own fields are big-endian, unlike the rest of the
// file system.
bool ext2_volume::mark_journaled_groups() {
  unsigned char inode[128];
  if (journal_inode_ == 0 || !read_inode(journal_inode_, inode, sizeof inode)) return false;
  const std::uint64_t size = le32(inode + 4) | (static_cast<std::uint64_t>(le32(inode + 108)) << 32);
  const std::uint64_t blocks = size / block_size_;
  // Also bounds the map that is allocated next.
  if (blocks < 2 || blocks > block_count_) return false;
  std::vector<std::uint64_t> map;
  if (!map_blocks(inode, blocks, map)) return false;
  std::string buf(block_size_, '\0');
  auto* b = reinterpret_cast<unsigned char*>(buf.data());
  auto read_journal_block = [&](std::uint64_t j) {
    return j < blocks && map[j] != 0 && map[j] < block_count_ && read_block(map[j], b);
  };
  if (!read_journal_block(0) || disk::be32(b) != journal_magic) return false;
  const std::uint32_t first = disk::be32(b + 20);
  std::uint32_t sequence = disk::be32(b + 24);
  const std::uint32_t start = disk::be32(b + 28);
  // Capped by the inode's size so that the walk stays inside map.
  const std::uint32_t maxlen = std::min<std::uint64_t>(disk::be32(b + 16), blocks);
  const std::uint32_t incompat = disk::be32(b + 4) == 4 ? disk::be32(b + 40) : 0;
  if (start == 0) return true;  // nothing to replay
  if (first == 0 || first >= maxlen || start < first || start >= maxlen) return false;
  const bool csum_v3 = incompat & 0x10, csum_v2 = incompat & 0x8, wide = incompat & 0x2;
  const std::size_t tag_size = csum_v3 ? 16 : 8 + (wide ? 4 : 0);
  const std::size_t tail = (csum_v2 || csum_v3) ? 4 : 0;

  // Block numbers the journal rewrites, whether or not their transaction
  // was committed.
  std::vector<std::uint64_t> targets;
  std::uint32_t j = start;
  // The log is a ring that leaves out the blocks before first: with first 1 and maxlen 1,024,
  // block 1,023 is followed by block 1.
  auto next = [&](std::uint32_t at) { return at + 1 >= maxlen ? first : at + 1; };
  // The step limit ends the walk after about one lap, even if a damaged log never breaks its
  // sequence.
  for (std::uint32_t steps = 0; steps < maxlen; ++steps) {
    if (!read_journal_block(j)) return false;
    // The log ends at the first block without the magic or the expected sequence, such as a
    // leftover of an earlier lap.
    if (disk::be32(b) != journal_magic || disk::be32(b + 8) != sequence) break;
    const std::uint32_t type = disk::be32(b + 4);
    if (type == 1) {
      std::size_t pos = 12;
      std::vector<std::uint64_t> tags;
      while (pos + tag_size <= block_size_ - tail) {
        const unsigned char* t = b + pos;
        std::uint64_t target = disk::be32(t);
        const std::uint32_t tag_flags = csum_v3 ? disk::be32(t + 4) : disk::be16(t + 6);
        if (wide) target |= static_cast<std::uint64_t>(disk::be32(t + 8)) << 32;
        tags.push_back(target);
        // A 16-byte UUID follows the tag unless flag 0x2 says that it is unchanged; flag 0x8 marks
        // the last tag.
        pos += tag_size + ((tag_flags & 0x2) ? 0 : 16);
        if (tag_flags & 0x8) break;
      }
      targets.insert(targets.end(), tags.begin(), tags.end());
      // Passes the descriptor block and the data blocks behind it: three tags move j by 4, and
      // steps grows by 3 here and 1 in the loop header.
      for (std::size_t k = 0; k <= tags.size(); ++k) j = next(j);
      steps += static_cast<std::uint32_t>(tags.size());
      continue;
    }
    // A commit block closes its transaction, so what follows must carry the next number. Revoke
    // blocks, type 5, are passed over without dropping targets, which can only keep more groups
    // whole.
    if (type == 2) ++sequence;
    else if (type != 5) break;
    j = next(j);
  }
  // Sorted by block for the binary search below; searching with group 0 finds the first entry for
  // a block, and the loop then takes every group listed with it.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> bitmaps;
  for (std::uint32_t g = 0; g < group_count_; ++g) bitmaps.emplace_back(bitmap_block(g), g);
  std::sort(bitmaps.begin(), bitmaps.end());
  // One table block describes per_block groups: with 4,096-byte blocks and 64-byte descriptors,
  // the second holds groups 64 to 127.
  const std::uint64_t gdt_first = first_data_block_ + 1ull;
  const std::uint64_t per_block = block_size_ / desc_size_;
  for (std::uint64_t t : targets) {
    auto it = std::lower_bound(bitmaps.begin(), bitmaps.end(), std::make_pair(t, 0u));
    for (; it != bitmaps.end() && it->first == t; ++it) journaled_[it->second] = true;
    // Rewritten descriptors may change a group's flags and counts.
    if (t >= gdt_first && (t - gdt_first) * per_block < group_count_)
      for (std::uint64_t g = (t - gdt_first) * per_block; g < std::min<std::uint64_t>(group_count_, (t - gdt_first + 1) * per_block); ++g)
        journaled_[g] = true;
  }
  return true;
}

disk::extent_list ext2_volume::used_extents() {
  disk::extent_list runs;
  disk::extent_list metadata;
  if (group_count_ == 0) return runs;
  const std::uint64_t bs = block_size_;
  // runs is filled in ascending order, as append_extent needs. Metadata may lie in any group, so
  // it is collected unsorted and left to merge_extents. Block numbers past the end are dropped and
  // counts cut to fit.
  auto add_blocks = [&](disk::extent_list& list, std::uint64_t first, std::uint64_t count) {
    if (first >= block_count_) return;
    count = std::min(count, block_count_ - first);
    if (&list == &runs) disk::append_extent(list, offset_ + first * bs, count * bs);
    else list.push_back({offset_ + first * bs, count * bs});
  };
  const std::uint64_t gdt_blocks = (static_cast<std::uint64_t>(group_count_) * desc_size_ + bs - 1) / bs;
  const std::uint64_t itable_blocks = (static_cast<std::uint64_t>(inodes_per_group_) * inode_size_ + bs - 1) / bs;
  const bool flags_valid = (ro_compat_ & (ro_compat_gdt_csum | ro_compat_metadata_csum)) != 0;
  std::string bitmap(bs, '\0');
  auto* bits = reinterpret_cast<unsigned char*>(bitmap.data());

  for (std::uint32_t g = 0; g < group_count_; ++g) {
    const std::uint64_t first = static_cast<std::uint64_t>(g) * blocks_per_group_ + first_data_block_;
    const std::uint64_t count = std::min<std::uint64_t>(blocks_per_group_, block_count_ - first);
    // Every group's own metadata counts as used whatever its bitmap says:
    // a group whose bitmap was never initialised still holds its backup
    // superblock and descriptors, and its bitmaps and inode table.
    if (has_super_backup(g)) add_blocks(metadata, first, 1 + gdt_blocks + reserved_gdt_blocks_);
    for (std::uint64_t b : {bitmap_block(g), inode_bitmap_block(g)})
      if (b != 0) add_blocks(metadata, b, 1);
    if (inode_table_block(g) != 0) add_blocks(metadata, inode_table_block(g), itable_blocks);

    if (g == 0) {
      // Group 0, and the boot block in front of it with 1 KiB blocks.
      add_blocks(runs, 0, first + count);
      continue;
    }
    // Must precede the tests of flags, free count and bitmap, since the journal may hold newer
    // versions of them.
    if (journaled_[g]) {
      add_blocks(runs, first, count);
      continue;
    }
    if (flags_valid && (flags(g) & bg_block_uninit)) continue;
    const std::uint64_t where = bitmap_block(g);
    // A full group needs no bitmap read. If the bitmap cannot be located or read, the whole group
    // counts as used, so that no data is left out.
    if (free_blocks(g) == 0 || where == 0 || where >= block_count_ || !read_block(where, bits)) {
      add_blocks(runs, first, count);
      continue;
    }
    std::uint64_t j = 0;
    while (j < count) {
      const unsigned char byte = bits[j / 8];
      // Bytes that are all free or all used take one step. Mixed bytes, and the tail of a group
      // whose count is not a multiple of 8, go bit by bit from the lowest: 0x05 at j = 16 marks
      // first + 16 and first + 18.
      if (j % 8 == 0 && j + 8 <= count && (byte == 0x00 || byte == 0xFF)) {
        if (byte == 0xFF) add_blocks(runs, first + j, 8);
        j += 8;
        continue;
      }
      if (byte & (1u << (j % 8))) add_blocks(runs, first + j, 1);
      ++j;
    }
  }
  // Whatever of the range lies beyond the file system's last block is not
  // the file system's to call free.
  const std::uint64_t fs_end = offset_ + block_count_ * bs;
  if (offset_ + length_ > fs_end) runs.push_back({fs_end, offset_ + length_ - fs_end});
  runs.insert(runs.end(), metadata.begin(), metadata.end());
  return disk::merge_extents(std::move(runs));
}

}  // namespace linuxfs
