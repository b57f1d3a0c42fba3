// The Storage Management API back-end over the WMI stand-in's providers,
// which read the disk stand-in: it lists what the device back-end lists for
// the same disk images, and its methods change the images so that sfdisk
// and blkid read them as asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <set>

#include "../../../disk_images.hpp"
#include "../../common/log_capture.hpp"
#include "platform/disks/disk_bytes.hpp"
#include "platform/process_env.hpp"
#include "platform/wmi/repository.hpp"
#include "platform/wmi/storage_classes.hpp"
#include "test_support.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/storage/local_storage.hpp"
#include "tessel/windows/storage/msft_storage.hpp"

using namespace tessel::windows;
namespace pd = platform::disks;

namespace {

constexpr std::uint64_t MiB = 1 << 20;

// A GUID text compared without braces and case.
std::wstring plain_guid(std::wstring s) {
  s.erase(std::remove_if(s.begin(), s.end(), [](wchar_t c) { return c == L'{' || c == L'}'; }), s.end());
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return s;
}

std::set<std::wstring> folded(const std::vector<std::wstring>& v) {
  std::set<std::wstring> out;
  for (auto& s : v) out.insert(pd::fold_name(s));
  return out;
}

class msft_storage_test : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_machine_root(root_.path());
    platform::wmi::repository::reset();
    platform::wmi::clear_storage_method_injections();
  }
  void TearDown() override {
    platform::wmi::clear_storage_method_injections();
    platform::wmi::repository::reset();
    platform::set_machine_root({});
  }

  // Disk 0: MBR with NTFS and FAT32 primaries and logical partitions.
  std::filesystem::path make_mbr_disk(platform::DWORD n) {
    auto image = images_ / ("mbr" + std::to_string(n) + ".img");
    velmor_test::make_mbr_image(image, 64 * MiB, velmor_test::mbr_with_extended_script);
    velmor_test::format_range(image, 2048 * 512, 20480 * 512, "mkntfs -F -Q -L SYSTEM {}");
    velmor_test::format_range(image, 22528 * 512, 8192 * 512, "mkfs.vfat -F 32 -n BOOT {}");
    velmor_test::add_image_disk(n, image);
    return image;
  }
  // A GPT disk with an EFI system partition, a hidden NTFS one and an exFAT one.
  std::filesystem::path make_gpt_disk(platform::DWORD n) {
    auto image = images_ / ("gpt" + std::to_string(n) + ".img");
    velmor_test::make_gpt_image(image, 96 * MiB,
                                "-n1:2048:+40M -t1:EF00 -n2:0:+24M -t2:0700 -A2:set:62 -A2:set:63 -n3:0:+16M -t3:0700");
    auto t = velmor_test::read_sfdisk_json(image);
    velmor_test::format_range(image, t.partitions[0].start * 512, t.partitions[0].size * 512, "mkfs.vfat -F 32 -n ESP {}");
    velmor_test::format_range(image, t.partitions[1].start * 512, t.partitions[1].size * 512, "mkntfs -F -Q -L DATA {}");
    velmor_test::format_range(image, t.partitions[2].start * 512, t.partitions[2].size * 512, "mkfs.exfat -L MEDIA {}");
    velmor_test::add_image_disk(n, image);
    return image;
  }
  std::filesystem::path make_blank_disk(platform::DWORD n, std::uint64_t bytes = 64 * MiB) {
    auto image = images_ / ("blank" + std::to_string(n) + ".img");
    velmor_test::make_mbr_image(image, bytes, "");
    velmor_test::add_image_disk(n, image);
    return image;
  }

  com_init com_;
  velmor_test::temp_dir root_{"machine"}, images_{"images"};
};

template <class T>
std::vector<T> by(std::vector<T> list, std::function<bool(const T&, const T&)> less) {
  std::sort(list.begin(), list.end(), less);
  return list;
}

