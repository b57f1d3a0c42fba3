// The EFI system partition through the virtual adapter, against the built
// adapter host (root, /dev/fuse and loop devices only): the virtual disk
// read as an MBR disk whose first entry is the partition, its volume at a
// temporary letter, and nothing left once the object goes; a RAW partition
// detached at once; a killed holder's virtual disk and letter kept until
// they are given back by name.
#include "common/conversion/uefi_system_partition.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "adapter_host.hpp"
#include "disk_images.hpp"
#include "platform/disks/device_io.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/process_env.hpp"
#include "platform/registry/registry_api.hpp"
#include "tessel/common/log_capture.hpp"
#include "tessel/windows/drive_letters.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace pd = platform::disks;

class esp_through_adapter : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = velmor_test::adapter_host_missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    machine_ = dir_ / "machine";
    fs::create_directories(machine_ / "Windows" / "System32");
    fs::copy_file(CHKDSK_PATH, machine_ / "Windows" / "System32" / "chkdsk.exe");
    platform::set_machine_root(machine_);
    ASSERT_TRUE(velmor_test::install_adapter_node());
    // A GPT disk: a FAT32 ESP at 1 MiB, a second ESP without a file system.
    image_ = dir_ / "disk.img";
    velmor_test::make_gpt_image(image_, 1ull << 30,
                                "-n1:2048:+64M -t1:ef00 -n2:0:+40M -t2:ef00 -n3:0:+16M -t3:0700");
    velmor_test::format_range(image_, 1 << 20, 64 << 20, "mkfs.fat -F 32 -n ESPTEST {}");
    velmor_test::add_image_disk(0, image_);
    host_ = std::make_unique<velmor_test::adapter_host>(NIMBUSPORT_HOST, machine_, dir_ / "host.log");
    ASSERT_TRUE(host_->running()) << host_->log();
  }
  void TearDown() override {
    if (host_) {
      EXPECT_EQ(host_->stop(), 0) << host_->log();
    }
    if (!machine_.empty()) {
      platform::registry_store::close_all();
      platform::set_machine_root({});
    }
  }
  tessel::windows::storage::partition_ptr partition(std::uint32_t number) {
    for (const auto& p : storage_->get_partitions(0))
      if (p->partition_number() == number) return p;
    return nullptr;
  }
  std::vector<pd::disk_entry> shown() { return host_->shown(); }
  std::uint32_t letters() { return pd::GetLogicalDrives(); }

  velmor_test::temp_dir dir_{"esp"};
  fs::path machine_, image_;
  std::unique_ptr<velmor_test::adapter_host> host_;
  std::shared_ptr<tessel::windows::storage> storage_;
  // Real short waits: the host works in real time.
  conversion::pause_function pause_ = [](std::uint64_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return true;
  };
};

