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
#include "platform/disks/volume_files.hpp"
#include "platform/errors.hpp"
#include "platform/file_system.hpp"
#include "platform/kill_switch.hpp"

namespace platform::disks {

namespace {

constexpr char header_magic[8] = {'V', 'J', 'O', 'U', 'R', 'N', 'L', '2'};
constexpr char earlier_magic[8] = {'V', 'J', 'O', 'U', 'R', 'N', 'A', 'L'};  // the layout before the sums of heads
constexpr char mark_magic[8] = {'V', 'J', 'C', 'O', 'P', 'Y', 'M', 'K'};
constexpr std::size_t header_bytes = 48, head_bytes = 24, mark_bytes = 32;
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

std::filesystem::path mark_path(const std::filesystem::path& journal) { return journal.string() + ".copying"; }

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

// What a journal holds, each record checked against its length and sums
// and the closing record against the records before it. `put` takes each
// record that checks: the volume's bytes [start, end) at `at`.
struct journal_scan {
  enum { empty, open_ended, closed, foreign } verdict = empty;
  std::string stop;  // why it is not closed
};

template <class Put>
journal_scan scan_journal(int fd, std::uint64_t size, const volume_slice& slice, const backing_identity& id, Put put) {
  journal_scan r;
  r.verdict = journal_scan::open_ended;
  std::uint8_t header[header_bytes];
  if (size < header_bytes || read_exact(fd, 0, header, header_bytes) != ERROR_SUCCESS) {
    r.stop = "it ends inside its header";
    return r;
  }
  const bool earlier = std::memcmp(header, earlier_magic, 8) == 0;
  if ((!earlier && std::memcmp(header, header_magic, 8) != 0) ||
      (!earlier && crc32(header, header_bytes - 4) != get_le(header + 44, 4))) {
    r.stop = "its header fails its check";
    return r;
  }
  if (get_le(header + 8, 8) != slice.offset || get_le(header + 16, 8) != slice.length ||
      get_le(header + 24, 8) != id.inode || get_le(header + 32, 8) != id.born_seconds ||
      get_le(header + 40, 4) != id.born_nanoseconds) {
    r.verdict = journal_scan::foreign;
    r.stop = "it was written for another disk file or volume";
    return r;
  }
  std::uint64_t at = header_bytes, count = 0, bytes = 0;
  std::uint32_t heads = 0;
  std::vector<std::uint8_t> data;
  std::uint8_t head[head_bytes];
  auto where = [&] { return std::to_string(count + 1) + " (at byte " + std::to_string(at) + ")"; };
  for (;;) {
    if (at == size) {
      r.stop = "its closing record is missing";
      return r;
    }
    if (size - at < head_bytes || read_exact(fd, at, head, head_bytes) != ERROR_SUCCESS) {
      const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(size - at, 4));
      const bool closing = read_exact(fd, at, head, part) == ERROR_SUCCESS && std::memcmp(head, "DONE", part) == 0;
      r.stop = closing ? "it ends inside its closing record" : "it ends inside record " + where();
      return r;
    }
    const bool sealed = earlier || crc32(head, head_bytes - 4) == get_le(head + 20, 4);
    if (std::memcmp(head, "DONE", 4) == 0 && sealed) break;
    if (std::memcmp(head, "WRIT", 4) != 0 || !sealed) {
      // The last 24 bytes are where the closing record lies.
      r.stop = size - at == head_bytes ? "its closing record fails its check" : "record " + where() + " fails its check";
      return r;
    }
    const std::uint64_t length = get_le(head + 4, 4), offset = get_le(head + 8, 8);
    if (offset > slice.length || length > slice.length - offset) {
      r.stop = "record " + where() + " fails its check";
      return r;
    }
    if (length > size - at - head_bytes) {
      r.stop = "it ends inside record " + where();
      return r;
    }
    data.resize(static_cast<std::size_t>(length));
    if (read_exact(fd, at + head_bytes, data.data(), data.size()) != ERROR_SUCCESS ||
        crc32(data.data(), data.size()) != get_le(head + 16, 4)) {
      r.stop = "record " + where() + " fails its check";
      return r;
    }
    heads = crc32(head, head_bytes, heads);
    put(offset, offset + length, at + head_bytes);
    at += head_bytes + length;
    ++count;
    bytes += length;
  }
  if (get_le(head + 4, 4) != count || get_le(head + 8, 8) != bytes || get_le(head + 16, 4) != heads) {
    r.stop = "its closing record does not match its records";
    return r;
  }
  // The closing record is the journal's last (the earlier layout left
  // nothing after it either, but did not check).
  if (!earlier && at + head_bytes != size) {
    r.stop = std::to_string(size - at - head_bytes) + " bytes follow its closing record";
    return r;
  }
  r.verdict = journal_scan::closed;
  return r;
}

// The copy mark beside a journal: whether it is there, and what it says
// of the journal it was made for (when its own sum checks).
struct copy_mark {
  bool there = false, read = false;
  std::uint64_t length = 0, inode = 0;
};

copy_mark read_mark(const std::filesystem::path& journal) {
  copy_mark m;
  const int fd = ::open(mark_path(journal).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Anything but its absence counts as a mark: it was made.
    m.there = errno != ENOENT;
    return m;
  }
  m.there = true;
  std::uint8_t b[mark_bytes];
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size == static_cast<off_t>(mark_bytes) &&
      read_exact(fd, 0, b, mark_bytes) == ERROR_SUCCESS && std::memcmp(b, mark_magic, 8) == 0 &&
      crc32(b, 24) == get_le(b + 24, 4)) {
    m.read = true;
    m.length = get_le(b + 8, 8);
    m.inode = get_le(b + 16, 8);
  }
  ::close(fd);
  return m;
}

