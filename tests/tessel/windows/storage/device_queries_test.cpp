// The device queries over the disk stand-in: return-code texts, layout
// buffer growth and its cap, descriptor texts, trace lines, UI numbers and
// volume paths.
#include <gtest/gtest.h>

#include "../../../disk_images.hpp"
#include "../../common/log_capture.hpp"
#include "platform/process_env.hpp"
#include "test_support.hpp"
#include "tessel/windows/storage/device_queries.hpp"
#include "tessel/windows/storage/local_storage.hpp"

using namespace tessel::windows;
namespace pd = platform::disks;

namespace {

class device_queries : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_machine_root(root_.path()); }
  void TearDown() override { platform::set_machine_root({}); }
  device_handle open(int n) {
    return pd::CreateFileW(L"\\\\.\\PhysicalDrive" + std::to_wstring(n), pd::GENERIC_READ,
                           pd::FILE_SHARE_READ | pd::FILE_SHARE_WRITE, pd::OPEN_EXISTING);
  }
  velmor_test::temp_dir root_{"machine"}, images_{"images"};
};

TEST(storage_error_text, table) {
  EXPECT_EQ(get_storage_error_text(43002), L"The volume cannot be quick formatted(43002)");
  EXPECT_EQ(get_storage_error_text(9), L"Unknown(9)");
  EXPECT_EQ(get_storage_error_text(0), L"Success(0)");
  EXPECT_EQ(get_storage_error_text(40004), L"An unexpected I/O error has occured(40004)");
  EXPECT_EQ(get_storage_error_text(-1), L"Unknown(-1)");
}

TEST_F(device_queries, layout_buffer_grows_by_four_entries) {
  struct row {
    int partitions;
    std::size_t bytes;
  } rows[] = {{3, 624}, {4, 624}, {5, 1200}, {8, 1200}, {9, 1776}};
  for (auto& r : rows) {
    SCOPED_TRACE(r.partitions);
    std::string args;
    for (int i = 1; i <= r.partitions; ++i) args += " -n" + std::to_string(i) + ":0:+1M";
    auto image = images_ / "g.img";
    velmor_test::make_gpt_image(image, 32 << 20, args);
    velmor_test::add_image_disk(0, image);
    device_handle h = open(0);
    ASSERT_NE(h, pd::INVALID_HANDLE_VALUE);
    std::vector<std::uint8_t> layout;
    ASSERT_TRUE(get_drive_layout(h, layout));
    EXPECT_EQ(layout.size(), r.bytes);
    pd::DRIVE_LAYOUT_INFORMATION_EX header;
    std::memcpy(&header, layout.data(), 48);
    EXPECT_EQ(header.PartitionCount, static_cast<platform::DWORD>(r.partitions));
    pd::CloseHandle(h);
  }
}

