/*
 * Builds the list of blocks to send for every disk that is not yet complete, reading the disks by
 * their physical drive paths. One call first scans the drives for Linux data, then picks out the
 * system disks, then goes through the disks and their partitions, choosing a reading method by
 * partition style, type and file system. The scan results are members that the Linux helpers
 * consult, so the scans must come first, and they are cleared at the end. Volumes on dynamic disks
 * are mapped after the partitions and can add blocks to several disks.
 */
#include "client/analysis/offline_client_disks_op.hpp"

#include "client/analysis/analysis_helpers.hpp"
#include "common/disk/direct_io_rw.hpp"
#include "common/disk/disks_op.hpp"
#include "common/disk/linux_scan.hpp"

namespace client {

using namespace detail;

namespace {

// This string is also the key of the scan results, so every lookup in them must build it here.
std::wstring drive_path(storage::disk& d) { return L"\\\\.\\PhysicalDrive" + std::to_wstring(d.number()); }

// DisableFATParser present and 0: only then is the FAT reader used here.
bool fat_parser_allowed() {
  tessel::windows::registry key(tessel::windows::registry::read_only);
  if (!key.open(L"Software\\Orvane")) return false;
  auto& value = key[L"DisableFATParser"];
  return value.exists() && value.is_dword() && value.to_dword() == 0;
}

}  // namespace

offline_client_disks_op::offline_client_disks_op(progress_map& progress,
                                                 const quill::get_disks_changed_areas_parameters& parameters,
                                                 std::shared_ptr<storage> storage, std::uint64_t max_block_size)
    : client_disks_op(progress, parameters, std::move(storage), max_block_size, "") {}

// Empty when the drive was not scanned or has nothing in the range; callers then fall back to
// reading everything. An extent from 100 to 300 asked for 200 to 250 gives start 200, length 50.
replication_blocks offline_client_disks_op::get_linux_used_blocks(const std::wstring& drive, std::uint64_t from,
                                                                  std::uint64_t to) {
  replication_blocks out;
  auto it = linux_used_extents_.find(drive);
  if (it == linux_used_extents_.end()) return out;
  // An extent that reaches into the range from before it (the scan joins
  // ranges that touch) gives its part inside the range.
  for (const auto& e : it->second) {
    // Stopping here relies on the extents being in ascending order.
    if (e.start >= to) break;
    if (e.end() <= from) continue;
    std::uint64_t a = std::max(e.start, from), b = std::min(e.end(), to);
    out.push_back(std::make_shared<replication_block>(static_cast<std::int64_t>(a), static_cast<std::int64_t>(b - a),
                                                      static_cast<std::int64_t>(a)));
  }
  return out;
}

replication_blocks offline_client_disks_op::get_linux_partition_blocks(const std::wstring& drive, storage::disk& d,
                                                                       storage::partition& p, std::uint64_t resume) {
  replication_blocks out;
  const bool gpt = d.partition_style() == 2, mbr = d.partition_style() == 1;
  // The contents of a swap partition are not needed after a restart, so only its first 131072
  // bytes are sent.
  const bool swap = (gpt && same_guid_type(p.gpt_type(), linux_swap_type)) || (mbr && p.mbr_type() == 0x82);
  if (swap) {
    linux_guest();
    if (resume < p.offset() + 131072)
      out.push_back(std::make_shared<replication_block>(static_cast<std::int64_t>(p.offset()), 131072,
                                                        static_cast<std::int64_t>(p.offset())));
    return out;
  }
  // These types point to a Linux guest by themselves, so they are reported even when the scan
  // found nothing in the partition.
  if ((gpt && (same_guid_type(p.gpt_type(), bios_boot_type) || same_guid_type(p.gpt_type(), linux_lvm_type))) ||
      (mbr && p.mbr_type() == 0x8E))
    linux_guest();
  auto used = get_linux_used_blocks(drive, p.offset(), p.offset() + p.size());
  // Without scan results the used parts are unknown, and the partition goes through the general
  // partition reader.
  if (used.empty()) return get_partition_replication_blocks(p, resume);
  linux_guest();
  for (const auto& b : used) {
    std::uint64_t start = static_cast<std::uint64_t>(b->start), end = start + static_cast<std::uint64_t>(b->length);
    // A block that ends by the resume offset is dropped; one that contains it is sent again from
    // its start.
    if (end > resume) cut(out, start, end);
  }
  return out;
}

replication_blocks offline_client_disks_op::get_raw_disk_blocks(const std::wstring& drive, storage::disk& d,
                                                                std::uint64_t resume) {
  replication_blocks out;
  auto used = get_linux_used_blocks(drive, 0, d.size());
  // Nothing known about a disk without a partition table: all of it from the resume offset is
  // sent.
  if (used.empty()) {
    cut(out, resume, d.size());
    return out;
  }
  linux_guest();
  for (const auto& b : used) {
    std::uint64_t start = static_cast<std::uint64_t>(b->start), end = start + static_cast<std::uint64_t>(b->length);
    if (end > resume) cut(out, start, end);
  }
  return out;
}

block_map offline_client_disks_op::get_replication_blocks(const disk_map& disks) {
  block_map result;
  const quill::change_block_tracking_journal no_journal;
  // Paths of dynamic volumes already mapped. A volume that spans two disks is listed by both, and
  // would otherwise be sent twice.
  std::set<std::wstring> handled;

  // The drives, and what the Linux scans find on them.
  std::map<std::wstring, std::string> key_of_drive;
  disk::disk_map readers;
  std::map<std::wstring, disk::universal_rw_ptr> rws;
  for (const auto& [key, d] : disks) {
    std::wstring drive = drive_path(*d);
    key_of_drive[drive] = key;
    // A drive that does not open is just left out of the scans; the main loop tries it again and
    // reports it.
    if (auto rw = disk::direct_io_rw::open(drive, true)) {
      readers[drive] = {rw, d->size()};
      rws[drive] = rw;
    }
  }
  // With the filter off, linux_used_extents_ stays empty and Linux partitions take the fallback
  // paths of the helpers.
  if (parameters_.file_system_filter_enable) {
    disk::disks_op scan(true, max_block_size_, 0);
    for (auto& [drive, list] : scan.final_changed_area(readers)) linux_used_extents_[drive] = disk::merge_extents(list);
  }
  linux_volume_disks_ = disk::scan_linux_volumes(rws);

  // System disks from the partition types.
  system_disks_.clear();
  for (const auto& [key, d] : disks) {
    auto partitions = d->get_partitions();
    bool system = false;
    if (d->partition_style() == 1) {
      // On MBR disks only the first partition is looked at, and it must be active; on GPT disks an
      // EFI or BIOS boot partition anywhere is enough.
      system = !partitions.empty() && partitions.front()->is_active();
    } else if (d->partition_style() == 2) {
      for (const auto& p : partitions)
        system = system || same_guid_type(p->gpt_type(), efi_type) || same_guid_type(p->gpt_type(), bios_boot_type);
    }
    if (!system) continue;
    // The first system disk in key order becomes the boot disk, unless one is already set.
    if (boot_disk_.empty()) boot_disk_ = key;
    system_disks_.push_back(key);
    const std::wstring drive = drive_path(*d);
    // A Linux volume spread over several drives makes all of them system disks, since the system
    // needs every part. The set includes this drive too, so a key can stand in the list more than
    // once.
    for (const auto& [volume, drives] : linux_volume_disks_)
      if (drives.count(drive))
        for (const auto& other : drives)
          if (auto k = key_of_drive.find(other); k != key_of_drive.end()) system_disks_.push_back(k->second);
  }

  for (const auto& [key, d] : disks) {
    auto pit = progress_.find(key);
    if (pit != progress_.end() && pit->second && pit->second->complete()) continue;
    if (pit == progress_.end() || !pit->second) pit = progress_.emplace(key, std::make_shared<client_job_progress>()).first;
    client_job_progress& progress = *pit->second;
    // The resume offset: partitions that end at or before it are skipped below.
    const std::uint64_t r = progress.offset;
    // The entry is made before the drive is opened, so an unreadable disk keeps a list of its own.
    // The reference stays in use while blocks for other disks are added to result.
    auto& blocks = result[key];
    const std::string label = std::to_string(d->number());
    const std::wstring drive = drive_path(*d);
    auto reader = disk::direct_io_rw::open(drive, true);
    if (!reader) {
      send(tessel::TRACE_LOG_LEVEL_ERROR, common::record_format("Unable to calculate protection size of disk %1%.") % label);
      continue;
    }
    if (progress.backup == 0)
      send(tessel::TRACE_LOG_LEVEL_UNKNOWN, common::record_format("Calculating replication size of disk %1%.") % label);
    const auto style = d->partition_style();
    const bool mbr = style == 1, gpt = style == 2;
    if (style == 0) {
      for (auto& b : get_raw_disk_blocks(drive, *d, r)) blocks.push_back(b);
    } else if (auto partitions = d->get_partitions(); partitions.empty()) {
      // A partition table without partitions: the first 64 KiB, which hold the table, are enough.
      blocks.push_back(std::make_shared<replication_block>(0, 65536, 0));
    } else {
      for (const auto& p : partitions)
        if (p->partition_number() == 1) {
          // The area before partition 1, with the partition table and boot code, up to one block:
          // a partition at 1048576 and a block size of 65536 give 65536 bytes. It does not depend
          // on the resume offset.
          blocks.push_back(std::make_shared<replication_block>(
              0, static_cast<std::int64_t>(std::min(max_block_size_, p->offset())), 0));
          break;
        }
      for (auto& b : get_epbrs(quill::data_range{}, *reader, *d, partitions)) blocks.push_back(b);
      if (gpt) {
        // The backup table at the end of the disk.
        std::uint64_t sector = d->logical_sector_size() ? d->logical_sector_size() : 512;
        // 33 sectors are the backup header and 32 sectors of entries, 16896 bytes with 512-byte
        // sectors. The minimum keeps size - tail from going below zero on a tiny disk.
        std::uint64_t tail = std::min<std::uint64_t>(d->size(), 33 * sector);
        blocks.push_back(std::make_shared<replication_block>(static_cast<std::int64_t>(d->size() - tail),
                                                             static_cast<std::int64_t>(tail),
                                                             static_cast<std::int64_t>(d->size() - tail)));
      }
      for (const auto& p : partitions) {
        const std::uint64_t end = p->offset() + p->size();
        if (r >= end) continue;
        auto all_paths = p->access_paths();
        auto paths = user_paths(all_paths);
        const auto type = p->mbr_type();
        // Boot partitions without a path the user sees. They are tested before the other types
        // because they need a reader of their own.
        if ((mbr && p->is_active() && paths.empty() && (type == 0x27 || type == 0x17)) ||
            (gpt && same_guid_type(p->gpt_type(), efi_type))) {
          auto y = hidden_system_partition(*d, *p, r, fat_parser_allowed(), max_block_size_);
          for (auto& b : y) blocks.push_back(b);
          continue;
        }
        // An extended partition is only a container for logical partitions, so it is not read as
        // one.
        if (mbr && (type == 0x05 || type == 0x0F)) continue;
        // The dynamic disk database belongs to no volume, so its partition is copied by the
        // partition reader.
        if (gpt && same_guid_type(p->gpt_type(), ldm_metadata_type)) {
          for (auto& b : get_partition_replication_blocks(*p, r)) blocks.push_back(b);
          continue;
        }
        // The data partitions of dynamic disks are skipped here; their contents come from the
        // volume mapping after this loop.
        if ((mbr && paths.empty() && type == 0x42) || (gpt && same_guid_type(p->gpt_type(), ldm_data_type))) continue;
        // A partition without a volume of its own.
        if (all_paths.empty()) {
          for (auto& b : get_linux_partition_blocks(drive, *d, *p, r)) blocks.push_back(b);
          continue;
        }
        // Comes after the test for partitions without paths, so a Linux partition on a dynamic
        // disk is still read.
        if (d->is_dynamic()) continue;
        auto v = get_volume_info(all_paths, d->get_volumes());
        if (v && !v->file_system().empty() && lower(v->file_system()) != L"raw") {
          std::wstring t;
          for (const auto& a : all_paths)
            if (a.size() > 4 && a.rfind(L"\\\\?\\", 0) == 0 && a.back() == L'\\') t = a;
          replication_blocks y;
          client_disks_op::get_replication_blocks(y, *p, narrow(t), r, no_journal, {}, {});
          // A recovery partition for which the volume gave no blocks is read as a partition, so it
          // is not lost.
          if (y.empty() && gpt && same_guid_type(p->gpt_type(), recovery_type)) y = get_partition_replication_blocks(*p, r);
          for (auto& b : y) blocks.push_back(b);
        } else {
          // A volume without a known file system may be a Linux one, so the scan results are tried
          // before reading it as a partition.
          for (auto& b : get_linux_partition_blocks(drive, *d, *p, r)) blocks.push_back(b);
        }
      }
    }
    if (d->is_dynamic()) {
      for (const auto& w : d->get_volumes()) {
        const std::wstring fs = w->file_system();
        if (fs != L"NTFS" && fs != L"ReFS" && fs != L"CSVFS") continue;
        for (const auto& a : w->access_paths()) {
          // The order of the two tests matters: the volume is marked as handled only at its first
          // device path, so a drive letter listed earlier does not use up its turn.
          if (a.rfind(L"\\\\?\\", 0) != 0 || !handled.insert(w->path()).second) continue;
          block_map per_disk;
          client_disks_op::get_replication_blocks(per_disk, disks, *w, narrow(a), no_journal, {}, {});
          // The blocks are spread over the disks that hold the volume, not only the one being
          // processed.
          for (auto& [other, list] : per_disk)
            for (auto& b : list) result[other].push_back(b);
        }
      }
      // On MBR disks the dynamic disk database lies in the last 1 MiB, outside the partitions; GPT
      // disks keep it in a partition of its own, handled above.
      if (mbr)
        blocks.push_back(std::make_shared<replication_block>(static_cast<std::int64_t>(d->size() - mib),
                                                             static_cast<std::int64_t>(mib),
                                                             static_cast<std::int64_t>(d->size() - mib)));
    }
    calculate_backup_size(*d, progress, blocks);
  }
  // The results describe the drives as they were in this call, so the next one starts with new
  // scans.
  linux_used_extents_.clear();
  linux_volume_disks_.clear();
  return result;
}

}  // namespace client
