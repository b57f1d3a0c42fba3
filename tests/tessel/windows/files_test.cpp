/*
 * Checks the file helpers (temporary names, volume lookups, listings, copying, reading, writing,
 * moving and time conversion) and the retry loop of shutdown_system. Most tests work on real files
 * below a temporary directory. The two fixtures redirect process-wide settings such as the machine
 * root and put them back in TearDown, so that one test does not affect the next. Shutdown requests
 * get scripted answers, and their waits run on a fake clock.
 */
#include "tessel/windows/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <filesystem>
#include <future>
#include <mutex>

#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "platform/host/restart.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"
#include "tessel/windows/environment.hpp"
#include "test_support.hpp"

namespace {

using namespace tessel::windows;
namespace fs = std::filesystem;

// w and n are opposite conversions by way of UTF-8: the helpers take and return wide strings,
// while std::filesystem here works on narrow paths.
std::wstring w(const fs::path& p) { return platform::utf8_to_wide(p.string()); }
fs::path n(const std::wstring& p) { return fs::path(platform::wide_to_utf8(p)); }

class Files : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_machine_root(dir_.path() / "machine"); }
  // Runs before dir_ is destroyed, so no global setting still points into the directory when it
  // goes.
  void TearDown() override {
    set_winpe_key_probe(nullptr);
    platform::set_program_folder({});
    platform::set_machine_root({});
  }
  velmor_test::temp_dir dir_{"files"};
};

TEST_F(Files, TemporaryNamesOutsideWindowsPe) {
  // The probe's result chooses the mode: with 2 the caller's folder and prefix are used, with 0,
  // as in the next test, both are ignored.
  set_winpe_key_probe([] { return 2L; });
  std::wstring name = get_temp_file_name(L"tmpfile", w(dir_.path()));
  ASSERT_FALSE(name.empty());
  fs::path p = n(name);
  EXPECT_EQ(p.parent_path(), dir_.path());
  // rfind with position 0 can match only at the very start, so this is a test for the prefix.
  EXPECT_EQ(p.filename().string().rfind("tmp", 0), 0u);
  EXPECT_EQ(p.extension(), ".tmp");
  EXPECT_TRUE(fs::is_regular_file(p));
  EXPECT_EQ(fs::file_size(p), 0u);
  // The first file still exists, so a second call has to find another name.
  EXPECT_NE(get_temp_file_name(L"tmp", w(dir_.path())), name);

  std::wstring folder = get_temp_folder_name(L"tmp", w(dir_.path()));
  ASSERT_FALSE(folder.empty());
  EXPECT_TRUE(fs::is_directory(n(folder)));
  EXPECT_TRUE(fs::is_empty(n(folder)));

  EXPECT_EQ(get_temp_file_name(L"tmp", L""), L"");
  // Existing folders of 245 and 246 characters: only the shorter is taken.
  for (std::size_t length : {245u, 246u}) {
    // The 1 is for the separator. With a base of 41, for example, the folder name gets 204 letters
    // to reach 245. The assertion below keeps the unsigned subtraction from wrapping around.
    const std::size_t base = w(dir_.path()).size() + 1;
    ASSERT_LT(base, length);
    const fs::path existing = dir_.path() / std::string(length - base, length == 245 ? 'a' : 'b');
    fs::create_directories(existing);
    ASSERT_EQ(w(existing).size(), length);
    EXPECT_EQ(get_temp_file_name(L"tmp", w(existing)).empty(), length == 246) << length;
  }
  EXPECT_EQ(get_temp_file_name(L"tmp", w(dir_.path() / "missing")), L"");
  EXPECT_EQ(get_temp_folder_name(L"tmp", w(dir_.path() / "missing")), L"");
}

TEST_F(Files, TemporaryNamesInsideWindowsPeAreCreatedBesideTheProgram) {
  set_winpe_key_probe([] { return 0L; });
  // The test creates neither kit nor kit/Temp, so the first request for a name has to bring them
  // into being.
  platform::set_program_folder(dir_.path() / "kit");
  std::wstring file = get_temp_file_name(L"ignored", L"ignored");
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(n(file).parent_path(), dir_.path() / "kit" / "Temp");
  EXPECT_TRUE(fs::is_regular_file(n(file)));
  EXPECT_TRUE(file.ends_with(L"tmp"));
  struct stat st;
  ASSERT_EQ(::stat(n(file).c_str(), &st), 0);
  // 077 masks the permission bits of group and others, so the file must be open to its owner
  // alone.
  EXPECT_EQ(st.st_mode & 077, 0u);

  std::wstring folder = get_temp_folder_name(L"ignored", L"ignored");
  EXPECT_TRUE(fs::is_directory(n(folder)));
  EXPECT_TRUE(folder.ends_with(L"tmp"));
  EXPECT_NE(n(folder), n(file));

  // A regular file in place of the program folder leaves no way to create Temp. In this mode that
  // surfaces as an exception, whereas the other mode returns an empty name.
  velmor_test::write_file(dir_.path() / "blocked", "a file where the program folder should be");
  platform::set_program_folder(dir_.path() / "blocked");
  EXPECT_THROW(get_temp_file_name(L"", L""), fs::filesystem_error);
}

