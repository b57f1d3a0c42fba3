// A GPT boot disk turned into a hybrid MBR for BIOS start and back, on
// replicas in the disk table, checked by the Debian tools (sfdisk, sgdisk,
// wipefs, fsck.fat, ntfsfix, hivexregedit) in processes of their own. The
// layouts an MBR cannot hold are refused before anything is written; a
// failure after the first write leaves the disk as it was.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "common/conversion/conversion_context.hpp"
#include "common/conversion/hybrid_mbr.hpp"
#include "common/conversion/partition_tables.hpp"
#include "common/services/program_start.hpp"
#include "platform/disks/device_io.hpp"
#include "platform/disks/disk_records.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/disks/partition_table.hpp"
#include "platform/files/file_layer.hpp"
#include "platform/process_env.hpp"
#include "platform/registry/registry_api.hpp"
#include "bootable_replica.hpp"
#include "tessel/common/fake_time.hpp"
#include "tessel/common/log_capture.hpp"
#include "tessel/windows/com_init.hpp"
#include "test_support.hpp"

using namespace conversion;
namespace pd = platform::disks;
namespace fs = std::filesystem;
using velmor_test::sh;

namespace {

constexpr std::uint64_t mib = 1ull << 20;

// The disk's head and its last 33 sectors: what a rollback must give back.
std::string ends_of(const fs::path& image) {
  std::ifstream in(image, std::ios::binary);
  std::string head(gpt_head_size, '\0'), tail(33 * 512, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  in.seekg(-static_cast<std::streamoff>(tail.size()), std::ios::end);
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  EXPECT_TRUE(in) << image;
  return head + tail;
}

std::string tool(const std::string& command) {
  std::string out;
  sh(command + " 2>&1", &out);
  return out;
}

std::string joined(velmor_test::log_capture& log) {
  std::string text;
  for (const auto& line : log.lines()) text += platform::wide_to_utf8(line) + "\n";
  return text;
}

void put_le(std::string& b, std::size_t at, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}

// A head image whose header or entries were changed, its checksums put
// right: the entry array's (as far as the image holds it), then the
// header's.
std::string sealed(std::string head) {
  const std::size_t count = static_cast<std::uint8_t>(head[592]) | static_cast<std::uint8_t>(head[593]) << 8;
  put_le(head, 600, pd::crc32(head.data() + 1024, std::min<std::size_t>(count * 128, head.size() - 1024)), 4);
  put_le(head, 528, 0, 4);
  put_le(head, 528, pd::crc32(head.data() + 512, 92), 4);
  return head;
}

bool create_disk(platform::DWORD n, const pd::CREATE_DISK& request) {
  pd::HANDLE h = pd::CreateFileW(L"\\\\.\\PhysicalDrive" + std::to_wstring(n), pd::GENERIC_READ | pd::GENERIC_WRITE,
                                 3, pd::OPEN_EXISTING);
  if (h == pd::INVALID_HANDLE_VALUE) return false;
  platform::DWORD returned = 0;
  const bool ok = pd::DeviceIoControl(h, pd::IOCTL_DISK_CREATE_DISK, const_cast<pd::CREATE_DISK*>(&request),
                                      sizeof request, nullptr, 0, &returned);
  pd::CloseHandle(h);
  return ok;
}

class hybrid_mbr_test : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = root_.path() / "machine";
    platform::set_machine_root(machine_);
    const fs::path system = machine_ / "Windows" / "System32";
    fs::create_directories(system);
    fs::copy_file(CHKDSK_PATH, system / "chkdsk.exe");
    // The boot sector tool records its arguments and writes nothing.
    velmor_test::write_file(system / "bootsect.exe",
                            "#!/bin/sh\necho \"$@\" >> " + velmor_test::quoted(root_.path() / "bootsect.args") + "\necho done\n");
    fs::permissions(system / "bootsect.exe", fs::perms::owner_all);
    cloud::quill::install_storage_back_ends();
  }
  void TearDown() override {
    platform::registry_store::close_all();
    platform::set_machine_root({});
  }
  // A GPT image of the sgdisk partitions as disk n.
  fs::path gpt_disk(platform::DWORD n, std::uint64_t bytes, const std::string& sgdisk_args) {
    const fs::path image = root_.path() / ("disk" + std::to_string(n) + ".img");
    velmor_test::make_gpt_image(image, bytes, sgdisk_args);
    velmor_test::add_image_disk(n, image);
    return image;
  }
  void fail_control(platform::DWORD n, platform::DWORD code) {
    auto d = *pd::find_disk(n);
    d.failing_controls = {{code, platform::ERROR_GEN_FAILURE}};
    ASSERT_TRUE(pd::save_disk(d));
  }
  void clear_failures(platform::DWORD n) {
    auto d = *pd::find_disk(n);
    d.failing_controls.clear();
    ASSERT_TRUE(pd::save_disk(d));
  }
  velmor_test::temp_dir root_{"hybrid"};
  fs::path machine_;
  tessel::windows::com_init com_;
  velmor_test::fake_time time_;
};

