// XFS reader: the used ranges of a volume as the complement of the free
// space that each allocation group's by-block free-space B+tree and free
// list record.
//
// Superblock (big-endian, volume byte 0 and the start of every AG): magic
// "XFSB" @0, block size u32 @4, data blocks u64 @8, AG blocks u32 @84, AG
// count u32 @88, version u16 @100 (low nibble 5: checksummed headers),
// sector size u16 @102, features2 u32 @200. AGF (the AG's second sector):
// "XAGF" @0, sequence u32 @8, by-block root u32 @16, by-block level u32 @28,
// free-list first/last/count u32 @40/@44/@48. Free list: the AG's fourth
// sector, u32 block numbers after a 36-byte header in version 5. Tree
// blocks: "ABTB"/"AB3B" @0, level u16 @4, records u16 @6, a 16-byte header
// (56 in version 5); leaves hold (start u32, count u32), nodes hold 8-byte
// keys then 4-byte pointers after (block size - header) / 12 key slots.
#pragma once
#include <set>
#include <string>
#include <vector>

#include "common/disk/linux_volume.hpp"

namespace linuxfs {

struct xfs_superblock {
  std::uint32_t magic = 0;
  std::uint32_t block_size = 0;
  std::uint64_t data_blocks = 0;
  std::uint32_t ag_blocks = 0;
  std::uint32_t ag_count = 0;
  std::uint32_t rbm_blocks = 0;
  std::uint32_t log_blocks = 0;
  std::uint16_t version = 0;
  std::uint16_t sector_size = 0;
  std::uint32_t features2 = 0;
};

class xfs_volume : public volume {
 public:
  static std::shared_ptr<xfs_volume> open(const disk::universal_rw_ptr& rw, std::uint64_t offset, std::uint64_t length);
  xfs_volume(std::uint64_t offset, std::uint64_t length, disk::universal_rw_ptr rw) : volume(offset, length, std::move(rw)) {}

  disk::extent_list used_extents() override;
  std::uint32_t block_size() const override { return sb_.block_size; }
  std::uint32_t ag_blocks() const override { return sb_.ag_blocks; }
  const xfs_superblock& superblock() const { return sb_; }

 private:
  bool v5() const { return (sb_.version & 0xF) == 5; }
  void walk_free_btree(std::uint32_t ag, std::uint32_t block, std::uint32_t level, disk::extent_list& free,
                       std::vector<std::string>& buffers, std::set<std::uint32_t>& visited);

  xfs_superblock sb_;
};

}  // namespace linuxfs
