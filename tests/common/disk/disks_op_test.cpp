// The disk walk over real partitioned images: MBR with an extended chain,
// GPT with entries beyond the first 34 sectors. A copy holding only the
// ranges the walk reports must pass the tools' own checks and keep every
// file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/disk/disk_infos.hpp"
#include "common/disk/direct_io_rw.hpp"
#include "common/disk/disks_op.hpp"
#include "disk_images.hpp"
#include "test_support.hpp"

namespace {

using disk_test::run;
constexpr std::uint64_t mib = 1 << 20;

// Single quotes keep the shell from splitting or expanding the path, so the path itself must hold
// no single quote.
std::string q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }
// e2fsprogs takes "?offset=N" after a file name as a byte offset. debugfs, dumpe2fs and e2fsck can
// so work on a file system inside a whole-disk image, without a loop device.
std::string at(const std::filesystem::path& p, std::uint64_t offset) {
  return "'" + p.string() + "?offset=" + std::to_string(offset) + "'";
}

// An ext volume at a byte offset of the image, with a few files in d/.
void make_ext(const std::filesystem::path& image, std::uint64_t offset, std::uint64_t size, const std::string& options,
              const std::filesystem::path& scratch) {
  // The image goes on past the partition, so the size is given outright: 30 MiB becomes "30720k".
  // Without it mke2fs would size the file system by the image and run over what follows.
  run("mke2fs -q -F " + options + " -E offset=" + std::to_string(offset) + " " + q(image) + " " +
      std::to_string(size / 1024) + "k");
  run("debugfs -w -R 'mkdir d' " + at(image, offset));
  for (int i = 0; i < 3; ++i) {
    auto src = scratch / ("f" + std::to_string(i));
    // Sizes are 100000, 400000 and 900000 bytes. Random content matters: a block missing from the
    // copy reads as zeros and must change the digest.
    run("head -c " + std::to_string(100000 * (i + 1) * (i + 1)) + " /dev/urandom > " + q(src));
    // The source path stands unquoted inside the debugfs command, which splits at blanks, so the
    // scratch path must hold none.
    run("debugfs -w -R 'write " + src.string() + " d/f" + std::to_string(i) + "' " + at(image, offset));
  }
}

// Joins the digests of d/f0 to d/f2 into one string, so that one comparison covers the three
// files. debugfs prints its banner on stderr, which is dropped.
std::string ext_digests(const std::filesystem::path& image, std::uint64_t offset) {
  std::string all;
  for (int i = 0; i < 3; ++i)
    all += run("debugfs -R 'cat d/f" + std::to_string(i) + "' " + at(image, offset) + " 2>/dev/null | sha256sum");
  return all;
}

// Runs a full pass over a single disk and returns its extents. The caller keeps op, because the OS
// type and boot disk are read from it after the pass. EXPECT is used since ASSERT cannot stand in
// a function that returns a value; an empty result therefore has to be handled before begin() is
// read.
disk::extent_list walk(const std::filesystem::path& image, disk::disks_op& op) {
  auto rw = disk_test::open_image(image);
  disk::disk_map disks{{rw->path(), {rw, std::filesystem::file_size(image)}}};
  auto result = op.final_changed_area(disks);
  EXPECT_EQ(result.size(), 1u);
  return result.empty() ? disk::extent_list{} : result.begin()->second;
}

