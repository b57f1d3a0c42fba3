// The storage repair over the disk table: a volume whose letter another
// volume of the source had is given its own back, a CD-ROM that took the
// letter moves to the next free one, and a volume in no backup gets one.
#include "agent/storage_repair.hpp"
#include "agent_fixture.hpp"
#include "common/services/program_start.hpp"
#include "disk_images.hpp"
#include "platform/disks/disk_table.hpp"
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

TEST_F(agent_folder_test, letters_come_back_from_the_mounted_devices_copy) {
  cloud::quill::install_storage_back_ends();
  velmor_test::temp_dir dir("repair");
  const fs::path image = dir / "disk.img";
  velmor_test::make_gpt_image(image, 24 << 20, "-n 1:2048:+8M -t 1:0700 -n 2:0:+8M -t 2:0700");
  disks::disk_entry disk;
  disk.number = 3;
  disk.backing = image;
  ASSERT_TRUE(disks::save_disk(disk));
  disks::disk_entry cd;
  cd.number = 4;
  cd.cdrom = true;
  cd.backing = image;  // any medium
  ASSERT_TRUE(disks::save_disk(cd));
  std::wstring first, second, disc;
  for (const auto& v : disks::list_volumes()) {
    if (v.disk_number == 3 && v.partition_number == 1) first = v.name;
    if (v.disk_number == 3 && v.partition_number == 2) second = v.name;
    if (v.disk_number == 4) disc = v.name;
  }
  std::string seen;
  for (const auto& v : disks::list_volumes())
    seen += tessel::to_utf8(v.name) + std::to_string(v.disk_number) + ":" + std::to_string(v.partition_number) + " ";
  ASSERT_FALSE(first.empty()) << seen << disks::list_disks().size() << velmor_test::read_file(image).size();
  ASSERT_FALSE(second.empty());
  ASSERT_FALSE(disc.empty());
  // Now: the first volume on M:, the second on N:, the disc on P:, which
  // the source gave the first volume.
  ASSERT_TRUE(disks::add_mount_point(L"M:\\", first));
  ASSERT_TRUE(disks::add_mount_point(L"N:\\", second));
  ASSERT_TRUE(disks::add_mount_point(L"P:\\", disc));
  {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"SYSTEM\\MountedDevices_"));
    // A GPT entry: its GUID names the volume.
    tessel::guid_ g;
    g = first.substr(11, 36);
    std::string data = "DMIO:ID:" + std::string(reinterpret_cast<const char*>(g.data()), 16);
    key[L"\\DosDevices\\P:"].set_binary(tessel::bytes(data.begin(), data.end()));
    // "\\?\Volume{...}\" -> "\??\Volume{...}"
    const std::wstring volume_value = L"\\??\\Volume" + first.substr(10, first.size() - 11);
    key[volume_value].set_binary(tessel::bytes(data.begin(), data.end()));
  }
  stepping_clock clock;
  platform::scoped_clock use(clock);
  agent::repair_storage();
  tessel::windows::registry key;
  if (key.open(L"SYSTEM\\MountedDevices_")) key.delete_key();

  EXPECT_EQ(letters_of(first), (std::vector<std::wstring>{L"P:\\"})) << log_text();
  // The second volume is in no backup: a new letter, the lowest free one.
  auto second_letters = letters_of(second);
  ASSERT_EQ(second_letters.size(), 1u) << log_text();
  EXPECT_NE(second_letters[0], L"N:\\");
  auto disc_letters = letters_of(disc);
  ASSERT_EQ(disc_letters.size(), 1u) << log_text();
  EXPECT_NE(disc_letters[0], L"P:\\");
  EXPECT_NE(disc_letters[0], second_letters[0]);
  EXPECT_NE(log_text().find("Succeeded to delete volume mount point (P:\\) for CD-ROM."), std::string::npos)
      << log_text();
  disks::remove_disk(3);
  disks::remove_disk(4);
}

}  // namespace
}  // namespace agent_test
