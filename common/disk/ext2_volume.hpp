// ext2/3/4 reader: the allocated blocks of a volume from its superblock,
// group descriptors and block bitmaps.
//
// Superblock (1,024 bytes at volume byte 1,024, little-endian): block count
// low u32 @4, first data block u32 @20, log block size u32 @24, blocks per
// group u32 @32, inodes per group u32 @40, magic u16 @56 (0xEF53), revision
// u32 @76, inode size u16 @88, compat u32 @92, incompat u32 @96, ro-compat
// u32 @100, uuid @104, label @120, reserved GDT blocks u16 @206, descriptor
// size u16 @254, block count high u32 @336, backup groups u32[2] @588.
// Group descriptor: block bitmap u32 @0 (high @32), inode bitmap u32 @4 (high
// @36), inode table u32 @8 (high @40), free blocks u16 @12 (high @44), flags
// u16 @18 (0x2: block bitmap not initialised).
#pragma once
#include <string>
#include <vector>

#include "common/disk/linux_volume.hpp"

namespace linuxfs {

class ext2_volume;

struct ext2_file {
  std::uint32_t inode = 0;
  std::uint64_t size = 0;
  unsigned char raw[128] = {};
};

class ext2_volume : public volume {
 public:
  static std::shared_ptr<ext2_volume> open(const disk::universal_rw_ptr& rw, std::uint64_t offset,
                                           std::uint64_t length);

  disk::extent_list used_extents() override;
  std::uint32_t block_size() const override { return block_size_; }

  std::uint64_t block_count() const { return block_count_; }
  std::uint32_t group_count() const { return group_count_; }
  const std::string& label() const { return label_; }
  const std::shared_ptr<ext2_file>& root() const { return root_; }

  ext2_volume(std::uint64_t offset, std::uint64_t length, disk::universal_rw_ptr rw) : volume(offset, length, std::move(rw)) {}

 private:
  bool read_block(std::uint64_t block, unsigned char* buffer);
  std::shared_ptr<ext2_file> read_root_inode();
  // The descriptor fields of group g: a 32-bit low part, and with the
  // 64-bit feature a high part.
  std::uint64_t descriptor_field(std::uint32_t g, std::size_t low, std::size_t high) const;
  std::uint64_t bitmap_block(std::uint32_t g) const;
  std::uint64_t inode_bitmap_block(std::uint32_t g) const;
  std::uint64_t inode_table_block(std::uint32_t g) const;
  std::uint32_t free_blocks(std::uint32_t g) const;
  std::uint16_t flags(std::uint32_t g) const;
  bool has_super_backup(std::uint32_t g) const;
  // The journal of a volume that needs recovery: marks every group whose
  // block bitmap or descriptors the journal will rewrite. False when the
  // journal cannot be read.
  bool mark_journaled_groups();
  bool read_inode(std::uint32_t number, unsigned char* raw, std::size_t size);
  // Physical blocks of an inode's logical blocks 0 .. count - 1 (extents or
  // block map); false when the map cannot be read.
  bool map_blocks(const unsigned char* inode, std::uint64_t count, std::vector<std::uint64_t>& out);

  bool is_64bit_ = false;
  std::uint32_t desc_size_ = 32;
  std::uint32_t inodes_per_group_ = 0;
  std::uint32_t inode_size_ = 128;
  std::uint32_t block_size_ = 1024;
  std::uint32_t blocks_per_group_ = 0;
  std::uint32_t group_count_ = 0;
  std::uint64_t block_count_ = 0;
  std::uint32_t first_data_block_ = 0;
  std::uint32_t reserved_gdt_blocks_ = 0;
  std::uint32_t compat_ = 0;
  std::uint32_t ro_compat_ = 0;
  std::uint32_t backup_groups_[2] = {};
  std::uint32_t journal_inode_ = 0;
  std::vector<bool> journaled_;  // groups to keep whole
  unsigned char uuid_[16] = {};
  std::string label_;
  std::string descriptors_;
  std::shared_ptr<ext2_file> root_;
  std::string block_buffer_;
  std::uint64_t held_block_ = ~0ull;
};

}  // namespace linuxfs
