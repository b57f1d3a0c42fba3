// The analysis of whole disks made by sfdisk and sgdisk, with NTFS volumes
// filled through libntfs-3g and FAT volumes through mtools: a copy rebuilt
// from the blocks over zeros must pass the tools' checks and hold every
// kept file, while excluded files stay out.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "../../disk_images.hpp"
#include "../../foreign_partitions.hpp"
#include "../../platform/disks/ntfs_fill.hpp"
#include "client/analysis/client_disks_op.hpp"
#include "client/records/journal_text.hpp"
#include "common/disk/direct_io_rw.hpp"
#include "common/disk/disk_uri.hpp"
#include "platform/disks/volume_files.hpp"
#include "platform/process_env.hpp"
#include "test_support.hpp"

namespace pd = platform::disks;
using tessel::windows::storage;
using velmor_test::quoted;
using velmor_test::random_bytes;
using velmor_test::run;
using velmor_test::sh;

namespace {

constexpr std::uint64_t MiB = 1 << 20;

// The byte ranges of a file's clusters on its volume, by ntfsinfo.
std::vector<std::pair<std::uint64_t, std::uint64_t>> ntfs_file_bytes(const std::filesystem::path& volume,
                                                                     const std::string& file, std::uint64_t cluster) {
  // Reads the run list that ntfsinfo prints in hex: cluster in the file, cluster on the volume,
  // length. The last two times the cluster size give the byte range: 0x100 and 0x10 with 4096-byte
  // clusters are offset 1048576 and length 65536.
  std::string text = run("ntfsinfo -v -F '" + file + "' " + quoted(volume));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  // The search starts at the $DATA dump, so that run lists of attributes printed before it are not
  // taken. Without that text the result is empty, and the caller has to check for it.
  auto at = text.find("Dumping attribute $DATA");
  std::istringstream in(text.substr(at == std::string::npos ? text.size() : at));
  std::string line;
  std::smatch m;
  std::regex row(R"(^\s*0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s*$)");
  while (std::getline(in, line))
    if (std::regex_match(line, m, row))
      out.emplace_back(std::stoull(m[2], nullptr, 16) * cluster, std::stoull(m[3], nullptr, 16) * cluster);
  return out;
}

// Keeps the machine state in root_ and the disk images apart from it in images_. rebuild() turns
// blocks back into a disk, and extract() cuts a partition out of an image so that the tools can
// check it alone. Both write under images_, and a name used again replaces the earlier result.
class disk_analysis : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_machine_root(root_.path()); }
  void TearDown() override { platform::set_machine_root({}); }

  // Writes every block, read from its source, into a zeroed copy of the disk.
  std::filesystem::path rebuild(const std::filesystem::path& image, const client::replication_blocks& blocks) {
    auto copy = images_.path() / "copy.img";
    // Removed and made again at full size, so that a range no block covers reads as zeros and not
    // as data of an earlier call.
    run("rm -f " + quoted(copy) + " && truncate -s " + std::to_string(std::filesystem::file_size(image)) + " " +
        quoted(copy));
    int out = ::open(copy.c_str(), O_WRONLY);
    EXPECT_GE(out, 0);
    for (const auto& b : blocks) {
      std::filesystem::path from = image;
      std::uint64_t base = 0;
      // A block with a source path counts its start from the beginning of that volume, which may
      // be a shadow copy with a backing file of its own; slice->offset leads to its place in that
      // file. Without a path, start is a byte of the disk image.
      if (b->source_path && !b->source_path->empty()) {
        auto slice = pd::resolve_volume_device(platform::utf8_to_wide(*b->source_path));
        EXPECT_TRUE(slice) << *b->source_path;
        if (!slice) continue;
        from = slice->backing;
        base = slice->offset;
      }
      std::string data(static_cast<std::size_t>(b->length), '\0');
      int in = ::open(from.c_str(), O_RDONLY);
      // Data is read at start and written at offset, which need not be the same place. A short
      // read counts as a failure, since the rest of the block would be written as zeros.
      EXPECT_EQ(::pread(in, data.data(), data.size(), static_cast<off_t>(base + b->start)),
                static_cast<ssize_t>(data.size()));
      ::close(in);
      EXPECT_EQ(::pwrite(out, data.data(), data.size(), static_cast<off_t>(b->offset)),
                static_cast<ssize_t>(data.size()));
    }
    ::close(out);
    return copy;
  }

  std::filesystem::path extract(const std::filesystem::path& image, std::uint64_t offset, std::uint64_t length,
                                const std::string& name) {
    auto part = images_.path() / name;
    // dd counts in 512-byte sectors here, so offset and length must be multiples of 512 or the
    // division drops the rest. dd also cuts the output file first, so a reused name keeps no tail
    // of a longer partition.
    run("dd if=" + quoted(image) + " of=" + quoted(part) + " bs=512 skip=" + std::to_string(offset / 512) +
        " count=" + std::to_string(length / 512) + " status=none");
    return part;
  }

  velmor_test::temp_dir root_{"machine"}, images_{"images"};
};

