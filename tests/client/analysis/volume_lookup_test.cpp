// Volume and snapshot lookup, request paths placed on their volumes, and
// extended boot record chains, over disks made by sfdisk.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "../../disk_images.hpp"
#include "client/analysis/client_disks_op.hpp"
#include "common/disk/direct_io_rw.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"
#include "common/services/program_start.hpp"
#include "tessel/windows/com_init.hpp"
#include "test_support.hpp"

namespace pd = platform::disks;
using tessel::windows::storage;
using velmor_test::quoted;

namespace {

constexpr std::uint64_t MiB = 1 << 20;

// One MBR disk carries two NTFS partitions and an extended partition with three logical ones. The
// first NTFS volume is mounted as C: and the second in a folder below it, so a path can fit both
// mount points.
class volume_lookup : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_machine_root(root_.path());
    image_ = images_.path() / "disk.img";
    // Sizes are in sectors. Each logical partition starts 2048 sectors behind its boot record: the
    // first record is at 43008, the start of the extended partition, and the others are at 53248
    // and 63488, right where the logical partition before them ends.
    velmor_test::make_mbr_image(image_, 64 * MiB,
                                "label: dos\n"
                                "start=2048, size=20480, type=7\n"
                                "start=22528, size=20480, type=7\n"
                                "start=43008, size=40960, type=5\n"
                                "start=45056, size=8192, type=83\n"
                                "start=55296, size=8192, type=83\n"
                                "start=65536, size=8192, type=83\n");
    velmor_test::format_range(image_, 2048 * 512, 20480 * 512, "mkntfs -q -F -Q {}");
    velmor_test::format_range(image_, 22528 * 512, 20480 * 512, "mkntfs -q -F -Q {}");
    velmor_test::add_image_disk(0, image_);
    // The offset of the first partition, 2048 * 512 bytes or 1 MiB, picks the volume that becomes
    // C:.
    for (const auto& v : pd::list_volumes()) (v.offset == 2048 * 512 ? c_ : data_) = v.name;
    ASSERT_TRUE(pd::add_mount_point(L"C:\\", c_));
    ASSERT_TRUE(pd::add_mount_point(L"C:\\mnt\\data\\", data_));
    storage_ = storage::get_local();
  }
  void TearDown() override { platform::set_machine_root({}); }

  velmor_test::temp_dir root_{"machine"}, images_{"images"};
  std::filesystem::path image_;
  std::wstring c_, data_;
  std::shared_ptr<storage> storage_;
};

// Looks volumes up by access path and snapshots by volume name. In both cases a name that is
// merely the beginning of another must not match.
TEST_F(volume_lookup, mount_folders_and_short_names_find_only_their_own_volume) {
  auto disk = storage_->get_disk(0);
  auto volumes = disk->get_volumes();
  for (const auto& p : disk->get_partitions()) {
    if (p->partition_number() != 2) continue;
    auto v = client::client_disks_op::get_volume_info(p->access_paths(), volumes);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->path(), data_);
    // The folder alone, written without its trailing separator, and in
    // other letter case.
    v = client::client_disks_op::get_volume_info({L"c:\\MNT\\data"}, volumes);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->path(), data_);
    // This folder is only the parent of the mount point, so it must yield neither the data volume
    // nor C:.
    EXPECT_FALSE(client::client_disks_op::get_volume_info({L"C:\\mnt"}, volumes));
  }

  cloud::quill::get_disks_changed_areas_parameters request;
  cloud::quill::snapshot empty, partial, data;
  empty.original_volume_name = "";
  // Volume names on Windows begin with this text, so a prefix comparison would accept this record
  // for any volume. It stands in front of the real one, where a loose search would meet it first.
  partial.original_volume_name = "\\\\?\\Volume{";
  data.original_volume_name = platform::wide_to_utf8(data_);
  data.snapshot_device_object = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy9";
  request.snapshots = {empty, partial, data};
  client::progress_map progress;
  client::client_disks_op op(progress, request, storage_, 16 * MiB, "");
  EXPECT_FALSE(op.is_vss_disabled());
  for (const auto& v : volumes) {
    cloud::quill::snapshot found;
    bool ok = op.get_volume_snapshot(*v, found);
    // The C: volume has no record of its own, so its lookup must fail instead of returning one of
    // the others.
    EXPECT_EQ(ok, v->path() == data_) << platform::wide_to_utf8(v->path());
    if (ok) {
      EXPECT_EQ(found.snapshot_device_object, data.snapshot_device_object);
    }
  }
  // Only the first record says whether snapshots are off.
  request.snapshots = {data, empty};
  // The marker sits in the second record here and is ignored. The swap below moves it to the
  // front, where it takes effect.
  request.snapshots[1].original_volume_name = request.snapshots[1].snapshot_device_object = "vss_disabled";
  EXPECT_FALSE(client::client_disks_op(progress, request, storage_, 16 * MiB, "").is_vss_disabled());
  std::swap(request.snapshots[0], request.snapshots[1]);
  EXPECT_TRUE(client::client_disks_op(progress, request, storage_, 16 * MiB, "").is_vss_disabled());
}