TEST(disks_op_walk, mbr_with_extended_chain_ntfs_ext_and_swap) {
  if (!disk_test::have("sfdisk") || !disk_test::have("mkntfs")) GTEST_SKIP() << "tools missing";
  velmor_test::temp_dir dir("mbr");
  auto image = dir / "disk.img";
  disk_test::make_sparse(image, 200 * mib);
  // p1 ext4, p2 NTFS, p3 extended with an ext2 (1 KiB blocks) and a swap partition.
  run("printf 'label: dos\\nstart=2048, size=61440, type=83\\nsize=81920, type=7, bootable\\n"
      "type=5\\nsize=40960, type=83\\nsize=20480, type=82\\n' | sfdisk -q " + q(image));
  // In 512-byte sectors: p1 starts at 2048, which is 1 MiB, and its 61440 sectors are 30 MiB, so
  // p2 starts at 31 MiB and its 81920 sectors end at 71 MiB.
  const std::uint64_t p1 = 1 * mib, p2 = 31 * mib;
  make_ext(image, p1, 30 * mib, "-t ext4 -b 4096", dir.path());
  std::string layout = run("sfdisk -J " + q(image));
  // Byte offset of the n-th listed partition, counted from 1. The 8 skipped characters are the key
  // "start": with its quotes and colon; stoull then stops at the comma after the number.
  auto start_of = [&](int n) {
    // sfdisk -J lists "start" per partition in order.
    std::size_t pos = 0;
    for (int i = 0; i < n; ++i) pos = layout.find("\"start\":", pos + 1);
    return std::stoull(layout.substr(pos + 8)) * 512;
  };
  // The extended entry is third in the list, so the logical partitions p5 and p6 are fourth and
  // fifth. sfdisk chooses their places, hence the lookup.
  const std::uint64_t p5 = start_of(4), p6 = start_of(5);
  make_ext(image, p5, 20 * mib, "-t ext2 -b 1024", dir.path());
  auto vol = dir / "ntfs.img";
  disk_test::make_sparse(vol, 40 * mib);
  run("mkntfs -q -F -Q " + q(vol));
  auto src = dir / "src";
  run("head -c 3000000 /dev/urandom > " + q(src));
  // Both files get the same content, so the different outcome expected below, one dropped and one
  // kept, comes from the name.
  run("ntfscp " + q(vol) + " " + q(src) + " pagefile.sys");
  run("ntfscp " + q(vol) + " " + q(src) + " keep.bin");
  // The volume is built in a file of its own and then laid at 31 MiB, the start of p2. notrunc
  // keeps the partitions behind it; sparse skips zero blocks, which the sparse image already reads
  // as zeros.
  run("dd if=" + q(vol) + " of=" + q(image) + " bs=1M seek=31 conv=notrunc,sparse status=none");
  // 200000 bytes reach past the first 0x20000 (131072) of the swap partition, so there is real
  // data on both sides of the limit checked below.
  run("head -c 200000 /dev/urandom | dd of=" + q(image) + " bs=1 seek=" + std::to_string(p6) +
      " conv=notrunc status=none");

  disk::disks_op op(true, 0x2000000, 0x10000);
  auto used = walk(image, op);
  EXPECT_EQ(op.get_os_type(), cloud::quill::os_type::LINUX_OS);  // the last partition is Linux swap
  EXPECT_FALSE(op.get_boot_disk().empty());
  // Ascending and disjoint, but neighbours may touch: a long used run has to be split to respect
  // the 32 MiB limit given to op.
  for (std::size_t i = 1; i < used.size(); ++i) EXPECT_GE(used[i].start, used[i - 1].end());
  for (const auto& e : used) EXPECT_LE(e.length, 0x2000000u);

  // The truth of the tools is kept.
  std::uint64_t hole = 0;
  EXPECT_TRUE(disk_test::covers(used, disk_test::ext_used_by_dumpe2fs(image, p1), &hole)) << hole;
  EXPECT_TRUE(disk_test::covers(used, disk_test::ext_used_by_dumpe2fs(image, p5), &hole)) << hole;
  EXPECT_TRUE(disk_test::covers(used, {{p6, 0x20000}}));
  // The sector right after the swap head holds random data too, yet must not be reported.
  EXPECT_FALSE(disk_test::covers(used, {{p6 + 0x20000, 512}}));
  // The page file is not.
  std::string runs = run("ntfsinfo -F /pagefile.sys -v " + q(vol) + " | grep -A1 'Runlist:' | tail -1");
  // The line after "Runlist:" gives VCN, LCN and length in hexadecimal.
  std::istringstream r(runs);
  std::string vcn, lcn;
  r >> vcn >> lcn;
  // Clusters are 4096 bytes and counted from the volume's start: an LCN of 0x100 would lie at p2 +
  // 1 MiB.
  EXPECT_FALSE(disk_test::covers(used, {{p2 + std::stoull(lcn, nullptr, 16) * 4096, 4096}}));

  // The disk's record: the partitions with a file system, numbered in table
  // order (the extended entry takes a number, the swap partition records nothing).
  std::map<std::string, std::uint64_t> sizes{{"d", 200 * mib}};
  auto infos = disk::get_disk_infos({{"d", disk_test::open_image(image)}}, sizes, {"d"});
  ASSERT_EQ(infos.size(), 1u);
  const auto& p = infos[0].detail.p;
  EXPECT_EQ(p.style_of_partition, cloud::quill::partition_style::PARTITION_MBR);
  EXPECT_TRUE(p.is_system);
  std::vector<std::pair<std::int64_t, int>> parts;
  for (const auto& part : p.partitions) parts.emplace_back(part.offset, part.partition_number);
  // Number 3 belongs to the extended entry, which is not listed, so p5 comes out as 4.
  EXPECT_EQ(parts, (std::vector<std::pair<std::int64_t, int>>{{static_cast<std::int64_t>(p1), 1},
                                                              {static_cast<std::int64_t>(p2), 2},
                                                              {static_cast<std::int64_t>(p5), 4}}));
  EXPECT_TRUE(disk::is_boot_disk(disk_test::open_image(image)));

  auto copy = dir / "copy.img";
  // Whatever the walk failed to report is zero in the copy, so the checks from here on judge the
  // extent list.
  disk_test::zero_complement(image, copy, used);
  // The dump names the image, so the device line is dropped and the path before the partition
  // number cut off: ".../copy.img5" and ".../disk.img5" both become "5".
  auto table = [&](const std::filesystem::path& p) {
    return run("sfdisk -d " + q(p) + " | grep -v '^device' | sed 's|^.*img\\([0-9]\\)|\\1|'");
  };
  EXPECT_EQ(table(copy), table(image));
  // -f forces a full check even when the superblock says clean; -n leaves the copy unchanged.
  run("e2fsck -fn " + at(copy, p1));
  run("e2fsck -fn " + at(copy, p5));
  EXPECT_EQ(ext_digests(copy, p1), ext_digests(image, p1));
  EXPECT_EQ(ext_digests(copy, p5), ext_digests(image, p5));
  auto copy_vol = dir / "copy_ntfs.img";
  // Cuts p2 back out, 40 MiB from 31 MiB on, because the NTFS tools get a plain volume file.
  run("dd if=" + q(copy) + " of=" + q(copy_vol) + " bs=1M skip=31 count=40 conv=sparse status=none");
  run("ntfsfix -n " + q(copy_vol));
  // sha256sum reads standard input on both sides, so both lines end in "-" and can be compared as
  // text.
  EXPECT_EQ(run("ntfscat " + q(copy_vol) + " keep.bin | sha256sum"), run("sha256sum < " + q(src)));
}