TEST_F(hybrid_mbr_test, an_empty_table_of_either_style) {
  const fs::path image = gpt_disk(1, 32 * mib, "-n1:2048:+8M -t1:0700");
  pd::CREATE_DISK mbr{};
  mbr.PartitionStyle = pd::PARTITION_STYLE_MBR;
  mbr.Mbr.Signature = 0x1234abcd;
  ASSERT_TRUE(create_disk(1, mbr));
  auto t = velmor_test::read_sfdisk_json(image);
  EXPECT_EQ(t.label, "dos");
  EXPECT_EQ(t.id, "0x1234abcd");
  EXPECT_TRUE(t.partitions.empty());
  // Neither header is left to make the disk a damaged GPT.
  EXPECT_EQ(tool("wipefs --no-act -O TYPE -n " + velmor_test::quoted(image)), "TYPE\ndos\n");
  const std::string verdict = tool("sgdisk -v " + velmor_test::quoted(image));
  EXPECT_NE(verdict.find("Found invalid GPT and valid MBR"), std::string::npos) << verdict;

  mbr.Mbr.Signature = 0;  // a random one, never 0
  ASSERT_TRUE(create_disk(1, mbr));
  t = velmor_test::read_sfdisk_json(image);
  EXPECT_EQ(t.label, "dos");
  EXPECT_NE(t.id, "0x1234abcd");
  EXPECT_NE(t.id, "0x00000000");

  pd::CREATE_DISK gpt{};
  gpt.PartitionStyle = pd::PARTITION_STYLE_GPT;
  gpt.Gpt.DiskId = pd::parse_guid("0b9e3a1c-5d2f-4e6a-9c8b-7a6d5e4f3c2b");
  gpt.Gpt.MaxPartitionCount = 128;
  ASSERT_TRUE(create_disk(1, gpt));
  t = velmor_test::read_sfdisk_json(image);
  EXPECT_EQ(t.label, "gpt");
  EXPECT_EQ(t.id, "0B9E3A1C-5D2F-4E6A-9C8B-7A6D5E4F3C2B");
  EXPECT_TRUE(t.partitions.empty());
  std::string out;
  EXPECT_EQ(sh("sgdisk -v " + velmor_test::quoted(image), &out), 0) << out;
  EXPECT_NE(out.find("No problems found"), std::string::npos) << out;

  // Refused: a read-only disk, a short request, an unknown style.
  const std::string before = velmor_test::read_file(image);
  gpt.PartitionStyle = 2;
  EXPECT_FALSE(create_disk(1, gpt));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(pd::set_disk_attributes(1, false, true));
  EXPECT_FALSE(create_disk(1, mbr));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_WRITE_PROTECT);
  EXPECT_EQ(velmor_test::read_file(image), before);
}

