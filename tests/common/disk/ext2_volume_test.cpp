// The ext2/3/4 reader against real images made by mke2fs and filled with
// debugfs; dumpe2fs's free lists and e2fsck are the truth.
#include <gtest/gtest.h>

#include "common/disk/ext2_volume.hpp"
#include "disk_images.hpp"
#include "test_support.hpp"

namespace {

using disk_test::run;

struct ext_case {
  const char* name;
  const char* mkfs_options;
  std::uint64_t fs_size_mib;
};

class ext_reader : public ::testing::TestWithParam<ext_case> {};

constexpr std::uint64_t part_offset = 1 << 20;

// A disk image with one ext volume at 1 MiB holding a few files.
std::filesystem::path make_ext_image(const velmor_test::temp_dir& dir, const ext_case& c) {
  auto image = dir / "disk.img";
  disk_test::make_sparse(image, (c.fs_size_mib + 2) << 20);
  run("mke2fs -q -F " + std::string(c.mkfs_options) + " -E offset=" + std::to_string(part_offset) + " '" +
      image.string() + "' " + std::to_string(c.fs_size_mib) + "M");
  // Files of several sizes, written without mounting anything.
  auto src = dir / "src";
  std::filesystem::create_directory(src);
  run("head -c 300000 /dev/urandom > '" + (src / "a").string() + "'");
  run("head -c 5000000 /dev/urandom > '" + (src / "b").string() + "'");
  run("head -c 7 /dev/urandom > '" + (src / "c").string() + "'");
  std::string target = "'" + image.string() + "?offset=" + std::to_string(part_offset) + "'";
  run("debugfs -w -R 'mkdir d' " + target);
  for (const char* f : {"a", "b", "c"})
    run("debugfs -w -R 'write " + (src / f).string() + " d/" + f + "' " + target);
  return image;
}

std::string digest_of(const std::filesystem::path& image, const char* file) {
  return run("debugfs -R 'cat d/" + std::string(file) + "' '" + image.string() + "?offset=" +
             std::to_string(part_offset) + "' 2>/dev/null | sha256sum");
}

TEST_P(ext_reader, used_extents_cover_the_tools_view_and_carry_a_working_copy) {
  if (!disk_test::have("mke2fs") || !disk_test::have("debugfs")) GTEST_SKIP() << "e2fsprogs missing";
  velmor_test::temp_dir dir("ext");
  const auto& c = GetParam();
  auto image = make_ext_image(dir, c);
  const std::uint64_t length = c.fs_size_mib << 20;

  auto rw = disk_test::open_image(image);
  ASSERT_TRUE(rw);
  auto v = linuxfs::ext2_volume::open(rw, part_offset, length);
  ASSERT_TRUE(v);
  auto used = v->used_extents();
  ASSERT_FALSE(used.empty());
  // Inside the volume, ascending and disjoint.
  EXPECT_GE(used.front().start, part_offset);
  EXPECT_LE(used.back().end(), part_offset + length);
  for (std::size_t i = 1; i < used.size(); ++i) EXPECT_GT(used[i].start, used[i - 1].end());

  std::uint64_t hole = 0;
  EXPECT_TRUE(disk_test::covers(used, disk_test::ext_used_by_dumpe2fs(image, part_offset), &hole))
      << "used block missed at byte " << hole;
  // Mostly empty: far less than the whole volume is used.
  std::uint64_t total = 0;
  for (const auto& e : used) total += e.length;
  EXPECT_LT(total, length);

  // A copy holding only the used ranges is a sound file system with the same files.
  auto copy = dir / "copy.img";
  disk_test::zero_complement(image, copy, used);
  const std::string target = "'" + copy.string() + "?offset=" + std::to_string(part_offset) + "'";
  run("e2fsck -fn " + target);
  for (const char* f : {"a", "b", "c"}) EXPECT_EQ(digest_of(image, f), digest_of(copy, f)) << f;
  // The first backup superblock survives too, also where its group's bitmap
  // was never initialised.
  const std::string bs = run("dumpe2fs -h " + target + " | sed -n 's/^Block size: *//p'");
  const std::string per_group = run("dumpe2fs -h " + target + " | sed -n 's/^Blocks per group: *//p'");
  const auto backup = std::stoull(per_group) + (std::stoull(bs) == 1024 ? 1 : 0);
  if (std::stoull(per_group) * std::stoull(bs) < length) {
    // A check from the backup finds the same things (its counts are those of
    // the format) in the copy as in the original.
    auto check = [&](const std::filesystem::path& img) {
      auto [rc, text] = disk_test::run_status("e2fsck -fn -b " + std::to_string(backup) + " -B " + bs + " '" +
                                              img.string() + "?offset=" + std::to_string(part_offset) + "'");
      auto name = img.filename().string();
      for (auto p = text.find(name); p != std::string::npos; p = text.find(name)) text.erase(p, name.size());
      return std::make_pair(rc, text);
    };
    EXPECT_EQ(check(image), check(copy));
  }
}

INSTANTIATE_TEST_SUITE_P(
    layouts, ext_reader,
    ::testing::Values(ext_case{"ext2_1k", "-t ext2 -b 1024", 40}, ext_case{"ext3_4k", "-t ext3 -b 4096", 200},
                      ext_case{"ext4_4k_64bit", "-t ext4 -b 4096 -O 64bit", 300},
                      ext_case{"ext4_1k_32bit", "-t ext4 -b 1024 -O ^64bit", 40},
                      ext_case{"ext4_4k_no_flex", "-t ext4 -b 4096 -O ^flex_bg,^64bit", 300}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ext_reader_refusals, refused_and_damaged_superblocks_give_no_volume) {
  velmor_test::temp_dir dir("extbad");
  auto image = dir / "fs.img";
  disk_test::make_sparse(image, 8 << 20);
  run("mke2fs -q -F -t ext4 -b 1024 '" + image.string() + "'");
  auto good = velmor_test::read_file(image);
  struct patch {
    const char* what;
    std::size_t at;
    std::string bytes;
  };
  const patch patches[] = {
      {"wrong magic", 1024 + 56, std::string("\x52\xEF", 2)},
      {"compression", 1024 + 96, std::string("\x01\x00\x00\x00", 4)},
      {"meta groups", 1024 + 96, std::string("\x10\x00\x00\x00", 4)},
      {"bigalloc", 1024 + 100, std::string("\x00\x02\x00\x00", 4)},
      {"blocks per group beyond a bitmap", 1024 + 32, std::string("\x01\x20\x00\x00", 4)},
      {"block count beyond the volume", 1024 + 4, std::string("\x00\x00\x10\x00", 4)},
      {"huge block size", 1024 + 24, std::string("\x10\x00\x00\x00", 4)},
  };
  for (const auto& p : patches) {
    auto bad = good;
    bad.replace(p.at, p.bytes.size(), p.bytes);
    disk_test::make_sparse(image, 0);
    velmor_test::write_file(image, bad);
    EXPECT_FALSE(linuxfs::ext2_volume::open(disk_test::open_image(image), 0, bad.size())) << p.what;
  }
  velmor_test::write_file(image, good);
  EXPECT_TRUE(linuxfs::ext2_volume::open(disk_test::open_image(image), 0, good.size()));
}

}  // namespace

namespace {

// A journal still to be replayed: the bitmap it carries is newer than the
// group's own, so the group is kept whole and the replayed copy keeps its data.
TEST(ext_reader_journal, groups_rewritten_by_a_pending_journal_are_kept_whole) {
  if (!disk_test::have("debugfs")) GTEST_SKIP() << "e2fsprogs missing";
  velmor_test::temp_dir dir("extjournal");
  auto image = dir / "fs.img";
  disk_test::make_sparse(image, 64 << 20);
  run("mke2fs -q -F -t ext4 -b 1024 '" + image.string() + "'");
  const std::string q = "'" + image.string() + "'";
  const std::uint64_t bitmap = std::stoull(run("dumpe2fs " + q + " | grep -A3 '^Group 3' | sed -n 's/.*Block bitmap at \\([0-9]*\\).*/\\1/p'"));
  const std::uint64_t group_first = 3 * 8192 + 1;
  // Blocks 800..895 of group 3 get data, and a bitmap saying so goes into
  // the journal only.
  auto bm = dir / "bitmap";
  run("dd if=" + q + " of='" + bm.string() + "' bs=1024 skip=" + std::to_string(bitmap) + " count=1 status=none");
  run("printf '\\377\\377\\377\\377\\377\\377\\377\\377\\377\\377\\377\\377' | dd of='" + bm.string() +
      "' bs=1 seek=100 conv=notrunc status=none");
  run("head -c 98304 /dev/urandom | dd of=" + q + " bs=1024 seek=" + std::to_string(group_first + 800) +
      " conv=notrunc status=none");
  run("printf 'jo\\njw -b " + std::to_string(bitmap) + " " + bm.string() + "\\njc\\n' | debugfs -w -f - " + q);
  ASSERT_NE(run("dumpe2fs -h " + q + " | grep features").find("needs_recovery"), std::string::npos);

  auto v = linuxfs::ext2_volume::open(disk_test::open_image(image), 0, 64 << 20);
  ASSERT_TRUE(v);
  auto used = v->used_extents();
  EXPECT_TRUE(disk_test::covers(used, {{(group_first + 800) * 1024, 96 * 1024}}));
  auto copy = dir / "copy.img";
  disk_test::zero_complement(image, copy, used);
  // The copy replays its journal and then holds the same blocks.
  disk_test::run_status("e2fsck -fy '" + copy.string() + "'");
  run("e2fsck -fn '" + copy.string() + "'");
  auto blocks = [&](const std::filesystem::path& p) {
    return run("dd if='" + p.string() + "' bs=1024 skip=" + std::to_string(group_first + 800) +
               " count=96 status=none | sha256sum");
  };
  EXPECT_EQ(blocks(copy), blocks(image));
}

// Without group checksums nothing vouches for a group's flags: a group
// marked "block bitmap not initialised" is still read by its bitmap. The
// part of a partition past the file system's end is the partition's.
TEST(ext_reader_flags, unchecked_flags_and_the_space_past_the_file_system_stay_used) {
  if (!disk_test::have("debugfs")) GTEST_SKIP() << "e2fsprogs missing";
  velmor_test::temp_dir dir("extflags");
  auto image = dir / "fs.img";
  disk_test::make_sparse(image, 64 << 20);
  run("mke2fs -q -F -t ext4 -O ^metadata_csum,^uninit_bg,^64bit -b 1024 '" + image.string() + "'");
  const std::string q = "'" + image.string() + "'";
  const std::uint64_t bitmap = std::stoull(run("dumpe2fs " + q + " | grep -A3 '^Group 3' | sed -n 's/.*Block bitmap at \\([0-9]*\\).*/\\1/p'"));
  const std::uint64_t group_first = 3 * 8192 + 1;
  // Blocks 800..895 of group 3 hold data and are marked used.
  run("head -c 98304 /dev/urandom | dd of=" + q + " bs=1024 seek=" + std::to_string(group_first + 800) +
      " conv=notrunc status=none");
  run("printf '\\377\\377\\377\\377\\377\\377\\377\\377\\377\\377\\377\\377' | dd of=" + q +
      " bs=1 seek=" + std::to_string(bitmap * 1024 + 100) + " conv=notrunc status=none");
  // Group 3's descriptor (32 bytes each, from block 2) says BLOCK_UNINIT.
  run("printf '\\002' | dd of=" + q + " bs=1 seek=" + std::to_string(2 * 1024 + 3 * 32 + 18) +
      " conv=notrunc status=none");
  auto v = linuxfs::ext2_volume::open(disk_test::open_image(image), 0, 64 << 20);
  ASSERT_TRUE(v);
  EXPECT_TRUE(disk_test::covers(v->used_extents(), {{(group_first + 800) * 1024, 96 * 1024}}));
  // What a partition holds past the file system's last block is kept.
  auto wider = linuxfs::ext2_volume::open(disk_test::open_image(image), 0, 65 << 20);
  ASSERT_TRUE(wider);
  EXPECT_TRUE(disk_test::covers(wider->used_extents(), {{64 << 20, 1 << 20}}));
}

}  // namespace