// A GPT entry takes 128 bytes, so 256 of them fill 64 sectors, 2 to 65. Entry 200 starts at byte
// 199 * 128 = 25472 of the array, which is in sector 51. A walk that reads just the usual 128
// entries would miss the data partition.
TEST(disks_op_walk, gpt_with_entries_beyond_the_first_sectors_and_its_backup) {
  if (!disk_test::have("sgdisk")) GTEST_SKIP() << "gdisk missing";
  velmor_test::temp_dir dir("gpt");
  auto image = dir / "disk.img";
  disk_test::make_sparse(image, 160 * mib);
  // 256 entries: the array runs past sector 33; partition 200 lies in its tail.
  run("sgdisk -o -S 256 -n 1:2048:+8M -t 1:ef00 -n 200:0:+60M -t 200:8300 -n 2:0:+20M -t 2:8200 "
      "-n 3:0:+10M -t 3:8300 " + q(image));
  // Byte offset of partition n. 14 is the length of "First sector: ", and stoull stops at the
  // blank after the number.
  auto info = [&](int n) {
    std::string text = run("sgdisk -i " + std::to_string(n) + " " + q(image));
    return std::stoull(text.substr(text.find("First sector: ") + 14)) * 512;
  };
  const std::uint64_t efi = info(1), data = info(200), swap = info(2), raw = info(3);
  make_ext(image, data, 60 * mib, "-t ext4", dir.path());
  run("head -c 300000 /dev/urandom | dd of=" + q(image) + " bs=1 seek=" + std::to_string(efi) + " conv=notrunc status=none");
  run("head -c 300000 /dev/urandom | dd of=" + q(image) + " bs=1 seek=" + std::to_string(raw) + " conv=notrunc status=none");

  disk::disks_op op(true, 0x2000000, 0x10000);
  auto used = walk(image, op);
  EXPECT_EQ(op.get_os_type(), cloud::quill::os_type::LINUX_OS);
  EXPECT_EQ(op.get_boot_disk(), image.wstring());
  std::uint64_t hole = 0;
  EXPECT_TRUE(disk_test::covers(used, disk_test::ext_used_by_dumpe2fs(image, data), &hole)) << hole;
  // The EFI and raw partitions hold random bytes and no file system, so they are expected whole,
  // also behind the 300000 bytes written. Swap needs its first 128 KiB.
  EXPECT_TRUE(disk_test::covers(used, {{efi, 8 * mib}, {raw, 10 * mib}, {swap, 0x20000}}));

  // An incremental pass keeps of the platform's changed areas only what is used.
  {
    auto rw = disk_test::open_image(image);
    disk::disks_op inc(true, 0x2000000, 0x10000);
    // The whole disk is announced as changed, so whatever is missing from the result was removed
    // by the usage filter.
    disk::extent_map changed{{image.wstring(), {{0, 160 * mib}}}};
    auto kept = inc.calculate_changed_areas(disk::disk_map{{image.wstring(), {rw, 160 * mib}}}, changed);
    ASSERT_EQ(kept.size(), 1u);
    const auto& k = kept.begin()->second;
    EXPECT_TRUE(disk_test::covers(k, used));
    EXPECT_FALSE(disk_test::covers(k, {{data + 40 * mib, 4096}}));       // free inside the file system
    EXPECT_FALSE(disk_test::covers(k, {{raw + 10 * mib + mib, 4096}}));  // after the last partition
    EXPECT_EQ(inc.get_boot_disk(), image.wstring());
  }

  // A platform that could not size the volume announces the whole address
  // space: the pass ends at the disk's end.
  {
    auto rw = disk_test::open_image(image);
    disk::disks_op whole(false, 0x2000000, 0x10000);
    disk::extent_map changed{{image.wstring(), {{0, ~0ull}}}};
    auto kept = whole.calculate_changed_areas(disk::disk_map{{image.wstring(), {rw, 160 * mib}}}, changed);
    ASSERT_EQ(kept.size(), 1u);
    // The result may come in several pieces. An end at 160 MiB together with a total of 160 MiB
    // shows that the pieces reach the disk's end and add up to its size.
    std::uint64_t total = 0, end = 0;
    for (const auto& e : kept.begin()->second) {
      total += e.length;
      end = std::max(end, e.end());
    }
    EXPECT_EQ(end, 160 * mib);
    EXPECT_EQ(total, 160 * mib);
    // The first area starts 40 MiB past the disk's end and must vanish; the second starts 4096
    // bytes before the end and must shrink from 1 MiB to those 4096 bytes.
    disk::extent_map past{{image.wstring(), {{200 * mib, mib}, {160 * mib - 4096, mib}}}};
    auto cut = whole.calculate_changed_areas(disk::disk_map{{image.wstring(), {rw, 160 * mib}}}, past);
    EXPECT_EQ(cut.begin()->second, (disk::extent_list{{160 * mib - 4096, 4096}}));
  }

  std::map<std::string, std::uint64_t> sizes;
  auto infos = disk::get_disk_infos({{"g", disk_test::open_image(image)}}, sizes, {});
  ASSERT_EQ(infos.size(), 1u);
  ASSERT_EQ(infos[0].detail.p.partitions.size(), 1u);
  // Numbers count the entries in use, not the slots: slots 1, 2 and 3 take 1 to 3, so slot 200
  // becomes 4. The other three hold no file system and are not listed.
  EXPECT_EQ(infos[0].detail.p.partitions.begin()->partition_number, 4);
  EXPECT_EQ(infos[0].detail.p.partitions.begin()->offset, static_cast<std::int64_t>(data));
  EXPECT_EQ(infos[0].detail.p.style_of_partition, cloud::quill::partition_style::PARTITION_GPT);
  EXPECT_EQ(infos[0].detail.p.guid.size(), 36u);
  EXPECT_TRUE(disk::is_boot_disk(disk_test::open_image(image)));

  auto copy = dir / "copy.img";
  disk_test::zero_complement(image, copy, used);
  // sgdisk checks the checksums of the main and backup tables, so the tail of the entry array and
  // the backup at the disk's end must both be in the copy.
  const std::string verdict = run("sgdisk -v " + q(copy));
  EXPECT_NE(verdict.find("No problems found"), std::string::npos) << verdict;
  // The first two lines are cut because the image's path is among them.
  EXPECT_EQ(run("sgdisk -p " + q(copy) + " | tail -n +3"), run("sgdisk -p " + q(image) + " | tail -n +3"));
  run("e2fsck -fn " + at(copy, data));
  EXPECT_EQ(ext_digests(copy, data), ext_digests(image, data));
}

