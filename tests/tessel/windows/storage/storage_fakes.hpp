// Stand-ins for an inner back-end: a storage whose disks, partitions and
// volumes record the operations forwarded to them, and can be told to throw.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "tessel/windows/storage/storage.hpp"

namespace velmor_test {

using tessel::windows::storage;

struct fake_partition : virtual storage::partition {
  std::uint32_t disk = 0, number = 0;
  std::wstring gpt, letter;
  std::uint16_t mbr = 0;
  std::uint64_t start = 0, length = 0;
  std::vector<std::wstring> calls;
  std::uint32_t disk_number() override { return disk; }
  std::uint32_t partition_number() override { return number; }
  std::wstring drive_letter() override { return letter; }
  std::vector<std::wstring> access_paths() override { return {}; }
  std::uint64_t offset() override { return start; }
  std::uint64_t size() override { return length; }
  std::uint16_t mbr_type() override { return mbr; }
  std::wstring gpt_type() override { return gpt; }
  std::wstring guid() override { return {}; }
  bool is_read_only() override { return false; }
  bool is_offline() override { return false; }
  bool is_system() override { return false; }
  bool is_boot() override { return false; }
  bool is_active() override { return false; }
  bool is_hidden() override { return false; }
  bool is_shadow_copy() override { return false; }
  bool no_default_drive_letter() override { return false; }
  std::uint32_t set_attributes(bool, bool, bool, bool) override {
    calls.push_back(L"set_attributes");
    return 0;
  }
};

struct fake_volume : virtual storage::volume {
  std::wstring volume_path;
  std::vector<std::wstring> paths;
  std::vector<std::wstring> calls;
  std::wstring id() override { return {}; }
  std::uint32_t type() override { return 4; }
  std::wstring drive_letter() override { return {}; }
  std::wstring path() override { return volume_path; }
  std::uint16_t health_status() override { return 7; }
  std::wstring file_system() override { return {}; }
  std::wstring file_system_label() override { return {}; }
  std::uint64_t size() override { return 0; }
  std::uint64_t size_remaining() override { return 0; }
  std::uint32_t drive_type() override { return 0; }
  std::vector<std::wstring> access_paths() override { return paths; }
  bool mount() override {
    calls.push_back(L"mount");
    return true;
  }
  bool dismount(bool, bool) override {
    calls.push_back(L"dismount");
    return true;
  }
  bool format(const std::wstring& fs, const std::wstring&, std::uint32_t, bool, bool, bool, bool, bool, bool,
              bool) override {
    calls.push_back(L"format " + fs);
    return true;
  }
  std::map<std::uint32_t, std::vector<tessel::windows::volume_extent>> extents() override {
    return {{0, {{0, 0, 1 << 20, 4096}}}};
  }
};

struct fake_disk : virtual storage::disk {
  std::uint32_t disk_number = 0;
  std::uint16_t style = 0;
  bool boot = false;
  storage::partition_list parts;
  std::vector<std::wstring> calls;
  bool record(const wchar_t* what) {
    calls.push_back(what);
    return true;
  }
  bool online() override { return record(L"online"); }
  bool offline() override { return record(L"offline"); }
  bool clear_read_only_flag() override { return record(L"clear_read_only_flag"); }
  bool set_read_only_flag() override { return record(L"set_read_only_flag"); }
  bool initialize(std::uint16_t) override { return record(L"initialize"); }
  storage::partition_ptr create_partition(std::uint64_t, bool, std::uint64_t, std::uint32_t, const std::wstring&, bool,
                                          std::uint16_t, const std::wstring&, bool, bool) override {
    record(L"create_partition");
    return std::make_shared<fake_partition>();
  }
  std::wstring unique_id() override { return L"60022480abcdef"; }
  std::uint16_t unique_id_format() override { return 3; }
  std::wstring path() override { return {}; }
  std::wstring location() override { return L"PCI Slot 3"; }
  std::wstring friendly_name() override { return {}; }
  std::uint32_t number() override { return disk_number; }
  std::wstring serial_number() override { return {}; }
  std::wstring firmware_version() override { return {}; }
  std::wstring manufacturer() override { return {}; }
  std::wstring model() override { return {}; }
  std::uint64_t size() override { return 0; }
  std::uint64_t allocated_size() override { return 0; }
  std::uint32_t logical_sector_size() override { return 0; }
  std::uint32_t physical_sector_size() override { return 0; }
  std::uint64_t largest_free_extent() override { return 0; }
  std::uint32_t number_of_partitions() override { return 0; }
  std::uint32_t ui_number() override { return 0; }
  std::uint16_t health_status() override { return 1; }
  std::uint16_t bus_type() override { return 0; }
  std::uint16_t partition_style() override { return style; }
  std::uint32_t signature() override { return 0; }
  std::wstring guid() override { return {}; }
  bool is_offline() override { return true; }
  std::uint16_t offline_reason() override { return 4; }
  bool is_read_only() override { return false; }
  bool is_system() override { return false; }
  bool is_clustered() override { return false; }
  bool is_boot() override { return boot; }
  bool boot_from_disk() override { return false; }
  std::uint32_t sectors_per_track() override { return 0; }
  std::uint32_t tracks_per_cylinder() override { return 0; }
  std::uint64_t cylinders() override { return 0; }
  std::uint32_t scsi_bus() override { return 0; }
  std::uint16_t scsi_logical_unit() override { return 0; }
  std::uint16_t scsi_port() override { return 0; }
  std::uint16_t scsi_target_id() override { return 0; }
  storage::volume_list get_volumes() override { return {}; }
  storage::partition_list get_partitions() override { return parts; }
};

// An inner back-end with one fake disk per number asked for.
struct fake_storage : storage {
  std::vector<std::shared_ptr<fake_disk>> disks;
  std::vector<std::shared_ptr<fake_partition>> partitions;
  std::vector<std::shared_ptr<fake_volume>> volumes;
  std::atomic<bool> throw_on_rescan{false}, throw_on_get_disk{false};
  std::atomic<int> get_disk_calls{0};

  void rescan() override {
    if (throw_on_rescan) throw_located(storage::exception, L"the service went away");
  }
  disk_list get_disks() override { return {disks.begin(), disks.end()}; }
  volume_list get_volumes(std::uint32_t) override { return get_volumes(); }
  volume_list get_volumes() override { return {volumes.begin(), volumes.end()}; }
  partition_list get_partitions(std::uint32_t) override { return get_partitions(); }
  partition_list get_partitions() override { return {partitions.begin(), partitions.end()}; }
  disk_ptr get_disk(std::uint32_t n) override {
    ++get_disk_calls;
    if (throw_on_get_disk) throw_located(storage::exception, L"no such disk here");
    for (auto& d : disks)
      if (d->disk_number == n) return d;
    return {};
  }
};

}  // namespace velmor_test
