// The storage back-end over the Virtual Disk Service: its software
// providers, packs, disks and volumes, with the CIMV2 objects (win32_storage)
// for what the service does not tell (SCSI address, drive type). Every
// interface pointer obtained from a remote service gets the account's
// proxy security before its first call. Failures of the service's calls
// raise storage::exception.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/vds/vds.hpp"
#include "tessel/windows/protected_data.hpp"
#include "tessel/windows/storage/storage.hpp"
#include "tessel/windows/storage/win32_storage.hpp"

namespace tessel::windows {

namespace vds = platform::vds;

class vds_storage : public virtual storage {
 public:
  vds_storage(const std::wstring& host, const std::wstring& domain, const std::wstring& user,
              const std::wstring& password);
  vds_storage(const vds_storage&) = default;
  virtual ~vds_storage() = default;

  void rescan() override;
  disk_list get_disks() override;
  volume_list get_volumes(std::uint32_t disk_number) override;
  volume_list get_volumes() override;
  partition_list get_partitions(std::uint32_t disk_number) override;
  partition_list get_partitions() override;
  disk_ptr get_disk(std::uint32_t disk_number) override;

  virtual std::vector<std::shared_ptr<win32_volume>> get_win32_volumes();
  // Applies the account to a proxy of a remote service.
  void set_auth(platform::IUnknown* proxy);

  disk_list get_disks_from_enum_sw_provider();
  disk_list get_unallocated_disks();
  platform::HRESULT query_packs(vds::IVdsSwProvider* provider, std::vector<platform::com_ptr<vds::IVdsPack>>& packs);
  disk_list get_disks_from_vds_pack(vds::IVdsPack* pack);
  volume_list get_volumes_from_vds_pack(vds::IVdsPack* pack);
  std::vector<platform::com_ptr<platform::IUnknown>> enum_vds_objects(vds::IEnumVdsObject* enumerator);

  std::shared_ptr<win32_storage> win32;
  platform::com_ptr<vds::IVdsService> _vds;
  std::wstring host;
  protected_data domain, user, password;
  bool is_local = false;
  // The principal name of a remote activation ("RPCSS/" and the host).
  std::wstring principal;

 private:
  disk_list disks_of(vds::IEnumVdsObject* enumerator, const wchar_t* function);
  template <class Each>
  void walk_packs(const wchar_t* function, Each each);
};

struct vds_extent {
  virtual ~vds_extent() = default;
  vds::VDS_DISK_EXTENT extent{};
  std::uint32_t disk_number = 0;
};

class vds_disk : public virtual storage::disk {
 public:
  vds_disk(const vds_storage& owner, vds::IVdsDisk* disk);
  virtual ~vds_disk();
  vds_disk(const vds_disk&) = delete;
  vds_disk& operator=(const vds_disk&) = delete;

  void refresh();

