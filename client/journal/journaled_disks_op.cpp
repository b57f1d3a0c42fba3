/*
 * Ties the disk analysis to the changed-block journal. The constructor opens the journal device
 * for the storage's volumes and, with snapshots disabled, settles the positions in `journals_`
 * that the live bitmaps are later read with. For snapshots the order is reversed: reading a
 * volume's bitmap comes first, and its positions are then merged into `journals_`.
 */
#include "client/journal/journaled_disks_op.hpp"

#include "client/journal/continuous_data_replication.hpp"
#include "client/records/journal_text.hpp"
#include "platform/utf.hpp"

namespace client::journal {

journaled_disks_op::journaled_disks_op(progress_map& progress,
                                       const cloud::quill::get_disks_changed_areas_parameters& parameters,
                                       std::shared_ptr<tessel::windows::storage> storage,
                                       std::uint64_t max_block_size, const std::string& journals_text,
                                       int device_tries)
    : client_disks_op(progress, parameters, storage, max_block_size, journals_text), journal_(previous_journals_.journals) {
  if (!journal_usable()) return;
  std::vector<std::string> guids;
  if (storage_)
    for (auto& v : storage_->get_volumes()) {
      auto id = tessel::windows::volume_id_from_path(v->path());
      // Volumes whose path yields no id are left out of the list handed to the device.
      if (!id.empty()) guids.push_back(platform::wide_to_utf8(id));
    }
  if (!journal_.open(guids, device_tries)) return;
  // Set only once the device is open; both early returns above skip it.
  journal_mode_ = true;
  // Positions handed in as text take precedence; the device's checkpoint is read only when that
  // text is empty.
  if (is_vss_disabled()) {
    if (journals_text.empty())
      journals_.journals = read_journal_checkpoint(journal_.journal_device);
    else
      journals_ = replication::journals_status_from_text(journals_text);
  }
}

bool journaled_disks_op::is_volume_journal_enabled(const std::string& path) {
  return journal_.is_volume_journal_enabled(path);
}

cloud::quill::change_block_tracking_journal journaled_disks_op::volume_journal(tessel::windows::storage::volume& volume) {
  auto id = tessel::windows::volume_id_from_path(volume.path());
  if (id.empty()) return {};
  return journal_.get_volume_journal(platform::wide_to_utf8(id));
}

std::vector<std::uint8_t> journaled_disks_op::journal_bitmap(const volume_bitmap& bitmap, const std::string& path,
                                                             bool shadow,
                                                             const cloud::quill::change_block_tracking_journal& journal) {
  if (shadow) {
    std::wstring origin;
    // The origin stays empty when no snapshot has this device path; if several match, the last one
    // wins.
    for (const auto& s : parameters_.snapshots)
      if (s.snapshot_device_object == path) origin = platform::utf8_to_wide(s.original_volume_name);
    auto changed = journal_.get_volume_changed_bitmap(bitmap.file_area_offset, path,
                                                      static_cast<std::uint32_t>(bitmap.cluster_size), journal, origin);
    // The positions the snapshot's journal reached are this pass's.
    for (auto& [id, position] : journal_.journals) journals_.journals[id] = position;
    return changed;
  }
  // `live` is given the address of this flag, so the flag is declared first and outlives it.
  bool repeat = false;
  continuous_data_replication live(&repeat, false);
  return live.get_volume_journal_bitmap(journal_.journal_device, path, journal, journals_.journals);
}

}  // namespace client::journal
