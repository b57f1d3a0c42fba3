// Files on volumes as peers name them: Windows paths that never leave their
// volume, the cleaning of a replicated volume by its ".excluded" list, and
// the removal of the journals the journal driver left behind.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "client/jobs/erasing_job.hpp"
#include "client/jobs/volume_items.hpp"
#include "ntfs_machine.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace {

using client::excluded_item_path;
using client::locate_on_volume;

// The trace log of a block, as text.
template <class F>
std::string logged(const std::filesystem::path& file, F f) {
  const std::wstring old_file = tessel::trace_log_get_file();
  const int old_level = tessel::trace_log_get_level();
  tessel::trace_log_set_level(4);
  tessel::trace_log_set_file(file.wstring());
  f();
  tessel::trace_log_set_file(old_file);
  tessel::trace_log_set_level(old_level);
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(excluded_lines, only_plain_paths_below_the_root_are_taken) {
  struct row {
    const wchar_t* line;
    const wchar_t* item;  // nullptr: refused
  };
  const row rows[] = {
      {L"\\data\\tmp", L"\\data\\tmp"},
      {L"\\data\\tmp\\", L"\\data\\tmp"},
      {L"\\a/b", L"\\a\\b"},
      {L"\\pagefile.sys", L"\\pagefile.sys"},
      {L"\\a\\\\b", L"\\a\\b"},
      {L"", nullptr},
      {L"\\", nullptr},
      {L"\\\\", nullptr},
      {L"\\..\\..\\windows", nullptr},
      {L"\\data\\..\\..", nullptr},
      {L"\\.", nullptr},
      {L"\\data\\...", nullptr},
      {L"\\data\\. .", nullptr},
      {L"c:\\windows", nullptr},
      {L"data\\tmp", nullptr},
      {L"\\\\server\\share\\x", nullptr},
      {L"\\\\?\\c:\\windows", nullptr},
      {L"\\file.txt:hidden", nullptr},
      {L"\\a\tb", nullptr},
  };
  for (const auto& r : rows) {
    auto item = excluded_item_path(r.line);
    if (r.item) {
      ASSERT_TRUE(item) << tessel::to_utf8(r.line);
      EXPECT_EQ(*item, r.item) << tessel::to_utf8(r.line);
    } else {
      EXPECT_FALSE(item) << tessel::to_utf8(r.line);
    }
  }
}

class volume_items_test : public velmor_test::ntfs_machine {};

TEST_F(volume_items_test, windows_paths_reach_their_volume_and_stay_on_it) {
  auto names = add_ntfs_disk(1, {8, 8}, L"CD");
  std::wstring guid_root = names[1];  // "\\?\Volume{...}\"
  struct row {
    std::wstring path;
    std::wstring device;  // empty: refused
    std::wstring relative;
  };
  const row rows[] = {
      {L"C:\\Data\\x.txt", L"C:", L"\\Data\\x.txt"},
      {L"c:/data/x.txt", L"c:", L"\\data\\x.txt"},
      {L"C:", L"C:", L"\\"},
      {L"D:\\", L"D:", L"\\"},
      {guid_root + L"a\\b", guid_root.substr(0, guid_root.size() - 1), L"\\a\\b"},
      {L"C:\\..\\..\\etc", L"", L""},
      {L"C:\\a\\..\\..", L"", L""},
      {L"C:relative", L"", L""},
      {L"C:\\a:stream", L"", L""},
      {L"Z:\\x", L"", L""},
      {L"/etc/passwd", L"", L""},
      {L"\\\\server\\share\\x", L"", L""},
      {L"", L"", L""},
  };
  for (const auto& r : rows) {
    auto at = locate_on_volume(r.path);
    if (r.device.empty()) {
      EXPECT_FALSE(at) << tessel::to_utf8(r.path);
      continue;
    }
    ASSERT_TRUE(at) << tessel::to_utf8(r.path);
    EXPECT_EQ(at->device, r.device) << tessel::to_utf8(r.path);
    EXPECT_EQ(at->relative, r.relative) << tessel::to_utf8(r.path);
  }
}

TEST_F(volume_items_test, the_excluded_list_cleans_only_what_it_names_inside_the_volume) {
  auto names = add_ntfs_disk(1, {8, 8}, L"CD");
  // D: is the replicated volume; C: holds what a hostile list aims at.
  put(L"C:", L"\\windows\\system.ini", "keep");
  put(L"D:", L"\\data\\tmp\\a.txt", "a");
  put(L"D:", L"\\data\\tmp\\sub\\deeper\\b.txt", "b");
  put(L"D:", L"\\data\\keep.txt", "k");
  put(L"D:", L"\\pagefile.sys", "p");
  put(L"D:", L"\\other\\c.txt", "c");
  put(L"D:", L"\\.excluded",
      "\\data\\tmp\r\r\n\\pagefile.sys\r\r\n\\..\\..\\windows\r\n\\\r\n\\data\\..\\..\r\nc:\\windows\r\n"
      "\\nothere\\x\r\n  \\Other\\C.TXT  \r\n");
  std::string log = logged(dir / "clean.log", [&] { client::remove_excluded_items(names[1]); });

  EXPECT_TRUE(exists(L"D:", L"\\data\\tmp"));  // the listed folder stays, empty
  EXPECT_FALSE(exists(L"D:", L"\\data\\tmp\\a.txt"));
  EXPECT_FALSE(exists(L"D:", L"\\data\\tmp\\sub"));
  EXPECT_FALSE(exists(L"D:", L"\\pagefile.sys"));
  EXPECT_FALSE(exists(L"D:", L"\\other\\c.txt"));
  EXPECT_FALSE(exists(L"D:", L"\\.excluded"));
  EXPECT_EQ(get(L"D:", L"\\data\\keep.txt"), std::optional<std::string>("k"));
  EXPECT_TRUE(exists(L"D:", L"\\other"));
  EXPECT_EQ(get(L"C:", L"\\windows\\system.ini"), std::optional<std::string>("keep"));
  EXPECT_NE(log.find("Remove subfolders and files from excluded folder"), std::string::npos) << log;
  EXPECT_NE(log.find("Remove excluded file"), std::string::npos) << log;
  EXPECT_NE(log.find("(\\..\\..\\windows) is refused"), std::string::npos) << log;
  EXPECT_NE(log.find("(c:\\windows) is refused"), std::string::npos) << log;

  // Without a list nothing is touched.
  client::remove_excluded_items(names[1]);
  EXPECT_EQ(get(L"D:", L"\\data\\keep.txt"), std::optional<std::string>("k"));
}

TEST_F(volume_items_test, journals_go_only_while_the_driver_is_inactive) {
  auto names = add_ntfs_disk(1, {8, 8, 8}, L"CD ");
  ASSERT_TRUE(platform::disks::add_mount_point(L"C:\\mnt\\data\\", names[2]));
  const std::wstring journal = L"\\System Volume Information\\w10.journal";
  put(L"C:", journal, "j1");
  put(L"C:\\mnt\\data", journal, "j3");
  put(L"D:", L"\\System Volume Information\\other", "o");

  std::string log = logged(dir / "active.log", [&] { client::erasing_job(true).execute(); });
  EXPECT_TRUE(exists(L"C:", journal));
  EXPECT_EQ(log.find("Driver was disabled."), std::string::npos) << log;

  log = logged(dir / "inactive.log", [&] { client::erasing_job(false).execute(); });
  EXPECT_FALSE(exists(L"C:", journal));
  EXPECT_FALSE(exists(L"C:\\mnt\\data", journal));
  EXPECT_TRUE(exists(L"D:", L"\\System Volume Information\\other"));
  auto disabled = log.find("Driver was disabled."), erased = log.find("Erased journal files.");
  ASSERT_NE(disabled, std::string::npos) << log;
  ASSERT_NE(erased, std::string::npos) << log;
  EXPECT_LT(disabled, erased);

  log = logged(dir / "none.log", [&] { client::erasing_job(false).execute(); });
  EXPECT_NE(log.find("Driver was disabled."), std::string::npos) << log;
  EXPECT_EQ(log.find("Erased journal files."), std::string::npos) << log;
}

}  // namespace
