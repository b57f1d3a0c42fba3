// DOS device names: definitions stack per name and are removed exactly, and
// volumes answer with their device object by their place among volumes.
#include <gtest/gtest.h>

#include "disk_images.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/errors.hpp"
#include "platform/process_env.hpp"
#include "test_support.hpp"

using namespace platform;
using namespace platform::disks;

namespace {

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
  velmor_test::make_gpt_image(image, 16 << 20, "-n1:2048:+4M -t1:EF00 -n2:0:+4M -t2:0700");
  velmor_test::add_image_disk(0, image);
  auto volumes = list_volumes();
  ASSERT_EQ(volumes.size(), 2u);
  ASSERT_TRUE(SetVolumeMountPointW(L"W:\\", volumes[1].name));

  EXPECT_EQ(query(L"W:"), std::vector<std::wstring>{L"\\Device\\HarddiskVolume2"});
  std::wstring guid_name = volumes[0].name.substr(4, volumes[0].name.size() - 5);  // Volume{...}
  EXPECT_EQ(query(guid_name.c_str()), std::vector<std::wstring>{L"\\Device\\HarddiskVolume1"});
  EXPECT_TRUE(query(L"Q:").empty());
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  wchar_t tiny[4];
  EXPECT_EQ(QueryDosDeviceW(L"W:", tiny, 4), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));

  const DWORD w_bit = 1u << (L'W' - L'A'), q_bit = 1u << (L'Q' - L'A');
  EXPECT_EQ(GetLogicalDrives(), w_bit);
  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, L"Q:", L"\\Device\\Harddisk0\\Partition2"));
  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, L"q:", L"\\Device\\Harddisk0\\Partition1"));
  ASSERT_TRUE(DefineDosDeviceW(0, L"R:", L"C:\\folder"));
  EXPECT_EQ(GetLogicalDrives(), w_bit | q_bit | (1u << (L'R' - L'A')));
  EXPECT_EQ(query(L"Q:"), (std::vector<std::wstring>{L"\\Device\\Harddisk0\\Partition1",
                                                      L"\\Device\\Harddisk0\\Partition2"}));
  EXPECT_EQ(query(L"R:"), std::vector<std::wstring>{L"\\??\\C:\\folder"});
  // Exact removal takes only the definition with that very target.
  EXPECT_FALSE(DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE | DDD_RAW_TARGET_PATH, L"Q:",
                                L"\\Device\\Harddisk0\\Partition"));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE | DDD_RAW_TARGET_PATH, L"Q:",
                               L"\\Device\\Harddisk0\\Partition2"));
  EXPECT_EQ(query(L"Q:"), std::vector<std::wstring>{L"\\Device\\Harddisk0\\Partition1"});
  EXPECT_TRUE(DefineDosDeviceW(DDD_REMOVE_DEFINITION, L"Q:", nullptr));
  EXPECT_TRUE(query(L"Q:").empty());
  EXPECT_EQ(GetLogicalDrives() & q_bit, 0u);
  // A definition shadows a volume's drive until it is removed.
  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, L"W:", L"\\Device\\Elsewhere"));
  EXPECT_EQ(query(L"W:"), std::vector<std::wstring>{L"\\Device\\Elsewhere"});
  EXPECT_TRUE(DefineDosDeviceW(DDD_REMOVE_DEFINITION, L"W:", L"\\Device\\Else"));
  EXPECT_EQ(query(L"W:"), std::vector<std::wstring>{L"\\Device\\HarddiskVolume2"});
  set_machine_root({});
}

}  // namespace
