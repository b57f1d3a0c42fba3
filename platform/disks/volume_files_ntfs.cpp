// NTFS volumes of the volume and file controls, read through libntfs-3g
// over a slice of a disk image (a device-operations table that adds the
// slice's offset and refuses every write).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdarg>
#include <ctime>
#include <cwctype>
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/disks/volume_files.hpp"
#include "platform/disks/device_io.hpp"
#include "platform/disks/slice_io.hpp"
#include "platform/disks/volume_journal.hpp"
#include "platform/errors.hpp"
#include "platform/utf.hpp"

extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/logging.h>
#include <ntfs-3g/runlist.h>
#include <ntfs-3g/security.h>
#include <ntfs-3g/volume.h>
}
// The library's headers define these as macros.
#undef min
#undef max

namespace platform::disks {

namespace {

// A writable device's writes go to the volume's journal, which reads see
// too, and reach the volume together at each commit: after every change
// the files make, and at the unmount.
struct slice_device {
  volume_slice slice;
  std::unique_ptr<backing_io> io;
  // Null until the device's open succeeds. It is opened over *io and declared after it, so it is
  // destroyed first; the close operation resets the two in the same order.
  std::unique_ptr<volume_journal> journal;
  std::int64_t position = 0;
  bool writable = false;
  // Set when the journal refuses to open. The library hands its caller just a failed mount and
  // errno, so open_ntfs_files reads the reason here afterwards.
  DWORD open_error = 0;  // why the device did not open, for the mount's caller
};

// d_private is the pointer given to ntfs_device_alloc. It is not owned by the device: the
// slice_device must outlive the unmount, which still calls the operations below.
slice_device* state(ntfs_device* dev) { return static_cast<slice_device*>(dev->d_private); }

// Reads within the slice; a read past its end returns what is there.
s64 slice_pread(ntfs_device* dev, void* buffer, s64 count, s64 offset) {
  auto* s = state(dev);
  if (!s->journal) return slice_read(*s->io, s->slice, buffer, count, offset);
  if (offset < 0 || count < 0) {
    errno = EINVAL;
    return -1;
  }
  const auto length = static_cast<s64>(s->slice.length);
  if (offset >= length) return 0;
  // A read across the end is shortened, not refused: with a slice of 4096 bytes, 512 bytes asked
  // at offset 4000 become 96.
  count = std::min(count, length - offset);
  std::size_t done = 0;
  if (s->journal->read(static_cast<std::uint64_t>(offset), buffer, static_cast<std::size_t>(count), done) !=
      ERROR_SUCCESS) {
    errno = EIO;
    return -1;
  }
  return static_cast<s64>(done);
}

// Writes within the slice, and only on a device opened for writing.
s64 slice_pwrite(ntfs_device* dev, const void* buffer, s64 count, s64 offset) {
  auto* s = state(dev);
  if (!s->writable) {
    errno = EROFS;
    return -1;
  }
  auto length = static_cast<s64>(s->slice.length);
  // Unlike a read, a write that crosses the end is refused whole, so nothing outside the slice is
  // touched. Comparing count with length - offset, after offset is known to be within the slice,
  // avoids the overflow that offset + count could have.
  if (offset < 0 || count < 0 || offset > length || count > length - offset) {
    errno = ENOSPC;
    return -1;
  }
  if (count == 0) return 0;
  // The library sees nothing but errno, so a full disk is kept apart from other failures here; the
  // callers above turn ENOSPC back into ERROR_DISK_FULL.
  if (DWORD e = s->journal->write(static_cast<std::uint64_t>(offset), buffer, static_cast<std::size_t>(count))) {
    errno = e == ERROR_DISK_FULL ? ENOSPC : EIO;
    return -1;
  }
  return count;
}

// The initializers are positional, so their order has to stay that of the library's structure. The
// mount calls open, the unmount calls close, and the file methods reach the slice in between
// through these entries.
ntfs_device_operations slice_operations = {
    /* open */ [](ntfs_device* dev, int) -> int {
      auto* s = state(dev);
      DWORD error = 0;
      s->io = backing_io::open(s->slice.backing, s->slice.format, s->writable, error);
      if (!s->io) {
        errno = error == ERROR_ACCESS_DENIED ? EACCES : ENOENT;
        return -1;
      }
      // A writer copies what a killed writer left closed onto the volume
      // first; a reader reads it through.
      s->journal = volume_journal::open(s->slice, *s->io, s->writable, error);
      if (!s->journal) {
        // Kept before errno flattens it to EIO, because a corrupt journal is reported to the
        // caller as its own error.
        s->open_error = error;
        s->io.reset();
        errno = EIO;
        return -1;
      }
      NDevSetOpen(dev);
      // The library then knows the device as read-only, and slice_pwrite refuses writes on its own
      // as well.
      if (!s->writable) NDevSetReadOnly(dev);
      return 0;
    },
    /* close */ [](ntfs_device* dev) -> int {
      // What the unmount wrote reaches the volume with it.
      auto* s = state(dev);
      // The commit has to come before the journal is dropped, and the journal has to go before the
      // io it was opened over. A failed commit still releases both and is reported through the
      // return value.
      const bool committed = !s->journal || !s->writable || s->journal->commit() == ERROR_SUCCESS;
      s->journal.reset();
      s->io.reset();
      NDevClearOpen(dev);
      return committed ? 0 : -1;
    },
    /* seek */ [](ntfs_device* dev, s64 offset, int whence) -> s64 {
      return slice_seek(state(dev)->slice, state(dev)->position, offset, whence);
    },
    /* read */ [](ntfs_device* dev, void* buffer, s64 count) -> s64 {
      // The position moves by what was really read, so a short or failed read does not skip bytes.
      s64 n = slice_pread(dev, buffer, count, state(dev)->position);
      if (n > 0) state(dev)->position += n;
      return n;
    },
    /* write */ [](ntfs_device* dev, const void* buffer, s64 count) -> s64 {
      s64 n = slice_pwrite(dev, buffer, count, state(dev)->position);
      if (n > 0) state(dev)->position += n;
      return n;
    },
    /* pread */ slice_pread,
    /* pwrite */ slice_pwrite,
    /* sync */ [](ntfs_device* dev) -> int { return state(dev)->writable && state(dev)->io->flush() != ERROR_SUCCESS ? -1 : 0; },
    /* stat */ [](ntfs_device* dev, struct stat* st) -> int {
      // The backing file supplies the other fields, but mode and size are replaced: the library
      // must see a plain file as long as the slice, not the whole image with its other partitions.
      if (::stat(state(dev)->slice.backing.c_str(), st) != 0) return -1;
      st->st_mode = S_IFREG | 0400;
      st->st_size = static_cast<off_t>(state(dev)->slice.length);
      return 0;
    },
    /* ioctl */ [](ntfs_device*, unsigned long, void*) -> int {
      // Device queries such as size or geometry have no answer for a slice, so the library has to
      // do without them.
      errno = EOPNOTSUPP;
      return -1;
    },
};

std::wstring to_wide(const ntfschar* name, int length) {
  // length counts UTF-16 units, not bytes. A character outside the BMP gives two elements, U+1F600
  // becoming D83D and DE00, and paths passed to lookup must have that same form because same_name
  // compares element by element.
  std::wstring out;
  for (int i = 0; i < length; ++i) {
    std::uint16_t raw;
    std::memcpy(&raw, reinterpret_cast<const char*>(name) + 2 * i, 2);  // names may sit unaligned
    char16_t c = static_cast<char16_t>(le16_to_cpu(raw));
    out.push_back(static_cast<wchar_t>(c));  // names outside the BMP keep their surrogates
  }
  return out;
}

bool same_name(const std::wstring& a, const std::wstring& b) {
  // Folding is done one element at a time and cannot change the length, so names of different
  // lengths are unequal. The upper-casing is that of the process's C locale.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::towupper(static_cast<wint_t>(a[i])) != std::towupper(static_cast<wint_t>(b[i]))) return false;
  return true;
}

// Public methods take mutex_ and the private helpers, such as lookup, describe and the ones ending
// in _locked, expect it to be held; the mutex is not recursive, so a helper must not call a public
// method. Inodes are opened by record number for one operation and closed before it ends, and
// changes finish with finish(), which commits the journal.
class ntfs_files final : public volume_files {
 public:
  // Takes over the device, the mounted volume and the lock descriptor; a negative descriptor means
  // there is no lock to release.
  ntfs_files(std::unique_ptr<slice_device> device, ntfs_volume* volume, int lock_fd)
      : device_(std::move(device)), vol_(volume), lock_fd_(lock_fd) {}
  ~ntfs_files() override {
    // The unmount writes and commits through device_, which still exists because members are
    // destroyed after this body. Closing the lock earlier would let another writer start while
    // those writes are under way.
    ntfs_umount(vol_, FALSE);
    if (lock_fd_ >= 0) ::close(lock_fd_);  // lets the next writer in
  }

