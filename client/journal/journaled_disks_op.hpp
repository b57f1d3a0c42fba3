// The disk analysis with the changed-block journal: at construction the
// journal device is opened (when the service found the driver usable) and
// each volume's journal id learnt from its runtime record; per volume the
// previous pass's position, and the clusters the journal recorded since
// then, from the snapshot's journal file or, with snapshots disabled, from
// the live journal. The positions this pass reached join `journals()`.
#pragma once
#include <memory>
#include <string>

#include "client/analysis/client_disks_op.hpp"
#include "client/journal/volume_journal.hpp"

namespace client::journal {

class journaled_disks_op : public client_disks_op {
 public:
  journaled_disks_op(progress_map& progress, const cloud::quill::get_disks_changed_areas_parameters& parameters,
                     std::shared_ptr<tessel::windows::storage> storage, std::uint64_t max_block_size,
                     const std::string& journals_text, int device_tries = 60);

  bool is_volume_journal_enabled(const std::string& path) override;
  bool journal_mode() const { return journal_mode_; }

 protected:
  cloud::quill::change_block_tracking_journal volume_journal(tessel::windows::storage::volume& volume) override;
  std::vector<std::uint8_t> journal_bitmap(const volume_bitmap& bitmap, const std::string& path, bool shadow,
                                           const cloud::quill::change_block_tracking_journal& journal) override;

 private:
  client::journal::volume_journal journal_;
};

}  // namespace client::journal