// Holds the results of one analysis, because the op that found them ends with analyse().
struct analysis_run {
  client::block_map blocks;
  std::vector<std::string> messages;
  std::map<std::string, client::changed_areas> changed;
  bool checksum_replication = false;
};

// Runs one analysis of a whole disk. The progress map belongs to the caller: a record is made on
// first use and then kept, so a second call with the same map acts as a resumed pass and a call
// with an empty map as a first one.
analysis_run analyse(storage::disk_ptr disk, const cloud::quill::get_disks_changed_areas_parameters& request,
                     std::shared_ptr<storage> s, client::progress_map& progress) {
  // The same text is the key in the progress map, in the disks handed to the op and in its
  // results.
  std::string key = disk::disk_uri(*disk).to_string();
  if (!progress.count(key)) {
    progress[key] = std::make_shared<client::client_job_progress>();
    progress[key]->uri = key;
    progress[key]->size = disk->size();
  }
  client::client_disks_op op(progress, request, s, 16 * MiB, "");
  analysis_run r;
  // Connected before the analysis, or its messages would be lost. The changed areas and the
  // checksum flag are read after it, since they come out of that run.
  op.messages.connect([&](tessel::TRACE_LOG_LEVEL, common::record_format& m) { r.messages.push_back(m.str()); });
  r.blocks = op.get_replication_blocks({{key, disk}});
  r.changed = op.changed_areas();
  r.checksum_replication = op.checksum_replication();
  return r;
}

// A request of a job that reads the live disks (VSS disabled).
cloud::quill::get_disks_changed_areas_parameters without_snapshots() {
  cloud::quill::get_disks_changed_areas_parameters request;
  cloud::quill::snapshot off;
  off.original_volume_name = off.snapshot_device_object = "vss_disabled";
  request.snapshots = {off};
  return request;
}

