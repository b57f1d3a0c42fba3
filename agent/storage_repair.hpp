// The storage repair of the safe-mode set: disks online and writable,
// hidden partitions visible, excluded files removed, and every volume given
// back the drive letters and mount points it had on the source machine.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tessel/windows/storage/storage.hpp"

namespace agent {

struct mounted_volume {
  std::wstring name;
  std::shared_ptr<tessel::windows::storage::volume> volume;
  std::vector<std::shared_ptr<tessel::windows::storage::partition>> partitions;
  std::int32_t partition_style = 0;
  bool is_boot_disk = false;
  bool is_boot_partition = false;
};
using volume_map = std::map<std::wstring, std::shared_ptr<mounted_volume>>;

struct volume_disk_extent {
  std::uint32_t disk_number = 0;
  std::uint64_t starting_offset = 0;
  std::uint64_t length = 0;
};

std::vector<volume_disk_extent> get_volume_disk_extents(const std::wstring& volume_path);
volume_map set_disks_online(bool online);
void restore_volume_mount_points();
// Three attempts 10 s apart; never throws.
void repair_storage();

}  // namespace agent
