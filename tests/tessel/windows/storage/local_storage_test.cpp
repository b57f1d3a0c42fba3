// The back-end over device controls, over disk images made by the test:
// disks, partitions and volumes against sfdisk's and the mkfs tools' own
// view of the same images, space accounting, forwarding to the inner
// back-end, and rescans.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "../../../disk_images.hpp"
#include "../../common/log_capture.hpp"
#include "platform/disks/device_io.hpp"
#include "platform/process_env.hpp"
#include "storage_fakes.hpp"
#include "test_support.hpp"
#include "tessel/windows/storage/local_storage.hpp"

using namespace tessel::windows;
namespace pd = platform::disks;
using velmor_test::fake_storage;

namespace {

constexpr std::uint64_t MiB = 1 << 20;

std::wstring upper(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return s;
}

class local_storage_test : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_machine_root(root_.path()); }
  void TearDown() override { platform::set_machine_root({}); }

  // Disk 0: GPT with a FAT32 system partition, an NTFS data partition (hidden,
  // no drive letter), a read-only LDM data partition and an exFAT one.
  std::filesystem::path make_gpt_disk(platform::DWORD n = 0) {
    auto image = images_ / ("gpt" + std::to_string(n) + ".img");
    velmor_test::make_gpt_image(image, 128 * MiB,
                                "-n1:2048:+40M -t1:EF00 -n2:0:+32M -t2:0700 -A2:set:62 -A2:set:63 "
                                "-n3:0:+8M -t3:AF9B60A0-1431-4F62-BC68-3311714A69AD -A3:set:60 -n4:0:+24M -t4:0700");
    auto t = velmor_test::read_sfdisk_json(image);
    velmor_test::format_range(image, t.partitions[0].start * 512, t.partitions[0].size * 512,
                              "mkfs.vfat -F 32 -n ESP {}");
    velmor_test::format_range(image, t.partitions[1].start * 512, t.partitions[1].size * 512, "mkntfs -F -Q -L DATA {}");
    velmor_test::format_range(image, t.partitions[3].start * 512, t.partitions[3].size * 512, "mkfs.exfat -L MEDIA {}");
    velmor_test::add_image_disk(n, image);
    return image;
  }

  velmor_test::temp_dir root_{"machine"}, images_{"images"};
};