TEST_F(disk_analysis, mbr_disk_first_pass_rebuilds_a_disk_that_passes_the_checks) {
  // A hidden active recovery FAT32 partition (type 0x27, no drive letter),
  // NTFS C:, and an extended partition with three logical drives (NTFS D:
  // and two without a file system).
  auto image = images_.path() / "disk.img";
  // The numbers are 512-byte sectors. Each logical drive has 2048 free sectors before it, which
  // leaves room for its extended boot record: 272384 + 2048 = 274432 for the first.
  velmor_test::make_mbr_image(image, 200 * MiB,
                              "label: dos\nlabel-id: 0x1234abcd\n"
                              "start=2048, size=73728, type=27, bootable\n"
                              "start=75776, size=196608, type=7\n"
                              "start=272384, size=133120, type=f\n"
                              "start=274432, size=65536, type=7\n"
                              "start=342016, size=20480, type=83\n"
                              "start=364544, size=20480, type=83\n");
  auto table = velmor_test::read_sfdisk_json(image);
  // sfdisk lists the extended partition as an entry too, at index 2, so the logical drives are at
  // 3, 4 and 5.
  ASSERT_EQ(table.partitions.size(), 6u);
  const auto& fat = table.partitions[0];
  const auto& ntfs = table.partitions[1];
  const auto& logical = table.partitions[3];
  // mkfs.vfat takes the offset in sectors but the size in 1 KiB blocks: 73728 sectors are 36864
  // blocks. The mtools offset after @@ below is in bytes.
  run("mkfs.vfat -F 32 -n RECOVERY --offset=" + std::to_string(fat.start) + " " + quoted(image) + " " +
      std::to_string(fat.size / 2));
  std::string mt = "MTOOLS_SKIP_CHECK=1 mcopy -i " + quoted(image) + "@@" + std::to_string(fat.start * 512);
  auto src = images_.path() / "src.bin";
  std::ofstream(src, std::ios::binary) << random_bytes(900000, 11);
  run(mt + " " + quoted(src) + " ::boot.wim");

  // C: made in its own file, filled, then copied into the disk.
  auto c_volume = images_.path() / "c.img";
  run("truncate -s " + std::to_string(ntfs.size * 512) + " " + quoted(c_volume) + " && mkntfs -q -F -Q -c 4096 " +
      quoted(c_volume));
  // Each content has its own seed, so that data of one file in the place of another changes the
  // hash. The extra 123 bytes leave the last cluster of keep partly filled.
  const std::string keep = random_bytes(3 * MiB + 123, 21), page = random_bytes(8 * MiB, 22),
                    movie = random_bytes(6 * MiB, 23), resync = random_bytes(512 * 1024, 24);
  {
    // The scope ends the fill object before c_volume is copied into the disk, so that its work on
    // the volume is over by then.
    velmor_test::ntfs_fill fill(c_volume.string());
    ASSERT_TRUE(fill.ok());
    ASSERT_TRUE(fill.make("/pagefile.sys", false, page));
    ASSERT_TRUE(fill.make("/hiberfil.sys", false, random_bytes(4 * MiB, 25)));
    ASSERT_TRUE(fill.make("/Users", true));
    ASSERT_TRUE(fill.make("/Users/me", true));
    ASSERT_TRUE(fill.make("/Users/me/keep.doc", false, keep));
    ASSERT_TRUE(fill.make("/Users/me/Videos", true));
    ASSERT_TRUE(fill.make("/Users/me/Videos/movie.mkv", false, movie));
    ASSERT_TRUE(fill.make("/System Volume Information", true));
    // No path in the request names this file, yet it must stay out of the blocks, as the loop at
    // the end checks.
    ASSERT_TRUE(fill.make("/System Volume Information/{aa}{3808876b-c176-4e48-b7ae-04046e6cc752}", false,
                          random_bytes(2 * MiB, 26)));
    ASSERT_TRUE(fill.make("/tools.bin", false, resync));
  }
  // conv=notrunc keeps what lies behind the partition; without it dd would cut the disk image off
  // at the end of C:.
  run("dd if=" + quoted(c_volume) + " of=" + quoted(image) + " bs=512 seek=" + std::to_string(ntfs.start) +
      " conv=notrunc status=none");
  run("truncate -s " + std::to_string(logical.size * 512) + " " + quoted(images_.path() / "d.img") +
      " && mkntfs -q -F -Q " + quoted(images_.path() / "d.img") + " && dd if=" + quoted(images_.path() / "d.img") +
      " of=" + quoted(image) + " bs=512 seek=" + std::to_string(logical.start) + " conv=notrunc status=none");

  velmor_test::add_image_disk(0, image);
  auto volumes = pd::list_volumes();
  std::wstring c_name, d_name;
  // Volumes are found by their byte offset on the disk, the start sector times 512. The hidden
  // partition and the logical drives without a file system get no letter.
  for (const auto& v : volumes) {
    if (v.offset == ntfs.start * 512) c_name = v.name;
    if (v.offset == logical.start * 512) d_name = v.name;
  }
  ASSERT_FALSE(c_name.empty());
  ASSERT_TRUE(pd::add_mount_point(L"C:\\", c_name));
  ASSERT_TRUE(pd::add_mount_point(L"D:\\", d_name));
  // The snapshot of C: is a frozen clone; D: is read through its own.
  ASSERT_TRUE(pd::add_shadow_copy(1, c_volume, 0, ntfs.size * 512));
  auto d_clone = images_.path() / "d_clone.img";
  run("cp " + quoted(images_.path() / "d.img") + " " + quoted(d_clone));
  ASSERT_TRUE(pd::add_shadow_copy(2, d_clone, 0, logical.size * 512));

  cloud::quill::get_disks_changed_areas_parameters request;
  request.file_system_filter_enable = true;
  // The paths are spelled differently from the names on the volume: forward slashes and "Me" for
  // "me" in the first, and a step back in the third that makes it c:\hiberfil.sys. The second
  // climbs above the root and must not disturb the others.
  request.excluded_paths = {"C:/Users/Me/Videos", "C:\\..\\..\\D:\\x", "c:\\pagefile.sys\\..\\hiberfil.sys"};
  // The page file asked for again still stays out: the fixed exclusions
  // come after the files to send again.
  request.resync_paths = {"C:\\tools.bin", "C:\\pagefile.sys"};
  // Ties the name of a volume to the device of shadow copy n, which is where the blocks of that
  // volume are to be read.
  auto snap = [](const std::wstring& volume, int n) {
    cloud::quill::snapshot s;
    s.snapshot_set_id = "set";
    s.snapshot_id = "id" + std::to_string(n);
    s.original_volume_name = platform::wide_to_utf8(volume);
    s.snapshot_device_object = platform::wide_to_utf8(pd::shadow_copy_device(static_cast<platform::DWORD>(n)));
    return s;
  };
  request.snapshots = {snap(c_name, 1), snap(d_name, 2)};

  auto s = storage::get_local();
  auto disk = s->get_disk(0);
  ASSERT_TRUE(disk);
  client::progress_map progress;
  auto r = analyse(disk, request, s, progress);
  ASSERT_EQ(r.blocks.size(), 1u);
  const auto& blocks = r.blocks.begin()->second;
  ASSERT_FALSE(blocks.empty());
  for (std::size_t i = 1; i < blocks.size(); ++i) ASSERT_LE(blocks[i - 1]->offset, blocks[i]->offset);
  // 16 MiB is the block size that analyse() hands to the op.
  for (const auto& b : blocks) ASSERT_LE(static_cast<std::uint64_t>(b->length), 16 * MiB);

  // Three extended boot records, one sector each.
  int ebrs = 0;
  // A boot record is read from the disk itself and so has no source path, which keeps a one-sector
  // block of a volume out of the count. The offset leaves out sectors before the extended
  // partition.
  for (const auto& b : blocks)
    if (b->length == 512 && !b->source_path && b->offset >= static_cast<std::int64_t>(table.partitions[2].start * 512))
      ++ebrs;
  EXPECT_EQ(ebrs, 3);
  // The hidden partition, the data volumes and the two logical drives
  // without a file system (sent whole) are changed areas.
  const auto& changed = r.changed.begin()->second;
  EXPECT_EQ(changed.size(), 5u);
  // For both drives the sum must be 20480 * 512 = 10485760 bytes.
  for (std::size_t i : {4u, 5u}) {
    const std::uint64_t from = table.partitions[i].start * 512, to = from + table.partitions[i].size * 512;
    std::uint64_t sent = 0;
    for (const auto& b : blocks)
      if (static_cast<std::uint64_t>(b->offset) >= from && static_cast<std::uint64_t>(b->offset) < to)
        sent += static_cast<std::uint64_t>(b->length);
    EXPECT_EQ(sent, to - from) << "logical drive " << i + 1 << " is sent whole";
  }
  EXPECT_EQ(r.messages.back().rfind("Protection size of disk 0 is ", 0), 0u) << r.messages.back();
  // The size kept in the progress record must equal the sum of the block lengths, so the two have
  // to change together.
  EXPECT_EQ(progress.begin()->second->backup,
            [&] {
              std::uint64_t t = 0;
              for (const auto& b : blocks) t += static_cast<std::uint64_t>(b->length);
              return t;
            }());

  auto copy = rebuild(image, blocks);
  run("sfdisk --verify " + quoted(copy));
  auto c_copy = extract(copy, ntfs.start * 512, ntfs.size * 512, "c_copy.img");
  run("ntfsfix -n " + quoted(c_copy));
  // Hashed through standard input like the ntfscat pipes below, so that both outputs carry "-" as
  // the file name and can be compared as whole text.
  auto sha = [&](const std::string& data) {
    auto f = images_.path() / "sha.in";
    std::ofstream(f, std::ios::binary) << data;
    return run("sha256sum < " + quoted(f));
  };
  // ntfscat finds the file through the file table of the copy, so a match needs both the metadata
  // and the data to have been sent.
  EXPECT_EQ(run("ntfscat " + quoted(c_copy) + " /Users/me/keep.doc | sha256sum"), sha(keep));
  EXPECT_EQ(run("ntfscat " + quoted(c_copy) + " /tools.bin | sha256sum"), sha(resync));
  run("ntfsfix -n " + quoted(extract(copy, logical.start * 512, logical.size * 512, "d_copy.img")));
  auto fat_copy = extract(copy, fat.start * 512, fat.size * 512, "fat_copy.img");
  run("fsck.fat -n " + quoted(fat_copy));
  EXPECT_EQ(run("MTOOLS_SKIP_CHECK=1 mtype -i " + quoted(fat_copy) + " ::boot.wim | sha256sum"),
            run("sha256sum < " + quoted(src)));

  // Excluded files: beyond the first 64 KiB of each run (where a run of
  // used clusters before it may bridge), no byte is sent.
  auto covered = [&](std::uint64_t disk_byte) {
    for (const auto& b : blocks)
      if (static_cast<std::uint64_t>(b->offset) <= disk_byte &&
          disk_byte < static_cast<std::uint64_t>(b->offset + b->length))
        return true;
    return false;
  };
  for (const std::string f : {"/pagefile.sys", "/hiberfil.sys", "/Users/me/Videos/movie.mkv",
                              "/System Volume Information/{aa}{3808876b-c176-4e48-b7ae-04046e6cc752}"}) {
    // The runs are bytes of the volume, so the start of the partition is added below to get the
    // disk byte that covered() expects.
    auto runs = ntfs_file_bytes(c_volume, f, 4096);
    // Without runs the loops below would check nothing and the test would pass.
    ASSERT_FALSE(runs.empty()) << f;
    // One byte per 4096-byte cluster is probed. A run of 131072 bytes is probed 16 times, from
    // 65536 to 126976, and a run of 65536 bytes or less not at all.
    for (const auto& [at, length] : runs)
      for (std::uint64_t o = 65536; o < length; o += 4096)
        ASSERT_FALSE(covered(ntfs.start * 512 + at + o)) << f << " byte " << at + o;
  }
}

