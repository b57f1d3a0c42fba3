/*
 * Checks cabinet extraction by file contents, times, permission bits and log messages. Cabinets
 * come from two sources: the gcab tool packs real source files, and stored_cabinet puts the bytes
 * together by hand for cases such as hostile names, spanned sets and chosen attributes. The
 * fixture creates the source files and an output folder in a temporary directory. The commands
 * gcab and cabextract must be available, the latter as the reference for the result.
 */
#include "tessel/windows/cabinet.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <random>

#include "disk_images.hpp"
#include "tessel/common/log_capture.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using tessel::windows::extract_cabinet;
using tessel::windows::get_fdi_error_text;

// Appends the low byte first, as the cabinet format stores its numbers; put32 builds on this with
// the low half first.
void put16(std::string& s, unsigned v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& s, unsigned v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

// Date and time are packed in the DOS way: years since 1980, month and day make 0x52CF, and hours,
// minutes and two-second units make 0x6DAF. Odd seconds cannot be expressed.
struct entry {
  std::string name;
  std::string data;
  unsigned attributes = 0x20;
  unsigned date = ((2021 - 1980) << 9) | (6 << 5) | 15;  // 15 June 2021
  unsigned time = (13 << 11) | (45 << 5) | (30 / 2);     // 13:45:30
};

// A single-folder cabinet with stored (uncompressed) data and no checksums;
// part of a set when it names a previous or a next cabinet.
std::string stored_cabinet(const std::vector<entry>& entries, const std::string& previous = "",
                           const std::string& next = "", unsigned index = 0) {
  std::string files, data;
  // Position of a file in the uncompressed data of the folder, not in the cabinet: after a file of
  // 4 bytes the next one has offset 4.
  unsigned offset = 0;
  for (const auto& e : entries) {
    put32(files, static_cast<unsigned>(e.data.size()));
    put32(files, offset);
    put16(files, 0);
    put16(files, e.date);
    put16(files, e.time);
    put16(files, e.attributes);
    files += e.name;
    files += '\0';
    data += e.data;
    offset += static_cast<unsigned>(e.data.size());
  }
  std::string blocks;
  unsigned count = 0;
  // The format allows at most 32768 uncompressed bytes in a block, so 40000 bytes become blocks of
  // 32768 and 7232. The test on count gives one empty block when there is no data at all.
  for (std::size_t at = 0; at < data.size() || count == 0; at += 32768) {
    std::string chunk = data.substr(at, 32768);
    put32(blocks, 0);
    // Stored data has the same compressed and uncompressed size, so the length is written twice.
    put16(blocks, static_cast<unsigned>(chunk.size()));
    put16(blocks, static_cast<unsigned>(chunk.size()));
    blocks += chunk;
    ++count;
    if (data.empty()) break;
  }
  std::string set_names;
  unsigned flags = 0;
  if (!previous.empty()) {
    flags |= 1;
    // The zero bytes are added as characters because a zero inside a string literal would end it
    // when appended. The previous pair has to come before the next pair.
    set_names += previous + '\0' + "disk" + '\0';
  }
  if (!next.empty()) {
    flags |= 2;
    set_names += next + '\0' + "disk" + '\0';
  }
  // The fixed header takes 36 bytes and the set names lengthen it, so the offsets below must be
  // worked out from this sum. Without names the file entries begin at 36 + 8 = 44.
  const unsigned header = 36 + static_cast<unsigned>(set_names.size()), folder = 8;
  std::string cab = "MSCF";
  put32(cab, 0);
  put32(cab, static_cast<unsigned>(header + folder + files.size() + blocks.size()));
  put32(cab, 0);
  put32(cab, header + folder);
  put32(cab, 0);
  cab += static_cast<char>(3);
  cab += static_cast<char>(1);
  put16(cab, 1);
  put16(cab, static_cast<unsigned>(entries.size()));
  put16(cab, flags);
  // The same set number goes into all cabinets made here, so those of a spanned set match; index
  // gives the place within the set.
  put16(cab, 0x1234);
  put16(cab, index);
  cab += set_names;
  // From here on comes the folder record: where the data blocks begin, how many there are, and
  // compression type 0 for stored data.
  put32(cab, static_cast<unsigned>(header + folder + files.size()));
  put16(cab, count);
  put16(cab, 0);
  return cab + files + blocks;
}

// Maps relative paths to contents. Folders are left out, but empty files stay in, so a missing
// empty file shows up in a comparison.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = velmor_test::read_file(e.path());
  return out;
}