TEST_F(local_storage_test, gpt_disk_partitions_and_volumes_match_the_image) {
  auto image = make_gpt_disk();
  auto truth = velmor_test::read_sfdisk_json(image);
  local_storage s(nullptr);

  auto disks = s.get_disks();
  ASSERT_EQ(disks.size(), 1u);
  auto d = disks[0];
  EXPECT_EQ(d->number(), 0u);
  EXPECT_EQ(d->partition_style(), 2);
  EXPECT_EQ(upper(d->guid()), platform::utf8_to_wide(truth.id));
  EXPECT_EQ(d->signature(), 0u);
  EXPECT_EQ(d->size(), 128 * MiB);
  EXPECT_EQ(d->manufacturer(), L"VELMOR");
  EXPECT_EQ(d->model(), L"Virtual Disk");
  EXPECT_EQ(d->friendly_name(), L"VELMOR Virtual Disk");
  EXPECT_EQ(d->serial_number(), L"VLM1000");
  EXPECT_EQ(d->firmware_version(), L"1.0");
  EXPECT_EQ(d->bus_type(), 1);
  EXPECT_EQ(d->ui_number(), 1u);
  EXPECT_EQ(d->scsi_port(), 2);
  EXPECT_EQ(d->scsi_target_id(), 0);
  EXPECT_EQ(d->logical_sector_size(), 512u);
  EXPECT_EQ(d->sectors_per_track(), 63u);
  EXPECT_FALSE(d->is_read_only());
  EXPECT_FALSE(d->is_offline());
  EXPECT_TRUE(d->is_dynamic());  // the LDM data partition
  EXPECT_TRUE(d->path().find(L"#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}") != std::wstring::npos);

  auto parts = s.get_partitions(0);
  ASSERT_EQ(parts.size(), truth.partitions.size());
  EXPECT_EQ(d->number_of_partitions(), 4u);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(i);
    auto& p = parts[i];
    auto& t = truth.partitions[i];
    EXPECT_EQ(p->partition_number(), i + 1);
    EXPECT_EQ(p->offset(), t.start * 512);
    EXPECT_EQ(p->size(), t.size * 512);
    EXPECT_EQ(upper(p->gpt_type()), platform::utf8_to_wide(t.type));
    EXPECT_EQ(upper(p->guid()), platform::utf8_to_wide(t.uuid));
    EXPECT_EQ(p->mbr_type(), 0);
  }
  EXPECT_TRUE(parts[0]->is_active());  // the EFI system partition
  EXPECT_TRUE(parts[1]->is_hidden());
  EXPECT_TRUE(parts[1]->no_default_drive_letter());
  EXPECT_FALSE(parts[1]->is_read_only());
  EXPECT_TRUE(parts[2]->is_read_only());
  EXPECT_FALSE(parts[2]->is_hidden());

  // Volumes: none for the LDM partition; file systems as made.
  auto volumes = s.get_volumes(0);
  ASSERT_EQ(volumes.size(), 3u);
  struct {
    const wchar_t* fs;
    const wchar_t* label;
    std::size_t partition;
  } expected[] = {{L"FAT32", L"ESP", 0}, {L"NTFS", L"DATA", 1}, {L"exFAT", L"MEDIA", 3}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto& v = volumes[i];
    EXPECT_EQ(v->file_system(), expected[i].fs);
    EXPECT_EQ(v->file_system_label(), expected[i].label);
    EXPECT_EQ(v->drive_type(), 3u);
    EXPECT_EQ(v->type(), 1u);
    EXPECT_GT(v->size(), 0u);
    EXPECT_LE(v->size(), parts[expected[i].partition]->size());
    EXPECT_GT(v->size_remaining(), 0u);
    EXPECT_LT(v->size_remaining(), v->size());
    EXPECT_EQ(v->id(), parts[expected[i].partition]->guid());
    EXPECT_EQ(v->access_paths(), std::vector<std::wstring>{v->path()});
    EXPECT_TRUE(v->extents().empty());
  }
  EXPECT_EQ(d->get_volumes().size(), 3u);
  EXPECT_EQ(s.get_disk(0), d);
  EXPECT_EQ(s.get_disk(5), nullptr);
}

TEST_F(local_storage_test, mbr_disk_with_extended_partition) {
  auto image = images_ / "mbr.img";
  velmor_test::make_mbr_image(image, 64 * MiB, velmor_test::mbr_with_extended_script);
  velmor_test::format_range(image, 2048 * 512, 20480 * 512, "mkntfs -F -Q -L SYSTEM {}");
  velmor_test::format_range(image, 55296 * 512, 4096 * 512, "mkfs.vfat -n LOGICAL {}");
  velmor_test::add_image_disk(1, image);
  auto truth = velmor_test::read_sfdisk_json(image);
  local_storage s(nullptr);
  auto d = s.get_disk(1);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->partition_style(), 1);
  EXPECT_EQ(d->signature(), 0x5eed0001u);
  EXPECT_EQ(d->guid(), L"");
  EXPECT_TRUE(d->is_dynamic());  // the logical partition of type 0x42

  // Every partition of sfdisk's view is listed, logical ones included.
  auto parts = d->get_partitions();
  for (auto& t : truth.partitions) {
    SCOPED_TRACE(t.start);
    auto it = std::find_if(parts.begin(), parts.end(), [&](auto& p) { return p->offset() == t.start * 512; });
    ASSERT_NE(it, parts.end());
    EXPECT_EQ((*it)->size(), t.size * 512);
    EXPECT_EQ((*it)->mbr_type(), std::stoul(t.type, nullptr, 16));
    EXPECT_EQ((*it)->is_active(), t.bootable);
    EXPECT_EQ((*it)->gpt_type(), L"");
  }
  // The links from each boot record to the next come on top of sfdisk's
  // list (three logical partitions, two links).
  EXPECT_EQ(parts.size(), truth.partitions.size() + 2);
  EXPECT_EQ(d->number_of_partitions(), parts.size());

  // Space: the container counts only for its boot-record sectors; the
  // logical partitions and the gaps below 1 MiB between them count as
  // allocated, so everything up to the end of the last logical partition is
  // allocated, and the largest free extent is what lies behind it, less the
  // 1 MiB kept at the end. (Counting the whole container interior as a gap
  // would make it the largest free extent.)
  EXPECT_EQ(d->allocated_size(), (55296 + 4096) * 512ull);
  EXPECT_EQ(d->largest_free_extent(), 64 * MiB - (55296 + 4096) * 512ull - MiB);

  // Volumes: the NTFS, the unformatted FAT32 primary and the logical FAT
  // one; none for the Linux and the dynamic-disk partitions.
  auto volumes = d->get_volumes();
  ASSERT_EQ(volumes.size(), 3u);
  EXPECT_EQ(volumes[0]->file_system(), L"NTFS");
  EXPECT_EQ(volumes[0]->file_system_label(), L"SYSTEM");
  EXPECT_EQ(volumes[1]->file_system(), L"");
  EXPECT_EQ(volumes[2]->file_system(), L"FAT");
  EXPECT_EQ(volumes[2]->file_system_label(), L"LOGICAL");
}