// The located GPT replica to a hybrid MBR and back, as the conversion
// command line does it (find_system, then either direction).
TEST_F(hybrid_mbr_test, the_gpt_replica_to_bios_start_and_back) {
  auto r = velmor_test::make_bootable_gpt_replica(root_.path(), 2);
  const auto before = velmor_test::read_sfdisk_json(r.image);
  ASSERT_EQ(before.partitions.size(), 4u);
  const std::string old_head = velmor_test::read_file(r.image).substr(0, gpt_head_size);
  velmor_test::clock_driver driver(time_);
  std::uint32_t signature = 0;
  {
    conversion_context c;
    ASSERT_TRUE(c.find_system(2));
    velmor_test::log_capture log(2);
    ASSERT_TRUE(c.convert_gpt_to_mbr()) << joined(log);
    EXPECT_TRUE(log.contains(L"Created hybrid MBR."));
    EXPECT_TRUE(c.boot_disk_header.empty());
    EXPECT_EQ(c.boot_disk->partition_style(), 1);
    signature = c.boot_disk->signature();
    EXPECT_NE(signature, 0u);
    EXPECT_TRUE(c.entry.is_mbr);
    EXPECT_EQ(c.entry.mbr_signature, signature);
    EXPECT_EQ(c.entry.partition_offset, r.ntfs_offset);
    std::string loader;
    EXPECT_EQ(platform::files::read_file(c.system_volume_path + L"Windows\\System32\\winload.exe", loader), 0u);
    EXPECT_EQ(c.boot_config_path, c.boot_volume_path + L"BOOT\\BCD");
    // The boot sector tool was told the active partition's letter.
    EXPECT_EQ(velmor_test::read_file(root_.path() / "bootsect.args"),
              "/nt60 " + platform::wide_to_utf8(c.boot_volume_path.substr(0, 2)) + "\n");
    std::string store;
    ASSERT_EQ(platform::files::read_file(c.boot_config_path, store), 0u);
    velmor_test::write_file(root_.path() / "store.out", store);
    std::string backup;
    ASSERT_EQ(platform::files::read_file(c.boot_volume_path + L"gpt.backup", backup), 0u);
    std::string expected = old_head;
    expected[510] = expected[511] = 0;
    EXPECT_TRUE(backup == expected) << backup.size();
    EXPECT_EQ(backup.compare(512, 8, "EFI PART"), 0);
    ASSERT_EQ(platform::files::read_file(c.boot_volume_path + L"bootmgr", store), 0u);
    EXPECT_EQ(store, "boot manager (BIOS)");
    c.unmount_disk_volumes(c.boot_disk);
  }
  // The store's default entry names the Windows partition by signature and offset.
  std::string device(88, '\0');
  device[16] = 6, device[24] = 72, device[52] = 1;
  for (int i = 0; i < 8; ++i) device[32 + i] = static_cast<char>(r.ntfs_offset >> (8 * i));
  for (int i = 0; i < 4; ++i) device[56 + i] = static_cast<char>(signature >> (8 * i));
  const std::string exported = velmor_test::export_hive(root_.path() / "store.out");
  EXPECT_NE(exported.find("{e1}\\Elements\\21000001]\n\"Element\"=hex(3):" + velmor_test::hex_list(device)), std::string::npos) << exported;

  const auto mbr = velmor_test::read_sfdisk_json(r.image);
  EXPECT_EQ(mbr.label, "dos");
  ASSERT_EQ(mbr.partitions.size(), 4u);
  const char* types[] = {"b", "fb", "7", "fb"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(mbr.partitions[i].start, before.partitions[i].start) << i;
    EXPECT_EQ(mbr.partitions[i].size, before.partitions[i].size) << i;
    EXPECT_EQ(mbr.partitions[i].type, types[i]) << i;
    EXPECT_EQ(mbr.partitions[i].bootable, i == 0) << i;
  }
  EXPECT_EQ(tool("wipefs --no-act -O TYPE -n " + velmor_test::quoted(r.image)), "TYPE\ndos\n");
  std::string out;
  EXPECT_EQ(sh("sfdisk --verify " + velmor_test::quoted(r.image), &out), 0) << out;
  EXPECT_EQ(velmor_test::read_file(r.image).substr(0, 440), master_boot_code());
  velmor_test::extract_range(r.image, r.esp_offset, r.esp_length, root_.path() / "esp.part");
  EXPECT_EQ(sh("fsck.fat -n " + velmor_test::quoted(root_.path() / "esp.part"), &out), 0) << out;
  velmor_test::extract_range(r.image, r.ntfs_offset, r.ntfs_length, root_.path() / "ntfs.part");
  EXPECT_EQ(sh("ntfsfix -n " + velmor_test::quoted(root_.path() / "ntfs.part"), &out), 0) << out;

  // Back to GPT from the saved head, found again on the restored disk.
  {
    conversion_context c;
    ASSERT_TRUE(c.find_system(2));
    EXPECT_FALSE(c.boot_disk_header.empty());
    velmor_test::log_capture log(2);
    ASSERT_TRUE(c.remove_hybrid_mbr()) << joined(log);
    EXPECT_TRUE(c.boot_disk_header.empty());
    EXPECT_EQ(c.boot_disk->partition_style(), 2);
    EXPECT_EQ(c.boot_folder_path, c.boot_volume_path + L"EFI\\Microsoft\\BOOT");
    EXPECT_FALSE(c.entry.is_mbr);
    EXPECT_EQ(c.entry.partition_offset, r.ntfs_offset);
    EXPECT_TRUE(c.bcd);
    c.unmount_disk_volumes(c.boot_disk);
  }
  EXPECT_EQ(sh("sgdisk -v " + velmor_test::quoted(r.image), &out), 0) << out;
  EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
  const auto after = velmor_test::read_sfdisk_json(r.image);
  EXPECT_EQ(after.label, "gpt");
  EXPECT_EQ(after.id, before.id);
  ASSERT_EQ(after.partitions.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(after.partitions[i].start, before.partitions[i].start) << i;
    EXPECT_EQ(after.partitions[i].size, before.partitions[i].size) << i;
    EXPECT_EQ(after.partitions[i].type, before.partitions[i].type) << i;
    EXPECT_EQ(after.partitions[i].uuid, before.partitions[i].uuid) << i;
    EXPECT_EQ(after.partitions[i].name, before.partitions[i].name) << i;
    EXPECT_EQ(after.partitions[i].attrs, before.partitions[i].attrs) << i;
  }
  EXPECT_EQ(sh("wipefs --no-act -O TYPE -n " + velmor_test::quoted(r.image) + " | grep -c gpt", &out), 0) << out;
}

// The way back to GPT whose EFI store names a partition the restored table
// does not hold: the table is back, but no Windows partition is found, and
// nothing of the MBR disk's paths is answered in its place.
TEST_F(hybrid_mbr_test, the_way_back_finds_no_system_where_the_efi_store_names_none) {
  auto r = velmor_test::make_bootable_gpt_replica(root_.path(), 2);
  velmor_test::clock_driver driver(time_);
  {
    conversion_context c;
    ASSERT_TRUE(c.find_system(2));
    ASSERT_TRUE(c.convert_gpt_to_mbr());
    c.unmount_disk_volumes(c.boot_disk);
  }
  conversion_context c;
  ASSERT_TRUE(c.find_system(2));
  ASSERT_FALSE(c.system_volume_path.empty());
  boot_entry elsewhere;
  elsewhere.partition_guid = guid_from_text(L"0b9e3a1c-5d2f-4e6a-9c8b-7a6d5e4f3c2b");
  elsewhere.disk_guid = guid_from_text(L"1c2b3a4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d");
  ASSERT_TRUE(reset_bcd_boot_devices(c.boot_volume_path + L"EFI\\Microsoft\\BOOT", elsewhere));
  velmor_test::log_capture log(2);
  EXPECT_FALSE(c.remove_hybrid_mbr()) << joined(log);
  EXPECT_EQ(c.boot_disk->partition_style(), 2);
  EXPECT_TRUE(c.system_volume_path.empty()) << platform::wide_to_utf8(c.system_volume_path);
  c.unmount_disk_volumes(c.boot_disk);
}