TEST_F(disk_analysis, gpt_disk_sends_its_backup_table_and_the_efi_partition_by_its_clusters) {
  auto image = images_.path() / "gpt.img";
  velmor_test::make_gpt_image(image, 96 * MiB, "-n1:2048:+33M -t1:EF00 -n2:0:+40M -t2:0700");
  auto table = velmor_test::read_sfdisk_json(image);
  const auto& esp = table.partitions[0];
  const auto& data = table.partitions[1];
  run("mkfs.vfat -F 32 --offset=" + std::to_string(esp.start) + " " + quoted(image) + " " +
      std::to_string(esp.size / 2));
  auto src = images_.path() / "src.bin";
  std::ofstream(src, std::ios::binary) << random_bytes(300000, 5);
  run("MTOOLS_SKIP_CHECK=1 mcopy -i " + quoted(image) + "@@" + std::to_string(esp.start * 512) + " " + quoted(src) +
      " ::bootx64.efi");
  velmor_test::format_range(image, data.start * 512, data.size * 512, "mkntfs -q -F -Q {}");
  velmor_test::add_image_disk(0, image);
  std::wstring data_name;
  // Just the data volume gets a letter; the EFI partition has to be analysed without one.
  for (const auto& v : pd::list_volumes())
    if (v.offset == data.start * 512) data_name = v.name;
  ASSERT_TRUE(pd::add_mount_point(L"E:\\", data_name));

  auto request = without_snapshots();
  auto s = storage::get_local();
  client::progress_map progress;
  auto r = analyse(s->get_disk(0), request, s, progress);
  const auto& blocks = r.blocks.begin()->second;

  // The EFI partition is sent by its used clusters, not whole.
  std::uint64_t esp_bytes = 0;
  for (const auto& b : blocks)
    if (static_cast<std::uint64_t>(b->offset) >= esp.start * 512 &&
        static_cast<std::uint64_t>(b->offset) < (esp.start + esp.size) * 512)
      esp_bytes += static_cast<std::uint64_t>(b->length);
  // The file alone takes 300000 bytes, so a smaller sum would mean lost data. Half of the 33 MiB
  // partition is 17301504 bytes, so sending it whole fails the second check.
  EXPECT_GT(esp_bytes, 300000u);
  EXPECT_LT(esp_bytes, esp.size * 512 / 2);

  auto copy = rebuild(image, blocks);
  // The backup header sits in the last sector of the disk, and rebuild() starts from zeros, so the
  // check can hold only if a block reached the end. The output is fetched once more to look for
  // the verdict in its text.
  run("sgdisk -v " + quoted(copy));
  std::string verify;
  sh("sgdisk -v " + quoted(copy), &verify);
  EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
  auto esp_copy = extract(copy, esp.start * 512, esp.size * 512, "esp.img");
  run("fsck.fat -n " + quoted(esp_copy));
  EXPECT_EQ(run("MTOOLS_SKIP_CHECK=1 mtype -i " + quoted(esp_copy) + " ::bootx64.efi | sha256sum"),
            run("sha256sum < " + quoted(src)));
  run("ntfsfix -n " + quoted(extract(copy, data.start * 512, data.size * 512, "data.img")));
}