  DWORD read_file(const std::wstring& path, std::string& bytes, std::uint64_t max_bytes) override {
    std::lock_guard lock(mutex_);
    std::uint64_t id = 0;
    std::wstring name;
    if (DWORD e = lookup(path, id, name)) return e;
    ntfs_inode* ni = ntfs_inode_open(vol_, MREF(id));
    if (!ni) return ERROR_FILE_NOT_FOUND;
    DWORD result = ERROR_SUCCESS;
    ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
    if (!na) {
      // A folder has no unnamed data stream, so a failed open on one is told apart from a file
      // without data.
      result = (ni->mrec->flags & MFT_RECORD_IS_DIRECTORY) ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
    } else if (static_cast<std::uint64_t>(na->data_size) > max_bytes) {
      result = ERROR_FILE_TOO_LARGE;
    } else {
      // The size limit is checked before this allocation. After ERROR_READ_FAULT bytes is already
      // resized, so callers must go by the result and not by the string.
      bytes.assign(static_cast<std::size_t>(na->data_size), '\0');
      if (!bytes.empty() && ntfs_attr_pread(na, 0, na->data_size, bytes.data()) != na->data_size) result = ERROR_READ_FAULT;
    }
    if (na) ntfs_attr_close(na);
    ntfs_inode_close(ni);
    return result;
  }

