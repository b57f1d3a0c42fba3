// Continuous data replication: after the first pass of a protection job,
// each pass sends what the journals of the source disks' volumes recorded
// since the pass before it. One object lives for one run of its owner;
// `get_changeds` is called once per pass (also for the repeated passes
// made without a new snapshot) and afterwards the owner stores `journals()`
// as the positions the next pass starts from.
//
// A volume whose changes cannot be read (no journal device, no runtime
// record, a journal that does not lead on from the previous position with
// no map files to fill the gap, a recreated journal) is reported: a
// message and `quiescent()` false. When the driver still knows the
// volume's journal now, the volume is sent again in full (its used
// clusters, as a first pass sends them) and its journal starts anew from
// that current position, which stays in `journals()`; otherwise its
// position is left out of `journals()`, so that the next pass never
// starts after changes that were not sent.
//
// What no journal follows is compared by checksums in every call: the
// disk's layout (an MBR disk's first sector and every extended boot record
// of its chain; a GPT disk's protective MBR, header and entry array, and
// its backup array and header at its end) and every partition without a
// volume (ext4, XFS, swap, ...), in the pieces the first pass reads of it.
// A piece is listed when its sum differs from that of what the replica
// holds of it; a worker that sends a listed block leaves the sum of what
// it sent in the block, which the next call takes as the replica's. The
// sums the replica holds are given by the owner at the start of a run (as
// the previous pass left them) and read back at its end (`replica_sums`),
// so that a new run sends only the pieces that changed. A block listed by
// other means (a journal's changes, a volume sent whole) drops the sums of
// the pieces it covers: the replica's bytes there are no longer known by
// them.
// A volume the driver keeps no journal of (one added, or made again under a
// new identity, while the job runs) has its journal started and is read in
// full once, at the position taken then; the other volumes' journals are
// left as they are. A volume whose journal cannot be started, and one whose
// file system no reader knows (made again in place with another) or that
// cannot be read whole when its journal fails, is compared from the disk
// as a partition without a volume is, and the job is told so once. A
// partition or volume that appears after the job's first look at the disk
// is named in a message and counts among the volumes sent whole. A table
// that changed has the disk's partitions listed again. What cannot be read
// at all (a disk that does not open, a dynamic volume that cannot be read
// whole) keeps the pass from being current; when that repeats in three
// calls in a row, `get_changeds` throws with the reason.
#pragma once
#include <boost/signals2/signal.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/analysis/client_disks_op.hpp"
#include "common/jobs/record_format.hpp"
#include "client/journal/changed_blocks_track.hpp"
#include "client/journal/journal_device.hpp"
#include "tessel/common/trace_log.hpp"

namespace client {
using common::record_format;
}

namespace client::journal {

// Set by the client service at start: the driver is present, not switched
// off by the boot options, and its device opens.
void set_journal_usable(bool usable);
bool journal_usable();

class continuous_data_replication {
 public:
  using message_signal = boost::signals2::signal<void(tessel::TRACE_LOG_LEVEL, const common::record_format&)>;

  continuous_data_replication(bool* repeat, bool no_umap_fallback);

  // Blocks per disk identity text. `current` empty: the driver's checkpoint.
  block_map get_changeds(disk_map disks, const journal_map& previous, journal_map current);
  // The journal bitmap of one volume since `previous`; empty when none.
  std::vector<std::uint8_t> get_volume_journal_bitmap(device_handle device, const std::string& volume_path,
                                                      const position& previous, const journal_map& current);

  // The sums the replica holds of pieces of a disk (its key; `start` the
  // piece's offset in the key's image): at the start of a run, as the pass
  // before left them. Replaces what the object held for the key.
  void hold_replica_sums(const std::string& key, const std::vector<cloud::quill::data_checksum>& sums);
  // The sums of the pieces the last call compared whose bytes the replica
  // is known to hold, for the next run.
  std::vector<cloud::quill::data_checksum> replica_sums(const std::string& key);

  // Every partition of this process is compared from the disk at its next
  // look, whatever its change marks (for benchmarks and tests).
  static void forget_compares();

  const journal_map& journals() const { return journals_; }
  bool quiescent() const { return quiescent_; }
  // Volumes found inconsistent since construction (a count that only grows).
  std::size_t inconsistencies() const { return inconsistencies_; }
  message_signal& message() { return message_; }

