#include "common/disk/linux_volume.hpp"

#include "common/disk/ext2_volume.hpp"
#include "common/disk/xfs_volume.hpp"

namespace disk {

linuxfs::volume_ptr open_linux_volume(const universal_rw_ptr& device, std::uint64_t offset, std::uint64_t length) {
  if (auto v = linuxfs::ext2_volume::open(device, offset, length)) return v;
  return linuxfs::xfs_volume::open(device, offset, length);
}

}  // namespace disk
