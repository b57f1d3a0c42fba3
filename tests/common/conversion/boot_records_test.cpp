// Boot record repairs on images made by sfdisk, sgdisk, mkfs.fat and
// mkntfs: CHS addresses of the active entries, the geometry of FAT and NTFS
// boot sectors (read back by minfo and od), the MBR signature, the GPT head
// written back, and the retries of a disk that refuses writes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/conversion/boot_records.hpp"
#include "common/conversion/conversion_context.hpp"
#include "disk_images.hpp"
#include "platform/disks/device_io.hpp"
#include "platform/disks/volume_files.hpp"
#include "platform/process_env.hpp"
#include "tessel/common/fake_time.hpp"
#include "tessel/common/log_capture.hpp"
#include "test_support.hpp"

using namespace conversion;
namespace pd = platform::disks;

namespace {

class boot_records : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_machine_root(root_.path() / "machine"); }
  void TearDown() override { platform::set_machine_root({}); }
  std::wstring volume_of(platform::DWORD disk, std::uint64_t offset) {
    for (const auto& v : pd::list_volumes())
      if (v.disk_number == disk && v.offset == offset) return v.name;
    return {};
  }
  velmor_test::temp_dir root_{"bootrec"};
};

TEST(chs, addresses_for_a_geometry) {
  const disk_geometry g{255, 63};
  struct row {
    std::uint32_t lba;
    std::array<std::uint8_t, 3> bytes;
  };
  const row rows[] = {
      {0, {0x00, 0x01, 0x00}},
      {2048, {0x20, 0x21, 0x00}},
      {2048 + 204800 - 1, {0xDF, 0x13, 0x0C}},
      {255 * 63 * 1024 - 1, {0xFE, 0xFF, 0xFF}},
      {255 * 63 * 1024, {0xFE, 0xFF, 0xFF}},
      {0xFFFFFFFFu, {0xFE, 0xFF, 0xFF}},
      {255 * 63 * 256, {0x00, 0x41, 0x00}},  // cylinder 256: bit 8 in bit 6
  };
  for (const auto& r : rows) EXPECT_EQ(chs_address(r.lba, g), r.bytes) << r.lba;
}

TEST_F(boot_records, active_entries_get_chs_for_the_geometry_and_gpt_is_left_alone) {
  auto image = root_ / "mbr.img";
  velmor_test::make_mbr_image(image, 160 << 20,
                              "label: dos\nlabel-id: 0x01020304\nstart=2048, size=204800, type=7, bootable\n"
                              "start=206848, size=8192, type=7\n");
  velmor_test::add_image_disk(0, image);
  std::string before = velmor_test::read_file(image).substr(0, 512);
  ASSERT_TRUE(update_mbr_partition_records(0, {255, 63}));
  std::string after = velmor_test::read_file(image).substr(0, 512);
  // A check of its own: CHS as the standard layout computes it.
  std::string py;
  ASSERT_EQ(velmor_test::sh("python3 -c \"import sys\nd=open(sys.argv[1],'rb').read(512)\n"
                            "def chs(l):\n  H,S=255,63\n  c,r=divmod(l,H*S)\n  h,s=divmod(r,S)\n"
                            "  return bytes([h,(s+1)|((c>>2)&0xC0),c&0xFF])\n"
                            "e=d[446:462]\nf=int.from_bytes(e[8:12],'little');n=int.from_bytes(e[12:16],'little')\n"
                            "print(e[1:4]==chs(f) and e[5:8]==chs(f+n-1))\" " + velmor_test::quoted(image),
                            &py),
            0)
      << py;
  EXPECT_EQ(py, "True\n");
  EXPECT_EQ(after.substr(447, 3), std::string("\x20\x21\x00", 3));
  EXPECT_EQ(after.substr(451, 3), std::string("\xDF\x13\x0C", 3));
  // The inactive entry and everything else keep their bytes.
  EXPECT_EQ(after.substr(462), before.substr(462));
  EXPECT_EQ(after.substr(0, 447), before.substr(0, 447));

  // The signature: changed once, then left as it is.
  ASSERT_TRUE(update_mbr_signature(0, 0xA1B2C3D4));
  EXPECT_EQ(velmor_test::read_sfdisk_json(image).id, "0xa1b2c3d4");
  {
    velmor_test::log_capture log(4);
    ASSERT_TRUE(update_mbr_signature(0, 0xA1B2C3D4));
    EXPECT_TRUE(log.contains(L"MBR Signature is not changed. "));
  }

  auto gpt = root_ / "gpt.img";
  velmor_test::make_gpt_image(gpt, 8 << 20, "-n1:2048:+2M -t1:0700");
  velmor_test::add_image_disk(1, gpt);
  const std::string gpt_before = velmor_test::read_file(gpt);
  EXPECT_TRUE(update_mbr_partition_records(1, {255, 63}));
  EXPECT_TRUE(update_mbr_signature(1, 5));
  EXPECT_EQ(velmor_test::read_file(gpt), gpt_before);
  EXPECT_FALSE(update_mbr_partition_records(9, {255, 63}));
}