// What becomes of a journal left on the volume.
struct journal_state {
  enum { nothing, drop, take, refuse } action = nothing;
  std::string damage;  // what of a refused one is damaged
  int fd = -1;         // the journal, open
  DWORD error = ERROR_SUCCESS;
};

// Opens the journal and decides from what it holds and the mark. A writer
// holds the volume's lock exclusive, so what it finds stays as it is; a
// reader may look while a writer changes the files (the mark made after
// the journal is closed and removed before it), so it looks again before
// it takes the journal for gone, and a mark that names another journal
// than the one it opened is not its journal's.
template <class Put>
journal_state judge(const std::filesystem::path& path, const volume_slice& slice, const backing_identity& id,
                    bool writer, Put put) {
  journal_state s;
  auto open_journal = [&] {
    s.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (s.fd < 0 && errno != ENOENT) s.error = win32_from_errno(errno);
  };
  open_journal();
  copy_mark mark = read_mark(path);
  if (s.fd < 0 && !s.error && mark.there && !writer) {
    open_journal();
    if (s.fd < 0) mark = read_mark(path);
  }
  if (s.error) return s;
  const int fd = s.fd;
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) != 0) st = {};
  const std::uint64_t size = fd >= 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  const bool ours = mark.there && (!mark.read || (fd >= 0 && mark.inode == static_cast<std::uint64_t>(st.st_ino)));
  if (fd < 0) {
    if (mark.there) {
      s.action = journal_state::refuse;
      s.damage = "it is gone";
    }
    return s;
  }
  const journal_scan scan = scan_journal(fd, size, slice, id, put);
  if (scan.verdict == journal_scan::closed) {
    s.action = journal_state::take;
    return s;
  }
  if (scan.verdict == journal_scan::foreign || !(mark.there && (writer || ours))) {
    // Never closed, or closed and the copy never begun (or ended): the
    // volume is whole without it. One of an earlier file under the
    // backing's name is not this volume's at all.
    s.action = journal_state::drop;
    return s;
  }
  s.action = journal_state::refuse;
  s.damage = scan.stop;
  if (mark.read && !ours)
    s.damage = "it is not the journal its mark was made for: " + s.damage;
  else if (mark.read && size < mark.length)
    s.damage = "it is cut short (" + std::to_string(size) + " of its " + std::to_string(mark.length) +
               " bytes are left): " + s.damage;
  else if (mark.read && size > mark.length)
    s.damage = "it has grown from " + std::to_string(mark.length) + " to " + std::to_string(size) + " bytes: " + s.damage;
  return s;
}

