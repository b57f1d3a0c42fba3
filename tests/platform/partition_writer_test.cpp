// The partition-table writer against sgdisk's and sfdisk's own checks of the
// images it writes, read back by the table reader, and its refusals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "../disk_images.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/disks/partition_table.hpp"
#include "test_support.hpp"

using namespace platform::disks;

namespace {

constexpr std::uint64_t MiB = 1 << 20;

bool write_image(const std::filesystem::path& image, const sector_writes& writes) {
  disk_entry d;
  d.backing = image;
  return write_table_sectors(d, writes);
}

bool read_image(const std::filesystem::path& image, std::uint64_t size, partition_table& t, std::string& error) {
  int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  auto reader = [&](std::uint64_t offset, void* buffer, std::size_t n) {
    return ::pread(fd, buffer, n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
  };
  bool ok = read_partition_table(reader, size, 512, t, error);
  ::close(fd);
  return ok;
}

TEST(partition_writer, gpt_tables_pass_sgdisk_verification_and_read_back_from_either_header) {
  velmor_test::temp_dir dir("writer");
  auto image = dir / "gpt.img";
  velmor_test::make_mbr_image(image, 32 * MiB, "");
  partition_table t;
  t.style = table_style::gpt;
  t.disk_id = parse_guid("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9");
  table_entry a, b;
  a.offset = 1 * MiB, a.length = 8 * MiB, a.type = efi_system_partition_type;
  a.id = parse_guid("11111111-2222-4333-8444-555555555555");
  a.name = u"EFI system";
  b.offset = 9 * MiB, b.length = 4 * MiB, b.type = basic_data_type, b.attributes = 1ull << 62;
  b.id = parse_guid("66666666-7777-4888-9999-aaaaaaaaaaaa");
  t.entries = {a, b};
  sector_writes writes;
  std::string error;
  ASSERT_TRUE(build_table_sectors(t, 32 * MiB, 512, {}, writes, error)) << error;
  ASSERT_TRUE(write_image(image, writes));

  std::string out;
  EXPECT_EQ(velmor_test::sh("sgdisk -v " + velmor_test::quoted(image), &out), 0);
  EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
  auto json = velmor_test::read_sfdisk_json(image);
  EXPECT_EQ(json.label, "gpt");
  EXPECT_EQ(json.id, "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9");
  ASSERT_EQ(json.partitions.size(), 2u);
  EXPECT_EQ(json.partitions[0].name, "EFI system");
  EXPECT_EQ(json.partitions[1].attrs, "GUID:62");

  // With the primary header destroyed the backup gives the same table.
  ASSERT_TRUE(write_image(image, {{512, std::vector<std::uint8_t>(512, 0)}}));
  partition_table back;
  ASSERT_TRUE(read_image(image, 32 * MiB, back, error)) << error;
  ASSERT_EQ(back.entries.size(), 2u);
  EXPECT_EQ(back.entries[1].offset, 9 * MiB);
  EXPECT_EQ(back.entries[1].attributes, 1ull << 62);
  EXPECT_TRUE(back.disk_id == t.disk_id);

  // A writer killed within the main copy of a changed table: the backup
  // went first and whole, the main copy's first page is new (its header
  // names the new array) and the rest of its array is the old. The table
  // read is the new one, from the backup.
  ASSERT_TRUE(build_table_sectors(t, 32 * MiB, 512, {}, writes, error)) << error;
  ASSERT_TRUE(write_image(image, writes));
  // Thirty entries: those past the first page's 24 are in the part of the
  // array that stayed old.
  partition_table changed = t;
  changed.entries[1].length = 2 * MiB;
  for (int i = 0; i < 28; ++i) {
    table_entry e = b;
    e.offset = 12 * MiB + i * (MiB / 4);
    e.length = MiB / 4;
    e.id.Data1 = 0x70000000u + i;
    changed.entries.push_back(e);
  }
  ASSERT_TRUE(build_table_sectors(changed, 32 * MiB, 512, {}, writes, error)) << error;
  ASSERT_EQ(writes.size(), 2u);
  ASSERT_EQ(writes[1].first, 0u);
  ASSERT_GT(writes[1].second.size(), 4096u);
  writes[1].second.resize(4096);
  ASSERT_TRUE(write_image(image, writes));
  ASSERT_TRUE(read_image(image, 32 * MiB, back, error)) << error;
  ASSERT_EQ(back.entries.size(), 30u);
  EXPECT_EQ(back.entries[1].length, 2 * MiB);
  EXPECT_EQ(back.entries[29].offset, 12 * MiB + 27 * (MiB / 4));
}

TEST(partition_writer, mbr_primaries_keep_the_boot_code_and_the_extended_chain) {
  velmor_test::temp_dir dir("writer");
  auto image = dir / "mbr.img";
  velmor_test::make_mbr_image(image, 64 * MiB, velmor_test::mbr_with_extended_script);
  ASSERT_TRUE(write_image(image, {{0, std::vector<std::uint8_t>(440, 0xEB)}}));  // boot code
  partition_table t;
  std::string error;
  ASSERT_TRUE(read_image(image, 64 * MiB, t, error)) << error;
  std::vector<std::uint8_t> sector0(512);
  {
    int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::pread(fd, sector0.data(), 512, 0), 512);
    ::close(fd);
  }
  // Slot 3 is free: a partition after the extended one.
  table_entry e;
  e.offset = 120720ull * 512, e.length = 4096ull * 512, e.mbr_type = 0x0C;
  t.entries[3] = e;
  sector_writes writes;
  ASSERT_TRUE(build_table_sectors(t, 64 * MiB, 512, sector0, writes, error)) << error;
  ASSERT_TRUE(write_image(image, writes));
  auto json = velmor_test::read_sfdisk_json(image);
  EXPECT_EQ(json.id, "0x5eed0001");
  ASSERT_EQ(json.partitions.size(), 7u);  // three primaries, the container and three logicals
  EXPECT_EQ(json.partitions[3].start, 120720u);
  EXPECT_EQ(json.partitions[3].type, "c");
  EXPECT_TRUE(json.partitions[0].bootable);
  std::vector<std::uint8_t> after(512);
  int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::pread(fd, after.data(), 512, 0), 512);
  ::close(fd);
  EXPECT_EQ(std::vector<std::uint8_t>(after.begin(), after.begin() + 440), std::vector<std::uint8_t>(440, 0xEB));
}

