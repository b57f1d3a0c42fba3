// Partition records of the conversion against tables made by sfdisk and
// sgdisk: the drive layout as Windows hands it out, the GPT readers, the
// unhiding of an active hidden-NTFS partition, and the layout writer of the
// disk stand-in (logical partitions, refusals).
#include <gtest/gtest.h>

#include <cstring>

#include "common/conversion/conversion_context.hpp"
#include "common/conversion/partition_tables.hpp"
#include "disk_images.hpp"
#include "platform/disks/device_io.hpp"
#include "platform/disks/disk_records.hpp"
#include "platform/process_env.hpp"
#include "test_support.hpp"

using namespace conversion;
namespace pd = platform::disks;
namespace fs = std::filesystem;

namespace {

std::string guid_text(const guid_bytes& g) {
  char s[37];
  std::snprintf(s, sizeof s, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", g[3], g[2], g[1],
                g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return s;
}

struct disk_handle {
  pd::HANDLE h;
  explicit disk_handle(int n, bool write = false)
      : h(pd::CreateFileW(L"\\\\.\\PhysicalDrive" + std::to_wstring(n),
                          pd::GENERIC_READ | (write ? pd::GENERIC_WRITE : 0), pd::FILE_SHARE_READ | pd::FILE_SHARE_WRITE,
                          pd::OPEN_EXISTING)) {}
  ~disk_handle() { pd::CloseHandle(h); }
};

class partition_tables : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_machine_root(root_.path() / "machine"); }
  void TearDown() override { platform::set_machine_root({}); }
  velmor_test::temp_dir root_{"tables"};
};

TEST_F(partition_tables, an_mbr_layout_with_logical_partitions_grows_its_buffer_and_lists_the_used_entries) {
  auto image = root_ / "ext.img";
  velmor_test::make_mbr_image(image, 64 << 20, velmor_test::mbr_with_extended_script);
  velmor_test::add_image_disk(0, image);
  disk_handle disk(0);
  auto layout = get_drive_layout(disk.h);
  // Four primaries and four entries per extended boot record (three).
  ASSERT_EQ(layout.size(), 48u + 144u * 16u);
  auto parts = mbr_partitions_of_layout(layout);
  auto table = velmor_test::read_sfdisk_json(image);
  // sfdisk lists the container too; the layout lists the EBR links as well.
  std::vector<std::uint64_t> expected;
  for (const auto& p : table.partitions) expected.push_back(p.start * 512);
  std::vector<std::uint64_t> got;
  for (const auto& p : parts)
    if (p->type != 0x05) got.push_back(p->offset);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
  ASSERT_FALSE(parts.empty());
  EXPECT_TRUE(parts[0]->boot_indicator);
  EXPECT_EQ(parts[0]->type, 0x07);
  EXPECT_TRUE(parts[0]->recognized);

  // One extended boot record: 624 is too small, 1,200 fits.
  auto one = root_ / "one.img";
  velmor_test::make_mbr_image(one, 16 << 20, "label: dos\nstart=2048, size=4096, type=7\nstart=8192, type=5\n"
                                             "start=10240, size=2048, type=7\n");
  velmor_test::add_image_disk(1, one);
  disk_handle d1(1);
  EXPECT_EQ(get_drive_layout(d1.h).size(), 1200u);
}

