// DOS device names: definitions stack per name and are removed exactly,
// volumes answer with their device object by their place among volumes,
// and a letter defined to a partition's device reaches that partition's files.
#include <gtest/gtest.h>

#include "disk_images.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/errors.hpp"
#include "platform/files/file_layer.hpp"
#include "platform/process_env.hpp"
#include "test_support.hpp"

using namespace platform;
using namespace platform::disks;

namespace {

// Unpacks the double-null-terminated list that QueryDosDeviceW stores. For "AB\0C\0\0" the index
// goes 0, 3, 5 and stops on the empty string, giving {AB, C}. A failed call returns 0, so the loop
// never runs and the result is empty, which lets a caller check GetLastError straight afterwards.
std::vector<std::wstring> query(const wchar_t* name) {
  wchar_t buffer[260];
  DWORD n = QueryDosDeviceW(name, buffer, 260);
  std::vector<std::wstring> out;
  for (DWORD i = 0; i < n && buffer[i];) {
    std::wstring item(buffer + i);
    out.push_back(item);
    i += static_cast<DWORD>(item.size()) + 1;
  }
  return out;
}

TEST(dos_devices, definitions_volumes_and_logical_drives) {
  velmor_test::temp_dir root("dosdev");
  set_machine_root(root / "machine");
  auto image = root / "gpt.img";
  // Neither partition is formatted here: the checks below need only the partition table, not a
  // file system.
  velmor_test::make_gpt_image(image, 16 << 20, "-n1:2048:+4M -t1:EF00 -n2:0:+4M -t2:0700");
  velmor_test::add_image_disk(0, image);
  auto volumes = list_volumes();
  ASSERT_EQ(volumes.size(), 2u);
  // Only the second volume gets a letter, so W: is the sole drive bit expected until definitions
  // are added.
  ASSERT_TRUE(SetVolumeMountPointW(L"W:\\", volumes[1].name));

  EXPECT_EQ(query(L"W:"), std::vector<std::wstring>{L"\\Device\\HarddiskVolume2"});
  std::wstring guid_name = volumes[0].name.substr(4, volumes[0].name.size() - 5);  // Volume{...}
  EXPECT_EQ(query(guid_name.c_str()), std::vector<std::wstring>{L"\\Device\\HarddiskVolume1"});
  EXPECT_TRUE(query(L"Q:").empty());
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  // Four characters cannot hold the 23-character target plus its terminators, so the call must
  // fail rather than truncate.
  wchar_t tiny[4];
  EXPECT_EQ(QueryDosDeviceW(L"W:", tiny, 4), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));

  // Bit 0 stands for A:, so W: is bit 22 and Q: is bit 16.
  const DWORD w_bit = 1u << (L'W' - L'A'), q_bit = 1u << (L'Q' - L'A');
  EXPECT_EQ(GetLogicalDrives(), w_bit);
  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, L"Q:", L"\\Device\\Harddisk0\\Partition2"));
  // The lower-case letter lands on the same stack as Q:, and the newest definition is listed
  // first, so Partition1 comes ahead of Partition2 below.
  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, L"q:", L"\\Device\\Harddisk0\\Partition1"));
  ASSERT_TRUE(DefineDosDeviceW(0, L"R:", L"C:\\folder"));
  EXPECT_EQ(GetLogicalDrives(), w_bit | q_bit | (1u << (L'R' - L'A')));
  EXPECT_EQ(query(L"Q:"), (std::vector<std::wstring>{L"\\Device\\Harddisk0\\Partition1",
                                                      L"\\Device\\Harddisk0\\Partition2"}));
  EXPECT_EQ(query(L"R:"), std::vector<std::wstring>{L"\\??\\C:\\folder"});
  // Exact removal takes only the definition with that very target.
  EXPECT_FALSE(DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE | DDD_RAW_TARGET_PATH, L"Q:",
                                L"\\Device\\Harddisk0\\Partition"));
  // "Partition" is a prefix of both stacked targets, so only the exact-match flag keeps this
  // removal from succeeding.
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  // Takes the older definition from beneath the newer one, which stays in force.
  EXPECT_TRUE(DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE | DDD_RAW_TARGET_PATH, L"Q:",
                               L"\\Device\\Harddisk0\\Partition2"));
  EXPECT_EQ(query(L"Q:"), std::vector<std::wstring>{L"\\Device\\Harddisk0\\Partition1"});
  // A null target names no particular definition; here it removes the one that remains, and the
  // drive bit goes with it.
  EXPECT_TRUE(DefineDosDeviceW(DDD_REMOVE_DEFINITION, L"Q:", nullptr));
  EXPECT_TRUE(query(L"Q:").empty());
  EXPECT_EQ(GetLogicalDrives() & q_bit, 0u);
  // A definition shadows a volume's drive until it is removed.
  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, L"W:", L"\\Device\\Elsewhere"));
  EXPECT_EQ(query(L"W:"), std::vector<std::wstring>{L"\\Device\\Elsewhere"});
  // W: is still mounted, but the definition wins and its target leads to no volume.
  EXPECT_FALSE(resolve_volume(L"W:\\"));
  // Without the exact-match flag a prefix of the target is enough, so "Else" removes "Elsewhere"
  // and the mounted volume shows through again.
  EXPECT_TRUE(DefineDosDeviceW(DDD_REMOVE_DEFINITION, L"W:", L"\\Device\\Else"));
  EXPECT_EQ(query(L"W:"), std::vector<std::wstring>{L"\\Device\\HarddiskVolume2"});
  EXPECT_TRUE(resolve_volume(L"W:\\"));
  set_machine_root({});
}