class cabinet_test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixed seed gives the same bytes in each run. 150000 bytes need five blocks of 32768, and
    // seven different letters leave something to compress.
    std::mt19937 rng(3);
    std::string noise(150000, '\0');
    for (auto& c : noise) c = static_cast<char>(rng() % 7 + 'a');
    fs::create_directories(dir_ / "src" / "sub");
    velmor_test::write_file(dir_ / "src" / "a.txt", "first file\r\n");
    velmor_test::write_file(dir_ / "src" / "sub" / "b.bin", noise);
    velmor_test::write_file(dir_ / "src" / "sub" / "empty", "");
    fs::create_directory(dir_ / "out");
  }
  // Makes a cabinet of the source files with gcab (MSZIP when compressed).
  fs::path gcab(bool compressed) {
    fs::path cab = dir_ / (compressed ? "z.cab" : "s.cab");
    // Changing into the source folder makes the names in the cabinet relative to it.
    std::string cmd = "cd '" + (dir_ / "src").string() + "' && gcab -c " + (compressed ? "-z " : "") + "'" +
                      cab.string() + "' a.txt sub/b.bin sub/empty";
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a path.
    EXPECT_EQ(velmor_test::sh(cmd), 0);
    return cab;
  }
  fs::path write_cabinet(const std::vector<entry>& entries, const std::string& name = "m.cab") {
    velmor_test::write_file(dir_ / name, stored_cabinet(entries));
    return dir_ / name;
  }
  velmor_test::temp_dir dir_{"cab"};
};

TEST_F(cabinet_test, gcab_cabinets_extract_as_cabextract_does) {
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "MSZIP" : "stored");
    fs::path cab = gcab(compressed);
    fs::path ours = dir_ / (compressed ? "ours_z" : "ours_s"), theirs = dir_ / (compressed ? "ref_z" : "ref_s");
    // Our target has to exist beforehand, since extraction into a missing folder fails; cabextract
    // creates its own.
    fs::create_directory(ours);
    ASSERT_TRUE(extract_cabinet(cab.wstring(), L"", ours.wstring()));
    ASSERT_EQ(velmor_test::sh("cabextract -q -d '" + theirs.string() + "' '" + cab.string() + "'"), 0);
    auto expected = tree(theirs);
    // Keeps the comparison from passing when both trees are empty.
    EXPECT_EQ(expected.size(), 3u);
    EXPECT_EQ(tree(ours), expected);
    for (const auto& [name, data] : expected)
      EXPECT_EQ(fs::last_write_time(ours / name), fs::last_write_time(theirs / name)) << name;
  }
}

TEST_F(cabinet_test, one_file_by_base_name_in_any_letter_case) {
  fs::path cab = gcab(true);
  ASSERT_TRUE(extract_cabinet(cab.wstring(), L"B.BIN", (dir_ / "out").wstring()));
  auto got = tree(dir_ / "out");
  ASSERT_EQ(got.size(), 1u);
  // The name is compared without its folder, yet the file is still written below sub.
  EXPECT_EQ(got.begin()->first, "sub/b.bin");

  // Fails here with no target folder, then again with one, so the second call shows that a name
  // without a match is itself a failure and writes nothing.
  EXPECT_FALSE(extract_cabinet(cab.wstring(), L"none.sys", (dir_ / "out2").wstring()));
  fs::create_directory(dir_ / "out2");
  EXPECT_FALSE(extract_cabinet(cab.wstring(), L"none.sys", (dir_ / "out2").wstring()));
  EXPECT_TRUE(tree(dir_ / "out2").empty());
}

