// The offline analysis of disks whose system is not running: Linux file
// systems sent by their used extents, swap by its header, the system disk
// found from the partition types; a copy rebuilt from the blocks passes the
// tools' checks.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "../../platform/disks/ntfs_fill.hpp"
#include "client/analysis/offline_client_disks_op.hpp"
#include "common/disk/disk_uri.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/disks/volume_files.hpp"
#include "platform/utf.hpp"
#include "platform/process_env.hpp"
#include "test_support.hpp"

namespace pd = platform::disks;
using tessel::windows::storage;
using velmor_test::quoted;
using velmor_test::random_bytes;
using velmor_test::run;

namespace {

// The 64-bit type makes products such as 160 * MiB 64-bit as well.
constexpr std::uint64_t MiB = 1 << 20;

// Each test gets its own machine root and image folder. TearDown resets the root while both
// folders still exist, as members are destroyed only after it.
class offline_analysis : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_machine_root(root_.path()); }
  void TearDown() override { platform::set_machine_root({}); }
  velmor_test::temp_dir root_{"machine"}, images_{"images"};
};

// Analyses two disks in one pass, then rebuilds each from nothing but the returned blocks and lets
// the file system tools judge the copies. A block that is missing or misplaced shows up as a
// failed check or a differing file.
TEST_F(offline_analysis, linux_gpt_disk_and_a_data_disk) {
  // Disk 0: BIOS boot, ext4 root filled from a folder, swap. Disk 1: MBR
  // with an ext4 partition and a swap partition, nothing active.
  auto content = images_.path() / "root";
  std::filesystem::create_directories(content / "etc");
  // The extra 17 bytes leave the file's last block partly filled, so its end does not fall on a
  // block boundary.
  const std::string kernel = random_bytes(5 * MiB + 17, 3), conf = "hostname=src\n";
  std::ofstream(content / "vmlinuz", std::ios::binary) << kernel;
  std::ofstream(content / "etc" / "hostname") << conf;
  auto gpt = images_.path() / "gpt.img";
  // A start of 0 lets sgdisk take the next free place, so the real positions are read back from
  // the image afterwards.
  velmor_test::make_gpt_image(gpt, 160 * MiB, "-n1:2048:+1M -t1:EF02 -n2:0:+100M -t2:8300 -n3:0:+16M -t3:8200");
  auto t = velmor_test::read_sfdisk_json(gpt);
  // The list counts from zero: entry 1 is the second partition, the ext4 root, and entry 2 is
  // swap. Starts and sizes are in 512-byte sectors, hence the factors below.
  const auto& root = t.partitions[1];
  const auto& swap = t.partitions[2];
  velmor_test::format_range(gpt, root.start * 512, root.size * 512, "mkfs.ext4 -q -F -d " + quoted(content).substr(0) + " {}");
  velmor_test::format_range(gpt, swap.start * 512, swap.size * 512, "mkswap {}");
  auto mbr = images_.path() / "mbr.img";
  // The partitions lie back to back: 2048 + 65536 = 67584 and 67584 + 16384 = 83968. The last ends
  // at sector 165888, which is 81 MiB into the 96 MiB disk.
  velmor_test::make_mbr_image(mbr, 96 * MiB,
                              "label: dos\nstart=2048, size=65536, type=83\nstart=67584, size=16384, type=82\n"
                              "start=83968, size=81920, type=7\n");
  velmor_test::format_range(mbr, 2048 * 512, 65536 * 512, "mkfs.ext4 -q -F {}");
  velmor_test::format_range(mbr, 67584 * 512, 16384 * 512, "mkswap {}");
  // An exFAT data volume, read through its volume like any basic volume.
  velmor_test::format_range(mbr, 83968 * 512, 81920 * 512, "mkfs.exfat {}");
  velmor_test::add_image_disk(0, gpt);
  velmor_test::add_image_disk(1, mbr);

  auto s = storage::get_local();
  client::disk_map disks;
  client::progress_map progress;
  // Blocks and progress are filed under the disk's URI, so this map leads from a disk number to
  // that URI for the checks below.
  std::map<std::uint32_t, std::string> key;
  for (const auto& d : s->get_disks()) {
    std::string k = disk::disk_uri(*d).to_string();
    disks[k] = d;
    key[d->number()] = k;
    // The record is held by shared pointer, so figures the analysis writes into it can be read
    // here afterwards.
    progress[k] = std::make_shared<client::client_job_progress>();
    progress[k]->uri = k;
    progress[k]->size = d->size();
  }
  cloud::quill::get_disks_changed_areas_parameters request;
  request.file_system_filter_enable = true;
  client::offline_client_disks_op op(progress, request, s, 16 * MiB);
  auto blocks = op.get_replication_blocks(disks);
  EXPECT_EQ(op.guest_os_type(), cloud::quill::os_type::LINUX_OS);
  // Both disks hold an ext4 and a swap partition, yet only disk 0 may be named as boot and system
  // disk.
  EXPECT_EQ(op.boot_disk(), key[0]);
  EXPECT_EQ(op.system_disks(), std::vector<std::string>{key[0]});
  EXPECT_TRUE(op.changed_areas().empty());

  // Swap: its first 128 KiB only.
  for (const auto& [n, start, length] : std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>>{
           {0, swap.start * 512, swap.size * 512}, {1, 67584 * 512, 16384 * 512}}) {
    // A block counts for the partition in which it starts on the disk. The sum must be 128 * 1024
    // = 131072 bytes for both swap areas, although one is 16 MiB long and the other 8 MiB.
    std::uint64_t sent = 0;
    for (const auto& b : blocks.at(key[n]))
      if (static_cast<std::uint64_t>(b->offset) >= start && static_cast<std::uint64_t>(b->offset) < start + length)
        sent += static_cast<std::uint64_t>(b->length);
    EXPECT_EQ(sent, 131072u) << n;
  }
  // The ext4 root by its used extents: far less than the partition.
  std::uint64_t total = 0;
  for (const auto& b : blocks.at(key[0])) total += static_cast<std::uint64_t>(b->length);
  // The root partition alone is 100 MiB, so sending it whole would break this limit.
  EXPECT_LT(total, 60 * MiB);
  // The backup figure has to match the block lengths exactly, as it states how much there is to
  // send for the disk.
  EXPECT_EQ(progress[key[0]]->backup, total);

  for (const auto& [n, image] : std::vector<std::pair<std::uint32_t, std::filesystem::path>>{{0, gpt}, {1, mbr}}) {
    auto copy = images_.path() / ("copy" + std::to_string(n) + ".img");
    // The copy starts as a file of the same size that reads as zeros, so whatever the blocks leave
    // out stays zero and the tools see it.
    run("truncate -s " + std::to_string(std::filesystem::file_size(image)) + " " + quoted(copy));
    int in = ::open(image.c_str(), O_RDONLY), out = ::open(copy.c_str(), O_WRONLY);
    for (const auto& b : blocks.at(key[n])) {
      // Volume blocks are read through the volume's own device.
      std::uint64_t base = 0;
      if (b->source_path && !b->source_path->empty()) {
        // With a source path, start counts from the beginning of that volume, while offset stays a
        // position on the disk. For a volume at sector 83968, start 0 is read at byte 83968 * 512
        // = 42991616 of the image.
        auto slice = pd::resolve_volume_device(platform::utf8_to_wide(*b->source_path));
        ASSERT_TRUE(slice && slice->backing == image) << *b->source_path;
        base = slice->offset;
      }
      std::string data(static_cast<std::size_t>(b->length), '\0');
      // A short read would leave zeros at the end of the buffer and blur the comparison, so the
      // full count is required.
      ASSERT_EQ(::pread(in, data.data(), data.size(), static_cast<off_t>(base + b->start)),
                static_cast<ssize_t>(data.size()));
      // Writing goes by the disk position, with no volume base added.
      ASSERT_EQ(::pwrite(out, data.data(), data.size(), b->offset), static_cast<ssize_t>(data.size()));
    }
    ::close(in);
    ::close(out);
    if (n == 0) {
      // A GPT disk keeps a second header and table at its end, and sgdisk looks at both, so the
      // blocks have to cover the end of the disk too.
      run("sgdisk -v " + quoted(copy));
      auto part = images_.path() / "root_copy.img";
      // The tools below expect a file system at byte 0, so the partition is cut out into a file of
      // its own.
      run("dd if=" + quoted(copy) + " of=" + quoted(part) + " bs=512 skip=" + std::to_string(root.start) +
          " count=" + std::to_string(root.size) + " status=none");
      // The f option forces a full check even when the file system is marked clean, and n keeps
      // e2fsck from repairing what it finds.
      run("e2fsck -fn " + quoted(part));
      // The error output is dropped because debugfs prints its version banner there. The file
      // travels through the pipe as raw bytes and only the hashes are compared.
      EXPECT_EQ(run("debugfs -R 'cat /vmlinuz' " + quoted(part) + " 2>/dev/null | sha256sum"),
                run("sha256sum < " + quoted(content / "vmlinuz")));
      EXPECT_EQ(run("debugfs -R 'cat /etc/hostname' " + quoted(part) + " 2>/dev/null"), conf);
      auto swap_copy = images_.path() / "swap_copy.img";
      run("dd if=" + quoted(copy) + " of=" + quoted(swap_copy) + " bs=512 skip=" + std::to_string(swap.start) +
          " count=" + std::to_string(swap.size) + " status=none");
      // With p, blkid probes the file directly and does not answer from its cache.
      EXPECT_NE(run("blkid -p -o value -s TYPE " + quoted(swap_copy)).find("swap"), std::string::npos);
    } else {
      run("sfdisk --verify " + quoted(copy));
      auto ex = images_.path() / "exfat_copy.img";
      run("dd if=" + quoted(copy) + " of=" + quoted(ex) + " bs=512 skip=83968 count=81920 status=none");
      run("fsck.exfat -n " + quoted(ex));
      // The exFAT partition is the last on the disk, so a lower bound on the offset is enough to
      // pick its blocks. They must total less than half of its 40 MiB.
      std::uint64_t sent = 0;
      for (const auto& b : blocks.at(key[1]))
        if (b->offset >= 83968 * 512) sent += static_cast<std::uint64_t>(b->length);
      EXPECT_GT(sent, 0u);
      EXPECT_LT(sent, 81920u * 512 / 2);
    }
  }
}