// Five and six partitions: the reserved partition fourth becomes the
// extended one, each later partition a logical one, and back.
TEST_F(hybrid_mbr_test, more_than_four_partitions_through_the_reserved_one) {
  const fs::path image =
      gpt_disk(3, 64 * mib,
               "-n1:2048:+4M -t1:EF00 -n2:0:+4M -t2:0700 -n3:0:+4M -t3:0700 -n4:0:+1M -t4:0C01 -c4:reserved "
               "-n5:0:+4M -t5:0700 -n6:20M:+4M -t6:2700 -A6:set:0 -c6:recovery");
  const auto before = velmor_test::read_sfdisk_json(image);
  ASSERT_EQ(before.partitions.size(), 6u);
  const std::string old_head = velmor_test::read_file(image).substr(0, gpt_head_size);
  std::string head;
  velmor_test::clock_driver driver(time_);
  ASSERT_TRUE(create_hybrid_mbr(3, head));
  EXPECT_TRUE(head == gpt_head_image(old_head));
  std::string out;
  EXPECT_EQ(sh("sfdisk --verify " + velmor_test::quoted(image), &out), 0) << out;
  const auto mbr = velmor_test::read_sfdisk_json(image);
  ASSERT_EQ(mbr.label, "dos");
  // sfdisk lists the primaries, the extended partition, then the logicals.
  ASSERT_EQ(mbr.partitions.size(), 6u) << tool("sfdisk -d " + velmor_test::quoted(image));
  EXPECT_EQ(mbr.partitions[3].type, "5");
  EXPECT_EQ(mbr.partitions[3].start, before.partitions[3].start);
  EXPECT_EQ(mbr.partitions[3].start + mbr.partitions[3].size, before.partitions[5].start + before.partitions[5].size);
  for (std::size_t i : {0u, 1u, 2u, 4u, 5u}) {
    EXPECT_EQ(mbr.partitions[i].start, before.partitions[i].start) << i;
    EXPECT_EQ(mbr.partitions[i].size, before.partitions[i].size) << i;
  }
  EXPECT_TRUE(mbr.partitions[0].bootable);

  ASSERT_TRUE(restore_gpt_layout(3, head));
  EXPECT_EQ(sh("sgdisk -v " + velmor_test::quoted(image), &out), 0) << out;
  const auto after = velmor_test::read_sfdisk_json(image);
  ASSERT_EQ(after.partitions.size(), 6u);
  EXPECT_EQ(after.id, before.id);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(after.partitions[i].start, before.partitions[i].start) << i;
    EXPECT_EQ(after.partitions[i].size, before.partitions[i].size) << i;
    EXPECT_EQ(after.partitions[i].uuid, before.partitions[i].uuid) << i;
    EXPECT_EQ(after.partitions[i].name, before.partitions[i].name) << i;
    EXPECT_EQ(after.partitions[i].attrs, before.partitions[i].attrs) << i;
  }
}

