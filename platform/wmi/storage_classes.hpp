// The disk, partition and volume classes of a machine's repository, made
// from the disk stand-in (platform/disks) at every query, so that every
// process and every storage back-end sees the same disks:
//
//   root\Microsoft\Windows\Storage  MSFT_Disk, MSFT_Partition, MSFT_Volume,
//                                   MSFT_PartitionToVolume, MSFT_StorageSetting
//   root\cimv2                      Win32_DiskDrive, Win32_Volume,
//                                   Win32_Directory, Win32_MountPoint
//
// The methods change the disks for real: "Initialize" writes an empty MBR
// or GPT, "CreatePartition" adds an entry to the table (and a drive letter
// to the mount points), "Format" runs the Debian mkfs tool of the file
// system on the volume's bytes (ReFS, which has none, is recorded in the
// disk table folder), "SetAttributes" changes the disk's or the entry's
// flags. Each returns the Storage Management API's codes with a text in
// "ExtendedStatus".
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace platform::wmi {

class repository;

// Defines the classes in the repository; providers and methods that act
// on this machine's disk table when providers is set.
void install_storage_classes(repository& repo, bool providers);

// Return values of the storage methods.
enum storage_return : std::uint32_t {
  storage_success = 0,
  storage_failed = 4,
  storage_invalid_parameter = 5,
  storage_not_enough_capacity = 40000,
  storage_access_denied = 40001,
  storage_not_initialized = 41000,
  storage_already_initialized = 41001,
  storage_disk_offline = 41003,
  storage_disk_read_only = 41006,
  storage_access_path_in_use = 42002,
  storage_file_system_not_supported = 43001,
  storage_volume_read_only = 43006,
};

// Tests: the next call of the method ("MSFT_Volume", "Format") answers the
// return value (and an "ExtendedStatus" text) without doing anything; a
// second injection for the same method replaces the first.
void inject_storage_method_result(const std::wstring& class_name, const std::wstring& method,
                                  std::uint32_t return_value);
void clear_storage_method_injections();
// Tests: the names of the in-parameters that the last call of the method
// carried (those not null), in the class's order.
std::vector<std::wstring> last_storage_method_parameters(const std::wstring& class_name, const std::wstring& method);

}  // namespace platform::wmi
