/*
 * Turns volume names into slices of their backing and opens the file system found there. For
 * reading, volume_files::open resolves the device and picks NTFS or FAT by the boot sector.
 * Writers go through lock_volume, which locks a file, replays a leftover journal and returns the
 * descriptor that holds the lock. The base class answers bitmap and extent queries in the byte
 * layout of the Windows control codes, built on read_bitmap and runs of the derived class. Shadow
 * copies, locks and dismount marks are files under disk_table_folder, so separate processes share
 * them.
 */
#include "platform/disks/volume_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <sstream>

#include "platform/disks/disk_bytes.hpp"
#include "platform/disks/device_io.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/disks/fat_layout.hpp"
#include "platform/disks/volume_journal.hpp"
#include "platform/durable_file.hpp"
#include "platform/errors.hpp"
#include "platform/state_file.hpp"
#include "platform/utf.hpp"
#include "platform/vss/snapshot_store.hpp"

namespace platform::disks {

// lock_fd is the descriptor from lock_volume for a writer, or -1 for a reader that holds no lock.
std::shared_ptr<volume_files> open_ntfs_files(const volume_slice& slice, DWORD& error, int lock_fd);

namespace {

// Compared with names that went through fold_name, hence the lower case.
const std::wstring shadow_prefix = L"\\\\?\\globalroot\\device\\harddiskvolumeshadowcopy";

std::filesystem::path shadow_table() { return disk_table_folder() / "shadow_copies"; }

struct shadow_entry {
  DWORD number;
  volume_slice slice;
};

// One copy a line: number, backing, offset and length, parted by tabs. A line with too few fields
// is passed over, and a table that does not exist reads as empty.
std::vector<shadow_entry> read_shadow_table() {
  std::vector<shadow_entry> out;
  std::ifstream in(shadow_table());
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string number, backing, offset, length;
    if (!std::getline(fields, number, '\t') || !std::getline(fields, backing, '\t') ||
        !std::getline(fields, offset, '\t') || !std::getline(fields, length))
      continue;
    try {
      // The slice's format is not stored in the table, so it keeps its default here.
      out.push_back({static_cast<DWORD>(std::stoul(number)),
                     {percent_unescape(backing), std::stoull(offset), std::stoull(length)}});
    } catch (const std::exception&) {
      // a damaged line is skipped
    }
  }
  return out;
}

// Rewrites the whole table. Only the backing path is escaped, since a tab or line break in it
// would upset the fields read_shadow_table splits; the other fields are plain numbers.
bool write_shadow_table(const std::vector<shadow_entry>& entries) {
  std::string text;
  for (const auto& e : entries)
    text += std::to_string(e.number) + "\t" + percent_escape(e.slice.backing.string(), "\t\r\n") + "\t" +
            std::to_string(e.slice.offset) + "\t" + std::to_string(e.slice.length) + "\n";
  std::error_code ec;
  std::filesystem::create_directories(disk_table_folder(), ec);
  return replace_file_contents(shadow_table(), text);
}

// The length of the device part of a path (0: none).
std::size_t device_length(const std::wstring& path) {
  // The length found in the folded copy is applied by split_volume_path to the path as given, so
  // folding must keep the number of characters.
  std::wstring folded = fold_name(path);
  if (folded.rfind(shadow_prefix, 0) == 0) {
    std::size_t n = shadow_prefix.size();
    while (n < folded.size() && std::iswdigit(static_cast<wint_t>(folded[n]))) ++n;
    // The bare prefix without a digit names no copy.
    return n > shadow_prefix.size() ? n : 0;
  }
  if (folded.rfind(L"\\\\?\\volume{", 0) == 0) {
    std::size_t close = folded.find(L'}');
    return close == std::wstring::npos ? 0 : close + 1;
  }
  // Four characters of prefix, the letter and the colon make 6, as in \\?\C:\a.
  if ((folded.rfind(L"\\\\?\\", 0) == 0 || folded.rfind(L"\\\\.\\", 0) == 0) && folded.size() >= 6 &&
      folded[5] == L':')
    return 6;
  // A mount folder: the longest one that starts the path at a separator. It
  // lies on a lettered volume, so it is looked for before the letter.
  std::size_t best = 0;
  for (const auto& v : list_volumes())
    for (const auto& access : v.access_paths) {
      std::wstring a = fold_name(access);
      if (a.size() > 3 && a.back() == L'\\' && folded.rfind(a.substr(0, a.size() - 1), 0) == 0 &&
          (folded.size() == a.size() - 1 || folded[a.size() - 1] == L'\\'))
        best = std::max(best, a.size() - 1);
    }
  if (best > 0) return best;
  if (folded.size() >= 2 && folded[1] == L':' && std::iswalpha(static_cast<wint_t>(folded[0]))) return 2;
  return 0;
}

}  // namespace