// The usual five: system, reserved, Windows, recovery, data. The reserved
// partition second becomes the extended one and the three after it are
// logical partitions whose boot records lie in its first sectors: sfdisk
// and a BIOS read a valid table, and no partition's bytes but the
// reserved one's change; and back.
TEST_F(hybrid_mbr_test, five_partitions_with_the_reserved_one_second) {
  const fs::path image =
      gpt_disk(11, 64 * mib,
               "-n1:2048:+4M -t1:EF00 -n2:0:+1M -t2:0C01 -c2:reserved -n3:0:+8M -t3:0700 -n4:0:+4M -t4:2700 "
               "-A4:set:0 -n5:0:+8M -t5:0700 -c5:data");
  const std::string q = velmor_test::quoted(image);
  // Every partition holds its own bytes.
  for (int i = 1; i <= 5; ++i)
    ASSERT_EQ(sh("sgdisk -i " + std::to_string(i) + " " + q + " | awk '/First sector/ {print $3}' | "
                 "xargs -I{} sh -c 'head -c 1M /dev/urandom | dd of=" + image.string() +
                 " bs=512 seek={} conv=notrunc status=none'"),
              0);
  const auto before = velmor_test::read_sfdisk_json(image);
  ASSERT_EQ(before.partitions.size(), 5u);
  auto sum = [&](const velmor_test::sfdisk_partition& p) {
    std::string out;
    sh("dd if=" + q + " bs=512 skip=" + std::to_string(p.start) + " count=" + std::to_string(p.size) +
           " status=none | sha256sum",
       &out);
    return out;
  };
  std::vector<std::string> sums;
  for (const auto& p : before.partitions) sums.push_back(sum(p));
  velmor_test::clock_driver driver(time_);
  hybrid_mbr_plan plan;
  ASSERT_TRUE(plan_hybrid_mbr(11, plan));
  ASSERT_TRUE(create_hybrid_mbr(11, plan));
  std::string out;
  EXPECT_EQ(sh("sfdisk --verify " + q + " 2>&1", &out), 0) << out;
  EXPECT_EQ(out.find("overlap"), std::string::npos) << out;
  const auto mbr = velmor_test::read_sfdisk_json(image);
  ASSERT_EQ(mbr.label, "dos");
  // sfdisk lists the system partition, the extended one, then the logicals.
  ASSERT_EQ(mbr.partitions.size(), 5u) << tool("sfdisk -d " + q);
  EXPECT_TRUE(mbr.partitions[0].bootable);
  EXPECT_EQ(mbr.partitions[0].start, before.partitions[0].start);
  EXPECT_EQ(mbr.partitions[1].type, "5");
  EXPECT_EQ(mbr.partitions[1].start, before.partitions[1].start);
  EXPECT_EQ(mbr.partitions[1].start + mbr.partitions[1].size, before.partitions[4].start + before.partitions[4].size);
  for (std::size_t i : {2u, 3u, 4u}) {
    EXPECT_EQ(mbr.partitions[i].start, before.partitions[i].start) << i;
    EXPECT_EQ(mbr.partitions[i].size, before.partitions[i].size) << i;
    EXPECT_EQ(sum(mbr.partitions[i]), sums[i]) << i;
  }
  EXPECT_EQ(sum(mbr.partitions[0]), sums[0]);
  // The BIOS starts the active primary partition: the boot code and the
  // table as the firmware reads sector 0.
  const std::string head = velmor_test::read_file(image).substr(0, 512);
  EXPECT_EQ(head.substr(0, 440), master_boot_code());
  EXPECT_EQ(static_cast<unsigned char>(head[446]), 0x80);
  EXPECT_EQ(static_cast<unsigned char>(head[446 + 16 + 4]), 0x05);

  ASSERT_TRUE(restore_gpt_layout(11, plan.image));
  EXPECT_EQ(sh("sgdisk -v " + q, &out), 0) << out;
  EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
  const auto after = velmor_test::read_sfdisk_json(image);
  ASSERT_EQ(after.partitions.size(), 5u);
  EXPECT_EQ(after.id, before.id);
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(after.partitions[i].start, before.partitions[i].start);
    EXPECT_EQ(after.partitions[i].size, before.partitions[i].size);
    EXPECT_EQ(after.partitions[i].type, before.partitions[i].type);
    EXPECT_EQ(after.partitions[i].uuid, before.partitions[i].uuid);
    EXPECT_EQ(after.partitions[i].name, before.partitions[i].name);
    EXPECT_EQ(after.partitions[i].attrs, before.partitions[i].attrs);
    if (i != 1) {
      EXPECT_EQ(sum(after.partitions[i]), sums[i]);
    }
  }
}

// Five and six partitions round trip byte for byte: what the boot records
// overwrote in the reserved partition is kept beside the head image and
// put back, and nothing of them is left anywhere; every byte between the
// GPT's head and its backup is as it was.
TEST_F(hybrid_mbr_test, more_than_four_partitions_come_back_byte_for_byte) {
  const struct {
    const char* what;
    const char* sgdisk;
  } layouts[] = {
      {"reserved second, five", "-n1:2048:+4M -t1:EF00 -n2:0:+1M -t2:0C01 -n3:0:+8M -t3:0700 -n4:0:+4M -t4:2700 "
                                "-n5:0:+8M -t5:0700"},
      {"reserved fourth, six, a gap", "-n1:2048:+4M -t1:EF00 -n2:0:+4M -t2:0700 -n3:0:+4M -t3:0700 -n4:0:+1M -t4:0C01 "
                                      "-n5:0:+4M -t5:0700 -n6:20M:+4M -t6:2700"},
  };
  velmor_test::clock_driver driver(time_);
  platform::DWORD n = 12;
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.what);
    const fs::path image = gpt_disk(n, 64 * mib, l.sgdisk);
    // Noise over the whole disk between the heads, the reserved partition too.
    std::string out;
    ASSERT_EQ(sh("head -c " + std::to_string(64 * mib - 67 * 512) + " /dev/urandom | dd of=" + image.string() +
                     " bs=512 seek=34 conv=notrunc status=none"),
              0);
    auto middle = [&] {
      const std::string all = velmor_test::read_file(image);
      return all.substr(34 * 512, all.size() - 67 * 512);
    };
    const std::string was = middle();
    hybrid_mbr_plan plan;
    ASSERT_TRUE(plan_hybrid_mbr(n, plan));
    ASSERT_TRUE(create_hybrid_mbr(n, plan));
    EXPECT_EQ(sh("sfdisk --verify " + velmor_test::quoted(image) + " 2>&1", &out), 0) << out;
    ASSERT_TRUE(restore_gpt_layout(n, plan.image, boot_records_backup(plan)));
    EXPECT_EQ(sh("sgdisk -v " + velmor_test::quoted(image), &out), 0) << out;
    EXPECT_TRUE(middle() == was) << "bytes between the heads changed";
    ++n;
  }
}

