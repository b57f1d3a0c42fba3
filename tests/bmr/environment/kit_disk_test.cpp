/*
 * Tests the making, booting and cleaning of a kit disk on image files that stand in for physical
 * disks. The images are laid out with Linux tools, entered in the disk table under a temporary
 * machine root and given drive letters; the code under test then finds them through the volume
 * list and the storage object. Much of the result is read back with separate programs such as
 * sfdisk, blkid, ntfsls and sgdisk, so it rests on the bytes in the image and not on this
 * process's own view. Each test installs the storage back ends before it fetches the storage
 * object.
 */
#include "bmr/environment/kit_disk.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>
#include <filesystem>

#include "common/services/program_start.hpp"
#include "disk_images.hpp"
#include "program_process.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/disks/volume_files.hpp"
#include "platform/files/file_layer.hpp"
#include "tessel/windows/registry.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"
#include "platform/registry/registry_api.hpp"
#include "test_support.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/process.hpp"

namespace pd = platform::disks;
namespace fs = std::filesystem;
using lines = std::vector<std::string>;

namespace {

// Sizes in the scripts are MiB and offsets KiB. The WinPE partition starts at 2097152 KiB (2 GiB)
// and takes 3995 MiB, so the next one starts at 2097152 + 3995 * 1024 = 6188032. The 100 MiB EFI
// partition moves ImageX on to 6188032 + 102400 = 6290432, and its 1024 MiB end at 7339008 KiB, 1
// MiB before the end of the 7 GiB disk.
TEST(kit_layout, scripts_for_a_seven_gib_disk) {
  const std::uint64_t size = 7ull << 30;
  // The extra 1000 bytes must not move the start, since the size is cut down to whole GiB first.
  const std::uint64_t k = bmr::kit_start_kib(size + 1000);  // whole GiB only
  EXPECT_EQ(k, 2097152u);
  EXPECT_EQ(bmr::winpe_script(1, k, false),
            (lines{"sel disk 1", "create partition primary size=3995 offset=2097152",
                   "format quick fs=ntfs label=\"WinPE\"", "assign letter=P", "exit"}));
  EXPECT_EQ(bmr::winpe_script(1, k, true),
            (lines{"sel disk 1", "create partition primary size=3995 offset=2097152",
                   "format quick fs=ntfs label=\"WinPE\"", "assign letter=P", "active", "exit"}));
  EXPECT_EQ(bmr::uefi_system_script(1, k),
            (lines{"sel disk 1", "sel partition 1", "del partition", "create partition efi size=100 offset=6188032",
                   "format quick fs=fat32 label=\"System\"", "assign letter=Q",
                   "create partition primary size=1024 offset=6290432", "format quick fs=ntfs label=\"ImageX\"",
                   "exit"}));
  // The BIOS layout has no EFI partition, so ImageX directly follows WinPE. Partition 1 is deleted
  // after the new one is made here, but before that in the UEFI script.
  EXPECT_EQ(bmr::bios_system_script(1, k),
            (lines{"sel disk 1", "create partition primary size=1024 offset=6188032",
                   "format quick fs=ntfs label=\"ImageX\"", "sel partition 1", "del partition", "exit"}));
  // The size comes before the offset in the arguments: 2048 is in MiB, 1024 in KiB.
  EXPECT_EQ(bmr::conversion_script(1, 2048, 1024, L'D'),
            (lines{"sel disk 1", "convert gpt", "create partition primary size=2048 offset=1024", "assign letter=D",
                   "exit"}));
  EXPECT_EQ(bmr::clean_script(3), (lines{"sel disk 3", "clean", "exit"}));
}

// Sets up a machine root without disks and puts TOOLS_DIR first in PATH, so that tools started by
// name, such as dism, are looked up there first. TearDown puts PATH back, as the environment
// belongs to the whole process and would carry over into other tests.
class kit_disks : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_machine_root(root_.path());
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (std::string(TOOLS_DIR) + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    platform::registry_store::close_all();
    platform::set_machine_root({});
  }
  // A sparse MBR disk with one partition, lettered as given.
  void add_disk(platform::DWORD n, const std::wstring& letter) {
    const fs::path image = root_ / ("disk" + std::to_string(n) + ".img");
    // The partition covers sectors 2048 to 43007, that is 20 MiB from 1 MiB on. No file system is
    // made in it, as the tests that use this disk need only its table and letter.
    velmor_test::make_mbr_image(image, 64ull << 20, "label: dos\nstart=2048, size=40960, type=7\n");
    velmor_test::add_image_disk(n, image);
    for (const auto& v : pd::list_volumes())
      if (v.disk_number == n) {
        // A failed assertion here leaves only this helper and not the test that called it, which
        // goes on with the failure recorded.
        ASSERT_TRUE(pd::add_mount_point(letter + L":\\", v.name));
      }
  }
  // A kit's disk 0: Windows on its first volume (X:), the image store
  // (NTFS, "ImageX") on its second, without a letter. Its volumes.
  std::vector<pd::volume_info> add_kit_disk(const fs::path& image) {
    // The first partition takes 8 MiB, or 16384 sectors, from sector 2048, so the second starts at
    // 2048 + 16384 = 18432. The format call below uses the same sector times 512 as its byte
    // offset, and the two must change together.
    velmor_test::make_gpt_image(image, 64ull << 20, "-n 1:2048:+8M -t 1:0700 -n 2:18432:+32M -t 2:0700");
    velmor_test::format_range(image, 18432ull * 512, 32ull << 20, "mkntfs -F -Q -L ImageX {}");
    velmor_test::add_image_disk(0, image);
    auto volumes = pd::list_volumes();
    // The helper returns a value, so it cannot use the fatal assertions. With a wrong number of
    // volumes it letters none and hands the list back, and the callers assert the count before
    // they index it.
    if (volumes.size() == 2) {
      EXPECT_TRUE(pd::add_mount_point(L"X:\\", volumes[0].name));
    }
    return volumes;
  }
  // A disk that is not in the disk table counts as having no partition table, just like one whose
  // style is 0.
  bool has_table(platform::DWORD n) {
    auto d = pd::find_disk(n);
    return d && pd::partition_style_of(pd::snapshot_disk(*d)) != 0;
  }
  velmor_test::temp_dir root_{"kitdisk"};
  std::string old_path_;
};

