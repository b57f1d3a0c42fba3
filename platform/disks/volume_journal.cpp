#include "platform/disks/volume_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/disks/backing_io.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/disks/partition_table.hpp"
#include "platform/errors.hpp"
#include "platform/file_system.hpp"
#include "platform/kill_switch.hpp"

namespace platform::disks {

namespace {

constexpr char header_magic[8] = {'V', 'J', 'O', 'U', 'R', 'N', 'A', 'L'};
constexpr std::size_t header_bytes = 48, head_bytes = 24;
constexpr std::uint64_t copy_piece = 1 << 20;

void put_le(std::uint8_t* p, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t get_le(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

std::filesystem::path journals_folder() { return disk_table_folder() / "journals"; }

std::filesystem::path journal_path(const volume_slice& slice) {
  std::error_code ec;
  std::filesystem::path backing = std::filesystem::weakly_canonical(slice.backing, ec);
  if (ec) backing = std::filesystem::absolute(slice.backing, ec);
  std::uint64_t fnv = 1469598103934665603ull;
  for (unsigned char c : backing.string()) fnv = (fnv ^ c) * 1099511628211ull;
  char name[64];
  std::snprintf(name, sizeof name, "%016llx-%llu.journal", static_cast<unsigned long long>(fnv),
                static_cast<unsigned long long>(slice.offset));
  return journals_folder() / name;
}

// Which file the backing is: a journal is for that file alone, not for one
// made later under its name (its inode and birth, a device's number).
struct backing_identity {
  std::uint64_t inode = 0, born_seconds = 0, born_nanoseconds = 0;
};
backing_identity identity_of(const std::filesystem::path& backing) {
  backing_identity id;
  struct statx sx {};
  if (::statx(AT_FDCWD, backing.c_str(), 0, STATX_INO | STATX_BTIME | STATX_TYPE, &sx) != 0) return id;
  if (S_ISBLK(sx.stx_mode)) {
    id.inode = (std::uint64_t{sx.stx_rdev_major} << 32) | sx.stx_rdev_minor;
    return id;
  }
  id.inode = sx.stx_ino;
  if (sx.stx_mask & STATX_BTIME) {
    id.born_seconds = static_cast<std::uint64_t>(sx.stx_btime.tv_sec);
    id.born_nanoseconds = sx.stx_btime.tv_nsec;
  }
  return id;
}

void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

DWORD read_exact(int fd, std::uint64_t at, void* buffer, std::size_t length) {
  std::size_t done = 0;
  if (int e = read_fully(fd, at, buffer, length, done)) return win32_from_errno(e);
  return done == length ? ERROR_SUCCESS : ERROR_HANDLE_EOF;
}

}  // namespace

volume_journal::volume_journal(const volume_slice& slice, backing_io& io, bool writer)
    : slice_(slice), io_(io), writer_(writer), path_(journal_path(slice)) {
  const backing_identity id = identity_of(slice.backing);
  identity_ = {id.inode, id.born_seconds, id.born_nanoseconds};
}

volume_journal::~volume_journal() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<volume_journal> volume_journal::open(const volume_slice& slice, backing_io& io, bool writer,
                                                     DWORD& error) {
  std::unique_ptr<volume_journal> j(new volume_journal(slice, io, writer));
  error = ERROR_SUCCESS;
  const int fd = ::open(j->path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) error = win32_from_errno(errno);
    return error ? nullptr : std::move(j);
  }
  j->fd_ = fd;
  // What the journal holds, each record checked against its length and
  // sum, and the closing record against the heads before it.
  struct stat st {};
  const std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  std::uint8_t header[header_bytes];
  bool closed = false;
  if (size >= header_bytes && read_exact(fd, 0, header, header_bytes) == ERROR_SUCCESS &&
      std::memcmp(header, header_magic, 8) == 0 && get_le(header + 8, 8) == slice.offset &&
      get_le(header + 16, 8) == slice.length && get_le(header + 24, 8) == j->identity_.inode &&
      get_le(header + 32, 8) == j->identity_.born_seconds && get_le(header + 40, 4) == j->identity_.born_nanoseconds) {
    std::uint64_t at = header_bytes, count = 0, bytes = 0;
    std::uint32_t heads = 0;
    std::vector<std::uint8_t> data;
    std::uint8_t head[head_bytes];
    while (at + head_bytes <= size && read_exact(fd, at, head, head_bytes) == ERROR_SUCCESS) {
      if (std::memcmp(head, "DONE", 4) == 0) {
        closed = get_le(head + 4, 4) == count && get_le(head + 8, 8) == bytes && get_le(head + 16, 4) == heads;
        break;
      }
      const std::uint64_t length = get_le(head + 4, 4), offset = get_le(head + 8, 8);
      if (std::memcmp(head, "WRIT", 4) != 0 || length > size - at - head_bytes || offset > slice.length ||
          length > slice.length - offset)
        break;
      data.resize(static_cast<std::size_t>(length));
      if (read_exact(fd, at + head_bytes, data.data(), data.size()) != ERROR_SUCCESS ||
          crc32(data.data(), data.size()) != get_le(head + 16, 4))
        break;
      heads = crc32(head, head_bytes, heads);
      j->put(offset, offset + length, at + head_bytes);
      at += head_bytes + length;
      ++count;
      bytes += length;
    }
  }
  if (!closed) {
    // Never finished: the volume never took any of it.
    if (writer) {
      j->drop();
    } else {
      j->segments_.clear();
      ::close(j->fd_);
      j->fd_ = -1;
    }
    return j;
  }
  j->closed_ = true;
  if (!writer) return j;
  // A writer killed while it copied the writes: they go on the volume now.
  if (DWORD e = j->apply()) {
    error = e;
    return nullptr;
  }
  j->drop();
  return j;
}

void volume_journal::put(std::uint64_t start, std::uint64_t end, std::uint64_t at) {
  auto it = segments_.upper_bound(start);
  if (it != segments_.begin() && std::prev(it)->second.end > start) --it;
  while (it != segments_.end() && it->first < end) {
    const std::uint64_t s = it->first, e = it->second.end, a = it->second.at;
    it = segments_.erase(it);
    if (s < start) segments_[s] = {start, a};
    if (e > end) {
      segments_[end] = {e, a + (end - s)};
      break;
    }
  }
  segments_[start] = {end, at};
}

DWORD volume_journal::write(std::uint64_t offset, const void* data, std::size_t length) {
  if (!writer_) return ERROR_WRITE_PROTECT;
  if (closed_) return ERROR_INVALID_FUNCTION;
  if (length == 0) return ERROR_SUCCESS;
  if (length > 0xFFFFFFFFu) {
    const std::size_t first = 0x80000000u;
    if (DWORD e = write(offset, data, first)) return e;
    return write(offset + first, static_cast<const char*>(data) + first, length - first);
  }
  if (fd_ < 0) {
    std::error_code ec;
    std::filesystem::create_directories(journals_folder(), ec);
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) return win32_from_errno(errno);
    std::uint8_t header[header_bytes] = {};
    std::memcpy(header, header_magic, 8);
    put_le(header + 8, slice_.offset, 8);
    put_le(header + 16, slice_.length, 8);
    put_le(header + 24, identity_.inode, 8);
    put_le(header + 32, identity_.born_seconds, 8);
    put_le(header + 40, identity_.born_nanoseconds, 4);
    end_ = 0;
    if (DWORD e = append(header, sizeof header)) return e;
  }
  std::uint8_t head[head_bytes] = {};
  std::memcpy(head, "WRIT", 4);
  put_le(head + 4, length, 4);
  put_le(head + 8, offset, 8);
  put_le(head + 16, crc32(data, length), 4);
  kill_switch::before_write_of(slice_.backing, slice_.offset + offset, length);
  iovec parts[2] = {{head, head_bytes}, {const_cast<void*>(data), length}};
  const std::uint64_t at = end_;
  std::size_t left = head_bytes + length;
  for (std::uint64_t put_at = at; left > 0;) {
    const ssize_t n = ::pwritev(fd_, parts, 2, static_cast<off_t>(put_at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? ERROR_DISK_FULL : win32_from_errno(errno);
    // A short write goes on from where it stopped.
    std::size_t moved = static_cast<std::size_t>(n);
    put_at += moved;
    left -= moved;
    for (auto& p : parts) {
      const std::size_t step = std::min(moved, p.iov_len);
      p.iov_base = static_cast<char*>(p.iov_base) + step;
      p.iov_len -= step;
      moved -= step;
    }
  }
  end_ = at + head_bytes + length;
  heads_crc_ = crc32(head, head_bytes, heads_crc_);
  ++records_;
  data_bytes_ += length;
  put(offset, offset + length, at + head_bytes);
  return ERROR_SUCCESS;
}

DWORD volume_journal::append(const void* data, std::size_t length) {
  std::size_t done = 0;
  if (int e = write_fully(fd_, end_, data, length, done)) return win32_from_errno(e);
  end_ += length;
  return ERROR_SUCCESS;
}

DWORD volume_journal::read(std::uint64_t offset, void* buffer, std::size_t length, std::size_t& done) {
  if (DWORD e = io_.read(slice_.offset + offset, buffer, length, done)) return e;
  if (segments_.empty()) return ERROR_SUCCESS;
  const std::uint64_t end = offset + length;
  auto it = segments_.upper_bound(offset);
  if (it != segments_.begin() && std::prev(it)->second.end > offset) --it;
  for (; it != segments_.end() && it->first < end; ++it) {
    const std::uint64_t from = std::max(offset, it->first), to = std::min(end, it->second.end);
    if (from >= to) continue;
    if (DWORD e = read_exact(fd_, it->second.at + (from - it->first), static_cast<char*>(buffer) + (from - offset),
                             static_cast<std::size_t>(to - from)))
      return e;
    done = std::max<std::size_t>(done, static_cast<std::size_t>(to - offset));
  }
  return ERROR_SUCCESS;
}

DWORD volume_journal::commit() {
  if (!writer_ || fd_ < 0) return ERROR_SUCCESS;
  if (segments_.empty()) {
    drop();
    return ERROR_SUCCESS;
  }
  std::uint8_t done[head_bytes] = {};
  std::memcpy(done, "DONE", 4);
  put_le(done + 4, records_, 4);
  put_le(done + 8, data_bytes_, 8);
  put_le(done + 16, heads_crc_, 4);
  kill_switch::before_write_of(slice_.backing, slice_.offset, 0);
  if (DWORD e = append(done, sizeof done)) return e;
  if (::fdatasync(fd_) != 0) return win32_from_errno(errno);
  sync_folder(journals_folder());
  if (DWORD e = apply()) return e;
  drop();
  return ERROR_SUCCESS;
}

DWORD volume_journal::apply() {
  std::vector<char> piece;
  for (const auto& [start, s] : segments_) {
    for (std::uint64_t at = start; at < s.end;) {
      const std::size_t n = static_cast<std::size_t>(std::min(copy_piece, s.end - at));
      piece.resize(n);
      if (DWORD e = read_exact(fd_, s.at + (at - start), piece.data(), n)) return e;
      if (DWORD e = io_.write(slice_.offset + at, piece.data(), n)) return e;
      at += n;
    }
  }
  return io_.flush();
}

void volume_journal::drop() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::unlink(path_.c_str());
  sync_folder(journals_folder());
  segments_.clear();
  end_ = records_ = data_bytes_ = 0;
  heads_crc_ = 0;
  closed_ = false;
}

bool volume_journal_left(const volume_slice& slice) {
  struct stat st {};
  return ::stat(journal_path(slice).c_str(), &st) == 0;
}

DWORD recover_volume_journal(const volume_slice& slice) {
  if (!volume_journal_left(slice)) return ERROR_SUCCESS;
  DWORD error = 0;
  auto io = backing_io::open(slice.backing, slice.format, true, error);
  if (!io) return error;
  auto journal = volume_journal::open(slice, *io, true, error);
  return journal ? ERROR_SUCCESS : error;
}

}  // namespace platform::disks
