// The slice of a disk image that a volume device reads.
#pragma once
#include <cstdint>
#include <filesystem>

#include "platform/disks/backing_io.hpp"

namespace platform::disks {

struct volume_slice {
  std::filesystem::path backing;
  std::uint64_t offset = 0, length = 0;
  backing_format format = backing_format::raw;  // how the backing holds the disk
};

}  // namespace platform::disks