  // The pointer decides what is made: non-null means a file, even when the string is empty, and
  // null means a folder.
  DWORD write_file(const std::wstring& path, const std::string& bytes) override { return make(path, &bytes); }
  DWORD create_folder(const std::wstring& path) override { return make(path, nullptr); }

  DWORD remove(const std::wstring& path) override {
    std::lock_guard lock(mutex_);
    // remove_locked is separate because rename needs it while already holding the mutex, and
    // without a commit of its own.
    return finish(remove_locked(path));
  }

  DWORD rename(const std::wstring& from, const std::wstring& to) override {
    std::lock_guard lock(mutex_);
    return finish(rename_locked(from, to));
  }

  DWORD set_attributes(const std::wstring& path, DWORD attributes) override {
    std::lock_guard lock(mutex_);
    return finish(set_attributes_locked(path, attributes));
  }

 private:
  // Each change reaches the volume whole before the call returns: the
  // volume's own records that it touched are written, then the journal
  // is committed. A failed change commits what it made too, as the file
  // system left it.
  DWORD finish(DWORD result) {
    if (!device_->writable || !device_->journal) return result;
    // These inodes stay open for as long as the volume is mounted, so closing a changed file does
    // not write them. They are synced before the commit because their writes go into the journal
    // too; synced later, they would miss it.
    for (ntfs_inode* ni : {vol_->mft_ni, vol_->mftmirr_ni, vol_->lcnbmp_ni, vol_->vol_ni, vol_->secure_ni})
      if (ni && NInoDirty(ni) && ntfs_inode_sync(ni) != 0 && result == ERROR_SUCCESS) result = ERROR_WRITE_FAULT;
    const DWORD committed = device_->journal->commit();
    // The first error wins: a change that failed with ERROR_DISK_FULL still reports that when the
    // commit fails as well.
    return result == ERROR_SUCCESS && committed != ERROR_SUCCESS ? ERROR_WRITE_FAULT : result;
  }

  // Works by adding the new name as a link and then removing the old one. None of the steps
  // commits, so the removal of a replaced file, the link and the removal of the old name all reach
  // the volume with the one commit in finish().
  DWORD rename_locked(const std::wstring& from, const std::wstring& to) {
    if (!device_->writable) return ERROR_WRITE_PROTECT;
    auto slash = to.find_last_of(L'\\');
    if (slash == std::wstring::npos || slash + 1 >= to.size()) return ERROR_INVALID_NAME;
    // For "\a\b.txt" the last slash is at 2, giving folder "\a" and leaf "b.txt". For "\b.txt" it
    // is at 0, where the cut would leave an empty string, so the root is named explicitly.
    std::wstring folder = slash == 0 ? L"\\" : to.substr(0, slash), leaf = to.substr(slash + 1);
    if (leaf == L"." || leaf == L".." || leaf.size() > 255) return ERROR_INVALID_NAME;
    std::uint64_t id = 0, parent = 0, target = 0;
    std::wstring name, folder_name, target_name;
    if (DWORD e = lookup(from, id, name)) return e;
    // An empty name is what lookup gives for the root, and records below FILE_first_user belong to
    // the file system itself.
    if (name.empty() || MREF(id) < FILE_first_user) return ERROR_ACCESS_DENIED;
    // A missing last part of the folder comes back as ERROR_FILE_NOT_FOUND, but for the caller it
    // is the path to the new name that is missing.
    if (DWORD e = lookup(folder, parent, folder_name)) return e == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : e;
    DWORD there = lookup(to, target, target_name);
    if (there == ERROR_SUCCESS) {
      // The new path can resolve to the file being renamed, since names match without regard to
      // case. Treating it as a file to replace would delete the very file that is to be kept.
      if (MREF(target) == MREF(id)) {
        if (target_name == leaf) return ERROR_SUCCESS;
      } else {
        volume_file existing;
        if (DWORD e = describe(target, target_name, existing)) return e;
        if (existing.attributes & FILE_ATTRIBUTE_DIRECTORY) return ERROR_ACCESS_DENIED;
        if (DWORD e = remove_locked(to)) return e;
      }
    } else if (there != ERROR_FILE_NOT_FOUND) {
      return there;
    }
    ntfs_inode* dir = ntfs_inode_open(vol_, MREF(parent));
    if (!dir) return ERROR_PATH_NOT_FOUND;
    ntfs_inode* ni = ntfs_inode_open(vol_, MREF(id));
    if (!ni) {
      ntfs_inode_close(dir);
      return ERROR_FILE_NOT_FOUND;
    }
    // The library takes names as little-endian UTF-16 with a one-byte length, which is why longer
    // leaves than 255 units were refused above.
    std::vector<ntfschar> uname;
    for (wchar_t c : leaf) uname.push_back(cpu_to_le16(static_cast<u16>(c)));
    // The new name first, then the old one goes: the file always has a name.
    int linked = ntfs_link(ni, dir, uname.data(), static_cast<u8>(uname.size()));
    // Saved at once, because closing the inodes can overwrite errno.
    int e = errno;
    ntfs_inode_close(ni);
    ntfs_inode_close(dir);
    if (linked != 0) return e == ENOSPC ? ERROR_DISK_FULL : win32_from_errno(e);
    // The record now has a second name, so this takes away the old name and leaves the file's data
    // in place.
    return remove_locked(from);
  }