// The disk has no partition table and the used-extent scan is off, so what remains is to send
// everything behind the resume position.
TEST_F(offline_analysis, raw_disk_without_extents_is_sent_whole_from_the_resume_position) {
  auto raw = images_.path() / "raw.img";
  velmor_test::make_mbr_image(raw, 40 * MiB, "");
  velmor_test::add_image_disk(0, raw);
  auto s = storage::get_local();
  auto d = s->get_disk(0);
  std::string k = disk::disk_uri(*d).to_string();
  client::progress_map progress{{k, std::make_shared<client::client_job_progress>()}};
  progress[k]->size = d->size();
  progress[k]->offset = 3 * MiB;
  cloud::quill::get_disks_changed_areas_parameters request;
  request.file_system_filter_enable = false;  // no used-extent scan
  client::offline_client_disks_op op(progress, request, s, 16 * MiB);
  // The list is copied out of the returned map, which is gone at the end of this statement.
  auto blocks = op.get_replication_blocks({{k, d}}).at(k);
  std::vector<std::pair<std::int64_t, std::int64_t>> got;
  for (const auto& b : blocks) got.emplace_back(b->offset, b->length);
  const std::int64_t M = MiB;
  // From 3 MiB, pieces of 16 MiB end at 19 and 35 MiB, and the last is cut to 40 - 35 = 5 MiB.
  EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, std::int64_t>>{{3 * M, 16 * M}, {19 * M, 16 * M}, {35 * M, 5 * M}}));
  // With no partitions to go by, the result is the Windows type.
  EXPECT_EQ(op.guest_os_type(), cloud::quill::os_type::WINDOWS_OS);
}

