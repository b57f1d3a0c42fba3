/*
 * Maps reads, writes and seeks that count from a volume's start onto its backing by adding the
 * slice's offset, and turns Win32 errors into -1 with errno.
 */
#include "platform/disks/slice_io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/errors.hpp"

namespace platform::disks {

std::int64_t slice_read(backing_io& io, const volume_slice& slice, void* buffer, std::int64_t count,
                        std::int64_t offset) {
  if (offset < 0 || count < 0) {
    errno = EINVAL;
    return -1;
  }
  auto length = static_cast<std::int64_t>(slice.length);
  if (offset >= length) return 0;
  // In a slice of 1000 bytes, a read of 100 at 950 is cut to 50, so bytes behind the slice never
  // reach the caller.
  count = std::min(count, length - offset);
  std::size_t done = 0;
  if (DWORD e = io.read(slice.offset + static_cast<std::uint64_t>(offset), buffer, static_cast<std::size_t>(count),
                        done)) {
    errno = e == ERROR_ACCESS_DENIED ? EACCES : EIO;
    return -1;
  }
  return static_cast<std::int64_t>(done);
}

std::int64_t slice_write(backing_io& io, const volume_slice& slice, const void* buffer, std::int64_t count,
                         std::int64_t offset) {
  if (count <= 0) return 0;
  if (DWORD e = io.write(slice.offset + static_cast<std::uint64_t>(offset), buffer, static_cast<std::size_t>(count))) {
    errno = e == ERROR_ACCESS_DENIED ? EACCES : e == ERROR_DISK_FULL ? ENOSPC : EIO;
    return -1;
  }
  return count;
}

std::int64_t slice_seek(const volume_slice& slice, std::int64_t& position, std::int64_t offset, int whence) {
  std::int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? position : static_cast<std::int64_t>(slice.length);
  if (base + offset < 0) {
    errno = EINVAL;
    return -1;
  }
  // The position may land past the slice's end, where slice_read then returns 0. From position
  // 100, SEEK_CUR with -30 gives 70.
  return position = base + offset;
}

}  // namespace platform::disks
