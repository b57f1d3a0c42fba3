// Volume and file controls over real volumes: NTFS made by mkntfs and
// filled through libntfs-3g, FAT made by mkfs.vfat and filled with mtools,
// exFAT by mkfs.exfat. The answers are checked against the tools' own view
// of the same bytes (ntfscat, ntfsinfo, fsck.fat, mshowfat).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <random>
#include <regex>
#include <sstream>

#include "../../disk_images.hpp"
#include "ntfs_fill.hpp"
#include "platform/disks/device_io.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/disks/partition_table.hpp"
#include "platform/disks/volume_journal.hpp"
#include "platform/disks/volume_files.hpp"
#include "platform/files/file_layer.hpp"
#include "platform/kill_switch.hpp"
#include "platform/utf.hpp"
#include "platform/errors.hpp"
#include "platform/process_env.hpp"
#include "platform/vss/snapshot_store.hpp"
#include "program_process.hpp"
#include "test_support.hpp"

namespace pd = platform::disks;
namespace pk = platform::kill_switch;
using environment = std::vector<std::pair<std::string, std::string>>;
using velmor_test::quoted;
using velmor_test::random_bytes;
using velmor_test::run;
using velmor_test::sh;

namespace {

constexpr std::uint64_t MiB = 1 << 20;

std::vector<std::uint8_t> read_bitmap(pd::volume_files& v) {
  std::vector<std::uint8_t> head(28);
  platform::DWORD got = 0;
  EXPECT_EQ(v.get_volume_bitmap(0, head.data(), 28, &got), platform::ERROR_MORE_DATA);
  std::int64_t size = 0;
  std::memcpy(&size, head.data() + 8, 8);
  std::vector<std::uint8_t> all(static_cast<std::size_t>(size / 8 + 25));
  EXPECT_EQ(v.get_volume_bitmap(0, all.data(), static_cast<platform::DWORD>(all.size()), &got), platform::ERROR_SUCCESS);
  all.resize(got);
  return {all.begin() + 16, all.end()};
}

struct runs_truth {
  std::vector<pd::volume_files::run> runs;
  std::uint64_t inode = 0;
};

// The runs of a file's $DATA and its inode as ntfsinfo -v shows them.
runs_truth ntfsinfo_runs(const std::filesystem::path& volume, const std::string& file) {
  std::string text = run("ntfsinfo -v -F '" + file + "' " + quoted(volume));
  runs_truth t;
  std::smatch m;
  if (std::regex_search(text, m, std::regex(R"(Dumping Inode (\d+))"))) t.inode = std::stoull(m[1]);
  // The runlist of the $DATA attribute: lines "0x<vcn> 0x<lcn> 0x<length>".
  auto at = text.find("Dumping attribute $DATA");
  if (at == std::string::npos) return t;
  std::istringstream in(text.substr(at));
  std::string line;
  std::regex row(R"(^\s*0x([0-9a-f]+)\s+(0x[0-9a-f]+|<HOLE>|-1)\s+0x([0-9a-f]+)\s*$)");
  while (std::getline(in, line)) {
    if (line.find("Dumping attribute") != std::string::npos && line.find("$DATA") == std::string::npos) break;
    if (std::regex_match(line, m, row)) {
      long long lcn = m[2].str()[0] == '0' ? std::stoll(m[2].str(), nullptr, 16) : -1;
      t.runs.push_back({std::stoll(m[1], nullptr, 16), lcn, std::stoll(m[3], nullptr, 16)});
    }
  }
  return t;
}

class volume_files_test : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_machine_root(root_.path()); }
  void TearDown() override { platform::set_machine_root({}); }
  velmor_test::temp_dir root_{"machine"}, images_{"images"};
};

class ntfs_volume_files : public volume_files_test, public ::testing::WithParamInterface<int> {};

