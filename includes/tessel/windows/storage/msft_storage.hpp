// The storage back-end over the Storage Management API: the WMI classes
// MSFT_Disk, MSFT_Partition and MSFT_Volume of root\Microsoft\Windows\Storage
// of this or a remote machine. What the API does not tell (the disk's UI
// number, geometry and SCSI address, a volume's layout, extents, mounting)
// comes from a companion: the Virtual Disk Service back-end when it can be
// built, else the CIMV2 classes (win32_storage).
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "tessel/windows/storage/storage.hpp"
#include "tessel/windows/storage/win32_storage.hpp"
#include "tessel/windows/wmi.hpp"

namespace tessel::windows {

// Reads the properties of one instance of the API by the API's rule:
// null or absent gives 0, false or an empty text.
class msft_instance {
 public:
  explicit msft_instance(const wmi_object& object) : object(object) {}
  wmi_object object;

 protected:
  template <class T>
  T read(const wchar_t* name);
  // A char16 drive letter as a one-character text, empty for 0.
  std::wstring read_drive_letter();
  // The first value of an array property, 0 when empty.
  std::uint16_t read_first(const wchar_t* name);
};

class msft_storage : public virtual storage {
 public:
  msft_storage(const std::wstring& host, const std::wstring& domain, const std::wstring& user,
               const std::wstring& password);

  void rescan() override;
  disk_list get_disks() override;
  volume_list get_volumes(std::uint32_t disk_number) override;
  volume_list get_volumes() override;
  partition_list get_partitions(std::uint32_t disk_number) override;
  partition_list get_partitions() override;
  disk_ptr get_disk(std::uint32_t disk_number) override;

  wmi_services services;
  std::shared_ptr<storage> vds_companion;
  std::shared_ptr<win32_storage> cimv2_companion;

 private:
  std::wstring host_;
};

class msft_disk : public virtual storage::disk, public msft_instance {
 public:
  msft_disk(const msft_storage& owner, const wmi_object& object, storage::disk_ptr vds_companion);
  msft_disk(const msft_storage& owner, const wmi_object& object, std::shared_ptr<win32_disk_drive> cimv2_companion);
  virtual ~msft_disk() = default;

  bool online() override;
  bool offline() override;
  bool clear_read_only_flag() override;
  bool set_read_only_flag() override;
  bool initialize(std::uint16_t partition_style) override;
  storage::partition_ptr create_partition(std::uint64_t size, bool use_maximum_size, std::uint64_t offset,
                                          std::uint32_t alignment, const std::wstring& drive_letter,
                                          bool assign_drive_letter, std::uint16_t mbr_type,
                                          const std::wstring& gpt_type, bool is_hidden, bool is_active) override;
  std::wstring unique_id() override { return read<std::wstring>(L"UniqueId"); }
  std::uint16_t unique_id_format() override { return read<std::uint16_t>(L"UniqueIdFormat"); }
  std::wstring path() override { return read<std::wstring>(L"Path"); }
  std::wstring location() override { return read<std::wstring>(L"Location"); }
  std::wstring friendly_name() override { return read<std::wstring>(L"FriendlyName"); }
  std::uint32_t number() override { return read<std::uint32_t>(L"Number"); }
  std::wstring serial_number() override { return read<std::wstring>(L"SerialNumber"); }
  std::wstring firmware_version() override { return read<std::wstring>(L"FirmwareVersion"); }
  std::wstring manufacturer() override { return read<std::wstring>(L"Manufacturer"); }
  std::wstring model() override { return read<std::wstring>(L"Model"); }
  std::uint64_t size() override { return read<std::uint64_t>(L"Size"); }
  std::uint64_t allocated_size() override { return read<std::uint64_t>(L"AllocatedSize"); }
  std::uint32_t logical_sector_size() override { return read<std::uint32_t>(L"LogicalSectorSize"); }
  std::uint32_t physical_sector_size() override { return read<std::uint32_t>(L"PhysicalSectorSize"); }
  std::uint64_t largest_free_extent() override { return read<std::uint64_t>(L"LargestFreeExtent"); }
  std::uint32_t number_of_partitions() override { return read<std::uint32_t>(L"NumberOfPartitions"); }
  std::uint32_t ui_number() override;
  std::uint16_t health_status() override { return read<std::uint16_t>(L"HealthStatus"); }
  std::uint16_t bus_type() override { return read<std::uint16_t>(L"BusType"); }
  std::uint16_t partition_style() override { return read<std::uint16_t>(L"PartitionStyle"); }
  std::uint32_t signature() override { return read<std::uint32_t>(L"Signature"); }
  std::wstring guid() override { return read<std::wstring>(L"Guid"); }
  bool is_offline() override { return read<bool>(L"IsOffline"); }
  std::uint16_t offline_reason() override { return read<std::uint16_t>(L"OfflineReason"); }
  bool is_read_only() override { return read<bool>(L"IsReadOnly"); }
  bool is_system() override { return read<bool>(L"IsSystem"); }
  bool is_clustered() override { return read<bool>(L"IsClustered"); }
  bool is_boot() override { return read<bool>(L"IsBoot"); }
  bool boot_from_disk() override { return read<bool>(L"BootFromDisk"); }
  std::uint32_t sectors_per_track() override;
  std::uint32_t tracks_per_cylinder() override;
  std::uint64_t cylinders() override;
  std::uint32_t scsi_bus() override;
  std::uint16_t scsi_logical_unit() override;
  std::uint16_t scsi_port() override;
  std::uint16_t scsi_target_id() override;
  storage::volume_list get_volumes() override;
  storage::partition_list get_partitions() override;