// A disk converted when the boot records lay in the sector before each
// later logical partition: on the way back the record left in free space
// is cleared.
TEST_F(hybrid_mbr_test, a_boot_record_left_in_free_space_is_cleared_on_the_way_back) {
  const fs::path image =
      gpt_disk(14, 64 * mib,
               "-n1:2048:+4M -t1:EF00 -n2:0:+4M -t2:0700 -n3:0:+4M -t3:0700 -n4:0:+1M -t4:0C01 "
               "-n5:0:+4M -t5:0700 -n6:20M:+4M -t6:2700");
  const auto before = velmor_test::read_sfdisk_json(image);
  ASSERT_EQ(before.partitions.size(), 6u);
  const std::string head = gpt_head_image(velmor_test::read_file(image).substr(0, gpt_head_size));
  // The MBR as such a conversion wrote it: three primaries, the extended
  // partition from the reserved one, a link to the sector before the sixth.
  const std::uint64_t s = 512;
  auto at = [&](std::size_t i) { return before.partitions[i].start * s; };
  auto length = [&](std::size_t i) { return before.partitions[i].size * s; };
  std::vector<std::uint8_t> layout(pd::drive_layout_size(12), 0);
  pd::DRIVE_LAYOUT_INFORMATION_EX header{};
  header.PartitionStyle = pd::PARTITION_STYLE_MBR;
  header.PartitionCount = 12;
  header.Mbr.Signature = 0x1234abcd;
  std::memcpy(layout.data(), &header, pd::drive_layout_size(0));
  auto put = [&](std::size_t slot, std::uint64_t offset, std::uint64_t bytes, std::uint8_t type, bool boot) {
    pd::PARTITION_INFORMATION_EX e{};
    e.PartitionStyle = pd::PARTITION_STYLE_MBR;
    e.StartingOffset = static_cast<long long>(offset);
    e.PartitionLength = static_cast<long long>(bytes);
    e.RewritePartition = 1;
    e.Mbr.PartitionType = type;
    e.Mbr.BootIndicator = boot;
    std::memcpy(layout.data() + pd::drive_layout_size(slot), &e, sizeof e);
  };
  put(0, at(0), length(0), 0x0B, true);
  put(1, at(1), length(1), 0x07, false);
  put(2, at(2), length(2), 0x07, false);
  put(3, at(3), at(5) + length(5) - at(3), 0x05, false);
  put(4, at(4), length(4), 0x07, false);
  put(5, at(5) - s, at(5) + length(5) - (at(5) - s), 0x05, false);
  put(8, at(5), length(5), 0x27, false);
  {
    pd::HANDLE h = pd::CreateFileW(L"\\\\.\\PhysicalDrive14", pd::GENERIC_READ | pd::GENERIC_WRITE, 3, pd::OPEN_EXISTING);
    ASSERT_NE(h, pd::INVALID_HANDLE_VALUE);
    platform::DWORD returned = 0;
    ASSERT_TRUE(pd::DeviceIoControl(h, pd::IOCTL_DISK_SET_DRIVE_LAYOUT_EX, layout.data(),
                                    static_cast<platform::DWORD>(layout.size()), nullptr, 0, &returned));
    pd::CloseHandle(h);
  }
  std::string out;
  ASSERT_EQ(sh("sfdisk --verify " + velmor_test::quoted(image) + " 2>&1", &out), 0) << out;
  ASSERT_EQ(velmor_test::read_file(image).substr(at(5) - s + 510, 2), "\x55\xAA");
  velmor_test::clock_driver driver(time_);
  ASSERT_TRUE(restore_gpt_layout(14, head));
  EXPECT_EQ(sh("sgdisk -v " + velmor_test::quoted(image), &out), 0) << out;
  EXPECT_EQ(velmor_test::read_file(image).substr(at(5) - s, s), std::string(s, '\0'));
  const auto after = velmor_test::read_sfdisk_json(image);
  ASSERT_EQ(after.partitions.size(), 6u);
  EXPECT_EQ(after.partitions[3].size, before.partitions[3].size);
}

// Layouts an MBR cannot hold: refused with nothing written.
TEST_F(hybrid_mbr_test, layouts_an_mbr_cannot_hold_are_refused_untouched) {
  struct layout_case {
    const char* what;
    std::uint64_t size;
    const char* sgdisk;
    const wchar_t* message;
  };
  const layout_case cases[] = {
      {"reserved fifth", 64 * mib, "-n1:2048:+4M -t1:EF00 -n2:0:+4M -n3:0:+4M -n4:0:+4M -n5:0:+1M -t5:0C01",
       L"Can't support to create hybrid mbr for this disk."},
      {"no reserved", 64 * mib, "-n1:2048:+4M -t1:EF00 -n2:0:+4M -n3:0:+4M -n4:0:+4M -n5:0:+4M",
       L"Can't support to create hybrid mbr for this disk."},
      {"reserved after the system partition", 64 * mib,
       "-n1:2048:+1M -t1:0C01 -n2:0:+4M -t2:EF00 -n3:0:+4M -n4:0:+4M -n5:0:+4M",
       L"Can't support to create hybrid mbr for this disk."},
      // Three logical partitions, one boot record sector each, and a
      // reserved partition of two sectors.
      {"a reserved partition too small for the boot records", 64 * mib,
       "-n1:2048:+4M -t1:EF00 -n2:10240:10241 -t2:0C01 -n3:12288:+4M -n4:0:+4M -n5:0:+4M",
       L"has no room for the boot records of 3 logical partitions."},
      // The last partition ends one sector past what an MBR addresses.
      {"past 2 TiB", mbr_addressable_end + 64 * mib,
       "-n1:2048:+4M -t1:EF00 -n2:4294959104:4294967295 -t2:0700", L"beyond 2TB"},
  };
  velmor_test::clock_driver driver(time_);
  platform::DWORD n = 4;
  for (const auto& c : cases) {
    const fs::path image = gpt_disk(n, c.size, c.sgdisk);
    const std::string before = ends_of(image);
    velmor_test::log_capture log(2);
    std::string head;
    EXPECT_FALSE(create_hybrid_mbr(n, head)) << c.what;
    EXPECT_TRUE(log.contains(c.message)) << c.what << "\n" << joined(log);
    EXPECT_TRUE(ends_of(image) == before) << c.what;
    fs::remove(image);
    ++n;
  }
  // One sector less is addressable and converted.
  const fs::path image = gpt_disk(n, mbr_addressable_end + 64 * mib, "-n1:2048:+4M -t1:EF00 -n2:4294959104:4294967294 -t2:0700");
  std::string head;
  EXPECT_TRUE(create_hybrid_mbr(n, head));
  EXPECT_EQ(velmor_test::read_sfdisk_json(image).label, "dos");
}

