// Files on FAT12, FAT16 and FAT32 volumes of the disk table, written by the
// file layer from the volume's own bytes and read back by mtools and
// checked by fsck.fat: long names, growing folders, replacing, renaming and
// removing, attributes; a writer killed at any instant; two writing
// processes; volumes whose tables lie.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <set>

#include "disk_images.hpp"
#include "platform/disks/device_io.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/files/fat_volume.hpp"
#include "platform/files/file_attributes.hpp"
#include "platform/files/file_layer.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"
#include "test_support.hpp"

using namespace platform;
using namespace velmor_test;
namespace fs = std::filesystem;

namespace {

// Also the block size of the dd call in fsck, so offsets and lengths given to it are whole MiB.
constexpr std::uint64_t MiB = 1ull << 20;
// Where the volume begins on the disk: 2048 sectors of 512 bytes, the start= value make_volume
// puts in the partition table. The mtools offset, the skip=1 of dd and the raw reads and writes of
// the last test all rest on this same place.
constexpr std::uint64_t part_offset = MiB;

// Gives each test disks of its own under one temporary folder. Tests write through the file layer
// by the letter F:, then look at the same image from outside: mtools reads the volume in place at
// its offset, fsck.fat reads a copy of it. make_volume comes first, since image_ and length_ tell
// the other helpers where to look.
class fat_files : public ::testing::Test {
 protected:
  // The machine root is state of the whole process, so TearDown empties it again before root_ goes
  // with the fixture.
  void SetUp() override { set_machine_root(root_.path() / "machine"); }
  void TearDown() override { set_machine_root({}); }

  // A disk with one FAT volume of the type, made by mkfs.fat, lettered F:.
  void make_volume(int bits, std::uint64_t length, const std::string& extra = "") {
    // Each volume on a machine and an image of its own.
    set_machine_root(root_.path() / ("machine" + std::to_string(++made_)));
    image_ = root_ / ("disk" + std::to_string(made_) + ".img");
    // Kept for fsck, which copies just this many bytes of the image.
    length_ = length;
    // The image is 2 MiB longer than the volume: one MiB before it for the partition table, one
    // left behind it. A volume of 4 MiB gets size=8192 sectors.
    make_mbr_image(image_, length + 2 * MiB, "label: dos\nstart=2048, size=" + std::to_string(length / 512) + ", type=c\n");
    format_range(image_, part_offset, length, "mkfs.fat -F " + std::to_string(bits) + " " + extra + " {}");
    add_image_disk(0, image_);
    // The new machine has the one disk with the one partition, so the first volume listed is the
    // one just formatted.
    ASSERT_TRUE(disks::SetVolumeMountPointW(L"F:\\", disks::list_volumes().at(0).name));
  }
  // The image name with "@@" and a byte offset makes mtools read the volume inside the disk. No
  // configuration of the user's is to take part, and the UTF-8 locale is needed for the names
  // beyond ASCII.
  std::string mtools(const std::string& tool, const std::string& args, int* status = nullptr) {
    std::string out;
    int st = sh("MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null LC_ALL=C.UTF-8 " + tool + " -i " +
                    quoted(fs::path(image_.string() + "@@" + std::to_string(part_offset))) + " " + args, &out);
    if (status) *status = st;
    return out;
  }
  // A failed read gives "<missing>", which keeps a file that is not there apart from an empty one,
  // whose content is "". The path stands in single quotes, so it may hold spaces but no
  // apostrophe.
  std::string mtype(const std::string& path) {
    int st = 0;
    std::string out = mtools("mtype", "'::" + path + "' 2>/dev/null", &st);
    return st == 0 ? out : "<missing>";
  }
  // fsck.fat -n over the volume's bytes: its exit status and report.
  int fsck(std::string& report) {
    // fsck.fat takes a volume, not a disk, so the partition is copied out first. The count is in
    // whole MiB: a length_ that is no multiple of one would be cut short.
    fs::path part = root_ / "check.part";
    EXPECT_EQ(sh("dd if=" + quoted(image_) + " of=" + quoted(part) + " bs=1M skip=1 count=" +
                     std::to_string(length_ / MiB) + " conv=sparse status=none"),
              0);
    int st = sh("fsck.fat -n " + quoted(part), &report);
    fs::remove(part);
    return st;
  }
  // For volumes that should have no damage at all, lost clusters included. The test of killed
  // writers asks for less and reads the report itself.
  void sound() {
    std::string report;
    EXPECT_EQ(fsck(report), 0) << report;
    EXPECT_EQ(report.find("wrong"), std::string::npos) << report;  // FAT32's free-cluster summary
  }

