// The shadow-copy stand-in's copies on an XFS made in a file with reflink
// on and loop-mounted: a snapshot of an NTFS volume is a clone that shares
// its blocks with the disk image and keeps the bytes of its moment; a
// kernel-mounted ext4 volume copied under its freeze while a writer runs is
// fsck-clean; an NTFS volume mounted through FUSE is refused. Skipped where
// this machine cannot mount loop devices.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "disk_images.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/process_env.hpp"
#include "platform/vss/snapshot_store.hpp"
#include "platform/vss/volume_clone.hpp"
#include "test_support.hpp"

namespace {

namespace vss = platform::vss;
using velmor_test::quoted;
using velmor_test::read_file;
using velmor_test::sh;

class vss_clone : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string out;
    const auto xfs_image = dir / "xfs.img";
    if (sh("truncate -s 400M " + quoted(xfs_image) + " && mkfs.xfs -q -m reflink=1 " + quoted(xfs_image), &out) != 0)
      GTEST_SKIP() << "no mkfs.xfs: " << out;
    std::filesystem::create_directories(xfs);
    if (sh("mount -o loop " + quoted(xfs_image) + " " + quoted(xfs), &out) != 0)
      GTEST_SKIP() << "loop mounts are not possible here: " << out;
    mounted = true;
    platform::set_machine_root(xfs / "machine");
    image = xfs / "disk.img";
    velmor_test::make_mbr_image(image, 64 << 20,
                                "label: dos\nlabel-id: 0x51\nstart=2048, size=40960, type=7\n"
                                "start=43008, size=40960, type=83\n");
    velmor_test::format_range(image, 2048 * 512, 40960 * 512, "mkntfs -F -Q -L DATA {}");
    velmor_test::format_range(image, 43008 * 512, 40960 * 512, "mkfs.ext4 -q -F {}");
    velmor_test::add_image_disk(3, image);
    auto listed = platform::disks::list_volumes();
    // The Linux partition is no volume of the machine; its range is used directly.
    ASSERT_EQ(listed.size(), 1u);
    ntfs = listed[0].name;
  }
  void TearDown() override {
    std::string out;
    for (const auto& m : inner) sh("umount -l " + quoted(m) + " 2>/dev/null; true", &out);
    for (const auto& l : loops) sh("losetup -d " + l + " 2>/dev/null; true", &out);
    platform::set_machine_root({});
    if (mounted) sh("umount " + quoted(xfs) + " || umount -l " + quoted(xfs), &out);
  }
  // A loop device over the image's partition, mounted by the command.
  std::filesystem::path mount_partition(std::uint64_t sector, std::uint64_t sectors, const std::string& how) {
    std::string device;
    EXPECT_EQ(sh("losetup -f --show -o " + std::to_string(sector * 512) + " --sizelimit " +
                     std::to_string(sectors * 512) + " " + quoted(image),
                 &device),
              0)
        << device;
    while (!device.empty() && device.back() == '\n') device.pop_back();
    loops.push_back(device);
    auto point = dir / ("m" + std::to_string(inner.size()));
    std::filesystem::create_directories(point);
    std::string out;
    EXPECT_EQ(sh(how + " " + device + " " + quoted(point), &out), 0) << out;
    inner.push_back(point);
    return point;
  }

  velmor_test::temp_dir dir{"vss-clone"};
  std::filesystem::path xfs = dir / "xfs";
  std::filesystem::path image;
  std::wstring ntfs;
  bool mounted = false;
  std::vector<std::filesystem::path> inner;
  std::vector<std::string> loops;
};

TEST_F(vss_clone, a_snapshot_shares_the_image_blocks_and_keeps_its_moment) {
  vss::snapshot_set set;
  std::string id;
  ASSERT_EQ(set.add(ntfs, id), vss::S_OK);
  const std::string before = read_file(image).substr(2048 * 512, 40960 * 512);
  std::vector<vss::snapshot_properties> taken;
  ASSERT_EQ(set.take(taken), vss::S_OK);
  const auto copy = vss::snapshot_image(taken[0].device_object);
  std::string out;
  ASSERT_EQ(sh("filefrag -v " + quoted(copy), &out), 0) << out;
  EXPECT_NE(out.find("shared"), std::string::npos) << out;
  ASSERT_EQ(sh("printf changed | dd of=" + quoted(image) + " bs=1 seek=" + std::to_string(2048 * 512 + 8192) +
                   " conv=notrunc status=none",
               &out),
            0);
  EXPECT_EQ(read_file(copy), before);
}

TEST_F(vss_clone, a_kernel_mount_copied_under_its_freeze_is_clean_while_a_writer_runs) {
  auto point = mount_partition(43008, 40960, "mount -t ext4");
  vss::volume_range range{image, 43008ull * 512, 40960ull * 512};
  auto m = vss::find_volume_mount(range);
  ASSERT_EQ(m.point, point);
  EXPECT_EQ(m.type, "ext4");
  pid_t writer = ::fork();
  if (writer == 0) {
    for (int i = 0;; ++i)
      sh("head -c 65536 /dev/urandom > " + quoted(point / ("f" + std::to_string(i % 50))) + "; sync");
  }
  ::usleep(300000);
  const auto copy = dir / "copy.img";
  {
    vss::volume_freeze freeze({range});
    ASSERT_TRUE(freeze.ok());
    EXPECT_NE(vss::copy_volume_range(range, copy), vss::copy_method::none);
  }
  ::usleep(200000);
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  std::string out;
  EXPECT_EQ(sh("e2fsck -fn " + quoted(copy), &out), 0) << out;
}

TEST_F(vss_clone, a_volume_mounted_through_fuse_is_refused) {
  mount_partition(2048, 40960, "ntfs-3g");
  vss::snapshot_set set;
  std::string id;
  EXPECT_EQ(set.add(ntfs, id), vss::VSS_E_VOLUME_NOT_SUPPORTED);
}

}  // namespace
