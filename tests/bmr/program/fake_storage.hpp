// A disk back-end whose disks a test describes: number, boot flag, the
// partitions' letters, offsets and sizes, the partition style, and how many
// offline requests a disk ignores before it reports itself offline.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "tessel/windows/storage/storage.hpp"

namespace bmr_test {

using tessel::windows::storage;

struct fake_partition_spec {
  std::wstring letter;
  std::uint64_t offset = 0, size = 0;
};

struct fake_disk_spec {
  std::uint32_t number = 0;
  bool boot = false;
  std::uint16_t style = 1;
  std::vector<fake_partition_spec> partitions;
  int ignored_offline_requests = 0;  // -1: never goes offline
};

class fake_partition final : public storage::partition {
 public:
  fake_partition(std::uint32_t disk, fake_partition_spec s) : disk_(disk), s_(std::move(s)) {}
  std::uint32_t disk_number() override { return disk_; }
  std::uint32_t partition_number() override { return 1; }
  std::wstring drive_letter() override { return s_.letter; }
  std::vector<std::wstring> access_paths() override { return {}; }
  std::uint64_t offset() override { return s_.offset; }
  std::uint64_t size() override { return s_.size; }
  std::uint16_t mbr_type() override { return 7; }
  std::wstring gpt_type() override { return {}; }
  std::wstring guid() override { return {}; }
  bool is_read_only() override { return false; }
  bool is_offline() override { return false; }
  bool is_system() override { return false; }
  bool is_boot() override { return false; }
  bool is_active() override { return false; }
  bool is_hidden() override { return false; }
  bool is_shadow_copy() override { return false; }
  bool no_default_drive_letter() override { return false; }
  std::uint32_t set_attributes(bool, bool, bool, bool) override { return 1; }

 private:
  std::uint32_t disk_;
  fake_partition_spec s_;
};

class fake_disk final : public storage::disk {
 public:
  explicit fake_disk(fake_disk_spec s) : s_(std::move(s)) {}
  bool online() override { return true; }
  bool offline() override {
    ++offline_requests;
    if (s_.ignored_offline_requests < 0) return false;
    if (offline_requests > s_.ignored_offline_requests) is_offline_ = true;
    return is_offline_;
  }
  bool clear_read_only_flag() override { return true; }
  bool set_read_only_flag() override { return true; }
  bool initialize(std::uint16_t) override { return false; }
  storage::partition_ptr create_partition(std::uint64_t, bool, std::uint64_t, std::uint32_t, const std::wstring&, bool,
                                          std::uint16_t, const std::wstring&, bool, bool) override {
    return nullptr;
  }
  std::wstring unique_id() override { return {}; }
  std::uint16_t unique_id_format() override { return 0; }
  std::wstring path() override { return {}; }
  std::wstring location() override { return {}; }
  std::wstring friendly_name() override { return {}; }
  std::uint32_t number() override { return s_.number; }
  std::wstring serial_number() override { return {}; }
  std::wstring firmware_version() override { return {}; }
  std::wstring manufacturer() override { return {}; }
  std::wstring model() override { return {}; }
  std::uint64_t size() override { return 0; }
  std::uint64_t allocated_size() override { return 0; }
  std::uint32_t logical_sector_size() override { return 512; }
  std::uint32_t physical_sector_size() override { return 512; }
  std::uint64_t largest_free_extent() override { return 0; }
  std::uint32_t number_of_partitions() override { return static_cast<std::uint32_t>(s_.partitions.size()); }
  std::uint32_t ui_number() override { return s_.number; }
  std::uint16_t health_status() override { return 0; }
  std::uint16_t bus_type() override { return 0; }
  std::uint16_t partition_style() override { return s_.style; }
  std::uint32_t signature() override { return 0; }
  std::wstring guid() override { return {}; }
  bool is_offline() override { return is_offline_; }
  std::uint16_t offline_reason() override { return 0; }
  bool is_read_only() override { return false; }
  bool is_system() override { return false; }
  bool is_clustered() override { return false; }
  bool is_boot() override { return s_.boot; }
  bool boot_from_disk() override { return s_.boot; }
  std::uint32_t sectors_per_track() override { return 63; }
  std::uint32_t tracks_per_cylinder() override { return 255; }
  std::uint64_t cylinders() override { return 0; }
  std::uint32_t scsi_bus() override { return 0; }
  std::uint16_t scsi_logical_unit() override { return 0; }
  std::uint16_t scsi_port() override { return 0; }
  std::uint16_t scsi_target_id() override { return 0; }
  storage::volume_list get_volumes() override { return {}; }
  storage::partition_list get_partitions() override {
    storage::partition_list out;
    for (const auto& p : s_.partitions) out.push_back(std::make_shared<fake_partition>(s_.number, p));
    return out;
  }

  std::atomic<int> offline_requests{0};

 private:
  fake_disk_spec s_;
  std::atomic<bool> is_offline_{false};
};

class fake_storage final : public storage {
 public:
  explicit fake_storage(const std::vector<fake_disk_spec>& specs) {
    for (const auto& s : specs) disks_.push_back(std::make_shared<fake_disk>(s));
  }
  void rescan() override { ++rescans; }
  disk_list get_disks() override { return {disks_.begin(), disks_.end()}; }
  volume_list get_volumes(std::uint32_t) override { return {}; }
  volume_list get_volumes() override { return {}; }
  partition_list get_partitions(std::uint32_t n) override { return get_disk(n) ? get_disk(n)->get_partitions() : partition_list{}; }
  partition_list get_partitions() override { return {}; }
  disk_ptr get_disk(std::uint32_t n) override {
    for (const auto& d : disks_)
      if (d->number() == n) return d;
    return nullptr;
  }
  std::shared_ptr<fake_disk> disk(std::size_t i) { return disks_.at(i); }
  std::atomic<int> rescans{0};

 private:
  std::vector<std::shared_ptr<fake_disk>> disks_;
};

}  // namespace bmr_test