  DWORD set_attributes_locked(const std::wstring& path, DWORD attributes) {
    if (!device_->writable) return ERROR_WRITE_PROTECT;
    std::uint64_t id = 0;
    std::wstring name;
    if (DWORD e = lookup(path, id, name)) return e;
    ntfs_inode* ni = ntfs_inode_open(vol_, MREF(id));
    if (!ni) return ERROR_FILE_NOT_FOUND;
    constexpr DWORD settable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                               FILE_ATTRIBUTE_ARCHIVE;
    // Bits outside the settable set keep their stored value, and unsettable bits in the argument
    // are dropped. With stored flags 0x801 and attributes 0x12 the result is 0x802: compressed
    // stays, read-only goes, hidden is added, and the directory bit 0x10 is ignored.
    DWORD flags = (le32_to_cpu(ni->flags) & ~settable) | (attributes & settable);
    le32 value = cpu_to_le32(flags);
    int set = ntfs_set_ntfs_attrib(ni, reinterpret_cast<const char*>(&value), sizeof value, 0);
    // The close stands first in the condition so that it runs even when setting the attribute
    // failed. It also writes the changed record, so its failure counts as a failed write.
    if (ntfs_inode_close(ni) != 0 || set != 0) return ERROR_WRITE_FAULT;
    return ERROR_SUCCESS;
  }

  DWORD remove_locked(const std::wstring& path) {
    if (!device_->writable) return ERROR_WRITE_PROTECT;
    std::uint64_t parent = 0, id = 0;
    std::wstring name, folder_name;
    auto slash = path.find_last_of(L'\\');
    if (slash == std::wstring::npos) return ERROR_INVALID_NAME;
    std::wstring folder = slash == 0 ? L"\\" : path.substr(0, slash);
    if (DWORD e = lookup(path, id, name)) return e;
    // The root has no parent entry to remove, and deleting one of the file system's own records
    // would break the volume.
    if (name.empty() || MREF(id) < FILE_first_user) return ERROR_ACCESS_DENIED;
    if (DWORD e = lookup(folder, parent, folder_name)) return e;
    ntfs_inode* dir = ntfs_inode_open(vol_, MREF(parent));
    if (!dir) return ERROR_PATH_NOT_FOUND;
    ntfs_inode* ni = ntfs_inode_open(vol_, MREF(id));
    if (!ni) {
      ntfs_inode_close(dir);
      return ERROR_FILE_NOT_FOUND;
    }
    std::vector<ntfschar> uname;
    // Built from the name lookup found and not from the path: "\A.TXT" can match a file stored as
    // "a.txt", and the folder's entry has to be addressed by its stored spelling.
    for (wchar_t c : name) uname.push_back(cpu_to_le16(static_cast<u16>(c)));
    const std::string narrow = wide_to_utf8(path);
    // The library closes both inodes, whatever the outcome.
    if (ntfs_delete(vol_, narrow.c_str(), ni, dir, uname.data(), static_cast<u8>(uname.size())) != 0)
      return errno == ENOTEMPTY ? ERROR_DIR_NOT_EMPTY : win32_from_errno(errno);
    return ERROR_SUCCESS;
  }

 public:
  DWORD write_range(const std::wstring& path, std::uint64_t offset, const std::string& bytes) override {
    return with_data(path, true, [&](ntfs_inode*, ntfs_attr* na) -> DWORD {
      // An empty write still creates a missing file, because with_data has done that before this
      // runs; the offset then has no effect.
      if (bytes.empty()) return ERROR_SUCCESS;
      if (ntfs_attr_pwrite(na, static_cast<s64>(offset), static_cast<s64>(bytes.size()), bytes.data()) !=
          static_cast<s64>(bytes.size()))
        return errno == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT;
      return ERROR_SUCCESS;
    });
  }

  DWORD set_size(const std::wstring& path, std::uint64_t size) override {
    // With create false a missing file is an error here, not a new file of the given size.
    return with_data(path, false, [&](ntfs_inode*, ntfs_attr* na) -> DWORD {
      if (ntfs_attr_truncate(na, static_cast<s64>(size)) != 0) return errno == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT;
      return ERROR_SUCCESS;
    });
  }

