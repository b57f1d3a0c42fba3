// The disk analysis of one replication pass or one changed-areas request:
// for each source disk, the blocks the pass reads and sends (the area
// before the first partition, extended boot records, used clusters of each
// volume's snapshot minus the files never sent, FAT clusters of hidden
// system partitions, whole partitions where nothing finer is known), the
// regions it treats as changed, the boot and system disks.
//
// Disks are keyed by the JSON text of their disk identity, whose start and
// length (bytes) let one disk be protected as two parts. Without the
// changed-block journal every data partition is also a changed area.
#pragma once
#include <boost/signals2/signal.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/analysis/cluster_bitmap.hpp"
#include "client/analysis/fat_volume.hpp"
#include "client/analysis/file_extents.hpp"
#include "client/records/changed_area.hpp"
#include "common/disk/universal_rw.hpp"
#include "common/jobs/record_format.hpp"
#include "platform/disks/volume_files.hpp"
#include "quill_types.h"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/storage/storage.hpp"

namespace client {

using progress_map = std::map<std::string, std::shared_ptr<client_job_progress>>;

// A volume's cluster bitmap, as the volume-bitmap control answers it: the
// starting cluster and the cluster count (8 bytes each), then the bits.
struct volume_bitmap {
  std::vector<std::uint8_t> buffer;
  std::int32_t cluster_size = 0;
  std::uint64_t file_area_offset = 0;
  bool journal_used = false;
  // The byte ranges of the bitmap as it stands and their total, when known
  // (areas_current): worked out once and kept while no bit changes.
  changed_areas areas;
  std::uint64_t areas_total = 0;
  bool areas_current = false;
  std::uint64_t clusters() const;
  bitmap_view bits();
};

using path_set = std::set<std::wstring>;
using disk_map = std::map<std::string, tessel::windows::storage::disk_ptr>;
using block_map = std::map<std::string, replication_blocks>;

class client_disks_op {
 public:
  using message_signal = boost::signals2::signal<void(tessel::TRACE_LOG_LEVEL, common::record_format&)>;

  client_disks_op(progress_map& progress, const cloud::quill::get_disks_changed_areas_parameters& parameters,
                  std::shared_ptr<tessel::windows::storage> storage, std::uint64_t max_block_size,
                  const std::string& journals_text);
  virtual ~client_disks_op() = default;

  virtual block_map get_replication_blocks(const disk_map& disks);
  // With `on`, a disk's list starts where the disk (or its region) does,
  // whatever its resume offset: the blocks below the offset, sent before,
  // are listed too, cut as on a fresh start (the workers skip them; a run
  // that took over from a killed one takes their sums from them).
  void list_sent_blocks(bool on) { list_sent_ = on; }
  virtual bool is_vss_disabled();
  virtual bool is_volume_journal_enabled(const std::string& path);
  virtual replication_blocks get_epbrs(const cloud::quill::data_range& key_range, disk::universal_rw& reader,
                                       tessel::windows::storage::disk& disk,
                                       const tessel::windows::storage::partition_list& partitions);
  virtual replication_blocks get_partition_replication_blocks(tessel::windows::storage::partition& partition,
                                                              const std::uint64_t& resume);
  virtual void calculate_backup_size(tessel::windows::storage::disk& disk, client_job_progress& progress,
                                     const replication_blocks& blocks);

  // Blocks of one basic volume read from the device path (a shadow copy, a
  // volume GUID path or a drive), at the partition's offset on the disk.
  void get_replication_blocks(replication_blocks& out, tessel::windows::storage::partition& partition,
                              std::string path, std::uint64_t resume,
                              const cloud::quill::change_block_tracking_journal& journal, path_set excluded,
                              path_set resync);
  // Blocks of a dynamic volume, per disk key, placed on its member disks.
  void get_replication_blocks(block_map& out, const disk_map& disks, tessel::windows::storage::volume& volume,
                              std::string path, const cloud::quill::change_block_tracking_journal& journal,
                              path_set excluded, path_set resync);
  void get_volume_bitmap(volume_bitmap& bitmap, std::string path,
                         const cloud::quill::change_block_tracking_journal& journal, path_set excluded,
                         path_set resync);
  void bitmap_to_changed_areas(changed_areas& areas, std::uint64_t leading, const std::uint8_t* bits,
                               std::uint64_t first, std::uint64_t count, std::uint32_t cluster_size,
                               std::uint64_t& total) const;

  // The volume of a partition's access paths among a disk's volumes: equal
  // paths (letter case and one trailing "\" aside); empty when none.
  static tessel::windows::storage::volume_ptr get_volume_info(const std::vector<std::wstring>& access_paths,
                                                              const tessel::windows::storage::volume_list& volumes);
  bool get_volume_snapshot(tessel::windows::storage::volume& volume, cloud::quill::snapshot& snapshot);