// A partition that no scan gives used extents of is sent whole, in pieces
// of the block size from the resume position when that lies inside it (a
// pass that ended part-way through it), and not at all from one at or past
// its end.
TEST_F(offline_analysis, a_partition_sent_whole_starts_at_the_resume_position) {
  auto image = images_.path() / "whole.img";
  // Sector 2048 is 1 MiB and 40960 sectors are 20 MiB, so the partition covers 1 to 21 MiB of the
  // disk.
  velmor_test::make_mbr_image(image, 40 * MiB, "label: dos\nstart=2048, size=40960, type=7f\n");
  velmor_test::write_file(images_.path() / "noise.bin", velmor_test::noise(20 * MiB, 5));
  // Seeking one 1 MiB block puts the noise exactly over the partition. Without notrunc, dd would
  // cut the image off behind the written data.
  ASSERT_EQ(velmor_test::sh("dd if=" + velmor_test::quoted(images_.path() / "noise.bin") + " of=" +
                            velmor_test::quoted(image) + " bs=1M seek=1 conv=notrunc status=none"),
            0);
  velmor_test::add_image_disk(0, image);
  auto s = storage::get_local();
  auto d = s->get_disk(0);
  const std::string k = disk::disk_uri(*d).to_string();
  const std::int64_t M = MiB;
  using pieces = std::vector<std::pair<std::int64_t, std::int64_t>>;
  // Resuming at 4 MiB gives 16 MiB up to 20 and then the 1 MiB left before the end at 21. Position
  // 21 is the end itself and 30 lies past it, so neither gives a piece.
  const std::pair<std::uint64_t, pieces> cases[] = {
      {0, {{1 * M, 16 * M}, {17 * M, 4 * M}}},
      {4 * MiB, {{4 * M, 16 * M}, {20 * M, 1 * M}}},
      {21 * MiB, {}},
      {30 * MiB, {}},
  };
  for (const auto& [resume, wanted] : cases) {
    SCOPED_TRACE("resume at MiB " + std::to_string(resume / MiB));
    // Each case gets new progress and a new operation, so nothing carries over from the case
    // before.
    client::progress_map progress{{k, std::make_shared<client::client_job_progress>()}};
    progress[k]->uri = k;
    progress[k]->size = d->size();
    progress[k]->offset = resume;
    cloud::quill::get_disks_changed_areas_parameters request;
    request.file_system_filter_enable = false;  // no used-extent scan: the partition is walked whole
    client::offline_client_disks_op op(progress, request, s, 16 * MiB);
    pieces got;
    // The map needs a name here: the loop walks a list inside it, and a temporary map could be
    // destroyed before the loop runs.
    const auto blocks = op.get_replication_blocks({{k, d}});
    // Blocks in front of the partition, below 1 MiB, are not part of this comparison.
    for (const auto& b : blocks.at(k))
      if (b->offset >= M) got.emplace_back(b->offset, b->length);
    EXPECT_EQ(got, wanted);
  }
}