// The accounting of free and allocated space, against hand-computed sizes.
TEST_F(local_storage_test, space_accounting_of_gpt_disks) {
  struct row {
    const char* name;
    std::uint64_t disk_size;
    std::string sgdisk;
    std::uint64_t allocated, largest_free;
    std::uint32_t partitions;
  };
  const std::uint64_t GiB = 1024 * MiB;
  std::vector<row> rows = {
      {"three partitions on 20 GiB", 20 * GiB, "-n1:2048:+100M -n2:206848:+16M -n3:239616:+10G",
       MiB + 100 * MiB + 16 * MiB + 10 * GiB, 20 * GiB - (117 * MiB + 10 * GiB) - MiB, 3},
      // A gap of exactly 1 MiB between partitions is free, not allocated.
      {"one MiB gap", 64 * MiB, "-n1:2048:+8M -n2:20480:+8M", MiB + 16 * MiB, 45 * MiB, 2},
      // A smaller gap is allocated.
      {"small gap", 64 * MiB, "-n1:2048:+8M -n2:18440:+8M", MiB + 16 * MiB + 8 * 512,
       64 * MiB - (18440 * 512 + 8 * MiB) - MiB, 2},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto image = images_ / "space.img";
    velmor_test::make_gpt_image(image, r.disk_size, r.sgdisk);
    velmor_test::add_image_disk(0, image);
    local_storage s(nullptr);
    auto d = s.get_disk(0);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->number_of_partitions(), r.partitions);
    EXPECT_EQ(d->allocated_size(), r.allocated);
    EXPECT_EQ(d->largest_free_extent(), r.largest_free);
  }
}

TEST_F(local_storage_test, partition_style_of_empty_tables) {
  struct row {
    const char* name;
    const char* script;
    std::uint16_t style;
  } rows[] = {
      {"raw", "", 0},
      {"empty MBR without signature", "label: dos\nlabel-id: 0x0\n", 0},
      {"empty MBR with signature", "label: dos\nlabel-id: 0x1234\n", 1},
      {"one partition without signature", "label: dos\nlabel-id: 0x0\nstart=2048, size=2048, type=7\n", 1},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto image = images_ / "style.img";
    velmor_test::make_mbr_image(image, 8 * MiB, r.script);
    velmor_test::add_image_disk(0, image);
    local_storage s(nullptr);
    auto d = s.get_disk(0);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->partition_style(), r.style);
  }
}

TEST_F(local_storage_test, disks_the_controls_cannot_fill_and_identity_from_inquiry) {
  auto image = images_ / "d.img";
  velmor_test::make_mbr_image(image, 8 * MiB, "label: dos\nstart=2048, size=2048, type=7\n");
  auto no_address = velmor_test::add_image_disk(0, image);
  no_address.scsi.reset();
  pd::save_disk(no_address);
  auto falcon = velmor_test::add_image_disk(1, image);
  falcon.vendor = "FALCON";
  falcon.serial = "FS-0042";
  falcon.failing_controls = {{pd::IOCTL_STORAGE_QUERY_PROPERTY, 1}};
  pd::save_disk(falcon);
  auto other = velmor_test::add_image_disk(2, image);
  other.vendor = "ACME";
  other.failing_controls = {{pd::IOCTL_STORAGE_QUERY_PROPERTY, 1}};
  pd::save_disk(other);
  auto silent = velmor_test::add_image_disk(3, image);
  silent.failing_controls = {{pd::IOCTL_STORAGE_QUERY_PROPERTY, 1}, {pd::IOCTL_SCSI_PASS_THROUGH, 1}};
  pd::save_disk(silent);

  velmor_test::log_capture log(1);
  local_storage s(nullptr);
  auto disks = s.get_disks();
  ASSERT_EQ(disks.size(), 2u);  // neither the disk without SCSI address nor the one without identity
  EXPECT_EQ(disks[0]->number(), 1u);
  EXPECT_EQ(disks[0]->manufacturer(), L"FALCON");
  EXPECT_EQ(disks[0]->serial_number(), L"FS-0042");
  EXPECT_EQ(disks[1]->manufacturer(), L"ACME");
  EXPECT_EQ(disks[1]->serial_number(), L"");
  EXPECT_TRUE(log.contains(L"Can't get storage query property information"));
  EXPECT_TRUE(log.contains(L"Can't get query scsi pass through data"));
}