  std::string boot_disk() const { return boot_disk_; }
  std::vector<std::string> system_disks() const { return system_disks_; }
  cloud::quill::journals_status journals() const { return journals_; }
  std::map<std::string, client::changed_areas> changed_areas() const { return changed_areas_; }
  cloud::quill::os_type::type guest_os_type() const { return guest_os_type_; }
  bool checksum_replication() const { return checksum_replication_; }
  const std::map<std::wstring, path_set>& excluded_by_volume() const { return excluded_by_volume_; }
  const std::map<std::wstring, path_set>& resync_by_volume() const { return resync_by_volume_; }

  // A partition that no volume of the pass stands for, read from the disk
  // itself: a Linux swap area by its header, the used blocks of an
  // ext2/3/4, XFS or FAT file system, any other partition whole. Nothing of
  // it is ever left out: a range a reader cannot read is counted used, so
  // the pass reads it and fails on it.
  replication_blocks unmounted_partition_blocks(const disk::universal_rw_ptr& reader,
                                                tessel::windows::storage::disk& d,
                                                tessel::windows::storage::partition& p, std::uint64_t resume);

  message_signal messages;

 protected:
  void send(tessel::TRACE_LOG_LEVEL level, common::record_format message) { messages(level, message); }
  void mark_changed(const std::string& key, tessel::windows::storage::partition& p);
  // The byte ranges of a volume's bitmap, with the bytes past its last
  // cluster; false when the volume gives no bitmap.
  bool volume_areas(client::changed_areas& areas, const std::string& path,
                    const cloud::quill::change_block_tracking_journal& journal, path_set excluded, path_set resync,
                    std::uint64_t volume_size);
  // An EFI or hidden recovery partition: its FAT clusters read from the
  // disk (when the reader is allowed; chunks of fat_chunk bytes), else its
  // volume or the whole partition in chunks of checksum_block_size MiB.
  replication_blocks hidden_system_partition(tessel::windows::storage::disk& d, tessel::windows::storage::partition& p,
                                             std::uint64_t resume, bool fat_reader, std::uint64_t fat_chunk);
  // Pieces of at most max_block_size bytes over [from, to), each read from
  // the disk at its own offset.
  void cut(replication_blocks& out, std::uint64_t from, std::uint64_t to);

  // The changed-block journal's part, answered by a subclass that has the
  // journal driver: the previous pass's position of a volume (id 0: none),
  // and the clusters the journal recorded since it, in the layout of the
  // volume bitmap (empty: not known).
  virtual cloud::quill::change_block_tracking_journal volume_journal(tessel::windows::storage::volume&) {
    return {};
  }
  virtual std::vector<std::uint8_t> journal_bitmap(const volume_bitmap&, const std::string& /*path*/, bool /*shadow*/,
                                                   const cloud::quill::change_block_tracking_journal&) {
    return {};
  }

  std::map<std::string, client::changed_areas> changed_areas_;
  bool checksum_replication_ = false;
  std::uint64_t max_block_size_ = 0;
  std::uint64_t min_span_ = 65536;
  cloud::quill::os_type::type guest_os_type_ = cloud::quill::os_type::WINDOWS_OS;
  std::string boot_disk_;
  std::vector<std::string> system_disks_;
  cloud::quill::get_disks_changed_areas_parameters parameters_;
  std::map<std::wstring, path_set> resync_by_volume_, excluded_by_volume_;
  std::shared_ptr<tessel::windows::storage> storage_;
  cloud::quill::journals_status journals_, previous_journals_;
  progress_map& progress_;
  bool journal_mode_ = false;
  bool list_sent_ = false;
};

// The extended boot records of the chain an MBR extended partition starts
// with, as disk offsets in chain order: each a sector that holds the boot
// signature, linked to the next by the first entry of type 0x05 or 0x0F
// among its first two, whose start counts in sectors from the extended
// partition's first sector. The chain ends at a record that does not read
// or lacks the signature, at one without a link, and at a link outside the
// extended partition or back to a record already read.
std::vector<std::uint64_t> extended_boot_records(disk::universal_rw& reader, std::uint64_t extended_offset,
                                                 std::uint64_t extended_end, std::uint32_t sector_size);

// Clears (exclude) or sets (resync) the clusters of a file on the volume;
// true when its extents were read. Reparse points are left alone. touched
// becomes true when any extent was applied to the bitmap.
bool mark_file_ranges(bitmap_view bitmap, platform::disks::volume_files& volume, const std::wstring& path,
                      bool verbose, bool exclude, bool& touched);

// A path of an exclusion or resync request, relative to its volume root
// with a leading "\": refused ("" back) when it climbs out ("..", "."),
// names a drive or a stream, or is not relative.
std::wstring safe_volume_relative(const std::wstring& relative);

}  // namespace client