// An entry with the same number is replaced, so this call leaves the number listed once. The path
// is stored absolute because a later reader may have another working directory.
bool add_shadow_copy(DWORD number, const std::filesystem::path& backing, std::uint64_t offset, std::uint64_t length) {
  auto entries = read_shadow_table();
  std::erase_if(entries, [&](const shadow_entry& e) { return e.number == number; });
  entries.push_back({number, {std::filesystem::absolute(backing), offset, length}});
  return write_shadow_table(entries);
}

bool remove_shadow_copy(DWORD number) {
  auto entries = read_shadow_table();
  std::erase_if(entries, [&](const shadow_entry& e) { return e.number == number; });
  return write_shadow_table(entries);
}

std::wstring shadow_copy_device(DWORD number) {
  return L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy" + std::to_wstring(number);
}

std::optional<volume_slice> resolve_volume_device(const std::wstring& device) {
  std::wstring name = device;
  while (name.size() > 1 && name.back() == L'\\') name.pop_back();
  std::wstring folded = fold_name(name);
  if (folded.rfind(shadow_prefix, 0) == 0) {
    std::wstring digits = folded.substr(shadow_prefix.size());
    // Nine digits at most keep the number, up to 999999999, within a DWORD, so the conversions
    // below cannot overflow.
    if (digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](wchar_t c) { return std::iswdigit(static_cast<wint_t>(c)); }))
      return std::nullopt;
    // The shadow-copy service's own copies first, then the clones listed
    // here.
    if (auto copy = vss::snapshot_image(shadow_copy_device(static_cast<DWORD>(std::stoul(digits)))); !copy.empty()) {
      std::error_code ec;
      auto size = std::filesystem::file_size(copy, ec);
      // The image file is the whole volume, so the slice begins at 0 and ends with the file. If
      // its size cannot be read, the table below is tried.
      if (!ec) return volume_slice{copy, 0, size};
    }
    DWORD number = static_cast<DWORD>(std::stoul(digits));
    for (const auto& e : read_shadow_table())
      if (e.number == number) return e.slice;
    return std::nullopt;
  }
  auto volume = resolve_volume(name);
  // The separators cut off above are made up for by a second try with one at the end.
  if (!volume) volume = resolve_volume(name + L"\\");
  if (!volume) return std::nullopt;
  return volume_slice{volume->backing, volume->offset, volume->length, volume->format};
}

// \\?\C:\a\b gives the device \\?\C: and the rest \a\b, and C: alone gives the root. C:a is
// refused, because what follows the device must start with a separator.
bool split_volume_path(const std::wstring& path, std::wstring& device, std::wstring& relative) {
  std::size_t n = device_length(path);
  if (n == 0) return false;
  device = path.substr(0, n);
  relative = path.substr(n);
  if (relative.empty()) relative = L"\\";
  return relative[0] == L'\\';
}

