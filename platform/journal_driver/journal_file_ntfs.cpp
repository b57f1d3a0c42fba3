// Making the journal file inside an NTFS volume of a disk image, through
// libntfs-3g over the volume's slice of the image (read and write).
#include "platform/journal_driver/journal_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/disks/slice_io.hpp"
#include "platform/errors.hpp"

extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/lcnalloc.h>
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/volume.h>
}
#undef min
#undef max

namespace platform::journal_driver {

namespace {

// The state behind one ntfs_device, reached through its d_private pointer. create_journal_file
// keeps it on its own stack, so it has to outlive the mount: the unmount still flushes and closes
// through it.
struct rw_slice {
  disks::volume_slice slice;
  std::unique_ptr<disks::backing_io> io;
  // Moved by seek, read and write; pread and pwrite take their own offset and leave it alone.
  s64 position = 0;
};

rw_slice* slice_of(ntfs_device* dev) { return static_cast<rw_slice*>(dev->d_private); }

s64 slice_pread(ntfs_device* dev, void* buffer, s64 count, s64 offset) {
  return disks::slice_read(*slice_of(dev)->io, slice_of(dev)->slice, buffer, count, offset);
}

// Cuts a write to what is left of the slice, so that it cannot run into the bytes behind the
// volume. With a length of 1000, 200 bytes at offset 900 become 100 and the caller sees the short
// count; an offset of 1000 or more fails with ENOSPC.
s64 slice_pwrite(ntfs_device* dev, const void* buffer, s64 count, s64 offset) {
  auto* s = slice_of(dev);
  if (offset < 0 || count < 0) return errno = EINVAL, -1;
  auto length = static_cast<s64>(s->slice.length);
  count = offset >= length ? 0 : std::min(count, length - offset);
  if (count == 0) return errno = ENOSPC, -1;
  return disks::slice_write(*s->io, s->slice, buffer, count, offset);
}

ntfs_device_operations rw_operations = {
    /* open */ [](ntfs_device* dev, int) -> int {
      auto* s = slice_of(dev);
      DWORD error = 0;
      s->io = disks::backing_io::open(s->slice.backing, s->slice.format, true, error);
      if (!s->io) return errno = EIO, -1;
      NDevSetOpen(dev);
      return 0;
    },
    /* close */ [](ntfs_device* dev) -> int {
      slice_of(dev)->io->flush();
      slice_of(dev)->io.reset();
      NDevClearOpen(dev);
      return 0;
    },
    /* seek */ [](ntfs_device* dev, s64 offset, int whence) -> s64 {
      return disks::slice_seek(slice_of(dev)->slice, slice_of(dev)->position, offset, whence);
    },
    /* read */ [](ntfs_device* dev, void* buffer, s64 count) -> s64 {
      s64 n = slice_pread(dev, buffer, count, slice_of(dev)->position);
      if (n > 0) slice_of(dev)->position += n;
      return n;
    },
    /* write */ [](ntfs_device* dev, const void* buffer, s64 count) -> s64 {
      s64 n = slice_pwrite(dev, buffer, count, slice_of(dev)->position);
      if (n > 0) slice_of(dev)->position += n;
      return n;
    },
    /* pread */ slice_pread,
    /* pwrite */ slice_pwrite,
    /* sync */ [](ntfs_device* dev) -> int { return slice_of(dev)->io->flush() == ERROR_SUCCESS ? 0 : -1; },
    /* stat */ [](ntfs_device* dev, struct stat* st) -> int {
      // The host file supplies the other fields, but mode and size are replaced: the library has
      // to see a regular file as long as the slice, not the whole image around it.
      if (::stat(slice_of(dev)->slice.backing.c_str(), st) != 0) return -1;
      st->st_mode = S_IFREG | 0600;
      st->st_size = static_cast<off_t>(slice_of(dev)->slice.length);
      return 0;
    },
    /* ioctl */ [](ntfs_device*, unsigned long, void*) -> int { return errno = EOPNOTSUPP, -1; },
};

// Finds name in dir and opens it, or makes it when create is set; null when neither works. The
// caller closes the inode, and does so before dir, which it was opened from.
ntfs_inode* child(ntfs_volume* vol, ntfs_inode* dir, const char* name, bool folder, bool create) {
  ntfschar* uname = nullptr;
  int length = ntfs_mbstoucs(name, &uname);
  if (length <= 0) return nullptr;
  u64 mref = ntfs_inode_lookup_by_name(dir, uname, length);
  ntfs_inode* ni = nullptr;
  // The lookup reports failure as -1. A found reference also carries a sequence number, which MREF
  // strips to leave the record number.
  if (mref != static_cast<u64>(-1))
    ni = ntfs_inode_open(vol, MREF(mref));
  else if (create)
    ni = ntfs_create(dir, const_cpu_to_le32(0), uname, static_cast<u8>(length), folder ? S_IFDIR : S_IFREG);
  free(uname);
  return ni;
}

// Writes bytes at offset at of the unnamed data stream. A short write, as on a full volume, counts
// as a failure.
bool append(ntfs_inode* ni, s64 at, const std::vector<char>& bytes) {
  ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
  if (!na) return false;
  bool ok = ntfs_attr_pwrite(na, at, static_cast<s64>(bytes.size()), bytes.data()) == static_cast<s64>(bytes.size());
  ntfs_attr_close(na);
  return ok;
}

// The last cluster of the file's data; -1 when it has none.
LCN last_cluster(ntfs_inode* ni) {
  // Small data can live inside the file's own record and then has no clusters. Otherwise the run
  // list is walked to its entry of length 0, passing over holes, which have a negative lcn: runs
  // of 4 clusters at 100 and 2 at 300 give 301.
  ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
  LCN last = -1;
  if (na && NAttrNonResident(na) && ntfs_attr_map_whole_runlist(na) == 0)
    for (runlist* rl = na->rl; rl && rl->length; ++rl)
      if (rl->lcn >= 0) last = rl->lcn + rl->length - 1;
  if (na) ntfs_attr_close(na);
  return last;
}

}  // namespace

bool create_journal_file(const disks::volume_slice& slice, std::uint64_t bytes, std::uint32_t cluster_size,
                         std::uint32_t fragments, const std::string& header) {
  rw_slice state;
  state.slice = slice;
  ntfs_device* dev = ntfs_device_alloc("journal", 0, &rw_operations, &state);
  if (!dev) return false;
  ntfs_volume* vol = ntfs_device_mount(dev, NTFS_MNT_NONE);
  if (!vol) {
    // After a failed mount the device still belongs to the caller; after a good one ntfs_umount
    // frees it.
    ntfs_device_free(dev);
    return false;
  }
  bool ok = false;
  ntfs_inode* root = ntfs_inode_open(vol, FILE_root);
  ntfs_inode* folder = root ? child(vol, root, "System Volume Information", true, true) : nullptr;
  ntfs_inode* file = folder ? child(vol, folder, "w10.journal", false, true) : nullptr;
  std::vector<runlist*> gaps;
  if (file) {
    // Written in chunks; after each chunk the cluster that would extend it
    // is held back, so that the next chunk lands elsewhere. The held
    // clusters are given back at the end.
    fragments = std::max<std::uint32_t>(1, fragments);
    // Whole clusters for each chunk, rounded up. 1048576 bytes in clusters of 4096 are 256
    // clusters; with 3 fragments a chunk is (256 + 2) / 3 = 86 clusters, so the chunks hold 86, 86
    // and 84. Rounding up can also give fewer chunks than asked: 4 clusters in 3 fragments make
    // two chunks of 2.
    std::uint64_t chunk = (bytes / cluster_size + fragments - 1) / fragments * cluster_size;
    ok = true;
    for (std::uint64_t at = 0; ok && at < bytes; at += chunk) {
      std::vector<char> data(static_cast<std::size_t>(std::min(chunk, bytes - at)), 0);
      // The header has to fit in the first chunk.
      if (at == 0) std::copy(header.begin(), header.end(), data.begin());
      ok = append(file, static_cast<s64>(at), data);
      // Nothing follows the last chunk, so no cluster is held after it. A file without clusters
      // gives next = 0 and no gap either.
      if (ok && at + chunk < bytes) {
        LCN next = last_cluster(file) + 1;
        if (runlist* gap = next > 0 ? ntfs_cluster_alloc(vol, 0, 1, next, DATA_ZONE) : nullptr) gaps.push_back(gap);
      }
    }
  }
  // Freeing the clusters clears them in the volume's bitmap; the run list array is separate memory
  // and is freed by itself. Both happen while the volume is still mounted.
  for (runlist* gap : gaps) {
    ntfs_cluster_free_from_rl(vol, gap);
    free(gap);
  }
  // Children close before their parents, and all of them before the unmount. The open parent is
  // handed over for the update of the child's directory entry.
  if (file) ntfs_inode_close_in_dir(file, folder);
  if (folder) ntfs_inode_close_in_dir(folder, root);
  if (root) ntfs_inode_close(root);
  // The unmount writes out what is pending, so its failure turns a finished file into a failed
  // call.
  if (ntfs_umount(vol, FALSE) != 0) ok = false;
  return ok;
}

}  // namespace platform::journal_driver