  DWORD set_times(const std::wstring& path, std::uint64_t creation, std::uint64_t last_write) override {
    return with_data(path, false, [&](ntfs_inode* ni, ntfs_attr*) -> DWORD {
      // Creation and last data change, in the library's order (little-endian
      // file times), into the standard information and the file's names.
      le64 times[4] = {};
      // The current times are read first so that a zero argument can leave its stored value in
      // place. Sixteen bytes are the two 8-byte times needed here.
      if (ntfs_inode_get_times(ni, reinterpret_cast<char*>(times), sizeof times) < 16) return ERROR_WRITE_FAULT;
      if (creation) times[0] = cpu_to_le64(creation);
      if (last_write) times[1] = cpu_to_le64(last_write);
      // Passing 16 bytes hands back just the first two entries, although the array has room for
      // four.
      if (ntfs_inode_set_times(ni, reinterpret_cast<const char*>(times), 16, 0) != 0) return ERROR_WRITE_FAULT;
      return ERROR_SUCCESS;
    });
  }

  bool free_bytes(std::uint64_t& bytes) override {
    std::lock_guard lock(mutex_);
    if (ntfs_volume_get_free_space(vol_) != 0 || vol_->free_clusters < 0) return false;
    // The cast makes the product 64 bits wide: 2,000,000 free clusters of 4096 bytes are
    // 8,192,000,000 bytes, more than 32 bits hold.
    bytes = static_cast<std::uint64_t>(vol_->free_clusters) * vol_->cluster_size;
    return true;
  }

  std::wstring file_system() const override { return L"NTFS"; }
  DWORD bytes_per_sector() const override { return vol_->sector_size; }
  DWORD sectors_per_cluster() const override { return vol_->cluster_size / vol_->sector_size; }
  std::uint64_t cluster_count() const override { return static_cast<std::uint64_t>(vol_->nr_clusters); }
  // NTFS counts its clusters from the boot sector, so LCN 0 is the start of the volume.
  LONGLONG retrieval_pointer_base() const override { return 0; }

  DWORD find(const std::wstring& path, volume_file& file) override {
    std::lock_guard lock(mutex_);
    std::uint64_t id = 0;
    std::wstring name;
    if (DWORD e = lookup(path, id, name)) return e;
    return describe(id, name, file);
  }

  DWORD find_by_id(std::uint64_t id, volume_file& file, std::wstring& path) override {
    std::lock_guard lock(mutex_);
    ntfs_inode* ni = ntfs_inode_open(vol_, MREF(id));
    if (!ni) return ERROR_FILE_NOT_FOUND;
    // An id holds the record number in its low 48 bits and a sequence number in the high 16.
    // 0x0005000000000040 is record 64, sequence 5; once that record is reused with sequence 6, the
    // old id is refused. A sequence of 0 accepts whatever the record holds now.
    bool same = MSEQNO(id) == 0 || le16_to_cpu(ni->mrec->sequence_number) == MSEQNO(id);
    path.clear();
    ntfs_inode_close(ni);
    if (!same) return ERROR_FILE_NOT_FOUND;
    // The path: walk the parents of the file name attribute up to the root.
    if (DWORD e = path_of(MREF(id), path)) return e;
    // "\a\b" gives "b", and the root's "\" gives an empty name, the same as lookup does.
    std::wstring leaf = path.substr(path.find_last_of(L'\\') + 1);
    return describe(MK_MREF(MREF(id), MSEQNO(id) ? MSEQNO(id) : sequence_of(MREF(id))), leaf, file);
  }

  DWORD list(const std::wstring& folder, std::vector<volume_file>& files) override {
    std::lock_guard lock(mutex_);
    files.clear();
    std::uint64_t id = 0;
    std::wstring name;
    if (DWORD e = lookup(folder, id, name)) return e == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : e;
    std::vector<std::pair<std::wstring, std::uint64_t>> entries;
    if (!read_folder(id, entries)) return ERROR_DIRECTORY;
    for (const auto& [n, ref] : entries) {
      if (n == L"." || n == L"..") continue;
      // The metadata files of the root are not listed.
      if (MREF(ref) < 16 && MREF(id) == FILE_root) continue;
      volume_file f;
      // An entry whose record cannot be opened is left out, and the rest of the folder is still
      // listed.
      if (describe(ref, n, f) == ERROR_SUCCESS) files.push_back(f);
    }
    return ERROR_SUCCESS;
  }

 protected:
  bool read_bitmap(std::uint64_t first_byte, std::uint64_t bytes, std::uint8_t* out) override {
    std::lock_guard lock(mutex_);
    // Bit n % 8 of byte n / 8 stands for cluster n, so cluster 19 is bit 3 of byte 2. A short read
    // counts as a failure, since the unread part of out would otherwise pass for bitmap data.
    s64 n = ntfs_attr_pread(vol_->lcnbmp_na, static_cast<s64>(first_byte), static_cast<s64>(bytes), out);
    return n == static_cast<s64>(bytes);
  }