  bool online() override;
  bool offline() override;
  bool clear_read_only_flag() override;
  bool set_read_only_flag() override;
  bool initialize(std::uint16_t partition_style) override;
  storage::partition_ptr create_partition(std::uint64_t size, bool use_maximum_size, std::uint64_t offset,
                                          std::uint32_t alignment, const std::wstring& drive_letter,
                                          bool assign_drive_letter, std::uint16_t mbr_type,
                                          const std::wstring& gpt_type, bool is_hidden, bool is_active) override;
  std::wstring unique_id() override;
  std::uint16_t unique_id_format() override;
  std::wstring path() override { return text(rec().pwszDevicePath); }
  std::wstring location() override { return prop2 ? text(prop2->pwszLocationPath) : std::wstring(); }
  std::wstring friendly_name() override { return text(rec().pwszFriendlyName); }
  std::uint32_t number() override { return number_value; }
  std::wstring serial_number() override { return narrow(lun_info.m_szSerialNumber); }
  std::wstring firmware_version() override { return narrow(lun_info.m_szProductRevision); }
  std::wstring manufacturer() override { return narrow(lun_info.m_szVendorId); }
  std::wstring model() override { return narrow(lun_info.m_szProductId); }
  std::uint64_t size() override { return rec().ullSize; }
  std::uint64_t allocated_size() override;
  std::uint32_t logical_sector_size() override { return rec().ulBytesPerSector; }
  std::uint32_t physical_sector_size() override { return rec().ulBytesPerSector; }
  std::uint64_t largest_free_extent() override;
  std::uint32_t number_of_partitions() override;
  std::uint32_t ui_number() override { return ui_number_value; }
  std::uint16_t health_status() override { return static_cast<std::uint16_t>(rec().health); }
  std::uint16_t bus_type() override { return static_cast<std::uint16_t>(rec().BusType); }
  std::uint16_t partition_style() override { return static_cast<std::uint16_t>(rec().PartitionStyle); }
  std::uint32_t signature() override;
  std::wstring guid() override;
  bool is_offline() override { return (rec().status & 4) != 0; }
  std::uint16_t offline_reason() override { return prop2 ? static_cast<std::uint16_t>(prop2->OfflineReason) : 0; }
  bool is_read_only() override { return (rec().ulFlags & (vds::VDS_DF_READ_ONLY | vds::VDS_DF_CURRENT_READ_ONLY)) != 0; }
  bool is_system() override { return (rec().ulFlags & vds::VDS_DF_SYSTEM_DISK) != 0; }
  bool is_clustered() override { return (rec().ulFlags & vds::VDS_DF_CLUSTERED) != 0; }
  bool is_boot() override { return (rec().ulFlags & vds::VDS_DF_BOOT_DISK) != 0; }
  bool boot_from_disk() override { return (rec().ulFlags & vds::VDS_DF_BOOT_FROM_DISK) != 0; }
  std::uint32_t sectors_per_track() override { return rec().ulSectorsPerTrack; }
  std::uint32_t tracks_per_cylinder() override { return rec().ulTracksPerCylinder; }
  std::uint64_t cylinders() override;
  std::uint32_t scsi_bus() override { return win32_drive ? win32_drive->get_scsi_bus() : 0xFFFFFFFF; }
  std::uint16_t scsi_logical_unit() override { return win32_drive ? win32_drive->get_scsi_logical_unit() : 0xFFFF; }
  std::uint16_t scsi_port() override { return win32_drive ? win32_drive->get_scsi_port() : 0xFFFF; }
  std::uint16_t scsi_target_id() override { return win32_drive ? win32_drive->get_scsi_target_id() : 0xFFFF; }
  storage::volume_list get_volumes() override;
  storage::partition_list get_partitions() override;

  virtual std::uint32_t device_type() { return rec().dwDeviceType; }
  virtual platform::GUID vds_object_id() { return rec().id; }
  virtual std::vector<std::shared_ptr<vds_extent>> query_extents();

  std::shared_ptr<win32_disk_drive> win32_drive;
  platform::com_ptr<vds::IVdsDisk> vds;
  platform::com_ptr<vds::IVdsDisk3> vds3;
  std::uint32_t number_value = 0xFFFFFFFF;
  std::uint32_t ui_number_value = 0xFFFFFFFF;
  vds_storage owner;
  std::shared_ptr<vds::VDS_DISK_PROP> prop;
  std::shared_ptr<vds::VDS_DISK_PROP2> prop2;
  vds::VDS_LUN_INFORMATION lun_info{};

 private:
  // The fields both records share, from the one that was read.
  struct common {
    platform::GUID id;
    std::uint32_t status, health, dwDeviceType;
    std::uint64_t ullSize;
    std::uint32_t ulBytesPerSector, ulSectorsPerTrack, ulTracksPerCylinder, ulFlags, BusType, PartitionStyle;
    const std::uint8_t* union_bytes;
    const wchar_t *pwszName, *pwszFriendlyName, *pwszDevicePath;
  };
  common rec() const;
  static std::wstring text(const wchar_t* p) { return p ? p : L""; }
  static std::wstring narrow(const char* p);
  void free_records();
  bool change_state(bool online);
  bool change_read_only(bool set);
  bool free_extents(std::vector<vds::VDS_DISK_FREE_EXTENT>& out);
};

class vds_partition : public virtual storage::partition {
 public:
  std::uint32_t disk_number() override { return disk_number_value; }
  std::uint32_t partition_number() override { return prop.ulPartitionNumber; }
  std::wstring drive_letter() override;
  std::vector<std::wstring> access_paths() override;
  std::uint64_t offset() override { return prop.ullOffset; }
  std::uint64_t size() override { return prop.ullSize; }
  std::uint16_t mbr_type() override;
  std::wstring gpt_type() override;
  std::wstring guid() override;
  bool is_read_only() override;
  bool is_offline() override;
  bool is_system() override { return (prop.ulFlags & vds::VDS_PTF_SYSTEM) != 0; }
  bool is_boot() override;
  bool is_active() override { return prop.PartitionStyle == vds::VDS_PST_MBR && prop.Mbr.bootIndicator == 1; }
  bool is_hidden() override;
  bool is_shadow_copy() override;
  bool no_default_drive_letter() override;
  std::uint32_t set_attributes(bool is_read_only, bool no_default_drive_letter, bool is_active,
                               bool is_hidden) override;

