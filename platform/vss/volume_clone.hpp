// The point-in-time copy of a volume behind the shadow-copy stand-in. A
// volume is a byte range of its disk's backing image; its copy is a
// copy-on-write clone of that range (FICLONERANGE, with an unaligned head
// or tail copied), or, where the file system of the image and the store
// shares no blocks, a sparse copy that gives the same bytes.
//
// While the copies of a set are made, every volume that is mounted by the
// kernel (a loop device over the image, with an offset or as a partition of
// a scanned loop device) is frozen (FIFREEZE) and thawed after; a volume
// mounted through FUSE cannot be frozen and is refused, as the service
// refuses a volume it does not support. An unmounted volume is taken as it
// is.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/types.hpp"

namespace platform::vss {

struct volume_range {
  std::filesystem::path backing;  // the disk's image file (or block device)
  std::uint64_t offset = 0, length = 0;
};

// Where a volume's range is mounted on this machine.
struct volume_mount {
  std::filesystem::path point;  // empty: not mounted
  std::string type;             // "ext4", "fuseblk", ...
  bool fuse() const { return type.rfind("fuse", 0) == 0; }
};
volume_mount find_volume_mount(const volume_range& range);

// Freezes the kernel mounts of the ranges until destroyed. ok() is false
// (and nothing stays frozen) when one could not be frozen; refused() tells
// whether that was a mount that cannot freeze at all.
class volume_freeze {
 public:
  explicit volume_freeze(const std::vector<volume_range>& ranges);
  ~volume_freeze();
  volume_freeze(const volume_freeze&) = delete;
  volume_freeze& operator=(const volume_freeze&) = delete;
  bool ok() const { return ok_; }
  bool refused() const { return refused_; }

 private:
  void thaw();
  std::vector<int> frozen_;
  bool ok_ = true;
  bool refused_ = false;
};

enum class copy_method { none, clone, sparse };

// Whether a sparse copy is flushed to the disk before the call returns
// (later: its bytes may be only in the page cache, so a caller that keeps
// it past a crash must know it may be torn; a clone is always flushed).
enum class copy_flush { now, later };

// Writes the range's bytes into target (replaced whole; owner-only). The
// method used; none when it failed.
copy_method copy_volume_range(const volume_range& range, const std::filesystem::path& target,
                              copy_flush flush = copy_flush::now);

}  // namespace platform::vss