TEST_F(Files, VolumeLookups) {
  // /proc is a mount point of its own on Linux, so it is the nearest one above this file; the
  // result ends in a slash.
  EXPECT_EQ(get_volume_path_name(L"/proc/self/status"), L"/proc/");
  std::wstring a = get_volume_name_for_mount_point(L"/proc"), b = get_volume_name_for_mount_point(L"/proc/");
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, b);
  EXPECT_EQ(get_volume_name_for_mount_point(L""), L"");
  // An ordinary directory inside a volume is not a mount point and gives an empty name.
  EXPECT_EQ(get_volume_name_for_mount_point(w(dir_.path())), L"");
  EXPECT_EQ(get_volume_path_name(L""), L"");
}

TEST_F(Files, FolderAndFileListsInNameOrder) {
  fs::path root = dir_.path() / "tree";
  fs::create_directories(root / "b" / "inner");
  fs::create_directories(root / "A");
  fs::create_directories(dir_.path() / "outside");
  velmor_test::write_file(dir_.path() / "outside" / "hidden.inf", "");
  // The link leads to a folder with an .inf file. Neither link nor hidden.inf is in the expected
  // lists: links to folders are not listed and not followed.
  fs::create_directory_symlink(dir_.path() / "outside", root / "link");
  for (auto f : {"z.INF", "a.inf", "readme.txt"}) velmor_test::write_file(root / f, "");
  velmor_test::write_file(root / "b" / "drv.inf", "");
  velmor_test::write_file(root / "b" / "inner" / "deep.inf", "");
  velmor_test::write_file(root / "A" / "x.inf", "");

  // Strips the root, so the expected lists do not depend on where the temporary directory lies.
  auto rel = [&](const std::vector<std::wstring>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(fs::relative(n(p), root).string());
    return out;
  };
  EXPECT_EQ(rel(get_folders(w(root), false)), (std::vector<std::string>{"A", "b"}));
  EXPECT_EQ(rel(get_folders(w(root), true)), (std::vector<std::string>{"A", "b", "b/inner"}));
  // The pattern ignores case, as z.INF matches *.inf.
  EXPECT_EQ(rel(get_files(w(root), L"*.inf", false)), (std::vector<std::string>{"a.inf", "z.INF"}));
  // A folder's own files come first, then those of its subfolders in name order, each finished
  // before the next begins. So z.INF stands before A/x.inf.
  EXPECT_EQ(rel(get_files(w(root), L"*.inf", true)),
            (std::vector<std::string>{"a.inf", "z.INF", "A/x.inf", "b/drv.inf", "b/inner/deep.inf"}));
  EXPECT_EQ(rel(get_files(w(root), L"*.*", false)), (std::vector<std::string>{"a.inf", "readme.txt", "z.INF"}));
  EXPECT_EQ(rel(get_files(w(root), L"?.inf", false)), (std::vector<std::string>{"a.inf", "z.INF"}));
  // A root that is missing, or is a file as in the next check, gives an empty list and no
  // exception.
  EXPECT_TRUE(get_files(w(root / "missing"), L"*", true).empty());
  EXPECT_TRUE(get_folders(w(root / "a.inf"), true).empty());
}

TEST_F(Files, CopyDirectory) {
  fs::path src = dir_.path() / "src", dst = dir_.path() / "deep" / "dst";
  fs::create_directories(src / "sub");
  velmor_test::write_file(src / "one.txt", "one");
  velmor_test::write_file(src / "sub" / "two.txt", "two");
  // A relative link; the copy must stay a link and not become a second copy of one.txt.
  fs::create_symlink("one.txt", src / "alias");
  ASSERT_TRUE(copy_directory(w(src), w(dst)));
  EXPECT_EQ(velmor_test::read_file(dst / "sub" / "two.txt"), "two");
  EXPECT_TRUE(fs::is_symlink(dst / "alias"));

  velmor_test::write_file(src / "one.txt", "changed");
  // A file that only the destination has must survive: copying merges into the folder and does not
  // mirror the source. The repeated copy also meets the alias link left by the first one.
  velmor_test::write_file(dst / "kept.txt", "kept");
  EXPECT_TRUE(copy_directory(w(src), w(dst)));  // into an existing destination
  EXPECT_EQ(velmor_test::read_file(dst / "one.txt"), "changed");
  EXPECT_EQ(velmor_test::read_file(dst / "kept.txt"), "kept");

  // A source that is a file or does not exist is refused, and no destination folder is left
  // behind.
  EXPECT_FALSE(copy_directory(w(src / "one.txt"), w(dir_.path() / "x")));
  EXPECT_FALSE(copy_directory(w(dir_.path() / "missing"), w(dir_.path() / "x")));
  EXPECT_FALSE(fs::exists(dir_.path() / "x"));
  // The destination would lie below a regular file, so its folder cannot be created.
  EXPECT_FALSE(copy_directory(w(src), w(src / "one.txt" / "below")));
  // A sub-folder that cannot be copied (a file of its name is in the way)
  // fails the whole copy.
  const fs::path blocked = dir_.path() / "blocked";
  fs::create_directories(blocked);
  velmor_test::write_file(blocked / "sub", "a file where the folder goes");
  EXPECT_FALSE(copy_directory(w(src), w(blocked)));
}