  std::uint32_t disk_number_value = 0;
  vds::VDS_PARTITION_PROP prop{};
  storage::volume_list volumes;

 private:
  template <class Test>
  bool any_volume(Test test);
};

class vds_volume : public virtual storage::volume {
 public:
  vds_volume(const vds_storage& owner, vds::IVdsVolume* volume);
  virtual ~vds_volume();
  vds_volume(const vds_volume&) = delete;
  vds_volume& operator=(const vds_volume&) = delete;

  void refresh();

  std::wstring id() override { return volume_id_from_path(path_value); }
  std::uint32_t type() override { return prop.type - 9; }
  std::wstring drive_letter() override;
  std::wstring path() override { return path_value; }
  std::uint16_t health_status() override { return static_cast<std::uint16_t>(prop.health); }
  std::wstring file_system() override;
  std::wstring file_system_label() override { return fs_prop.pwszLabel ? fs_prop.pwszLabel : L""; }
  std::uint64_t size() override { return std::uint64_t{fs_prop.ulAllocationUnitSize} * fs_prop.ullTotalAllocationUnits; }
  std::uint64_t size_remaining() override {
    return std::uint64_t{fs_prop.ulAllocationUnitSize} * fs_prop.ullAvailableAllocationUnits;
  }
  std::uint32_t drive_type() override { return drive_type_value; }
  std::vector<std::wstring> access_paths() override;
  bool mount() override;
  bool dismount(bool force, bool permanent) override;
  bool format(const std::wstring& file_system, const std::wstring& file_system_label,
              std::uint32_t allocation_unit_size, bool full, bool force, bool compress, bool short_file_name_support,
              bool set_integrity_streams, bool use_large_frs, bool disable_heat_gathering) override;
  std::map<std::uint32_t, std::vector<volume_extent>> extents() override;

  virtual bool is_offline() { return (prop.status & 4) != 0; }
  virtual bool is_system_volume() { return (prop.ulFlags & vds::VDS_VF_SYSTEM_VOLUME) != 0; }
  virtual bool is_boot_volume() { return (prop.ulFlags & vds::VDS_VF_BOOT_VOLUME) != 0; }
  virtual bool is_active() { return (prop.ulFlags & vds::VDS_VF_ACTIVE) != 0; }
  virtual bool is_read_only() { return (prop.ulFlags & vds::VDS_VF_READONLY) != 0; }
  virtual bool is_hidden() { return (prop.ulFlags & vds::VDS_VF_HIDDEN) != 0; }
  virtual bool no_default_drive_letter() { return (prop.ulFlags & vds::VDS_VF_NO_DEFAULT_DRIVE_LETTER) != 0; }
  virtual bool is_shadow_copy() { return (prop.ulFlags & vds::VDS_VF_SHADOW_COPY) != 0; }
  virtual std::uint32_t set_flags(bool read_only, bool no_default_drive_letter, bool hidden);
  virtual std::wstring get_guid_path();
  std::wstring vds_object_id();

  platform::com_ptr<vds::IVdsVolume> vds;
  platform::com_ptr<vds::IVdsVolumeMF> vds_mf;
  vds::VDS_VOLUME_PROP prop{};
  vds::VDS_FILE_SYSTEM_PROP fs_prop{};
  vds_storage owner;
  std::wstring path_value;
  std::uint32_t drive_type_value = 0;

 private:
  void free_records();
};

// Installs the back-end as the factory's Virtual Disk Service builder when
// none is installed.
void install_vds_storage();

}  // namespace tessel::windows
