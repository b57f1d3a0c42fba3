// Temporary drive letters and the volumes of converted disks over the disk
// stand-in's DOS-device table and mount points: the letter a mount takes
// and gives back, the RAW refusal, chkdsk's command line, dismounts, a
// letter left by a killed process, two processes choosing at once, and the
// mounting and unmounting of a disk's volumes.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <set>
#include <thread>

#include "common/conversion/conversion_context.hpp"
#include "common/conversion/temp_drive_letter.hpp"
#include "common/services/program_start.hpp"
#include "disk_images.hpp"
#include "platform/disks/device_io.hpp"
#include "platform/disks/disk_records.hpp"
#include "platform/disks/volume_files.hpp"
#include "platform/process_env.hpp"
#include "program_process.hpp"
#include "tessel/common/fake_time.hpp"
#include "tessel/common/log_capture.hpp"
#include "tessel/windows/com_init.hpp"
#include "test_support.hpp"

using namespace conversion;
namespace pd = platform::disks;
namespace fs = std::filesystem;

namespace {

bool letter_defined(wchar_t letter) { return (pd::GetLogicalDrives() >> (letter - L'A')) & 1; }

std::wstring dos_target(const std::wstring& device) {
  wchar_t buffer[260];
  return pd::QueryDosDeviceW(device.c_str(), buffer, 260) ? std::wstring(buffer) : std::wstring();
}

// A disk with an NTFS partition, a FAT16 one and one without a file system.
void make_disk(const fs::path& image, platform::DWORD n) {
  velmor_test::make_mbr_image(image, 40 << 20,
                              "label: dos\nstart=2048, size=24576, type=7, bootable\nstart=26624, size=24576, type=6\n"
                              "start=51200, size=8192, type=7\n");
  velmor_test::format_range(image, 2048 * 512, 24576 * 512, "mkntfs -q -F -Q -L SYS {}");
  velmor_test::format_range(image, 26624 * 512, 24576 * 512, "mkfs.fat -F 16 {}");
  velmor_test::add_image_disk(n, image);
}

class letters : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = root_.path() / "machine";
    platform::set_machine_root(machine_);
    fs::create_directories(machine_ / "Windows" / "System32");
    fs::copy_file(CHKDSK_PATH, machine_ / "Windows" / "System32" / "chkdsk.exe");
  }
  void TearDown() override { platform::set_machine_root({}); }
  std::wstring volume_at(platform::DWORD disk, std::uint64_t offset) {
    for (const auto& v : pd::list_volumes())
      if (v.disk_number == disk && v.offset == offset) return v.name;
    return {};
  }
  velmor_test::temp_dir root_{"letters"};
  fs::path machine_;
};

// Letters given back dismount first, with a pause of a second each.
class quick_letters : public letters {
 protected:
  velmor_test::fake_time time_;
  velmor_test::clock_driver driver_{time_};
};

TEST(drive_letter_text, only_a_letter_with_a_colon) {
  struct row {
    const char* text;
    bool letter;
  };
  const row rows[] = {{"C:", true},     {"z:\\", true},  {"C:\\Windows", false}, {"C", false}, {"1:", false},
                      {"", false},      {"C:/", false},  {"CD:", false},          {"\\\\?\\C:", false}};
  for (const auto& r : rows) {
    EXPECT_EQ(is_drive_letter(std::string(r.text)), r.letter) << r.text;
    EXPECT_EQ(is_drive_letter(std::wstring(r.text, r.text + std::strlen(r.text))), r.letter) << r.text;
  }
  EXPECT_TRUE(is_drive_letter(std::wstring(L"D:\0xyz", 6)));
  EXPECT_TRUE(is_drive_letter(std::wstring(L"D:\\\0xyz", 7)));
}