TEST_F(boot_records, boot_sector_geometry_of_fat_and_ntfs_volumes) {
  auto image = root_ / "vol.img";
  velmor_test::make_mbr_image(image, 48 << 20,
                              "label: dos\nstart=2048, size=32768, type=6, bootable\nstart=36864, size=32768, type=7\n"
                              "start=71680, size=16384, type=7\n");
  velmor_test::format_range(image, 2048 * 512, 32768 * 512, "mkfs.fat -F 16 -g 16/32 {}");
  velmor_test::format_range(image, 36864 * 512, 32768 * 512, "mkntfs -q -F -Q -H 16 -S 32 {}");
  velmor_test::format_range(image, 71680 * 512, 16384 * 512, "mkfs.ext4 -q -F {}");
  velmor_test::add_image_disk(0, image);
  const std::wstring fat = volume_of(0, 2048 * 512), ntfs = volume_of(0, 36864 * 512),
                     ext = volume_of(0, 71680 * 512);
  ASSERT_FALSE(fat.empty() || ntfs.empty() || ext.empty());
  ASSERT_TRUE(pd::SetVolumeMountPointW(L"K:\\", fat));

  EXPECT_TRUE(update_boot_sector_geometry(L"K:", {255, 63}));
  auto fat_part = root_ / "fat.part";
  ASSERT_EQ(velmor_test::sh("dd if=" + velmor_test::quoted(image) + " of=" + velmor_test::quoted(fat_part) +
                            " bs=512 skip=2048 count=32768 status=none"),
            0);
  std::string minfo;
  ASSERT_EQ(velmor_test::sh("MTOOLS_SKIP_CHECK=1 minfo -i " + velmor_test::quoted(fat_part) + " ::", &minfo), 0) << minfo;
  EXPECT_NE(minfo.find("-h 255 -s 63"), std::string::npos) << minfo;
  EXPECT_NE(minfo.find("hidden sectors: 0"), std::string::npos) << minfo;

  // NTFS: refused while a writer holds the volume, then written.
  const std::wstring ntfs_device = ntfs.substr(0, ntfs.size() - 1);
  const auto ntfs_sector = [&] { return velmor_test::read_file(image).substr(36864 * 512, 512); };
  const std::string untouched = ntfs_sector();
  {
    platform::DWORD error = 0;
    auto writer = pd::volume_files::open_for_writing(ntfs, error);
    ASSERT_TRUE(writer) << error;
    velmor_test::log_capture log(1);
    EXPECT_TRUE(update_boot_sector_geometry(ntfs_device, {255, 63}));
    EXPECT_TRUE(log.contains(L"FSCTL_LOCK_VOLUME Error (5)"));
    EXPECT_EQ(ntfs_sector(), untouched);
  }
  EXPECT_TRUE(update_boot_sector_geometry(ntfs_device, {255, 63}));
  std::string od;
  ASSERT_EQ(velmor_test::sh("od -An -tu2 -j " + std::to_string(36864 * 512 + 24) + " -N4 " + velmor_test::quoted(image),
                            &od),
            0);
  EXPECT_EQ(od.substr(od.find_first_not_of(' ')), "63   255\n") << od;
  const std::string written = ntfs_sector();
  EXPECT_EQ(written.substr(0, 24), untouched.substr(0, 24));
  EXPECT_EQ(written.substr(28), untouched.substr(28));

  // Already right: not locked, not written; an ext4 volume: skipped, true.
  {
    velmor_test::log_capture log(1);
    EXPECT_TRUE(update_boot_sector_geometry(ntfs_device, {255, 63}));
    const std::wstring ext_device = ext.substr(0, ext.size() - 1);
    const std::string ext_before = velmor_test::read_file(image).substr(71680 * 512, 512);
    EXPECT_TRUE(update_boot_sector_geometry(ext_device, {255, 63}));
    EXPECT_TRUE(log.contains(L"Unknow partition file system type"));
    EXPECT_FALSE(log.contains(L"FSCTL_LOCK_VOLUME"));
    EXPECT_EQ(velmor_test::read_file(image).substr(71680 * 512, 512), ext_before);
  }
  EXPECT_FALSE(update_boot_sector_geometry(L"Q:", {255, 63}));
}