TEST_F(disk_analysis, resume_raw_and_empty_disks) {
  auto image = images_.path() / "empty.img";
  velmor_test::make_mbr_image(image, 8 * MiB, "label: dos\n");
  auto raw = images_.path() / "raw.img";
  // The empty script gives the disk no partition table, while "label: dos" above writes a table
  // without entries.
  velmor_test::make_mbr_image(raw, 8 * MiB, "");
  velmor_test::add_image_disk(0, image);
  velmor_test::add_image_disk(1, raw);
  auto s = storage::get_local();
  cloud::quill::get_disks_changed_areas_parameters request;
  client::progress_map progress;
  auto empty = analyse(s->get_disk(0), request, s, progress);
  ASSERT_EQ(empty.blocks.begin()->second.size(), 1u);
  // A table without partitions is still sent, in one block of 64 KiB. The raw disk below gets an
  // entry in the result too, but with no blocks in it.
  EXPECT_EQ(empty.blocks.begin()->second[0]->length, 65536);
  auto none = analyse(s->get_disk(1), request, s, progress);
  EXPECT_TRUE(none.blocks.begin()->second.empty());

  // The protection size is worked out once per record: a later analysis
  // (a resumed pass) keeps it and does not report it again.
  for (auto& [key, p] : progress) p->backup = 7;
  // The 7 set above is not a size the analysis would work out, so it survives only if a size
  // already known is left alone.
  auto again = analyse(s->get_disk(0), request, s, progress);
  for (const auto& m : again.messages) EXPECT_EQ(m.find("Protection size"), std::string::npos) << m;
  for (auto& [key, p] : progress) EXPECT_EQ(p->backup, 7u);

  // A complete disk is left out without a message.
  for (auto& [key, p] : progress) p->offset = p->size;
  // An offset equal to the size marks the disk as complete. It then has no entry in the result at
  // all, unlike the raw disk, so blocks.begin() must not be read here.
  auto done = analyse(s->get_disk(0), request, s, progress);
  EXPECT_TRUE(done.blocks.empty());
  EXPECT_TRUE(done.messages.empty());
}