// Seven excluded paths go in and three are kept: two on C: and one on the data volume. Paths with
// parent steps, a stream name or an unknown drive are dropped, so they cannot turn into an
// exclusion somewhere else.
TEST_F(volume_lookup, request_paths_land_on_their_volume_and_never_climb_out) {
  cloud::quill::get_disks_changed_areas_parameters request;
  request.excluded_paths = {"C:/Temp/A", "C:\\mnt\\data\\Big\\file.vhdx", "C:\\", "C:\\..\\x", "C:\\a\\..\\..\\b",
                            "C:\\x:stream", "Q:\\nowhere"};
  request.resync_paths = {"c:\\mnt\\DATA"};
  client::progress_map progress;
  client::client_disks_op op(progress, request, storage_, 16 * MiB, "");
  const auto& ex = op.excluded_by_volume();
  ASSERT_EQ(ex.count(c_), 1u);
  // Kept paths are relative to their volume, in lower case and with backslashes, so C:/Temp/A
  // becomes \temp\a and the drive's root becomes a single backslash.
  EXPECT_EQ(ex.at(c_), (client::path_set{L"\\temp\\a", L"\\"}));
  // The path also lies below C:, but it belongs to the volume mounted deeper, and the mount folder
  // is cut from its front.
  EXPECT_EQ(ex.at(data_), (client::path_set{L"\\big\\file.vhdx"}));
  // Naming the mount folder itself, in other letter case and without a trailing separator, means
  // the root of the mounted volume.
  EXPECT_EQ(op.resync_by_volume().at(data_), (client::path_set{L"\\"}));
  // A dot step or a missing leading separator makes the whole path refused, with nothing repaired.
  // A plain path passes unchanged.
  EXPECT_EQ(client::safe_volume_relative(L"\\a\\.\\b"), L"");
  EXPECT_EQ(client::safe_volume_relative(L"a"), L"");
  EXPECT_EQ(client::safe_volume_relative(L"\\a\\b"), L"\\a\\b");
}

