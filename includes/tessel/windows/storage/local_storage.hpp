// The back-end over device controls: lists this machine's disks, partitions
// and volumes from device controls and volume-management calls, and hands
// what controls cannot do (initialising, creating partitions, partition
// attributes, mounting, formatting, plex extents, and the properties only
// the platform APIs know) to an inner back-end, which may be absent.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tessel/windows/critical_section.hpp"
#include "tessel/windows/storage/device_queries.hpp"
#include "tessel/windows/storage/storage.hpp"

namespace tessel::windows {

class local_disk;
class local_partition;

// The drive of the Windows folder: its first character, or where the
// Windows folder is no drive path (this machine's folders are native
// paths), the drive that the disk table names as the system drive.
std::wstring system_drive_letter();

class local_volume;

class local_storage : public storage {
 public:
  // Enumerates at once; the lists are complete when it returns.
  explicit local_storage(std::shared_ptr<storage> inner);

  void rescan() override;
  disk_list get_disks() override;
  volume_list get_volumes(std::uint32_t disk_number) override;
  volume_list get_volumes() override;
  partition_list get_partitions(std::uint32_t disk_number) override;
  partition_list get_partitions() override;
  disk_ptr get_disk(std::uint32_t disk_number) override;

  std::int32_t system_disk_number() const { return system_disk_number_; }
  std::int32_t system_partition_number() const { return system_partition_number_; }

 private:
  struct lists {
    std::vector<std::shared_ptr<local_disk>> disks;
    std::vector<std::shared_ptr<local_partition>> partitions;
    std::vector<std::shared_ptr<local_volume>> volumes;
  };
  void find_system_disk();
  void enumerate(lists& out);
  void enumerate_disks(lists& out);
  void enumerate_volumes(lists& out);
  void enumerate_partitions(lists& out);

  critical_section lock_;
  std::int32_t system_disk_number_ = -1;
  std::int32_t system_partition_number_ = -1;
  lists lists_;
  std::shared_ptr<storage> inner_;
};

class local_disk : public virtual storage::disk {
 public:
  explicit local_disk(storage::disk_ptr inner) : inner_(std::move(inner)) {}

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
  std::wstring path() override { return path_; }
  std::wstring location() override;
  std::wstring friendly_name() override { return friendly_name_; }
  std::uint32_t number() override { return number_; }
  std::wstring serial_number() override { return serial_number_; }
  std::wstring firmware_version() override { return firmware_version_; }
  std::wstring manufacturer() override { return manufacturer_; }
  std::wstring model() override { return model_; }
  std::uint64_t size() override { return size_; }
  std::uint64_t allocated_size() override { return allocated_size_; }
  std::uint32_t logical_sector_size() override { return logical_sector_size_; }
  std::uint32_t physical_sector_size() override { return physical_sector_size_; }
  std::uint64_t largest_free_extent() override { return largest_free_extent_; }
  std::uint32_t number_of_partitions() override { return number_of_partitions_; }
  std::uint32_t ui_number() override { return ui_number_; }
  std::uint16_t health_status() override;
  std::uint16_t bus_type() override { return bus_type_; }
  std::uint16_t partition_style() override;
  std::uint32_t signature() override;
  std::wstring guid() override;
  bool is_offline() override;
  std::uint16_t offline_reason() override;
  bool is_read_only() override { return is_read_only_; }
  bool is_system() override { return is_system_; }
  bool is_clustered() override { return is_clustered_; }
  bool is_boot() override { return is_boot_; }
  bool boot_from_disk() override { return boot_from_disk_; }
  std::uint32_t sectors_per_track() override { return sectors_per_track_; }
  std::uint32_t tracks_per_cylinder() override { return tracks_per_cylinder_; }
  std::uint64_t cylinders() override { return cylinders_; }
  std::uint32_t scsi_bus() override { return scsi_bus_; }
  std::uint16_t scsi_logical_unit() override { return scsi_logical_unit_; }
  std::uint16_t scsi_port() override { return scsi_port_; }
  std::uint16_t scsi_target_id() override { return scsi_target_id_; }
  storage::volume_list get_volumes() override;
  storage::partition_list get_partitions() override;

  storage::disk_ptr inner();
  void set_inner(storage::disk_ptr inner);
  // Fills the disk from its open handle; false when it is not to be listed.
  bool fill(device_handle handle);
  const std::vector<std::uint8_t>& layout() const { return layout_; }

 private:
  friend class local_storage;
  bool set_attributes(std::uint64_t attributes, std::uint64_t mask);
  // The inner disk's value when there is an inner disk, else our own.
  template <class R>
  R from_inner(R (storage::disk::*getter)(), const R& own);