DWORD volume_logical_to_physical(const std::wstring& device, LONGLONG logical, void* out, DWORD out_size,
                                 DWORD* returned) {
  *returned = 0;
  std::wstring name = device;
  while (name.size() > 1 && name.back() == L'\\') name.pop_back();
  // A snapshot is turned away before any lookup: its slice lies in an image or backing file, with
  // no disk number to report.
  if (fold_name(name).rfind(shadow_prefix, 0) == 0) return ERROR_INVALID_FUNCTION;
  auto volume = resolve_volume(name);
  if (!volume) volume = resolve_volume(name + L"\\");
  if (!volume) return ERROR_FILE_NOT_FOUND;
  if (logical < 0 || static_cast<std::uint64_t>(logical) >= volume->length) return ERROR_INVALID_PARAMETER;
  if (out_size < 24) return ERROR_INSUFFICIENT_BUFFER;
  auto* b = static_cast<std::uint8_t*>(out);
  std::memset(b, 0, 24);
  DWORD count = 1, disk = volume->disk_number;
  // A volume is one contiguous slice, so one extent answers any position: for a volume at 1048576,
  // logical 4096 is 1052672 on the disk. The 24 bytes hold the count at 0, the disk at 8 and this
  // offset at 16.
  LONGLONG physical = static_cast<LONGLONG>(volume->offset) + logical;
  std::memcpy(b, &count, 4);
  std::memcpy(b + 8, &disk, 4);
  std::memcpy(b + 16, &physical, 8);
  *returned = 24;
  return ERROR_SUCCESS;
}

// Matches without recursion by remembering only the latest star. On a mismatch that star takes one
// more character and matching resumes behind it: for *ab and aab it first takes nothing, fails at
// the second a, then takes the first a and the rest fits. Case is ignored.
bool wildcard_match(const std::wstring& pattern, const std::wstring& name) {
  std::size_t p = 0, n = 0, star = std::wstring::npos, back = 0;
  auto same = [](wchar_t a, wchar_t b) {
    return std::towlower(static_cast<wint_t>(a)) == std::towlower(static_cast<wint_t>(b));
  };
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == L'?' || (pattern[p] != L'*' && same(pattern[p], name[n])))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == L'*') {
      star = p++;
      back = n;
    } else if (star != std::wstring::npos) {
      p = star + 1;
      n = ++back;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  return p == pattern.size();
}

DWORD volume_files::get_volume_bitmap(LONGLONG starting_lcn, void* out, DWORD out_size, DWORD* returned) {
  *returned = 0;
  if (out_size < volume_bitmap_header) return ERROR_INSUFFICIENT_BUFFER;
  std::uint64_t total = cluster_count();
  if (starting_lcn < 0 || static_cast<std::uint64_t>(starting_lcn) >= total) return ERROR_INVALID_PARAMETER;
  // Windows rounds the starting cluster down to a multiple of 8.
  std::uint64_t first = static_cast<std::uint64_t>(starting_lcn) & ~std::uint64_t{7};
  // With 20 clusters and a start of 13, first is 8, so 12 clusters remain in 2 bytes, and the mask
  // below keeps the low 4 bits of the second. Starting on a multiple of 8 lets bytes be copied
  // without shifting.
  std::uint64_t clusters = total - first, bytes = (clusters + 7) / 8;
  auto* header = static_cast<std::uint8_t*>(out);
  LONGLONG start = static_cast<LONGLONG>(first), size = static_cast<LONGLONG>(clusters);
  std::memcpy(header, &start, 8);
  std::memcpy(header + 8, &size, 8);
  // A buffer with room for the header alone still gets the start and the number of clusters left,
  // along with ERROR_MORE_DATA.
  std::uint64_t room = out_size - volume_bitmap_header, give = std::min(room, bytes);
  if (give > 0 && !read_bitmap(first / 8, give, header + volume_bitmap_header)) return ERROR_READ_FAULT;
  // Bits past the last cluster are clear.
  if (give == bytes && clusters % 8) header[volume_bitmap_header + give - 1] &= static_cast<std::uint8_t>((1u << (clusters % 8)) - 1);
  *returned = static_cast<DWORD>(volume_bitmap_header + give);
  return give < bytes ? ERROR_MORE_DATA : ERROR_SUCCESS;
}

