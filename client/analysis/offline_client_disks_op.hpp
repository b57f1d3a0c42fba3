// The disk analysis of a source machine that is not running (its disks read
// from a recovery environment): volumes are read through their own paths,
// without snapshots, journal or changed areas; partitions without a
// Windows volume and disks without a table are sent by the used extents of
// their Linux file systems, or whole; boot and system disks follow from
// the partition types.
#pragma once
#include <map>
#include <set>
#include <string>

#include "client/analysis/client_disks_op.hpp"
#include "common/disk/extent.hpp"

namespace client {

class offline_client_disks_op : public virtual client_disks_op {
 public:
  offline_client_disks_op(progress_map& progress, const cloud::quill::get_disks_changed_areas_parameters& parameters,
                          std::shared_ptr<tessel::windows::storage> storage, std::uint64_t max_block_size);

  block_map get_replication_blocks(const disk_map& disks) override;
  using client_disks_op::get_replication_blocks;

  replication_blocks get_linux_partition_blocks(const std::wstring& drive, tessel::windows::storage::disk& d,
                                                tessel::windows::storage::partition& p, std::uint64_t resume);
  replication_blocks get_linux_used_blocks(const std::wstring& drive, std::uint64_t from, std::uint64_t to);
  replication_blocks get_raw_disk_blocks(const std::wstring& drive, tessel::windows::storage::disk& d,
                                         std::uint64_t resume);

 private:
  void linux_guest() { guest_os_type_ = cloud::quill::os_type::LINUX_OS; }

  std::map<std::wstring, disk::extent_list> linux_used_extents_;
  std::map<std::string, std::set<std::wstring>> linux_volume_disks_;
};

}  // namespace client