// The disks are the same in both rows and only the system drive differs. With X the running
// Windows is on disk 0 and disk 1, which carries C:, is wiped; with C disk 1 is the running one
// and must keep its table.
TEST_F(kit_disks, clean_wipes_the_disk_with_c_but_never_the_running_one) {
  struct row {
    const wchar_t* system_drive;
    bool disk1_cleaned;
  } rows[] = {{L"X", true}, {L"C", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(platform::wide_to_utf8(r.system_drive));
    // Both images are made anew in each row, so disk 1 has a table again after the first row has
    // wiped it.
    add_disk(0, L"X");
    add_disk(1, L"C");
    ASSERT_TRUE(pd::set_system_drive(r.system_drive));
    // Disk 1 holds the running Windows when the system drive is C.
    tessel::windows::com_init com;
    cloud::quill::install_storage_back_ends();
    bmr::clean_boot_disk(root_.path(), tessel::windows::storage::get(L"", L"", L""));
    EXPECT_TRUE(has_table(0));
    EXPECT_EQ(!has_table(1), r.disk1_cleaned);
    if (r.disk1_cleaned) {
      // The script stays behind in the folder that was passed in, which shows that disk 1 was the
      // one selected. After the wipe sfdisk finds no table to dump and exits with 1.
      EXPECT_EQ(velmor_test::read_file(root_ / "clean_disk.txt"), "sel disk 1\nclean\nexit\n");
      std::string out;
      EXPECT_EQ(velmor_test::sh("sfdisk -d " + velmor_test::quoted(root_ / "disk1.img") + " 2>&1", &out), 1) << out;
    }
  }
}

// The marker takes the last 16 bytes of the 512-byte block that lies 40 blocks before the end. For
// 64 MiB that is block 131072 - 40 = 131032, at byte 67088384. This is also the start of 4096-byte
// sector 16379, so on such a disk the marker lies inside the sector and the bytes on both sides of
// it must be kept.
TEST_F(kit_disks, the_marker_goes_into_its_sector_whatever_the_sector_size) {
  for (platform::DWORD sector : {512u, 4096u}) {
    SCOPED_TRACE(sector);
    const fs::path image = root_ / "marker.img";
    const std::uint64_t size = 64ull << 20;
    // A pattern around the marker that must survive.
    std::string bytes(size, '\0');
    // The pattern covers the last 64 KiB and the marker lies about 20 KiB before the end, so there
    // is pattern on both sides. It consists of lower-case letters, which cannot be mistaken for
    // the marker bytes 0xA0 to 0xAF.
    for (std::uint64_t i = size - 64 * 1024; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    velmor_test::write_file(image, bytes);
    auto d = velmor_test::add_image_disk(2, image);
    // The image is the same for both sizes; only the disk's entry says how large its sectors are,
    // and it has to be saved before the marker is written.
    d.logical_sector_size = d.physical_sector_size = sector;
    ASSERT_TRUE(pd::save_disk(d));
    std::array<std::uint8_t, 16> marker;
    for (int i = 0; i < 16; ++i) marker[i] = static_cast<std::uint8_t>(0xA0 + i);
    ASSERT_TRUE(bmr::write_kit_marker(2, size, marker));
    const std::string after = velmor_test::read_file(image);
    const std::uint64_t at = (size / 512 - 40) * 512;
    for (std::uint64_t i = 0; i < 16; ++i) EXPECT_EQ(static_cast<std::uint8_t>(after[at + 496 + i]), 0xA0 + i);
    EXPECT_EQ(after.substr(0, at + 496), bytes.substr(0, at + 496));
    EXPECT_EQ(after.substr(at + 512), bytes.substr(at + 512));
  }
}

// Booted from the kit: the image store comes to Z:, DAVROOT follows it,
// stale lock folders go (a lock file stays) and the web server is installed.
TEST_F(kit_disks, a_kit_boot_mounts_the_image_store_and_clears_stale_locks) {
  const fs::path image = root_ / "kit.img";
  const auto volumes = add_kit_disk(image);
  ASSERT_EQ(volumes.size(), 2u);
  // The store gets another letter first, so that files can be put on it and the boot has to move
  // the letter to Z: and not merely assign one.
  ASSERT_TRUE(pd::add_mount_point(L"I:\\", volumes[1].name));
  ASSERT_TRUE(pd::set_system_drive(L"X"));
  {
    // The block ends the life of the writer, so that the volume is no longer held by it when
    // boot_from_kit works on it.
    std::wstring device, relative;
    ASSERT_TRUE(pd::split_volume_path(L"I:\\", device, relative));
    platform::DWORD error = 0;
    auto files = pd::volume_files::open_for_writing(device, error);
    ASSERT_TRUE(files) << error;
    // A folder without the mark, listed before the lock file, stays too.
    for (const wchar_t* folder : {L"\\a.lock", L"\\a.lock\\inner", L"\\a-data", L"\\keep"})
      ASSERT_EQ(files->create_folder(folder), 0u);
    // The lock folder holds a folder with a file in it, so it goes only if the removal works
    // through the whole tree.
    ASSERT_EQ(files->write_file(L"\\a.lock\\inner\\owner", "4711"), 0u);
    ASSERT_EQ(files->write_file(L"\\a-data\\image", "kept"), 0u);
    ASSERT_EQ(files->write_file(L"\\b.lock", "a file, kept"), 0u);
  }
  // The kit's web server: a script that records how it was called.
  const fs::path program = root_ / "program";
  fs::create_directories(program / "apache24" / "bin");
  const fs::path calls = root_ / "httpd.calls";
  // The script appends its arguments, so a second call would add a line and the exact comparison
  // further down would fail.
  velmor_test::write_file(program / "apache24" / "bin" / "httpd.exe",
                          "#!/bin/sh\necho \"$@\" >> " + velmor_test::quoted(calls) + "\n");
  fs::permissions(program / "apache24" / "bin" / "httpd.exe", fs::perms::owner_all);

  tessel::windows::com_init com;
  cloud::quill::install_storage_back_ends();
  ::unsetenv("DAVROOT");
  EXPECT_TRUE(bmr::boot_from_kit(program, tessel::windows::storage::get(L"", L"", L"")));

  auto z = pd::resolve_volume(L"Z:\\");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->name, volumes[1].name);
  // The store has moved: its old letter must be gone, not remain beside Z:.
  EXPECT_FALSE(pd::resolve_volume(L"I:\\"));
  EXPECT_STREQ(std::getenv("DAVROOT"), "Z:");
  // The variable is set twice, in this process's environment and in the machine's stored one,
  // where it must have the expandable string type.
  tessel::windows::registry key(tessel::windows::registry::read_only);
  ASSERT_TRUE(key.open(L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment"));
  EXPECT_EQ(std::wstring(key[L"DAVROOT"]), L"Z:");
  EXPECT_EQ(key[L"DAVROOT"].type(), platform::REG_EXPAND_SZ);
  EXPECT_EQ(velmor_test::read_file(calls), "-k install -n Apache24\n");

  // Another process reads the volume: the lock folder is gone, the rest stays.
  std::string listing;
  // ntfsls reads a volume from its first byte, so the partition is cut out into a file of its own:
  // 65536 sectors from 18432 on, which are its 32 MiB.
  ASSERT_EQ(velmor_test::sh("dd if=" + velmor_test::quoted(image) + " of=" + velmor_test::quoted(root_ / "store.img") +
                                " bs=512 skip=18432 count=65536 status=none && ntfsls -a " +
                                velmor_test::quoted(root_ / "store.img"),
                            &listing),
            0)
      << listing;
  EXPECT_EQ(listing.find("a.lock"), std::string::npos) << listing;
  EXPECT_NE(listing.find("b.lock"), std::string::npos) << listing;
  EXPECT_NE(listing.find("keep"), std::string::npos) << listing;
  EXPECT_NE(listing.find("a-data"), std::string::npos) << listing;
}

// The usual kit: Windows runs from the kit's only lettered volume, the
// image store has no letter yet and comes to Z:.
TEST_F(kit_disks, a_kit_whose_image_store_has_no_letter_is_a_kit) {
  // No web server lies below the program folder here, and the boot must still count as a kit boot.
  const fs::path image = root_ / "kit.img";
  const auto volumes = add_kit_disk(image);
  ASSERT_EQ(volumes.size(), 2u);
  ASSERT_TRUE(pd::set_system_drive(L"X"));
  tessel::windows::com_init com;
  cloud::quill::install_storage_back_ends();
  EXPECT_TRUE(bmr::boot_from_kit(root_.path(), tessel::windows::storage::get(L"", L"", L"")));
  auto z = pd::resolve_volume(L"Z:\\");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->name, volumes[1].name);
}

// With the system drive on no known disk, the lettered volume of disk 0 must not be taken for a
// kit, and nothing may be lettered Z:.
TEST_F(kit_disks, booted_from_media_is_no_kit) {
  add_disk(0, L"D");
  ASSERT_TRUE(pd::set_system_drive(L"X"));  // a RAM disk no disk carries
  tessel::windows::com_init com;
  cloud::quill::install_storage_back_ends();
  EXPECT_FALSE(bmr::boot_from_kit(root_.path(), tessel::windows::storage::get(L"", L"", L"")));
  EXPECT_FALSE(pd::resolve_volume(L"Z:\\"));
}

// The media disk qualifies when it is not on USB and has 7 whole GiB.
TEST_F(kit_disks, the_target_is_the_media_disk_of_seven_gib_not_on_usb) {
  // Each refused row breaks one condition alone. In the second the disk is 4096 bytes short of 7
  // GiB, and since sizes are cut down to whole GiB it counts as 6. Row three has the size and the
  // image but the wrong bus, and row four lacks only the image.
  struct row {
    std::uint64_t size;
    platform::DWORD bus;
    bool wim;
    bool target;
  } rows[] = {{7ull << 30, 1, true, true},
              {(7ull << 30) - 4096, 1, true, false},  // 6 whole GiB
              {8ull << 30, 7, true, false},           // USB
              {8ull << 30, 1, false, false}};         // no boot.wim
  tessel::windows::com_init com;
  cloud::quill::install_storage_back_ends();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.size);
    const fs::path image = root_ / "media.img";
    velmor_test::make_mbr_image(image, r.size, "label: dos\nstart=2048, size=65536, type=7\n");
    velmor_test::format_range(image, 2048ull * 512, 32ull << 20, "mkntfs -F -Q -L MEDIA {}");
    auto d = velmor_test::add_image_disk(1, image);
    // add_image_disk returns the entry it made; the bus type changes for the code under test only
    // once the entry is saved again.
    d.bus_type = r.bus;
    ASSERT_TRUE(pd::save_disk(d));
    for (const auto& v : pd::list_volumes())
      if (v.disk_number == 1) {
        ASSERT_TRUE(pd::add_mount_point(L"D:\\", v.name));
      }
    {
      std::wstring device, relative;
      ASSERT_TRUE(pd::split_volume_path(L"D:\\", device, relative));
      platform::DWORD error = 0;
      auto files = pd::volume_files::open_for_writing(device, error);
      ASSERT_TRUE(files) << error;
      ASSERT_EQ(files->create_folder(L"\\sources"), 0u);
      // The row without the image still gets a folder and a file, so the exact name decides and
      // not the mere presence of sources.
      ASSERT_EQ(files->write_file(r.wim ? L"\\sources\\boot.wim" : L"\\sources\\other.wim", "MSWIM"), 0u);
    }
    auto target = bmr::find_kit_target(tessel::windows::storage::get(L"", L"", L""));
    ASSERT_EQ(target.has_value(), r.target);
    if (target) {
      EXPECT_EQ(target->disk, 1u);
      EXPECT_EQ(target->letter, L'D');
      EXPECT_EQ(target->image, L"D:\\sources\\boot.wim");
      EXPECT_EQ(bmr::kit_start_kib(target->size), 2097152u);
    }
    // The next row makes a new image under the same disk number and needs D: free for its volume.
    ASSERT_TRUE(pd::remove_mount_point(L"D:\\"));
  }
}

}  // namespace

