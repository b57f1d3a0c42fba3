// The Windows system a conversion works on, as the search for it left it:
// the volumes of its Windows and boot partitions (native folders, drives or
// volume names; everything is reached through the file layer), its boot
// configuration, and the disk steps that follow the system conversion,
// which the locating side carries out. The system conversion fills the
// results at the end.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/conversion/boot_entry.hpp"
#include "common/offline_edit/bcd_edit.hpp"
#include "tessel/windows/environment.hpp"

namespace convert {

struct located_system {
  std::wstring system_volume_path;  // root of the volume with the windows folder
  std::wstring boot_volume_path;    // root of the boot partition's volume
  std::wstring boot_config_path;    // boot.ini, when uses_boot_ini
  bool uses_boot_ini = false;
  std::shared_ptr<offline_edit::bcd_edit> bcd;  // the open boot store, else empty
  conversion::boot_entry boot_entry;
  std::uint32_t boot_disk = 0xFFFFFFFF;
  std::optional<std::uint32_t> system_disk;  // set when the Windows partition is on another disk

  // The disk steps after the injection (each true when done); empty hooks
  // do nothing and succeed.
  struct disk_steps {
    // Partition records and boot sector geometry of an MBR boot disk.
    std::function<bool(std::uint32_t tracks_per_cylinder, std::uint32_t sectors_per_track)> repair_geometry;
    // Releases the volumes' letters or mount points, unmounts the disks'
    // volumes and takes the disks offline.
    std::function<void()> release_disks;
    // The boot disk's MBR signature or GPT header, after release_disks.
    std::function<bool()> repair_disk_identity;
  } steps;

  // Written by the system conversion.
  std::wstring computer_name;
  bool update_pending = false;
  std::optional<tessel::windows::operating_system> os;

  // {system_volume_path}\{windows directory of the boot entry}.
  std::wstring windows_folder() const;
};

}  // namespace convert
