// The record of one Windows system being converted: the disks it lives on,
// the volumes mounted for it, its boot files, its default boot entry and
// the facts read from its image. Each conversion step reads and writes only
// the fields it names; the mounts and the boot store editor stay open for
// the record's life, so every step works on the same mounted volumes.
//
// Sector arithmetic here is for 512-byte sectors: find_system refuses a
// disk of another logical sector size before it writes anything.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/conversion/boot_entry.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/storage/storage.hpp"

namespace offline_edit {
class bcd_edit;
}

namespace conversion {

// A volume held mounted for the conversion (a temporary drive letter, or
// the EFI system partition presented through the virtual adapter); the
// mount is undone when the last reference goes.
class mounted_volume {
 public:
  virtual ~mounted_volume() = default;
  // The root path the volume is reached through ("W:\").
  virtual std::wstring root() const = 0;
};
using mounted_volume_ptr = std::shared_ptr<mounted_volume>;

// Bytes of the head kept before anything is changed: the MBR, the GPT
// header and 32 sectors of partition entries.
constexpr std::size_t disk_head_size = 0x4400;

class conversion_context {
 public:
  using storage_ptr = std::shared_ptr<tessel::windows::storage>;
  using disk_ptr = tessel::windows::storage::disk_ptr;

  conversion_context();
  ~conversion_context();
  conversion_context(const conversion_context&) = delete;
  conversion_context& operator=(const conversion_context&) = delete;

  // The system starts through boot.ini and NTLDR; false: a boot store.
  bool uses_boot_ini = false;
  // Root of the mounted volume holding the Windows folder; empty: not found.
  std::wstring system_volume_path;
  // Root of the partition holding the boot files (the EFI system partition,
  // or the active MBR partition).
  std::wstring boot_volume_path;
  // The boot store ("EFI\Microsoft\BOOT\BCD" or "BOOT\BCD") or "boot.ini".
  std::wstring boot_config_path;
  // The boot manager's folder; empty for boot.ini.
  std::wstring boot_folder_path;
  storage_ptr storage;
  // The examined disk: it holds the boot files.
  disk_ptr boot_disk;
  // The disk holding the Windows partition, when a search of every disk
  // found it elsewhere (Windows PE only).
  disk_ptr system_disk;
  // Editor of the boot store at boot_config_path; empty for boot.ini.
  std::shared_ptr<offline_edit::bcd_edit> bcd;
  // Keeps the boot partition mounted; empty when one of its own access
  // paths is used.
  mounted_volume_ptr boot_volume;
  // Keeps the Windows partition mounted when the conversion mounted it.
  mounted_volume_ptr system_volume;
  boot_entry entry;
  // A Windows update waits for a restart in the image.
  bool update_pending = false;
  // Version, edition and architecture of the image.
  tessel::windows::operating_system os{platform::OSVERSIONINFOEXW{}, platform::SYSTEM_INFO{}, 0, std::wstring()};
  std::wstring computer_name;
  // The first disk_head_size bytes of the boot disk as found.
  std::string boot_disk_header;

  // Asked at every fixed wait; true ends the wait and the step. Empty: never.
  std::function<bool()> interrupted;

  bool get_update_pending() const { return update_pending; }
  tessel::windows::operating_system get_os() const { return os; }
  std::wstring get_computer_name() const { return computer_name; }

  // Finds the Windows system whose boot files are on disk n: brings the
  // disk online and writable, mounts its boot partition, reads the default
  // boot entry, finds the Windows volume and opens the boot store. True when
  // the Windows volume is found and the boot store (or boot.ini) is open.
  // Starts from empty per-disk fields; never throws.
  bool find_system(std::uint32_t n);
  // Windows PE: searches every disk for the entry's Windows partition.
  void find_windows_partition(const storage_ptr& storage, boot_entry& entry);
  // The byte offset of the GPT entry with that unique partition GUID in
  // boot_disk_header; -1 when there is none or the head is not GPT.
  std::int64_t get_gpt_partition_offset(const std::array<std::uint8_t, 16>& partition_guid) const;
  // Waits for the disk's volumes (ten tries, ten seconds apart, under the
  // "mount" mutex) and gives each without a letter a free one.
  void mount_disk_volumes(const disk_ptr& disk);
  // Removes the drive letters of every volume of the disk.
  void unmount_disk_volumes(const disk_ptr& disk);
  // Opens the editor of the boot store at boot_config_path (bcd): the WMI
  // one, else the command-line one.
  bool open_bcd();
  // Writes boot_disk_header's GPT head back over the boot disk's first
  // sectors (the primary header and entries as found).
  bool update_gpt_header();

  // Turns the GPT boot disk into a hybrid MBR disk that starts through the
  // BIOS: the old head saved as "gpt.backup" on the EFI system partition
  // (before anything else is written there or in the table), the BIOS boot
  // files there (now active), the store pointed at the Windows partition
  // by signature and offset. True when afterwards the boot disk is MBR,
  // the store (or boot.ini) is held and the Windows volume is known. An MBR
  // disk keeps its layout; a store on it that still names GPT identities
  // (a conversion stopped after its table change) is pointed at the MBR
  // partition.
  bool convert_gpt_to_mbr();
  // Turns a hybrid MBR boot disk back into the GPT of its "gpt.backup" and
  // finds the EFI system partition, its store and the Windows partition
  // again. True when afterwards the boot disk is GPT, the store is held and
  // the Windows volume is known; a GPT disk is left as it is.
  bool remove_hybrid_mbr();

  // Points the store (boot_folder_path, bcd) at the Windows partition of the
  // MBR boot disk by its signature and the entry's offset: the partition at
  // that offset among parts; system_volume_path becomes its first path.
  void point_store_at_mbr_partition(const tessel::windows::storage::partition_list& parts);

  // Drops what a find_system of another disk left: the per-disk fields, the
  // mounts and the boot store editor.
  void reset();

  // The Windows partition at the entry's MBR offset: its folder checked, a
  // temporary letter of its own when it has a single access path.
  void use_mbr_windows_partition(const tessel::windows::storage::partition_ptr& p, int disk_number);

  // Sleeps ms on the system's clock; an interruption point before and
  // after: false when the job was interrupted.
  bool pause(std::uint64_t ms);
};

// The first disk_head_size bytes of \\.\PhysicalDrive<n>; empty on failure.
std::string read_disk_head(std::uint32_t n);

}  // namespace conversion
