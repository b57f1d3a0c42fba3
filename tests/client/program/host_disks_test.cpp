// The client's description of its disks, reshaped on request: the system
// disk split in two parts (its partitions up to boot and system, and the
// rest) and the sizes cut to the end of the last partition, over disk images
// of the disk table.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "client/program/client_service_handler.hpp"
#include "common/disk/disk_uri.hpp"
#include "disk_images.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/process_env.hpp"
#include "tessel/windows/registry.hpp"
#include "test_support.hpp"

namespace {

namespace quill = cloud::quill;
namespace pd = platform::disks;
constexpr std::int64_t MiB = 1048576;

// What one reported disk must look like.
struct expected_disk {
  std::string suffix;  // after the disk's own name
  std::int64_t size;
  std::int64_t uri_start, uri_length;
  bool is_boot, is_system;
  std::size_t partitions;
};

class host_disks : public ::testing::Test {
 public:
  void SetUp() override { platform::set_machine_root(root_.path()); }
  void TearDown() override { platform::set_machine_root({}); }

  // Mounts the volume of the disk's partition at the drive letter.
  static void letter(std::uint32_t disk, std::uint32_t partition, const wchar_t* drive) {
    for (auto& v : pd::list_volumes())
      if (v.disk_number == disk && v.partition_number == partition) {
        ASSERT_TRUE(pd::add_mount_point(std::wstring(drive) + L":\\", v.name));
        return;
      }
    FAIL() << "no volume on disk " << disk << " partition " << partition;
  }

  // Disk 0: a 1 GiB GPT system disk: EFI system partition of 100 MiB at
  // 1 MiB, Windows (C:) of 400 MiB after it, data (D:) of 200 MiB at
  // 600 MiB. Disk 1: a 64 MiB MBR data disk with one partition of 16 MiB
  // at 1 MiB.
  void gpt_system_disk() {
    auto system = images_.path() / "system.img";
    velmor_test::make_gpt_image(system, 1024 * MiB,
                                "-n 1:2048:206847 -t 1:ef00 -n 2:206848:1026047 -t 2:0700 "
                                "-n 3:1228800:1638399 -t 3:0700");
    velmor_test::add_image_disk(0, system);
    auto data = images_.path() / "data.img";
    velmor_test::make_mbr_image(data, 64 * MiB, "label: dos\nstart=2048, size=32768, type=7\n");
    velmor_test::add_image_disk(1, data);
    letter(0, 2, L"C");
    letter(0, 3, L"D");
    ASSERT_TRUE(pd::set_system_drive(L"C"));
  }

  // Disk 0: a 64 MiB MBR system disk partitioned by the script, the
  // partitions of the list lettered (C: is the system drive).
  void mbr_system_disk(const std::string& script, const std::vector<std::pair<std::uint32_t, const wchar_t*>>& letters) {
    auto system = images_.path() / "system.img";
    velmor_test::make_mbr_image(system, 64 * MiB, "label: dos\n" + script);
    velmor_test::add_image_disk(0, system);
    for (const auto& [partition, drive] : letters) letter(0, partition, drive);
    ASSERT_TRUE(pd::set_system_drive(L"C"));
  }

  static void settings(int split, int protect) {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    if (split >= 0) key[L"SplitBootDisk"] = platform::DWORD(split);
    if (protect >= 0) key[L"ProtectedByPartitions"] = platform::DWORD(protect);
  }

  static quill::machine describe(bool split) {
    client::client_service_handler h(L"", false);
    quill::machine m;
    h.get_host_info2(m, true, split);
    return m;
  }

  static void check(const quill::machine& m, const std::vector<expected_disk>& expected, const std::string& base) {
    ASSERT_EQ(m.disks.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const auto& d = m.disks[i];
      const auto& e = expected[i];
      SCOPED_TRACE("disk " + std::to_string(i) + " " + d.name);
      EXPECT_EQ(d.name, base + e.suffix);
      EXPECT_EQ(d.size, e.size);
      disk::disk_uri uri(d.uri);
      EXPECT_EQ(uri.start, static_cast<std::uint64_t>(e.uri_start));
      EXPECT_EQ(uri.length, static_cast<std::uint64_t>(e.uri_length));
      EXPECT_EQ(d.detail.p.is_boot, e.is_boot);
      EXPECT_EQ(d.detail.p.is_system, e.is_system);
      EXPECT_EQ(d.detail.p.partitions.size(), e.partitions);
    }
  }