TEST_F(quick_letters, a_partition_is_mapped_checked_and_given_back) {
  make_disk(root_ / "d.img", 0);
  ASSERT_TRUE(pd::SetVolumeMountPointW(L"C:\\", volume_at(0, 26624 * 512)));
  velmor_test::log_capture log(-1);
  {
    auto letter = mount_harddisk_partition(0, 1);
    ASSERT_TRUE(letter);
    EXPECT_EQ(letter->letter, L"D:\\");
    EXPECT_EQ(letter->volume_path, L"\\Device\\Harddisk0\\Partition1");
    EXPECT_EQ(dos_target(L"D:"), L"\\Device\\Harddisk0\\Partition1");
    std::wstring fs_name;
    ASSERT_TRUE(pd::GetVolumeInformationW(L"D:\\", nullptr, 0, nullptr, nullptr, nullptr, &fs_name, 10));
    EXPECT_EQ(fs_name, L"NTFS");
    // chkdsk ran with the bare letter after /x, and only read.
    EXPECT_EQ(velmor_test::read_file(machine_ / "logs" / "chkdsk.args"), "/f\t/x\tD:\n");
    EXPECT_EQ(log.count(L"Run Command '"), 1u);
    EXPECT_TRUE(log.contains(L"chkdsk.exe /f /x D:' - result: \nThe type of the file system is NTFS."));

    // The volume GUID path without its backslash is mounted with one.
    const std::wstring fat = volume_at(0, 26624 * 512);
    auto second = mount_temp_drive_letter(fat.substr(0, fat.size() - 1));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->letter, L"E:\\");
    std::wstring name;
    ASSERT_TRUE(pd::GetVolumeNameForVolumeMountPointW(L"E:\\", name));
    EXPECT_EQ(name, fat);
  }
  EXPECT_FALSE(letter_defined(L'D'));
  EXPECT_FALSE(letter_defined(L'E'));
  EXPECT_TRUE(letter_defined(L'C'));
  EXPECT_TRUE(dos_target(L"D:").empty());
}

TEST_F(letters, a_volume_without_a_file_system_leaves_no_letter) {
  make_disk(root_ / "d.img", 0);
  const std::wstring raw = volume_at(0, 51200 * 512);
  for (const std::wstring& path : {std::wstring(L"\\Device\\Harddisk0\\Partition3"), raw}) {
    velmor_test::log_capture log(2);
    EXPECT_FALSE(mount_temp_drive_letter(path)) << platform::wide_to_utf8(path);
    EXPECT_TRUE(log.contains(L"Failed to get volume information (C:\\) : ")) << platform::wide_to_utf8(path);
    EXPECT_EQ(pd::GetLogicalDrives(), 0u) << platform::wide_to_utf8(path);
  }
  EXPECT_FALSE(fs::exists(machine_ / "logs" / "chkdsk.args"));
}

TEST_F(letters, no_free_letter_and_a_defined_letter_give_nothing) {
  make_disk(root_ / "d.img", 0);
  for (wchar_t l = L'C'; l <= L'Z'; ++l) {
    const std::wstring device{l, L':'};
    ASSERT_TRUE(pd::DefineDosDeviceW(pd::DDD_RAW_TARGET_PATH, device.c_str(), L"\\Device\\Null"));
  }
  velmor_test::log_capture log(-1);
  EXPECT_FALSE(mount_harddisk_partition(0, 1));
  EXPECT_TRUE(log.lines().empty());
  // A: and B: are never taken.
  EXPECT_EQ(pd::GetLogicalDrives() & 3u, 0u);
}