TEST_P(ntfs_volume_files, bitmap_runs_ids_and_listings_match_the_ntfs_tools) {
  const int cluster = GetParam();
  auto volume = images_.path() / "ntfs.img";
  run("truncate -s 96M " + quoted(volume) + " && mkntfs -q -F -Q -c " + std::to_string(cluster) + " " + quoted(volume));
  {
    velmor_test::ntfs_fill fill(volume.string());
    ASSERT_TRUE(fill.ok());
    ASSERT_TRUE(fill.make("/Data", true));
    ASSERT_TRUE(fill.make("/Data/Deep", true));
    ASSERT_TRUE(fill.make("/Data/Deep/blob.bin", false, random_bytes(300000, 1)));
    ASSERT_TRUE(fill.make("/small.txt", false, "resident"));
    ASSERT_TRUE(fill.make("/empty", false));
    ASSERT_TRUE(fill.make("/sparse.bin", false, random_bytes(3 * 65536, 2), 8 * MiB));
    // Clusters written every other cluster: hundreds of extents, data and
    // holes in turn, more than one answer buffer holds.
    ASSERT_TRUE(fill.make("/frag.bin", false));
    for (int i = 0; i < 150; ++i)
      ASSERT_TRUE(fill.append("/frag.bin", random_bytes(cluster, 3 + i), 2LL * i * cluster));
  }
  // A shadow copy is a clone of the volume: the same bytes at offset 0.
  ASSERT_TRUE(pd::add_shadow_copy(4, volume, 0, 96 * MiB));
  platform::DWORD error = 0;
  auto v = pd::volume_files::open(L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy4\\", error);
  ASSERT_TRUE(v) << error;
  EXPECT_EQ(v->file_system(), L"NTFS");
  EXPECT_EQ(v->bytes_per_sector() * v->sectors_per_cluster(), static_cast<platform::DWORD>(cluster));
  EXPECT_EQ(v->retrieval_pointer_base(), 0);

  // The bitmap bit for bit against $Bitmap as ntfscat reads it.
  std::string truth = run("ntfscat -i 6 " + quoted(volume));
  auto bits = read_bitmap(*v);
  ASSERT_LE(bits.size(), truth.size());
  std::uint64_t n = v->cluster_count();
  for (std::uint64_t i = 0; i < n; ++i)
    ASSERT_EQ((bits[i / 8] >> (i % 8)) & 1, (static_cast<std::uint8_t>(truth[i / 8]) >> (i % 8)) & 1) << "cluster " << i;

  // Runs against ntfsinfo, for a plain, a fragmented (past one answer
  // buffer) and a sparse file; file ids carry the record number.
  for (const std::string file : {"/Data/Deep/blob.bin", "/frag.bin", "/sparse.bin"}) {
    auto t = ntfsinfo_runs(volume, file);
    pd::volume_file f;
    std::wstring wfile(file.begin(), file.end());
    std::replace(wfile.begin(), wfile.end(), L'/', L'\\');
    ASSERT_EQ(v->find(wfile, f), platform::ERROR_SUCCESS) << file;
    EXPECT_EQ(f.id & 0xFFFFFFFFFFFFull, t.inode) << file;
    std::vector<pd::volume_files::run> got;
    std::vector<std::uint8_t> buf(3240);
    long long vcn = 0;
    for (;;) {
      platform::DWORD returned = 0;
      auto e = v->get_retrieval_pointers(f.id, vcn, buf.data(), static_cast<platform::DWORD>(buf.size()), &returned);
      ASSERT_TRUE(e == platform::ERROR_SUCCESS || e == platform::ERROR_MORE_DATA) << e;
      std::uint32_t count;
      long long start, next = 0, lcn;
      std::memcpy(&count, buf.data(), 4);
      std::memcpy(&start, buf.data() + 8, 8);
      for (std::uint32_t i = 0; i < count; ++i) {
        std::memcpy(&next, buf.data() + 16 + i * 16, 8);
        std::memcpy(&lcn, buf.data() + 24 + i * 16, 8);
        got.push_back({start, lcn, next - start});
        start = next;
      }
      if (e == platform::ERROR_SUCCESS) break;
      vcn = next;
    }
    ASSERT_EQ(got.size(), t.runs.size()) << file;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].vcn, t.runs[i].vcn) << file << " run " << i;
      EXPECT_EQ(got[i].lcn, t.runs[i].lcn) << file << " run " << i;
      EXPECT_EQ(got[i].count, t.runs[i].count) << file << " run " << i;
    }
    if (file == "/frag.bin") {
      EXPECT_GT(got.size(), 201u);
    }
    if (file == "/sparse.bin") {
      EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](auto& r) { return r.lcn == -1; }));
    }
    // Opening by id names the same file.
    pd::volume_file again;
    std::wstring path;
    ASSERT_EQ(v->find_by_id(f.id, again, path), platform::ERROR_SUCCESS);
    EXPECT_EQ(path, wfile);
  }
  // Resident and empty data have no clusters.
  for (const wchar_t* name : {L"\\small.txt", L"\\EMPTY"}) {
    pd::volume_file f;
    ASSERT_EQ(v->find(name, f), platform::ERROR_SUCCESS);
    std::vector<std::uint8_t> buf(64);
    platform::DWORD returned = 0;
    EXPECT_EQ(v->get_retrieval_pointers(f.id, 0, buf.data(), 64, &returned), platform::ERROR_HANDLE_EOF) << name;
  }
  // Listings, letter case ignored; climbing out of the volume is refused.
  std::vector<pd::volume_file> files;
  ASSERT_EQ(v->list(L"\\DATA\\deep", files), platform::ERROR_SUCCESS);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, L"blob.bin");
  EXPECT_EQ(files[0].size, 300000u);
  pd::volume_file f;
  EXPECT_EQ(v->find(L"\\Data\\..\\small.txt", f), platform::ERROR_INVALID_NAME);
  EXPECT_EQ(v->find(L"\\nothere", f), platform::ERROR_FILE_NOT_FOUND);
  // A wrong sequence number is another file.
  pd::volume_file small;
  ASSERT_EQ(v->find(L"\\small.txt", small), platform::ERROR_SUCCESS);
  std::wstring ignored;
  EXPECT_EQ(v->find_by_id(small.id ^ (1ull << 50), f, ignored), platform::ERROR_FILE_NOT_FOUND);
}

INSTANTIATE_TEST_SUITE_P(cluster_sizes, ntfs_volume_files, ::testing::Values(512, 4096, 65536));

struct fat_case {
  const char* name;
  const char* mkfs;
  std::uint64_t bytes;
};

class fat_volume_files : public volume_files_test, public ::testing::WithParamInterface<fat_case> {};