// A disk that always asks for more stops the growth at the cap.
TEST_F(device_queries, layout_buffer_growth_is_capped) {
  auto image = images_ / "m.img";
  velmor_test::make_mbr_image(image, 8 << 20, "label: dos\nstart=2048, size=2048, type=7\n");
  auto d = velmor_test::add_image_disk(0, image);
  d.failing_controls = {{pd::IOCTL_DISK_GET_DRIVE_LAYOUT_EX, platform::ERROR_MORE_DATA}};
  pd::save_disk(d);
  velmor_test::log_capture log(1);
  device_handle h = open(0);
  std::vector<std::uint8_t> layout{1, 2, 3};
  EXPECT_FALSE(get_drive_layout(h, layout));
  EXPECT_EQ(layout, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_TRUE(log.contains(L"IOCTL_DISK_GET_DRIVE_LAYOUT_EX failed"));
  pd::CloseHandle(h);
}

TEST_F(device_queries, descriptor_texts_and_trace_lines) {
  auto image = images_ / "m.img";
  velmor_test::make_mbr_image(image, 8 << 20, "");
  auto d = velmor_test::add_image_disk(0, image);
  d.serial.clear();  // no serial: its offset is 0
  d.bus_type = 11;
  pd::save_disk(d);
  velmor_test::log_capture log(10);
  device_handle h = open(0);
  std::uint8_t type = 9;
  std::uint32_t bus = 0;
  bool removable = true;
  std::wstring vendor, product, revision, serial = L"unchanged";
  ASSERT_TRUE(query_device_descriptor(h, type, bus, removable, vendor, product, revision, serial));
  EXPECT_EQ(type, 0);
  EXPECT_EQ(bus, 11u);
  EXPECT_FALSE(removable);
  EXPECT_EQ(vendor, L"VELMOR");
  EXPECT_EQ(product, L"Virtual Disk");
  EXPECT_EQ(serial, L"unchanged");
  EXPECT_TRUE(log.contains(L"Device Type     : Direct Access Device (0x0)"));
  EXPECT_TRUE(log.contains(L"Bus Type     : SATA (0xB)"));
  EXPECT_TRUE(log.contains(L"Removable Media : No"));
  EXPECT_FALSE(log.contains(L"Serial Number"));

  std::wstring vs;
  ASSERT_TRUE(query_inquiry_data(h, type, vendor, product, revision, vs));
  EXPECT_EQ(vendor, L"VELMOR");
  EXPECT_EQ(product, L"Virtual Disk");
  EXPECT_EQ(revision, L"1.0");
  EXPECT_EQ(vs, L"");
  EXPECT_TRUE(log.contains(L"Inquiry Data from Pass Through"));

  std::uint32_t logical = 0, physical = 0;
  d.physical_sector_size = 4096;
  pd::save_disk(d);
  ASSERT_TRUE(get_sector_sizes(h, logical, physical));
  EXPECT_EQ(logical, 512u);
  EXPECT_EQ(physical, 4096u);
  std::uint64_t length = 0;
  ASSERT_TRUE(get_disk_length(h, length));
  EXPECT_EQ(length, 8u << 20);
  EXPECT_FALSE(is_disk_clustered(h));
  pd::CloseHandle(h);

  d.failing_controls = {{pd::IOCTL_STORAGE_QUERY_PROPERTY, 50}};
  pd::save_disk(d);
  h = open(0);
  EXPECT_FALSE(query_device_descriptor(h, type, bus, removable, vendor, product, revision, serial));
  EXPECT_TRUE(log.contains(L"IOCTL failed with error code50."));
  EXPECT_FALSE(get_sector_sizes(h, logical, physical));
  EXPECT_TRUE(log.contains(L"bReturn==FALSE. GetLastError() returns 50."));
  pd::CloseHandle(h);

  // Texts at or beyond the bytes a 512-byte buffer receives are not read.
  d.failing_controls.clear();
  d.product = std::string(465, 'P');
  d.serial = "SER-1";
  pd::save_disk(d);
  h = open(0);
  serial = L"unchanged";
  ASSERT_TRUE(query_device_descriptor(h, type, bus, removable, vendor, product, revision, serial));
  EXPECT_EQ(product, std::wstring(465, L'P'));
  EXPECT_EQ(revision, L"1.0");
  EXPECT_EQ(serial, L"unchanged");
  pd::CloseHandle(h);
}

TEST_F(device_queries, ui_numbers_and_volume_paths) {
  auto image = images_ / "m.img";
  velmor_test::make_mbr_image(image, 16 << 20, "label: dos\nlabel-id: 0x42\nstart=2048, size=8192, type=7\n");
  auto a = velmor_test::add_image_disk(0, image);
  auto b = velmor_test::add_image_disk(3, image);
  b.ui_number = 0xFFFFFFFF;
  pd::save_disk(b);
  auto map = get_disk_ui_numbers();
  EXPECT_EQ(map, (std::map<std::uint32_t, std::int32_t>{{0, 1}, {3, -1}}));

  auto volumes = pd::list_volumes();
  ASSERT_EQ(volumes.size(), 2u);
  std::wstring name = volumes[0].name;
  pd::add_mount_point(L"E:\\", name);
  pd::add_mount_point(L"E:\\a-rather-long-mount-folder-name-to-pass-the-first-buffer-size-"
                      L"of-two-hundred-and-sixty-one-characters-so-that-the-call-is-made-again\\",
                      name);
  pd::add_mount_point(L"F:\\another-rather-long-mount-folder-name-to-pass-the-first-buffer-size-"
                      L"of-two-hundred-and-sixty-one-characters\\",
                      name);
  std::vector<std::wstring> paths{L"old"};
  ASSERT_TRUE(get_volume_path_names(name.substr(0, name.size() - 1), paths));
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0], L"E:\\");
  EXPECT_EQ(paths[2].substr(0, 3), L"F:\\");

  local_volume v(nullptr);
  v.disk_extents.push_back({});
  ASSERT_TRUE(get_volume_disk_extents(name, v));
  ASSERT_EQ(v.disk_extents.size(), 1u);
  EXPECT_EQ(v.disk_extents[0].disk_number, 0);
  EXPECT_EQ(v.disk_extents[0].starting_offset, 2048u * 512);
  EXPECT_EQ(v.disk_extents[0].length, 8192u * 512);
  velmor_test::log_capture log(1);
  EXPECT_FALSE(get_volume_disk_extents(L"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\", v));
  EXPECT_TRUE(v.disk_extents.empty());
  EXPECT_TRUE(log.contains(L"Can't access volume (\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\)"));
  EXPECT_FALSE(get_volume_disk_extents(L"C:\\", v));
}

}  // namespace