TEST(disks_op_walk, gpt_on_a_disk_of_4096_byte_sectors) {
  if (!disk_test::have("sgdisk") || !disk_test::have("losetup")) GTEST_SKIP() << "tools missing";
  velmor_test::temp_dir dir("gpt4k");
  auto image = dir / "disk.img";
  disk_test::make_sparse(image, 200 * mib);
  // Returns the loop device's path without its newline, or an empty string on failure, so that the
  // caller can skip where loop devices cannot be made. A plain image file cannot present 4096-byte
  // sectors; -b 4096 makes the device do so.
  auto attach = [&](const std::filesystem::path& p) {
    auto [rc, out] = disk_test::run_status("losetup -f --show -b 4096 " + q(p));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return rc == 0 ? out : std::string();
  };
  const std::string loop = attach(image);
  if (loop.empty()) GTEST_SKIP() << "no loop devices";
  run("sgdisk -o -n 1:256:+100M -t 1:8300 " + loop);
  // Sector 256 of 4096 bytes is byte 1048576, again 1 MiB. The file system is written through the
  // image file, at the same offset as on the device.
  const std::uint64_t data = 256 * 4096;
  make_ext(image, data, 100 * mib, "-t ext4", dir.path());
  auto rw = disk::direct_io_rw::open(std::wstring(loop.begin(), loop.end()), true);
  ASSERT_TRUE(rw);
  // The sector size decides where the GPT header is: sector 1 is byte 4096 here, not 512.
  EXPECT_EQ(rw->sector_size(), 4096u);
  disk::disks_op op(true, 0x2000000, 0x10000);
  auto result = op.final_changed_area(disk::disk_map{{rw->path(), {rw, 200 * mib}}});
  // Detached before the next ASSERT, which would leave the function on failure.
  disk_test::run_status("losetup -d " + loop);
  ASSERT_EQ(result.size(), 1u);
  const auto& used = result.begin()->second;
  std::uint64_t hole = 0;
  EXPECT_TRUE(disk_test::covers(used, disk_test::ext_used_by_dumpe2fs(image, data), &hole)) << hole;
  auto copy = dir / "copy.img";
  disk_test::zero_complement(image, copy, used);
  const std::string copy_loop = attach(copy);
  ASSERT_FALSE(copy_loop.empty());
  auto [rc, verdict] = disk_test::run_status("sgdisk -v " + copy_loop);
  disk_test::run_status("losetup -d " + copy_loop);
  EXPECT_NE(verdict.find("No problems found"), std::string::npos) << verdict;
  run("e2fsck -fn " + at(copy, data));
  EXPECT_EQ(ext_digests(copy, data), ext_digests(image, data));
}