TEST_F(cabinet_test, damaged_or_foreign_files_name_their_error) {
  fs::path cab = gcab(true);
  std::string bytes = velmor_test::read_file(cab);
  struct {
    std::string name, content;
    std::wstring text;
  } cases[] = {
      {"truncated.cab", bytes.substr(0, bytes.size() / 2), L"Corrupt cabinet"},
      {"header.cab", bytes.substr(0, 20), L"Corrupt cabinet"},
      {"text.cab", "this is no cabinet at all, just some text", L"Not a cabinet"},
  };
  // The first 20 bytes of a real cabinet still hold its signature, so the cut header is reported
  // as corrupt and not as a foreign file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velmor_test::write_file(dir_ / c.name, c.content);
    velmor_test::log_capture log(1);
    EXPECT_FALSE(extract_cabinet((dir_ / c.name).wstring(), L"", (dir_ / "out").wstring()));
    EXPECT_TRUE(log.contains(L"Failed to extract cab file. Error (" + c.text + L")"));
  }
}

TEST_F(cabinet_test, entries_leaving_the_target_are_refused_before_writing) {
  for (std::string bad : {"..\\evil.txt", "sub\\..\\..\\evil.txt", "\\evil.txt", "/evil.txt", "C:\\evil.txt",
                          "../evil.txt"}) {
    SCOPED_TRACE(bad);
    // The harmless entry comes first, so an empty output folder shows that all names are checked
    // before the first file is written.
    fs::path cab = write_cabinet({{"ok.txt", "fine"}, {bad, "bad"}});
    velmor_test::log_capture log(1);
    EXPECT_FALSE(extract_cabinet(cab.wstring(), L"", (dir_ / "out").wstring()));
    EXPECT_TRUE(log.contains(L"Refused cabinet entry outside the target folder"));
    EXPECT_TRUE(tree(dir_ / "out").empty());
    EXPECT_FALSE(fs::exists(dir_ / "evil.txt"));
  }
  // Inner folders with backslashes are fine.
  fs::path cab = write_cabinet({{"drivers\\net\\x.inf", "inf"}});
  EXPECT_TRUE(extract_cabinet(cab.wstring(), L"", (dir_ / "out").wstring()));
  EXPECT_EQ(velmor_test::read_file(dir_ / "out" / "drivers" / "net" / "x.inf"), "inf");
}