TEST_F(Files, ReadingAndWriting) {
  fs::path text = dir_.path() / "text.txt";
  velmor_test::write_file(text, "\xEF\xBB\xBFline 1\r\nline \xC3\xA9\rend");
  // The byte order mark stays as U+FEFF, \r\n becomes \n, and a lone \r is left alone. A caller
  // that does not want the mark has to strip it.
  EXPECT_EQ(read_utf8_text_file(w(text)), L"\uFEFFline 1\nline \u00e9\rend");
  EXPECT_EQ(read_utf8_text_file(w(dir_.path() / "missing")), L"");

  fs::path out = dir_.path() / "out.cmd";
  ASSERT_TRUE(write_file(w(out), "a\nb"));
  // Writing turns \n into \r\n, so three characters become four bytes.
  EXPECT_EQ(velmor_test::read_file(out), "a\r\nb");
  ASSERT_TRUE(write_file(w(out), "x"));
  EXPECT_EQ(velmor_test::read_file(out), "x");  // truncated first
  EXPECT_FALSE(write_file(w(dir_.path() / "missing" / "f"), "x"));
  // The missing parent folder is reported as file not found, unlike in the lock tests, where it is
  // path not found.
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_FILE_NOT_FOUND);

  // The length is given because the data starts with a zero byte, at which a plain C string would
  // end. The \r\n inside must come back unchanged.
  std::string binary("\x00\x01\r\n\xff", 5);
  velmor_test::write_file(dir_.path() / "bin", binary);
  EXPECT_EQ(read_binary_file(w(dir_.path() / "bin")), binary);
  std::string buffer = "old";
  EXPECT_FALSE(read_binary_file(w(dir_.path() / "missing"), buffer));
  EXPECT_TRUE(read_binary_file(w(dir_.path() / "bin"), buffer));
  EXPECT_EQ(buffer, binary);
}

// A folder is no file: reading one fails as access denied and leaves the
// caller's buffer as it was.
TEST_F(Files, ReadingAFolderFails) {
  const std::wstring folder = w(dir_.path());
  std::string buffer = "kept";
  // Cleared before each call, so that the code read afterwards was set by that call and not by an
  // earlier one.
  platform::SetLastError(0);
  EXPECT_FALSE(read_binary_file(folder, buffer));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_ACCESS_DENIED);
  EXPECT_EQ(buffer, "kept");
  platform::SetLastError(0);
  EXPECT_EQ(read_utf8_text_file(folder), L"");
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_ACCESS_DENIED);
  platform::SetLastError(0);
  // This overload returns an empty string on failure as well as for an empty file; only the last
  // error tells the two apart.
  EXPECT_EQ(read_binary_file(folder), "");
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_ACCESS_DENIED);
}

TEST_F(Files, MoveFileReplace) {
  fs::path a = dir_.path() / "a", b = dir_.path() / "b";
  velmor_test::write_file(a, "new");
  velmor_test::write_file(b, "old");
  move_file_replace(w(a), w(b));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(velmor_test::read_file(b), "new");
  move_file_replace(w(a), w(b));  // no source: the target goes
  EXPECT_FALSE(fs::exists(b));
  // The first move used up a, so it is written again: this failure must come from the target, a
  // folder that is not empty.
  velmor_test::write_file(a, "x");
  fs::create_directories(dir_.path() / "full" / "child");
  EXPECT_THROW(move_file_replace(w(a), w(dir_.path() / "full")), fs::filesystem_error);
}