DWORD volume_files::get_retrieval_pointers(std::uint64_t file_id, LONGLONG starting_vcn, void* out, DWORD out_size,
                                           DWORD* returned) {
  *returned = 0;
  // The Windows structure includes one extent, so an accepted buffer has room for progress, and a
  // caller that repeats on ERROR_MORE_DATA moves on.
  if (out_size < sizeof(RETRIEVAL_POINTERS_BUFFER)) return ERROR_INSUFFICIENT_BUFFER;
  std::vector<run> all;
  if (DWORD e = runs(file_id, all)) return e;
  // The extents from the one holding the starting cluster on.
  auto it = std::find_if(all.begin(), all.end(), [&](const run& r) { return r.vcn + r.count > starting_vcn; });
  // A file without runs and a start behind the last run both end here; volume_file_reader::open
  // takes this code as the end of its list.
  if (starting_vcn < 0 || it == all.end()) return ERROR_HANDLE_EOF;
  auto* b = static_cast<std::uint8_t*>(out);
  // Like Windows, the answer starts at the extent that holds the cluster.
  LONGLONG start = it->vcn;
  std::memcpy(b + 8, &start, 8);
  DWORD count = 0;
  std::size_t room = (out_size - retrieval_pointers_header) / 16;
  for (; it != all.end() && count < room; ++it, ++count) {
    // A record carries the end of its extent, not its length, and a hole is given as -1 whatever
    // negative value the run has.
    LONGLONG next = it->vcn + it->count;
    LONGLONG lcn = it->lcn < 0 ? -1 : it->lcn;
    std::memcpy(b + retrieval_pointers_header + count * 16, &next, 8);
    std::memcpy(b + retrieval_pointers_header + count * 16 + 8, &lcn, 8);
  }
  std::memcpy(b, &count, 4);
  std::memset(b + 4, 0, 4);
  *returned = static_cast<DWORD>(retrieval_pointers_header + count * 16);
  return it != all.end() ? ERROR_MORE_DATA : ERROR_SUCCESS;
}

// A file system that overrides none of these is read-only: changes are refused as write-protected,
// while reading a file and asking for free space are unsupported. fat_files relies on these
// defaults.
DWORD volume_files::read_file(const std::wstring&, std::string&, std::uint64_t) { return ERROR_NOT_SUPPORTED; }
DWORD volume_files::write_file(const std::wstring&, const std::string&) { return ERROR_WRITE_PROTECT; }
DWORD volume_files::create_folder(const std::wstring&) { return ERROR_WRITE_PROTECT; }
DWORD volume_files::remove(const std::wstring&) { return ERROR_WRITE_PROTECT; }
DWORD volume_files::write_range(const std::wstring&, std::uint64_t, const std::string&) { return ERROR_WRITE_PROTECT; }
DWORD volume_files::set_size(const std::wstring&, std::uint64_t) { return ERROR_WRITE_PROTECT; }
DWORD volume_files::set_times(const std::wstring&, std::uint64_t, std::uint64_t) { return ERROR_WRITE_PROTECT; }
bool volume_files::free_bytes(std::uint64_t&) { return false; }

DWORD volume_files::rename(const std::wstring&, const std::wstring&) { return ERROR_WRITE_PROTECT; }
DWORD volume_files::set_attributes(const std::wstring&, DWORD) { return ERROR_WRITE_PROTECT; }

namespace {

// Disk number and byte offset together name a volume, as they do for its lock file, so the mark
// does not depend on the letter or path used.
std::filesystem::path dismount_mark(DWORD disk_number, std::uint64_t offset) {
  return disk_table_folder() / "dismounted" / (std::to_string(disk_number) + "-" + std::to_string(offset));
}

}  // namespace

// The mark's existence is the whole state. When it cannot be checked, the volume counts as
// mounted.
bool volume_dismounted(DWORD disk_number, std::uint64_t offset) {
  std::error_code ec;
  return std::filesystem::exists(dismount_mark(disk_number, offset), ec);
}

