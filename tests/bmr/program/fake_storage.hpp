// A disk back-end whose disks a test describes: number, boot flag, the
// partitions' letters, offsets and sizes, the partition style, and how many
// offline requests a disk ignores before it reports itself offline. Built on
// the recording storage fakes; only what the recovery job reads differs.
#pragma once
#include <atomic>
#include <memory>
#include <vector>

#include "storage_fakes.hpp"

namespace bmr_test {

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

class fake_disk final : public velmor_test::fake_disk {
 public:
  explicit fake_disk(const fake_disk_spec& s) : boot_(s.boot), ignored_(s.ignored_offline_requests) {
    disk_number = s.number;
    style = s.style;
    for (const auto& p : s.partitions) {
      auto part = std::make_shared<velmor_test::fake_partition>();
      part->disk = s.number;
      part->number = 1;
      part->mbr = 7;
      part->letter = p.letter;
      part->start = p.offset;
      part->length = p.size;
      parts.push_back(part);
    }
  }
  bool offline() override {
    ++offline_requests;
    if (ignored_ < 0) return false;
    if (offline_requests > ignored_) is_offline_ = true;
    return is_offline_;
  }
  bool is_offline() override { return is_offline_; }
  bool is_boot() override { return boot_; }
  bool boot_from_disk() override { return boot_; }

  std::atomic<int> offline_requests{0};

 private:
  bool boot_;
  int ignored_;
  std::atomic<bool> is_offline_{false};
};

class fake_storage final : public velmor_test::fake_storage {
 public:
  explicit fake_storage(const std::vector<fake_disk_spec>& specs) {
    for (const auto& s : specs) disks.push_back(std::make_shared<fake_disk>(s));
  }
  std::shared_ptr<fake_disk> disk(std::size_t i) { return std::static_pointer_cast<fake_disk>(disks.at(i)); }
};

}  // namespace bmr_test