TEST(FileTime, FromPosixTime) {
  using boost::posix_time::ptime;
  using boost::posix_time::time_from_string;
  EXPECT_EQ(to_file_time(time_from_string("1601-01-01 00:00:00")), 0u);
  // File times count 100-nanosecond steps from 1601, so one microsecond is 10.
  EXPECT_EQ(to_file_time(time_from_string("1601-01-01 00:00:00.000001")), 10u);
  // 11,644,473,600 seconds lie between 1601 and 1970; times 10,000,000 steps a second that gives
  // this number.
  EXPECT_EQ(to_file_time(time_from_string("1970-01-01 00:00:00")), 116444736000000000u);
  EXPECT_EQ(to_file_time(time_from_string("2024-02-29 12:34:56.789012")), 133536836967890120u);
  // A default ptime is not a date; it gives 0, the same value as the start of 1601.
  EXPECT_EQ(to_file_time(ptime()), 0u);
}

class Shutdown : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_machine_root(dir_.path());
    platform::clear_shutdown_record();
    // The sink captures this, so TearDown must restore the previous one before the fixture is
    // destroyed.
    previous_ = platform::set_debug_sink([this](const std::wstring& line) {
      // shutdown_system runs on another thread, and its lines arrive there. The tests read lines_
      // without the lock, but only after run() has collected that thread's result.
      std::lock_guard g(lock_);
      lines_ += line;
    });
  }
  void TearDown() override {
    platform::set_debug_sink(previous_);
    platform::clear_shutdown_record();
    platform::set_machine_root({});
  }
  // Runs shutdown_system on a fake clock, letting each 15-second wait pass.
  bool run(std::size_t expected_waits) {
    platform::fake_clock clock;
    platform::scoped_clock installed(clock);
    auto result = std::async(std::launch::async, [] {
      bool ok = shutdown_system(L"Recovery finished");
      // Read on the thread that made the call, as Windows keeps the last error per thread, and
      // carried back with the result.
      return std::make_pair(ok, platform::GetLastError());
    });
    for (std::size_t i = 0; i < expected_waits; ++i) {
      // Waits until the next wait has really begun; moving the clock earlier would let the 15
      // seconds pass before anyone waits for them.
      EXPECT_TRUE(clock.wait_for_waits_started(i + 1));
      clock.advance(std::chrono::seconds(15));
    }
    // expected_waits must cover all waits of the call: nothing moves the clock after the loop, so
    // a further wait would keep get() from returning.
    auto [ok, error] = result.get();
    last_error_ = error;
    return ok;
  }
  velmor_test::temp_dir dir_{"shutdown"};
  platform::debug_sink previous_;
  std::mutex lock_;
  std::wstring lines_;
  platform::DWORD last_error_ = 0;
};

TEST_F(Shutdown, RetriesWhileWindowsIsNotReady) {
  // Ten scripted refusals; the eleventh request finds the script used up and succeeds.
  platform::script_shutdown_results(std::vector<platform::DWORD>(10, platform::ERROR_NOT_READY));
  EXPECT_TRUE(run(10));
  auto requests = platform::recorded_shutdown_requests();
  ASSERT_EQ(requests.size(), 11u);
  EXPECT_TRUE(requests.back().reboot);
  EXPECT_TRUE(requests.back().force_apps_closed);
  EXPECT_EQ(requests.back().timeout_seconds, 0u);
  EXPECT_EQ(requests.back().message, L"Recovery finished");
  // Ten waits of 15 seconds lie between the first and the last request, which makes 150.
  EXPECT_EQ(requests.back().when - requests.front().when, std::chrono::seconds(150));
  EXPECT_NE(lines_.find(L"Retry the call after 15 seconds.(10)"), std::wstring::npos);
}

TEST_F(Shutdown, GivesUpAfterTenRetries) {
  // One refusal for the first request and one for each of ten retries. The last is not followed by
  // a wait, so run() still expects 10.
  platform::script_shutdown_results(std::vector<platform::DWORD>(11, platform::ERROR_NOT_READY));
  EXPECT_FALSE(run(10));
  EXPECT_EQ(last_error_, platform::ERROR_NOT_READY);
  EXPECT_EQ(platform::recorded_shutdown_requests().size(), 11u);
  // 21 is the number of ERROR_NOT_READY. The next check makes sure that no eleventh retry was
  // announced.
  EXPECT_NE(lines_.find(L"InitiateSystemShutdown failed (21)."), std::wstring::npos);
  EXPECT_EQ(lines_.find(L"(11)"), std::wstring::npos);
}

TEST_F(Shutdown, OtherRefusalsEndAtOnce) {
  // Only ERROR_NOT_READY is retried in these tests; this refusal must end the call without a wait,
  // so run(0) never moves the clock.
  platform::script_shutdown_results({platform::ERROR_ACCESS_DENIED});
  EXPECT_FALSE(run(0));
  EXPECT_EQ(last_error_, platform::ERROR_ACCESS_DENIED);
  EXPECT_EQ(platform::recorded_shutdown_requests().size(), 1u);
}

}  // namespace