TEST(disks_op_walk, table_rules_without_file_system_probes) {
  if (!disk_test::have("sfdisk") || !disk_test::have("sgdisk")) GTEST_SKIP() << "tools missing";
  velmor_test::temp_dir dir("rules");
  auto image = dir / "disk.img";
  const std::uint64_t size = 64 * mib;
  struct rule {
    const char* what;
    std::string make;                         // shell over $I
    disk::extent_list used, unused, excluded;  // must be covered / must not / must be left out
    bool boot;
  };
  // Partitions of 8192 sectors are 4 MiB, from 1 to 5 MiB. The last 33 sectors of the GPT case are
  // the backup: 32 of entries and one header. In the shadow-copy case unit 5 is byte 5 * 512 =
  // 2560, so used ranges stop there and resume at 3072.
  const rule rules[] = {
      {"GPT with only an EFI System partition: whole, and the disk boots",
       "sgdisk -o -n 1:2048:+8M -t 1:ef00 $I >/dev/null", {{0, mib}, {mib, 8 * mib}, {size - 33 * 512, 33 * 512}},
       {{10 * mib, 4096}}, {}, true},
      {"MBR dynamic disk: the last MiB too", "printf 'label: dos\\nstart=2048, size=8192, type=42\\n' | sfdisk -q $I",
       {{mib, 4 * mib}, {size - mib, mib}}, {{10 * mib, 4096}}, {}, false},
      {"MBR swap partition: only its head", "printf 'label: dos\\nstart=2048, size=8192, type=82\\n' | sfdisk -q $I",
       {{mib, 0x20000}}, {{mib + 0x20000, 4096}}, {}, false},
      {"MBR without entries: the whole disk", "printf 'label: dos\\n' | sfdisk -q $I", {{0, size}}, {}, {}, false},
      {"shadow-copy sector at unit 5 is left out",
       "printf 'label: dos\\nstart=2048, size=8192, type=83, bootable\\n' | sfdisk -q $I && "
       "printf SNAPPART | dd of=$I bs=1 seek=2560 conv=notrunc status=none",
       {{0, 2560}, {3072, mib - 3072}}, {}, {{2560, 512}}, true},
  };
  for (const auto& r : rules) {
    disk_test::make_sparse(image, size);
    run("I=" + q(image) + "; " + r.make);
    // A fresh object per case, so that no boot disk found earlier carries over.
    disk::disks_op op(false, 0x2000000, 0x10000);
    auto used = walk(image, op);
    EXPECT_TRUE(disk_test::covers(used, r.used)) << r.what;
    // Tested one range at a time: with the whole list in one call, a single missing range would
    // hide others wrongly reported.
    for (const auto& u : r.unused) EXPECT_FALSE(disk_test::covers(used, {u})) << r.what;
    for (const auto& x : r.excluded) EXPECT_FALSE(disk_test::covers(used, {{x.start, 1}})) << r.what;
    EXPECT_EQ(!op.get_boot_disk().empty(), r.boot) << r.what;
    // No partition holds a file system: the disk gets no record.
    std::map<std::string, std::uint64_t> sizes;
    EXPECT_TRUE(disk::get_disk_infos({{"d", disk_test::open_image(image)}}, sizes, {}).empty()) << r.what;
  }
}

