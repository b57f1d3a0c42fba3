// The XFS reader against volumes made by mkfs.xfs with a prototype file;
// xfs_db's free-space list and xfs_repair are the truth.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/disk/linux_volume.hpp"
#include "common/disk/xfs_volume.hpp"
#include "disk_images.hpp"
#include "test_support.hpp"

namespace {

using disk_test::run;
constexpr std::uint64_t mib = 1 << 20;
constexpr std::uint64_t part_offset = mib;
std::string q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

class xfs_reader : public ::testing::TestWithParam<std::string> {};

TEST_P(xfs_reader, used_extents_are_the_complement_of_the_free_space) {
  if (!disk_test::have("mkfs.xfs") || !disk_test::have("xfs_db")) GTEST_SKIP() << "xfsprogs missing";
  velmor_test::temp_dir dir("xfs");
  // Files given to mkfs through a prototype: nothing is mounted.
  run("head -c 3000000 /dev/urandom > " + q(dir / "a") + " && head -c 100 /dev/urandom > " + q(dir / "b"));
  velmor_test::write_file(dir / "proto", "/dev/null\n0 0\nd--755 0 0\nfa ---644 0 0 " + (dir / "a").string() +
                                             "\nsub d--755 0 0\nfb ---644 0 0 " + (dir / "b").string() + "\n$\n$\n");
  auto vol = dir / "vol.img";
  const std::uint64_t fs_size = 300 * mib;
  disk_test::make_sparse(vol, fs_size);
  run("mkfs.xfs -q -f " + GetParam() + " -p " + q(dir / "proto") + " " + q(vol));
  // The volume at 1 MiB of a disk, in a partition 4 MiB longer than the file system.
  const std::uint64_t part_length = fs_size + 4 * mib;
  auto image = dir / "disk.img";
  disk_test::make_sparse(image, part_offset + part_length + mib);
  run("dd if=" + q(vol) + " of=" + q(image) + " bs=1M seek=1 conv=notrunc,sparse status=none");

  auto rw = disk_test::open_image(image);
  auto v = disk::open_linux_volume(rw, part_offset, part_length);
  ASSERT_TRUE(v);
  ASSERT_TRUE(std::dynamic_pointer_cast<linuxfs::xfs_volume>(v));
  auto used = v->used_extents();
  for (std::size_t i = 1; i < used.size(); ++i) EXPECT_GT(used[i].start, used[i - 1].end());
  // The tail beyond the file system is kept.
  EXPECT_TRUE(disk_test::covers(used, {{part_offset + fs_size, part_length - fs_size}}));

  // Truth: everything but xfs_db's free extents.
  const std::uint64_t bs = v->block_size(), agb = v->ag_blocks();
  std::istringstream lines(run("xfs_db -r -c 'freesp -d' " + q(vol)));
  std::string line;
  disk::extent_list free;
  while (std::getline(lines, line)) {
    if (line.find("from") != std::string::npos) break;  // the histogram follows the list
    std::istringstream f(line);
    std::uint64_t ag, start, len;
    if (f >> ag >> start >> len) free.push_back({part_offset + (ag * agb + start) * bs, len * bs});
  }
  ASSERT_FALSE(free.empty());
  free = disk::merge_extents(free);
  disk::extent_list truth;
  std::uint64_t cur = part_offset;
  for (const auto& e : free) {
    if (cur < e.start) truth.push_back({cur, e.start - cur});
    cur = e.end();
  }
  std::uint64_t hole = 0;
  EXPECT_TRUE(disk_test::covers(used, truth, &hole)) << hole;
  std::uint64_t total = 0;
  for (const auto& e : used) total += e.length;
  EXPECT_LT(total, fs_size / 2);

  auto copy = dir / "copy.img";
  disk_test::zero_complement(image, copy, used);
  auto copy_vol = dir / "copy_vol.img";
  run("dd if=" + q(copy) + " of=" + q(copy_vol) + " bs=1M skip=1 count=300 conv=sparse status=none");
  run("xfs_repair -n " + q(copy_vol));
}

INSTANTIATE_TEST_SUITE_P(formats, xfs_reader, ::testing::Values("", "-m crc=0", "-b size=1024", "-s size=4096"),
                         [](const auto& info) {
                           const std::string& p = info.param;
                           return p.empty() ? std::string("v5") : p[3] == 'c' ? "v4" : p[1] == 'b' ? "v5_1k_blocks" : "v5_4k_sectors";
                         });

TEST(xfs_reader_damage, broken_headers_keep_their_space) {
  if (!disk_test::have("mkfs.xfs")) GTEST_SKIP() << "xfsprogs missing";
  velmor_test::temp_dir dir("xfsbad");
  auto vol = dir / "vol.img";
  disk_test::make_sparse(vol, 300 * mib);
  run("mkfs.xfs -q -f -d agcount=4 " + q(vol));
  auto good = disk::open_linux_volume(disk_test::open_image(vol), 0, 300 * mib)->used_extents();
  // A root pointer of AG 1's tree that points at the AGF's own block, and
  // an absurd tree level in AG 2: those AGs keep all their space.
  auto v = disk::open_linux_volume(disk_test::open_image(vol), 0, 300 * mib);
  const std::uint64_t ag_bytes = static_cast<std::uint64_t>(v->ag_blocks()) * v->block_size();
  run("printf '\\000\\000\\000\\001' | dd of=" + q(vol) + " bs=1 seek=" + std::to_string(ag_bytes + 512 + 16) +
      " conv=notrunc status=none");
  run("printf '\\000\\000\\001\\000' | dd of=" + q(vol) + " bs=1 seek=" + std::to_string(2 * ag_bytes + 512 + 28) +
      " conv=notrunc status=none");
  // A free-list slot past the list's last entry names no free block, even
  // when it holds a block number (here AG 3's own header block).
  {
    std::fstream f(vol, std::ios::binary | std::ios::in | std::ios::out);
    unsigned char be[4];
    f.seekg(static_cast<std::streamoff>(3 * ag_bytes + 512 + 44));
    f.read(reinterpret_cast<char*>(be), 4);
    const std::uint32_t last = static_cast<std::uint32_t>(be[0]) << 24 | be[1] << 16 | be[2] << 8 | be[3];
    const std::uint32_t slots = (512 - 36) / 4;  // a version 5 free list in a 512-byte sector
    f.seekp(static_cast<std::streamoff>(3 * ag_bytes + 3 * 512 + 36 + 4 * ((last + 1) % slots)));
    f.write("\0\0\0\0", 4);
  }
  auto damaged = disk::open_linux_volume(disk_test::open_image(vol), 0, 300 * mib)->used_extents();
  EXPECT_TRUE(disk_test::covers(damaged, good));
  EXPECT_TRUE(disk_test::covers(damaged, {{2 * ag_bytes, ag_bytes}}));
  // A superblock claiming more blocks than the range holds is refused.
  EXPECT_FALSE(disk::open_linux_volume(disk_test::open_image(vol), 0, 100 * mib));
}

}  // namespace