TEST_F(partition_tables, gpt_readers_agree_with_sgdisk) {
  auto image = root_ / "gpt.img";
  velmor_test::make_gpt_image(image, 40 << 20,
                              "-n1:2048:+8M -t1:EF00 -c1:EFI\\ system -n2:0:+1M -t2:0C01 -n3:0:+8M -t3:0700 "
                              "-c3:Windows -A3:set:60");
  velmor_test::add_image_disk(0, image);
  disk_handle disk(0);
  auto from_layout = gpt_partitions_of_layout(get_drive_layout(disk.h));
  const std::string head = read_disk_head(0);
  ASSERT_EQ(head.size(), disk_head_size);
  auto from_head = read_gpt_entries(head.substr(1024), 128);
  ASSERT_EQ(from_layout.size(), 3u);
  ASSERT_EQ(from_head.size(), 3u);
  for (int i = 1; i <= 3; ++i) {
    std::string info;
    ASSERT_EQ(velmor_test::sh("sgdisk -i " + std::to_string(i) + " " + velmor_test::quoted(image), &info), 0);
    for (const auto& list : {from_layout, from_head}) {
      const auto& p = *list[i - 1];
      EXPECT_NE(info.find("Partition unique GUID: " + guid_text(p.id)), std::string::npos) << info;
      EXPECT_NE(info.find("Partition GUID code: " + guid_text(p.type)), std::string::npos) << info;
      EXPECT_NE(info.find("First sector: " + std::to_string(p.offset / 512) + " "), std::string::npos) << info;
    }
  }
  EXPECT_EQ(from_layout[0]->type, efi_system_partition_type);
  EXPECT_EQ(from_layout[1]->type, microsoft_reserved_type);
  EXPECT_EQ(from_layout[0]->name, L"EFI system");
  EXPECT_EQ(from_head[2]->name, L"Windows");
  EXPECT_EQ(from_head[2]->attributes, 1ull << 60);
  EXPECT_EQ(from_layout[2]->length, 8ull << 20);
  EXPECT_EQ(from_head[2]->length, 8ull << 20);
  // An entry that ends before it begins has no length, never a wrapped one.
  std::string reversed = head.substr(1024 + 2 * 128, 128);
  std::uint64_t first = 0;
  for (int b = 7; b >= 0; --b) first = first << 8 | static_cast<std::uint8_t>(reversed[32 + b]);
  for (int b = 0; b < 8; ++b) reversed[40 + b] = static_cast<char>((first - 1) >> (8 * b));
  auto backwards = read_gpt_entries(reversed, 1);
  ASSERT_EQ(backwards.size(), 1u);
  EXPECT_EQ(backwards[0]->offset, first * 512);
  EXPECT_EQ(backwards[0]->length, 0u);

  // Entries only partly inside the bytes are not read; the order is by offset.
  std::string entries = head.substr(1024, 3 * 128);
  std::swap_ranges(entries.begin(), entries.begin() + 128, entries.begin() + 256);
  auto sorted = read_gpt_entries(entries.substr(0, 3 * 128 - 1), 128);
  ASSERT_EQ(sorted.size(), 2u);
  EXPECT_LT(sorted[0]->offset, sorted[1]->offset);

  // The head image keeps every byte but the boot signature.
  auto image_bytes = gpt_head_image(head);
  ASSERT_EQ(image_bytes.size(), 17408u);
  EXPECT_EQ(image_bytes[510], 0);
  EXPECT_EQ(image_bytes[511], 0);
  EXPECT_EQ(image_bytes.substr(512, 8), "EFI PART");
  EXPECT_EQ(image_bytes.substr(512), head.substr(512));
  EXPECT_TRUE(gpt_head_image(head.substr(1)).empty());
}

TEST_F(partition_tables, unhiding_changes_only_the_active_hidden_ntfs_entry) {
  auto image = root_ / "hidden.img";
  velmor_test::make_mbr_image(image, 32 << 20,
                              "label: dos\nlabel-id: 0x11223344\nstart=2048, size=8192, type=17\n"
                              "start=10240, size=8192, type=17, bootable\nstart=18432, size=8192, type=17\n");
  velmor_test::add_image_disk(0, image);
  const std::string boot_code_before = velmor_test::read_file(image).substr(0, 440);
  ASSERT_TRUE(unhide_active_partition(0));
  auto t = velmor_test::read_sfdisk_json(image);
  ASSERT_EQ(t.partitions.size(), 3u);
  EXPECT_EQ(t.partitions[0].type, "17");
  EXPECT_EQ(t.partitions[1].type, "7");
  EXPECT_TRUE(t.partitions[1].bootable);
  EXPECT_EQ(t.partitions[2].type, "17");
  EXPECT_EQ(t.id, "0x11223344");
  EXPECT_EQ(velmor_test::read_file(image).substr(0, 440), boot_code_before);

  // Already visible: written back unchanged, true.
  const std::string before = velmor_test::read_file(image);
  EXPECT_TRUE(unhide_active_partition(0));
  EXPECT_EQ(velmor_test::read_file(image), before);

  // GPT: false, nothing written; no disk: false.
  auto gpt = root_ / "gpt.img";
  velmor_test::make_gpt_image(gpt, 8 << 20, "-n1:2048:+2M -t1:0700");
  velmor_test::add_image_disk(1, gpt);
  const std::string gpt_before = velmor_test::read_file(gpt);
  EXPECT_FALSE(unhide_active_partition(1));
  EXPECT_EQ(velmor_test::read_file(gpt), gpt_before);
  EXPECT_FALSE(unhide_active_partition(7));
}

// A layout of count entries in the stand-in's form (MBR).
std::vector<std::uint8_t> mbr_layout(std::uint32_t signature, std::size_t count) {
  std::vector<std::uint8_t> l(pd::drive_layout_size(count), 0);
  pd::DRIVE_LAYOUT_INFORMATION_EX h{};
  h.PartitionStyle = pd::PARTITION_STYLE_MBR;
  h.PartitionCount = static_cast<platform::DWORD>(count);
  h.Mbr.Signature = signature;
  std::memcpy(l.data(), &h, 48);
  return l;
}
void set_entry(std::vector<std::uint8_t>& l, std::size_t i, std::uint64_t start, std::uint64_t sectors,
               std::uint8_t type, bool boot = false) {
  pd::PARTITION_INFORMATION_EX p{};
  p.StartingOffset = static_cast<platform::LONGLONG>(start * 512);
  p.PartitionLength = static_cast<platform::LONGLONG>(sectors * 512);
  p.RewritePartition = 1;
  p.Mbr.PartitionType = type;
  p.Mbr.BootIndicator = boot;
  std::memcpy(l.data() + pd::drive_layout_size(i), &p, sizeof p);
}