 private:
  void _get_changed_blocks_tracks(const std::string& identity, tessel::windows::storage::disk& disk,
                                  const disk_map& disks, const journal_map& previous);
  // `resync` is set to the journal id when the volume's changes cannot be
  // told but its journal's current position is known: the volume is to be
  // sent whole. 0 otherwise.
  // `unfollowed` (when given) is set for a volume the driver keeps no
  // journal of and cannot start one for: it is compared from the disk.
  changed_areas _get_journal_changed_blocks(device_handle& device, const std::wstring& path,
                                            const journal_map& previous, std::int64_t& resync,
                                            bool* unfollowed = nullptr);
  std::vector<std::uint8_t> _get_journal_bitmap(device_handle& device, const std::wstring& path,
                                                const journal_map& previous);
  track_ptr track_of(device_handle& device, const std::wstring& path, const journal_map& previous);
  // Reports a volume whose changes could not be read. True when its journal
  // starts anew from the current position (the volume is then sent whole);
  // otherwise its journal id is dropped (all ids when it cannot be known).
  bool inconsistent(const std::wstring& path, std::int64_t id);
  // Drops a journal id from `journals_` (all ids when 0).
  void drop(std::int64_t id);
  // The driver's journal id of the volume, 0 when it keeps none; `answered`
  // tells whether the driver was asked at all.
  std::int64_t journal_id_of(device_handle& device, const std::wstring& path, bool* answered = nullptr);
  // Has the driver start a journal of the volume and takes its current
  // position into `journals()`; its id, 0 when it keeps none.
  std::int64_t start_journal(device_handle& device, const std::wstring& path);

  using byte_pieces = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // The sums the replica holds, from the blocks the last call listed that
  // were sent since.
  void take_sent_sums();
  // The pieces (disk offset, length) whose sum differs from the replica's,
  // as blocks appended to `out`; `shift` moves a disk offset to the key's
  // image; `sums` gets the sums read, in order.
  void compare_from_disk(const std::string& key, disk::universal_rw& reader, const byte_pieces& pieces,
                         std::int64_t shift, replication_blocks& out, std::string* sums = nullptr);
  // Whether a partition's pieces may be taken as the replica holds them
  // without reading them: its last compare found them so, its change marks
  // and the replica's sums of them are the same, and the re-compare period
  // has not passed. Counts them as compared when so.
  bool unchanged_since_last_compare(const std::string& record, const std::string& key, const byte_pieces& pieces,
                                    std::int64_t shift, const std::string& marks);
  void remember_compare(const std::string& record, const std::string& key, const byte_pieces& pieces,
                        std::int64_t shift, const std::string& marks, bool clean,
                        std::chrono::steady_clock::time_point began);
  std::string held_digest(const std::string& key, const byte_pieces& pieces, std::int64_t shift);
  // Drops the sums of the pieces that blocks listed by other means cover.
  void forget_covered(const std::string& key, const replication_blocks& blocks);
  // The least a call lists (a block at the image's start) over pieces the
  // replica holds sums of: those whose bytes the disk still holds keep
  // their sums as long as the block sends those same bytes (it is given a
  // sum, so that its send reports what it sent); forget_covered leaves
  // them alone.
  void keep_sums_under(const std::string& key, disk::universal_rw* reader, const replication_block_ptr& block);
  // What cannot be read counted per call: three in a row end the job.
  void failed(const std::string& what, const std::string& reason);
  void read_again(const std::string& what);
  // The disk as listed now when its table changed since the last call.
  tessel::windows::storage::disk& listed_disk(const std::string& key, tessel::windows::storage::disk& given,
                                              bool table_changed);

  struct replica_sum {
    std::int64_t length = 0;
    std::string sum;
  };
  struct listed_block {
    std::string key;
    replication_block_ptr block;
    std::string given;
  };
  // Per disk key, by offset in the key's image.
  std::map<std::string, std::map<std::int64_t, replica_sum>> replica_sums_;
  // Per disk key, the image offsets of the pieces the last call compared.
  std::map<std::string, std::set<std::int64_t>> compared_;
  std::vector<listed_block> listed_;
  struct kept_under {
    std::string key;
    replication_block_ptr block;
    std::string expected;  // the sum of the bytes it must send
    std::vector<std::pair<std::int64_t, replica_sum>> pieces;
  };
  std::vector<kept_under> kept_under_;
  // Per disk key: the sums of its table areas at the last call, the disk as
  // listed again.
  std::map<std::string, std::string> tables_;
  std::map<std::string, tessel::windows::storage::disk_ptr> relisted_;
  // Volumes the driver could not start a journal of.
  std::set<std::wstring> no_journal_;

  std::map<std::wstring, bool> processed_volumes_;
  block_map blocks_;
  journal_map journals_;
  bool* repeat_;
  std::map<std::wstring, track_ptr> tracks_;
  message_signal message_;
  bool quiescent_ = true;
  std::size_t inconsistencies_ = 0;
  bool no_umap_fallback_;
};

}  // namespace client::journal