// A control failing after the first write: the disk is put back as it was,
// in both directions, and the other tools read it back unchanged.
TEST_F(hybrid_mbr_test, a_failure_after_the_first_write_puts_the_disk_back) {
  const fs::path image = gpt_disk(9, 32 * mib, "-n1:2048:+4M -t1:EF00 -n2:0:+1M -t2:0C01 -n3:0:+8M -t3:0700");
  velmor_test::clock_driver driver(time_);
  const std::pair<platform::DWORD, const wchar_t*> controls[] = {
      // The refresh after the master boot code: the new table is on the disk.
      {pd::IOCTL_DISK_UPDATE_PROPERTIES, L"Failed to write the master boot code on disk (9)."},
      {pd::IOCTL_DISK_SET_DRIVE_LAYOUT_EX, L"IOCTL_DISK_SET_DRIVE_LAYOUT_EX Error (31)"},
      {pd::IOCTL_DISK_GET_DRIVE_LAYOUT_EX, L""},
  };
  std::string out;
  for (const auto& [code, message] : controls) {
    const std::string gpt = ends_of(image);
    std::string head;
    fail_control(9, code);
    {
      velmor_test::log_capture log(2);
      EXPECT_FALSE(create_hybrid_mbr(9, head)) << std::hex << code;
      EXPECT_TRUE(log.contains(message)) << joined(log);
    }
    EXPECT_TRUE(ends_of(image) == gpt) << std::hex << code;
    EXPECT_EQ(sh("sgdisk -v " + velmor_test::quoted(image), &out), 0) << out;
    clear_failures(9);
    ASSERT_TRUE(create_hybrid_mbr(9, head));
    const std::string mbr = ends_of(image);
    fail_control(9, code);
    {
      velmor_test::log_capture log(2);
      EXPECT_FALSE(restore_gpt_layout(9, head)) << std::hex << code;
    }
    EXPECT_TRUE(ends_of(image) == mbr) << std::hex << code;
    EXPECT_EQ(sh("sfdisk --verify " + velmor_test::quoted(image), &out), 0) << out;
    clear_failures(9);
    ASSERT_TRUE(restore_gpt_layout(9, head));
    EXPECT_EQ(sh("sgdisk -v " + velmor_test::quoted(image), &out), 0) << out;
  }
}

// The saved head and the MBR as found are checked against each other
// before anything is written.
TEST_F(hybrid_mbr_test, a_restore_that_does_not_fit_is_refused_untouched) {
  const fs::path image = gpt_disk(10, 32 * mib, "-n1:2048:+4M -t1:EF00 -n2:0:+1M -t2:0C01 -n3:0:+8M -t3:0700");
  velmor_test::clock_driver driver(time_);
  std::string head;
  ASSERT_TRUE(create_hybrid_mbr(10, head));
  std::string entries_past_end = head;
  entries_past_end[592] = static_cast<char>(0xFF);  // 255 entries from LBA 2
  put_le(entries_past_end, 552, 2048, 8);           // before a usable area from LBA 2048
  std::string two_entries = head;
  std::memset(two_entries.data() + 1024 + 2 * 128, 0, 128);
  std::string four_entries = head;
  std::memcpy(four_entries.data() + 1024 + 3 * 128, head.data() + 1024 + 2 * 128, 128);
  four_entries[1024 + 3 * 128 + 16] ^= 1;                // a fourth partition of its own GUID,
  put_le(four_entries, 1024 + 3 * 128 + 32, 40000, 8);  // after the others
  put_le(four_entries, 1024 + 3 * 128 + 40, 40999, 8);
  std::string esp_moved = head;
  std::swap_ranges(esp_moved.data() + 1024, esp_moved.data() + 1040, esp_moved.data() + 1024 + 256);
  std::string name_changed = head;
  name_changed[1024 + 2 * 128 + 56] ^= 1;
  std::string header_changed = head;
  header_changed[512 + 56] ^= 1;
  struct restore_case {
    const char* what;
    std::string image;
    const wchar_t* message;
  };
  const restore_case cases[] = {
      {"too short", head.substr(0, 595), L"The gpt.backup file has 595 bytes."},
      {"entries past its end", sealed(entries_past_end), L"The gpt.backup file is damaged (its entries lie beyond its end)."},
      {"a name changed since", name_changed, L"The gpt.backup file is damaged (its entry array checksum is wrong)."},
      {"its header changed since", header_changed, L"The gpt.backup file is damaged (its header checksum is wrong)."},
      {"fewer entries", sealed(two_entries), L"The MBR partition number is more than GPT partition number."},
      {"more entries", sealed(four_entries), L"The MBR partition number is less than GPT partition number."},
      {"active moved", sealed(esp_moved), L"The partiton layout is changed (boot partition)."},
  };
  const std::string mbr = ends_of(image);
  for (const auto& c : cases) {
    velmor_test::log_capture log(2);
    EXPECT_FALSE(restore_gpt_layout(10, c.image)) << c.what;
    EXPECT_TRUE(log.contains(c.message)) << c.what << "\n" << joined(log);
    EXPECT_TRUE(ends_of(image) == mbr) << c.what;
  }
  // The MBR's own entries changed since: the Windows entry (third) marked
  // as an LDM or an extended partition no longer pairs with its GPT entry.
  const struct {
    unsigned char type;
    const wchar_t* message;
  } retyped[] = {{0x42, L"(LDM partition)."}, {0x05, L"(MSFT Reserved partition)."}};
  for (const auto& r : retyped) {
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(446 + 2 * 16 + 4);
    f.put(static_cast<char>(r.type));
    f.close();
    const std::string changed = ends_of(image);
    velmor_test::log_capture log(2);
    EXPECT_FALSE(restore_gpt_layout(10, head)) << static_cast<int>(r.type);
    EXPECT_TRUE(log.contains(r.message)) << static_cast<int>(r.type) << "\n" << joined(log);
    EXPECT_TRUE(ends_of(image) == changed) << static_cast<int>(r.type);
  }
}

}  // namespace

