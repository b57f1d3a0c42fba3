// The common face of the Linux file-system readers: given a disk reader and
// the byte range of a volume on it, list the byte ranges that hold allocated
// blocks. Ranges are in bytes on the reader (the volume offset included),
// ascending.
#pragma once
#include <memory>

#include "common/disk/extent.hpp"
#include "common/disk/universal_rw.hpp"

namespace linuxfs {

class volume {
 public:
  volume(std::uint64_t offset, std::uint64_t length, disk::universal_rw_ptr rw)
      : offset_(offset), length_(length), rw_(std::move(rw)) {}
  virtual ~volume() = default;
  volume(const volume&) = delete;
  volume& operator=(const volume&) = delete;

  virtual disk::extent_list used_extents() = 0;
  virtual std::uint32_t block_size() const = 0;
  virtual std::uint32_t ag_blocks() const { return 0; }

  std::uint64_t offset() const { return offset_; }
  std::uint64_t length() const { return length_; }

 protected:
  std::uint64_t offset_;
  std::uint64_t length_;
  disk::universal_rw_ptr rw_;
};

using volume_ptr = std::shared_ptr<volume>;

}  // namespace linuxfs

namespace disk {
// The ext2/3/4 reader over that range, else the XFS reader, else null.
linuxfs::volume_ptr open_linux_volume(const universal_rw_ptr& device, std::uint64_t offset, std::uint64_t length);
}  // namespace disk
