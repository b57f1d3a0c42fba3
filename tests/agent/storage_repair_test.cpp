// The storage repair over the disk table: hidden partitions are shown, a
// volume whose letter another volume of the source had is given its own
// back, a CD-ROM that took the letter moves to the next free one, a volume
// in no backup gets one, and on the boot disk of a machine whose partition
// style changed a volume takes the letters of the source's partition at its
// offset.
#include "agent/storage_repair.hpp"
#include "agent_fixture.hpp"
#include "common/services/program_start.hpp"
#include "disk_images.hpp"
#include "idl/t_serialize_transport.hpp"
#include "quill_types.h"
#include "platform/disks/disk_table.hpp"
#include "platform/files/file_layer.hpp"
#include "stepping_clock.hpp"
#include "tessel/common/guid.hpp"

namespace agent_test {
namespace {

namespace disks = platform::disks;

std::vector<std::wstring> letters_of(const std::wstring& name) {
  for (const auto& v : disks::list_volumes())
    if (v.name == name) return v.access_paths;
  return {};
}

// Disk 3: two 8 MiB basic-data partitions, the second hidden; disk 4: a
// CD-ROM.
struct repair_disks {
  velmor_test::temp_dir dir{"repair"};
  fs::path image = dir / "disk.img";
  std::wstring first, second, disc;
  static constexpr std::int64_t second_offset = 9 << 20;
  repair_disks() {
    cloud::quill::install_storage_back_ends();
    velmor_test::make_gpt_image(image, 24 << 20, "-n 1:2048:+8M -t 1:0700 -n 2:0:+8M -t 2:0700 -A 2:set:62");
    // The disk as the machine's device tree lists it.
    velmor_test::add_image_disk(3, image);
    disks::disk_entry cd;
    cd.number = 4;
    cd.cdrom = true;
    cd.backing = image;  // any medium
    EXPECT_TRUE(disks::save_disk(cd));
    for (const auto& v : disks::list_volumes()) {
      if (v.disk_number == 3 && v.partition_number == 1) first = v.name;
      if (v.disk_number == 3 && v.partition_number == 2) second = v.name;
      if (v.disk_number == 4) disc = v.name;
    }
  }
  ~repair_disks() {
    for (const auto& v : disks::list_volumes())
      for (const auto& path : v.access_paths) disks::DeleteVolumeMountPointW(path);
    disks::remove_disk(3);
    disks::remove_disk(4);
  }
};

TEST_F(agent_folder_test, letters_come_back_from_the_mounted_devices_copy) {
  repair_disks d;
  ASSERT_FALSE(d.first.empty());
  ASSERT_FALSE(d.second.empty());
  ASSERT_FALSE(d.disc.empty());
  // Now: the first volume on M:, the second on N:, the disc on P:, which
  // the source gave the first volume.
  ASSERT_TRUE(disks::add_mount_point(L"M:\\", d.first));
  ASSERT_TRUE(disks::add_mount_point(L"N:\\", d.second));
  ASSERT_TRUE(disks::add_mount_point(L"P:\\", d.disc));
  {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"SYSTEM\\MountedDevices_"));
    // A GPT entry: its GUID names the volume.
    tessel::guid_ g;
    g = d.first.substr(11, 36);
    std::string data = "DMIO:ID:" + std::string(reinterpret_cast<const char*>(g.data()), 16);
    key[L"\\DosDevices\\P:"].set_binary(tessel::bytes(data.begin(), data.end()));
    // "\\?\Volume{...}\" -> "\??\Volume{...}"
    const std::wstring volume_value = L"\\??\\Volume" + d.first.substr(10, d.first.size() - 11);
    key[volume_value].set_binary(tessel::bytes(data.begin(), data.end()));
  }
  stepping_clock clock;
  platform::scoped_clock use(clock);
  agent::repair_storage();
  tessel::windows::registry key;
  if (key.open(L"SYSTEM\\MountedDevices_")) key.delete_key();

  // Both partitions of the disk are seen, and the hidden one is shown: the
  // flag is gone from the table on disk.
  EXPECT_NE(log_text().find("Partitions number of disk(3) is 2."), std::string::npos) << log_text();
  EXPECT_NE(log_text().find("Set partiton(3:2) attributes."), std::string::npos) << log_text();
  const auto table = velmor_test::read_sfdisk_json(d.image);
  ASSERT_EQ(table.partitions.size(), 2u);
  EXPECT_EQ(table.partitions[1].attrs.find("62"), std::string::npos) << table.partitions[1].attrs;

  EXPECT_EQ(letters_of(d.first), (std::vector<std::wstring>{L"P:\\"})) << log_text();
  // The second volume is in no backup: a new letter, the lowest free one.
  auto second_letters = letters_of(d.second);
  ASSERT_EQ(second_letters.size(), 1u) << log_text();
  EXPECT_NE(second_letters[0], L"N:\\");
  auto disc_letters = letters_of(d.disc);
  ASSERT_EQ(disc_letters.size(), 1u) << log_text();
  EXPECT_NE(disc_letters[0], L"P:\\");
  EXPECT_NE(disc_letters[0], second_letters[0]);
  EXPECT_NE(log_text().find("Succeeded to delete volume mount point (P:\\) for CD-ROM."), std::string::npos)
      << log_text();
}