  // Declared before image_, whose initializer uses it.
  temp_dir root_{"fat"};
  fs::path image_ = root_ / "disk.img";
  std::uint64_t length_ = 0;
  // Counts the volumes made, so that a test making several, one for each FAT type, never meets the
  // machine folder or image of an earlier one.
  int made_ = 0;
};

// The same size and seed give the same bytes in any process, so a reader can work out what a
// writer wrote without being told.
std::string pattern(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  std::mt19937 r(seed);
  for (auto& c : s) c = static_cast<char>(r());
  return s;
}

TEST_F(fat_files, files_written_here_are_what_mtools_and_fsck_find_on_each_fat_type) {
  // The cluster count decides the FAT type: below 4085 it is FAT12, below 65525 FAT16, from there
  // on FAT32. 4 MiB at two sectors a cluster gives under 4096 before the tables are taken off, 24
  // MiB at one sector about 49000, 40 MiB about 80000.
  struct row {
    int bits;
    std::uint64_t length;
    const char* extra;
  } rows[] = {{12, 4 * MiB, "-s 2"}, {16, 24 * MiB, "-s 1"}, {32, 40 * MiB, "-s 1"}};
  for (const auto& r : rows) {
    SCOPED_TRACE("FAT" + std::to_string(r.bits));
    make_volume(r.bits, r.length, r.extra);
    ASSERT_EQ(sh("printf 'old store' > " + quoted(root_ / "BCD")), 0);
    mtools("mmd", "::/EFI ::/EFI/Microsoft ::/EFI/Microsoft/Boot ::/Tools ::/Tools/Inner");
    mtools("mcopy", quoted(root_ / "BCD") + " ::/EFI/Microsoft/Boot/BCD");
    // This copy is later replaced by a rename over it, and then moves with its folder.
    mtools("mcopy", quoted(root_ / "BCD") + " ::/Tools/Inner/keep.txt");

    // Read by any case of its name; replaced larger, smaller and empty.
    std::string bytes;
    EXPECT_EQ(files::read_file(L"F:\\efi\\MICROSOFT\\boot\\bcd", bytes), 0u);
    EXPECT_EQ(bytes, "old store");
    // With clusters of 512 bytes these take 137, 3, 0 and 18 clusters, so the chain is made long,
    // cut, given up altogether and begun anew.
    for (std::size_t size : {std::size_t{70000}, std::size_t{1500}, std::size_t{0}, std::size_t{9000}}) {
      std::string data = pattern(size, static_cast<unsigned>(size));
      ASSERT_EQ(files::replace_file(L"F:\\EFI\\Microsoft\\Boot\\BCD", data), 0u) << size;
      EXPECT_EQ(mtype("/EFI/Microsoft/Boot/BCD"), data) << size;
    }
    // New names as written: long, lower-case 8.3, mixed case, beyond ASCII;
    // a folder grown past its first cluster.
    const std::vector<std::wstring> names = {L"A long file name with spaces.txt", L"bootmgr.efi", L"MiXed.Txt",
                                             L"\u00fcber-\u540d\u524d.dat", L"BOOTX64.EFI"};
    for (std::size_t i = 0; i < names.size(); ++i)
      ASSERT_EQ(files::replace_file(L"F:\\EFI\\" + names[i], "file " + std::to_string(i)), 0u) << i;
    // A long name takes one 32-byte slot for each 13 characters and one for the short name. Ten
    // names of 26 characters take 3 slots, thirty of 27 take 4: 4800 bytes in all, several
    // clusters at either cluster size used here.
    for (int i = 0; i < 40; ++i)
      ASSERT_EQ(files::replace_file(L"F:\\EFI\\Microsoft\\entry number " + std::to_wstring(i) + L" of many.log",
                                    std::to_string(i)),
                0u);
    std::string listing = mtools("mdir", "-a -b ::/EFI/");
    for (std::size_t i = 0; i < names.size(); ++i) {
      // The newline ends the name in the listing, so a longer name that merely begins the same
      // does not match.
      EXPECT_NE(listing.find("/EFI/" + wide_to_utf8(names[i]) + "\n"), std::string::npos) << listing;
      EXPECT_EQ(mtype("/EFI/" + wide_to_utf8(names[i])), "file " + std::to_string(i));
    }
    std::vector<files::file_status> entries;
    ASSERT_EQ(files::list(L"F:\\EFI\\Microsoft", entries), 0u);
    EXPECT_EQ(entries.size(), 41u);  // Boot and the 40
    EXPECT_EQ(mtype("/EFI/Microsoft/entry number 39 of many.log"), "39");
    files::file_status st;
    ASSERT_EQ(files::status(L"F:\\EFI\\microsoft\\ENTRY NUMBER 7 OF MANY.LOG", st), 0u);
    // The lookup ignores case, but the status carries the name as it was stored.
    EXPECT_EQ(st.name, L"entry number 7 of many.log");
    EXPECT_EQ(st.size, 1u);
    EXPECT_EQ(files::list(L"F:\\EFI\\bootmgr.efi", entries), static_cast<DWORD>(ERROR_DIRECTORY));
    // 3 when a folder on the way is missing, 2 when only the last name is.
    EXPECT_EQ(files::read_file(L"F:\\EFI\\nowhere\\x", bytes), 3u);
    EXPECT_EQ(files::read_file(L"F:\\EFI\\x", bytes), 2u);
    EXPECT_EQ(files::replace_file(L"F:\\EFI\\bad:name", "x"), static_cast<DWORD>(ERROR_INVALID_NAME));

    // Renames: in a folder, across folders, over a file, a folder with what it holds.
    EXPECT_EQ(files::rename(L"F:\\EFI\\MiXed.Txt", L"F:\\EFI\\mixed.txt"), 0u);
    EXPECT_EQ(files::rename(L"F:\\EFI\\bootmgr.efi", L"F:\\Tools\\moved manager.efi"), 0u);
    // BOOTX64.EFI, names[4], takes the place of the old keep.txt, and the next rename carries it
    // off with its folder. That is why "file 4" is read below from Inner folder/keep.txt.
    EXPECT_EQ(files::rename(L"F:\\EFI\\BOOTX64.EFI", L"F:\\Tools\\Inner\\keep.txt"), 0u);
    EXPECT_EQ(files::rename(L"F:\\Tools\\Inner", L"F:\\EFI\\Microsoft\\Inner folder"), 0u);
    EXPECT_EQ(files::rename(L"F:\\EFI", L"F:\\EFI\\Microsoft\\Inner folder\\EFI"), 5u);  // below itself
    EXPECT_EQ(files::rename(L"F:\\EFI\\mixed.txt", L"F:\\Tools"), 5u);                   // over a folder
    EXPECT_EQ(files::rename(L"F:\\Tools", L"F:\\EFI\\mixed.txt"), 5u);                   // a folder over a file
    EXPECT_EQ(mtype("/EFI/mixed.txt"), "file 2");
    EXPECT_EQ(mtype("/EFI/MiXed.Txt"), "file 2");
    // mtype finds the file by either spelling, so only the listing shows that the rename changed
    // the case.
    EXPECT_NE(mtools("mdir", "-a -b ::/EFI/").find("/EFI/mixed.txt\n"), std::string::npos);
    EXPECT_EQ(mtype("/EFI/bootmgr.efi"), "<missing>");
    EXPECT_EQ(mtype("/Tools/moved manager.efi"), "file 1");
    EXPECT_EQ(mtype("/EFI/Microsoft/Inner folder/keep.txt"), "file 4");
    EXPECT_EQ(mtype("/Tools/Inner/keep.txt"), "<missing>");

    // Attributes as mattrib shows them.
    EXPECT_EQ(files::set_attributes(L"F:\\Tools\\moved manager.efi",
                                    file_attribute::readonly | file_attribute::hidden | file_attribute::system),
              0u);
    std::string flags = mtools("mattrib", "'::/Tools/moved manager.efi'");
    // Only the part before the path is searched, so that no letter of the name passes for a flag.
    flags = flags.substr(0, flags.find("::"));
    EXPECT_NE(flags.find('R'), std::string::npos) << flags;
    EXPECT_NE(flags.find('H'), std::string::npos) << flags;
    EXPECT_NE(flags.find('S'), std::string::npos) << flags;
    DWORD attributes = 0;
    EXPECT_EQ(files::get_attributes(L"F:\\Tools", attributes), 0u);
    EXPECT_EQ(attributes & (file_attribute::directory | file_attribute::readonly), file_attribute::directory);

    // New folders, with the ones above them, in the root and below.
    EXPECT_EQ(files::create_folder(L"F:\\Tools\\New folder\\deeper"), 0u);
    EXPECT_EQ(files::create_folder(L"F:\\Tools\\new FOLDER\\Deeper"), 0u);  // there already
    EXPECT_EQ(files::create_folder(L"F:\\Top level"), 0u);
    // A folder already there is success, as above; a file of that name is not.
    EXPECT_EQ(files::create_folder(L"F:\\EFI\\mixed.txt"), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    ASSERT_EQ(files::replace_file(L"F:\\Tools\\New folder\\deeper\\inside.txt", "made here"), 0u);
    ASSERT_EQ(files::replace_file(L"F:\\Top level\\top.txt", "top"), 0u);
    EXPECT_EQ(mtype("/Tools/New folder/deeper/inside.txt"), "made here");
    EXPECT_EQ(mtype("/Top level/top.txt"), "top");
    EXPECT_NE(mtools("mdir", "-a -b '::/Tools/New folder/'").find("/Tools/New folder/deeper/"), std::string::npos);
    sound();
    EXPECT_EQ(files::remove_tree(L"F:\\Top level"), 0u);

    // A tree goes with everything below it; the space comes back.
    EXPECT_EQ(files::remove_tree(L"F:\\EFI\\Microsoft"), 0u);
    EXPECT_EQ(files::remove_tree(L"F:\\Tools\\moved manager.efi"), 0u);
    // 3 and not 2, because the folders above the file went too.
    EXPECT_EQ(files::status(L"F:\\EFI\\Microsoft\\Boot\\BCD", st), 3u);
    EXPECT_EQ(mtype("/EFI/Microsoft/Boot/BCD"), "<missing>");
    ASSERT_EQ(files::list(L"F:\\", entries), 0u);
    std::set<std::wstring> top;
    for (auto& e : entries) top.insert(e.name);
    EXPECT_EQ(top, (std::set<std::wstring>{L"EFI", L"Tools"}));
    // Clusters the removed trees had kept would show here as space no file holds.
    sound();
  }
}

// Each version of the file is one letter repeated, so a mix of old and new shows as a second
// letter, and a file cut short by its size.
TEST_F(fat_files, a_writer_killed_at_any_instant_leaves_the_old_or_the_new_file) {
  make_volume(32, 64 * MiB, "-s 1");
  const std::wstring file = L"F:\\EFI\\Boot\\BCD";
  mtools("mmd", "::/EFI ::/EFI/Boot");
  const std::size_t size = 6 * MiB;
  ASSERT_EQ(files::replace_file(file, std::string(size, 'a')), 0u);
  // A fixed seed repeats the same delays in each run, though not the exact point of the write they
  // hit.
  std::mt19937 random(99);
  for (int round = 0; round < 5; ++round) {
    ready_pipe started;
    pid_t child = ::fork();
    if (child == 0) {
      started.signal();
      // Ends only by the kill, or with code 3 when a write fails, which the WIFSIGNALED check
      // below reports. The letters run from 'b' to 'u' and round again.
      for (int i = 0;; ++i)
        if (files::replace_file(file, std::string(size, static_cast<char>('b' + i % 20))) != 0) ::_exit(3);
    }
    ASSERT_TRUE(started.wait());
    ::usleep(std::uniform_int_distribution<int>(1000, 300000)(random));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": " << status;
    // What the volume's users see: the layer reads the killed writer's
    // closed journal through, and its next writer puts it on the volume;
    // only then do the volume's own bytes hold the old or the new file.
    std::string through;
    ASSERT_EQ(files::read_file(file, through), 0u) << "round " << round;
    ASSERT_EQ(through.size(), size) << "round " << round;
    EXPECT_EQ(through.find_first_not_of(through[0]), std::string::npos) << "round " << round;
    // The folder exists already; the call is made only to be that next writer, since mtype reads
    // the bytes of the volume and knows nothing of the journal.
    files::create_folder(L"F:\\EFI\\Boot");
    std::string seen = mtype("/EFI/Boot/BCD");
    ASSERT_EQ(seen.size(), size) << "round " << round;
    EXPECT_EQ(seen.find_first_not_of(seen[0]), std::string::npos) << "round " << round;
    // At worst clusters no file holds: no file over free clusters, none shared.
    std::string report;
    // The exit status is passed over, because lost clusters, which are allowed here, would make it
    // nonzero too.
    fsck(report);
    EXPECT_EQ(report.find("free cluster"), std::string::npos) << report;
    EXPECT_EQ(report.find("cross-linked"), std::string::npos) << report;
  }
  // The volume goes on being written.
  ASSERT_EQ(files::replace_file(file, "after"), 0u);
  EXPECT_EQ(mtype("/EFI/Boot/BCD"), "after");
}

TEST_F(fat_files, writers_in_two_processes_take_turns) {
  make_volume(16, 32 * MiB, "-s 1");
  std::vector<pid_t> children;
  for (int who = 0; who < 2; ++who) {
    pid_t child = ::fork();
    if (child == 0) {
      for (int i = 0; i < 30; ++i) {
        // Four names a writer, used in turn, so most writes replace a file. The writers share the
        // root folder and the tables but no name.
        std::wstring name = L"F:\\writer " + std::to_wstring(who) + L" file " + std::to_wstring(i % 4) + L".bin";
        if (files::replace_file(name, pattern(20000 + 997 * i, who * 100 + i)) != 0) ::_exit(1);
        // True for i = 4, 9, 14, 19, 24 and 29. The last two rename onto the .old files that 4 and
        // 9 left, so renames replace files as well.
        if (i % 5 == 4 && files::rename(name, name + L".old") != 0) ::_exit(2);
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  for (int who = 0; who < 2; ++who) {
    // The last write of each name.
    for (int i = 26; i < 30; ++i) {
      // 26, 27 and 28 end as files 2, 3 and 0 under their own names; 29 wrote file 1 and renamed
      // it, so its bytes are in "file 1.bin.old".
      std::string name = "/writer " + std::to_string(who) + " file " + std::to_string(i % 4) + ".bin";
      if (i % 5 == 4) name += ".old";
      EXPECT_EQ(mtype(name), pattern(20000 + 997 * i, who * 100 + i)) << name;
    }
  }
  sound();
}

TEST_F(fat_files, volumes_whose_tables_lie_are_refused_not_followed) {
  make_volume(16, 16 * MiB, "-s 1");
  ASSERT_EQ(files::replace_file(L"F:\\DATA.BIN", pattern(5000, 1)), 0u);
  // The file's entry and first cluster, read from the volume's own layout.
  std::fstream disk(image_, std::ios::in | std::ios::out | std::ios::binary);
  // at and put work on the image itself, past the file layer, with offsets counted from the start
  // of the volume.
  auto at = [&](std::uint64_t offset, std::size_t size) {
    std::string b(size, '\0');
    disk.seekg(static_cast<std::streamoff>(part_offset + offset));
    disk.read(b.data(), static_cast<std::streamsize>(size));
    return b;
  };
  auto put = [&](std::uint64_t offset, const std::string& b) {
    disk.seekp(static_cast<std::streamoff>(part_offset + offset));
    disk.write(b.data(), static_cast<std::streamsize>(b.size()));
    // Without the flush the lie could stay in the stream's buffer and the layer would read the
    // true bytes.
    disk.flush();
  };
  std::string boot = at(0, 512);
  auto u16 = [](const std::string& b, std::size_t o) {
    // Little-endian. The casts keep a byte of 0x80 or more from turning negative and setting the
    // high bits.
    return static_cast<unsigned>(static_cast<unsigned char>(b[o]) | static_cast<unsigned char>(b[o + 1]) << 8);
  };
  const std::uint64_t bps = u16(boot, 11), fat = u16(boot, 14) * bps, fat_bytes = u16(boot, 22) * bps;
  // The root folder of a FAT16 volume follows directly after the last copy of the table.
  const std::uint64_t root = fat + static_cast<unsigned char>(boot[16]) * fat_bytes;
  std::string dir = at(root, 512);
  // The short name as stored: padded to 8 and 3, without the dot. It begins its 32-byte entry, so
  // slot + 26 is the first cluster and slot + 28 the size.
  std::size_t slot = dir.find("DATA    BIN");
  ASSERT_NE(slot, std::string::npos);
  const unsigned first = u16(dir, slot + 26);
  const std::string good_entry = at(fat + 2 * first, 2), good_size = dir.substr(slot + 28, 4);
  auto le16 = [](unsigned v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; };
  // Each lie changes one value. The true file has 5000 bytes in 10 clusters of 512. 0xFFF0 is no
  // end mark but lies far beyond the clusters of a 16 MiB volume, and the false size is
  // 0x00100000, 1 MiB, where the chain holds 5120 bytes.
  struct lie {
    const char* what;
    std::uint64_t offset;
    std::string bytes;
  } lies[] = {
      {"a chain that loops", fat + 2 * first, le16(first)},
      {"a chain that leaves the volume", fat + 2 * first, le16(0xFFF0)},
      {"a chain into a free cluster", fat + 2 * first, le16(0)},
      {"a size the chain does not hold", root + slot + 28, std::string("\x00\x00\x10\x00", 4)},
  };
  for (const auto& l : lies) {
    SCOPED_TRACE(l.what);
    std::string before = at(l.offset, l.bytes.size());
    put(l.offset, l.bytes);
    std::string bytes;
    EXPECT_EQ(files::read_file(L"F:\\DATA.BIN", bytes), files::ERROR_FILE_CORRUPT);
    // No part of the content is handed out with the error.
    EXPECT_TRUE(bytes.empty());
    // A removal would have to free the chain, so it must refuse the same lies before it changes
    // anything.
    EXPECT_EQ(files::remove_tree(L"F:\\DATA.BIN"), files::ERROR_FILE_CORRUPT);
    put(l.offset, before);
  }
  EXPECT_EQ(at(fat + 2 * first, 2), good_entry);
  EXPECT_EQ(at(root + slot + 28, 4), good_size);
  std::string bytes;
  // Walks the whole chain again: had a refused removal freed or changed a later cluster, this read
  // or the comparison would fail.
  EXPECT_EQ(files::read_file(L"F:\\DATA.BIN", bytes), 0u);
  EXPECT_EQ(bytes, pattern(5000, 1));
  // A boot sector that is no FAT's.
  put(22, le16(0));
  // The table's size of 0 is not put back, so this check has to stay the last.
  EXPECT_EQ(files::read_file(L"F:\\DATA.BIN", bytes), disks::ERROR_UNRECOGNIZED_VOLUME);
}

}  // namespace
