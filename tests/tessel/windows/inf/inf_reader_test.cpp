#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "platform/process_env.hpp"
#include "platform/utf.hpp"
#include "test_support.hpp"
#include "tessel/windows/inf/setup_inf_file.hpp"

using namespace tessel::windows;

namespace {

class inf_reader : public ::testing::Test {
 protected:
  std::wstring write(const std::string& text, const std::string& name = "pkg.inf") {
    velmor_test::write_file(dir_ / name, text);
    return platform::utf8_to_wide((dir_ / name).string());
  }
  velmor_test::temp_dir dir_{"inf"};
};

TEST(inf_text, comments_are_cut_at_the_first_semicolon_outside_quotes) {
  struct row {
    const wchar_t* line;
    const wchar_t* expected;
  } rows[] = {
      {L"x.sys   ; the driver", L"x.sys"},
      {L"x.sys ; the \"main\" driver", L"x.sys"},
      {L"\"a;b\"", L"\"a;b\""},
      {L"\"a;b\" ; note", L"\"a;b\""},
      {L"; only a note", L""},
      {L"  plain  ", L"plain"},
      {L"key = \"unterminated ; kept", L"key = \"unterminated ; kept"},
  };
  for (const auto& r : rows) EXPECT_EQ(strip_inf_comment(r.line), r.expected) << platform::wide_to_utf8(r.line);
}

TEST(inf_text, percent_tokens_expand_as_written) {
  inf_table table{{L"Mfg", L"Acme Corp"}, {L"Quoted", L"\"Q v\""}, {L"loop", L"%loop%"}};
  struct row {
    const wchar_t* text;
    const wchar_t* expected;
  } rows[] = {
      {L"%mfg% Inc", L"Acme Corp Inc"},
      {L"100%% of %MFG%", L"100% of Acme Corp"},
      {L"%unknown% x", L"%unknown% x"},
      {L"a %mfg% b % rest", L"a Acme Corp b "},
      {L"%12%\\drv.sys", L"\\SystemRoot\\System32\\Drivers\\drv.sys"},
      {L"%13%\\drv.sys", L"%13%\\drv.sys"},
      {L"%10%", L"\\SystemRoot"},
      {L"%loop%", L"%loop%"},  // a value is not expanded again
      {L"no tokens", L"no tokens"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(setup_inf_file::expand_string(table, r.text), r.expected) << platform::wide_to_utf8(r.text);
  EXPECT_EQ(setup_inf_file::expand_value(table, L" \"%quoted%\" "), L"Q v");
  // A long text of tokens ends within the expansion limit instead of
  // recursing without bound.
  std::wstring many;
  for (int i = 0; i < 20000; ++i) many += L"%mfg%";
  auto expanded = setup_inf_file::expand_string(table, many);
  EXPECT_FALSE(expanded.empty());
  EXPECT_LE(expanded.size(), many.size() * 3);
}

TEST(inf_text, numbers_and_names) {
  EXPECT_EQ(inf_number(L"0x10"), 16u);
  EXPECT_EQ(inf_number(L"16"), 16u);
  EXPECT_EQ(inf_number(L"010"), 8u);
  EXPECT_EQ(inf_number(L" 0x00010001"), 0x10001u);
  EXPECT_EQ(inf_number(L"zz"), 0u);
  EXPECT_EQ(inf_decimal(L" -3x"), -3);
  for (const wchar_t* bad : {L"", L".", L"..", L"..\\x.sys", L"a/b", L"c:x", L"\\x"})
    EXPECT_FALSE(is_plain_inf_file_name(bad)) << platform::wide_to_utf8(bad);
  EXPECT_TRUE(is_plain_inf_file_name(L"vio.sys"));
  EXPECT_FALSE(confined_inf_path("/base", L"..\\..\\etc"));
  EXPECT_FALSE(confined_inf_path("/base", L"a\\..\\..\\etc"));
  EXPECT_FALSE(confined_inf_path("/base", L"c:\\x"));
  EXPECT_EQ(*confined_inf_path("/base", L"\\amd64\\sub"), std::filesystem::path("/base/amd64/sub"));
}

TEST_F(inf_reader, version_strings_continuations_and_driver_ver) {
  auto path = write(
      "; a package\r\n"
      "[Version]\r\n"
      "Signature = \"$Windows NT$\"\r\n"
      "ClassGuid = {4D36E97B-E325-11CE-BFC1-08002BE10318}\r\n"
      "Provider = %Mfg% Drivers\r\n"
      "DriverVer = 06/21/2006,6.1.7600.16385 ; built\r\n"
      "CatalogFile = \"pkg.cat\"\r\n"
      "[Strings]\r\n"
      "Mfg = \"Acme\"\r\n"
      "mfg = \"Acme Two\"\r\n"
      "[Joined]\r\n"
      "first\\\r\n"
      "; between\r\n"
      "second\\\r\n"
      "third\r\n"
      "last\\\r\n");
  setup_inf_file inf;
  ASSERT_TRUE(inf.load(path));
  EXPECT_EQ(inf.get_class_guid(), L"{4D36E97B-E325-11CE-BFC1-08002BE10318}");
  EXPECT_EQ(inf.get_catalog_file(), L"pkg.cat");
  EXPECT_EQ(inf.get_provider(), L"Acme Two Drivers");
  EXPECT_EQ(inf.strings.size(), 1u);
  EXPECT_EQ(inf.get_driver_version_text(), L"6.1.7600.16385");
  EXPECT_EQ(inf.driver_date, boost::posix_time::time_from_string("2006-06-21 00:00:00"));
  EXPECT_EQ(inf.get_driver_version(), (6ull << 48) | (1ull << 32) | (7600ull << 16) | 16385ull);
  EXPECT_EQ(inf.lines_of(L"joined"), std::vector<std::wstring>{L"firstsecondthird"});
  EXPECT_TRUE(inf.has_section(L"STRINGS"));
}

TEST_F(inf_reader, driver_ver_forms_and_failed_loads) {
  struct row {
    const char* driver_ver;  // null: no entry
    const char* date;        // null: not a date
    const wchar_t* text;
  } rows[] = {
      {",1.2.3.4", "1601-01-01 00:00:00", L"1.2.3.4"},
      {"02/30/2006,1.0", "1601-01-01 00:00:00", L"1.0"},
      {"12/01/2020", "2020-12-01 00:00:00", L""},
      {nullptr, nullptr, L""},
  };
  for (const auto& r : rows) {
    std::string text = "[Version]\nSignature=\"$Windows NT$\"\n";
    if (r.driver_ver) text += std::string("DriverVer=") + r.driver_ver + "\n";
    setup_inf_file inf;
    ASSERT_TRUE(inf.load(write(text)));
    if (r.date)
      EXPECT_EQ(inf.driver_date, boost::posix_time::time_from_string(r.date)) << r.driver_ver;
    else
      EXPECT_TRUE(inf.driver_date.is_not_a_date_time());
    EXPECT_EQ(inf.get_driver_version_text(), r.text);
  }
  setup_inf_file inf;
  EXPECT_FALSE(inf.load(write("[Version]\n; only a note\n[Other]\na=b\n")));
  EXPECT_FALSE(inf.load(L""));
  EXPECT_FALSE(inf.load(platform::utf8_to_wide((dir_ / "missing.inf").string())));
  EXPECT_TRUE(inf.path.empty());
  EXPECT_TRUE(inf.sections.empty());
}

TEST_F(inf_reader, decorated_source_tables_and_destination_dirs) {
  setup_inf_file inf;
  ASSERT_TRUE(inf.load(write("[Version]\nSignature=\"$Windows NT$\"\n"
                             "[SourceDisksNames]\n1 = \"Disk\",,,\\plain\n"
                             "[SourceDisksNames.amd64]\n2 = \"Disk\",DRV.CAB,,\\amd64\n3 = \"Disk\",tag.txt,,\\x,0x10\n"
                             "4 = \"Disk\",tag.txt,,\\y\n"
                             "[SourceDisksNames.x86]\n; nothing here\n"
                             "[SourceDisksFiles]\nvio.sys = 1,sub\nVIO.SYS = 1,other,1234\n"
                             "[DestinationDirs]\nDefaultDestDir = 12\nZero = 0\nNeg = -1\nCopy = 11,sub\n")));
  auto amd = inf.get_source_disks_names(L"amd64");
  ASSERT_EQ(amd.size(), 3u);
  EXPECT_TRUE(amd[2].is_cabinet);
  EXPECT_EQ(amd[2].path, L"\\amd64");
  EXPECT_TRUE(amd[3].is_cabinet);
  EXPECT_FALSE(amd[4].is_cabinet);
  auto x86 = inf.get_source_disks_names(L"x86");
  ASSERT_EQ(x86.size(), 1u);
  EXPECT_EQ(x86[1].path, L"\\plain");
  auto files = inf.get_source_disks_files(L"amd64");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[L"vio.sys"].subdirectory, L"other");
  auto dirs = inf.get_destination_dirs();
  EXPECT_EQ(dirs.size(), 2u);
  EXPECT_EQ(dirs[L"copy"].dirid, 11);
  EXPECT_EQ(dirs[L"copy"].subdirectory, L"sub");
  EXPECT_EQ(dirs.count(L"Zero"), 0u);
}

TEST_F(inf_reader, utf16_files_and_long_sections_are_read_whole) {
  std::wstring text = L"\uFEFF[Version]\r\nSignature=\"$Windows NT$\"\r\n[Big]\r\n";
  for (int i = 0; i < 500; ++i) text += L"line" + std::to_wstring(i) + L" = value\r\n";
  auto le = platform::wide_to_utf16le(text);
  setup_inf_file inf;
  ASSERT_TRUE(inf.load(write(std::string(le.begin(), le.end()))));
  ASSERT_EQ(inf.lines_of(L"Big").size(), 500u);
  EXPECT_EQ(inf.lines_of(L"Big").back(), L"line499 = value");
}

}  // namespace