  DWORD runs(std::uint64_t file_id, std::vector<run>& out) override {
    std::lock_guard lock(mutex_);
    out.clear();
    ntfs_inode* ni = ntfs_inode_open(vol_, MREF(file_id));
    if (!ni) return ERROR_FILE_NOT_FOUND;
    DWORD result = ERROR_SUCCESS;
    ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
    // A resident stream lives inside the MFT record and has no clusters to report; a record with
    // no unnamed stream, such as a folder, gets the same answer.
    if (!na || !NAttrNonResident(na)) {
      result = ERROR_HANDLE_EOF;
    } else if (ntfs_attr_map_whole_runlist(na) != 0) {
      result = ERROR_FILE_CORRUPT;
    } else {
      // The list ends at an element of length 0. It was mapped in full just above, because the
      // library otherwise loads run lists piece by piece.
      for (runlist_element* rl = na->rl; rl && rl->length; ++rl) {
        // LCN_HOLE is -1, and lower values are the library's markers for ranges without a known
        // location, so they are not extents.
        if (rl->lcn < LCN_HOLE) break;
        // Four clusters at LCN 100 followed by a hole of twelve come out as {0, 100, 4} and {4,
        // -1, 12}.
        out.push_back({rl->vcn, rl->lcn == LCN_HOLE ? -1 : rl->lcn, rl->length});
      }
      if (out.empty()) result = ERROR_HANDLE_EOF;
    }
    if (na) ntfs_attr_close(na);
    ntfs_inode_close(ni);
    return result;
  }

 private:
  static constexpr DWORD ERROR_FILE_CORRUPT = 1392;

  static int collect(void* sink, const ntfschar* name, const int length, const int type, const s64, const MFT_REF ref,
                     const unsigned) {
    // A file with a long and a short name has two index entries. Dropping the DOS one lists the
    // file once, and also means that lookup does not find it by its short name. Returning 0 lets
    // the library go on with the next entry.
    if (type == FILE_NAME_DOS) return 0;
    static_cast<std::vector<std::pair<std::wstring, std::uint64_t>>*>(sink)->emplace_back(to_wide(name, length), ref);
    return 0;
  }

  bool read_folder(std::uint64_t id, std::vector<std::pair<std::wstring, std::uint64_t>>& entries) {
    ntfs_inode* ni = ntfs_inode_open(vol_, MREF(id));
    if (!ni) return false;
    bool folder = ni->mrec->flags & MFT_RECORD_IS_DIRECTORY;
    s64 position = 0;
    bool ok = folder && ntfs_readdir(ni, &position, &entries, collect) == 0;
    ntfs_inode_close(ni);
    return ok;
  }