TEST_F(local_storage_test, attributes_go_through_the_controls_else_to_the_inner_disk) {
  auto image = images_ / "a.img";
  velmor_test::make_mbr_image(image, 8 * MiB, "label: dos\nstart=2048, size=2048, type=7\n");
  auto entry = velmor_test::add_image_disk(0, image);
  auto inner = std::make_shared<fake_storage>();
  auto inner_disk = std::make_shared<velmor_test::fake_disk>();
  inner->disks.push_back(inner_disk);
  local_storage s(inner);
  auto d = s.get_disk(0);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->set_read_only_flag());
  EXPECT_TRUE(pd::find_disk(0)->read_only);
  EXPECT_FALSE(pd::find_disk(0)->offline);
  EXPECT_TRUE(d->offline());
  EXPECT_TRUE(pd::find_disk(0)->offline);
  EXPECT_TRUE(d->online());  // clears both
  EXPECT_FALSE(pd::find_disk(0)->offline);
  EXPECT_FALSE(pd::find_disk(0)->read_only);
  EXPECT_TRUE(inner_disk->calls.empty());

  // Properties only the platform knows come from the inner disk.
  EXPECT_EQ(d->unique_id(), L"60022480abcdef");
  EXPECT_EQ(d->unique_id_format(), 3);
  EXPECT_EQ(d->location(), L"PCI Slot 3");
  EXPECT_TRUE(d->is_offline());
  EXPECT_EQ(d->offline_reason(), 4);

  entry = *pd::find_disk(0);
  entry.failing_controls = {{pd::IOCTL_DISK_SET_DISK_ATTRIBUTES, 5}};
  pd::save_disk(entry);
  EXPECT_TRUE(d->offline());
  EXPECT_TRUE(d->clear_read_only_flag());
  EXPECT_TRUE(d->initialize(2));
  EXPECT_TRUE(d->create_partition(MiB, false, MiB, 0, L"", false, 7, L"", false, false));
  EXPECT_EQ(inner_disk->calls,
            (std::vector<std::wstring>{L"offline", L"clear_read_only_flag", L"initialize", L"create_partition"}));
  EXPECT_FALSE(pd::find_disk(0)->offline);
}

TEST_F(local_storage_test, without_inner_back_end_operations_report_failure) {
  make_gpt_disk();
  local_storage s(nullptr);
  auto d = s.get_disk(0);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->initialize(1));
  EXPECT_EQ(d->create_partition(MiB, true, 0, 0, L"", false, 0, L"", false, false), nullptr);
  auto p = s.get_partitions(0).at(0);
  EXPECT_EQ(p->set_attributes(false, false, false, false), 1u);
  auto v = s.get_volumes().at(0);
  EXPECT_FALSE(v->format(L"NTFS", L"x", 4096, false, true, false, false, false, false, false));
  EXPECT_FALSE(v->mount());
  EXPECT_FALSE(v->dismount(true, false));
  EXPECT_TRUE(v->extents().empty());
  EXPECT_EQ(v->health_status(), 0);
  EXPECT_EQ(d->unique_id(), L"");
}