// The source's boot disk was MBR, the recovered one is GPT: the volume
// names differ, so the partition at the same offset on the boot disk takes
// the source volume's letters; the boot partition itself is left alone.
TEST_F(agent_folder_test, on_a_boot_disk_of_the_other_style_letters_follow_the_offset) {
  repair_disks d;
  ASSERT_FALSE(d.second.empty());
  // The system drive C: makes disk 3 the boot disk and its first partition
  // the boot one.
  ASSERT_TRUE(disks::set_system_drive(L"C"));
  ASSERT_TRUE(disks::add_mount_point(L"C:\\", d.first));
  ASSERT_TRUE(disks::add_mount_point(L"N:\\", d.second));
  cloud::quill::storage_info info;
  cloud::quill::volume_info c, s;
  c.path = "\\\\?\\Volume{4d425231-0000-0000-0000-100000000000}\\";
  c.access_paths = {"C:\\"};
  s.path = "\\\\?\\Volume{4d425231-0000-0000-0000-900000000000}\\";
  s.access_paths = {"S:\\"};
  info.volumes = {c, s};
  cloud::quill::disk_info disk;
  disk.detail.__isset.p = true;
  disk.detail.p.is_boot = true;
  disk.detail.p.signature = 0x4d425231;
  disk.detail.p.style_of_partition = cloud::quill::partition_style::PARTITION_MBR;
  cloud::quill::partition_info p1, p2;
  p1.access_paths = {"C:\\", c.path};
  p1.offset = 1 << 20;
  p1.partition_number = 1;
  p2.access_paths = {"S:\\", s.path};
  p2.offset = d.second_offset;
  p2.partition_number = 2;
  disk.detail.p.partitions = {p1, p2};
  info.disks = {disk};
  const fs::path json = platform::windows_folder() / "storage.json";
  fs::create_directories(json.parent_path());
  velmor_test::write_file(json, serialize_to_string(info));

  stepping_clock clock;
  platform::scoped_clock use(clock);
  agent::repair_storage();

  EXPECT_EQ(letters_of(d.second), (std::vector<std::wstring>{L"S:\\"})) << log_text();
  EXPECT_EQ(letters_of(d.first), (std::vector<std::wstring>{L"C:\\"})) << log_text();
  // The list is used once.
  EXPECT_FALSE(fs::exists(json));
  disks::set_system_drive(L"");
}

// A disk that refuses to come online twice, and a repair that fails every
// time (the volume's excluded list cannot be read: it is a folder). The
// disk is asked until it comes online, 10 s after each request, and the
// whole repair is tried three times, 10 s apart; the source's storage list
// stays for a later run.
TEST_F(agent_folder_test, an_offline_disk_is_asked_again_and_a_failing_repair_is_tried_three_times) {
  namespace files = platform::files;
  cloud::quill::install_storage_back_ends();
  velmor_test::temp_dir dir("retries");
  const fs::path image = dir / "d.img";
  velmor_test::make_mbr_image(image, 40 << 20, "label: dos\nstart=2048, size=61440, type=6\n");
  velmor_test::format_range(image, 2048 * 512, 61440 * 512, "mkfs.fat -F 16 {}");
  auto disk = velmor_test::add_image_disk(5, image);
  std::wstring volume;
  for (const auto& v : disks::list_volumes())
    if (v.disk_number == 5) volume = v.name;
  ASSERT_FALSE(volume.empty());
  ASSERT_EQ(files::create_folder(volume + L".excluded"), 0u);
  disk.offline = true;
  // Each try asks the disk twice, through its device and then through the
  // storage service: four refusals fail two tries.
  disk.refused_onlines = 4;
  ASSERT_TRUE(disks::save_disk(disk));
  const fs::path json = platform::windows_folder() / "storage.json";
  fs::create_directories(json.parent_path());
  velmor_test::write_file(json, "{}");

  stepping_clock clock;
  platform::scoped_clock use(clock);
  agent::repair_storage();
  const std::string text = log_text();
  disks::remove_disk(5);

  auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  // Two refused tries and one granted, 10 s after each, the partitions'
  // 5 s, then the 10 s between the attempts.
  EXPECT_EQ(clock.sleeps, (std::vector<std::uint64_t>{10000, 10000, 10000, 5000, 10000, 5000, 10000, 5000})) << text;
  EXPECT_EQ(count("Unable to online the disk(5)."), 2u) << text;
  EXPECT_EQ(count("Online the disk(5)."), 1u) << text;
  EXPECT_EQ(count(".excluded cannot be read"), 3u) << text;
  EXPECT_TRUE(fs::exists(json));
}

}  // namespace
}  // namespace agent_test