TEST_P(fat_volume_files, cluster_map_and_base_match_fsck_and_mshowfat) {
  const auto& c = GetParam();
  // The volume inside an MBR disk, made in place with --offset.
  auto image = images_.path() / "disk.img";
  velmor_test::make_mbr_image(image, c.bytes + 2 * MiB, "label: dos\nstart=2048, type=c\n");
  std::uint64_t sectors = c.bytes / 512;
  run(std::string(c.mkfs) + " --offset=2048 " + quoted(image) + " " + std::to_string(sectors / 2));
  std::string mt = "MTOOLS_SKIP_CHECK=1 mcopy -i " + quoted(image) + "@@1M";
  auto src = images_.path() / "src.bin";
  for (int i = 0; i < 5; ++i) {
    std::ofstream(src, std::ios::binary) << random_bytes(7000 * (i + 1), static_cast<unsigned>(i));
    run(mt + " " + quoted(src) + " ::f" + std::to_string(i) + ".bin");
  }
  run("MTOOLS_SKIP_CHECK=1 mdel -i " + quoted(image) + "@@1M ::f1.bin ::f3.bin");
  velmor_test::add_image_disk(0, image);
  ASSERT_TRUE(pd::add_mount_point(L"F:\\", pd::list_volumes().at(0).name));

  platform::DWORD error = 0;
  auto v = pd::volume_files::open(L"\\\\?\\F:", error);
  ASSERT_TRUE(v) << error;
  EXPECT_EQ(v->file_system(), std::wstring(c.name, c.name + std::strlen(c.name)));

  // fsck.fat's view: the data area's first byte and the cluster count.
  auto part = images_.path() / "part.img";
  run("dd if=" + quoted(image) + " of=" + quoted(part) + " bs=1M skip=1 count=" + std::to_string(c.bytes / MiB) +
      " status=none");
  std::string fsck = run("fsck.fat -n -v " + quoted(part));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(fsck, m, std::regex(R"(Data area starts at byte (\d+))"))) << fsck;
  EXPECT_EQ(static_cast<std::uint64_t>(v->retrieval_pointer_base()) * v->bytes_per_sector(), std::stoull(m[1]));
  ASSERT_TRUE(std::regex_search(fsck, m, std::regex(R"((\d+) data clusters)"))) << fsck;
  EXPECT_EQ(v->cluster_count(), std::stoull(m[1]));
  std::smatch used;
  ASSERT_TRUE(std::regex_search(fsck, used, std::regex(R"((\d+) files, (\d+)/(\d+) clusters)"))) << fsck;

  // Every cluster of every file's chain (mshowfat) is set, and the set bits
  // are exactly as many as fsck.fat counts (the root folder's on FAT32).
  auto bits = read_bitmap(*v);
  std::uint64_t set = 0;
  for (std::uint64_t i = 0; i < v->cluster_count(); ++i) set += (bits[i / 8] >> (i % 8)) & 1;
  EXPECT_EQ(set, std::stoull(used[2]));
  for (int i : {0, 2, 4}) {
    std::string chain = run("MTOOLS_SKIP_CHECK=1 mshowfat -i " + quoted(image) + "@@1M ::f" + std::to_string(i) + ".bin");
    std::regex span(R"(<(\d+)(?:-(\d+))?>)");
    for (std::sregex_iterator it(chain.begin(), chain.end(), span), end; it != end; ++it) {
      std::uint64_t a = std::stoull((*it)[1]), b = (*it)[2].matched ? std::stoull((*it)[2]) : a;
      for (std::uint64_t k = a; k <= b; ++k) ASSERT_TRUE((bits[(k - 2) / 8] >> ((k - 2) % 8)) & 1) << "cluster " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(types, fat_volume_files,
                         ::testing::Values(fat_case{"FAT", "mkfs.vfat -F 12", 4 * MiB},
                                           fat_case{"FAT", "mkfs.vfat -F 16", 32 * MiB},
                                           fat_case{"FAT32", "mkfs.vfat -F 32", 64 * MiB}),
                         [](const auto& info) { return "fat" + std::string(info.param.mkfs).substr(std::strlen("mkfs.vfat -F "), 2); });

TEST_F(volume_files_test, exfat_cluster_heap_and_unknown_bytes) {
  auto volume = images_.path() / "ex.img";
  run("truncate -s 32M " + quoted(volume) + " && mkfs.exfat " + quoted(volume));
  ASSERT_TRUE(pd::add_shadow_copy(1, volume, 0, 32 * MiB));
  platform::DWORD error = 0;
  auto v = pd::volume_files::open(pd::shadow_copy_device(1), error);
  ASSERT_TRUE(v) << error;
  EXPECT_EQ(v->file_system(), L"exFAT");
  // The bitmap, upcase table and root folder take the first clusters.
  auto bits = read_bitmap(*v);
  EXPECT_EQ(bits[0] & 1, 1);

  // Random bytes and an unknown device.
  auto junk = images_.path() / "junk.img";
  std::ofstream(junk, std::ios::binary) << random_bytes(1 << 20, 7);
  ASSERT_TRUE(pd::add_shadow_copy(2, junk, 0, 1 << 20));
  EXPECT_FALSE(pd::volume_files::open(pd::shadow_copy_device(2), error));
  EXPECT_EQ(error, pd::ERROR_UNRECOGNIZED_VOLUME);
  EXPECT_FALSE(pd::volume_files::open(pd::shadow_copy_device(3), error));
  EXPECT_EQ(error, platform::ERROR_FILE_NOT_FOUND);
}

TEST(volume_paths, wildcards_and_device_splitting) {
  EXPECT_TRUE(pd::wildcard_match(L"*{3808876b-c176-4e48-b7ae-04046e6cc752}",
                                 L"{AB}{3808876B-C176-4E48-B7AE-04046E6CC752}"));
  EXPECT_FALSE(pd::wildcard_match(L"*{3808876b-c176-4e48-b7ae-04046e6cc752}", L"{3808876b}.x"));
  EXPECT_TRUE(pd::wildcard_match(L"a?c*", L"ABCdef"));
  std::wstring device, rest;
  ASSERT_TRUE(pd::split_volume_path(L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy12\\a\\b", device, rest));
  EXPECT_EQ(device, L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy12");
  EXPECT_EQ(rest, L"\\a\\b");
  ASSERT_TRUE(pd::split_volume_path(L"\\\\?\\Volume{0a-1}\\", device, rest));
  EXPECT_EQ(rest, L"\\");
  ASSERT_TRUE(pd::split_volume_path(L"C:\\x", device, rest));
  EXPECT_EQ(device, L"C:");
}

}  // namespace

namespace {

TEST_F(volume_files_test, ntfs_writers_take_turns_across_processes_and_frozen_volumes_refuse) {
  auto image = images_.path() / "disk.img";
  velmor_test::make_mbr_image(image, 48 * MiB, "label: dos\nstart=2048, type=7\n");
  velmor_test::format_range(image, MiB, 47 * MiB, "mkntfs -q -F -Q {}");
  velmor_test::add_image_disk(0, image);
  const std::wstring volume = pd::list_volumes().at(0).name;
  platform::DWORD error = 0;
  {
    auto v = pd::volume_files::open_for_writing(volume, error);
    ASSERT_TRUE(v) << error;
    ASSERT_EQ(v->create_folder(L"\\System Volume Information"), platform::ERROR_SUCCESS);
    EXPECT_EQ(v->create_folder(L"\\System Volume Information"), platform::ERROR_ALREADY_EXISTS);
    EXPECT_EQ(v->write_file(L"\\nowhere\\x", "x"), platform::ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(v->write_file(L"\\System Volume Information\\..", "x"), platform::ERROR_INVALID_NAME);
  }
  // Two processes write twenty files each through the lock.
  std::vector<pid_t> children;
  for (int w = 0; w < 2; ++w) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < 20; ++i) {
        platform::DWORD e = 0;
        auto v = pd::volume_files::open_for_writing(volume, e);
        std::wstring name = L"\\System Volume Information\\map" + std::to_wstring(w) + L"_" + std::to_wstring(i);
        if (!v || v->write_file(name, std::string(5000 + i, static_cast<char>('a' + w))) != platform::ERROR_SUCCESS)
          ++failures;
      }
      ::_exit(failures);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Read back from this process, then by the ntfs-3g tools.
  auto v = pd::volume_files::open(volume, error);
  ASSERT_TRUE(v);
  std::vector<pd::volume_file> files;
  ASSERT_EQ(v->list(L"\\System Volume Information", files), platform::ERROR_SUCCESS);
  EXPECT_EQ(files.size(), 40u);
  std::string bytes;
  ASSERT_EQ(v->read_file(L"\\SYSTEM VOLUME INFORMATION\\map1_7", bytes), platform::ERROR_SUCCESS);
  EXPECT_EQ(bytes, std::string(5007, 'b'));
  EXPECT_EQ(v->read_file(L"\\System Volume Information\\map1_7", bytes, 10), platform::ERROR_FILE_TOO_LARGE);
  EXPECT_EQ(v->write_file(L"\\x", "x"), platform::ERROR_WRITE_PROTECT);
  v.reset();
  auto part = images_.path() / "part.img";
  run("dd if=" + quoted(image) + " of=" + quoted(part) + " bs=1M skip=1 status=none && ntfsfix -n " + quoted(part));
  EXPECT_EQ(run("ntfscat " + quoted(part) + " '/System Volume Information/map0_19'"), std::string(5019, 'a'));

  // Frozen clones and read-only disks are not written.
  ASSERT_TRUE(pd::add_shadow_copy(3, part, 0, 47 * MiB));
  EXPECT_FALSE(pd::volume_files::open_for_writing(pd::shadow_copy_device(3), error));
  EXPECT_EQ(error, platform::ERROR_WRITE_PROTECT);
  ASSERT_TRUE(pd::set_disk_attributes(0, false, true));
  EXPECT_FALSE(pd::volume_files::open_for_writing(volume, error));
  EXPECT_EQ(error, platform::ERROR_WRITE_PROTECT);
}

}  // namespace

namespace {

TEST_F(volume_files_test, copies_of_the_shadow_copy_service_are_read_as_their_devices) {
  auto image = images_.path() / "disk.img";
  velmor_test::make_mbr_image(image, 24 * MiB, "label: dos\nstart=2048, type=7\n");
  velmor_test::format_range(image, MiB, 23 * MiB, "mkntfs -q -F -Q {}");
  velmor_test::add_image_disk(0, image);
  const std::wstring volume = pd::list_volumes().at(0).name;
  platform::vss::snapshot_set set;
  std::string id;
  ASSERT_EQ(set.add(volume, id), platform::vss::S_OK);
  std::vector<platform::vss::snapshot_properties> taken;
  ASSERT_EQ(set.take(taken), platform::vss::S_OK);
  ASSERT_EQ(taken.size(), 1u);
  // Written after the snapshot: the copy keeps the bytes of before.
  {
    platform::DWORD error = 0;
    auto w = pd::volume_files::open_for_writing(volume, error);
    ASSERT_TRUE(w) << error;
    ASSERT_EQ(w->write_file(L"\\later.bin", std::string(300000, 'x')), platform::ERROR_SUCCESS);
  }
  platform::DWORD error = 0;
  auto frozen = pd::volume_files::open(taken[0].device_object + L"\\", error);
  ASSERT_TRUE(frozen) << error;
  pd::volume_file f;
  EXPECT_EQ(frozen->find(L"\\later.bin", f), platform::ERROR_FILE_NOT_FOUND);
  auto live = pd::volume_files::open(volume, error);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->find(L"\\later.bin", f), platform::ERROR_SUCCESS);
  EXPECT_EQ(frozen->cluster_count(), live->cluster_count());
}

}  // namespace

namespace {

// The changes of changes_killed_before_any_write_leave_each_one_made_or_not,
// run in a process of their own (the kill switch is read at its start): a
// file replaced as the file layer replaces one (written beside, renamed
// over), a folder made, a file written in it, and a file removed.
const std::string changed_volume_file = "CHANGED_VOLUME", changed_machine = "CHANGED_VOLUME_MACHINE";
const std::string old_bytes = std::string(70000, 'o'), new_bytes = std::string(150000, 'n') + "end";

TEST(volume_file_changes, DISABLED_made_one_after_the_other) {
  const char* volume = std::getenv(changed_volume_file.c_str());
  const char* machine = std::getenv(changed_machine.c_str());
  ASSERT_TRUE(volume && machine);
  platform::set_machine_root(machine);
  const std::wstring root = platform::utf8_to_wide(volume);
  ASSERT_EQ(platform::files::replace_file(root + L"\\a\\file", new_bytes), platform::ERROR_SUCCESS);
  ASSERT_EQ(platform::files::create_folder(root + L"\\b"), platform::ERROR_SUCCESS);
  ASSERT_EQ(platform::files::replace_file(root + L"\\b\\made", "made"), platform::ERROR_SUCCESS);
  ASSERT_EQ(platform::files::remove_tree(root + L"\\a\\gone"), platform::ERROR_SUCCESS);
}

// Killed (-9) before each write it makes to the disk, the changes above
// leave the volume as it was after some of them and before the rest:
// every file old or new, never torn, the names of that state and no other,
// and the file system's own checker finds it sound. A second process reads
// that state before any writer has come (on a disk that takes no writes:
// the journal of a writer killed as it copied, read through, the image
// untouched), and again once the disk takes writes (the next to reach the
// volume puts that state on the disk itself). On NTFS a file is replaced
// through a temporary beside it (a state of its own), on FAT through a new
// chain.
struct volume_kind {
  const char* name;
  const char* format;  // makes the file system on the range given as {}
  const char* check;   // checks the volume's bytes in the file given as {}
  bool temporaries;
};
class volume_changes : public volume_files_test, public ::testing::WithParamInterface<volume_kind> {};

TEST_P(volume_changes, changes_killed_before_any_write_leave_each_one_made_or_not) {
  const volume_kind kind = GetParam();
  auto image = images_.path() / "disk.img";
  velmor_test::make_mbr_image(image, 40 * MiB, "label: dos\nstart=2048, type=7\n");
  velmor_test::format_range(image, MiB, 39 * MiB, kind.format);
  velmor_test::add_image_disk(0, image);
  const std::wstring volume = pd::list_volumes().at(0).name;
  ASSERT_EQ(platform::files::create_folder(volume + L"\\a"), platform::ERROR_SUCCESS);
  ASSERT_EQ(platform::files::replace_file(volume + L"\\a\\file", old_bytes), platform::ERROR_SUCCESS);
  ASSERT_EQ(platform::files::replace_file(volume + L"\\a\\gone", "gone"), platform::ERROR_SUCCESS);
  const auto start = images_.path() / "start.img";
  std::filesystem::copy_file(image, start);
  const auto counter = images_.path() / "counter";
  auto change = [&](long kill_before) {
    std::filesystem::remove(counter);
    return velmor_test::run_own_test("volume_file_changes.DISABLED_made_one_after_the_other", images_.path() / "out.txt",
                                     root_.path(),
                                     {{changed_volume_file, platform::wide_to_utf8(volume)},
                                      {changed_machine, root_.path().string()},
                                      // what a killed child leaves in its temporary folder stays here
                                      {"TMPDIR", images_.path().string()},
                                      {"VELMOR_KILL_WRITES_TO", image.string()},
                                      {"VELMOR_KILL_WRITE_COUNTER", counter.string()},
                                      {"VELMOR_KILL_BEFORE_WRITE", std::to_string(kill_before)}});
  };
  ASSERT_EQ(change(0), 0) << velmor_test::read_file(images_.path() / "out.txt");
  const long writes = static_cast<long>(std::filesystem::file_size(counter) / platform::kill_switch::record_bytes);
  ASSERT_GT(writes, 8);
  // The names of the volume in each state, as the changes make them, and
  // the state from which on \a\file holds the new bytes.
  std::vector<std::set<std::wstring>> states{
      {L"\\a", L"\\a\\file", L"\\a\\gone"},
      {L"\\a", L"\\a\\file", L"\\a\\gone", L"\\a\\file.tmp"},
      {L"\\a", L"\\a\\file", L"\\a\\gone"},
      {L"\\a", L"\\a\\file", L"\\a\\gone", L"\\b"},
      {L"\\a", L"\\a\\file", L"\\a\\gone", L"\\b", L"\\b\\made.tmp"},
      {L"\\a", L"\\a\\file", L"\\a\\gone", L"\\b", L"\\b\\made"},
      {L"\\a", L"\\a\\file", L"\\b", L"\\b\\made"},
  };
  std::size_t replaced = 2;
  if (!kind.temporaries) {
    states.erase(states.begin() + 4);
    states.erase(states.begin() + 1);
    replaced = 1;
  }
  // Which state a process sees through the file layer, -1 for none.
  auto state_seen = [&](std::string& why) {
    std::set<std::wstring> seen;
    std::function<void(const std::wstring&)> walk = [&](const std::wstring& folder) {
      std::vector<platform::files::file_status> entries;
      platform::files::list(volume + folder, entries);
      for (const auto& e : entries) {
        const std::wstring path = (folder == L"\\" ? L"" : folder) + L"\\" + e.name;
        // Temporaries carry their writer's process and count.
        const auto dot = path.find(L'.');
        seen.insert(dot == std::wstring::npos ? path : path.substr(0, dot) + L".tmp");
        if (e.attributes & pd::FILE_ATTRIBUTE_DIRECTORY) walk(path);
      }
    };
    walk(L"\\");
    seen.erase(L"\\System Volume Information");
    std::string file;
    if (platform::files::read_file(volume + L"\\a\\file", file) != platform::ERROR_SUCCESS ||
        (file != old_bytes && file != new_bytes)) {
      why = "\\a\\file is torn (" + std::to_string(file.size()) + " bytes)";
      return -1;
    }
    for (std::size_t s = 0; s < states.size(); ++s)
      if (seen == states[s] && (file == new_bytes) == (s >= replaced)) return static_cast<int>(s);
    why = "the names of no state:";
    for (const auto& n : seen) why += " " + platform::wide_to_utf8(n);
    return -1;
  };
  int temporaries_left = 0;
  // A closed journal of a killed writer, kept for the check below.
  const auto journals = pd::disk_table_folder() / "journals", kept = images_.path() / "kept.journal";
  auto closed_journal = [&]() -> std::filesystem::path {
    if (!std::filesystem::exists(journals)) return {};
    for (const auto& e : std::filesystem::directory_iterator(journals))
      if (velmor_test::read_file(e.path()).find("DONE") != std::string::npos) return e.path();
    return {};
  };
  std::filesystem::path journal_left;
  for (long n = 1; n <= writes; ++n) {
    SCOPED_TRACE("killed before write " + std::to_string(n));
    std::filesystem::copy_file(start, image, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove_all(journals);
    ASSERT_EQ(change(n), 128 + SIGKILL) << velmor_test::read_file(images_.path() / "out.txt");
    if (journal_left.empty() && !(journal_left = closed_journal()).empty())
      std::filesystem::copy_file(journal_left, kept, std::filesystem::copy_options::overwrite_existing);
    const std::string untouched = velmor_test::sha256_of(image);
    std::string why;
    ASSERT_TRUE(pd::set_disk_attributes(0, false, true));
    const int before = state_seen(why);
    EXPECT_GE(before, 0) << "read before any writer: " << why;
    EXPECT_EQ(velmor_test::sha256_of(image), untouched) << "a reader wrote";
    ASSERT_TRUE(pd::set_disk_attributes(0, false, false));
    EXPECT_EQ(state_seen(why), before) << why;
    const auto part = images_.path() / "part.img";
    std::string check = kind.check, out;
    check.replace(check.find("{}"), 2, quoted(part));
    EXPECT_EQ(sh("dd if=" + quoted(image) + " of=" + quoted(part) + " bs=1M skip=1 status=none && " + check, &out), 0)
        << out;
    EXPECT_EQ(out.find("does not match"), std::string::npos) << out;
    if (kind.temporaries && (before == 1 || before == 4)) {
      // The next replace of that file removes the temporary the killed
      // writer left beside it.
      ++temporaries_left;
      const std::wstring folder = before == 1 ? L"\\a" : L"\\b";
      const std::wstring file = folder + (before == 1 ? L"\\file" : L"\\made");
      ASSERT_EQ(platform::files::replace_file(volume + file, "again"), platform::ERROR_SUCCESS);
      std::vector<platform::files::file_status> entries;
      ASSERT_EQ(platform::files::list(volume + folder, entries), platform::ERROR_SUCCESS);
      for (const auto& e : entries)
        EXPECT_EQ(e.name.find(L".tmp"), std::wstring::npos) << "left: " << platform::wide_to_utf8(e.name);
    }
  }
  if (kind.temporaries) {
    EXPECT_GT(temporaries_left, 0) << "no kill left a temporary";
  }
  // The journal belongs to the disk file it was written for: a file made
  // later under that name (a new copy of the start) never takes it, read or
  // written.
  if (kind.temporaries) {
    ASSERT_FALSE(journal_left.empty()) << "no kill left a closed journal";
  }
  if (!journal_left.empty()) {
    SCOPED_TRACE("a new disk file under the name of one with a closed journal");
    std::filesystem::remove(image);
    std::filesystem::copy_file(start, image);
    std::filesystem::copy_file(kept, journal_left, std::filesystem::copy_options::overwrite_existing);
    const std::string fresh = velmor_test::sha256_of(image);
    std::string why;
    ASSERT_TRUE(pd::set_disk_attributes(0, false, true));
    EXPECT_EQ(state_seen(why), 0) << why;
    ASSERT_TRUE(pd::set_disk_attributes(0, false, false));
    EXPECT_EQ(state_seen(why), 0) << why;
    EXPECT_EQ(velmor_test::sha256_of(image), fresh) << "the old journal was put on the new file";
  }
}

INSTANTIATE_TEST_SUITE_P(kinds, volume_changes,
                         ::testing::Values(volume_kind{"ntfs", "mkntfs -q -F -Q {}", "ntfsfix -n {}", true},
                                           volume_kind{"fat32", "mkfs.fat -F 32 -S 512 -s 1 {}",
                                                       "fsck.fat -n {}", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The second process of a_journal_damaged_after_its_copy_began_leaves_the_volume_refused:
// what a reader, a reader without the lock and a writer of the volume get,
// and the refusal's reason, one line each.
TEST(volume_journal_second_process, DISABLED_reaches_the_volume) {
  const char* volume = std::getenv(changed_volume_file.c_str());
  const char* machine = std::getenv(changed_machine.c_str());
  ASSERT_TRUE(volume && machine);
  platform::set_machine_root(machine);
  const std::wstring root = platform::utf8_to_wide(volume);
  std::vector<platform::files::file_status> entries;
  std::printf("reader %u\n", static_cast<unsigned>(platform::files::list(root + L"\\a", entries)));
  platform::DWORD e = 0;
  std::printf("unlocked reader %u\n", pd::volume_files::open(root, e) ? 0u : static_cast<unsigned>(e));
  std::printf("writer %u\n", pd::volume_files::open_for_writing(root, e) ? 0u : static_cast<unsigned>(e));
  std::printf("refusal %s\n", pd::volume_refusal(root + L"\\").c_str());
}

// The journal and its copy mark as an earlier build left them: the header
// and record heads without their own sums, no mark.
void to_earlier_layout(const std::filesystem::path& journal) {
  std::string j = velmor_test::read_file(journal);
  auto le = [&](std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(j[at + i]);
    return v;
  };
  auto put = [&](std::size_t at, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) j[at + i] = static_cast<char>(v >> (8 * i));
  };
  j.replace(0, 8, "VJOURNAL");
  put(44, 0, 4);
  std::size_t at = 48;
  std::uint32_t heads = 0;
  while (j.compare(at, 4, "DONE") != 0) {
    put(at + 20, 0, 4);
    heads = pd::crc32(j.data() + at, 24, heads);
    at += 24 + le(at + 4, 4);
  }
  put(at + 16, heads, 4);
  put(at + 20, 0, 4);
  velmor_test::write_file(journal, j);
  std::filesystem::remove(journal.string() + ".copying");
}

// A change killed (-9) while its closed journal was being copied onto the
// volume, the journal then damaged as a failing disk or a person may damage
// it: a second process finds the volume refused to readers and writers,
// with a reason that names the journal and what of it is damaged, and the
// volume keeps the bytes the kill left. Whole, or in the earlier layout,
// the journal is copied by the second process (again after that one is
// killed before any of its writes), and the volume ends sound.
struct journal_damage {
  const char* name;
  std::function<void(const std::filesystem::path& journal)> damage;
  const char* named;  // what the reason names; nullptr: the journal is copied
};

void flip(const std::filesystem::path& file, std::uint64_t at) {
  std::string bytes = velmor_test::read_file(file);
  ASSERT_LT(at, bytes.size());
  bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
  velmor_test::write_file(file, bytes);
}

TEST_F(volume_files_test, a_journal_damaged_after_its_copy_began_leaves_the_volume_refused) {
  namespace fs = std::filesystem;
  auto image = images_.path() / "disk.img";
  velmor_test::make_mbr_image(image, 40 * MiB, "label: dos\nstart=2048, type=7\n");
  velmor_test::format_range(image, MiB, 39 * MiB, "mkntfs -q -F -Q {}");
  velmor_test::add_image_disk(0, image);
  const std::wstring volume = pd::list_volumes().at(0).name;
  ASSERT_EQ(platform::files::create_folder(volume + L"\\a"), platform::ERROR_SUCCESS);
  ASSERT_EQ(platform::files::replace_file(volume + L"\\a\\file", old_bytes), platform::ERROR_SUCCESS);
  ASSERT_EQ(platform::files::replace_file(volume + L"\\a\\gone", "gone"), platform::ERROR_SUCCESS);
  const auto start = images_.path() / "start.img", counter = images_.path() / "counter";
  fs::copy_file(image, start);
  const environment changes{{changed_volume_file, platform::wide_to_utf8(volume)},
                            {changed_machine, root_.path().string()},
                            {"TMPDIR", images_.path().string()}};
  // Run with the kill switch on the disk file: killed before write n (0:
  // counted only).
  auto run_killed = [&](const std::string& test, long n, const std::string& output) {
    fs::remove(counter);
    environment env = changes;
    env.insert(env.end(), {{"VELMOR_KILL_WRITES_TO", image.string()},
                           {"VELMOR_KILL_WRITE_COUNTER", counter.string()},
                           {"VELMOR_KILL_BEFORE_WRITE", std::to_string(n)}});
    return velmor_test::run_own_test(test, images_.path() / output, root_.path(), env);
  };
  const std::string change = "volume_file_changes.DISABLED_made_one_after_the_other";
  const std::string second = "volume_journal_second_process.DISABLED_reaches_the_volume";
  ASSERT_EQ(run_killed(change, 0, "whole.txt"), 0) << velmor_test::read_file(images_.path() / "whole.txt");
  // The longest copy of a journal onto the volume: the writes to the disk
  // itself between two of the journal's; the kill comes halfway through it.
  const std::string counted = velmor_test::read_file(counter);
  std::vector<bool> to_volume;
  for (std::size_t at = 0; at + pk::record_bytes <= counted.size(); at += pk::record_bytes)
    to_volume.push_back(counted.substr(at, pk::record_bytes).find("(journal)") == std::string::npos);
  std::size_t best = 0, best_length = 0;
  for (std::size_t i = 0; i < to_volume.size();) {
    std::size_t j = i;
    while (j < to_volume.size() && to_volume[j]) ++j;
    if (j - i > best_length) best = i, best_length = j - i;
    i = j + 1;
  }
  ASSERT_GE(best_length, 2u) << counted;
  const long kill_at = static_cast<long>(best + best_length / 2) + 1;

  const fs::path journals = pd::disk_table_folder() / "journals";
  auto only_journal = [&]() -> fs::path {
    fs::path found;
    if (fs::exists(journals))
      for (const auto& e : fs::directory_iterator(journals))
        if (e.path().extension() == ".journal") found = e.path();
    return found;
  };
  auto volume_check = [&](std::string& out) {
    const auto part = images_.path() / "part.img";
    const int code = sh("dd if=" + quoted(image) + " of=" + quoted(part) + " bs=1M skip=1 status=none && ntfsfix -n " +
                            quoted(part) + " && ntfsls -R " + quoted(part),
                        &out);
    return code == 0 && out.find("does not match") == std::string::npos;
  };

  const std::vector<journal_damage> table{
      {"whole", [](const fs::path&) {}, nullptr},
      {"in the earlier layout", to_earlier_layout, nullptr},
      {"cut by one byte", [](const fs::path& j) { fs::resize_file(j, fs::file_size(j) - 1); },
       "bytes are left): it ends inside its closing record"},
      {"cut to half", [](const fs::path& j) { fs::resize_file(j, fs::file_size(j) / 2); }, "cut short"},
      {"a byte of a record flipped", [](const fs::path& j) { flip(j, 48 + 24); }, "record 1 (at byte 48) fails"},
      {"a byte of the closing record flipped", [](const fs::path& j) { flip(j, fs::file_size(j) - 14); },
       "closing record fails"},
      {"a byte of the header flipped", [](const fs::path& j) { flip(j, 20); }, "header fails"},
      {"gone, its mark left", [](const fs::path& j) { fs::remove(j); }, "it is gone"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    fs::copy_file(start, image, fs::copy_options::overwrite_existing);
    fs::remove_all(journals);
    ASSERT_EQ(run_killed(change, kill_at, "killed.txt"), 128 + SIGKILL)
        << velmor_test::read_file(images_.path() / "killed.txt");
    const fs::path journal = only_journal();
    ASSERT_FALSE(journal.empty()) << "the kill left no journal";
    const fs::path mark = journal.string() + ".copying";
    EXPECT_TRUE(fs::exists(mark)) << "the kill came before the copy began";
    row.damage(journal);
    const std::string torn = velmor_test::sha256_of(image);
    const std::string left = fs::exists(journal) ? velmor_test::sha256_of(journal) : "";
    fs::remove(images_.path() / "second.txt");
    const int second_exit = velmor_test::run_own_test(second, images_.path() / "second.txt", root_.path(), changes);
    const std::string seen = velmor_test::read_file(images_.path() / "second.txt");
    EXPECT_EQ(second_exit, 0) << seen;
    std::string out;
    if (!row.named) {
      EXPECT_NE(seen.find("reader 0\nunlocked reader 0\nwriter 0\nrefusal \n"), std::string::npos) << seen;
      EXPECT_TRUE(volume_check(out)) << out;
      EXPECT_TRUE(only_journal().empty() && !fs::exists(mark)) << "the copied journal is left";
      continue;
    }
    // Refused to each, the reason naming the journal and the damage.
    const std::string refused = std::to_string(pd::ERROR_DISK_CORRUPT);
    EXPECT_NE(seen.find("reader " + refused + "\nunlocked reader " + refused + "\nwriter " + refused + "\n"),
              std::string::npos)
        << seen;
    const auto reason = seen.find("refusal ");
    ASSERT_NE(reason, std::string::npos) << seen;
    const std::string why = seen.substr(reason);
    EXPECT_NE(why.find("\"" + journal.string() + "\""), std::string::npos) << why;
    EXPECT_NE(why.find(row.named), std::string::npos) << why;
    // Nothing was written to the volume, and the journal and its mark stay
    // for a person to look at.
    EXPECT_EQ(velmor_test::sha256_of(image), torn) << "the refused volume was written";
    EXPECT_EQ(fs::exists(journal) ? velmor_test::sha256_of(journal) : "", left);
    EXPECT_TRUE(fs::exists(mark));
  }

  // The copy made again by a second process killed before each of its own
  // writes, then by a third: the volume ends sound, the journal gone.
  fs::copy_file(start, image, fs::copy_options::overwrite_existing);
  fs::remove_all(journals);
  ASSERT_EQ(run_killed(change, kill_at, "killed.txt"), 128 + SIGKILL);
  const fs::path kept = images_.path() / "kept";
  fs::remove_all(kept);
  fs::copy(journals, kept);
  const auto torn_image = images_.path() / "torn.img";
  fs::copy_file(image, torn_image, fs::copy_options::overwrite_existing);
  ASSERT_EQ(run_killed(second, 0, "second.txt"), 0);
  const long recovery_writes = static_cast<long>(fs::file_size(counter) / pk::record_bytes);
  ASSERT_GE(recovery_writes, 3) << "the mark, the copy and the removal are counted";
  for (long n = 1; n <= recovery_writes; ++n) {
    SCOPED_TRACE("the second process killed before its write " + std::to_string(n));
    fs::copy_file(torn_image, image, fs::copy_options::overwrite_existing);
    fs::remove_all(journals);
    fs::copy(kept, journals);
    EXPECT_EQ(run_killed(second, n, "second.txt"), 128 + SIGKILL);
    fs::remove(images_.path() / "third.txt");
    EXPECT_EQ(velmor_test::run_own_test(second, images_.path() / "third.txt", root_.path(), changes), 0);
    const std::string seen = velmor_test::read_file(images_.path() / "third.txt");
    EXPECT_NE(seen.find("reader 0\nunlocked reader 0\nwriter 0\nrefusal \n"), std::string::npos) << seen;
    std::string out;
    EXPECT_TRUE(volume_check(out)) << out;
    EXPECT_TRUE(only_journal().empty());
  }
}

}  // namespace
