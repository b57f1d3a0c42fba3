// Which byte ranges of the disks of a snapshot pass are read and sent: the
// partition tables are walked, every recognised file system (NTFS, ext2/3/4,
// XFS, LVM) is asked for its allocated ranges, the shadow-copy reserved area
// and the files that are never replicated are removed, and the result is cut
// into pieces of at most max_chunk bytes. Where a table or a file system
// cannot be read, its range counts as used.
#pragma once
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/disk/extent.hpp"
#include "common/disk/ntfs_parser.hpp"
#include "common/disk/universal_rw.hpp"
#include "quill_types.h"

namespace disk {

class logical_volume_manager;

struct disk_entry {
  universal_rw_ptr rw;
  std::uint64_t size = 0;
};

// Wide keys compared without regard to letter case.
struct no_case_less {
  bool operator()(const std::wstring& a, const std::wstring& b) const;
};

using disk_map = std::map<std::wstring, disk_entry>;
using extent_map = std::map<std::wstring, extent_list, no_case_less>;

class disks_op {
 public:
  disks_op(bool file_system_filter_enable, std::uint64_t max_chunk, std::uint64_t min_gap);

  // Incremental pass: the platform's changed areas, cut at the disk's size
  // (when known), less the free space and the shadow-copy reserved area.
  extent_map calculate_changed_areas(const disk_map& disks, const extent_map& changed);
  // Full pass: used ranges of every disk less the excluded ones.
  extent_map final_changed_area(const disk_map& disks);
  // Areas less excluded ranges, cut into pieces of at most max_chunk, sorted.
  extent_list final_changed_area(const extent_list& areas, const extent_list& excluded);
  // Free gaps of at least min_gap between used ranges, and after the last.
  extent_list get_excluded_extents(const extent_list& used, std::uint64_t disk_size);
  // Reads the table area for the shadow-copy reserved area and the boot
  // flag; false when the area cannot be read.
  bool get_vss_reserved_sectors(universal_rw& rw, extent& reserved, bool& boot);
  // Data ranges of the page, hibernation, swap and dump files of a volume.
  extent_list get_excluded_files(ntfs::volume& v, bool& system);

  cloud::quill::os_type::type get_os_type() const { return os_type_; }
  std::wstring get_boot_disk() const { return boot_disk_; }
  std::vector<std::wstring> get_system_disks() const { return {system_disks_.begin(), system_disks_.end()}; }

 private:
  struct walk;
  void walk_disk(const std::wstring& key, const disk_entry& d, logical_volume_manager& lvm, extent_list& used,
                 extent_list& excluded);
  void walk_gpt(walk& w, const std::string& area);
  void walk_mbr(walk& w, const std::string& area);
  void walk_extended(walk& w, std::uint64_t first_lba, std::uint64_t extended_length);
  void handle_mbr_entry(walk& w, unsigned type, std::uint64_t offset, std::uint64_t length, bool logical);
  bool probe_ntfs(walk& w, std::uint64_t offset, std::uint64_t length);
  void probe(walk& w, std::uint64_t offset, std::uint64_t length);
  void lvm_check(walk& w, std::uint64_t offset, std::uint64_t length);
  void unpartitioned(walk& w);

  bool file_system_filter_enable_;
  std::uint64_t max_chunk_;
  std::uint64_t min_gap_;
  cloud::quill::os_type::type os_type_ = cloud::quill::os_type::UNKNOWN_OS;
  std::wstring boot_disk_;
  std::set<std::wstring> system_disks_;
};

}  // namespace disk
