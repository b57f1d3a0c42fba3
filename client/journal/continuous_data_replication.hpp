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
#pragma once
#include <boost/signals2/signal.hpp>
#include <cstdint>
#include <map>
#include <memory>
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
  changed_areas _get_journal_changed_blocks(device_handle& device, const std::wstring& path,
                                            const journal_map& previous, std::int64_t& resync);
  std::vector<std::uint8_t> _get_journal_bitmap(device_handle& device, const std::wstring& path,
                                                const journal_map& previous);
  track_ptr track_of(device_handle& device, const std::wstring& path, const journal_map& previous);
  // Reports a volume whose changes could not be read. True when its journal
  // starts anew from the current position (the volume is then sent whole);
  // otherwise its journal id is dropped (all ids when it cannot be known).
  bool inconsistent(const std::wstring& path, std::int64_t id);
  // Drops a journal id from `journals_` (all ids when 0).
  void drop(std::int64_t id);
  std::int64_t journal_id_of(device_handle& device, const std::wstring& path);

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