TEST_F(esp_through_adapter, the_partition_is_the_first_entry_of_a_virtual_mbr_disk_and_goes_with_its_object) {
  storage_ = tessel::windows::storage::get_local();
  ASSERT_TRUE(storage_);
  auto esp = partition(1);
  ASSERT_TRUE(esp);
  const std::uint32_t letters_before = letters();
  {
    auto mounted = conversion::mount_uefi_system_partition(storage_, esp, pause_);
    ASSERT_TRUE(mounted) << velmor_test::read_file(dir_ / "host.log");
    auto disks = shown();
    ASSERT_EQ(disks.size(), 1u);
    // Serial: the GUID name's leading part.
    auto* esp_letter = dynamic_cast<conversion::uefi_system_partition*>(mounted.get());
    ASSERT_TRUE(esp_letter);
    EXPECT_EQ(esp_letter->volume_path.size(), 36u);
    EXPECT_EQ(esp_letter->volume_path.compare(0, 20, platform::utf8_to_wide(disks[0].serial)), 0);
    EXPECT_EQ(esp_letter->adapter_disk_number, static_cast<std::int32_t>(disks[0].number));
    // The virtual disk's bytes as sfdisk reads them from the host's device.
    std::string table;
    ASSERT_EQ(velmor_test::sh("sfdisk -d '" + disks[0].backing.string() + "'", &table), 0) << table;
    EXPECT_NE(table.find("label: dos"), std::string::npos) << table;
    EXPECT_NE(table.find("start=        2048, size=      131072, type=b"), std::string::npos) << table;
    EXPECT_FALSE(disks[0].offline);
    // Its volume at the letter: the ESP's file system.
    std::wstring label, file_system;
    ASSERT_TRUE(pd::GetVolumeInformationW(mounted->root(), &label, 32, nullptr, nullptr, nullptr, &file_system, 10));
    EXPECT_EQ(file_system, L"FAT32");
    EXPECT_EQ(label, L"ESPTEST");
    // The physical disk is unchanged: still GPT.
    std::string physical;
    velmor_test::sh("sfdisk -d '" + image_.string() + "'", &physical);
    EXPECT_NE(physical.find("label: gpt"), std::string::npos);
  }
  // Gone with the object: the letter and the virtual disk.
  for (int i = 0; i < 100 && !shown().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(shown().empty());
  EXPECT_EQ(letters(), letters_before);
}

TEST_F(esp_through_adapter, a_raw_partition_is_detached_and_leaves_no_letter) {
  storage_ = tessel::windows::storage::get_local();
  ASSERT_TRUE(storage_);
  auto raw = partition(2);
  ASSERT_TRUE(raw);
  const std::uint32_t letters_before = letters();
  velmor_test::log_capture log(1);
  EXPECT_FALSE(conversion::mount_uefi_system_partition(storage_, raw, pause_));
  EXPECT_EQ(log.count(L"GetVolumeInformation("), 1u);
  for (int i = 0; i < 100 && !shown().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(shown().empty());
  EXPECT_EQ(letters(), letters_before);
}

// Interrupted while the new virtual disk is awaited: the disk it attached
// is detached again, whether or not it had appeared.
TEST_F(esp_through_adapter, an_interrupted_mount_detaches_the_disk_it_attached) {
  storage_ = tessel::windows::storage::get_local();
  ASSERT_TRUE(storage_);
  auto esp = partition(1);
  ASSERT_TRUE(esp);
  const std::uint32_t letters_before = letters();
  int waits = 0;
  EXPECT_FALSE(conversion::mount_uefi_system_partition(storage_, esp, [&](std::uint64_t) {
    ++waits;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return false;
  }));
  EXPECT_EQ(waits, 1);  // the wait after the attach
  for (int i = 0; i < 100 && !shown().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(shown().empty());
  EXPECT_EQ(letters(), letters_before);
}

// The child of the kill test: mounts the ESP through the adapter, reports
// its letter and virtual disk name, then waits to be killed. No fixture: the
// machine and the host are the parent's.
TEST(esp_child, DISABLED_holds_the_partition) {
  std::error_code ec;
  if (const char* own = std::getenv("VELMOR_MACHINE_ROOT")) fs::remove(own, ec);
  platform::set_machine_root(fs::path(std::getenv("VELMOR_ESP_ROOT")));
  auto storage = tessel::windows::storage::get_local();
  ASSERT_TRUE(storage);
  tessel::windows::storage::partition_ptr esp;
  for (const auto& p : storage->get_partitions(0))
    if (p->partition_number() == 1) esp = p;
  ASSERT_TRUE(esp);
  auto mounted = conversion::mount_uefi_system_partition(storage, esp, [](std::uint64_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return true;
  });
  auto* held = dynamic_cast<conversion::uefi_system_partition*>(mounted.get());
  ASSERT_TRUE(held);
  const fs::path out = std::getenv("VELMOR_ESP_OUT");
  std::ofstream(out.string() + ".part") << platform::wide_to_utf8(held->letter) << "\n"
                                        << platform::wide_to_utf8(held->volume_path) << "\n";
  fs::rename(out.string() + ".part", out);
  std::this_thread::sleep_for(std::chrono::minutes(2));
}

TEST_F(esp_through_adapter, a_killed_holder_leaves_its_virtual_disk_and_letter_until_given_back_by_name) {
  const std::uint32_t letters_before = letters();
  const fs::path out = dir_ / "held";
  const int rc = velmor_test::run_own_test(
      "esp_child.DISABLED_holds_the_partition", dir_ / "child.txt", dir_ / "child-machine",
      {{"VELMOR_ESP_ROOT", machine_.string()}, {"VELMOR_ESP_OUT", out.string()}}, [&] { return fs::exists(out); }, 0);
  ASSERT_EQ(rc, 128 + SIGKILL) << velmor_test::read_file(dir_ / "child.txt");
  std::istringstream held(velmor_test::read_file(out));
  std::string letter, name;
  std::getline(held, letter);
  std::getline(held, name);
  ASSERT_EQ(letter.size(), 3u);
  ASSERT_EQ(name.size(), 36u);
  // Both stay, as on Windows until a restart: the host lists the disk to
  // another caller, the letter is defined and not chosen again.
  auto disks = shown();
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0].serial, name.substr(0, 20));
  std::string listed;
  ASSERT_EQ(velmor_test::sh("python3 " +
                                velmor_test::quoted(velmor_test::fixtures_folder().parent_path() / "peers" /
                                                    "nimbusport_peer.py") +
                                " list " + velmor_test::quoted(host_->socket()),
                            &listed),
            0)
      << listed;
  EXPECT_EQ(listed.rfind(name + " ", 0), 0u) << listed;
  const std::uint32_t bit = 1u << (letter[0] - 'A');
  EXPECT_EQ(letters(), letters_before | bit);
  EXPECT_NE(platform::wide_to_utf8(tessel::windows::find_next_available_drive()), letter);

  conversion::detach_adapter_disk(platform::utf8_to_wide(name));
  EXPECT_TRUE(host_->shows(0)) << host_->log();
  conversion::release_drive_letter(platform::utf8_to_wide(letter));
  EXPECT_EQ(letters(), letters_before);
}

}  // namespace
