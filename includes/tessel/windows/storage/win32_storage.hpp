// The WMI CIMV2 disk and volume objects with which the storage back-ends
// complete their view of a machine: `win32_storage` lists the disk drives
// and volumes of root\CIMV2 of a host (all, or one by index or volume path,
// with a cache an owner switches on for one enumeration), and
// `win32_disk_drive`, `win32_volume` and `win32_directory` each read one
// object's properties by name. A null property reads as 0, false, an empty
// text or an empty list; a property the class lacks raises wmi_exception.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tessel/windows/wmi.hpp"

namespace tessel::windows {

// One WMI object and the typed read of its properties.
class wmi_record {
 public:
  explicit wmi_record(const wmi_object& object) : _object(object) {}
  const wmi_object& object() const { return _object; }

 protected:
  template <class T>
  T read(const wchar_t* name) {
    return static_cast<T>(_object[name]);
  }
  wmi_object _object;
};

class win32_directory : public wmi_record {
 public:
  using wmi_record::wmi_record;
  virtual ~win32_directory() = default;
  virtual std::uint32_t get_access_mask() { return read<std::uint32_t>(L"AccessMask"); }
  virtual bool get_archive() { return read<bool>(L"Archive"); }
  virtual std::wstring get_caption() { return read<std::wstring>(L"Caption"); }
  virtual bool get_compressed() { return read<bool>(L"Compressed"); }
  virtual std::wstring get_compression_method() { return read<std::wstring>(L"CompressionMethod"); }
  virtual std::wstring get_creation_class_name() { return read<std::wstring>(L"CreationClassName"); }
  virtual std::wstring get_cs_creation_class_name() { return read<std::wstring>(L"CSCreationClassName"); }
  virtual std::wstring get_cs_name() { return read<std::wstring>(L"CSName"); }
  virtual std::wstring get_description() { return read<std::wstring>(L"Description"); }
  virtual std::wstring get_drive() { return read<std::wstring>(L"Drive"); }
  virtual std::wstring get_eight_dot_three_file_name() { return read<std::wstring>(L"EightDotThreeFileName"); }
  virtual bool get_encrypted() { return read<bool>(L"Encrypted"); }
  virtual std::wstring get_encryption_method() { return read<std::wstring>(L"EncryptionMethod"); }
  virtual std::wstring get_extension() { return read<std::wstring>(L"Extension"); }
  virtual std::wstring get_file_name() { return read<std::wstring>(L"FileName"); }
  virtual std::uint64_t get_file_size() { return read<std::uint64_t>(L"FileSize"); }
  virtual std::wstring get_file_type() { return read<std::wstring>(L"FileType"); }
  virtual std::wstring get_fs_creation_class_name() { return read<std::wstring>(L"FSCreationClassName"); }
  virtual std::wstring get_fs_name() { return read<std::wstring>(L"FSName"); }
  virtual bool get_hidden() { return read<bool>(L"Hidden"); }
  virtual std::uint64_t get_in_use_count() { return read<std::uint64_t>(L"InUseCount"); }
  virtual std::wstring get_name() { return read<std::wstring>(L"Name"); }
  virtual std::wstring get_path() { return read<std::wstring>(L"Path"); }
  virtual bool get_readable() { return read<bool>(L"Readable"); }
  virtual std::wstring get_status() { return read<std::wstring>(L"Status"); }
  virtual bool get_system() { return read<bool>(L"System"); }
  virtual bool get_writeable() { return read<bool>(L"Writeable"); }
};

class win32_disk_drive : public wmi_record {
 public:
  using wmi_record::wmi_record;
  virtual ~win32_disk_drive() = default;
  virtual std::uint16_t get_availability() { return read<std::uint16_t>(L"Availability"); }
  virtual std::uint32_t get_bytes_per_sector() { return read<std::uint32_t>(L"BytesPerSector"); }
  virtual std::vector<std::uint16_t> get_capabilities() { return read<std::vector<std::uint16_t>>(L"Capabilities"); }
  virtual std::vector<std::wstring> get_capability_descriptions() { return read<std::vector<std::wstring>>(L"CapabilityDescriptions"); }
  virtual std::wstring get_caption() { return read<std::wstring>(L"Caption"); }
  virtual std::wstring get_compression_method() { return read<std::wstring>(L"CompressionMethod"); }
  virtual std::uint32_t get_config_manager_error_code() { return read<std::uint32_t>(L"ConfigManagerErrorCode"); }
  virtual bool get_config_manager_user_config() { return read<bool>(L"ConfigManagerUserConfig"); }
  virtual std::wstring get_creation_class_name() { return read<std::wstring>(L"CreationClassName"); }
  virtual std::uint64_t get_default_block_size() { return read<std::uint64_t>(L"DefaultBlockSize"); }
  virtual std::wstring get_description() { return read<std::wstring>(L"Description"); }
  virtual std::wstring get_device_id() { return read<std::wstring>(L"DeviceID"); }
  virtual bool get_error_cleared() { return read<bool>(L"ErrorCleared"); }
  virtual std::wstring get_error_description() { return read<std::wstring>(L"ErrorDescription"); }
  virtual std::wstring get_error_methodology() { return read<std::wstring>(L"ErrorMethodology"); }
  virtual std::wstring get_firmware_revision() { return read<std::wstring>(L"FirmwareRevision"); }
  virtual std::uint32_t get_index() { return read<std::uint32_t>(L"Index"); }
  virtual std::wstring get_interface_type() { return read<std::wstring>(L"InterfaceType"); }
  virtual std::uint32_t get_last_error_code() { return read<std::uint32_t>(L"LastErrorCode"); }
  virtual std::wstring get_manufacturer() { return read<std::wstring>(L"Manufacturer"); }
  virtual std::uint64_t get_max_block_size() { return read<std::uint64_t>(L"MaxBlockSize"); }
  virtual std::uint64_t get_max_media_size() { return read<std::uint64_t>(L"MaxMediaSize"); }
  virtual bool get_media_loaded() { return read<bool>(L"MediaLoaded"); }
  virtual std::wstring get_media_type() { return read<std::wstring>(L"MediaType"); }
  virtual std::uint64_t get_min_block_size() { return read<std::uint64_t>(L"MinBlockSize"); }
  virtual std::wstring get_model() { return read<std::wstring>(L"Model"); }
  virtual std::wstring get_name() { return read<std::wstring>(L"Name"); }
  virtual bool get_needs_cleaning() { return read<bool>(L"NeedsCleaning"); }
  virtual std::uint32_t get_number_of_media_supported() { return read<std::uint32_t>(L"NumberOfMediaSupported"); }
  virtual std::uint32_t get_partitions() { return read<std::uint32_t>(L"Partitions"); }
  virtual std::wstring get_pnp_device_id() { return read<std::wstring>(L"PNPDeviceID"); }
  virtual std::vector<std::uint16_t> get_power_management_capabilities() { return read<std::vector<std::uint16_t>>(L"PowerManagementCapabilities"); }
  virtual bool get_power_management_supported() { return read<bool>(L"PowerManagementSupported"); }
  virtual std::uint32_t get_scsi_bus() { return read<std::uint32_t>(L"SCSIBus"); }
  virtual std::uint16_t get_scsi_logical_unit() { return read<std::uint16_t>(L"SCSILogicalUnit"); }
  virtual std::uint16_t get_scsi_port() { return read<std::uint16_t>(L"SCSIPort"); }
  virtual std::uint16_t get_scsi_target_id() { return read<std::uint16_t>(L"SCSITargetId"); }
  virtual std::uint32_t get_sectors_per_track() { return read<std::uint32_t>(L"SectorsPerTrack"); }
  virtual std::wstring get_serial_number() { return read<std::wstring>(L"SerialNumber"); }
  virtual std::uint32_t get_signature() { return read<std::uint32_t>(L"Signature"); }
  virtual std::uint64_t get_size() { return read<std::uint64_t>(L"Size"); }
  virtual std::wstring get_status() { return read<std::wstring>(L"Status"); }
  virtual std::uint16_t get_status_info() { return read<std::uint16_t>(L"StatusInfo"); }
  virtual std::wstring get_system_creation_class_name() { return read<std::wstring>(L"SystemCreationClassName"); }
  virtual std::wstring get_system_name() { return read<std::wstring>(L"SystemName"); }
  virtual std::uint64_t get_total_cylinders() { return read<std::uint64_t>(L"TotalCylinders"); }
  virtual std::uint32_t get_total_heads() { return read<std::uint32_t>(L"TotalHeads"); }
  virtual std::uint64_t get_total_sectors() { return read<std::uint64_t>(L"TotalSectors"); }
  virtual std::uint64_t get_total_tracks() { return read<std::uint64_t>(L"TotalTracks"); }
  virtual std::uint32_t get_tracks_per_cylinder() { return read<std::uint32_t>(L"TracksPerCylinder"); }
};

class win32_volume : public wmi_record {
 public:
  using wmi_record::wmi_record;
  virtual ~win32_volume() = default;
  virtual std::uint16_t get_access() { return read<std::uint16_t>(L"Access"); }
  virtual bool get_automount() { return read<bool>(L"Automount"); }
  virtual std::uint16_t get_availability() { return read<std::uint16_t>(L"Availability"); }
  virtual std::uint64_t get_block_size() { return read<std::uint64_t>(L"BlockSize"); }
  virtual std::uint64_t get_capacity() { return read<std::uint64_t>(L"Capacity"); }
  virtual std::wstring get_caption() { return read<std::wstring>(L"Caption"); }
  virtual bool get_compressed() { return read<bool>(L"Compressed"); }
  virtual std::uint32_t get_config_manager_error_code() { return read<std::uint32_t>(L"ConfigManagerErrorCode"); }
  virtual bool get_config_manager_user_config() { return read<bool>(L"ConfigManagerUserConfig"); }
  virtual std::wstring get_creation_class_name() { return read<std::wstring>(L"CreationClassName"); }
  virtual std::wstring get_description() { return read<std::wstring>(L"Description"); }
  virtual std::wstring get_device_id() { return read<std::wstring>(L"DeviceID"); }
  virtual bool get_dirty_bit_set() { return read<bool>(L"DirtyBitSet"); }
  virtual std::wstring get_drive_letter() { return read<std::wstring>(L"DriveLetter"); }
  virtual std::uint32_t get_drive_type() { return read<std::uint32_t>(L"DriveType"); }
  virtual bool get_error_cleared() { return read<bool>(L"ErrorCleared"); }
  virtual std::wstring get_error_description() { return read<std::wstring>(L"ErrorDescription"); }
  virtual std::wstring get_error_methodology() { return read<std::wstring>(L"ErrorMethodology"); }
  virtual std::wstring get_file_system() { return read<std::wstring>(L"FileSystem"); }
  virtual std::uint64_t get_free_space() { return read<std::uint64_t>(L"FreeSpace"); }
  virtual bool get_indexing_enabled() { return read<bool>(L"IndexingEnabled"); }
  virtual std::wstring get_label() { return read<std::wstring>(L"Label"); }
  virtual std::uint32_t get_last_error_code() { return read<std::uint32_t>(L"LastErrorCode"); }
  virtual std::uint32_t get_maximum_file_name_length() { return read<std::uint32_t>(L"MaximumFileNameLength"); }
  virtual std::wstring get_name() { return read<std::wstring>(L"Name"); }
  virtual std::uint64_t get_number_of_blocks() { return read<std::uint64_t>(L"NumberOfBlocks"); }
  virtual std::wstring get_pnp_device_id() { return read<std::wstring>(L"PNPDeviceID"); }
  virtual std::vector<std::uint16_t> get_power_management_capabilities() { return read<std::vector<std::uint16_t>>(L"PowerManagementCapabilities"); }
  virtual bool get_power_management_supported() { return read<bool>(L"PowerManagementSupported"); }
  virtual std::wstring get_purpose() { return read<std::wstring>(L"Purpose"); }
  virtual bool get_quotas_enabled() { return read<bool>(L"QuotasEnabled"); }
  virtual bool get_quotas_incomplete() { return read<bool>(L"QuotasIncomplete"); }
  virtual bool get_quotas_rebuilding() { return read<bool>(L"QuotasRebuilding"); }
  virtual std::wstring get_status() { return read<std::wstring>(L"Status"); }
  virtual std::uint16_t get_status_info() { return read<std::uint16_t>(L"StatusInfo"); }
  virtual std::wstring get_system_creation_class_name() { return read<std::wstring>(L"SystemCreationClassName"); }
  virtual std::wstring get_system_name() { return read<std::wstring>(L"SystemName"); }
  virtual std::uint32_t get_serial_number() { return read<std::uint32_t>(L"SerialNumber"); }
  virtual bool get_supports_disk_quotas() { return read<bool>(L"SupportsDiskQuotas"); }
  virtual bool get_supports_file_based_compression() { return read<bool>(L"SupportsFileBasedCompression"); }
  // The class's "Mount" method; true on success.
  virtual bool mount();
  // The class's "Dismount" method with "Force" and "Permanent".
  virtual bool dismount(bool force, bool permanent);
  // The directories the volume is mounted at ("Win32_MountPoint").
  std::vector<std::shared_ptr<win32_directory>> get_mount_points();
};

class win32_storage {
 public:
  // root\CIMV2 of the host (empty: this machine, the caller's identity).
  win32_storage(std::wstring host, std::wstring domain, std::wstring user, std::wstring password);
  // root\CIMV2 beneath a connection to a machine's root namespace.
  explicit win32_storage(wmi_services& root);
  virtual ~win32_storage() = default;

  std::vector<std::shared_ptr<win32_disk_drive>> get_disk_drives();
  // The drive whose "Index" is the index (the last match), or none.
  std::shared_ptr<win32_disk_drive> get_disk_drive(std::int32_t index);
  std::vector<std::shared_ptr<win32_volume>> get_volumes();
  // The volume of a volume GUID path ("\\?\Volume{...}" with or without
  // the trailing separator), or none: other paths are not asked for.
  std::shared_ptr<win32_volume> get_volume(std::wstring volume_path);
  // Switches the cache off and forgets both lists.
  void clear_cache();

  // While set, the lists answer from the last result when it is not empty.
  bool use_cache = false;

  const wmi_services& services() const { return _services; }

 private:
  wmi_services _services;
  std::vector<std::shared_ptr<win32_volume>> _volumes;
  std::vector<std::shared_ptr<win32_disk_drive>> _disk_drives;
};

}  // namespace tessel::windows