TEST(dos_devices, a_letter_defined_to_a_partition_device_reaches_its_files) {
  velmor_test::temp_dir root("dosdev");
  set_machine_root(root / "machine");
  auto image = root / "gpt.img";
  velmor_test::make_gpt_image(image, 40 << 20, "-n1:2048:+16M -t1:0700 -n2:0:+16M -t2:0700");
  // Offsets and lengths must match the partition table: sector 2048 at 512 bytes is 1 MiB, and the
  // second 16 MiB partition follows at 17 MiB.
  velmor_test::format_range(image, 1 << 20, 16 << 20, "mkfs.fat -F 16 -s 1 {}");
  velmor_test::format_range(image, 17 << 20, 16 << 20, "mkfs.fat -F 16 -s 1 {}");
  velmor_test::add_image_disk(0, image);
  ASSERT_TRUE(SetVolumeMountPointW(L"E:\\", list_volumes().at(1).name));
  // The file exists on the second partition only, so reading it tells which volume a letter
  // reaches.
  ASSERT_EQ(files::replace_file(L"E:\\second.txt", "on partition 2"), 0u);
  struct row {
    const wchar_t* target;
    // ERROR_FILE_NOT_FOUND means the letter reached a volume that lacks the file;
    // ERROR_PATH_NOT_FOUND means it reached no volume at all.
    DWORD read;  // reading P:\second.txt
  } rows[] = {
      {L"\\Device\\Harddisk0\\Partition2", ERROR_SUCCESS},
      {L"\\device\\HARDDISK0\\partition2", ERROR_SUCCESS},
      {L"\\Device\\HarddiskVolume2", ERROR_SUCCESS},
      {L"\\Device\\Harddisk0\\Partition1", ERROR_FILE_NOT_FOUND},  // the other volume, without the file
      {L"\\Device\\Harddisk0\\Partition3", ERROR_PATH_NOT_FOUND},
      {L"\\Device\\Harddisk1\\Partition2", ERROR_PATH_NOT_FOUND},
      {L"\\Device\\Harddisk0\\Partition0", ERROR_PATH_NOT_FOUND},
      {L"\\Device\\Harddisk0\\Partition2x", ERROR_PATH_NOT_FOUND},
      {L"\\Device\\Elsewhere", ERROR_PATH_NOT_FOUND},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(wide_to_utf8(r.target));
    // Defining the letter succeeds even for a device that does not exist; the failure shows only
    // when a path is opened through it.
    ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, L"P:", r.target));
    std::string bytes;
    EXPECT_EQ(files::read_file(L"P:\\second.txt", bytes), r.read);
    if (r.read == ERROR_SUCCESS) {
      EXPECT_EQ(bytes, "on partition 2");
    }
    // Each row removes its own definition, so that none is left stacked under P: for the next row
    // or the checks after the loop.
    ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, L"P:",
                                 r.target));
  }
  // Written through the defined letter, read through the mounted one.
  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, L"P:", L"\\Device\\Harddisk0\\Partition2"));
  EXPECT_EQ(files::replace_file(L"P:\\boot.ini", "[boot loader]\r\n"), 0u);
  std::string bytes;
  // The upper-case name also checks that lookup on the FAT volume ignores case.
  EXPECT_EQ(files::read_file(L"E:\\BOOT.INI", bytes), 0u);
  EXPECT_EQ(bytes, "[boot loader]\r\n");
  // Once the definition goes, the letter names nothing.
  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, L"P:",
                               L"\\Device\\Harddisk0\\Partition2"));
  // E: still holds the file, so this error comes from the letter and not from a missing file.
  EXPECT_EQ(files::read_file(L"P:\\boot.ini", bytes), DWORD(ERROR_PATH_NOT_FOUND));
  // Resets the machine root set at the start of the test, so that it does not carry over into
  // later tests in the same process.
  set_machine_root({});
}

}  // namespace
