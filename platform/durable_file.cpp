#include "platform/durable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace platform {

namespace {
std::atomic<replace_observer> observer{nullptr};

void notify(replace_step step, const std::filesystem::path& target) {
  if (auto f = observer.load(std::memory_order_acquire)) f(step, target);
}

std::filesystem::path temporary_beside(const std::filesystem::path& target, const char* kind) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path p = target;
  p += std::string(kind) + std::to_string(::getpid()) + "." + std::to_string(counter++);
  return p;
}

bool flush_folder(const std::filesystem::path& file) {
  const std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}
}  // namespace

void set_replace_observer(replace_observer f) { observer.store(f, std::memory_order_release); }

durable_file::durable_file(std::filesystem::path target, replace_options options)
    : target_(std::move(target)), options_(std::move(options)) {
  temp_ = temporary_beside(target_, ".tmp.");
  mode_t mode = static_cast<mode_t>(options_.permissions & 07777);
  struct stat st{};
  if (options_.keep_permissions && ::stat(target_.c_str(), &st) == 0) mode = st.st_mode & 07777;
  fd_ = ::open(temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd_ < 0) {
    error_ = errno;
    return;
  }
  // The process mask must not widen or narrow what the caller asked for.
  if (::fchmod(fd_, mode) != 0) fail(errno);
}

durable_file::~durable_file() { discard(); }

bool durable_file::fail(int error) {
  if (error_ == 0) error_ = error;
  return false;
}

bool durable_file::write_at(std::uint64_t offset, const void* data, std::size_t size) {
  if (fd_ < 0) return fail(EBADF);
  const char* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(fd_, p + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (offset + size > end_) end_ = offset + size;
  flushed_ = false;
  return true;
}

bool durable_file::write(std::string_view bytes) { return write_at(end_, bytes.data(), bytes.size()); }

bool durable_file::truncate(std::uint64_t size) {
  if (fd_ < 0) return fail(EBADF);
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return fail(errno);
  end_ = size;
  flushed_ = false;
  return true;
}

bool durable_file::flush() {
  if (fd_ < 0 || error_ != 0) return fail(error_ ? error_ : EBADF);
  if (flushed_) return true;
  notify(replace_step::written, target_);
  if (::fsync(fd_) != 0) return fail(errno);
  flushed_ = true;
  notify(replace_step::flushed, target_);
  return true;
}

bool durable_file::commit() {
  int e = 0;
  if (!flush()) {
    e = error_;
    discard();
    return fail(e);
  }
  if (::close(fd_) != 0) {
    e = errno;
    fd_ = -1;
    discard();
    return fail(e);
  }
  fd_ = -1;
  if (!options_.backup.empty()) {
    // A second name for the old file, renamed over the old backup: the backup
    // path holds either the older backup or the file being replaced.
    const std::filesystem::path link = temporary_beside(options_.backup, ".bak.");
    if (::link(target_.c_str(), link.c_str()) == 0) {
      if (::rename(link.c_str(), options_.backup.c_str()) != 0) {
        e = errno;
        ::unlink(link.c_str());
        discard();
        return fail(e);
      }
      flush_folder(options_.backup);
    } else if (errno != ENOENT) {
      e = errno;
      discard();
      return fail(e);
    }
    notify(replace_step::backup_kept, target_);
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    e = errno;
    discard();
    return fail(e);
  }
  temp_.clear();
  notify(replace_step::swapped, target_);
  // The swap is done; a folder that cannot be flushed leaves it to the
  // system's own write-back, and the new file stands either way.
  flush_folder(target_);
  return true;
}

void durable_file::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

bool replace_file_contents(const std::filesystem::path& path, std::string_view bytes, const replace_options& options) {
  durable_file file(path, options);
  return file.write(bytes) && file.commit();
}

}  // namespace platform