TEST(partition_writer, refuses_tables_that_do_not_fit) {
  sector_writes writes;
  std::string error;
  partition_table gpt;
  gpt.style = table_style::gpt;
  table_entry e;
  e.offset = 0, e.length = MiB, e.type = basic_data_type;  // over the table itself
  gpt.entries = {e};
  EXPECT_FALSE(build_table_sectors(gpt, 32 * MiB, 512, {}, writes, error));
  e.offset = 31 * MiB, e.length = 2 * MiB;  // past the usable area
  gpt.entries = {e};
  EXPECT_FALSE(build_table_sectors(gpt, 32 * MiB, 512, {}, writes, error));
  partition_table mbr;
  mbr.style = table_style::mbr;
  mbr.entries.resize(5);
  mbr.entries[4].offset = MiB, mbr.entries[4].length = MiB;  // a fifth primary
  EXPECT_FALSE(build_table_sectors(mbr, 32 * MiB, 512, {}, writes, error));
  EXPECT_FALSE(build_table_sectors(partition_table{}, 32 * MiB, 512, {}, writes, error));  // raw
  EXPECT_FALSE(build_table_sectors(gpt, 16 * 512, 512, {}, writes, error));  // too small
  EXPECT_TRUE(writes.empty());
}

TEST(partition_writer, space_accounting_of_gaps) {
  std::uint64_t allocated = 0, largest = 0;
  // 1 MiB before the first partition, a 512 KiB gap, a 3 MiB gap, 2 MiB at the end.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> used = {{MiB, 2 * MiB}, {2 * MiB + 512 * 1024, 4 * MiB},
                                                               {7 * MiB, 8 * MiB}};
  account_space(used, 10 * MiB, allocated, largest);
  EXPECT_EQ(allocated, 10 * MiB - 3 * MiB - 2 * MiB + 512 * 1024 - 512 * 1024);
  EXPECT_EQ(largest, 3 * MiB);
  auto gaps = free_gaps(used, 10 * MiB);
  ASSERT_EQ(gaps.size(), 2u);
  EXPECT_EQ(gaps[0], std::make_pair(4 * MiB, 3 * MiB));
  EXPECT_EQ(gaps[1], std::make_pair(8 * MiB, 1 * MiB));  // less the MiB kept at the end
}

}  // namespace
