/*
 * Drives the zip writer and the unzip reader end to end, over files in temporary folders and over
 * in-memory streams. Archives made by the writer are judged by outside programs (unzip, zipinfo,
 * Python's zipfile) as well as by the reader, and the reader is also fed archives made by those
 * programs, so a mistake shared by both halves does not cancel itself out. Writers live in inner
 * scopes because an archive is finished by close() or, failing that, by the destructor, and the
 * checks that follow need the finished bytes. The external tools must be installed for the tests
 * to pass.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <streambuf>

#include "log_capture.hpp"
#include "platform/utf.hpp"
#include "test_support.hpp"
#include "tessel/common/archive.hpp"
#include "tessel/windows/process.hpp"

using namespace tessel::archive;
using tessel::windows::process;
using velmor_test::log_capture;
using velmor_test::read_file;
using velmor_test::write_file;
namespace fs = std::filesystem;

namespace {

std::wstring wide(const fs::path& p) { return platform::utf8_to_wide(p.string()); }

// Runs a tool; its standard output, and whether it ended with 0.
std::pair<bool, std::string> tool(const std::wstring& program, const std::vector<std::wstring>& args) {
  // Output is handed back even when the run failed, so a caller that takes just `.second` sees a
  // failure as text that does not match.
  std::wstring out;
  bool ok = process::exec_console_application_with_timeout(process::make_command_line(program, args), out, 120);
  return {ok, platform::wide_to_utf8(out)};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// zipinfo's "name method" pairs, in the archive's order.
std::vector<std::pair<std::string, std::string>> methods(const fs::path& archive) {
  std::vector<std::pair<std::string, std::string>> out;
  // The exit status of zipinfo is dropped here; a failed run yields no parsable lines and so an
  // empty list, which the comparisons in the tests reject.
  for (const auto& l : lines(tool(L"zipinfo", {wide(archive)}).second)) {
    std::istringstream f(l);
    std::vector<std::string> w;
    for (std::string x; f >> x;) w.push_back(x);
    // An entry line has nine words: permissions, version, system, size, flags, method, date, time,
    // name. Word 5 is the method and the last word the name, so "-rw-r--r-- 2.0 unx 2000 b- defN
    // ... logs/a.txt" gives ("logs/a.txt", "defN"). Header and total lines fail the test on the
    // first character or the word count. A name with a blank would come back as its last word, so
    // the tests use names without blanks.
    if (w.size() >= 9 && (w[0][0] == '-' || w[0][0] == 'd')) out.emplace_back(w.back(), w[5]);
  }
  return out;
}

bool archive_tests_ok(const fs::path& archive) { return tool(L"unzip", {L"-tq", wide(archive)}).first; }

// A stream buffer over a string that refuses every write.
class read_only_buffer : public std::stringbuf {
 public:
  // Opened for reading and writing, so the refusal comes from the overrides below and not from the
  // open mode; reading and seeking keep working.
  explicit read_only_buffer(const std::string& s) : std::stringbuf(s, std::ios::in | std::ios::out) {}

 protected:
  // A count of 0 is a short write, which makes std::ostream::write set badbit on the stream.
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
  int_type overflow(int_type) override { return traits_type::eof(); }
};

}  // namespace

TEST(zip_writer, entries_pass_the_tools_with_the_expected_names_and_methods) {
  velmor_test::temp_dir dir("zip");
  fs::create_directories(dir / "logs" / "sub");
  write_file(dir / "logs" / "a.txt", std::string(2000, 'a'));
  write_file(dir / "logs" / "sub" / "b.txt", "bb");
  write_file(dir / "single.txt", "single file text, long enough to deflate");
  const fs::path archive = dir / "out.zip";
  {
    auto z = zip::create(archive);
    ASSERT_TRUE(z);
    // The method follows from the content: 500 equal bytes shrink and are deflated, while the
    // three bytes of "tiny" would gain nothing and are stored.
    EXPECT_TRUE(z->add_data("status.json", std::string(500, '{')));
    EXPECT_TRUE(z->add_data("tiny", "abc"));
    EXPECT_TRUE(z->add_data("folder/", ""));
    // Adding a folder puts its own name in front of its entries and writes an entry for the folder
    // itself and for each subfolder, hence "logs/" and "logs/sub/" below.
    EXPECT_TRUE(z->add(dir / "logs"));
    EXPECT_TRUE(z->add(dir / "single.txt"));
    EXPECT_TRUE(z->close());
    // Once closed, the writer takes no more entries, yet closing it a second time still reports
    // success.
    EXPECT_FALSE(z->add_data("late", "x"));
    EXPECT_TRUE(z->close());
  }
  EXPECT_TRUE(archive_tests_ok(archive));
  auto m = methods(archive);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"status.json", "defN"}, {"tiny", "stor"},          {"folder/", "stor"},
      {"logs/", "stor"},       {"logs/a.txt", "defN"},    {"logs/sub/", "stor"},
      {"logs/sub/b.txt", "stor"}, {"single.txt", "defN"}};
  // Order counts here too. Directory iteration has no specified order, so the writer has to list a
  // folder in a stable one for this to hold.
  EXPECT_EQ(m, expected);
  EXPECT_EQ(tool(L"unzip", {L"-p", wide(archive), L"logs/a.txt"}).second, std::string(2000, 'a'));
  // Within the classic format: no zip64 records.
  EXPECT_EQ(read_file(archive).find(std::string("PK\x06\x06", 4)), std::string::npos);
}

TEST(zip_writer, refused_names_and_entries) {
  std::stringstream s;
  auto z = zip::create(s);
  ASSERT_TRUE(z);
  for (const char* name : {"/abs", "back\\slash", "c:drive", ""}) EXPECT_FALSE(z->add_data(name, "data")) << name;
  // A trailing slash marks a folder entry; the same kind of name with empty data is accepted in
  // the test above.
  EXPECT_FALSE(z->add_data("dir/", "a folder entry carries no data"));
  EXPECT_FALSE(z->add("/nonexistent/path"));
  // Refusals do not spoil the writer: a good entry after them is taken and the archive still
  // closes.
  EXPECT_TRUE(z->add_data("ok.txt", "fine"));
  EXPECT_TRUE(z->close());
  auto r = unzip::open(s);
  ASSERT_TRUE(r);
  // Lookup ignores case, so "OK.TXT" finds "ok.txt".
  EXPECT_TRUE(r->contains("OK.TXT"));
  EXPECT_FALSE(r->contains("abs"));
}

TEST(zip_writer, folders_with_filters_and_contents) {
  velmor_test::temp_dir dir("zipf");
  fs::create_directories(dir / "jobs" / "x");
  fs::create_directories(dir / "jobs" / "empty");
  write_file(dir / "jobs" / "a.json", "{}");
  write_file(dir / "jobs" / "a.tmp", "tmp");
  write_file(dir / "jobs" / "x" / "b.json", "{\"b\":1}");
  fs::create_directories(dir / "void");
  const fs::path archive = dir / "jobs.zip";
  {
    auto z = zip::create(archive);
    ASSERT_TRUE(z);
    // add_folder stores files alone, under the folder's name: "jobs/empty" leaves no trace in the
    // names below, and a.tmp falls to the filter.
    EXPECT_TRUE(z->add_folder(dir / "jobs", {"*.tmp", "*.chk"}));
    // With no file to store, add_folder and add_folder_contents report failure, whereas add
    // succeeds on the same empty folder because it writes the entry "void/".
    EXPECT_FALSE(z->add_folder(dir / "void", {}));
    EXPECT_FALSE(z->add_folder_contents(dir / "void"));
    EXPECT_TRUE(z->add(dir / "void"));
    EXPECT_TRUE(z->close());
  }
  std::vector<std::string> names;
  for (const auto& [name, method] : methods(archive)) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"jobs/a.json", "jobs/x/b.json", "void/"}));

  const fs::path contents = dir / "contents.zip";
  {
    auto z = zip::create(contents);
    // The contents variant drops the folder's own name, so the entry is "b.json" and not
    // "x/b.json".
    EXPECT_TRUE(z->add_folder_contents(dir / "jobs" / "x"));
  }  // the destructor finishes it
  EXPECT_EQ(methods(contents).at(0).first, "b.json");

  // The table fixes four rules. "*.ext" compares extensions, and a bare "*" has none, so it
  // matches just names without one. A filter with a folder must equal the whole path. A plain file
  // name compares stems, so "a.txt" also excludes "a.log" and "a". Case matters throughout, and an
  // empty filter list excludes nothing.
  struct {
    std::vector<fs::path> filters;
    fs::path entry;
    bool excluded;
  } cases[] = {
      {{"*.tmp"}, "/d/a.tmp", true},      {{"*.tmp"}, "/d/b.tmp", true},   {{"*.tmp"}, "/d/a.TMP", false},
      {{"*"}, "/d/noext", true},          {{"*"}, "/d/a.txt", false},      {{"/d/a.txt"}, "/d/a.txt", true},
      {{"/d/a.txt"}, "/e/a.txt", false},  {{"a.txt"}, "/e/a.log", true},   {{"a.txt"}, "/e/a", true},
      {{"a.txt"}, "/e/A.txt", false},     {{}, "/d/a.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(zip_base::is_excluded(c.filters, c.entry), c.excluded) << c.entry;
}

TEST(zip_writer, appending_keeps_old_entries_and_a_failed_append_leaves_the_archive_intact) {
  velmor_test::temp_dir dir("zipa");
  const fs::path archive = dir / "a.zip";
  {
    auto z = zip::create(archive);
    ASSERT_TRUE(z);
    EXPECT_TRUE(z->add_data("first.txt", "one"));
  }
  {
    // Creating over an existing archive opens it for appending; the two entries counted below are
    // one from each writer.
    auto z = zip::create(archive);
    ASSERT_TRUE(z);
    EXPECT_TRUE(z->add_data("second.txt", "two two two two"));
    EXPECT_TRUE(z->close());
  }
  EXPECT_TRUE(archive_tests_ok(archive));
  ASSERT_EQ(methods(archive).size(), 2u);
  const std::string before = read_file(archive);

  // The source of a new entry disappears before the archive is finished.
  const fs::path big = dir / "big.bin";
  write_file(big, std::string(9u << 20, 'b'));
  log_capture log(1);
  {
    auto z = zip::create(archive);
    ASSERT_TRUE(z);
    EXPECT_TRUE(z->add_data("third.txt", std::string(100, 't')));
    EXPECT_TRUE(z->add(big));
    // add() has already succeeded; the file's content is still needed when the archive is
    // finished, so it is close() that fails.
    fs::remove(big);
    EXPECT_FALSE(z->close());
  }
  EXPECT_TRUE(log.contains(L"Failed to finalize archive ."));
  // Byte equality shows that the old archive was not touched, not even by "third.txt", whose data
  // was at hand.
  EXPECT_EQ(read_file(archive), before);
  std::size_t files = 0;
  // big.bin is gone by now, so the one file counted is a.zip itself.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1u);  // no temporary copy left behind

  // The same failure at destruction is logged, not thrown.
  write_file(big, std::string(9u << 20, 'b'));
  // The same capture is still running and already holds the earlier failure. The baseline is taken
  // after the first writer is gone, so the difference counts the next writer alone.
  const std::size_t lines_before = log.count(L"Failed to finalize archive .");
  {
    auto z = zip::create(archive);
    ASSERT_TRUE(z);
    EXPECT_TRUE(z->add(big));
    fs::remove(big);
  }
  EXPECT_EQ(log.count(L"Failed to finalize archive ."), lines_before + 1);
  EXPECT_EQ(read_file(archive), before);

  // A stream that refuses the finished archive: reported, old bytes kept.
  std::stringstream good;
  {
    auto z = zip::create(good);
    z->add_data("x", "xyz xyz xyz");
  }
  read_only_buffer buffer(good.str());
  std::iostream refusing(&buffer);
  {
    // Opening succeeds because it needs to read the old archive; the refusal shows up when close()
    // writes the result.
    auto z = zip::create(refusing);
    ASSERT_TRUE(z);
    EXPECT_TRUE(z->add_data("y", "more"));
    EXPECT_FALSE(z->close());
  }
  EXPECT_EQ(buffer.str(), good.str());
}

TEST(zip_writer, open_failures) {
  velmor_test::temp_dir dir("zipe");
  write_file(dir / "text.zip", "this is not an archive at all");
  log_capture log(1);
  EXPECT_FALSE(zip::create(dir / "text.zip"));
  EXPECT_TRUE(log.contains(L"Failed to initialize archive."));
  EXPECT_FALSE(unzip::open(dir / "text.zip"));
  EXPECT_FALSE(unzip::open(dir / "missing.zip"));
  write_file(dir / "empty.zip", "");
  // An empty file is refused by path, while the empty stream further down opens as an archive
  // without entries.
  EXPECT_FALSE(unzip::open(dir / "empty.zip"));
  EXPECT_FALSE(unzip::open(dir.path()));
  EXPECT_TRUE(log.contains(L"Unknown exception"));

  // A new archive closed without entries is a valid empty archive.
  auto z = zip::create(dir / "new.zip");
  ASSERT_TRUE(z);
  EXPECT_TRUE(z->close());
  // 22 bytes is the end-of-central-directory record without a comment, which is the whole of an
  // empty zip.
  EXPECT_EQ(fs::file_size(dir / "new.zip"), 22u);
  auto r = unzip::open(dir / "new.zip");
  ASSERT_TRUE(r);
  std::vector<fs::path> paths;
  EXPECT_TRUE(r->extract_all(dir / "x", paths));
  EXPECT_TRUE(paths.empty());

  std::stringstream empty;
  auto e = unzip::open(empty);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->extract_all(dir / "y", paths));
  EXPECT_FALSE(e->contains("a"));
}

TEST(unzip_reader, archives_of_other_tools_read_back_equal) {
  velmor_test::temp_dir dir("unz");
  const fs::path src = dir / "src";
  fs::create_directories(src / "a" / "deep");
  std::string binary;
  // Yields bytes from 0 to 250 (0, 138, 25, ...), including zeros and values above 127, so any
  // text handling would damage them. The product stays below 2^31 for i < 70000.
  for (int i = 0; i < 70000; ++i) binary += static_cast<char>((i * 7919) % 251);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a/deep/bin.dat", binary}, {"a/text.txt", "hello\r\nworld\n"}, {"empty.txt", ""}, {"Data.TXT", "case"}};
  for (const auto& [name, data] : files) write_file(src / name, data);

  const fs::path by_zip = dir / "by_zip.zip";
  // The paths travel as $0 and $1, so the shell needs no quoting of them. Changing into the source
  // first makes the entry names relative to it.
  ASSERT_TRUE(tool(L"/bin/sh", {L"-c", L"cd \"$0\" && zip -qr \"$1\" .", wide(src), wide(by_zip)}).first);
  const fs::path by_python = dir / "by_python.zip";
  ASSERT_TRUE(tool(L"python3", {L"-c",
                                L"import os, sys, zipfile\n"
                                L"with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                                L"    for root, dirs, names in os.walk(sys.argv[1]):\n"
                                L"        for n in names:\n"
                                L"            p = os.path.join(root, n)\n"
                                L"            z.write(p, os.path.relpath(p, sys.argv[1]))\n",
                                wide(src), wide(by_python)})
                  .first);

  for (const fs::path& archive : {by_zip, by_python}) {
    auto r = unzip::open(archive);
    ASSERT_TRUE(r) << archive;
    EXPECT_TRUE(r->contains("data.txt"));
    const fs::path out = dir / ("out_" + archive.stem().string());
    // Starts with an element to show that extract_all appends to the list instead of clearing it.
    std::vector<fs::path> paths = {"kept"};
    ASSERT_TRUE(r->extract_all(out, paths)) << archive;
    // Four files plus "kept" make 5 for both archives. The one from zip -r also carries folder
    // entries, so these are not reported as extracted paths.
    EXPECT_EQ(paths.size(), files.size() + 1);
    EXPECT_EQ(paths.front(), "kept");
    for (const auto& [name, data] : files) EXPECT_EQ(read_file(out / name), data) << archive << " " << name;
    // Extracting a single entry also matches its name without regard to case, and creates the
    // missing parent folders "one/two".
    EXPECT_TRUE(r->extract("A/TEXT.txt", (dir / "one" / "two" / "t.txt").string()));
    EXPECT_EQ(read_file(dir / "one" / "two" / "t.txt"), "hello\r\nworld\n");
    EXPECT_FALSE(r->extract("missing", (dir / "m.txt").string()));
  }
}

TEST(unzip_reader, entries_that_leave_the_folder_are_refused) {
  velmor_test::temp_dir dir("unzbad");
  for (const char* bad : {"../x.txt", "a/../../x.txt", "/abs.txt", "c:/x.txt", "a\\..\\..\\x.txt"}) {
    const fs::path archive = dir / "bad.zip";
    fs::remove(archive);
    ASSERT_TRUE(tool(L"python3", {L"-c",
                                  L"import sys, zipfile\n"
                                  L"with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                                  L"    z.writestr('ok/first.txt', 'fine')\n"
                                  L"    z.writestr(sys.argv[2], 'escaped')\n",
                                  wide(archive), platform::utf8_to_wide(bad)})
                    .first);
    auto r = unzip::open(archive);
    ASSERT_TRUE(r) << bad;
    // Two levels deep, so an escape would land inside the temporary folder where it can be seen:
    // from out/inner, both "../x.txt" and "a/../../x.txt" lead to out/x.txt.
    const fs::path out = dir / "out" / "inner";
    std::vector<fs::path> paths;
    log_capture log(1);
    EXPECT_FALSE(r->extract_all(out, paths)) << bad;
    EXPECT_TRUE(log.contains(L"refused")) << bad;
    // Extraction goes in archive order and stops at the bad entry; what came before it stays on
    // disk and in the list.
    EXPECT_EQ(read_file(out / "ok" / "first.txt"), "fine");
    EXPECT_FALSE(fs::exists(dir / "out" / "x.txt")) << bad;
    EXPECT_FALSE(fs::exists(dir / "x.txt")) << bad;
    EXPECT_EQ(paths.size(), 1u);
  }
}

TEST(zip_writer, entries_stop_short_of_65535) {
  std::stringstream s;
  {
    auto z = zip::create(s);
    ASSERT_TRUE(z);
    // Indices 0 to 65533 make 65534 entries. The classic end record counts entries in 16 bits,
    // where 65535 is the marker for zip64, so one entry more would need the larger format.
    for (int i = 0; i < 65534; ++i) ASSERT_TRUE(z->add_data("e" + std::to_string(i), "")) << i;
    EXPECT_FALSE(z->add_data("one.too.many", ""));
    EXPECT_TRUE(z->close());
  }
  EXPECT_EQ(s.str().find(std::string("PK\x06\x06", 4)), std::string::npos);
  // A full archive still reads back; an append to it adds nothing.
  auto r = unzip::open(s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->contains("e65533"));
  // Lets go of the stream before a writer is opened on it.
  r.reset();
  auto again = zip::create(s);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->add_data("more", ""));
}

TEST(zip_writer, a_stream_archive_that_would_shrink_leaves_no_stale_end_behind) {
  velmor_test::temp_dir dir("zipshrink");
  const std::string big = velmor_test::noise(20000, 1);
  // Returns nothing because ASSERT macros need a void function; a failure in here ends the lambda,
  // not the calling test.
  auto fill = [&](std::iostream& s) {
    auto z = zip::create(s);
    ASSERT_TRUE(z);
    ASSERT_TRUE(z->add_data("a", big));
    ASSERT_TRUE(z->add_data("b", "bee"));
    ASSERT_TRUE(z->close());
  };
  // What another reader finds in the archive: the size of entry a, read whole.
  auto read_a = [&](const fs::path& archive) {
    // The tool result carries print's newline, hence "5\n" and "20000\n" in the comparisons.
    return tool(L"python3",
                {L"-c", L"import sys, zipfile; print(len(zipfile.ZipFile(sys.argv[1]).read('a')))", wide(archive)});
  };

  // An entry replaced by a smaller one in a string stream: the stream holds
  // the new archive alone.
  std::stringstream s;
  fill(s);
  {
    auto z = zip::create(s);
    ASSERT_TRUE(z);
    ASSERT_TRUE(z->add_data("a", "small"));
    EXPECT_TRUE(z->close());
  }
  // Zip readers look for the end record backwards from the end of the file. Had the tail of the
  // longer old archive stayed behind the new one, Python would find the old record first.
  write_file(dir / "s.zip", s.str());
  EXPECT_EQ(read_a(dir / "s.zip"), std::make_pair(true, std::string("5\n")));

  // A stream that cannot be cut shorter keeps the old archive, and the
  // failure is reported.
  {
    std::fstream f(dir / "f.zip", std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
    fill(f);
    auto z = zip::create(f);
    ASSERT_TRUE(z);
    ASSERT_TRUE(z->add_data("a", "small"));
    log_capture log(1);
    EXPECT_FALSE(z->close());
  }
  // Read after the scope has closed the fstream, so the file on disk is complete.
  EXPECT_EQ(read_a(dir / "f.zip"), std::make_pair(true, std::string("20000\n")));
}

TEST(zip_writer, folder_walks_follow_no_symbolic_links) {
  velmor_test::temp_dir dir("ziplink");
  write_file(dir / "secret.txt", "outside");
  fs::create_directories(dir / "logs" / "sub");
  write_file(dir / "logs" / "a.txt", "a");
  // Link targets are relative to the folder holding the link: "up" leads back to logs, as does
  // "self" below. Following either would never end, and following leak.txt would pack a file from
  // outside the folder.
  fs::create_directory_symlink("..", dir / "logs" / "sub" / "up");
  fs::create_directory_symlink(".", dir / "logs" / "self");
  fs::create_symlink(dir / "secret.txt", dir / "logs" / "leak.txt");
  const fs::path archive = dir / "logs.zip";
  {
    auto z = zip::create(archive);
    ASSERT_TRUE(z);
    EXPECT_TRUE(z->add(dir / "logs"));
    // Adds "logs/a.txt" a second time; the names below show it once, so a repeated name replaces
    // the entry instead of doubling it.
    EXPECT_TRUE(z->add_folder(dir / "logs", {}));
    EXPECT_TRUE(z->close());
  }
  std::vector<std::string> names;
  for (const auto& [name, method] : methods(archive)) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"logs/", "logs/a.txt", "logs/sub/"}));
}

// A relative folder that does not exist yet takes every entry, not only the
// first one.
TEST(unzip_reader, extracts_into_a_new_relative_folder) {
  velmor_test::temp_dir dir("unzrel");
  const fs::path archive = dir / "two.zip";
  {
    auto z = zip::create(archive);
    ASSERT_TRUE(z);
    ASSERT_TRUE(z->add_data("a/one.txt", "first"));
    ASSERT_TRUE(z->add_data("a/b/two.txt", "second"));
    ASSERT_TRUE(z->add_data("three.txt", "third"));
    ASSERT_TRUE(z->close());
  }
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  auto r = unzip::open(archive);
  ASSERT_TRUE(r);
  std::vector<fs::path> paths;
  // The result is kept and checked after the working directory is restored, since that directory
  // belongs to the whole process and a failed ASSERT leaves the test at once.
  const bool ok = r->extract_all(fs::path("new") / "out", paths);
  fs::current_path(before);
  ASSERT_TRUE(ok);
  EXPECT_EQ(paths.size(), 3u);
  EXPECT_EQ(read_file(dir / "new/out/a/one.txt"), "first");
  EXPECT_EQ(read_file(dir / "new/out/a/b/two.txt"), "second");
  EXPECT_EQ(read_file(dir / "new/out/three.txt"), "third");
}

namespace {

// A small archive whose entries unpack to far more (a "zip bomb" in
// little): unpacked within a bound only, refused before anything is written
// when the entries announce more.
TEST(unzip_reader, entries_that_announce_more_than_the_bound_write_nothing) {
  velmor_test::temp_dir dir("unzbound");
  std::stringstream packed;
  {
    auto z = tessel::archive::zip::create(packed);
    ASSERT_TRUE(z);
    ASSERT_TRUE(z->add_data("a.bin", std::string(4 << 20, '\0')));
    ASSERT_TRUE(z->add_data("b.bin", std::string(4 << 20, '\0')));
    ASSERT_TRUE(z->close());
  }
  EXPECT_LT(packed.str().size(), 64u << 10);
  // The entries announce 4 MiB each, 8 MiB together. 1 MiB is too little for either; 6 MiB would
  // hold a.bin alone, so its absence shows that the sum is checked before writing; 8 MiB equals
  // the sum and is allowed, so the bound is inclusive.
  for (std::uint64_t most : {std::uint64_t{1} << 20, std::uint64_t{6} << 20, std::uint64_t{8} << 20}) {
    std::stringstream in(packed.str());
    auto r = tessel::archive::unzip::open(in);
    ASSERT_TRUE(r);
    const fs::path out = dir / ("out" + std::to_string(most));
    std::vector<fs::path> paths;
    const bool fits = most >= (std::uint64_t{8} << 20);
    EXPECT_EQ(r->extract_all(out, paths, most), fits) << most;
    EXPECT_EQ(fs::exists(out / "a.bin"), fits) << most;
    EXPECT_EQ(paths.size(), fits ? 2u : 0u) << most;
  }
}

}  // namespace