  // The id and name of a path from the root; "." and ".." are refused.
  DWORD lookup(const std::wstring& path, std::uint64_t& id, std::wstring& name) {
    // The root is record 5 with sequence 5, so an input of "\" succeeds with this id and an empty
    // name.
    id = MK_MREF(FILE_root, FILE_root);
    name.clear();
    if (path.empty() || path[0] != L'\\') return ERROR_INVALID_NAME;
    std::size_t at = 1;
    while (at < path.size()) {
      std::size_t end = path.find(L'\\', at);
      std::wstring part = path.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at);
      // at moves past the part before it is looked up, so at >= path.size() below means that this
      // was the last part.
      at = end == std::wstring::npos ? path.size() : end + 1;
      // Doubled and trailing backslashes give empty parts, so "\a\\b\" is read as "\a\b".
      if (part.empty()) continue;
      if (part == L"." || part == L"..") return ERROR_INVALID_NAME;
      std::vector<std::pair<std::wstring, std::uint64_t>> entries;
      // Also taken when an earlier part is a file: in "\a.txt\b" the record of a.txt is not a
      // folder.
      if (!read_folder(id, entries)) return ERROR_PATH_NOT_FOUND;
      auto hit = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return same_name(e.first, part); });
      // For "\a\b\c", a missing c is ERROR_FILE_NOT_FOUND, while a missing a or b is
      // ERROR_PATH_NOT_FOUND. Several callers branch on this difference, make_locked and with_data
      // among them.
      if (hit == entries.end()) return at >= path.size() ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
      id = hit->second;
      name = hit->first;
    }
    return ERROR_SUCCESS;
  }

  std::uint16_t sequence_of(std::uint64_t record) {
    ntfs_inode* ni = ntfs_inode_open(vol_, record);
    if (!ni) return 0;
    std::uint16_t seq = le16_to_cpu(ni->mrec->sequence_number);
    ntfs_inode_close(ni);
    return seq;
  }

  DWORD describe(std::uint64_t ref, const std::wstring& name, volume_file& file) {
    ntfs_inode* ni = ntfs_inode_open(vol_, MREF(ref));
    if (!ni) return ERROR_FILE_NOT_FOUND;
    file.name = name;
    // The sequence comes from the record as it is now, not from ref, so the id returned is the
    // current one.
    file.id = MK_MREF(MREF(ref), le16_to_cpu(ni->mrec->sequence_number));
    DWORD flags = le32_to_cpu(ni->flags);
    // The low 16 bits hold the Windows attributes. Whether it is a folder is taken from the record
    // header, and FILE_ATTRIBUTE_NORMAL stands in when no other attribute is set.
    file.attributes = flags & 0xFFFF;
    if (ni->mrec->flags & MFT_RECORD_IS_DIRECTORY) file.attributes |= FILE_ATTRIBUTE_DIRECTORY;
    if (file.attributes == 0) file.attributes = FILE_ATTRIBUTE_NORMAL;
    file.size = (ni->mrec->flags & MFT_RECORD_IS_DIRECTORY) ? 0 : static_cast<std::uint64_t>(ni->data_size);
    // NTFS keeps its times as Windows file times.
    file.last_write = static_cast<std::uint64_t>(sle64_to_cpu(ni->last_data_change_time));
    ntfs_inode_close(ni);
    return ERROR_SUCCESS;
  }

  // The path of a record, from the parents its file name attributes name.
  DWORD path_of(std::uint64_t record, std::wstring& path) {
    path.clear();
    for (int depth = 0; record != FILE_root; ++depth) {
      // Damaged parent references can form a loop that does not reach the root; the limit ends the
      // walk.
      if (depth > 1024) return ERROR_FILE_NOT_FOUND;
      ntfs_inode* ni = ntfs_inode_open(vol_, record);
      if (!ni) return ERROR_FILE_NOT_FOUND;
      ntfs_attr_search_ctx* ctx = ntfs_attr_get_search_ctx(ni, nullptr);
      std::wstring leaf;
      std::uint64_t parent = 0;
      bool found = false;
      while (ctx && ntfs_attr_lookup(AT_FILE_NAME, AT_UNNAMED, 0, CASE_SENSITIVE, 0, nullptr, 0, ctx) == 0) {
        auto* fn = reinterpret_cast<FILE_NAME_ATTR*>(reinterpret_cast<char*>(ctx->attr) +
                                                     le16_to_cpu(ctx->attr->value_offset));
        // The first name that is not a DOS one is used, so a file with several hard links gets one
        // of its paths.
        if (fn->file_name_type == FILE_NAME_DOS) continue;
        leaf = to_wide(reinterpret_cast<const ntfschar*>(reinterpret_cast<const char*>(fn) + offsetof(FILE_NAME_ATTR, file_name)),
                       fn->file_name_length);
        parent = MREF(le64_to_cpu(fn->parent_directory));
        found = true;
        break;
      }
      if (ctx) ntfs_attr_put_search_ctx(ctx);
      ntfs_inode_close(ni);
      if (!found) return ERROR_FILE_NOT_FOUND;
      // The path grows from the leaf upward: b.txt gives "\b.txt", and its parent docs then gives
      // "\docs\b.txt".
      path = L"\\" + leaf + path;
      record = parent;
    }
    if (path.empty()) path = L"\\";
    return ERROR_SUCCESS;
  }

  // Creates or replaces a file (data given) or makes a folder, in an
  // existing folder.
  // Runs fn on the unnamed data stream of the file at path (created when
  // create is set and it is missing). Folders are refused.
  template <class Fn>
  DWORD with_data(const std::wstring& path, bool create, Fn&& fn) {
    if (create) {
      std::uint64_t id = 0;
      std::wstring name;
      DWORD found = ERROR_SUCCESS;
      {
        // Held for this block alone, since make takes the same mutex. The file can change between
        // the two locks, which is why the lookup and the checks are done again below.
        std::lock_guard lock(mutex_);
        if (!device_->writable) return ERROR_WRITE_PROTECT;
        found = lookup(path, id, name);
      }
      if (found == ERROR_FILE_NOT_FOUND) {
        static const std::string empty;
        // make commits on its own, so a file created here is on the volume, empty, before fn
        // changes it in a second commit.
        if (DWORD e = make(path, &empty)) return e;
      } else if (found != ERROR_SUCCESS) {
        return found;
      }
    }
    std::lock_guard lock(mutex_);
    if (!device_->writable) return ERROR_WRITE_PROTECT;
    std::uint64_t id = 0;
    std::wstring name;
    if (DWORD e = lookup(path, id, name)) return e;
    if (name.empty() || MREF(id) < FILE_first_user) return ERROR_ACCESS_DENIED;
    ntfs_inode* ni = ntfs_inode_open(vol_, MREF(id));
    if (!ni) return ERROR_FILE_NOT_FOUND;
    if (ni->mrec->flags & MFT_RECORD_IS_DIRECTORY) {
      ntfs_inode_close(ni);
      return ERROR_ACCESS_DENIED;
    }
    ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
    DWORD result = na ? fn(ni, na) : ERROR_WRITE_FAULT;
    if (na) ntfs_attr_close(na);
    // Closing the inode writes its record, so it has to happen before finish commits. Its failure
    // is reported unless fn already gave an error.
    if (ntfs_inode_close(ni) != 0 && result == ERROR_SUCCESS) result = ERROR_WRITE_FAULT;
    return finish(result);
  }

  DWORD make(const std::wstring& path, const std::string* data) {
    std::lock_guard lock(mutex_);
    return finish(make_locked(path, data));
  }

  DWORD make_locked(const std::wstring& path, const std::string* data) {
    if (!device_->writable) return ERROR_WRITE_PROTECT;
    auto slash = path.find_last_of(L'\\');
    if (slash == std::wstring::npos || slash + 1 >= path.size()) return ERROR_INVALID_NAME;
    std::wstring folder = slash == 0 ? L"\\" : path.substr(0, slash), leaf = path.substr(slash + 1);
    if (leaf == L"." || leaf == L".." || leaf.size() > 255) return ERROR_INVALID_NAME;
    std::uint64_t parent = 0, id = 0;
    std::wstring name;
    if (DWORD e = lookup(folder, parent, name)) return e == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : e;
    ntfs_inode* dir = ntfs_inode_open(vol_, MREF(parent));
    if (!dir) return ERROR_PATH_NOT_FOUND;
    ntfs_inode* ni = nullptr;
    DWORD found = lookup(path, id, name);
    if (found == ERROR_SUCCESS) {
      ni = ntfs_inode_open(vol_, MREF(id));
      bool folder_there = ni && (ni->mrec->flags & MFT_RECORD_IS_DIRECTORY);
      // Something already stands at the path. A folder request fails with ERROR_ALREADY_EXISTS
      // whether it is a file or a folder, and writing over a folder is ERROR_ACCESS_DENIED; an
      // existing file goes on to have its data replaced.
      if (!ni || !data || folder_there) {
        if (ni) ntfs_inode_close_in_dir(ni, dir);
        ntfs_inode_close(dir);
        return data ? ERROR_ACCESS_DENIED : ERROR_ALREADY_EXISTS;
      }
    } else {
      std::vector<ntfschar> uname;
      for (wchar_t c : leaf) uname.push_back(cpu_to_le16(static_cast<u16>(c)));
      ni = ntfs_create(dir, const_cpu_to_le32(0), uname.data(), static_cast<u8>(uname.size()),
                       data ? S_IFREG : S_IFDIR);
      if (!ni) {
        ntfs_inode_close(dir);
        return win32_from_errno(errno);
      }
    }
    DWORD result = ERROR_SUCCESS;
    if (data) {
      ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
      // Cutting to zero first keeps the old tail from surviving: 4 new bytes over 10 old ones
      // leave a file of 4. The conditions run in order, so nothing is written when the open or the
      // cut failed.
      if (!na || ntfs_attr_truncate(na, 0) != 0 ||
          (!data->empty() && ntfs_attr_pwrite(na, 0, static_cast<s64>(data->size()), data->data()) !=
                                 static_cast<s64>(data->size())))
        result = errno == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT;
      if (na) ntfs_attr_close(na);
    }
    // The file's inode goes first and is given the open folder, so the library can update the
    // folder's entry through dir and need not open that folder a second time.
    ntfs_inode_close_in_dir(ni, dir);
    ntfs_inode_close(dir);
    return result;
  }

  std::unique_ptr<slice_device> device_;
  // Released by ntfs_umount in the destructor, which needs device_ to be alive.
  ntfs_volume* vol_;
  int lock_fd_;
  // The library does no locking of its own, and all methods share this one mounted volume, so
  // readers take the mutex as well.
  std::mutex mutex_;
};

}  // namespace