  velmor_test::temp_dir root_{"machine"}, images_{"images"};
};

TEST_F(host_disks, the_system_disk_splits_after_boot_and_system_and_sizes_follow_the_partitions) {
  gpt_system_disk();
  const quill::machine whole = describe(false);
  ASSERT_EQ(whole.disks.size(), 2u);
  const std::string base = whole.disks[0].name;
  ASSERT_TRUE(whole.disks[0].detail.p.is_system);
  std::string c, d;
  for (const auto& p : whole.disks[0].detail.p.partitions) {
    if (p.offset == 101 * MiB) c = p.drive_letter;
    if (p.offset == 600 * MiB) d = p.drive_letter;
  }
  ASSERT_FALSE(c.empty());
  ASSERT_FALSE(d.empty());
  const std::string data_name = whole.disks[1].name;
  ASSERT_EQ(data_name, base);  // the same make of disk: one name

  const expected_disk part1{", Part 1 {" + c + "}", 600 * MiB + 8 * MiB, 0, 600 * MiB, true, true, 2};
  const expected_disk part2{", Part 2 {" + d + "}", 424 * MiB + 9 * MiB, 600 * MiB, 424 * MiB + MiB, false, false, 1};
  const expected_disk part2_protected{", Part 2 {" + d + "}", 200 * MiB + 9 * MiB, 600 * MiB, 200 * MiB + MiB,
                                      false, false, 1};
  const expected_disk data{"", 64 * MiB, 0, 0, false, false, 1};
  const expected_disk data_protected{"", 17 * MiB, 0, 0, false, false, 1};
  struct {
    const char* what;
    int split_value, protect_value;  // -1: absent
    bool split_argument;
    std::vector<expected_disk> disks;
  } cases[] = {
      {"asked by the caller", -1, -1, true, {part1, part2, data}},
      {"asked by the setting", 1, 0, false, {part1, part2, data}},
      {"the setting at 0 leaves the caller's choice", 0, 0, false,
       {{"", 1024 * MiB, 0, 0, true, true, 3}, data}},
      {"split and protected by partitions", 0, 1, true, {part1, part2_protected, data_protected}},
      {"protected by partitions only", 0, 1, false, {{"", 800 * MiB, 0, 0, true, true, 3}, data_protected}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    settings(k.split_value, k.protect_value);
    check(describe(k.split_argument), k.disks, base);
  }
  // The parts keep their partitions: the first up to Windows, the second
  // the data partition.
  settings(0, 0);
  const quill::machine split = describe(true);
  ASSERT_EQ(split.disks.size(), 3u);
  EXPECT_EQ(split.disks[0].detail.p.partitions.rbegin()->offset, 101 * MiB);
  EXPECT_EQ(split.disks[1].detail.p.partitions.begin()->offset, 600 * MiB);
  // Both parts are the one disk: their identities differ only by region.
  disk::disk_uri one(split.disks[0].uri), two(split.disks[1].uri), disk(whole.disks[0].uri);
  two.start = one.start = disk.start;
  two.length = one.length = disk.length;
  EXPECT_TRUE(one == disk);
  EXPECT_TRUE(two == disk);
}

TEST_F(host_disks, disks_that_cannot_be_split_stay_whole) {
  struct {
    const char* what;
    std::string script;
    std::vector<std::pair<std::uint32_t, const wchar_t*>> letters;
    std::int64_t protected_size;
  } cases[] = {
      // A dynamic disk keeps its size even when protected by partitions.
      {"a dynamic system disk",
       "start=2048, size=16384, type=7, bootable\nstart=18432, size=32768, type=7\nstart=65536, size=16384, type=42\n",
       {{2, L"C"}},
       64 * MiB},
      // Boot and system (C:) on the last partition, after a data partition.
      {"boot and system on the last partition",
       "start=2048, size=16384, type=7\nstart=18432, size=32768, type=7, bootable\n",
       {{1, L"E"}, {2, L"C"}},
       25 * MiB},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    velmor_test::temp_dir fresh{"machine"};
    platform::set_machine_root(fresh.path());
    mbr_system_disk(k.script, k.letters);
    const quill::machine whole = describe(false);
    ASSERT_EQ(whole.disks.size(), 1u);
    ASSERT_TRUE(whole.disks[0].detail.p.is_system);
    const std::string base = whole.disks[0].name;
    const std::size_t partitions = whole.disks[0].detail.p.partitions.size();
    check(describe(true), {{"", 64 * MiB, 0, 0, true, true, partitions}}, base);
    settings(1, 1);
    check(describe(false), {{"", k.protected_size, 0, 0, true, true, partitions}}, base);
  }
}

TEST_F(host_disks, windows_pe_drops_the_boot_disk_and_ignores_the_split) {
  gpt_system_disk();
  settings(1, 1);
  ASSERT_TRUE(velmor_test::enter_winpe());
  const quill::machine m = describe(true);
  EXPECT_EQ(m.type, quill::machine_type::OFFLINE);
  EXPECT_EQ(m.role, quill::machine_role::OFFLINE_CLIENT);
  // The boot disk is gone; the data disk keeps its whole size.
  ASSERT_EQ(m.disks.size(), 1u);
  EXPECT_EQ(m.disks[0].detail.p.number, 1);
  EXPECT_EQ(m.disks[0].size, 64 * MiB);
}

// Reshaped descriptions and disk inventories on several threads at once
// share the handler's storage back-end.
TEST_F(host_disks, descriptions_and_inventories_on_many_threads_share_the_back_end) {
  gpt_system_disk();
  settings(1, 1);
  client::client_service_handler h(L"", false);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        if (t % 2) {
          quill::machine m;
          h.get_host_info2(m, true, false);
          ASSERT_EQ(m.disks.size(), 3u);
          EXPECT_EQ(m.disks[1].size, 209 * MiB);
        } else {
          std::set<quill::disk_info> listed;
          h.enumerate_disks(listed, false);
          EXPECT_EQ(listed.size(), 2u);
        }
      }
    });
  for (auto& t : threads) t.join();
}

TEST(partitions_end, the_largest_end_of_any_partition) {
  std::set<quill::partition_info> none, some;
  EXPECT_EQ(client::client_service_handler::partitions_end(none), 0u);
  quill::partition_info a, b;
  a.offset = 1 * MiB;
  a.size = 100 * MiB;
  b.offset = 50 * MiB;
  b.size = 10 * MiB;
  some = {a, b};
  EXPECT_EQ(client::client_service_handler::partitions_end(some), static_cast<std::uint64_t>(101 * MiB));
}

}  // namespace
