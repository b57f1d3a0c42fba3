// Helpers of the disk analysis tests: commands that must succeed, fixed
// pseudo-random bytes, and the filling of NTFS images.
//
// Fills an NTFS volume image made by mkntfs: folders, files of given bytes
// (written at an offset, so that a gap before it stays a hole) and
// deletions, through libntfs-3g on the image file. Tests use it where a
// FUSE mount of the volume cannot be had.
#pragma once
#include <sys/stat.h>

#include <cstdarg>
#include <ctime>
#include <random>
#include <string>

#include "../../disk_images.hpp"

extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/volume.h>
}
#undef min
#undef max

namespace velmor_test {

// Runs a command that must succeed; its output.
inline std::string run(const std::string& command) {
  std::string out;
  EXPECT_EQ(sh(command, &out), 0) << command << "\n" << out;
  return out;
}

// Bytes of a fixed pseudo-random sequence.
inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

class ntfs_fill {
 public:
  explicit ntfs_fill(const std::string& image) : vol_(ntfs_mount(image.c_str(), NTFS_MNT_NONE)) {}
  ~ntfs_fill() {
    if (vol_) ntfs_umount(vol_, FALSE);
  }
  ntfs_fill(const ntfs_fill&) = delete;
  ntfs_fill& operator=(const ntfs_fill&) = delete;
  bool ok() const { return vol_ != nullptr; }

  // Creates a folder or a file in an existing folder ("/" separated path).
  bool make(const std::string& path, bool folder, const std::string& bytes = "", long long at = 0) {
    auto slash = path.find_last_of('/');
    std::string parent = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    ntfs_inode* dir = ntfs_pathname_to_inode(vol_, nullptr, parent.c_str());
    if (!dir) return false;
    ntfschar* uname = nullptr;
    int length = ntfs_mbstoucs(name.c_str(), &uname);
    ntfs_inode* ni = length > 0 ? ntfs_create(dir, const_cpu_to_le32(0), uname, static_cast<u8>(length),
                                              folder ? S_IFDIR : S_IFREG)
                                : nullptr;
    free(uname);
    bool ok = ni != nullptr;
    if (ni && !folder && !bytes.empty()) {
      ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
      ok = na && ntfs_attr_pwrite(na, at, static_cast<s64>(bytes.size()), bytes.data()) == static_cast<s64>(bytes.size());
      if (na) ntfs_attr_close(na);
    }
    // Closing the file updates its entry in the open folder.
    if (ni) ntfs_inode_close_in_dir(ni, dir);
    ntfs_inode_close(dir);
    return ok;
  }

  // Writes the bytes into an existing file at the offset (-1: its end).
  bool append(const std::string& path, const std::string& bytes, long long at = -1) {
    ntfs_inode* ni = ntfs_pathname_to_inode(vol_, nullptr, path.c_str());
    if (!ni) return false;
    ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
    bool ok = na && ntfs_attr_pwrite(na, at < 0 ? na->data_size : at, static_cast<s64>(bytes.size()), bytes.data()) ==
                        static_cast<s64>(bytes.size());
    if (na) ntfs_attr_close(na);
    ntfs_inode_close(ni);
    return ok;
  }

  // Grows a new file until the volume is full (chunks of 1 MiB, then of
  // the unit).
  bool fill_up(const std::string& path, std::size_t unit) {
    if (!make(path, false)) return false;
    while (append(path, std::string(1 << 20, 'f'))) {
    }
    while (append(path, std::string(unit, 'f'))) {
    }
    return true;
  }

  bool remove(const std::string& path) {
    auto slash = path.find_last_of('/');
    std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    ntfs_inode* dir = ntfs_pathname_to_inode(vol_, nullptr, parent.c_str());
    // Looked up inside the open folder: a second open of the folder's
    // record would leave one of the two stale.
    ntfs_inode* ni = dir ? ntfs_pathname_to_inode(vol_, dir, path.substr(slash + 1).c_str()) : nullptr;
    if (!dir || !ni) {
      if (dir) ntfs_inode_close(dir);
      if (ni) ntfs_inode_close(ni);
      return false;
    }
    ntfschar* uname = nullptr;
    int length = ntfs_mbstoucs(path.substr(slash + 1).c_str(), &uname);
    int rc = ntfs_delete(vol_, path.c_str(), ni, dir, uname, static_cast<u8>(length));
    free(uname);
    return rc == 0;
  }

 private:
  ntfs_volume* vol_;
};

}  // namespace velmor_test