TEST_F(local_storage_test, inner_objects_are_matched_and_used) {
  make_gpt_disk();
  auto inner = std::make_shared<fake_storage>();
  auto part = std::make_shared<velmor_test::fake_partition>();
  part->disk = 0;
  part->number = 2;
  inner->partitions.push_back(part);
  // Volume paths match without regard to case.
  auto vol = std::make_shared<velmor_test::fake_volume>();
  {
    local_storage probe(nullptr);
    vol->volume_path = upper(probe.get_volumes().at(1)->path());
  }
  inner->volumes.push_back(vol);
  local_storage s(inner);
  auto parts = s.get_partitions(0);
  EXPECT_EQ(parts[0]->set_attributes(true, true, true, true), 1u);
  EXPECT_EQ(parts[1]->set_attributes(true, true, true, true), 0u);
  EXPECT_EQ(part->calls.size(), 1u);
  auto v = s.get_volumes().at(1);
  EXPECT_EQ(v->type(), 4u);
  EXPECT_EQ(v->health_status(), 7);
  EXPECT_TRUE(v->format(L"NTFS", L"x", 4096, false, true, false, false, false, false, false));
  EXPECT_EQ(vol->calls, std::vector<std::wstring>{L"format NTFS"});
  EXPECT_EQ(v->extents().size(), 1u);
  EXPECT_EQ(s.get_volumes().at(0)->type(), 1u);
}

// A rescan whose inner back-end fails leaves every list as it was.
TEST_F(local_storage_test, failed_rescan_keeps_the_old_lists) {
  make_gpt_disk();
  auto inner = std::make_shared<fake_storage>();
  local_storage s(inner);
  ASSERT_EQ(s.get_disks().size(), 1u);
  ASSERT_EQ(s.get_volumes().size(), 3u);
  ASSERT_EQ(s.get_partitions().size(), 4u);
  inner->throw_on_rescan = true;
  EXPECT_THROW(s.rescan(), storage::exception);
  EXPECT_EQ(s.get_disks().size(), 1u);
  EXPECT_EQ(s.get_volumes().size(), 3u);
  EXPECT_EQ(s.get_partitions().size(), 4u);
  EXPECT_EQ(s.get_volumes(0).size(), 3u);

  // A good rescan sees a disk added since; objects handed out before keep
  // their values.
  auto old_disk = s.get_disk(0);
  inner->throw_on_rescan = false;
  make_gpt_disk(1);
  s.rescan();
  EXPECT_EQ(s.get_disks().size(), 2u);
  EXPECT_EQ(s.get_partitions().size(), 8u);
  EXPECT_NE(s.get_disk(0), old_disk);
  EXPECT_EQ(old_disk->get_partitions().size(), 4u);
}

TEST_F(local_storage_test, get_disk_refreshes_the_inner_disk_and_logs_its_failure) {
  make_gpt_disk();
  auto inner = std::make_shared<fake_storage>();
  auto inner_disk = std::make_shared<velmor_test::fake_disk>();
  inner->disks.push_back(inner_disk);
  local_storage s(inner);
  int calls = inner->get_disk_calls;
  auto d = s.get_disk(0);
  EXPECT_EQ(inner->get_disk_calls, calls + 1);
  EXPECT_EQ(d->location(), L"PCI Slot 3");
  inner->throw_on_get_disk = true;
  velmor_test::log_capture log(1);
  auto again = s.get_disk(0);
  EXPECT_EQ(again, d);
  EXPECT_TRUE(log.contains(L"no such disk here"));
  EXPECT_EQ(d->location(), L"PCI Slot 3");  // the old inner disk stays
}