  virtual std::wstring object_id() { return read<std::wstring>(L"ObjectId"); }
  virtual std::uint16_t provisioning_type() { return read<std::uint16_t>(L"ProvisioningType"); }
  // The first of the "OperationalStatus" values.
  virtual std::uint16_t operational_status() { return read_first(L"OperationalStatus"); }

  storage::disk_ptr vds_companion;
  std::shared_ptr<win32_disk_drive> cimv2_companion;
  msft_storage owner;
  std::uint32_t ui_number_value = 0xFFFFFFFF;

 private:
  // The frame of online, offline, the read-only flag and initialize.
  bool change(const wchar_t* name, const wchar_t* method, bool raising_form, const std::function<void(wmi_object&)>& put);
};

class msft_partition : public virtual storage::partition, public msft_instance {
 public:
  explicit msft_partition(const wmi_object& object) : msft_instance(object) {}
  virtual ~msft_partition() = default;

  std::uint32_t disk_number() override { return read<std::uint32_t>(L"DiskNumber"); }
  std::uint32_t partition_number() override { return read<std::uint32_t>(L"PartitionNumber"); }
  std::wstring drive_letter() override { return read_drive_letter(); }
  std::vector<std::wstring> access_paths() override { return read<std::vector<std::wstring>>(L"AccessPaths"); }
  std::uint64_t offset() override { return read<std::uint64_t>(L"Offset"); }
  std::uint64_t size() override { return read<std::uint64_t>(L"Size"); }
  std::uint16_t mbr_type() override { return read<std::uint16_t>(L"MbrType"); }
  std::wstring gpt_type() override { return read<std::wstring>(L"GptType"); }
  std::wstring guid() override { return read<std::wstring>(L"Guid"); }
  bool is_read_only() override { return read<bool>(L"IsReadOnly"); }
  bool is_offline() override { return read<bool>(L"IsOffline"); }
  bool is_system() override { return read<bool>(L"IsSystem"); }
  bool is_boot() override { return read<bool>(L"IsBoot"); }
  bool is_active() override { return read<bool>(L"IsActive"); }
  bool is_hidden() override { return read<bool>(L"IsHidden"); }
  bool is_shadow_copy() override { return read<bool>(L"IsShadowCopy"); }
  bool no_default_drive_letter() override { return read<bool>(L"NoDefaultDriveLetter"); }
  std::uint32_t set_attributes(bool is_read_only, bool no_default_drive_letter, bool is_active,
                               bool is_hidden) override;

  virtual std::wstring disk_id() { return read<std::wstring>(L"DiskId"); }
  virtual std::uint16_t operational_status() { return read_first(L"OperationalStatus"); }
  virtual std::uint16_t transition_state() { return read<std::uint16_t>(L"TransitionState"); }
};

class msft_volume : public virtual storage::volume, public msft_instance {
 public:
  msft_volume(const wmi_object& object, std::shared_ptr<win32_volume> cimv2_companion)
      : msft_instance(object), cimv2_companion(std::move(cimv2_companion)) {}
  msft_volume(const wmi_object& object, storage::volume_ptr vds_companion)
      : msft_instance(object), vds_companion(std::move(vds_companion)) {}
  virtual ~msft_volume() = default;

  std::wstring id() override { return volume_id_from_path(path()); }
  std::uint32_t type() override { return vds_companion ? vds_companion->type() : 1; }
  std::wstring drive_letter() override { return read_drive_letter(); }
  std::wstring path() override { return read<std::wstring>(L"Path"); }
  std::uint16_t health_status() override { return read<std::uint16_t>(L"HealthStatus"); }
  std::wstring file_system() override { return read<std::wstring>(L"FileSystem"); }
  std::wstring file_system_label() override { return read<std::wstring>(L"FileSystemLabel"); }
  std::uint64_t size() override { return read<std::uint64_t>(L"Size"); }
  std::uint64_t size_remaining() override { return read<std::uint64_t>(L"SizeRemaining"); }
  std::uint32_t drive_type() override { return read<std::uint32_t>(L"DriveType"); }
  std::vector<std::wstring> access_paths() override;
  bool mount() override;
  bool dismount(bool force, bool permanent) override;
  bool format(const std::wstring& file_system, const std::wstring& file_system_label,
              std::uint32_t allocation_unit_size, bool full, bool force, bool compress, bool short_file_name_support,
              bool set_integrity_streams, bool use_large_frs, bool disable_heat_gathering) override;
  std::map<std::uint32_t, std::vector<volume_extent>> extents() override;

  virtual std::wstring object_id() { return read<std::wstring>(L"ObjectId"); }

  storage::volume_ptr vds_companion;
  std::shared_ptr<win32_volume> cimv2_companion;
};

// Installs the back-end as the factory's Storage Management API builder
// when none is installed.
void install_msft_storage();

}  // namespace tessel::windows
