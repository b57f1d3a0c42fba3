#include "platform/vss/volume_clone.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/file_system.hpp"
#include "platform/host/volumes.hpp"

namespace platform::vss {

namespace fs = std::filesystem;

namespace {

std::string read_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::uint64_t read_number(const fs::path& path) {
  try {
    return std::stoull(read_line(path));
  } catch (...) {
    return 0;
  }
}

// A block device that holds exactly the range: "/dev/loopN" set up over the
// image at the range's offset, or a partition "loopNpM" of a loop device over
// the whole image. Its device name and "major:minor".
struct range_device {
  std::string name;
  std::string dev;
};

std::vector<range_device> devices_of(const volume_range& range) {
  std::vector<range_device> out;
  std::error_code ec;
  const fs::path image = fs::weakly_canonical(range.backing, ec);
  if (ec) return out;
  for (const auto& e : fs::directory_iterator("/sys/block", ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("loop", 0) != 0) continue;
    const fs::path loop = e.path() / "loop";
    std::string backing = read_line(loop / "backing_file");
    if (backing.empty()) continue;
    // A deleted backing file reads "... (deleted)"; it is not this image.
    std::error_code same_ec;
    if (!fs::equivalent(fs::path(backing), image, same_ec) || same_ec) continue;
    const std::uint64_t base = read_number(loop / "offset");
    if (base == range.offset) out.push_back({"/dev/" + name, read_line(e.path() / "dev")});
    std::error_code part_ec;
    for (const auto& p : fs::directory_iterator(e.path(), part_ec)) {
      const std::string part = p.path().filename().string();
      if (part.rfind(name + "p", 0) != 0) continue;
      if (base + read_number(p.path() / "start") * 512 == range.offset)
        out.push_back({"/dev/" + part, read_line(p.path() / "dev")});
    }
  }
  return out;
}

}  // namespace

volume_mount find_volume_mount(const volume_range& range) {
  volume_mount found;
  const auto devices = devices_of(range);
  if (devices.empty()) return found;
  std::ifstream f("/proc/self/mountinfo");
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream s(line);
    std::string id, parent, dev, root, point, field, type, source;
    if (!(s >> id >> parent >> dev >> root >> point)) continue;
    while (s >> field && field != "-") {
    }
    s >> type >> source;
    source = unescape_mount_field(source);
    for (const auto& d : devices) {
      // A kernel mount shows the device's own numbers; a FUSE mount an
      // anonymous device, with the block device as its source.
      if (dev == d.dev || source == d.name) {
        found.point = unescape_mount_field(point);
        found.type = type;
        if (!found.fuse()) return found;
      }
    }
  }
  return found;
}

volume_freeze::volume_freeze(const std::vector<volume_range>& ranges) {
  for (const auto& r : ranges) {
    auto m = find_volume_mount(r);
    if (m.point.empty()) continue;
    if (m.fuse()) {
      ok_ = false;
      refused_ = true;
      break;
    }
    int fd = ::open(m.point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      ok_ = false;
      break;
    }
    if (::ioctl(fd, FIFREEZE, 0) != 0) {
      const int e = errno;
      ::close(fd);
      ok_ = false;
      refused_ = e == EOPNOTSUPP || e == ENOTTY;
      break;
    }
    frozen_.push_back(fd);
  }
  if (!ok_) thaw();
}

volume_freeze::~volume_freeze() { thaw(); }

void volume_freeze::thaw() {
  for (int fd : frozen_) {
    ::ioctl(fd, FITHAW, 0);
    ::close(fd);
  }
  frozen_.clear();
}

