// The storage model every program shares: one view of a machine's disks,
// partitions and volumes (`storage` with its nested `disk`, `partition`
// and `volume`), whatever back-end serves it. Property names and encodings
// follow the Storage Management API's disk, partition and volume classes
// (partition style 1 MBR and 2 GPT, bus type as STORAGE_BUS_TYPE, GUIDs as
// text). Objects are shared pointers; a back-end returns copies of its lists.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tessel/common/exception.hpp"

namespace tessel::windows {

// One disk extent of a volume plex.
struct volume_extent {
  std::int32_t disk_number = -1;    // -1: the extent lies on no listed disk
  std::uint64_t volume_offset = 0;  // within the plex
  std::uint64_t disk_offset = 0;
  std::uint64_t length = 0;
};

class storage {
 public:
  struct exception : exception_base {};
  class disk;
  class partition;
  class volume;
  using disk_ptr = std::shared_ptr<disk>;
  using partition_ptr = std::shared_ptr<partition>;
  using volume_ptr = std::shared_ptr<volume>;
  using disk_list = std::vector<disk_ptr>;
  using partition_list = std::vector<partition_ptr>;
  using volume_list = std::vector<volume_ptr>;

  virtual ~storage() = default;
  virtual void rescan() = 0;
  virtual disk_list get_disks() = 0;
  virtual volume_list get_volumes(std::uint32_t disk_number) = 0;
  virtual volume_list get_volumes() = 0;
  virtual partition_list get_partitions(std::uint32_t disk_number) = 0;
  virtual partition_list get_partitions() = 0;
  // The disk with that number, or an empty pointer.
  virtual disk_ptr get_disk(std::uint32_t disk_number) = 0;

  // The platform back-end for a host (empty: this machine); the user may
  // carry "domain\" in front. Lets the back-ends' and the operating-system
  // query's exceptions through (see storage_factory.hpp).
  static std::shared_ptr<storage> get(const std::wstring& host, const std::wstring& user,
                                      const std::wstring& password);
  // This machine, listed by device controls over the platform back-end
  // (none when it cannot be had); never throws.
  static std::shared_ptr<storage> get_local();
};

class storage::disk {
 public:
  virtual bool online() = 0;
  virtual bool offline() = 0;
  virtual bool clear_read_only_flag() = 0;
  virtual bool set_read_only_flag() = 0;
  virtual bool initialize(std::uint16_t partition_style) = 0;
  virtual partition_ptr create_partition(std::uint64_t size, bool use_maximum_size, std::uint64_t offset,
                                         std::uint32_t alignment, const std::wstring& drive_letter,
                                         bool assign_drive_letter, std::uint16_t mbr_type,
                                         const std::wstring& gpt_type, bool is_hidden, bool is_active) = 0;
  virtual std::wstring unique_id() = 0;
  virtual std::uint16_t unique_id_format() = 0;
  virtual std::wstring path() = 0;
  virtual std::wstring location() = 0;
  virtual std::wstring friendly_name() = 0;
  virtual std::uint32_t number() = 0;
  virtual std::wstring serial_number() = 0;
  virtual std::wstring firmware_version() = 0;
  virtual std::wstring manufacturer() = 0;
  virtual std::wstring model() = 0;
  virtual std::uint64_t size() = 0;
  virtual std::uint64_t allocated_size() = 0;
  virtual std::uint32_t logical_sector_size() = 0;
  virtual std::uint32_t physical_sector_size() = 0;
  virtual std::uint64_t largest_free_extent() = 0;
  virtual std::uint32_t number_of_partitions() = 0;
  virtual std::uint32_t ui_number() = 0;
  virtual std::uint16_t health_status() = 0;
  virtual std::uint16_t bus_type() = 0;
  virtual std::uint16_t partition_style() = 0;
  virtual std::uint32_t signature() = 0;
  virtual std::wstring guid() = 0;
  virtual bool is_offline() = 0;
  virtual std::uint16_t offline_reason() = 0;
  virtual bool is_read_only() = 0;
  virtual bool is_system() = 0;
  virtual bool is_clustered() = 0;
  virtual bool is_boot() = 0;
  virtual bool boot_from_disk() = 0;
  // A dynamic (LDM) disk: an MBR partition of type 0x42, or a GPT partition
  // of the LDM metadata or data type. The one operation the interface
  // implements; every back-end uses it.
  virtual bool is_dynamic();
  virtual std::uint32_t sectors_per_track() = 0;
  virtual std::uint32_t tracks_per_cylinder() = 0;
  virtual std::uint64_t cylinders() = 0;
  virtual std::uint32_t scsi_bus() = 0;
  virtual std::uint16_t scsi_logical_unit() = 0;
  virtual std::uint16_t scsi_port() = 0;
  virtual std::uint16_t scsi_target_id() = 0;
  virtual volume_list get_volumes() = 0;
  virtual partition_list get_partitions() = 0;

 protected:
  // Objects are destroyed through the shared pointer that made them.
  ~disk() = default;
};

class storage::partition {
 public:
  virtual std::uint32_t disk_number() = 0;
  virtual std::uint32_t partition_number() = 0;
  virtual std::wstring drive_letter() = 0;
  virtual std::vector<std::wstring> access_paths() = 0;
  virtual std::uint64_t offset() = 0;
  virtual std::uint64_t size() = 0;
  virtual std::uint16_t mbr_type() = 0;
  virtual std::wstring gpt_type() = 0;
  virtual std::wstring guid() = 0;
  virtual bool is_read_only() = 0;
  virtual bool is_offline() = 0;
  virtual bool is_system() = 0;
  virtual bool is_boot() = 0;
  virtual bool is_active() = 0;
  virtual bool is_hidden() = 0;
  virtual bool is_shadow_copy() = 0;
  virtual bool no_default_drive_letter() = 0;
  // 0 on success, 1 when the back-end cannot act, else the platform's error.
  virtual std::uint32_t set_attributes(bool is_read_only, bool no_default_drive_letter, bool is_active,
                                       bool is_hidden) = 0;

 protected:
  ~partition() = default;
};

class storage::volume {
 public:
  virtual std::wstring id() = 0;
  virtual std::uint32_t type() = 0;
  virtual std::wstring drive_letter() = 0;
  virtual std::wstring path() = 0;
  virtual std::uint16_t health_status() = 0;
  virtual std::wstring file_system() = 0;
  virtual std::wstring file_system_label() = 0;
  virtual std::uint64_t size() = 0;
  virtual std::uint64_t size_remaining() = 0;
  virtual std::uint32_t drive_type() = 0;
  virtual std::vector<std::wstring> access_paths() = 0;
  virtual bool mount() = 0;
  virtual bool dismount(bool force, bool permanent) = 0;
  virtual bool format(const std::wstring& file_system, const std::wstring& file_system_label,
                      std::uint32_t allocation_unit_size, bool full, bool force, bool compress,
                      bool short_file_name_support, bool set_integrity_streams, bool use_large_frs,
                      bool disable_heat_gathering) = 0;
  virtual std::map<std::uint32_t, std::vector<volume_extent>> extents() = 0;

 protected:
  ~volume() = default;
};

// The volume GUID text of a volume path: what lies between the first "{"
// and the last "}", empty when either is missing.
std::wstring volume_id_from_path(const std::wstring& path);

}  // namespace tessel::windows
