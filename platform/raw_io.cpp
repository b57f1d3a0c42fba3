#include "platform/raw_io.hpp"

#include "platform/disks/backing_io.hpp"
#include "platform/disks/disk_table.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "platform/file_system.hpp"
#include "platform/process/child_process.hpp"
#include "platform/errors.hpp"

namespace platform {

namespace {

// The power-cut tracking of the tests: the bytes each unflushed write
// replaced, per file (device and inode).
struct saved_write {
  std::uint64_t offset;
  std::string before;
};
struct cut_state {
  // Armed or cut: the fast test of every transfer.
  std::atomic<bool> active{false};
  std::mutex lock;
  bool armed = false;
  bool cut = false;
  power_cut::write_observer observer = nullptr;
  std::map<std::pair<dev_t, ino_t>, std::pair<std::string, std::vector<saved_write>>> unflushed;
};
cut_state& cut_tracking() {
  static cut_state s;
  return s;
}
bool file_key(int fd, std::pair<dev_t, ino_t>& key, std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  key = {st.st_dev, st.st_ino};
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  path.assign(target, n > 0 ? static_cast<std::size_t>(n) : 0);
  return true;
}

// Keeps what a write is about to replace; false when the machine has lost
// power (the write must fail).
bool before_write(int fd, std::uint64_t offset, DWORD length) {
  auto& s = cut_tracking();
  if (!s.active.load(std::memory_order_acquire)) return true;
  power_cut::write_observer observer = nullptr;
  std::pair<dev_t, ino_t> key{};
  std::string path;
  {
    std::lock_guard g(s.lock);
    if (!s.armed && !s.cut) return true;
    if (s.cut) return false;
    observer = s.observer;
    if (!file_key(fd, key, path)) return true;
  }
  if (observer) observer(path, offset, length);
  std::lock_guard g(s.lock);
  if (s.cut) return false;
  if (!s.armed) return true;
  saved_write w{offset, std::string(length, '\0')};
  // Read through a buffered descriptor of its own: the caller's may insist
  // on aligned transfers.
  int rfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ssize_t got = rfd >= 0 ? ::pread(rfd, w.before.data(), length, static_cast<off_t>(offset)) : 0;
  if (rfd >= 0) ::close(rfd);
  w.before.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  auto& entry = s.unflushed[key];
  entry.first = path;
  entry.second.push_back(std::move(w));
  return true;
}

// A flush makes the file's writes durable; false after a power cut.
bool before_flush(int fd) {
  auto& s = cut_tracking();
  if (!s.active.load(std::memory_order_acquire)) return true;
  std::lock_guard g(s.lock);
  if (s.cut) return false;
  if (!s.armed) return true;
  struct stat st {};
  if (::fstat(fd, &st) == 0) s.unflushed.erase({st.st_dev, st.st_ino});
  return true;
}

}  // namespace

namespace raw_cut {

void arm(power_cut::write_observer observer) {
  auto& s = cut_tracking();
  std::lock_guard g(s.lock);
  s.armed = true;
  s.cut = false;
  s.observer = observer;
  s.active = true;
  s.unflushed.clear();
}

void disarm() {
  auto& s = cut_tracking();
  std::lock_guard g(s.lock);
  s.armed = false;
  s.cut = false;
  s.observer = nullptr;
  s.unflushed.clear();
  s.active = false;
}

std::size_t cut() {
  auto& s = cut_tracking();
  std::lock_guard g(s.lock);
  std::size_t undone = 0;
  for (auto& [key, entry] : s.unflushed) {
    int fd = ::open(entry.first.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) continue;
    for (auto it = entry.second.rbegin(); it != entry.second.rend(); ++it, ++undone) {
      ssize_t n = ::pwrite(fd, it->before.data(), it->before.size(), static_cast<off_t>(it->offset));
      (void)n;
    }
    ::fsync(fd);
    ::close(fd);
  }
  s.unflushed.clear();
  s.armed = false;
  s.cut = true;
  s.observer = nullptr;
  return undone;
}

bool is_cut() {
  auto& s = cut_tracking();
  std::lock_guard g(s.lock);
  return s.cut;
}

}  // namespace raw_cut

raw_handle::~raw_handle() { close(); }

raw_handle& raw_handle::operator=(raw_handle&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
    io_ = std::move(other.io_);
    disk_ = other.disk_;
  }
  return *this;
}