TEST_F(msft_storage_test, lists_the_same_disks_partitions_and_volumes_as_the_device_back_end) {
  make_mbr_disk(0);
  make_gpt_disk(1);
  auto volumes = pd::list_volumes();
  ASSERT_GE(volumes.size(), 4u);
  ASSERT_TRUE(pd::add_mount_point(L"C:\\", volumes[0].name));
  ASSERT_TRUE(pd::set_system_drive(L"C"));
  ASSERT_TRUE(pd::add_mount_point(L"E:\\", volumes.back().name));

  local_storage device(nullptr);
  msft_storage msft(L"", L"", L"", L"");
  ASSERT_TRUE(msft.cimv2_companion);
  ASSERT_FALSE(msft.vds_companion);

  auto d1 = device.get_disks(), d2 = msft.get_disks();
  ASSERT_EQ(d1.size(), 2u);
  ASSERT_EQ(d2.size(), d1.size());
  for (std::size_t i = 0; i < d1.size(); ++i) {
    auto &a = *d1[i], &b = *d2[i];
    SCOPED_TRACE(a.number());
    EXPECT_EQ(a.number(), b.number());
    EXPECT_EQ(a.size(), b.size());
    EXPECT_EQ(a.partition_style(), b.partition_style());
    EXPECT_EQ(a.signature(), b.signature());
    EXPECT_EQ(plain_guid(a.guid()), plain_guid(b.guid()));
    EXPECT_EQ(a.number_of_partitions(), b.number_of_partitions());
    EXPECT_EQ(a.allocated_size(), b.allocated_size());
    EXPECT_EQ(a.largest_free_extent(), b.largest_free_extent());
    EXPECT_EQ(a.manufacturer(), b.manufacturer());
    EXPECT_EQ(a.model(), b.model());
    EXPECT_EQ(a.friendly_name(), b.friendly_name());
    EXPECT_EQ(a.serial_number(), b.serial_number());
    EXPECT_EQ(a.firmware_version(), b.firmware_version());
    EXPECT_EQ(a.bus_type(), b.bus_type());
    EXPECT_EQ(a.logical_sector_size(), b.logical_sector_size());
    EXPECT_EQ(a.is_offline(), b.is_offline());
    EXPECT_EQ(a.is_read_only(), b.is_read_only());
    EXPECT_EQ(a.is_system(), b.is_system());
    EXPECT_EQ(a.is_boot(), b.is_boot());
    EXPECT_EQ(a.ui_number(), b.ui_number());
    EXPECT_EQ(a.sectors_per_track(), b.sectors_per_track());
    EXPECT_EQ(a.tracks_per_cylinder(), b.tracks_per_cylinder());
    EXPECT_EQ(a.scsi_bus(), b.scsi_bus());
    EXPECT_EQ(a.scsi_port(), b.scsi_port());
    EXPECT_EQ(a.scsi_target_id(), b.scsi_target_id());
    EXPECT_EQ(a.scsi_logical_unit(), b.scsi_logical_unit());
    EXPECT_EQ(a.is_dynamic(), b.is_dynamic());

    auto by_offset = [](const storage::partition_ptr& x, const storage::partition_ptr& y) {
      return x->offset() < y->offset();
    };
    auto p1 = by<storage::partition_ptr>(a.get_partitions(), by_offset);
    auto p2 = by<storage::partition_ptr>(b.get_partitions(), by_offset);
    ASSERT_EQ(p1.size(), p2.size());
    EXPECT_GE(p1.size(), 3u);
    for (std::size_t k = 0; k < p1.size(); ++k) {
      SCOPED_TRACE(p1[k]->offset());
      EXPECT_EQ(p1[k]->disk_number(), p2[k]->disk_number());
      EXPECT_EQ(p1[k]->partition_number(), p2[k]->partition_number());
      EXPECT_EQ(p1[k]->size(), p2[k]->size());
      EXPECT_EQ(p1[k]->mbr_type(), p2[k]->mbr_type());
      EXPECT_EQ(plain_guid(p1[k]->gpt_type()), plain_guid(p2[k]->gpt_type()));
      EXPECT_EQ(plain_guid(p1[k]->guid()), plain_guid(p2[k]->guid()));
      EXPECT_EQ(p1[k]->is_active(), p2[k]->is_active());
      EXPECT_EQ(p1[k]->is_hidden(), p2[k]->is_hidden());
      EXPECT_EQ(p1[k]->is_read_only(), p2[k]->is_read_only());
      EXPECT_EQ(p1[k]->is_system(), p2[k]->is_system());
      EXPECT_EQ(p1[k]->is_boot(), p2[k]->is_boot());
      EXPECT_EQ(p1[k]->no_default_drive_letter(), p2[k]->no_default_drive_letter());
      EXPECT_EQ(folded(p1[k]->access_paths()), folded(p2[k]->access_paths()));
      EXPECT_EQ(p1[k]->drive_letter().substr(0, 1), p2[k]->drive_letter());
    }

    auto by_path = [](const storage::volume_ptr& x, const storage::volume_ptr& y) { return x->path() < y->path(); };
    auto v1 = by<storage::volume_ptr>(device.get_volumes(a.number()), by_path);
    auto v2 = by<storage::volume_ptr>(b.get_volumes(), by_path);
    ASSERT_EQ(v1.size(), v2.size());
    EXPECT_GE(v1.size(), 2u);
    for (std::size_t k = 0; k < v1.size(); ++k) {
      SCOPED_TRACE(v1[k]->path());
      EXPECT_EQ(v1[k]->path(), v2[k]->path());
      EXPECT_EQ(v1[k]->id(), v2[k]->id());
      EXPECT_EQ(v1[k]->file_system(), v2[k]->file_system());
      EXPECT_EQ(v1[k]->file_system_label(), v2[k]->file_system_label());
      EXPECT_EQ(v1[k]->size(), v2[k]->size());
      EXPECT_EQ(v1[k]->size_remaining(), v2[k]->size_remaining());
      EXPECT_EQ(v1[k]->drive_type(), v2[k]->drive_type());
      EXPECT_EQ(v1[k]->drive_letter().substr(0, 1), v2[k]->drive_letter());
      EXPECT_EQ(v1[k]->type(), v2[k]->type());
      // The device back-end adds the volume name to the access paths.
      auto paths = v2[k]->access_paths();
      EXPECT_EQ(folded(v1[k]->access_paths()), folded(paths));
    }
  }
  EXPECT_EQ(device.get_volumes().size(), msft.get_volumes().size());
  EXPECT_EQ(device.get_partitions().size(), msft.get_partitions().size());
}

}  // namespace
