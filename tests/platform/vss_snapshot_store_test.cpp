// The shadow-copy stand-in on NTFS volumes of disk images: a snapshot holds
// the volume's bytes of its moment (where the image held data and where it
// was a hole), sets are seen by other processes, a process killed while
// taking leaves the store readable, deletion by set, a copy not flushed
// before the machine went down is gone.
#include "platform/vss/snapshot_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "disk_images.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/process_env.hpp"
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
  // The next test starts with an empty store.
  void TearDown() override {
    std::vector<vss::snapshot_properties> all;
    vss::query(all);
    for (const auto& p : all) {
      std::int32_t deleted = 0;
      std::string left;
      vss::delete_set(p.snapshot_set_id, deleted, left);
    }
  }
  // The bytes of the NTFS partition in the image right now.
  std::string ntfs_bytes() const { return read_file(image).substr(2048 * 512, 20480 * 512); }
  void scribble(std::uint64_t at = 2048 * 512 + 4096) const {
    std::string out;
    ASSERT_EQ(velmor_test::sh("printf 'changed' | dd of=" + velmor_test::quoted(image) +
                                  " bs=1 seek=" + std::to_string(at) + " conv=notrunc status=none",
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

TEST_F(vss_store, later_writes_into_data_and_into_holes_leave_the_snapshot_as_it_was) {
  // The image's first hole and its first data after a hole, inside the NTFS volume.
  const std::uint64_t start = 2048 * 512, end = start + 20480 * 512;
  int fd = ::open(image.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const off_t hole = ::lseek(fd, static_cast<off_t>(start), SEEK_HOLE);
  const off_t data = hole < 0 ? -1 : ::lseek(fd, hole, SEEK_DATA);
  ::close(fd);
  ASSERT_GT(hole, static_cast<off_t>(start));
  ASSERT_LT(data, static_cast<off_t>(end)) << "no data after a hole in the volume";
  vss::snapshot_set set;
  std::string id;
  ASSERT_EQ(set.add(volumes[0], id), vss::S_OK);
  const std::string before = ntfs_bytes();
  std::vector<vss::snapshot_properties> taken;
  ASSERT_EQ(set.take(taken), vss::S_OK);
  const auto copy = vss::snapshot_image(taken[0].device_object);
  ASSERT_EQ(read_file(copy), before);
  // Into the hole, into the data after it, past the boot file, at the volume's last bytes.
  for (std::uint64_t at : {static_cast<std::uint64_t>(hole) + 512, static_cast<std::uint64_t>(data) + 100,
                           start + 8192, end - 7})
    scribble(at);
  ASSERT_NE(ntfs_bytes(), before);
  EXPECT_EQ(read_file(copy), before);
  // A second set sees the changes; the first still does not.
  vss::snapshot_set second;
  ASSERT_EQ(second.add(volumes[0], id), vss::S_OK);
  std::vector<vss::snapshot_properties> later;
  ASSERT_EQ(second.take(later), vss::S_OK);
  EXPECT_EQ(read_file(vss::snapshot_image(later[0].device_object)), ntfs_bytes());
  EXPECT_EQ(read_file(copy), before);
}

TEST_F(vss_store, a_copy_not_flushed_in_an_earlier_boot_is_gone_and_its_files_removed) {
  vss::snapshot_set kept_set, lost_set;
  std::string kept_id, lost_id;
  ASSERT_EQ(kept_set.add(volumes[0], kept_id), vss::S_OK);
  ASSERT_EQ(lost_set.add(volumes[0], lost_id), vss::S_OK);
  std::vector<vss::snapshot_properties> kept, lost;
  ASSERT_EQ(kept_set.take(kept), vss::S_OK);
  ASSERT_EQ(lost_set.take(lost), vss::S_OK);
  const auto store = platform::machine_root() / "vss";
  const auto lost_copy = vss::snapshot_image(lost[0].device_object);
  ASSERT_FALSE(lost_copy.empty());
  // The lost set's copy names a boot that is not this one, as after a restart.
  ASSERT_TRUE(std::filesystem::exists(store / (lost_id + ".boot")));
  velmor_test::write_file(store / (lost_id + ".boot"), "00000000-0000-0000-0000-000000000000\n");

  // Another process sees only the kept set.
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<vss::snapshot_properties> all;
    vss::snapshot_properties found;
    bool ok = vss::query(all) == vss::S_OK && all.size() == 1 && all[0].snapshot_id == kept_id &&
              vss::find_snapshot(lost_id, found) == vss::VSS_E_OBJECT_NOT_FOUND &&
              vss::snapshot_image(lost[0].device_object).empty() &&
              !vss::snapshot_image(kept[0].device_object).empty();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::int32_t deleted = 0;
  std::string left;
  EXPECT_EQ(vss::delete_set(lost_set.id(), deleted, left), vss::VSS_E_OBJECT_NOT_FOUND);
  // The next take drops the lost copy's files; its snapshot's device
  // object is not the lost one's.
  vss::snapshot_set next;
  std::string next_id;
  ASSERT_EQ(next.add(volumes[0], next_id), vss::S_OK);
  std::vector<vss::snapshot_properties> taken;
  ASSERT_EQ(next.take(taken), vss::S_OK);
  EXPECT_FALSE(std::filesystem::exists(lost_copy));
  EXPECT_FALSE(std::filesystem::exists(store / (lost_id + ".boot")));
  EXPECT_NE(taken[0].device_object, lost[0].device_object);
  EXPECT_EQ(read_file(vss::snapshot_image(kept[0].device_object)), read_file(vss::snapshot_image(taken[0].device_object)));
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