namespace {

constexpr std::size_t copy_piece = 4 << 20;

bool read_piece(int from, char* into, std::size_t want, std::uint64_t at) {
  std::size_t got = 0;
  return read_fully(from, at, into, want, got) == 0 && got == want;
}

bool write_span(int to, const char* at, std::size_t size, std::uint64_t to_at) {
  std::size_t put = 0;
  return write_fully(to, to_at, at, size, put) == 0;
}

bool write_piece(int to, const char* at, std::size_t size, std::uint64_t to_at, bool sparse) {
  if (!sparse) return write_span(to, at, size, to_at);
  // Runs of zeros (in 64 KiB steps) stay holes of the copy; the data
  // between them goes in one write.
  std::size_t begun = 0, done = 0;
  while (done < size) {
    const std::size_t step = std::min<std::size_t>(size - done, 64 << 10);
    const char* from = at + done;
    if (std::all_of(from, from + step, [](char c) { return c == 0; })) {
      if (done > begun && !write_span(to, at + begun, done - begun, to_at + begun)) return false;
      begun = done + step;
    }
    done += step;
  }
  return done == begun || write_span(to, at + begun, done - begun, to_at + begun);
}

// Copies `length` bytes in pieces; a thread reads the pieces ahead while
// this one writes them, so that a copy takes about as long as the reading
// of the volume rather than its reading and then its writing.
bool copy_bytes(int from, std::uint64_t from_at, int to, std::uint64_t to_at, std::uint64_t length, bool sparse) {
  if (length == 0) return true;
  const std::uint64_t pieces = (length + copy_piece - 1) / copy_piece;
  auto piece_size = [&](std::uint64_t k) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(copy_piece, length - k * copy_piece));
  };
  if (pieces == 1) {
    std::vector<char> buffer(piece_size(0));
    return read_piece(from, buffer.data(), buffer.size(), from_at) &&
           write_piece(to, buffer.data(), buffer.size(), to_at, sparse);
  }
  constexpr std::uint64_t depth = 3;
  std::vector<std::vector<char>> slots(depth, std::vector<char>(copy_piece));
  std::mutex m;
  std::condition_variable changed;
  std::uint64_t read = 0, written = 0;
  bool read_failed = false, write_failed = false;
  // A piece read or written is counted, a failure marked, and the other
  // side told either way.
  auto settle = [&](bool done, std::uint64_t& count, bool& failed) {
    std::lock_guard l(m);
    if (done)
      ++count;
    else
      failed = true;
    changed.notify_all();
    return done;
  };
  std::thread reader([&] {
    for (std::uint64_t k = 0; k < pieces; ++k) {
      {
        std::unique_lock l(m);
        changed.wait(l, [&] { return k - written < depth || write_failed; });
        if (write_failed) return;
      }
      if (!settle(read_piece(from, slots[k % depth].data(), piece_size(k), from_at + k * copy_piece), read,
                  read_failed))
        return;
    }
  });
  bool ok = true;
  for (std::uint64_t k = 0; k < pieces; ++k) {
    {
      std::unique_lock l(m);
      changed.wait(l, [&] { return read > k || read_failed; });
      if (read <= k) {
        ok = false;
        break;
      }
    }
    ok = settle(write_piece(to, slots[k % depth].data(), piece_size(k), to_at + k * copy_piece, sparse), written,
                write_failed);
    if (!ok) break;
  }
  reader.join();
  return ok;
}

// A sparse copy of the range: only what the backing file holds as data is
// read (its holes are holes of the copy without a read).
bool copy_sparse(int from, const volume_range& range, int to) {
  const std::uint64_t end = range.offset + range.length;
  std::uint64_t at = range.offset;
  while (at < end) {
    off_t data = ::lseek(from, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) return true;  // nothing but a hole to the end of the file
      // Holes unknown to the file (a block device): every byte is read.
      return copy_bytes(from, at, to, at - range.offset, end - at, true);
    }
    if (static_cast<std::uint64_t>(data) >= end) return true;
    off_t hole = ::lseek(from, data, SEEK_HOLE);
    const std::uint64_t stop =
        hole < 0 ? end : std::min<std::uint64_t>(end, static_cast<std::uint64_t>(hole));
    const auto start = static_cast<std::uint64_t>(data);
    if (!copy_bytes(from, start, to, start - range.offset, stop - start, true)) return false;
    at = stop;
  }
  return true;
}

// Clones the block-aligned middle of the range and copies the rest; false
// when the file systems cannot share blocks (nothing is then half done that
// a sparse copy does not overwrite).
bool clone_range(int from, const volume_range& range, int to) {
  struct stat st {};
  if (::fstat(to, &st) != 0 || st.st_blksize <= 0) return false;
  const auto block = static_cast<std::uint64_t>(st.st_blksize);
  if (range.offset % block != 0) return false;
  const std::uint64_t aligned = range.length / block * block;
  if (aligned > 0) {
    file_clone_range c{};
    c.src_fd = from;
    c.src_offset = range.offset;
    c.src_length = aligned;
    c.dest_offset = 0;
    if (::ioctl(to, FICLONERANGE, &c) != 0) return false;
  }
  return copy_bytes(from, range.offset + aligned, to, aligned, range.length - aligned, false);
}

}  // namespace

copy_method copy_volume_range(const volume_range& range, const fs::path& target, copy_flush flush) {
  const fs::path temp = target.string() + ".tmp";
  int from = ::open(range.backing.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) return copy_method::none;
  ::posix_fadvise(from, static_cast<off_t>(range.offset), static_cast<off_t>(range.length), POSIX_FADV_SEQUENTIAL);
  ::unlink(temp.c_str());
  int to = ::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (to < 0) {
    ::close(from);
    return copy_method::none;
  }
  copy_method method = copy_method::none;
  if (clone_range(from, range, to)) {
    method = copy_method::clone;
  } else if (::ftruncate(to, 0) == 0 && copy_sparse(from, range, to)) {
    method = copy_method::sparse;
  }
  // A clone shares blocks already on the disk: its flush is cheap. A sparse
  // copy the caller keeps track of may stay in the page cache.
  const bool sync = method == copy_method::clone || flush == copy_flush::now;
  if (method != copy_method::none &&
      (::ftruncate(to, static_cast<off_t>(range.length)) != 0 || (sync && ::fsync(to) != 0)))
    method = copy_method::none;
  ::close(to);
  ::close(from);
  if (method == copy_method::none || std::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    return copy_method::none;
  }
  int folder = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return method;
}

}  // namespace platform::vss