std::string refusal_text(const volume_slice& slice, const std::filesystem::path& journal, const std::string& damage) {
  return "the volume at byte " + std::to_string(slice.offset) + " of \"" + slice.backing.string() +
         "\" is refused: its journal \"" + journal.string() +
         "\" was being copied onto it and is damaged (" + damage +
         "); nothing more is written to the volume until the journal and its mark \"" +
         mark_path(journal).string() + "\" are removed";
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
  const backing_identity id{j->identity_.inode, j->identity_.born_seconds, j->identity_.born_nanoseconds};
  const journal_state found = judge(j->path_, slice, id, writer, [&](std::uint64_t start, std::uint64_t end,
                                                                     std::uint64_t at) { j->put(start, end, at); });
  if (found.error) {
    error = found.error;
    return nullptr;
  }
  j->fd_ = found.fd;
  switch (found.action) {
    case journal_state::nothing:
      return j;
    case journal_state::refuse:
      // The copy began from it, and what it held is lost: the volume stays
      // as the copy left it.
      error = ERROR_DISK_CORRUPT;
      return nullptr;
    case journal_state::drop:
      if (writer) {
        j->drop();
      } else {
        j->segments_.clear();
        ::close(j->fd_);
        j->fd_ = -1;
      }
      return j;
    case journal_state::take:
      break;
  }
  j->closed_ = true;
  if (!writer) return j;
  // A writer killed before it copied the writes or while it did: they go on
  // the volume now (again).
  if (DWORD e = j->mark_copying()) {
    error = e;
    return nullptr;
  }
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
    put_le(header + 44, crc32(header, header_bytes - 4), 4);
    end_ = 0;
    if (DWORD e = append(header, sizeof header)) return e;
  }
  std::uint8_t head[head_bytes] = {};
  std::memcpy(head, "WRIT", 4);
  put_le(head + 4, length, 4);
  put_le(head + 8, offset, 8);
  put_le(head + 16, crc32(data, length), 4);
  put_le(head + 20, crc32(head, head_bytes - 4), 4);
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
  // The journal with its closing record is durable before the mark that
  // says the copy began (a power cut that kept the closing record and lost
  // a record before it leaves a journal that fails its check without a
  // mark: the volume took none of it).
  std::uint8_t done[head_bytes] = {};
  std::memcpy(done, "DONE", 4);
  put_le(done + 4, records_, 4);
  put_le(done + 8, data_bytes_, 8);
  put_le(done + 16, heads_crc_, 4);
  put_le(done + 20, crc32(done, head_bytes - 4), 4);
  kill_switch::before_write_of(slice_.backing, slice_.offset, 0);
  if (DWORD e = append(done, sizeof done)) return e;
  if (::fdatasync(fd_) != 0) return win32_from_errno(errno);
  sync_folder(journals_folder());
  closed_ = true;
  if (DWORD e = mark_copying()) return e;
  if (DWORD e = apply()) return e;
  drop();
  return ERROR_SUCCESS;
}

DWORD volume_journal::mark_copying() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return win32_from_errno(errno);
  std::uint8_t mark[mark_bytes] = {};
  std::memcpy(mark, mark_magic, 8);
  put_le(mark + 8, static_cast<std::uint64_t>(st.st_size), 8);
  put_le(mark + 16, static_cast<std::uint64_t>(st.st_ino), 8);
  put_le(mark + 24, crc32(mark, 24), 4);
  kill_switch::before_write_of(slice_.backing, slice_.offset, 0);
  const std::filesystem::path path = mark_path(path_);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return win32_from_errno(errno);
  std::size_t moved = 0;
  int e = write_fully(fd, 0, mark, sizeof mark, moved);
  if (e == 0 && ::fdatasync(fd) != 0) e = errno;
  ::close(fd);
  if (e != 0) {
    ::unlink(path.c_str());
    return win32_from_errno(e);
  }
  sync_folder(journals_folder());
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
  // The mark goes first: a journal left without it is copied again (the
  // same bytes) or dropped, never taken for a damaged one.
  if (closed_) kill_switch::before_write_of(slice_.backing, slice_.offset, 0);
  if (::unlink(mark_path(path_).c_str()) == 0) sync_folder(journals_folder());
  ::unlink(path_.c_str());
  sync_folder(journals_folder());
  segments_.clear();
  end_ = records_ = data_bytes_ = 0;
  heads_crc_ = 0;
  closed_ = false;
}

bool volume_journal_left(const volume_slice& slice) {
  const std::filesystem::path journal = journal_path(slice);
  return entry_exists(journal) || entry_exists(mark_path(journal));
}

std::string volume_refusal(const volume_slice& slice) {
  const std::filesystem::path journal = journal_path(slice);
  const journal_state found =
      judge(journal, slice, identity_of(slice.backing), true, [](std::uint64_t, std::uint64_t, std::uint64_t) {});
  if (found.fd >= 0) ::close(found.fd);
  return found.action == journal_state::refuse ? refusal_text(slice, journal, found.damage) : std::string();
}

std::string volume_refusal(const std::wstring& path) {
  std::wstring device, relative;
  if (path.empty() || path[0] == L'/' || !split_volume_path(path, device, relative)) return {};
  const auto slice = resolve_volume_device(device);
  return slice ? volume_refusal(*slice) : std::string();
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