// A pass without the journals of a previous one has no base to take the
// changes from: its blocks are compared by checksum. With them, and no
// volume whose journal fails, it is not.
TEST_F(disk_analysis, checksum_replication_follows_the_previous_journals) {
  // A raw disk has no volume whose journal could fail, so previous_journals alone decides the
  // result.
  auto raw = images_.path() / "raw.img";
  velmor_test::make_mbr_image(raw, 8 * MiB, "");
  velmor_test::add_image_disk(0, raw);
  auto s = storage::get_local();
  struct row {
    const char* what;
    std::string previous_journals;
    bool checksum_replication;
  } rows[] = {
      {"no previous journals", "", true},
      {"previous journals", client::replication::journals_status_to_json(cloud::quill::journals_status()), false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    cloud::quill::get_disks_changed_areas_parameters request;
    request.previous_journals = r.previous_journals;
    // A fresh map per row, so that the second row is not taken for a resumed pass of the first.
    client::progress_map progress;
    EXPECT_EQ(analyse(s->get_disk(0), request, s, progress).checksum_replication, r.checksum_replication);
  }
}

}  // namespace

namespace {

TEST_F(disk_analysis, split_gpt_disk_moves_its_second_part_with_its_exfat_volume) {
  auto image = images_.path() / "split.img";
  velmor_test::make_gpt_image(image, 128 * MiB, "-n1:2048:+40M -t1:0700 -n2:0:+40M -t2:0700 -n3:0:+20M -t3:0700");
  auto t = velmor_test::read_sfdisk_json(image);
  velmor_test::format_range(image, t.partitions[0].start * 512, t.partitions[0].size * 512, "mkntfs -q -F -Q {}");
  velmor_test::format_range(image, t.partitions[1].start * 512, t.partitions[1].size * 512, "mkntfs -q -F -Q {}");
  velmor_test::format_range(image, t.partitions[2].start * 512, t.partitions[2].size * 512, "mkfs.exfat {}");
  velmor_test::add_image_disk(0, image);
  const wchar_t* letters[] = {L"E:\\", L"F:\\", L"G:\\"};
  for (const auto& v : pd::list_volumes())
    for (int i = 0; i < 3; ++i)
      if (v.offset == t.partitions[i].start * 512) {
        ASSERT_TRUE(pd::add_mount_point(letters[i], v.name));
      }

  auto s = storage::get_local();
  auto d = s->get_disk(0);
  // The cut lies at the start of the second partition, so the first part holds E: and the second
  // holds F: and G:.
  const std::uint64_t split = t.partitions[1].start * 512;
  // Both URIs name the same disk and differ in start and length. Their texts are therefore two
  // keys, each with a progress record, a list of blocks and changed areas of its own, although one
  // op handles both in one call.
  disk::disk_uri first(*d), second(*d);
  first.length = split;
  second.start = split;
  second.length = d->size() - split;
  auto request = without_snapshots();
  client::progress_map progress;
  for (const auto& k : {first.to_string(), second.to_string()}) {
    progress[k] = std::make_shared<client::client_job_progress>();
    progress[k]->uri = k;
    progress[k]->size = 1;
  }
  client::client_disks_op op(progress, request, s, 16 * MiB, "");
  std::vector<std::string> messages;
  op.messages.connect([&](tessel::TRACE_LOG_LEVEL, common::record_format& m) { messages.push_back(m.str()); });
  auto r = op.get_replication_blocks({{first.to_string(), d}, {second.to_string(), d}});
  const auto& one = r.at(first.to_string());
  const auto& two = r.at(second.to_string());
  // The second part: a table area first, then its volume moved to 1 MiB.
  ASSERT_FALSE(two.empty());
  // The table area goes to the very start of the target; 0x4800 is 18432 bytes, or 36 sectors.
  EXPECT_EQ(two[0]->offset, 0);
  EXPECT_EQ(two[0]->length, 0x4800);
  for (std::size_t i = 1; i < two.size(); ++i) {
    // The volumes keep their distance from each other: 1 MiB plus the 40 MiB and 20 MiB
    // partitions, so the offsets must stay below 61 MiB.
    EXPECT_GE(two[i]->offset, static_cast<std::int64_t>(MiB));
    EXPECT_LT(two[i]->offset, static_cast<std::int64_t>(MiB + (t.partitions[2].start + t.partitions[2].size -
                                                                t.partitions[1].start) * 512));
  }
  // The exFAT volume of the second part is sent through its volume too;
  // each volume is a changed area, moved like its blocks.
  const std::int64_t exfat_at = static_cast<std::int64_t>(MiB + (t.partitions[2].start - t.partitions[1].start) * 512);
  // The exFAT volume is the last one, so a block at or behind exfat_at, 1 MiB + 40 MiB = 42991616
  // bytes, belongs to it.
  bool exfat_sent = false;
  for (const auto& b : two) exfat_sent = exfat_sent || (b->offset >= exfat_at && b->length > 0);
  EXPECT_TRUE(exfat_sent);
  auto areas = op.changed_areas();
  ASSERT_EQ(areas.at(second.to_string()).size(), 2u);
  EXPECT_EQ(areas.at(second.to_string())[0].offset, static_cast<std::int64_t>(MiB));
  EXPECT_EQ(areas.at(second.to_string())[1].offset, exfat_at);
  ASSERT_EQ(areas.at(first.to_string()).size(), 1u);
  for (const auto& b : one) EXPECT_LT(static_cast<std::uint64_t>(b->offset), split);
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Calculating replication size of disk 0-2."), messages.end());
}

// The second part of a split MBR disk starts with its own table area of
// 0x1000 bytes (a GPT disk's is 0x4800); its volume is moved to 1 MiB.
TEST_F(disk_analysis, split_mbr_disk_starts_its_second_part_with_a_short_table_area) {
  auto image = images_.path() / "split-mbr.img";
  velmor_test::make_mbr_image(image, 96 * MiB,
                              "label: dos\nstart=2048, size=81920, type=7\nstart=86016, size=81920, type=7\n");
  velmor_test::format_range(image, 2048 * 512, 81920 * 512, "mkntfs -q -F -Q {}");
  velmor_test::format_range(image, 86016 * 512, 81920 * 512, "mkntfs -q -F -Q {}");
  velmor_test::add_image_disk(0, image);
  for (const auto& v : pd::list_volumes())
    ASSERT_TRUE(pd::add_mount_point(v.offset == 2048 * 512 ? L"E:\\" : L"F:\\", v.name));
  auto s = storage::get_local();
  auto d = s->get_disk(0);
  const std::uint64_t split = 86016 * 512;
  // Just the second part is asked for, which shows that its table area does not depend on the
  // first part being analysed with it.
  disk::disk_uri second(*d);
  second.start = split;
  second.length = d->size() - split;
  auto request = without_snapshots();
  client::progress_map progress;
  progress[second.to_string()] = std::make_shared<client::client_job_progress>();
  progress[second.to_string()]->uri = second.to_string();
  progress[second.to_string()]->size = 1;
  client::client_disks_op op(progress, request, s, 16 * MiB, "");
  auto r = op.get_replication_blocks({{second.to_string(), d}});
  const auto& two = r.at(second.to_string());
  ASSERT_GE(two.size(), 2u);
  EXPECT_EQ(two[0]->offset, 0);
  // start is 0 and not the split: the table area is read from the beginning of the disk, although
  // the part itself begins at byte 86016 * 512 = 44040192.
  EXPECT_EQ(two[0]->start, 0);
  EXPECT_EQ(two[0]->length, 0x1000);
  for (std::size_t i = 1; i < two.size(); ++i) EXPECT_GE(two[i]->offset, static_cast<std::int64_t>(MiB));
}

}  // namespace

