/*
 * Thin wrappers over the Linux file calls that report failure as an errno value, with 0 for
 * success, instead of throwing or leaving the caller to read errno. Two differ: entry_exists gives
 * a plain yes or no, and open_beneath returns a descriptor the caller must close, or -1 with errno
 * set. The read and write loops carry on after short transfers and EINTR.
 */
#include "platform/file_system.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/kill_switch.hpp"

namespace platform {

namespace {
// A write may take only part of the bytes, so the view shrinks by what was taken until it is
// empty. A result of 0 becomes EIO, as retrying it could loop forever.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? EIO : errno;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}
}  // namespace

int make_directory(const std::filesystem::path& path, unsigned permissions) {
  return ::mkdir(path.c_str(), static_cast<mode_t>(permissions)) == 0 ? 0 : errno;
}

int remove_directory(const std::filesystem::path& path) { return ::rmdir(path.c_str()) == 0 ? 0 : errno; }

int remove_file(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

// The kernel checks and renames in one step, so an existing target gives EEXIST and no other
// process can slip a file in between.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

// lstat looks at the name itself, so a link whose target is missing still counts. Any lstat
// failure, not just a missing name, gives false.
bool entry_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

int create_new_file(const std::filesystem::path& path, unsigned permissions) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(permissions));
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// Truncates in place before writing, so a failure midway leaves a partial file, and nothing is
// flushed to disk. The permissions count only when the file is made here, and the process mask
// narrows them.
int write_whole_file(const std::filesystem::path& path, std::string_view bytes, unsigned permissions) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(permissions));
  if (fd < 0) return errno;
  int err = write_all(fd, bytes);
  // close can report a late write error, but the first error is the one kept.
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

// Reads until end of file rather than trusting the reported size, so files that state size 0, as
// in /proc, come out whole. The caller's string is assigned only on success.
int read_whole_file(const std::filesystem::path& path, std::string& bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st;
  int err = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  if (err != 0) {
    ::close(fd);
    return err;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  bytes = std::move(out);
  return 0;
}

// Reaching end of file is not an error: asking for 100 bytes at offset 50 of a 120-byte file
// returns 0 with done at 70, so callers must check done. pread leaves the descriptor's position
// alone.
int read_fully(int fd, std::uint64_t offset, void* buffer, std::size_t length, std::size_t& done) {
  auto* p = static_cast<char*>(buffer);
  for (done = 0; done < length;) {
    ssize_t n = ::pread(fd, p + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Opens without O_CREAT or O_TRUNC, so a missing file is not made and an existing one keeps its
// contents.
int check_writable(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// On failure done tells how many bytes were written before it. The kill_switch hook runs once per
// call, not once per pwrite.
int write_fully(int fd, std::uint64_t offset, const void* buffer, std::size_t length, std::size_t& done) {
  kill_switch::before_write(fd, offset, length);
  const auto* p = static_cast<const char*>(buffer);
  for (done = 0; done < length;) {
    ssize_t n = ::pwrite(fd, p + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ENOSPC;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

int make_owner_folder(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) {
    std::filesystem::create_directories(path, ec);
    // Another process may have made the folder meanwhile, so an error counts only if there is
    // still no folder.
    if (ec && !std::filesystem::is_directory(path)) return ec.value();
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return errno;
  // Mode 0755 has 055 under this mask and is set to 0700; 0500 has nothing there and stays as it
  // is.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return errno;
  return 0;
}

namespace {
// Where the kernel lacks openat2: the components one by one, none followed
// when it is a link.
int open_walking(int at, const std::filesystem::path& relative, int flags, mode_t mode) {
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    std::string s = part.string();
    if (s.empty() || s == "." || s == "/") continue;
    // Any ".." is refused, even one that would stay inside, as in "a/../b", with the errno openat2
    // uses for an escape.
    if (s == "..") {
      errno = EXDEV;
      return -1;
    }
    parts.push_back(std::move(s));
  }
  if (parts.empty()) return ::openat(at, ".", flags | O_CLOEXEC, mode);
  int dir = ::openat(at, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  // For "a/b/c" this steps through a and b, holding one folder descriptor at a time; c is opened
  // below with the caller's flags. errno is saved around close so the failing openat's reason
  // survives.
  for (std::size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
    int next = ::openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    ::close(dir);
    errno = e;
    dir = next;
  }
  if (dir < 0) return -1;
  int fd = ::openat(dir, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  int e = errno;
  ::close(dir);
  errno = e;
  return fd;
}
}  // namespace

int open_beneath(const std::filesystem::path& folder, const std::filesystem::path& relative, int flags,
                 unsigned permissions) {
  if (relative.is_absolute()) {
    errno = EXDEV;
    return -1;
  }
  int root = ::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return -1;
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a nonzero mode when nothing is to be created. O_TMPFILE shares a bit with
  // O_DIRECTORY, hence the comparison with the whole mask.
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) how.mode = permissions & 07777;
  // These rules apply only below root; folder itself may be reached through links.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const std::string rel = relative.empty() ? std::string(".") : relative.string();
  int fd = static_cast<int>(::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how));
  // A sandbox's system call filter may answer EPERM for a call it does not know, so that is
  // treated like ENOSYS; a genuine EPERM merely gets a second try.
  if (fd < 0 && (errno == ENOSYS || errno == EPERM))
    fd = open_walking(root, relative, flags, static_cast<mode_t>(permissions & 07777));
  int e = errno;
  ::close(root);
  errno = e;
  return fd;
}

}  // namespace platform