TEST_F(partition_tables, the_layout_writer_writes_extended_chains_and_refuses_bad_layouts) {
  auto image = root_ / "w.img";
  velmor_test::make_mbr_image(image, 64 << 20, "label: dos\nlabel-id: 0x0badcafe\nstart=2048, size=4096, type=7\n");
  // Boot code the writer must keep.
  {
    std::string bytes = velmor_test::read_file(image);
    std::memset(bytes.data(), 0xC3, 440);
    velmor_test::write_file(image, bytes);
  }
  velmor_test::add_image_disk(0, image);
  auto layout = mbr_layout(0x0badcafe, 12);
  set_entry(layout, 0, 2048, 4096, 0x07, true);
  set_entry(layout, 1, 8192, 40960, 0x0F);
  set_entry(layout, 4, 10240, 8192, 0x07);    // first logical, EBR at 8192
  set_entry(layout, 5, 20480, 20480, 0x05);   // link to the EBR at 20480
  set_entry(layout, 8, 22528, 4096, 0x0C);    // second logical
  {
    disk_handle disk(0, true);
    platform::DWORD r = 0;
    ASSERT_TRUE(pd::DeviceIoControl(disk.h, pd::IOCTL_DISK_SET_DRIVE_LAYOUT_EX, layout.data(),
                                    static_cast<platform::DWORD>(layout.size()), nullptr, 0, &r))
        << platform::GetLastError();
  }
  auto t = velmor_test::read_sfdisk_json(image);
  ASSERT_EQ(t.partitions.size(), 4u);
  EXPECT_EQ(t.id, "0x0badcafe");
  EXPECT_TRUE(t.partitions[0].bootable);
  EXPECT_EQ(t.partitions[1].type, "f");
  EXPECT_EQ(t.partitions[2].start, 10240u);
  EXPECT_EQ(t.partitions[2].size, 8192u);
  EXPECT_EQ(t.partitions[3].start, 22528u);
  EXPECT_EQ(t.partitions[3].type, "c");
  const std::string written = velmor_test::read_file(image);
  EXPECT_EQ(written.substr(0, 440), std::string(440, '\xC3'));

  struct row {
    const char* name;
    std::vector<std::uint8_t> layout;
  };
  auto overlap = mbr_layout(1, 4);
  set_entry(overlap, 0, 2048, 8192, 0x07);
  set_entry(overlap, 1, 8000, 100, 0x07);
  auto odd = mbr_layout(1, 5);
  set_entry(odd, 0, 2048, 100, 0x07);
  auto far = mbr_layout(1, 4);
  set_entry(far, 0, 0xFFFFFFFFull, 16, 0x07);
  auto outside = mbr_layout(1, 4);
  set_entry(outside, 0, 2048, 1 << 20, 0x07);
  auto short_buffer = mbr_layout(1, 4);
  short_buffer.resize(300);
  const row rows[] = {{"overlap", overlap}, {"count not a multiple of four", odd}, {"past 2^32 sectors", far},
                      {"outside the disk", outside}, {"shorter than its count", short_buffer}};
  for (const auto& r : rows) {
    disk_handle disk(0, true);
    platform::DWORD ret = 0;
    EXPECT_FALSE(pd::DeviceIoControl(disk.h, pd::IOCTL_DISK_SET_DRIVE_LAYOUT_EX, r.layout.data(),
                                     static_cast<platform::DWORD>(r.layout.size()), nullptr, 0, &ret))
        << r.name;
    EXPECT_EQ(platform::GetLastError(), static_cast<platform::DWORD>(platform::ERROR_INVALID_PARAMETER)) << r.name;
    EXPECT_EQ(velmor_test::read_file(image), written) << r.name;
  }
  // A handle opened for reading only may not write the table.
  disk_handle reader(0);
  platform::DWORD ret = 0;
  EXPECT_FALSE(pd::DeviceIoControl(reader.h, pd::IOCTL_DISK_SET_DRIVE_LAYOUT_EX, layout.data(),
                                   static_cast<platform::DWORD>(layout.size()), nullptr, 0, &ret));
  EXPECT_EQ(platform::GetLastError(), static_cast<platform::DWORD>(platform::ERROR_ACCESS_DENIED));
}

}  // namespace