  std::wstring unique_id_;
  std::uint16_t unique_id_format_ = 0;
  std::wstring path_;
  std::wstring location_;
  std::wstring friendly_name_;
  std::uint32_t number_ = 0;
  std::uint32_t ui_number_ = 0;
  std::wstring serial_number_, firmware_version_, manufacturer_, model_;
  std::uint64_t size_ = 0, allocated_size_ = 0;
  std::uint32_t logical_sector_size_ = 0, physical_sector_size_ = 0;
  std::uint64_t largest_free_extent_ = 0;
  std::uint32_t number_of_partitions_ = 0;
  std::uint16_t health_status_ = 0, bus_type_ = 0;
  bool is_offline_ = false;
  std::uint16_t offline_reason_ = 0;
  bool is_read_only_ = false, is_system_ = false, is_clustered_ = false, is_boot_ = false, boot_from_disk_ = false;
  std::uint32_t sectors_per_track_ = 0, tracks_per_cylinder_ = 0;
  std::uint64_t cylinders_ = 0;
  std::uint32_t scsi_bus_ = 0;
  std::uint16_t scsi_logical_unit_ = 0, scsi_port_ = 0, scsi_target_id_ = 0;
  std::vector<std::uint8_t> layout_;
  std::vector<std::shared_ptr<local_partition>> partitions_;
  std::vector<std::shared_ptr<local_volume>> volumes_;
  std::mutex inner_lock_;
  storage::disk_ptr inner_;
};

class local_partition : public virtual storage::partition {
 public:
  std::uint32_t disk_number() override { return disk_number_; }
  std::uint32_t partition_number() override { return partition_number_; }
  std::wstring drive_letter() override { return drive_letter_; }
  std::vector<std::wstring> access_paths() override { return access_paths_; }
  std::uint64_t offset() override { return offset_; }
  std::uint64_t size() override { return size_; }
  std::uint16_t mbr_type() override { return mbr_type_; }
  std::wstring gpt_type() override { return gpt_type_; }
  std::wstring guid() override { return guid_; }
  bool is_read_only() override { return is_read_only_; }
  bool is_offline() override { return is_offline_; }
  bool is_system() override { return is_system_; }
  bool is_boot() override { return is_boot_; }
  bool is_active() override { return is_active_; }
  bool is_hidden() override { return is_hidden_; }
  bool is_shadow_copy() override { return is_shadow_copy_; }
  bool no_default_drive_letter() override { return no_default_drive_letter_; }
  std::uint32_t set_attributes(bool is_read_only, bool no_default_drive_letter, bool is_active,
                               bool is_hidden) override;

 private:
  friend class local_storage;
  std::uint32_t disk_number_ = 0, partition_number_ = 0;
  std::wstring drive_letter_;
  std::vector<std::wstring> access_paths_;
  std::uint64_t offset_ = 0, size_ = 0;
  std::uint16_t mbr_type_ = 0;
  std::wstring gpt_type_, guid_;
  bool is_read_only_ = false, is_offline_ = false, is_system_ = false, is_boot_ = false, is_active_ = false,
       is_hidden_ = false, is_shadow_copy_ = false, no_default_drive_letter_ = false;
  storage::partition_ptr inner_;
};

// One disk extent as the volume extents control reports it.
struct local_disk_extent {
  std::int32_t disk_number = 0;
  std::uint64_t starting_offset = 0;
  std::uint64_t length = 0;
};

class local_volume : public virtual storage::volume {
 public:
  explicit local_volume(storage::volume_ptr inner) : inner_(std::move(inner)) {}

  std::wstring id() override { return volume_id_from_path(path_); }
  std::uint32_t type() override;
  std::wstring drive_letter() override { return drive_letter_; }
  std::wstring path() override { return path_; }
  std::uint16_t health_status() override;
  std::wstring file_system() override { return file_system_; }
  std::wstring file_system_label() override { return file_system_label_; }
  std::uint64_t size() override { return size_; }
  std::uint64_t size_remaining() override { return size_remaining_; }
  std::uint32_t drive_type() override { return drive_type_; }
  std::vector<std::wstring> access_paths() override { return access_paths_; }
  bool mount() override;
  bool dismount(bool force, bool permanent) override;
  bool format(const std::wstring& file_system, const std::wstring& file_system_label,
              std::uint32_t allocation_unit_size, bool full, bool force, bool compress, bool short_file_name_support,
              bool set_integrity_streams, bool use_large_frs, bool disable_heat_gathering) override;
  std::map<std::uint32_t, std::vector<volume_extent>> extents() override;

  // Filled by the volume queries (device_queries.hpp).
  std::uint32_t drive_type_ = 0;
  std::vector<local_disk_extent> disk_extents;

 private:
  friend class local_storage;
  void fill(const std::wstring& name);

  std::wstring drive_letter_;
  std::wstring path_;
  std::uint16_t health_status_ = 0;
  std::wstring file_system_, file_system_label_;
  std::uint64_t size_ = 0, size_remaining_ = 0;
  std::vector<std::wstring> access_paths_;
  storage::volume_ptr inner_;
};

}  // namespace tessel::windows
