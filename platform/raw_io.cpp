#include "platform/raw_io.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.hpp"

namespace platform {

raw_handle::~raw_handle() { close(); }

raw_handle& raw_handle::operator=(raw_handle&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void raw_handle::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

raw_handle raw_handle::open(const std::string& native_path, bool read_only, bool create, bool unbuffered) {
  int flags = (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC;
  if (create && !read_only) flags |= O_CREAT;
  if (unbuffered) flags |= O_DIRECT;
  int fd = ::open(native_path.c_str(), flags, 0600);
  if (fd < 0 && unbuffered && errno == EINVAL) {
    // File systems without direct I/O (tmpfs): fall back to the cache, as a
    // file on such a volume would behave on Windows.
    fd = ::open(native_path.c_str(), flags & ~O_DIRECT, 0600);
  }
  if (fd < 0) {
    set_last_error_from_errno();
    return raw_handle();
  }
  SetLastError(ERROR_SUCCESS);
  return raw_handle(fd);
}

raw_handle raw_handle::duplicate() const {
  if (fd_ < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return raw_handle();
  }
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    set_last_error_from_errno();
    return raw_handle();
  }
  return raw_handle(fd);
}

bool raw_handle::read_at(std::uint64_t offset, void* buffer, DWORD length, DWORD* done) const {
  *done = 0;
  if (fd_ < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  auto* p = static_cast<unsigned char*>(buffer);
  while (*done < length) {
    ssize_t n = ::pread(fd_, p + *done, length - *done, static_cast<off_t>(offset + *done));
    if (n < 0) {
      if (errno == EINTR) continue;
      set_last_error_from_errno();
      return false;
    }
    if (n == 0) break;
    *done += static_cast<DWORD>(n);
  }
  return true;
}

bool raw_handle::write_at(std::uint64_t offset, const void* buffer, DWORD length, DWORD* done) const {
  *done = 0;
  if (fd_ < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  auto* p = static_cast<const unsigned char*>(buffer);
  while (*done < length) {
    ssize_t n = ::pwrite(fd_, p + *done, length - *done, static_cast<off_t>(offset + *done));
    if (n < 0) {
      if (errno == EINTR) continue;
      set_last_error_from_errno();
      return false;
    }
    if (n == 0) {
      SetLastError(ERROR_DISK_FULL);
      return false;
    }
    *done += static_cast<DWORD>(n);
  }
  return true;
}

bool raw_handle::flush() const {
  if (fd_ < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (::fsync(fd_) != 0 && errno != EINVAL && errno != EBADF) {
    set_last_error_from_errno();
    return false;
  }
  return true;
}

DWORD raw_handle::logical_sector_size() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISBLK(st.st_mode)) return 0;
  int size = 0;
  if (::ioctl(fd_, BLKSSZGET, &size) != 0 || size <= 0) return 0;
  return static_cast<DWORD>(size);
}

}  // namespace platform