namespace {

// Every partition but the Microsoft reserved one is in the replica: the
// NTFS volume through its snapshot, an exFAT volume through its volume,
// ext4, XFS and FAT32 partitions without a volume by their used blocks
// read from the disk, one of a type no reader knows whole. A copy rebuilt
// from the blocks over zeros equals the disk in each of them, and each file
// system's check passes on it; no partition is named as left out, and
// without the journal each sent partition is a changed area.
TEST_F(disk_analysis, every_partition_but_the_reserved_one_is_in_the_replica) {
  auto image = images_.path() / "mixed.img";
  auto foreign = velmor_test::foreign_partitions();
  // Partition numbers count from 1, so the foreign ones begin at 4 in the layout; in t.partitions
  // they begin at index 3, which is the base used from here on.
  velmor_test::make_gpt_image(image, 256 * MiB,
                              "-n1:2048:+16M -t1:0C01 -n2:0:+40M -t2:0700 -n3:0:+20M -t3:0700" +
                                  velmor_test::foreign_layout(foreign, 4));
  auto t = velmor_test::read_sfdisk_json(image);
  ASSERT_EQ(t.partitions.size(), 3 + foreign.size());
  velmor_test::format_range(image, t.partitions[1].start * 512, t.partitions[1].size * 512, "mkntfs -q -F -Q {}");
  velmor_test::format_range(image, t.partitions[2].start * 512, t.partitions[2].size * 512, "mkfs.exfat {}");
  velmor_test::fill_foreign_partitions(image, foreign, 3, images_.path() / "files");
  velmor_test::add_image_disk(0, image);
  for (const auto& v : pd::list_volumes()) {
    if (v.offset == t.partitions[1].start * 512) {
      ASSERT_TRUE(pd::add_mount_point(L"E:\\", v.name));
    }
    if (v.offset == t.partitions[2].start * 512) {
      ASSERT_TRUE(pd::add_mount_point(L"G:\\", v.name));
    }
  }
  auto request = without_snapshots();
  auto s = storage::get_local();
  auto d = s->get_disk(0);
  client::progress_map progress;
  const std::string key = disk::disk_uri(*d).to_string();
  progress[key] = std::make_shared<client::client_job_progress>();
  progress[key]->uri = key;
  progress[key]->size = d->size();
  client::client_disks_op op(progress, request, s, 16 * MiB, "");
  std::vector<std::pair<int, std::string>> messages;
  op.messages.connect(
      [&](tessel::TRACE_LOG_LEVEL level, common::record_format& m) { messages.emplace_back(level, m.str()); });
  auto r = op.get_replication_blocks({{key, d}});
  for (const auto& [level, text] : messages) {
    EXPECT_EQ(text.find("left out"), std::string::npos) << text;
    EXPECT_NE(level, tessel::TRACE_LOG_LEVEL_ERROR) << text;
  }
  const auto& blocks = r.at(key);
  // Sums the blocks that touch partition i. One that crosses an edge fails the test, because its
  // bytes could not be counted for a single partition.
  auto bytes_in = [&](std::size_t i) {
    const std::uint64_t from = t.partitions[i].start * 512, to = from + t.partitions[i].size * 512;
    std::uint64_t n = 0;
    for (const auto& b : blocks) {
      const std::uint64_t at = static_cast<std::uint64_t>(b->offset), end = at + static_cast<std::uint64_t>(b->length);
      if (at < to && end > from) {
        EXPECT_TRUE(at >= from && end <= to) << "a block crosses the edge of partition " << i + 1;
        n += end - at;
      }
    }
    return n;
  };
  EXPECT_EQ(bytes_in(0), 0u) << "the reserved partition holds no data";
  for (std::size_t i = 1; i < t.partitions.size(); ++i) EXPECT_GT(bytes_in(i), 0u) << "partition " << i + 1;
  // Only used blocks of the known file systems; the unknown one whole.
  for (std::size_t i = 0; i < foreign.size(); ++i) {
    const std::uint64_t length = t.partitions[3 + i].size * 512;
    // The kind "random" must match its size to the byte; for the others, half the size is the
    // bound that tells used blocks from a copy of the whole.
    if (foreign[i].kind == "random") {
      EXPECT_EQ(bytes_in(3 + i), length);
    } else {
      EXPECT_LT(bytes_in(3 + i), length / 2) << foreign[i].kind;
    }
  }
  auto areas = op.changed_areas()[key];
  // The one taken off is the reserved partition.
  EXPECT_EQ(areas.size(), t.partitions.size() - 1);

  auto copy = rebuild(image, blocks);
  for (std::size_t i = 1; i < t.partitions.size(); ++i) {
    const std::uint64_t at = t.partitions[i].start * 512, length = t.partitions[i].size * 512;
    auto was = extract(image, at, length, "was.part"), now = extract(copy, at, length, "now.part");
    // Whole partitions can be equal although free blocks were not sent, because rebuild() leaves
    // zeros there. A used block left out would show here unless it held zeros itself.
    EXPECT_EQ(velmor_test::sha256_of(now), velmor_test::sha256_of(was)) << "partition " << i + 1;
    // Index 3 is foreign[0], after the reserved, NTFS and exFAT partitions. The last two are
    // compared by hash alone, the foreign ones also go through their own check.
    if (i >= 3) {
      std::string out;
      EXPECT_EQ(velmor_test::check_foreign(foreign[i - 3], now, &out), 0) << foreign[i - 3].kind << ": " << out;
    }
  }
}

}  // namespace
