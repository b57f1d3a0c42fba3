// The disk table of the machine root: which disks this machine has. Each
// disk number N ("\\.\PhysicalDriveN") maps to a backing disk-image file or,
// where a test or user configures it, a block device, together with the
// identity the device controls report (instance id, vendor, product,
// revision and serial texts, bus type, SCSI address or none, attributes).
// Nothing else is a disk: no device of this machine is ever reached
// through a name that the table does not hold.
//
// Files under <machine root>/disks/:
//   <N>.disk        one disk, lines of name=value (percent-escaped values)
//   mount_points    lines of "<access path>\t<volume name>": the drive
//                   letters ("C:\") and mount folders of the volumes
//   system_drive    the drive letter of the Windows folder's volume
//   dos_devices     lines of "<name>\t<target>": DefineDosDeviceW's
//                   definitions, the newest of a name first
//
// Partitions and volumes are never listed here: they are read from the
// disk's own partition table (partition_table.hpp) at every call. A volume
// is a partition that holds data (no container, no dynamic-disk or reserved
// partition); its name "\\?\Volume{GUID}\" is the GPT partition id, or on
// MBR disks a name-based GUID of the disk signature and the partition
// offset, so it stays the same while the table does.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/disks/backing_io.hpp"
#include "platform/disks/partition_table.hpp"
#include "platform/types.hpp"

