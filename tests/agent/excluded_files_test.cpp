// The excluded files of a volume: listed files and folders removed, the
// list removed, and lines that would leave the volume refused.
#include "agent/excluded_files.hpp"
#include "agent_fixture.hpp"
#include "disk_images.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/files/file_layer.hpp"
#include "platform/files/pending_renames.hpp"
#include "platform/process_env.hpp"

namespace agent_test {
namespace {

// A FAT volume on disk 0 of a machine of its own.
struct fat_volume {
  velmor_test::temp_dir machine{"machine"};
  platform::disks::disk_entry disk;
  std::wstring volume;
  fat_volume() {
    platform::set_machine_root(machine.path());
    const fs::path image = machine / "d.img";
    velmor_test::make_mbr_image(image, 40 << 20, "label: dos\nstart=2048, size=61440, type=6\n");
    velmor_test::format_range(image, 2048 * 512, 61440 * 512, "mkfs.fat -F 16 {}");
    disk = velmor_test::add_image_disk(0, image);
    for (const auto& v : platform::disks::list_volumes())
      if (v.disk_number == 0) volume = v.name;
  }
  ~fat_volume() {
    platform::files::refuse_pending_renames(0, 0);
    platform::set_machine_root({});
  }
};

TEST_F(agent_folder_test, listed_items_go_and_lines_that_leave_the_volume_are_refused) {
  velmor_test::temp_dir machine("vol");
  const fs::path volume = machine / "volume";
  const fs::path outside = machine / "x";
  fs::create_directories(volume / "cache" / "deep" / "deeper");
  velmor_test::write_file(volume / "cache" / "a.tmp", "a");
  velmor_test::write_file(volume / "cache" / "deep" / "deeper" / "b.tmp", "b");
  velmor_test::write_file(volume / "pagefile.sys", "p");
  velmor_test::write_file(volume / "keep.txt", "k");
  velmor_test::write_file(outside, "outside the volume");
  fs::create_directories(machine / "Windows");
  velmor_test::write_file(machine / "Windows" / "win.ini", "w");
  // A link inside a listed folder to a folder outside: the link goes, what
  // it points at stays.
  fs::create_directory_symlink(machine / "Windows", volume / "cache" / "link");
  velmor_test::write_file(volume / ".excluded",
                          "cache\r\n\r\n   \n..\\x\n..\\..\\Windows\nC:\\Windows\n  pagefile.sys  \r\nmissing\r\n");

  agent::remove_excluded_files(volume.wstring() + L"/", L"NTFS");
  EXPECT_FALSE(fs::exists(volume / "cache"));
  EXPECT_FALSE(fs::exists(volume / "pagefile.sys"));
  EXPECT_FALSE(fs::exists(volume / ".excluded"));
  EXPECT_TRUE(fs::exists(volume / "keep.txt"));
  EXPECT_EQ(velmor_test::read_file(outside), "outside the volume");
  EXPECT_TRUE(fs::exists(machine / "Windows" / "win.ini"));
  const std::string text = log_text();
  EXPECT_NE(text.find("Refused excluded entry (..\\x)"), std::string::npos) << text;
  EXPECT_NE(text.find("Refused excluded entry (..\\..\\Windows)"), std::string::npos) << text;
  EXPECT_NE(text.find("Refused excluded entry (C:\\Windows)"), std::string::npos) << text;
  EXPECT_NE(text.find("Remove subfolders and files from excluded folder"), std::string::npos) << text;
  EXPECT_NE(text.find("pagefile.sys) was removed."), std::string::npos) << text;
  EXPECT_EQ(text.find("missing"), std::string::npos) << text;

  // No file system: the list is not even looked at.
  velmor_test::write_file(volume / ".excluded", "keep.txt\n");
  agent::remove_excluded_files(volume.wstring() + L"/", L"");
  EXPECT_TRUE(fs::exists(volume / "keep.txt"));
  EXPECT_TRUE(fs::exists(volume / ".excluded"));
}

// On a volume whose disk takes no writes, nothing listed can be deleted at
// once: each target and the list are left for the next restart (Windows
// keeps them in PendingFileRenameOperations), and the files stay until then.
TEST_F(agent_folder_test, what_cannot_be_deleted_now_is_deleted_at_the_next_restart) {
  namespace pd = platform::disks;
  namespace files = platform::files;
  fat_volume fat;
  std::wstring& volume = fat.volume;
  auto& disk = fat.disk;
  ASSERT_FALSE(volume.empty());
  ASSERT_EQ(files::create_folder(volume + L"cache"), 0u);
  ASSERT_EQ(files::replace_file(volume + L"cache\\a.tmp", "a"), 0u);
  ASSERT_EQ(files::replace_file(volume + L"b.tmp", "b"), 0u);
  ASSERT_EQ(files::replace_file(volume + L"keep.txt", "k"), 0u);
  ASSERT_EQ(files::replace_file(volume + L".excluded", "cache\r\nb.tmp\n"), 0u);
  disk.read_only = true;
  ASSERT_TRUE(pd::save_disk(disk));

  agent::remove_excluded_files(volume, L"FAT");
  const std::string text = log_text();
  for (const std::wstring& target : {volume + L"cache", volume + L"b.tmp"}) {
    const std::string shown = tessel::to_utf8(target);
    EXPECT_NE(text.find("Will remove excluded file (" + shown + ") until next reboot."), std::string::npos) << text;
    EXPECT_EQ(text.find("Excluded file (" + shown + ") was removed."), std::string::npos) << text;
    files::file_status st;
    EXPECT_EQ(files::status(target, st), 0u) << "deleted only at the restart";
  }
  std::vector<std::wstring> pending;
  for (const auto& r : files::pending_renames()) {
    EXPECT_TRUE(r.target.empty()) << "a deletion";
    pending.push_back(r.source);
  }
  for (const std::wstring& path :
       {volume + L"cache\\a.tmp", volume + L"cache", volume + L"b.tmp", volume + L".excluded"})
    EXPECT_EQ(std::count(pending.begin(), pending.end(), path), 1) << tessel::to_utf8(path);
  EXPECT_EQ(std::count(pending.begin(), pending.end(), volume + L"keep.txt"), 0);
}

// When even the deletion at the next restart cannot be asked for, the
// listed item is reported and left; the others are still scheduled.
TEST_F(agent_folder_test, an_item_whose_later_deletion_is_refused_is_reported) {
  namespace pd = platform::disks;
  namespace files = platform::files;
  fat_volume fat;
  const std::wstring& volume = fat.volume;
  ASSERT_FALSE(volume.empty());
  ASSERT_EQ(files::create_folder(volume + L"cache"), 0u);
  ASSERT_EQ(files::replace_file(volume + L"cache\\a.tmp", "a"), 0u);
  ASSERT_EQ(files::replace_file(volume + L"b.tmp", "b"), 0u);
  ASSERT_EQ(files::replace_file(volume + L".excluded", "b.tmp\ncache\n"), 0u);
  fat.disk.read_only = true;
  ASSERT_TRUE(pd::save_disk(fat.disk));

  files::refuse_pending_renames(1, platform::ERROR_ACCESS_DENIED);
  agent::remove_excluded_files(volume, L"FAT");
  const std::string text = log_text();
  const std::string b = tessel::to_utf8(volume + L"b.tmp");
  EXPECT_NE(text.find("Unable to remove excluded file (" + b + ")."), std::string::npos) << text;
  EXPECT_EQ(text.find("Will remove excluded file (" + b + ")"), std::string::npos) << text;
  EXPECT_NE(text.find("Will remove excluded file (" + tessel::to_utf8(volume + L"cache") + ") until next reboot."),
            std::string::npos)
      << text;
  files::file_status st;
  EXPECT_EQ(files::status(volume + L"b.tmp", st), 0u);
  std::vector<std::wstring> pending;
  for (const auto& r : files::pending_renames()) pending.push_back(r.source);
  EXPECT_EQ(pending, (std::vector<std::wstring>{volume + L"cache\\a.tmp", volume + L"cache", volume + L".excluded"}));
}

}  // namespace
}  // namespace agent_test