// The partitions as the storage management classes list them: the
// extended partition once and its logical partitions, not the links of the
// chain (the drive layout has those too). The walk from the extended
// partition's start alone finds every record, each link counted from
// there, as it does over the drive layout's list.
TEST_F(volume_lookup, extended_chain_gives_one_block_per_record_and_a_loop_ends) {
  tessel::windows::com_init com;
  cloud::quill::install_storage_back_ends();  // as the programs do at their start
  auto managed = storage::get(L"", L"", L"");
  ASSERT_TRUE(managed);
  auto managed_disk = managed->get_disk(0);
  ASSERT_TRUE(managed_disk);
  std::vector<std::pair<std::uint64_t, std::uint32_t>> listed;
  for (const auto& p : managed_disk->get_partitions()) listed.emplace_back(p->offset() / 512, p->mbr_type());
  // Sorting keeps the check independent of the order in which the partitions are listed.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::pair<std::uint64_t, std::uint32_t>>{
                        {2048, 7}, {22528, 7}, {43008, 5}, {45056, 0x83}, {55296, 0x83}, {65536, 0x83}}));
  {
    auto reader = disk::direct_io_rw::open(L"\\\\.\\PhysicalDrive0", true);
    ASSERT_TRUE(reader);
    cloud::quill::get_disks_changed_areas_parameters request;
    client::progress_map progress;
    client::client_disks_op op(progress, request, storage_, 16 * MiB, "");
    std::vector<std::int64_t> at;
    for (const auto& b : op.get_epbrs({}, *reader, *managed_disk, managed_disk->get_partitions())) at.push_back(b->offset);
    // The first record lies at the start of the extended partition, and each later one 2048
    // sectors before its logical partition: 55296 - 2048 = 53248 and 65536 - 2048 = 63488.
    EXPECT_EQ(at, (std::vector<std::int64_t>{43008 * 512, (55296 - 2048) * 512, (65536 - 2048) * 512}));
  }
  auto disk = storage_->get_disk(0);
  auto partitions = disk->get_partitions();
  auto reader = disk::direct_io_rw::open(L"\\\\.\\PhysicalDrive0", true);
  ASSERT_TRUE(reader);
  cloud::quill::get_disks_changed_areas_parameters request;
  client::progress_map progress;
  client::client_disks_op op(progress, request, storage_, 16 * MiB, "");
  // A range left at its defaults sets no limit, so the whole chain is returned.
  cloud::quill::data_range whole;
  auto blocks = op.get_epbrs(whole, *reader, *disk, partitions);
  std::vector<std::int64_t> at;
  for (const auto& b : blocks) {
    EXPECT_EQ(b->length, 512);
    // Boot records are read from the disk itself, so the source and target positions are the same.
    EXPECT_EQ(b->start, b->offset);
    at.push_back(b->offset);
  }
  EXPECT_EQ(at, (std::vector<std::int64_t>{43008 * 512, (55296 - 2048) * 512, (65536 - 2048) * 512}));

  // The third record's link leads back to the second: the walk ends.
  std::fstream f(image_, std::ios::in | std::ios::out | std::ios::binary);
  // This is a 16-byte partition entry: byte 4 is the type, with 5 for extended, bytes 8 to 11 hold
  // the relative start and bytes 12 to 15 the sector count, low byte first.
  unsigned char link[16] = {0, 0, 0, 0, 0x05, 0, 0, 0};
  // Links count from the start of the extended partition, not from the record that holds them:
  // 53248 - 43008 = 10240.
  std::uint32_t back = 55296 - 2048 - 43008;
  std::memcpy(link + 8, &back, 4);
  link[12] = 1;
  // The partition entries begin at byte 446 of a boot record. The second one, 16 bytes further on,
  // holds the link to the next record.
  f.seekp((65536 - 2048) * 512 + 446 + 16);
  f.write(reinterpret_cast<char*>(link), 16);
  f.close();
  reader = disk::direct_io_rw::open(L"\\\\.\\PhysicalDrive0", true);
  blocks = op.get_epbrs(whole, *reader, *disk, partitions);
  // The count stays at three: the second record is not reported again when the link returns to it.
  EXPECT_EQ(blocks.size(), 3u);
  // A record whose signature is damaged ends the chain in front of it.
  f.open(image_, std::ios::in | std::ios::out | std::ios::binary);
  // Bytes 510 and 511 hold the boot record signature, and clearing the first of them is enough to
  // invalidate the record.
  f.seekp((65536 - 2048) * 512 + 510);
  f.put(0);
  f.close();
  reader = disk::direct_io_rw::open(L"\\\\.\\PhysicalDrive0", true);
  EXPECT_EQ(op.get_epbrs(whole, *reader, *disk, partitions).size(), 2u);
  // A key for the disk's first part leaves out the extended partition
  // that reaches past it.
  cloud::quill::data_range first;
  // 30 MiB is sector 61440, while the extended partition runs from 43008 to 83968, or from 21 to
  // 41 MiB. Its first two records lie inside the range, but they are left out along with the rest.
  first.length = 30 * MiB;
  EXPECT_TRUE(op.get_epbrs(first, *reader, *disk, partitions).empty());
}

}  // namespace
