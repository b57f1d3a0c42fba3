// The FAT reader over volumes made by mkfs.vfat and filled with mtools, and
// over boot sectors that are no FAT; job messages.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "../../platform/disks/ntfs_fill.hpp"
#include "client/analysis/fat_volume.hpp"
#include "client/analysis/record_format.hpp"
#include "common/disk/direct_io_rw.hpp"
#include "test_support.hpp"

using velmor_test::quoted;
using velmor_test::random_bytes;
using velmor_test::run;

namespace {

constexpr std::uint64_t MiB = 1 << 20;

// Each volume is checked twice: the total of used clusters must equal the count fsck reports, and
// each cluster in the chains of the remaining files must lie inside a returned range.
TEST(fat_reader, used_ranges_cover_every_chain_with_fsck_counts) {
  velmor_test::temp_dir dir("fat");
  for (const char* bits : {"12", "16", "32"}) {
    std::uint64_t size = std::string(bits) == "12" ? 4 * MiB : std::string(bits) == "16" ? 32 * MiB : 64 * MiB;
    auto image = dir.path() / (std::string("fat") + bits + ".img");
    // The volume 1 MiB into the file, as on a disk.
    run("rm -f " + quoted(image) + " && truncate -s " + std::to_string(size + MiB) + " " + quoted(image) +
        " && mkfs.vfat -F " + bits + " --offset=2048 " + quoted(image) + " " + std::to_string(size / 1024));
    std::string mt = "MTOOLS_SKIP_CHECK=1 mcopy -i " + quoted(image) + "@@1M ";
    auto src = dir.path() / "src";
    for (int i = 0; i < 4; ++i) {
      // The temporary stream is closed at the end of this statement, so mcopy reads a complete
      // file. Sizes run 9000, 18000, 27000 and 36000 bytes.
      std::ofstream(src, std::ios::binary) << random_bytes(9000 * (i + 1), static_cast<unsigned>(i));
      run(mt + quoted(src) + " ::f" + std::to_string(i));
    }
    // Deleting the second file frees clusters between its neighbours, so the used clusters need
    // not form one run.
    run("MTOOLS_SKIP_CHECK=1 mdel -i " + quoted(image) + "@@1M ::f1");
    auto rw = disk::direct_io_rw::open(image.wstring(), true);
    ASSERT_TRUE(rw);
    auto ranges = client::fat_used_ranges(*rw, MiB, size);
    ASSERT_GE(ranges.size(), 2u) << bits;
    auto part = dir.path() / "part";
    // fsck.fat expects the volume at the start of its input, so the leading 1 MiB is dropped. The
    // byte positions it prints are therefore relative to the volume, and MiB is added back below.
    run("dd if=" + quoted(image) + " of=" + quoted(part) + " bs=1M skip=1 status=none");
    std::string fsck = run("fsck.fat -n -v " + quoted(part));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(fsck, m, std::regex(R"(Data area starts at byte (\d+))")));
    const std::uint64_t data = std::stoull(m[1]);
    ASSERT_TRUE(std::regex_search(fsck, m, std::regex(R"((\d+) bytes per cluster)")));
    // Converted before the next search overwrites m; the used cluster count then stays in m until
    // the comparison after the loop.
    const std::uint64_t cluster = std::stoull(m[1]);
    ASSERT_TRUE(std::regex_search(fsck, m, std::regex(R"(files, (\d+)/\d+ clusters)")));
    // The metadata area first, then runs of used clusters as many as fsck counts.
    EXPECT_EQ(ranges[0], (client::byte_range{MiB, data})) << bits;
    std::uint64_t used = 0;
    for (std::size_t i = 1; i < ranges.size(); ++i) used += ranges[i].second / cluster;
    EXPECT_EQ(used, std::stoull(m[1])) << bits;
    // Ranges are start and length, with the end excluded: a byte at a + n belongs to no range that
    // starts at a.
    auto covered = [&](std::uint64_t at) {
      for (const auto& [a, n] : ranges)
        if (a <= at && at < a + n) return true;
      return false;
    };
    for (int i : {0, 2, 3}) {
      std::string chain = run("MTOOLS_SKIP_CHECK=1 mshowfat -i " + quoted(image) + "@@1M ::f" + std::to_string(i));
      // mshowfat prints a run of clusters as <5-9> and a single one as <5>; without the second
      // number the run ends where it starts.
      std::regex span(R"(<(\d+)(?:-(\d+))?>)");
      for (std::sregex_iterator it(chain.begin(), chain.end(), span), end; it != end; ++it) {
        std::uint64_t a = std::stoull((*it)[1]), b = (*it)[2].matched ? std::stoull((*it)[2]) : a;
        // FAT numbers data clusters from 2, so cluster 2 sits at the start of the data area and
        // cluster 5 three clusters beyond it.
        for (std::uint64_t k = a; k <= b; ++k) ASSERT_TRUE(covered(MiB + data + (k - 2) * cluster)) << bits << " " << k;
      }
    }
  }
}

TEST(fat_reader, ntfs_and_random_boot_sectors_give_nothing) {
  velmor_test::temp_dir dir("fat");
  auto ntfs = dir.path() / "ntfs.img";
  run("truncate -s 16M " + quoted(ntfs) + " && mkntfs -q -F -Q " + quoted(ntfs));
  auto junk = dir.path() / "junk.img";
  std::ofstream(junk, std::ios::binary) << random_bytes(1 << 20, 99);
  // A FAT boot sector whose table is too short for its cluster count.
  auto short_fat = dir.path() / "short.img";
  // Offset 22 holds the 16-bit little-endian count of sectors per FAT. One 512-byte sector has
  // room for 256 FAT16 entries, far fewer than this volume's clusters. Without conv=notrunc, dd
  // would cut the image off after the two bytes.
  run("truncate -s 32M " + quoted(short_fat) + " && mkfs.vfat -F 16 " + quoted(short_fat) +
      " && printf '\\x01\\x00' | dd of=" + quoted(short_fat) + " bs=1 seek=22 conv=notrunc status=none");
  for (const auto& image : {ntfs, junk, short_fat}) {
    auto rw = disk::direct_io_rw::open(image.wstring(), true);
    ASSERT_TRUE(rw);
    // These volumes begin at byte 0 of their files, unlike the images offset by 1 MiB above.
    EXPECT_TRUE(client::fat_used_ranges(*rw, 0, std::filesystem::file_size(image)).empty()) << image;
  }
}

TEST(record_format, text_arguments_and_percent_signs) {
  client::record_format plain("Initiating protection process.");
  EXPECT_EQ(plain.str(), "Initiating protection process.");
  EXPECT_TRUE(plain.arguments.empty());
  // %2%%% reads as the placeholder %2% followed by %%, which prints one percent sign.
  client::record_format two("Disk %1% is %2%%% done.");
  two % std::string("0-1") % 5;
  EXPECT_EQ(two.str(), "Disk 0-1 is 5% done.");
  EXPECT_EQ(two.arguments, (std::vector<std::string>{"0-1", "5"}));
  // Filling in arguments leaves the template unchanged, so text and arguments can be kept apart.
  EXPECT_EQ(two.text, "Disk %1% is %2%%% done.");
  client::record_format one("%1%");
  // One placeholder takes one argument; supplying a second throws instead of being ignored.
  EXPECT_ANY_THROW(one % 1 % 2);
}

}  // namespace