// A lock_fd of 0 or more asks for a writable mount and passes to the returned object, which closes
// it after the unmount. A negative one mounts read-only.
std::shared_ptr<volume_files> open_ntfs_files(const volume_slice& slice, DWORD& error, int lock_fd) {
  static std::once_flag quiet;
  // The log handler is global to the process, so it is set once, whatever the number of volumes
  // opened.
  std::call_once(quiet, [] { ntfs_log_set_handler(ntfs_log_handler_null); });
  auto device = std::make_unique<slice_device>();
  device->slice = slice;
  device->writable = lock_fd >= 0;
  // The offset keeps the names of several volumes in one image apart.
  std::string name = slice.backing.string() + "@" + std::to_string(slice.offset);
  ntfs_device* dev = ntfs_device_alloc(name.c_str(), 0, &slice_operations, device.get());
  if (!dev) {
    error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  ntfs_volume* vol = ntfs_device_mount(dev, lock_fd >= 0 ? NTFS_MNT_NONE : NTFS_MNT_RDONLY);
  if (!vol) {
    // A failed mount leaves the device with the caller, whereas after a successful one the unmount
    // frees it.
    ntfs_device_free(dev);
    if (lock_fd >= 0) ::close(lock_fd);
    // A volume refused for its journal says so.
    error = device->open_error == ERROR_DISK_CORRUPT ? ERROR_DISK_CORRUPT : ERROR_UNRECOGNIZED_VOLUME;
    return nullptr;
  }
  error = ERROR_SUCCESS;
  return std::make_shared<ntfs_files>(std::move(device), vol, lock_fd);
}

}  // namespace platform::disks
