// Recovery onto disks of this machine: each target name of lun_mapping is
// the local disk whose identity equals its text. Matched disks that are not
// boot disks are taken offline and made writable for the conversion.
//
// In Windows PE the disk the kit runs from (the kit disk) may also be a
// target: the new system's first bytes then live in the boot-disk header
// file "winpe_boot_disk_header.blk" of the jobs folder, and the disk is
// presented through the virtual adapter as the unit "QZBootDisk" with that
// header laid over it; the kit entry then names the unit. finish detaches
// the unit writing its overlay back to the kit disk; cleanup detaches it
// dropping the overlay. When the unit cannot be presented open answers
// false.
#pragma once
#include <filesystem>

#include "server/image_store/repository/connection_op.hpp"
#include "server/recovery/disk_recovery.hpp"
#include "tessel/windows/storage/storage.hpp"

namespace server {

class local_disk_recovery : public virtual disk_recovery {
 public:
  // Finds the kit disk (in Windows PE only).
  local_disk_recovery(disk_recovery_owner& job, const detail_type& detail);

  bool open() override;
  bool finish(const std::string& name) override;
  bool cleanup() override;

  // The name of the boot-disk header file in the jobs folder.
  static constexpr const wchar_t* header_file_name = L"winpe_boot_disk_header.blk";
  // The pause after each matching pass, in milliseconds.
  static constexpr std::uint32_t pass_pause_ms = 1000;

  // The pause between two looks for the boot unit, in milliseconds.
  static constexpr std::uint32_t unit_pause_ms = 10000;
  // The boot unit's name, and its serial number's source.
  static constexpr const wchar_t* boot_unit_name = L"QZBootDisk";

  bool has_kit_disk() const { return kit_disk != nullptr; }

  // The header file's payload; false (logged) when the file cannot be read
  // as a record or announces more than an overlay can hold, before anything
  // is allocated for it.
  static bool read_boot_disk_header(const std::filesystem::path& file, std::string& overlay);
  // The boot unit's size in MiB: the area of the disk before its first
  // partition (the whole disk without one), rounded up and never smaller
  // than the overlay.
  static std::uint32_t boot_unit_mib(tessel::windows::storage::disk& disk, std::uint64_t overlay_size);

 protected:
  // The virtual adapter's device path; empty while there is none.
  static std::wstring virtual_adapter_path(bool refresh);
  // Attaches the boot unit over the kit disk and waits for it; the kit
  // entry's number becomes the unit's. tries_left: the matching passes left.
  void present_boot_unit(const std::string& kit_entry, int tries_left);
  // Detaches the boot unit (write_back: its overlay goes to the disk).
  bool detach_boot_unit(bool write_back, bool log_path);

  tessel::windows::storage::disk_ptr kit_disk;
  std::shared_ptr<connection_op> jobs_folder;
};

}  // namespace server
