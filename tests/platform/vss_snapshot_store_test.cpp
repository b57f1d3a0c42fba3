// The shadow-copy stand-in on NTFS volumes of disk images: a snapshot holds
// the volume's bytes of its moment, sets are seen by other processes, a
// process killed while taking leaves the store readable, deletion by set.
#include "platform/vss/snapshot_store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "disk_images.hpp"
#include "platform/disks/disk_table.hpp"
#include "test_support.hpp"

namespace {

namespace vss = platform::vss;
using velmor_test::read_file;

class vss_store : public ::testing::Test {
 protected:
  void SetUp() override {
    image = images / "ntfs.img";
    velmor_test::make_mbr_image(image, 48 << 20,
                                "label: dos\nlabel-id: 0x21\nstart=2048, size=20480, type=7\n"
                                "start=22528, size=20480, type=6\n");
    velmor_test::format_range(image, 2048 * 512, 20480 * 512, "mkntfs -F -Q -L DATA {}");
    velmor_test::format_range(image, 22528 * 512, 20480 * 512, "mkfs.vfat {}");
    velmor_test::add_image_disk(5, image);
    for (const auto& v : platform::disks::list_volumes()) volumes.push_back(v.name);
    ASSERT_EQ(volumes.size(), 2u);
  }
  // The bytes of the NTFS partition in the image right now.
  std::string ntfs_bytes() const { return read_file(image).substr(2048 * 512, 20480 * 512); }
  void scribble() const {
    std::string out;
    ASSERT_EQ(velmor_test::sh("printf 'changed' | dd of=" + velmor_test::quoted(image) +
                                  " bs=1 seek=" + std::to_string(2048 * 512 + 4096) + " conv=notrunc status=none",
                              &out),
              0)
        << out;
  }

  velmor_test::temp_dir images{"vss-images"};
  std::filesystem::path image;
  std::vector<std::wstring> volumes;  // NTFS first, by partition order
};

TEST_F(vss_store, a_snapshot_keeps_the_volume_of_its_moment_and_other_processes_see_it) {
  vss::snapshot_set set;
  std::string id, again;
  ASSERT_EQ(set.add(volumes[0], id), vss::S_OK);
  // The same volume under another spelling, an unknown one, a volume without NTFS.
  std::wstring upper = volumes[0];
  for (auto& c : upper) c = static_cast<wchar_t>(std::towupper(c));
  EXPECT_EQ(set.add(upper, again), vss::VSS_E_OBJECT_ALREADY_EXISTS);
  EXPECT_EQ(set.add(L"\\\\?\\Volume{00000000-0000-0000-0000-000000000001}\\", again), vss::VSS_E_OBJECT_NOT_FOUND);
  EXPECT_EQ(set.add(volumes[1], again), vss::VSS_E_VOLUME_NOT_SUPPORTED);

  const std::string before = ntfs_bytes();
  std::vector<vss::snapshot_properties> taken;
  ASSERT_EQ(set.take(taken), vss::S_OK);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].snapshot_id, id);
  EXPECT_EQ(taken[0].snapshot_set_id, set.id());
  EXPECT_EQ(taken[0].snapshots_count, 1);
  EXPECT_EQ(taken[0].original_volume_name, volumes[0]);
  scribble();
  ASSERT_NE(ntfs_bytes(), before);
  EXPECT_EQ(read_file(vss::snapshot_image(taken[0].device_object)), before);

  // Another process lists and deletes it.
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<vss::snapshot_properties> all;
    std::int32_t deleted = 0;
    std::string left;
    bool ok = vss::query(all) == vss::S_OK && all.size() == 1 && all[0].snapshot_id == id &&
              vss::delete_set(set.id(), deleted, left) == vss::S_OK && deleted == 1 &&
              left == "00000000-0000-0000-0000-000000000000";
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::vector<vss::snapshot_properties> all;
  EXPECT_EQ(vss::query(all), vss::S_OK);
  EXPECT_TRUE(all.empty());
  EXPECT_TRUE(vss::snapshot_image(taken[0].device_object).empty());
  std::int32_t deleted = 0;
  std::string left;
  EXPECT_EQ(vss::delete_set(set.id(), deleted, left), vss::VSS_E_OBJECT_NOT_FOUND);
}

TEST_F(vss_store, a_take_killed_half_way_leaves_the_earlier_sets_readable) {
  vss::snapshot_set first;
  std::string id;
  ASSERT_EQ(first.add(volumes[0], id), vss::S_OK);
  std::vector<vss::snapshot_properties> kept;
  ASSERT_EQ(first.take(kept), vss::S_OK);
  // Children killed at spread moments of their take.
  for (int delay_us : {0, 200, 2000, 20000}) {
    pid_t pid = ::fork();
    if (pid == 0) {
      vss::snapshot_set s;
      std::string sid;
      std::vector<vss::snapshot_properties> out;
      if (s.add(volumes[0], sid) == vss::S_OK) s.take(out);
      ::pause();
      ::_exit(0);
    }
    ::usleep(static_cast<useconds_t>(delay_us));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::vector<vss::snapshot_properties> all;
    ASSERT_EQ(vss::query(all), vss::S_OK) << delay_us;
    ASSERT_GE(all.size(), 1u) << delay_us;
    EXPECT_EQ(all[0].snapshot_id, kept[0].snapshot_id);
    for (const auto& p : all) EXPECT_EQ(read_file(vss::snapshot_image(p.device_object)).size(), 20480u * 512) << delay_us;
  }
}

}  // namespace
