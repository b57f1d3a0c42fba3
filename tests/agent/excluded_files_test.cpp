// The excluded files of a volume: listed files and folders removed, the
// list removed, and lines that would leave the volume refused.
#include "agent/excluded_files.hpp"
#include "agent_fixture.hpp"

namespace agent_test {
namespace {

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

}  // namespace
}  // namespace agent_test