// Works as far as it can: a folder or mark that cannot be created is not reported to the caller.
void mark_volume_dismounted(DWORD disk_number, std::uint64_t offset) {
  std::error_code ec;
  auto mark = dismount_mark(disk_number, offset);
  std::filesystem::create_directories(mark.parent_path(), ec);
  int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

// Returns an open descriptor whose flock guards the volume, and fills slice; the caller owns it,
// and closing it gives up the lock. On failure the result is -1 with the reason in error. Without
// wait, a volume held by someone else gives ERROR_ACCESS_DENIED at once.
int lock_volume(const std::wstring& device, bool exclusive, volume_slice& slice, DWORD& error, bool wait) {
  std::wstring name = device;
  while (name.size() > 1 && name.back() == L'\\') name.pop_back();
  if (fold_name(name).rfind(shadow_prefix, 0) == 0) {
    // Shadow copies take no lock; one that exists is reported as write-protected, an unknown one
    // as not found.
    error = resolve_volume_device(name) ? ERROR_WRITE_PROTECT : ERROR_FILE_NOT_FOUND;
    return -1;
  }
  auto volume = resolve_volume(name);
  if (!volume) volume = resolve_volume(name + L"\\");
  auto disk = volume ? find_disk(volume->disk_number) : std::nullopt;
  if (!volume || !disk) {
    error = ERROR_FILE_NOT_FOUND;
    return -1;
  }
  // Only a writer is refused here; a shared lock can still be had on a read-only or offline disk.
  if (exclusive && (disk->read_only || disk->offline)) {
    error = ERROR_WRITE_PROTECT;
    return -1;
  }
  // A lock file named after the disk and offset.
  auto folder = disk_table_folder() / "locks";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  auto lock = folder / (std::to_string(volume->disk_number) + "-" + std::to_string(volume->offset) + ".lock");
  int lock_fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Stays -1 when the lock file could not be opened, so both failures share the branch below.
  int taken = -1;
  if (lock_fd >= 0) {
    do taken = ::flock(lock_fd, (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB));
    while (taken != 0 && errno == EINTR);
  }
  if (taken != 0) {
    // errno is read before the close, which may change it.
    error = errno == EWOULDBLOCK ? ERROR_ACCESS_DENIED : win32_from_errno(errno);
    if (lock_fd >= 0) ::close(lock_fd);
    return -1;
  }
  slice = {volume->backing, volume->offset, volume->length, volume->format};
  // Whoever comes next finds the volume whole: what a killed file-system
  // writer left closed in its journal is put on it first (a reader takes
  // the lock whole for that while; on a disk that takes no writes readers
  // read the journal through).
  if (!disk->read_only && !disk->offline && volume_journal_left(slice)) {
    bool whole = exclusive;
    if (!whole) {
      do taken = ::flock(lock_fd, LOCK_EX | (wait ? 0 : LOCK_NB));
      while (taken != 0 && errno == EINTR);
      whole = taken == 0;
    }
    // Replaying writes to the volume, so it runs only while the lock is held whole.
    const DWORD e = whole ? recover_volume_journal(slice) : ERROR_SUCCESS;
    if (!exclusive && whole) {
      do taken = ::flock(lock_fd, LOCK_SH);
      while (taken != 0 && errno == EINTR);
    }
    // A failed replay stops a writer, which must not build on a half-applied state; a reader still
    // gets its descriptor.
    if (exclusive && e != ERROR_SUCCESS) {
      ::close(lock_fd);
      error = e;
      return -1;
    }
  }
  error = ERROR_SUCCESS;
  // A file access mounts the file system again.
  if (wait) {
    // A caller that does not wait leaves the dismount mark in place.
    std::error_code ec;
    std::filesystem::remove(dismount_mark(volume->disk_number, volume->offset), ec);
  }
  return lock_fd;
}

// Unlike open, this does not look at the boot sector: the slice goes straight to the NTFS opener,
// together with the descriptor that holds the lock.
std::shared_ptr<volume_files> volume_files::open_for_writing(const std::wstring& device, DWORD& error) {
  volume_slice slice;
  int lock_fd = lock_volume(device, true, slice, error);
  if (lock_fd < 0) return nullptr;
  return open_ntfs_files(slice, error, lock_fd);
}

namespace {

// FAT12/16/32 and exFAT: geometry and cluster map from the volume's own
// bytes. Files on these volumes are not looked up.
class fat_files final : public volume_files {
 public:
  // The map is taken over once at opening, and bitmap queries are answered from memory, so later
  // changes on the volume do not show.
  fat_files(const volume_slice& slice, const fat_geometry& g, std::vector<std::uint8_t> map)
      : slice_(slice), g_(g), map_(std::move(map)) {}

  std::wstring file_system() const override { return g_.name(); }
  DWORD bytes_per_sector() const override { return g_.bytes_per_sector; }
  DWORD sectors_per_cluster() const override { return g_.sectors_per_cluster; }
  std::uint64_t cluster_count() const override { return g_.cluster_count; }
  // Cluster 0 of the map begins where the data area does, not at the volume's start: a data_offset
  // of 1048576 with 512-byte sectors gives sector 2048.
  LONGLONG retrieval_pointer_base() const override {
    return static_cast<LONGLONG>(g_.data_offset / g_.bytes_per_sector);
  }
  DWORD find(const std::wstring&, volume_file&) override { return ERROR_NOT_SUPPORTED; }
  DWORD find_by_id(std::uint64_t, volume_file&, std::wstring&) override { return ERROR_NOT_SUPPORTED; }
  DWORD list(const std::wstring&, std::vector<volume_file>&) override { return ERROR_NOT_SUPPORTED; }

 protected:
  bool read_bitmap(std::uint64_t first_byte, std::uint64_t bytes, std::uint8_t* out) override {
    // Comparing with the remainder avoids the sum first_byte + bytes, which could wrap around.
    if (first_byte > map_.size() || bytes > map_.size() - first_byte) return false;
    std::memcpy(out, map_.data() + first_byte, bytes);
    return true;
  }
  // get_retrieval_pointers passes this code on to its caller, so no extents are given for a file
  // on these volumes.
  DWORD runs(std::uint64_t, std::vector<run>&) override { return ERROR_NOT_SUPPORTED; }

 private:
  volume_slice slice_;
  fat_geometry g_;
  // Eight clusters to a byte, the lowest in the lowest bit, as get_volume_bitmap hands them out.
  std::vector<std::uint8_t> map_;
};

}  // namespace

std::shared_ptr<volume_files> volume_files::open(const std::wstring& device, DWORD& error) {
  auto slice = resolve_volume_device(device);
  if (!slice) {
    error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  auto io = backing_io::open(slice->backing, slice->format, false, error);
  if (!io) return nullptr;
  std::uint8_t boot[512] = {};
  std::size_t got = 0;
  // The length is tested first, so that a slice shorter than a boot sector is not read past its
  // end.
  if (slice->length < sizeof boot || io->read(slice->offset, boot, sizeof boot, got) != ERROR_SUCCESS ||
      got != sizeof boot) {
    error = ERROR_UNRECOGNIZED_VOLUME;
    return nullptr;
  }
  // NTFS is told by the name at byte 3 of the boot sector; anything else has to pass the FAT and
  // exFAT checks below.
  if (std::memcmp(boot + 3, "NTFS    ", 8) == 0) {
    // The backing opened for this look is closed first, since the NTFS opener is given only the
    // slice.
    io.reset();
    return open_ntfs_files(*slice, error, -1);
  }
  fat_geometry g;
  std::vector<std::uint8_t> map;
  // Offsets from the FAT code count from the volume's start and are held within the slice. A short
  // read counts as failure, so a map is not built from a partly filled buffer.
  auto reader = [&](std::uint64_t offset, void* buffer, std::size_t size) {
    if (offset > slice->length || size > slice->length - offset) return false;
    std::size_t done = 0;
    return io->read(slice->offset + offset, buffer, size, done) == ERROR_SUCCESS && done == size;
  };
  // The order matters: the cluster map is read by means of the geometry, which must have been
  // accepted first.
  if (!read_fat_geometry(boot, sizeof boot, slice->length, g) || !read_fat_cluster_map(reader, g, map)) {
    error = ERROR_UNRECOGNIZED_VOLUME;
    return nullptr;
  }
  error = ERROR_SUCCESS;
  return std::make_shared<fat_files>(*slice, g, std::move(map));
}

}  // namespace platform::disks