TEST_F(letters, dismounting_a_volume) {
  make_disk(root_ / "d.img", 0);
  const std::wstring ntfs = volume_at(0, 2048 * 512);
  ASSERT_TRUE(pd::SetVolumeMountPointW(L"M:\\", ntfs));
  velmor_test::fake_time time;
  auto run = [&](const std::wstring& path) {
    std::atomic<int> result{-1};
    std::thread t([&] { result = dismount_volume(path) ? 1 : 0; });
    for (int i = 0; i < 200 && result == -1; ++i) {
      if (time.clock.blocked()) time.clock.advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    t.join();
    return result.load();
  };
  velmor_test::log_capture log(4);
  EXPECT_EQ(run(L"M:"), 1);
  EXPECT_TRUE(log.contains(L"Volume(M:) filesystem dismounted."));
  EXPECT_EQ(run(L"M:\\"), 0);
  EXPECT_TRUE(log.contains(L"Volume(M:\\) filesystem already dismounted."));
  // A file access mounts it again; a writer in the way: the dismount is forced.
  platform::DWORD error = 0;
  auto writer = pd::volume_files::open_for_writing(ntfs, error);
  ASSERT_TRUE(writer) << error;
  EXPECT_EQ(run(ntfs), 1);
  EXPECT_TRUE(log.contains(L"Lock volume(" + ntfs + L") failed. error: (5)."));
  writer.reset();
  EXPECT_EQ(run(L""), 0);
  EXPECT_EQ(run(L"Q:"), 0);
  // A volume named by its mount folder, with no closing backslash (the
  // forced dismount above left it dismounted).
  ASSERT_TRUE(pd::SetVolumeMountPointW(L"M:\\mounted\\", ntfs)) << platform::GetLastError();
  EXPECT_EQ(run(L"M:\\mounted"), 0);
  EXPECT_TRUE(log.contains(L"Volume(M:\\mounted) filesystem already dismounted."));
}

// The child of the kill test: holds a letter and reports it, then waits.
// No fixture: a killed child leaves no folder of its own behind.
TEST(letters_child, DISABLED_holds_a_letter) {
  // The machine is the parent's; the empty root of this process goes now, as
  // a killed process cannot remove it.
  std::error_code ec;
  if (const char* own = std::getenv("VELMOR_MACHINE_ROOT")) fs::remove(own, ec);
  platform::set_machine_root(fs::path(std::getenv("VELMOR_LETTER_ROOT")));
  auto letter = mount_harddisk_partition(0, std::atoi(std::getenv("VELMOR_LETTER_PARTITION")));
  ASSERT_TRUE(letter);
  std::ofstream(std::getenv("VELMOR_LETTER_OUT")) << platform::wide_to_utf8(letter->letter) << std::endl;
  if (std::getenv("VELMOR_LETTER_HOLD")) std::this_thread::sleep_for(std::chrono::minutes(2));
}

TEST_F(letters, a_killed_holder_leaves_its_letter_and_racing_processes_get_distinct_ones) {
  make_disk(root_ / "d.img", 0);
  auto out = [&](int i) { return root_ / ("letter" + std::to_string(i)); };
  auto env = [&](int i, bool hold) {
    std::vector<std::pair<std::string, std::string>> e{{"VELMOR_LETTER_ROOT", machine_.string()},
                                                       {"VELMOR_LETTER_PARTITION", std::to_string(i)},
                                                       {"VELMOR_LETTER_OUT", out(i).string()}};
    if (hold) e.emplace_back("VELMOR_LETTER_HOLD", "1");
    return e;
  };
  const std::string child = "letters_child.DISABLED_holds_a_letter";
  const int rc = velmor_test::run_own_test(child, root_ / "child1.txt", root_ / "child-machine", env(1, true),
                                           [&] { return fs::exists(out(1)) && fs::file_size(out(1)) > 0; }, 0);
  EXPECT_EQ(rc, 128 + SIGKILL) << velmor_test::read_file(root_ / "child1.txt");
  EXPECT_EQ(velmor_test::read_file(out(1)), "C:\\\n");
  // The letter stays defined, as on Windows until a restart.
  EXPECT_EQ(dos_target(L"C:"), L"\\Device\\Harddisk0\\Partition1");

  // Two processes at once: distinct letters, both after C:.
  std::thread a([&] {
    velmor_test::run_own_test(child, root_ / "child2.txt", root_ / "child-machine", env(2, false));
  });
  velmor_test::run_own_test(child, root_ / "child3.txt", root_ / "child-machine", env(1, false));
  a.join();
  const std::string l2 = velmor_test::read_file(out(2)), l3 = velmor_test::read_file(out(1));
  EXPECT_NE(l2, l3);
  EXPECT_TRUE((l2 == "D:\\\n" && l3 == "E:\\\n") || (l2 == "E:\\\n" && l3 == "D:\\\n")) << l2 << l3;
  // The children's own letters went with their objects; the killed one's by name.
  EXPECT_EQ(pd::GetLogicalDrives(), 1u << 2);
  release_drive_letter(L"C:\\");
  EXPECT_EQ(pd::GetLogicalDrives(), 0u);
}

TEST_F(quick_letters, threads_mounting_at_once_never_share_a_letter) {
  make_disk(root_ / "d.img", 0);
  make_disk(root_ / "e.img", 1);
  tessel::windows::com_init com;
  cloud::quill::install_storage_back_ends();
  std::vector<temp_drive_letter_ptr> held[2];
  std::thread threads[2];
  for (int t = 0; t < 2; ++t)
    threads[t] = std::thread([&, t] {
      tessel::windows::com_init c;
      for (int i = 0; i < 4; ++i) {
        auto l = mount_harddisk_partition(t, 1 + i % 2);
        if (l) held[t].push_back(l);
        if (i == 1) {
          // A disk's volumes mounted meanwhile take letters under the same mutex.
          conversion_context context;
          context.storage = tessel::windows::storage::get(L"", L"", L"");
          context.mount_disk_volumes(context.storage->get_disk(t));
        }
      }
    });
  for (auto& t : threads) t.join();
  std::set<std::wstring> letters_seen;
  for (auto& list : held)
    for (auto& l : list) EXPECT_TRUE(letters_seen.insert(l->letter).second) << platform::wide_to_utf8(l->letter);
  EXPECT_EQ(letters_seen.size(), 8u);
  // Six volumes of the two disks hold letters besides.
  EXPECT_EQ(__builtin_popcount(pd::GetLogicalDrives()), 14);
  for (auto& list : held) list.clear();
  for (platform::DWORD d = 0; d < 2; ++d) {
    conversion_context context;
    context.storage = tessel::windows::storage::get(L"", L"", L"");
    context.unmount_disk_volumes(context.storage->get_disk(d));
  }
  EXPECT_EQ(pd::GetLogicalDrives(), 0u);
}

TEST_F(letters, the_volumes_of_a_disk_get_letters_and_lose_them) {
  make_disk(root_ / "d.img", 0);
  ASSERT_TRUE(pd::SetVolumeMountPointW(L"G:\\", volume_at(0, 26624 * 512)));
  tessel::windows::com_init com;
  cloud::quill::install_storage_back_ends();
  conversion_context c;
  c.storage = tessel::windows::storage::get(L"", L"", L"");
  ASSERT_TRUE(c.storage);
  auto disk = c.storage->get_disk(0);
  ASSERT_TRUE(disk);
  velmor_test::log_capture log(-1);
  c.mount_disk_volumes(disk);
  // Listed at once: no wait; the lettered volume keeps G:.
  EXPECT_FALSE(log.contains(L"not ready"));
  std::wstring name;
  ASSERT_TRUE(pd::GetVolumeNameForVolumeMountPointW(L"G:\\", name));
  EXPECT_EQ(name, volume_at(0, 26624 * 512));
  ASSERT_TRUE(pd::GetVolumeNameForVolumeMountPointW(L"C:\\", name));
  EXPECT_EQ(name, volume_at(0, 2048 * 512));
  ASSERT_TRUE(pd::GetVolumeNameForVolumeMountPointW(L"D:\\", name));
  EXPECT_EQ(name, volume_at(0, 51200 * 512));
  EXPECT_TRUE(log.contains(L"SetVolumeMountPoint(C:\\,\\\\?\\Volume{"));
  c.unmount_disk_volumes(disk);
  EXPECT_EQ(pd::GetLogicalDrives(), 0u);
  EXPECT_EQ(log.count(L"DeleteVolumeMountPoint("), 3u);
}


// An MBR disk whose active partition has no access path (hidden) is waited
// for ten times, then its other volumes are lettered all the same; the same
// disk with no active partition is lettered at once.
TEST_F(quick_letters, an_mbr_disk_waits_for_its_active_partition_ten_times_at_most) {
  struct row {
    const char* why;
    const char* table;
    std::size_t waits;
  };
  const row rows[] = {
      {"hidden active partition", "label: dos\nstart=2048, size=24576, type=17, bootable\nstart=26624, size=24576, type=7\n",
       10},
      {"no active partition", "label: dos\nstart=2048, size=24576, type=17\nstart=26624, size=24576, type=7\n", 0},
  };
  tessel::windows::com_init com;
  cloud::quill::install_storage_back_ends();
  platform::DWORD n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    const auto image = root_ / ("m" + std::to_string(n) + ".img");
    velmor_test::make_mbr_image(image, 40 << 20, r.table);
    velmor_test::format_range(image, 2048 * 512, 24576 * 512, "mkntfs -q -F -Q {}");
    velmor_test::format_range(image, 26624 * 512, 24576 * 512, "mkntfs -q -F -Q {}");
    velmor_test::add_image_disk(n, image);
    conversion_context c;
    c.storage = tessel::windows::storage::get(L"", L"", L"");
    ASSERT_TRUE(c.storage);
    auto disk = c.storage->get_disk(n);
    ASSERT_TRUE(disk);
    velmor_test::log_capture log(2);
    c.mount_disk_volumes(disk);
    EXPECT_EQ(log.count(L"MBR boot partiton is not ready ("), r.waits);
    if (r.waits) {
      EXPECT_TRUE(log.contains(L"MBR boot partiton is not ready (0)"));
      EXPECT_TRUE(log.contains(L"MBR boot partiton is not ready (9)"));
    }
    std::wstring name;
    ASSERT_TRUE(pd::GetVolumeNameForVolumeMountPointW(L"C:\\", name));
    EXPECT_EQ(name, volume_at(n, 26624 * 512));
    c.unmount_disk_volumes(disk);
    EXPECT_EQ(pd::GetLogicalDrives(), 0u);
    ASSERT_TRUE(pd::remove_disk(n));
    ++n;
  }
}

}  // namespace