TEST(disks_op_walk, damaged_tables_count_as_used_and_never_crash) {
  velmor_test::temp_dir dir("damage");
  auto image = dir / "disk.img";
  const std::uint64_t size = 16 * mib;
  struct damage {
    const char* what;
    std::string script;  // a shell command over $I that damages the image
    // Bytes from the disk's start that must be reported. In the GPT cases 8 MiB goes beyond the
    // partition, which ends at 5 MiB.
    std::uint64_t must_cover;
  };
  // The loop case edits the second entry of the first extended record, at 446 + 16 = 462: type 5
  // at +4, and a start of 0 at +8, which counts from the extended partition and so leads back to
  // the same record. In the GPT header, offset 80 holds the entry count, set to 0x7fffffff, and
  // offset 72 the array's first sector, set to 0xffffffff in its low half.
  const damage cases[] = {
      // An extended chain whose first record links to itself.
      {"looping extended chain",
       "printf 'label: dos\\nstart=2048, type=5\\nsize=2048, type=83\\nsize=2048, type=83\\n' | sfdisk -q $I && "
       "printf '\\005' | dd of=$I bs=1 seek=$((2048*512+462+4)) conv=notrunc status=none && "
       "printf '\\000\\000\\000\\000' | dd of=$I bs=1 seek=$((2048*512+462+8)) conv=notrunc status=none",
       2 * mib},
      {"GPT header with an absurd entry count",
       "sgdisk -o -n 1:2048:+4M $I && printf '\\377\\377\\377\\177' | dd of=$I bs=1 seek=$((512+80)) conv=notrunc status=none",
       8 * mib},
      {"GPT header naming an array beyond the disk",
       "sgdisk -o -n 1:2048:+4M $I && printf '\\377\\377\\377\\377' | dd of=$I bs=1 seek=$((512+72)) conv=notrunc status=none",
       8 * mib},
  };
  for (const auto& c : cases) {
    disk_test::make_sparse(image, size);
    run("I=" + q(image) + "; " + c.script);
    disk::disks_op op(true, 0x2000000, 0x10000);
    auto used = walk(image, op);
    EXPECT_TRUE(disk_test::covers(used, {{0, c.must_cover}})) << c.what;
  }
}