void raw_handle::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  io_.reset();
}

raw_handle raw_handle::open_backing(const std::filesystem::path& backing, disks::backing_format format,
                                    bool read_only) {
  if (format == disks::backing_format::raw) return open(backing.string(), read_only, false, false);
  DWORD error = 0;
  std::shared_ptr<disks::backing_io> io = disks::backing_io::open(backing, format, !read_only, error);
  if (!io) {
    SetLastError(error);
    return raw_handle();
  }
  SetLastError(ERROR_SUCCESS);
  raw_handle h;
  h.io_ = std::move(io);
  return h;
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
  raw_handle h(fd);
  if (!read_only)
    if (auto disk = disks::disk_refusing_writes(native_path)) h.disk_ = *disk;
  SetLastError(ERROR_SUCCESS);
  return h;
}

raw_handle raw_handle::duplicate() const {
  if (io_) {
    raw_handle h;
    h.io_ = io_;
    return h;
  }
  if (fd_ < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return raw_handle();
  }
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    set_last_error_from_errno();
    return raw_handle();
  }
  raw_handle h(fd);
  h.disk_ = disk_;
  return h;
}

void raw_handle::will_read(std::uint64_t offset, std::uint64_t length) const {
  if (fd_ < 0 || length == 0) return;
  (void)::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_WILLNEED);
}

bool raw_handle::read_at(std::uint64_t offset, void* buffer, DWORD length, DWORD* done) const {
  *done = 0;
  if (io_) {
    std::size_t got = 0;
    if (DWORD e = io_->read(offset, buffer, length, got)) {
      SetLastError(e);
      return false;
    }
    *done = static_cast<DWORD>(got);
    return true;
  }
  if (fd_ < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  std::size_t got = 0;
  int e = read_fully(fd_, offset, buffer, length, got);
  *done = static_cast<DWORD>(got);
  if (e != 0) {
    SetLastError(win32_from_errno(e));
    return false;
  }
  return true;
}

bool raw_handle::write_at(std::uint64_t offset, const void* buffer, DWORD length, DWORD* done) const {
  *done = 0;
  if (io_) {
    if (DWORD e = io_->write(offset, buffer, length)) {
      SetLastError(e);
      return false;
    }
    *done = length;
    return true;
  }
  if (fd_ < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (!before_write(fd_, offset, length)) {
    SetLastError(ERROR_NOT_READY);
    return false;
  }
  if (disk_ >= 0 && disks::take_refused_write(static_cast<DWORD>(disk_), offset)) {
    SetLastError(ERROR_CRC);
    return false;
  }
  std::size_t put = 0;
  int e = write_fully(fd_, offset, buffer, length, put);
  *done = static_cast<DWORD>(put);
  if (e != 0) {
    SetLastError(win32_from_errno(e));
    return false;
  }
  return true;
}

bool raw_handle::flush() const {
  if (io_) {
    if (DWORD e = io_->flush()) {
      SetLastError(e);
      return false;
    }
    return true;
  }
  if (fd_ < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (!before_flush(fd_)) {
    SetLastError(ERROR_NOT_READY);
    return false;
  }
  if (::fsync(fd_) != 0 && errno != EINVAL && errno != EBADF) {
    set_last_error_from_errno();
    return false;
  }
  return true;
}

void settle_block_devices(DWORD at_most_ms) {
  auto& clock = current_clock();
  const std::uint64_t until = clock.tick_ms() + at_most_ms;
  process::child_process settle;
  process::spawn_options quiet;
  quiet.discard_output = true;
  // The device manager's own timeout bounds the wait.
  const std::wstring seconds = std::to_wstring((at_most_ms + 999) / 1000);
  if (settle.spawn({L"udevadm", L"settle", L"--timeout=" + seconds}, quiet) == ERROR_SUCCESS) {
    settle.wait();
    if (settle.exit_code() == 0) return;
  }
  // No device manager said its queue is empty: the whole time.
  const std::uint64_t now = clock.tick_ms();
  if (now < until) clock.sleep_ms(until - now);
}

DWORD raw_handle::logical_sector_size() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISBLK(st.st_mode)) return 0;
  int size = 0;
  if (::ioctl(fd_, BLKSSZGET, &size) != 0 || size <= 0) return 0;
  return static_cast<DWORD>(size);
}

}  // namespace platform