TEST_F(local_storage_test, system_disk_mount_points_and_optical_drives) {
  auto image = images_ / "sys.img";
  velmor_test::make_mbr_image(image, 64 * MiB,
                              "label: dos\nlabel-id: 0x77\nstart=2048, size=4096, type=7, bootable\n"
                              "start=8192, size=40960, type=7\n");
  velmor_test::format_range(image, 8192 * 512, 40960 * 512, "mkntfs -F -Q -L WINDOWS {}");
  velmor_test::add_image_disk(0, image);
  auto second = velmor_test::add_image_disk(1, images_ / "sys.img");
  (void)second;
  auto volumes = pd::list_volumes();
  ASSERT_EQ(volumes.size(), 4u);
  ASSERT_TRUE(pd::add_mount_point(L"C:\\", volumes[1].name));
  ASSERT_TRUE(pd::add_mount_point(L"C:\\Data\\", volumes[1].name));
  ASSERT_TRUE(pd::set_system_drive(L"C"));
  // An optical drive with a medium.
  auto iso = images_ / "cd.iso";
  velmor_test::make_mbr_image(iso, 2 * MiB, "");
  pd::disk_entry cd;
  cd.number = 9;
  cd.backing = iso;
  cd.cdrom = true;
  cd.instance_id = L"IDE\\CDROMVELMOR\\1";
  pd::save_disk(cd);

  local_storage s(nullptr);
  EXPECT_EQ(s.system_disk_number(), 0);
  EXPECT_EQ(s.system_partition_number(), 2);
  auto d = s.get_disk(0);
  EXPECT_TRUE(d->is_system());
  EXPECT_TRUE(d->is_boot());
  EXPECT_TRUE(d->boot_from_disk());
  EXPECT_FALSE(s.get_disk(1)->is_system());
  auto parts = d->get_partitions();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_TRUE(parts[0]->is_system());  // active on the system disk
  EXPECT_FALSE(parts[0]->is_boot());
  EXPECT_TRUE(parts[1]->is_boot());
  EXPECT_EQ(parts[1]->drive_letter(), L"C:");
  EXPECT_EQ(parts[1]->access_paths(),
            (std::vector<std::wstring>{L"C:\\", L"C:\\Data\\", volumes[1].name}));

  auto all = s.get_volumes();
  ASSERT_EQ(all.size(), 5u);
  auto c = all[1];
  EXPECT_EQ(c->drive_letter(), L"C:");
  EXPECT_EQ(c->access_paths().size(), 3u);
  EXPECT_EQ(c->file_system_label(), L"WINDOWS");
  // The optical drive: its volume is listed, has no extents and belongs to no disk.
  auto cdv = all[4];
  EXPECT_EQ(cdv->drive_type(), 5u);
  EXPECT_EQ(s.get_disks().size(), 2u);
  for (auto& disk : s.get_disks())
    for (auto& v : disk->get_volumes()) EXPECT_NE(v, cdv);
  EXPECT_EQ(s.get_volumes(9).size(), 0u);
}

// Lists are read while rescans replace them (bounded; run under the
// thread sanitizer in the sanitizer build).
TEST_F(local_storage_test, concurrent_rescans_and_reads) {
  make_gpt_disk();
  auto inner = std::make_shared<fake_storage>();
  inner->disks.push_back(std::make_shared<velmor_test::fake_disk>());
  local_storage s(inner);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        if (s.get_disks().size() != 1 || s.get_partitions(0).size() != 4 || !s.get_disk(0)) ++bad;
        auto d = s.get_disk(0);
        if (d && d->location() != L"PCI Slot 3") ++bad;
      }
    });
  for (int i = 0; i < 10; ++i) s.rescan();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
}

// Devices that cannot be read: a disk whose image is gone is skipped, an
// optical drive without medium is listed but not ready.
TEST_F(local_storage_test, missing_media_are_logged_at_their_levels) {
  make_gpt_disk(0);
  auto gone = images_ / "gone.img";
  velmor_test::make_mbr_image(gone, 8 * MiB, "label: dos\nstart=2048, size=2048, type=7\n");
  velmor_test::add_image_disk(1, gone);
  std::filesystem::remove(gone);
  pd::disk_entry cd;
  cd.number = 5;
  cd.backing = images_ / "no-medium.iso";
  cd.cdrom = true;
  cd.instance_id = L"IDE\\CDROMVELMOR\\2";
  pd::save_disk(cd);

  velmor_test::log_capture log(4);
  local_storage s(nullptr);
  EXPECT_EQ(s.get_disks().size(), 1u);
  auto lines = log.lines();
  auto line_with = [&](const std::wstring& text) {
    for (auto& l : lines)
      if (l.find(text) != std::wstring::npos) return l;
    return std::wstring{};
  };
  std::wstring open_failed = line_with(L"CreateFile(\\\\?\\SCSI#DISK&VEN_VELMOR");
  EXPECT_NE(open_failed.find(L"|I|"), std::wstring::npos) << open_failed;
  EXPECT_NE(open_failed.find(L"error( 0x00000015 )"), std::wstring::npos) << open_failed;
  std::wstring not_ready = line_with(L"[Error: 21] - The device is not ready.");
  EXPECT_NE(not_ready.find(L"|I|"), std::wstring::npos) << not_ready;
  auto volumes = s.get_volumes();
  ASSERT_EQ(volumes.size(), 4u);
  EXPECT_EQ(volumes[3]->drive_type(), 5u);
  EXPECT_EQ(volumes[3]->file_system(), L"");
}

}  // namespace
