// Recovery onto disks of this machine: each target name of lun_mapping is
// the local disk whose identity equals its text. Matched disks that are not
// boot disks are taken offline and made writable for the conversion.
//
// In Windows PE the disk the kit runs from (the kit disk) may also be a
// target: the new system's first bytes then live in the boot-disk header
// file "winpe_boot_disk_header.blk" of the jobs folder, and the disk is
// presented through the virtual adapter as the unit "QZBootDisk" with that
// header laid over it. That adapter is not part of this build: when the
// unit must be presented, open answers false ("Virtual Adapter Device is
// not ready.").
#pragma once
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

  bool has_kit_disk() const { return kit_disk != nullptr; }

 protected:
  // The virtual adapter's device path; empty while there is none.
  static std::wstring virtual_adapter_path(bool refresh);
  // Detaches the boot unit (write_back: its overlay goes to the disk).
  bool detach_boot_unit(bool write_back, bool log_path);

  tessel::windows::storage::disk_ptr kit_disk;
  std::shared_ptr<connection_op> jobs_folder;
};

}  // namespace server