namespace {

// The file system another process finds at a byte offset of an image.
std::string probe(const fs::path& image, std::uint64_t offset) {
  // blkid probes the bytes at the offset directly. Sorting puts LABEL before TYPE and tr turns
  // each line end into a space, hence the space that ends the expected strings. Where no file
  // system is found the result is empty.
  std::string out;
  velmor_test::sh("blkid -p -O " + std::to_string(offset) + " -o export " + velmor_test::quoted(image) +
                      " | grep -E '^(TYPE|LABEL)=' | sort | tr '\\n' ' '",
                  &out);
  return out;
}

// Goes through run_diskpart_script, as the program does, and returns false when the partitioner
// refuses a line.
bool run_script(const fs::path& folder, const lines& script) {
  return bmr::run_diskpart_script(folder / "script.txt", script);
}

}  // namespace

// The partitioner's lines carve, format, letter and mark partitions of an
// MBR disk, delete them and turn the empty disk into GPT; another process
// reads the table and the file systems back.
TEST_F(kit_disks, diskpart_lines_carve_format_letter_and_convert) {
  // Offsets are KiB and the table counts 512-byte sectors, so offset 1024 becomes sector 2048, 16
  // MiB become 32768 sectors and offset 20480 becomes sector 40960. The format, assign and active
  // lines name no partition and act on the one just created. The lower-case q must give Q:.
  const fs::path image = root_ / "carve.img";
  velmor_test::make_mbr_image(image, 128ull << 20, "");
  velmor_test::add_image_disk(1, image);
  ASSERT_TRUE(run_script(root_.path(), {"sel disk 1", "create partition primary size=16 offset=1024",
                                        "format quick fs=ntfs label=\"WinPE\"", "assign letter=P", "active",
                                        "create partition primary size=8 offset=20480",
                                        "format quick fs=fat32 label=\"System\"", "assign letter=q", "exit"}));
  auto t = velmor_test::read_sfdisk_json(image);
  ASSERT_EQ(t.label, "dos");
  ASSERT_EQ(t.partitions.size(), 2u);
  EXPECT_EQ(t.partitions[0].start, 2048u);
  EXPECT_EQ(t.partitions[0].size, 32768u);
  EXPECT_TRUE(t.partitions[0].bootable);
  EXPECT_EQ(t.partitions[0].type, "7");
  EXPECT_EQ(t.partitions[1].start, 40960u);
  EXPECT_FALSE(t.partitions[1].bootable);
  EXPECT_EQ(probe(image, 1ull << 20), "LABEL=WinPE TYPE=ntfs ");
  EXPECT_EQ(probe(image, 20ull << 20), "LABEL=System TYPE=vfat ");
  std::string out;
  // The second file system starts at 20 MiB and is 8 MiB long. It is copied out so that fsck.fat,
  // with -n and thus without writing, can check it as a whole.
  EXPECT_EQ(velmor_test::sh("dd if=" + velmor_test::quoted(image) + " of=" + velmor_test::quoted(root_ / "q.img") +
                                " bs=1M skip=20 count=8 status=none && fsck.fat -n " + velmor_test::quoted(root_ / "q.img"),
                            &out),
            0)
      << out;
  auto p = pd::resolve_volume(L"P:\\");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->offset, 1ull << 20);
  ASSERT_TRUE(pd::resolve_volume(L"Q:\\"));

  // Deleting both leaves an empty MBR, which converts.
  ASSERT_TRUE(run_script(root_.path(), {"sel disk 1", "sel partition 1", "del partition", "sel partition 1",
                                        "del partition", "convert gpt", "create partition efi size=8 offset=1024",
                                        "create partition primary size=16 offset=10240", "exit"}));
  // The letters must go with their partitions. The script above selects partition 1 for both
  // deletions, since the one that is left moves up to number 1.
  EXPECT_FALSE(pd::resolve_volume(L"P:\\"));
  EXPECT_FALSE(pd::resolve_volume(L"Q:\\"));
  t = velmor_test::read_sfdisk_json(image);
  ASSERT_EQ(t.label, "gpt");
  ASSERT_EQ(t.partitions.size(), 2u);
  // The words efi and primary must each come out as their own GPT type. The second partition's
  // offset of 10240 KiB gives sector 20480, behind the first, which ends at 9216 KiB.
  EXPECT_EQ(t.partitions[0].type, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
  EXPECT_EQ(t.partitions[1].type, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
  EXPECT_EQ(t.partitions[1].start, 20480u);
  EXPECT_EQ(velmor_test::sh("sgdisk -v " + velmor_test::quoted(image) + " | grep -q 'No problems found'", &out), 0)
      << out;
}

// Lines the partitioner refuses: exit 1, and the table as it was.
TEST_F(kit_disks, diskpart_refuses_what_does_not_fit_or_is_not_known) {
  const fs::path image = root_ / "refuse.img";
  // The disk has 64 MiB, with one partition from 1024 to 17408 KiB. Offset 8192 thus falls inside
  // it, while 8 MiB at 40960 would fit, so the rows that use that place are refused for another
  // reason. The very long size would overflow 64 bits when turned into bytes and must not wrap
  // round to a small number that fits.
  const lines refused[] = {
      {"sel disk 1", "create partition efi size=8 offset=40960"},          // EFI on MBR
      {"sel disk 1", "create partition primary size=8 offset=8192"},       // overlaps
      {"sel disk 1", "create partition primary size=200 offset=40960"},    // past the end
      {"sel disk 1", "create partition primary size=8 offset=12x"},        // not a number
      {"sel disk 1", "create partition primary size=99999999999999999 offset=1"},
      {"sel disk 1", "convert gpt"},                                       // not empty
      {"sel disk 1", "sel partition 2"},                                   // no such partition
      {"sel disk 1", "del partition"},                                     // none selected
      {"sel disk 7"},                                                      // not in the table
      {"sel disk 1", "create partition primary size=8 offset=40960", "assign letter=P"},  // P is taken
      {"sel disk 1", "sel partition 1", "format quick fs=ext4 label=\"x\""},
      {"sel disk 1", "list disk"},
      {"create partition primary size=8 offset=40960"},                    // no disk
  };
  for (const auto& script : refused) {
    SCOPED_TRACE(script.back());
    // Table, disk entry and letter are set up anew for each script, so no row depends on what the
    // one before it left.
    velmor_test::make_mbr_image(image, 64ull << 20, "label: dos\nstart=2048, size=32768, type=7\n");
    velmor_test::add_image_disk(1, image);
    for (const auto& v : pd::list_volumes())
      if (v.disk_number == 1) {
        ASSERT_TRUE(pd::add_mount_point(L"P:\\", v.name));
      }
    std::string before, after;
    velmor_test::sh("sfdisk -d " + velmor_test::quoted(image), &before);
    EXPECT_FALSE(run_script(root_.path(), script));
    velmor_test::sh("sfdisk -d " + velmor_test::quoted(image), &after);
    // In the script that ends with assign, the create line before it is valid and has been carried
    // out by the time P: is refused, so its table is not compared.
    if (script.back().rfind("assign", 0) != 0) {
      EXPECT_EQ(after, before);
    }
    // P: must still lead to a volume, also after the script that tried to give it to another
    // partition.
    EXPECT_TRUE(pd::resolve_volume(L"P:\\"));
  }
}

// Booted from the media without a disk to carve: nothing is written, the
// image store's variable points at the program's own folder.
TEST_F(kit_disks, preparation_without_a_target_changes_no_disk) {
  // The disk would be large enough and carries boot.wim; only its bus type of USB rules it out as
  // a target.
  const fs::path program = root_ / "program";
  fs::create_directories(program);
  tessel::windows::com_init com;
  cloud::quill::install_storage_back_ends();
  ASSERT_TRUE(pd::set_system_drive(L"X"));
  const fs::path image = root_ / "usb.img";
  velmor_test::make_mbr_image(image, 8ull << 30, "label: dos\nstart=2048, size=65536, type=7\n");
  velmor_test::format_range(image, 2048ull * 512, 32ull << 20, "mkntfs -F -Q -L MEDIA {}");
  auto d = velmor_test::add_image_disk(1, image);
  d.bus_type = 7;
  ASSERT_TRUE(pd::save_disk(d));
  for (const auto& v : pd::list_volumes())
    if (v.disk_number == 1) {
      ASSERT_TRUE(pd::add_mount_point(L"D:\\", v.name));
    }
  ASSERT_EQ(platform::files::create_folder(L"D:\\sources"), 0u);
  ASSERT_EQ(platform::files::replace_file(L"D:\\sources\\boot.wim", "MSWIM"), 0u);
  std::string before, after;
  // The dump covers the table, and the hash the first 34 MiB, which take in the whole partition:
  // it starts at 1 MiB and is 32 MiB long.
  velmor_test::sh("sfdisk -d " + velmor_test::quoted(image) + " && dd if=" + velmor_test::quoted(image) +
                      " bs=1M count=34 status=none | sha256sum",
                  &before);

  ::setenv("DAVROOT", "earlier", 1);
  bool kit = true;
  // Without the server program nothing at all is done.
  EXPECT_FALSE(bmr::prepare_kit_disk(kit, program, tessel::windows::storage::get(L"", L"", L"")));
  // The variable keeps the value set above, which shows that the call stopped before it came to
  // the image store.
  EXPECT_STREQ(std::getenv("DAVROOT"), "earlier");
  // The file's presence is what lets the second call go on; its content is only a placeholder.
  velmor_test::write_file(program / "Velmor.exe", "server");
  kit = false;
  EXPECT_FALSE(bmr::prepare_kit_disk(kit, program, tessel::windows::storage::get(L"", L"", L"")));
  EXPECT_FALSE(kit);
  EXPECT_EQ(std::getenv("DAVROOT"), (program / "imagex").string());
  velmor_test::sh("sfdisk -d " + velmor_test::quoted(image) + " && dd if=" + velmor_test::quoted(image) +
                      " bs=1M count=34 status=none | sha256sum",
                  &after);
  EXPECT_EQ(after, before);
  // The log of the partitioner is missing as well, in line with the unchanged bytes above.
  EXPECT_FALSE(fs::exists(root_ / "logs" / "diskpart.log"));
}

// The servicing tool lays an image out only onto an NTFS volume, from an
// image that is there, with an index it can read.
TEST_F(kit_disks, image_apply_refuses_other_targets_and_missing_images) {
  const fs::path image = root_ / "apply.img";
  // The first partition takes 32768 sectors from 2048, so the second starts at 34816. The format
  // calls below repeat these sectors as byte offsets, with 16 MiB and 8 MiB as the lengths.
  velmor_test::make_mbr_image(image, 64ull << 20,
                              "label: dos\nstart=2048, size=32768, type=7\nstart=34816, size=16384, type=c\n");
  velmor_test::format_range(image, 2048ull * 512, 16ull << 20, "mkntfs -F -Q -L WinPE {}");
  velmor_test::format_range(image, 34816ull * 512, 8ull << 20, "mkfs.fat -F 32 -n SYSTEM {}");
  velmor_test::add_image_disk(1, image);
  auto volumes = pd::list_volumes();
  ASSERT_EQ(volumes.size(), 2u);
  ASSERT_TRUE(pd::add_mount_point(L"P:\\", volumes[0].name));
  ASSERT_TRUE(pd::add_mount_point(L"Q:\\", volumes[1].name));
  const fs::path tree = root_ / "tree";
  fs::create_directories(tree / "Windows");
  velmor_test::write_file(tree / "Windows" / "win.ini", "[fonts]\n");
  const fs::path wim = root_ / "boot.wim";
  std::string out;
  // The capture makes a file with a single image in it. Indexes count from 1, so 1 is the only
  // valid one and both 0 and 2 must be refused.
  ASSERT_EQ(velmor_test::sh("wimlib-imagex capture " + velmor_test::quoted(tree) + " " + velmor_test::quoted(wim) +
                                " WinPE >/dev/null 2>&1",
                            &out),
            0);
  // The row that succeeds comes last, so the refused ones run while P: is still empty and win.ini
  // can only come from the final call.
  struct row {
    std::wstring image, index, target;
    bool ok;
  } rows[] = {
      {platform::utf8_to_wide(wim.string()), L"1", L"Q:\\", false},  // FAT
      {platform::utf8_to_wide((root_ / "none.wim").string()), L"1", L"P:\\", false},
      {platform::utf8_to_wide(wim.string()), L"2", L"P:\\", false},  // no such image
      {platform::utf8_to_wide(wim.string()), L"0", L"P:\\", false},
      {platform::utf8_to_wide(wim.string()), L"1", L"R:\\", false},  // no volume
      {platform::utf8_to_wide(wim.string()), L"1", L"P:\\", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(platform::wide_to_utf8(r.index + L" " + r.target));
    std::wstring output;
    const bool ok = tessel::windows::process::exec_console_application_with_timeout(
        L"dism /Apply-Image /ImageFile:\"" + r.image + L"\" /Index:" + r.index + L" /ApplyDir:" + r.target, output,
        60);
    EXPECT_EQ(ok, r.ok) << platform::wide_to_utf8(output);
  }
  std::string bytes;
  // The file is read back through the drive letter, which shows that the tree landed on the volume
  // behind P: with its content whole.
  EXPECT_EQ(platform::files::read_file(L"P:\\Windows\\win.ini", bytes), 0u);
  EXPECT_EQ(bytes, "[fonts]\n");
  // No loop device is left bound to the image.
  ASSERT_EQ(velmor_test::sh("losetup -j " + velmor_test::quoted(image), &out), 0);
  EXPECT_EQ(out, "");
}

// The partitioner killed (-9) at any instant of a script that keeps
// changing a GPT disk: another process always reads a whole table.
TEST_F(kit_disks, a_killed_partitioner_leaves_a_table_that_reads) {
  // The script is run once to its end to learn how long it takes, then started thirty times and
  // killed after a random part of that time.
  const fs::path image = root_ / "killed.img";
  velmor_test::make_mbr_image(image, 128ull << 20, "");
  const auto entry = velmor_test::add_image_disk(1, image);
  std::string text = "sel disk 1\nconvert gpt\n";
  // Partition i starts at 1024 + i * 2048 KiB and is 1 MiB long, so neighbours leave 1 MiB between
  // them. The last starts at 80896 KiB and ends at 80 MiB, well within the 128 MiB disk.
  for (int i = 0; i < 40; ++i) text += "create partition primary size=1 offset=" + std::to_string(1024 + i * 2048) + "\n";
  // Partition 1 is deleted forty times, which works because the remaining ones count from 1 again
  // after each deletion.
  for (int i = 0; i < 40; ++i) text += "sel partition 1\ndel partition\n";
  velmor_test::write_file(root_ / "churn.txt", text);
  const std::vector<std::string> args = {std::string(TOOLS_DIR) + "/diskpart", "/s", (root_ / "churn.txt").string()};
  auto whole_run = std::chrono::steady_clock::now();
  // The full run must succeed, or the kills below would be spread over a script that stops early.
  ASSERT_EQ(velmor_test::wait_exit(velmor_test::spawn(args, root_ / "churn.log", root_.path()), std::chrono::seconds(60)),
            0)
      << velmor_test::read_file(root_ / "churn.log");
  const auto run_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - whole_run);
  // The seed is fixed, so the raw numbers are the same in each run; the delays still vary with the
  // measured time.
  std::mt19937 random(11);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    // The conversion needs an empty MBR disk, and the round before may have left a GPT at any
    // stage.
    velmor_test::make_mbr_image(image, 128ull << 20, "");
    const pid_t pid = velmor_test::spawn(args, root_ / "churn.log", root_.path());
    // The delay lies between 0 and the full run time, both included. The added 1 also keeps the
    // divisor from being zero when the run took less than a millisecond.
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % (run_ms.count() + 1)));
    ::kill(pid, SIGKILL);
    // The child is reaped only here, so its pid cannot have passed to another process before the
    // kill, even if the script had already ended.
    velmor_test::wait_exit(pid, std::chrono::seconds(10));
    const auto s = pd::snapshot_disk(entry);
    EXPECT_TRUE(s.table_ok);
    // A kill before the conversion leaves the MBR, for which the check of the two GPT copies has
    // no meaning; there a readable table is enough.
    if (s.table_ok && s.table.style == pd::table_style::gpt) {
      // Each copy is written whole or not at all, one after the other, so
      // one of them always is: a kill between the copies leaves the backup
      // one table behind, and a kill inside the main copy's write (the
      // kernel stops a write between pages) leaves the backup whole, which
      // readers fall back to.
      std::string out;
      velmor_test::sh("sgdisk -v " + velmor_test::quoted(image) + " 2>&1", &out);
      const auto has = [&out](const char* text) { return out.find(text) != std::string::npos; };
      // A header and its partition table must be good in the same copy. A good main header beside
      // a good backup table would not make one whole table.
      EXPECT_TRUE(has("No problems found") || (has("Main header: OK") && has("Main partition table: OK")) ||
                  (has("Backup header: OK") && has("Backup partition table: OK")))
          << out;
    }
  }
}