namespace platform::disks {

struct scsi_address {
  BYTE port = 0, path_id = 0, target_id = 0, lun = 0;
};

struct disk_entry {
  DWORD number = 0;
  std::filesystem::path backing;  // image file, or a block device
  // How the backing holds the disk: raw bytes, or an attached VHD or VHDX
  // file read through the format code (backing_io.hpp).
  backing_format format = backing_format::raw;
  // The security descriptor (SDDL) the disk was attached with; empty for
  // disks that are not attached virtual disks.
  std::string security;
  // Device instance id of the disk's device node, for example
  // "SCSI\DISK&VEN_VELMOR&PROD_VIRTUAL_DISK\5&1A2B3C4D&0&000000".
  std::wstring instance_id;
  std::string vendor = "VELMOR", product = "Virtual Disk", revision = "1.0", serial;
  DWORD bus_type = 1;  // STORAGE_BUS_TYPE
  std::optional<scsi_address> scsi = scsi_address{};  // none: the controller answers no SCSI address
  bool offline = false, read_only = false, clustered = false, removable = false;
  // An optical drive: no disk device, one volume over the whole medium
  // (the backing file; none: no medium).
  bool cdrom = false;
  DWORD ui_number = 0xFFFFFFFF;   // SPDRP_UI_NUMBER; all ones: none
  DWORD logical_sector_size = 512, physical_sector_size = 512;
  // Device controls that fail on this disk with the given error (tests of
  // controllers that answer less than others): pairs of control code and
  // Win32 error.
  std::vector<std::pair<DWORD, DWORD>> failing_controls;
  // Requests to bring the offline disk online that it still refuses (as a
  // disk whose controller is not ready does); each refusal counts down.
  DWORD refused_onlines = 0;
  // Raw writes to the disk that begin at this byte and that it still
  // refuses with ERROR_CRC (as a disk does whose sector there fails now and
  // then); each refusal counts down.
  std::uint64_t refused_write_offset = 0;
  DWORD refused_writes = 0;
};

// The folder of the table (created on demand).
std::filesystem::path disk_table_folder();

// All disks, by number; a damaged entry file is skipped.
std::vector<disk_entry> list_disks();
std::optional<disk_entry> find_disk(DWORD number);
// Adds the disk or replaces the one with its number (crash-safe). The
// backing path is stored absolute. False when it cannot be written.
bool save_disk(const disk_entry& disk);
bool remove_disk(DWORD number);
// Adds the disk under the lowest number no disk has, chosen and saved under
// the table's lock; the number given is ignored. Nothing when the entry
// cannot be written.
std::optional<DWORD> add_disk_at_free_number(disk_entry disk);
// Disk attributes (persisted in the entry); bringing an offline disk online
// fails while it still refuses onlines (refused_onlines).
bool set_disk_attributes(DWORD number, bool offline, bool read_only);
// Whether the disk refuses a raw write that begins at that byte
// (refused_writes); a refusal is counted down.
bool take_refused_write(DWORD number, std::uint64_t offset);
// The disk whose backing is that file, once a disk of the table was set to
// refuse writes (the file "refused_writes" in the table's folder says so,
// and stays); none otherwise, without reading the table. Raw handles opened
// for writing on a backing ask it (raw_io.hpp).
std::optional<DWORD> disk_refusing_writes(const std::filesystem::path& file);

// The disk a device name denotes: "\\.\PhysicalDriveN" or the disk device
// interface path "\\?\<instance id, '\' as '#'>#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"
// (letter case ignored).
std::optional<disk_entry> resolve_disk_name(const std::wstring& name);
// The backing file or device of "\\.\PhysicalDriveN" (or an interface
// path); empty when the table has no such disk. Raw reads and writes are
// pread/pwrite on it.
std::filesystem::path disk_backing_path(const std::wstring& name);
// "\\?\<instance id with '#'>#{53f56307-...}".
std::wstring disk_interface_path(const disk_entry& disk);

// Size in bytes of a raw backing file or device; false when it cannot be
// read. (backing_io.hpp answers for any format.)
bool backing_size(const std::filesystem::path& backing, std::uint64_t& size);
// The disk's size, its backing read in its format.
bool disk_entry_size(const disk_entry& disk, std::uint64_t& size);
// The disk's partition table, read from its backing bytes.
bool read_disk_table(const disk_entry& disk, partition_table& table, std::string& error);

struct volume_info {
  std::wstring name;  // "\\?\Volume{GUID}\"
  DWORD disk_number = 0;
  DWORD partition_number = 0;  // 0 for the medium of an optical drive
  std::uint64_t offset = 0, length = 0;
  bool removable = false, cdrom = false;
  std::filesystem::path backing;
  backing_format format = backing_format::raw;
  std::vector<std::wstring> access_paths;  // drive letters and folders, sorted
};

// Every volume of the online disks, by disk number then table order.
std::vector<volume_info> list_volumes();
// The volume a path names: "\\?\Volume{GUID}" with or without the trailing
// separator, a drive "X:" / "X:\" / "\\.\X:" / "\\?\X:", or a mount folder
// with its trailing separator (letter case ignored). A drive's newest DOS
// device definition shadows its mount point: "\Device\Harddisk<d>\Partition<p>"
// (p from 1), "\Device\HarddiskVolume<n>" and "\??\Volume{...}" name that
// volume, any other target none.
std::optional<volume_info> resolve_volume(const std::wstring& path);

// Mount points: the access path ("X:\" or a folder ending in "\") of a
// volume. Adding replaces what the path pointed to.
bool add_mount_point(const std::wstring& access_path, const std::wstring& volume_name);
bool remove_mount_point(const std::wstring& access_path);
// GetLogicalDrives: bit n set for each drive letter 'A' + n that names a
// volume or has a DOS device definition.
DWORD GetLogicalDrives();

// DOS devices. QueryDosDeviceW answers a defined name with its targets
// (newest first, each with its terminator, then one more), a volume's
// drive "X:" and its "Volume{GUID}" with "\Device\HarddiskVolume<n>" (n its
// place among the volumes, from 1); the count of characters stored, 0 with
// ERROR_FILE_NOT_FOUND for an unknown name or ERROR_INSUFFICIENT_BUFFER.
// DefineDosDeviceW adds a definition (a target that is not raw is kept as
// "\??\<target>"), or with DDD_REMOVE_DEFINITION removes the newest one
// whose target is the given one (DDD_EXACT_MATCH_ON_REMOVE), begins with it,
// or, with no target, the newest; ERROR_FILE_NOT_FOUND when none matches.
constexpr DWORD DDD_RAW_TARGET_PATH = 0x1, DDD_REMOVE_DEFINITION = 0x2, DDD_EXACT_MATCH_ON_REMOVE = 0x4,
                DDD_NO_BROADCAST_SYSTEM = 0x8;
DWORD QueryDosDeviceW(const wchar_t* name, wchar_t* buffer, DWORD size);
BOOL DefineDosDeviceW(DWORD flags, const wchar_t* name, const wchar_t* target);
// SetVolumeMountPointW: the root "X:\" (or a mount folder ending in "\")
// to the volume "\\?\Volume{GUID}\". FALSE with the last error:
// ERROR_INVALID_NAME for a malformed root or volume name,
// ERROR_DIR_NOT_EMPTY when the root already names a volume,
// ERROR_FILE_NOT_FOUND for a volume this machine does not have.
BOOL SetVolumeMountPointW(const std::wstring& root, const std::wstring& volume_name);
// DeleteVolumeMountPointW: removes the root's mount point (ERROR_FILE_NOT_FOUND
// when it has none); raw DOS definitions of a letter are not touched.
BOOL DeleteVolumeMountPointW(const std::wstring& root);
// GetVolumeNameForVolumeMountPointW: the "\\?\Volume{...}\" name of the volume
// a root ("X:\", a mount folder, a volume name; trailing "\" required) names.
BOOL GetVolumeNameForVolumeMountPointW(const std::wstring& mount_point, std::wstring& volume_name);
// The switch "esp_raw_mount_refused" (a file in the disk table's folder):
// DefineDosDeviceW refuses a raw target that names an EFI system partition
// (ERROR_ACCESS_DENIED), as a machine does that mounts no such partition.
bool esp_raw_mount_refused(const std::wstring& target);

// A disk with its size and partition table as its bytes are now.
struct disk_snapshot {
  disk_entry entry;
  std::uint64_t size = 0;
  bool table_ok = false;
  partition_table table;
};
disk_snapshot snapshot_disk(const disk_entry& disk);
// 1 MBR, 2 GPT, 0 for a disk without a table: raw, unreadable, or an MBR
// sector with neither signature nor partition (an uninitialised disk).
std::uint16_t partition_style_of(const disk_snapshot& disk);

// Writes the sectors of a change of the disk's table to its backing file
// and flushes it; false when a write fails.
bool write_table_sectors(const disk_entry& disk, const sector_writes& writes);

// A name-based GUID (SHA-1, version 5 layout) of a text: the stable ids
// the stand-ins give to disks and volumes.
GUID name_based_guid(const std::string& text);

// The drive letter of the Windows folder's volume ("C"), empty when unset.
std::wstring system_drive();
bool set_system_drive(const std::wstring& letter);

}  // namespace platform::disks
