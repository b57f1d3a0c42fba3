// Private-profile reads and writes by Windows' rules, other lines kept byte
// for byte, and read-only files refused.
#include <gtest/gtest.h>

#include "platform/errors.hpp"
#include "platform/files/file_attributes.hpp"
#include "platform/files/private_profile.hpp"
#include "test_support.hpp"

using namespace platform;

namespace {

TEST(private_profile, reads_follow_the_windows_rules) {
  velmor_test::temp_dir dir("profile");
  auto file = (dir / "a.ini").wstring();
  // The contents set traps for the rows below: blanks around a name and its value, a key written
  // twice in [second], and a second [FIRST] section that must not hide the first. "half" has text
  // after its closing quote, so its quotes stay, while "quoted" is wrapped whole and loses them.
  velmor_test::write_file(dir / "a.ini",
                          "; comment\r\n[First]\r\n Key = spaced value \r\nquoted=\"in quotes\"\r\nhalf=\"title\" /x\r\n"
                          "[second]\r\nkey=second one\r\nkey=shadowed\r\n[FIRST]\r\nkey=later section\r\n");
  struct row {
    const wchar_t *section, *key, *def;
    // Capacity in characters, terminator included: 5 leaves room for "spac" and the closing zero.
    DWORD size;
    std::wstring expected;
  };
  const row rows[] = {
      {L"first", L"KEY", L"", 64, L"spaced value"},
      {L"First", L"quoted", L"", 64, L"in quotes"},
      {L"First", L"half", L"", 64, L"\"title\" /x"},
      {L"SECOND", L"key", L"", 64, L"second one"},
      {L"First", L"missing", L" dflt ", 64, L"dflt"},
      {L"none", L"key", L"", 64, L""},
      {L"First", L"Key", L"", 5, L"spac"},
  };
  for (const auto& r : rows) {
    wchar_t buffer[64];
    DWORD n = GetPrivateProfileStringW(r.section, r.key, r.def, buffer, r.size, file.c_str());
    // Building the string from the returned count checks the count and the text together.
    EXPECT_EQ(std::wstring(buffer, n), r.expected);
    EXPECT_EQ(buffer[n], L'\0');
  }
}

TEST(private_profile, writes_change_one_line_and_keep_the_rest) {
  velmor_test::temp_dir dir("profile");
  auto path = dir / "a.ini";
  auto file = path.wstring();
  // The last line has no line end and "x" stands in both sections, so a write that strays to the
  // wrong section or adds a line end shows up.
  const std::string original = "[a]\r\nx=1\r\n\r\n[b]\r\ny=2\r\nx=3";
  velmor_test::write_file(path, original);
  // The key is matched without case, but the line takes the caller's spelling: x=3 becomes X=4.
  EXPECT_TRUE(WritePrivateProfileStringW(L"B", L"X", L"4", file.c_str()));
  EXPECT_EQ(velmor_test::read_file(path), "[a]\r\nx=1\r\n\r\n[b]\r\ny=2\r\nX=4");
  // A new key goes after its section's last filled line, ahead of the blank line that separates
  // the sections.
  EXPECT_TRUE(WritePrivateProfileStringW(L"a", L"new", L"5", file.c_str()));
  EXPECT_EQ(velmor_test::read_file(path), "[a]\r\nx=1\r\nnew=5\r\n\r\n[b]\r\ny=2\r\nX=4");
  // A missing section is added at the end, after the unfinished last line has been given its line
  // end.
  EXPECT_TRUE(WritePrivateProfileStringW(L"c", L"z", L"6", file.c_str()));
  EXPECT_EQ(velmor_test::read_file(path), "[a]\r\nx=1\r\nnew=5\r\n\r\n[b]\r\ny=2\r\nX=4\r\n[c]\r\nz=6\r\n");
  // A null value removes the key's line.
  EXPECT_TRUE(WritePrivateProfileStringW(L"a", L"x", nullptr, file.c_str()));
  EXPECT_EQ(velmor_test::read_file(path), "[a]\r\nnew=5\r\n\r\n[b]\r\ny=2\r\nX=4\r\n[c]\r\nz=6\r\n");

  const std::string before = velmor_test::read_file(path);
  ASSERT_TRUE(SetFileAttributesW(file.c_str(), file_attribute::readonly | file_attribute::hidden));
  EXPECT_FALSE(WritePrivateProfileStringW(L"a", L"new", L"7", file.c_str()));
  // Read straight after the refused write, before another call can change the last error.
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_EQ(velmor_test::read_file(path), before);
  ASSERT_TRUE(SetFileAttributesW(file.c_str(), file_attribute::hidden));
  EXPECT_TRUE(WritePrivateProfileStringW(L"a", L"new", L"7", file.c_str()));
  // The successful rewrite must leave the hidden attribute in place.
  EXPECT_EQ(GetFileAttributesW(file.c_str()), DWORD(file_attribute::hidden));
}

}  // namespace