TEST_F(boot_records, the_saved_gpt_head_mends_a_scribbled_disk) {
  auto image = root_ / "gpt.img";
  velmor_test::make_gpt_image(image, 16 << 20, "-n1:2048:+4M -t1:EF00 -n2:0:+4M -t2:0700");
  velmor_test::add_image_disk(0, image);
  conversion_context c;
  c.storage = tessel::windows::storage::get_local();
  ASSERT_TRUE(c.storage);
  c.boot_disk = c.storage->get_disk(0);
  c.boot_disk_header = read_disk_head(0);
  ASSERT_EQ(c.boot_disk_header.size(), 17408u);
  EXPECT_EQ(velmor_test::read_file(image).substr(0, 17408), c.boot_disk_header);
  ASSERT_EQ(velmor_test::sh("dd if=/dev/urandom of=" + velmor_test::quoted(image) +
                            " bs=512 count=34 conv=notrunc status=none"),
            0);
  std::string out;
  EXPECT_NE(velmor_test::sh("sgdisk -v " + velmor_test::quoted(image), &out), 0);
  ASSERT_TRUE(c.update_gpt_header());
  EXPECT_EQ(velmor_test::sh("sgdisk -v " + velmor_test::quoted(image), &out), 0) << out;
  EXPECT_NE(out.find("No problems found"), std::string::npos) << out;

  // Nothing saved: true without opening any disk.
  conversion_context empty;
  velmor_test::log_capture log(2);
  EXPECT_TRUE(empty.update_gpt_header());
  EXPECT_TRUE(log.contains(L"Skipped to update the GPT header!"));
}

TEST_F(boot_records, a_disk_refusing_writes_is_tried_five_times_ten_seconds_apart) {
  auto image = root_ / "ro.img";
  velmor_test::make_mbr_image(image, 8 << 20, "label: dos\nlabel-id: 0x1\nstart=2048, type=7, bootable\n");
  velmor_test::add_image_disk(0, image);
  ASSERT_TRUE(pd::set_disk_attributes(0, false, true));
  velmor_test::fake_time time;
  velmor_test::log_capture log(1);
  std::atomic<int> result{-1};
  std::thread t([&] { result = update_mbr_signature(0, 2) ? 1 : 0; });
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(time.clock.wait_for_waits_started(i));
    EXPECT_EQ(result, -1) << i;
    time.clock.advance(std::chrono::seconds(10));
  }
  t.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(time.clock.waits_started(), 5u);
  EXPECT_TRUE(log.contains(L"Failed to update the MBR signature. (19)"));

  // An interruption during a pause ends the tries.
  std::atomic<bool> stop{false};
  std::thread u([&] { result = update_mbr_partition_records(0, {255, 63}, [&] { return stop.load(); }) ? 1 : 0; });
  ASSERT_TRUE(time.clock.wait_for_waits_started(6));
  stop = true;
  time.clock.advance(std::chrono::seconds(10));
  u.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(time.clock.waits_started(), 6u);
}

// The saved GPT head on a disk that is not there, or that refuses the
// write, is a failure.
TEST_F(boot_records, a_gpt_head_that_cannot_be_written_is_a_failure) {
  auto image = root_ / "ro.img";
  velmor_test::make_gpt_image(image, 16 << 20, "-n1:2048:+4M -t1:0700");
  velmor_test::add_image_disk(0, image);
  const std::string head = velmor_test::read_file(image).substr(0, 17408);
  velmor_test::log_capture log(1);
  EXPECT_FALSE(write_disk_head(9, head, {})) << "no disk 9";
  ASSERT_TRUE(pd::set_disk_attributes(0, false, true));
  EXPECT_FALSE(write_disk_head(0, head, [] { return true; })) << "a read-only disk";
  EXPECT_TRUE(log.contains(L"Failed to update the GPT header. (19)"));
  EXPECT_FALSE(log.contains(L"Succeeded to update the GPT header!"));
}

}  // namespace