TEST_F(cabinet_test, spanned_sets_continue_in_the_named_cabinets) {
  // The recorded name differs in case from two.cab on disk, and just the first cabinet is passed
  // to the call.
  velmor_test::write_file(dir_ / "one.cab", stored_cabinet({{"a.txt", "in one"}}, "", "TWO.cab", 0));
  velmor_test::write_file(dir_ / "two.cab", stored_cabinet({{"sub\\b.txt", "in two"}}, "one.cab", "", 1));
  ASSERT_TRUE(extract_cabinet((dir_ / "one.cab").wstring(), L"", (dir_ / "out").wstring()));
  std::map<std::string, std::string> expected{{"a.txt", "in one"}, {"sub/b.txt", "in two"}};
  // Names of the set are found in the first cabinet's folder, whatever their letter case.
  EXPECT_EQ(tree(dir_ / "out"), expected);

  // A next cabinet that is missing, and one whose name leaves the folder.
  velmor_test::log_capture log(1);
  velmor_test::write_file(dir_ / "lone.cab", stored_cabinet({{"c.txt", "c"}}, "", "gone.cab"));
  EXPECT_FALSE(extract_cabinet((dir_ / "lone.cab").wstring(), L"", (dir_ / "out").wstring()));
  EXPECT_TRUE(log.contains(L"Failed to extract cab file. Error (Cabinet not found)"));
  velmor_test::write_file(dir_ / "escape.cab", stored_cabinet({{"d.txt", "d"}}, "", "../two.cab"));
  EXPECT_FALSE(extract_cabinet((dir_ / "escape.cab").wstring(), L"", (dir_ / "out").wstring()));
  EXPECT_TRUE(log.contains(L"Failed to extract cab file. Error (Cabinet returned on fdintNEXT_CABINET is incorrect)"));
  // c.txt lies complete in lone.cab, yet nothing of it may remain when the set cannot be finished.
  EXPECT_FALSE(fs::exists(dir_ / "out" / "c.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "out" / "d.txt"));
}

TEST_F(cabinet_test, times_and_read_only_flag_follow_the_cabinet) {
  entry ro{"ro.txt", "read only"};
  // Adds the read-only bit to the default attributes.
  ro.attributes = 0x21;
  entry utc{"utc.txt", "utc time"};
  // Bit 0x100 makes the stored time count as UTC; without it the time is local, as the two time
  // checks below show.
  utc.attributes = 0x120;
  fs::path cab = write_cabinet({ro, utc});
  // The cabinet itself is read-only and stays so.
  ::chmod(cab.c_str(), 0444);
  // An existing read-only target is replaced and loses the flag when the
  // cabinet does not set it.
  velmor_test::write_file(dir_ / "out" / "utc.txt", "old");
  ::chmod((dir_ / "out" / "utc.txt").c_str(), 0444);
  ASSERT_TRUE(extract_cabinet(cab.wstring(), L"", (dir_ / "out").wstring()));

  struct stat st {};
  ASSERT_EQ(::stat(cab.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  ASSERT_EQ(::stat((dir_ / "out" / "ro.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  std::tm tm{};
  // tm counts years from 1900 and months from zero, so 121 and 5 are June 2021.
  tm.tm_year = 121;
  tm.tm_mon = 5;
  tm.tm_mday = 15;
  tm.tm_hour = 13;
  tm.tm_min = 45;
  tm.tm_sec = 30;
  std::tm local = tm;
  // A negative value lets mktime find out whether daylight saving time applies. The copy is needed
  // because mktime changes its argument, while timegm below needs the plain fields.
  local.tm_isdst = -1;
  EXPECT_EQ(st.st_mtime, std::mktime(&local));
  ASSERT_EQ(::stat((dir_ / "out" / "utc.txt").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0200, 0u);
  EXPECT_EQ(st.st_mtime, ::timegm(&tm));
  EXPECT_EQ(velmor_test::read_file(dir_ / "out" / "utc.txt"), "utc time");
}

TEST_F(cabinet_test, missing_paths_and_long_names) {
  velmor_test::log_capture log(1);
  fs::path cab = gcab(false);
  EXPECT_FALSE(extract_cabinet((dir_ / "none.cab").wstring(), L"", (dir_ / "out").wstring()));
  EXPECT_FALSE(extract_cabinet(cab.wstring(), L"", (dir_ / "none").wstring()));
  // A missing cabinet or target folder gives false without a log line at this level.
  EXPECT_TRUE(log.lines().empty());

  // Two parts of 120 characters pass the path limit together, while each stays within the usual
  // 255-byte limit for a single name.
  fs::path deep = dir_ / std::string(120, 'd') / std::string(120, 'e');
  fs::create_directories(deep);
  EXPECT_FALSE(extract_cabinet(cab.wstring(), L"", deep.wstring()));
  EXPECT_TRUE(log.contains(L"Can't copy target dir ("));
  EXPECT_FALSE(extract_cabinet(cab.wstring(), std::wstring(300, L'x'), (dir_ / "out").wstring()));
  EXPECT_TRUE(log.contains(L"Can't copy extract file name ("));

  // The bound: a target folder of 254 characters is taken, one of 255 is not.
  for (std::size_t length : {254u, 255u}) {
    SCOPED_TRACE(length);
    const std::string base = (dir_ / "").string();
    // Keeps the subtraction below from wrapping around when the temporary path is long, and leaves
    // room for a folder name.
    ASSERT_LT(base.size() + 2, length);
    fs::path exact = base + std::string(length - base.size(), 'f');
    ASSERT_EQ(exact.string().size(), length);
    fs::create_directories(exact);
    velmor_test::log_capture bound(1);
    EXPECT_EQ(extract_cabinet(cab.wstring(), L"", exact.wstring()), length == 254);
    EXPECT_EQ(bound.contains(L"Can't copy target dir ("), length == 255);
  }
}

// Codes 0 and 11 are the ends of the known range; 12 and -1 lie just outside and share one
// fallback text.
TEST(cabinet_errors, texts_by_code) {
  EXPECT_EQ(get_fdi_error_text(0), L"No error");
  EXPECT_EQ(get_fdi_error_text(4), L"Corrupt cabinet");
  EXPECT_EQ(get_fdi_error_text(10), L"Cabinet returned on fdintNEXT_CABINET is incorrect");
  EXPECT_EQ(get_fdi_error_text(11), L"Application aborted");
  EXPECT_EQ(get_fdi_error_text(12), L"Unknown error");
  EXPECT_EQ(get_fdi_error_text(-1), L"Unknown error");
}

}  // namespace