// Damage that must leave an NTFS volume wholly kept: a boot sector claiming
// far more than its partition, and an extended chain whose first link points
// past the disk or at a sector with no signature. A copy holding only the
// reported ranges keeps the volume checkable and every file equal.
TEST(disks_op_walk, damage_around_an_ntfs_volume_keeps_it_whole) {
  if (!disk_test::have("sfdisk") || !disk_test::have("mkntfs") || !disk_test::have("ntfscp"))
    GTEST_SKIP() << "tools missing";
  velmor_test::temp_dir dir("ntfs_damage");
  auto image = dir / "disk.img";
  auto vol = dir / "ntfs.img";
  auto src = dir / "src";
  const std::uint64_t size = 96 * mib;
  const std::uint64_t vol_size = 40 * mib;
  run("head -c 3000000 /dev/urandom > " + q(src));
  struct damage {
    const char* what;
    std::string table;      // sfdisk script
    // Also tells the cases apart: 1 means that the volume's own boot sector is damaged, a higher
    // place that the extended chain before it is.
    int ntfs_partition;     // its place in sfdisk -J's list
    std::string mkntfs;     // extra options
    std::string damage;     // shell over $I (image), $E (first EBR byte offset), $V (volume offset)
  };
  // The NTFS volume is the second logical partition, reached through the link in the first
  // extended record, which is the link the damage rewrites.
  const std::string extended =
      "label: dos\nstart=2048, size=4096, type=83\ntype=5\nsize=8192, type=83\nsize=81920, type=7\n";
  // At 0x28 the boot sector holds its sector count, here 2^52 - 1. Times 4096 that is 2^64 - 4096,
  // and adding the volume's offset of 1 MiB wraps round to 1044480, below the volume's start. In
  // the last case the link becomes 0x1000, 4096 sectors or 2 MiB into the extended partition,
  // inside the first logical partition, where nothing was written.
  const damage cases[] = {
      {"sector count wrapping the address space", "label: dos\nstart=2048, size=81920, type=7\n", 1, "-s 4096",
       "printf '\\377\\377\\377\\377\\377\\377\\017\\000' | dd of=$I bs=1 seek=$((V+0x28)) conv=notrunc status=none"},
      {"link past the disk", extended, 4, "",
       "printf '\\377\\377\\377\\177' | dd of=$I bs=1 seek=$((E+462+8)) conv=notrunc status=none"},
      {"link to a sector without signature", extended, 4, "",
       "printf '\\000\\020\\000\\000' | dd of=$I bs=1 seek=$((E+462+8)) conv=notrunc status=none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    disk_test::make_sparse(image, size);
    run("printf '" + c.table + "' | sfdisk -q " + q(image));
    std::string layout = run("sfdisk -J " + q(image));
    auto start_of = [&](int n) {
      std::size_t pos = 0;
      for (int i = 0; i < n; ++i) pos = layout.find("\"start\":", pos + 1);
      return std::stoull(layout.substr(pos + 8)) * 512;
    };
    const std::uint64_t v = start_of(c.ntfs_partition);
    // The extended partition is second in the list and its first sector is the first record of the
    // chain. The primary case does not use $E.
    const std::uint64_t ebr = c.ntfs_partition > 1 ? start_of(2) : 0;
    disk_test::make_sparse(vol, vol_size);
    run("mkntfs -q -F -Q " + c.mkntfs + " " + q(vol) + " >/dev/null 2>&1");
    run("ntfscp " + q(vol) + " " + q(src) + " keep.bin");
    run("dd if=" + q(vol) + " of=" + q(image) + " bs=512 seek=" + std::to_string(v / 512) +
        " conv=notrunc,sparse status=none");
    // Damage comes after the volume is copied in; the other way round, dd would write the intact
    // boot sector over it.
    run("I=" + q(image) + "; E=" + std::to_string(ebr) + "; V=" + std::to_string(v) + "; " + c.damage);

    disk::disks_op op(true, 0x2000000, 0x10000);
    auto used = walk(image, op);
    std::uint64_t hole = 0;
    // The full 40 MiB is required, free clusters included, because the damaged structures cannot
    // tell what is free.
    EXPECT_TRUE(disk_test::covers(used, {{v, vol_size}}, &hole)) << hole;

    auto copy = dir / "copy.img";
    auto copy_vol = dir / "copy_ntfs.img";
    disk_test::zero_complement(image, copy, used);
    run("dd if=" + q(copy) + " of=" + q(copy_vol) + " bs=512 skip=" + std::to_string(v / 512) + " count=" +
        std::to_string(vol_size / 512) + " conv=sparse status=none");
    if (c.ntfs_partition == 1) {
      // The damaged field itself is part of what is kept; the tools read the
      // copy once it is put back.
      run("dd if=" + q(vol) + " of=" + q(copy_vol) + " bs=1 skip=40 seek=40 count=8 conv=notrunc status=none");
    }
    run("ntfsfix -n " + q(copy_vol));
    EXPECT_EQ(run("ntfscat " + q(copy_vol) + " keep.bin | sha256sum"), run("sha256sum < " + q(src)));
  }
}

}  // namespace