// A process killed (-9) at any instant of either direction, over and over:
// the disk always reads as the old GPT or the new MBR, whole, to sfdisk and
// sgdisk in processes of their own, and a conversion run after the kill
// succeeds.
TEST_F(hybrid_mbr_test, a_conversion_killed_at_any_instant_leaves_one_whole_table) {
  const fs::path image =
      gpt_disk(4, 64 * mib,
               "-n1:2048:+4M -t1:EF00 -n2:0:+4M -t2:0700 -n3:0:+4M -t3:0700 -n4:0:+1M -t4:0C01 "
               "-n5:0:+4M -t5:0700 -n6:20M:+4M -t6:2700 -c6:recovery");
  const std::string q = velmor_test::quoted(image);
  auto dump = [&] {
    // The random MBR signature aside.
    std::string text = tool("sfdisk -d " + q), out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("label-id: 0x", 0) != 0) out += line + "\n";
    return out;
  };
  const std::string gpt = dump();
  std::string head;
  ASSERT_TRUE(create_hybrid_mbr(4, head));
  const std::string mbr = dump();
  ASSERT_NE(mbr.find("label: dos"), std::string::npos) << mbr;
  // A whole conversion clears the GPT headers the MBR no longer uses.
  EXPECT_EQ(tool("wipefs --no-act -O TYPE -n " + q), "TYPE\ndos\n");
  ASSERT_TRUE(restore_gpt_layout(4, head));
  ASSERT_EQ(dump(), gpt);

  // One round trip's time, the span the kills are spread over.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(create_hybrid_mbr(4, head) && restore_gpt_layout(4, head));
  const auto cycle_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count() / 5;
  std::mt19937 random(47);
  int seen_gpt = 0, seen_mbr = 0;
  // A loaded machine starts the converting child late: while the kills have
  // not yet landed on both sides of the change, every 60 rounds spread them
  // over twice the time.
  std::int64_t spread_us = 2 * cycle_us + 1;
  for (int round = 0; round < 60 || ((seen_gpt == 0 || seen_mbr == 0) && round < 300); ++round) {
    SCOPED_TRACE(round);
    if (round > 0 && round % 60 == 0) spread_us *= 2;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string h;
      for (;;)
        if (!create_hybrid_mbr(4, h) || !restore_gpt_layout(4, h)) ::_exit(3);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % spread_us));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the converting process failed: " << status;
    const std::string now = dump();
    std::string out;
    if (now == gpt) {
      ++seen_gpt;
      EXPECT_EQ(sh("sgdisk -v " + q, &out), 0) << out;
      EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
      EXPECT_TRUE(create_hybrid_mbr(4, head));
    } else {
      ++seen_mbr;
      EXPECT_EQ(now, mbr);
      EXPECT_EQ(sh("sfdisk --verify " + q + " 2>&1", &out), 0) << out;
      // Killed before the old GPT headers were cleared, the disk still reads
      // as the MBR: only a probe that ignores the MBR (wipefs) lists them.
      const std::string found = tool("wipefs --no-act -O TYPE -n " + q);
      EXPECT_EQ(found.rfind("TYPE\ndos\n", 0), 0u) << found;
    }
    // The way back from either state.
    ASSERT_TRUE(restore_gpt_layout(4, head));
    ASSERT_EQ(dump(), gpt);
  }
  // The kills landed on both sides of the change.
  EXPECT_GT(seen_gpt, 0);
  EXPECT_GT(seen_mbr, 0);
}
