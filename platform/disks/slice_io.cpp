#include "platform/disks/slice_io.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace platform::disks {

std::int64_t slice_read(int fd, const volume_slice& slice, void* buffer, std::int64_t count, std::int64_t offset) {
  if (offset < 0 || count < 0) {
    errno = EINVAL;
    return -1;
  }
  auto length = static_cast<std::int64_t>(slice.length);
  if (offset >= length) return 0;
  count = std::min(count, length - offset);
  std::int64_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(fd, static_cast<char*>(buffer) + done, static_cast<std::size_t>(count - done),
                        static_cast<off_t>(slice.offset + static_cast<std::uint64_t>(offset + done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done ? done : -1;
    if (n == 0) break;
    done += n;
  }
  return done;
}

std::int64_t slice_write(int fd, const volume_slice& slice, const void* buffer, std::int64_t count,
                         std::int64_t offset) {
  std::int64_t done = 0;
  while (done < count) {
    ssize_t n = ::pwrite(fd, static_cast<const char*>(buffer) + done, static_cast<std::size_t>(count - done),
                         static_cast<off_t>(slice.offset + static_cast<std::uint64_t>(offset + done)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return done ? done : -1;
    done += n;
  }
  return done;
}

std::int64_t slice_seek(const volume_slice& slice, std::int64_t& position, std::int64_t offset, int whence) {
  std::int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? position : static_cast<std::int64_t>(slice.length);
  if (base + offset < 0) {
    errno = EINVAL;
    return -1;
  }
  return position = base + offset;
}

}  // namespace platform::disks