// A disk whose image is complete is left out: no blocks, no size message.
TEST_F(offline_analysis, a_complete_disk_is_left_out) {
  auto image = images_.path() / "done.img";
  velmor_test::make_mbr_image(image, 16 * MiB, "label: dos\nstart=2048, size=8192, type=83\n");
  velmor_test::add_image_disk(0, image);
  auto s = storage::get_local();
  auto d = s->get_disk(0);
  std::string k = disk::disk_uri(*d).to_string();
  client::progress_map progress{{k, std::make_shared<client::client_job_progress>()}};
  progress[k]->uri = k;
  // An offset equal to the size is what marks the disk as complete.
  progress[k]->size = progress[k]->offset = d->size();
  cloud::quill::get_disks_changed_areas_parameters request;
  client::offline_client_disks_op op(progress, request, s, 16 * MiB);
  int messages = 0;
  op.messages.connect([&](tessel::TRACE_LOG_LEVEL, common::record_format&) { ++messages; });
  auto blocks = op.get_replication_blocks({{k, d}});
  // Both a missing entry and an empty list count as left out.
  EXPECT_TRUE(blocks.count(k) == 0 || blocks.at(k).empty());
  EXPECT_EQ(messages, 0);
  EXPECT_EQ(progress[k]->backup, 0u);
}

}  // namespace
