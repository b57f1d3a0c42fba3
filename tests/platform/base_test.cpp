#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"

using namespace platform;

TEST(platform_errors, last_error_is_per_thread_and_errno_maps) {
  SetLastError(ERROR_ACCESS_DENIED);
  std::async(std::launch::async, [] {
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    SetLastError(ERROR_FILE_NOT_FOUND);
  }).get();
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  struct row {
    int e;
    DWORD w;
  } rows[] = {{ENOENT, ERROR_FILE_NOT_FOUND}, {EACCES, ERROR_ACCESS_DENIED}, {EEXIST, ERROR_ALREADY_EXISTS},
              {ENOSPC, ERROR_DISK_FULL},      {ENOTEMPTY, ERROR_DIR_NOT_EMPTY}, {0, ERROR_SUCCESS}};
  for (auto r : rows) EXPECT_EQ(win32_from_errno(r.e), r.w) << r.e;
  EXPECT_EQ(HRESULT_FROM_WIN32(5), static_cast<HRESULT>(0x80070005));
  EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
}

TEST(platform_utf, utf16le_and_utf8_edges) {
  std::wstring text = L"A\u00e9\U0001F600";
  auto le = wide_to_utf16le(text);
  std::vector<std::uint8_t> want = {0x41, 0x00, 0xE9, 0x00, 0x3D, 0xD8, 0x00, 0xDE};
  EXPECT_EQ(le, want);
  EXPECT_EQ(utf16_length(text), 4u);
  EXPECT_EQ(utf16le_to_wide(le.data(), le.size()), text);
  // A lone surrogate and broken UTF-8 become U+FFFD instead of being dropped.
  std::uint8_t lone[] = {0x00, 0xD8, 0x41, 0x00};
  EXPECT_EQ(utf16le_to_wide(lone, 4), L"\uFFFDA");
  EXPECT_EQ(utf8_to_wide("a\xC3"), L"a\uFFFD");
  EXPECT_EQ(utf8_to_wide("\xE0\x80\x80"), L"\uFFFD\uFFFD\uFFFD");  // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));                    // encoded surrogate
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
}

TEST(platform_clock, fake_clock_moves_only_when_advanced) {
  fake_clock fc;
  scoped_clock installed(fc);
  auto t0 = current_clock().utc_now();
  auto k0 = current_clock().tick_ms();
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    current_clock().sleep_ms(5000);
    woke = true;
  });
  ASSERT_TRUE(fc.wait_for_blocked(1));
  fc.advance(std::chrono::milliseconds(4999));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(woke);
  fc.advance(std::chrono::milliseconds(1));
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(current_clock().tick_ms() - k0, 5000u);
  EXPECT_EQ(current_clock().utc_now() - t0, std::chrono::milliseconds(5000));
  // A wall-clock jump does not move the tick count.
  fc.set_utc(t0 - std::chrono::hours(1));
  EXPECT_EQ(current_clock().tick_ms() - k0, 5000u);
}

// A test reads how long each blocked thread waits, whenever it looks: a
// sleep and a wait begun at different ticks show when each began and when
// its time runs out, and each leaves the list as it ends.
TEST(platform_clock, fake_clock_lists_the_blocked_waits_with_their_ticks) {
  fake_clock fc;
  scoped_clock installed(fc);
  const auto k0 = fc.tick_ms();
  EXPECT_TRUE(fc.pending_waits().empty());
  std::thread sleeper([] { current_clock().sleep_ms(5000); });
  ASSERT_TRUE(fc.wait_for_blocked(1));
  fc.advance(std::chrono::milliseconds(1000));
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread waiter([&] {
    std::unique_lock lk(m);
    current_clock().wait_for(lk, cv, 30000, [&] { return done; });
  });
  ASSERT_TRUE(fc.wait_for_blocked(2));
  auto pending = fc.pending_waits();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].since, k0);
  EXPECT_EQ(pending[0].until, k0 + 5000);
  EXPECT_EQ(pending[1].since, k0 + 1000);
  EXPECT_EQ(pending[1].until, k0 + 31000);
  fc.advance(std::chrono::milliseconds(4000));
  sleeper.join();
  pending = fc.pending_waits();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].until, k0 + 31000);
  {
    std::lock_guard g(m);
    done = true;
  }
  cv.notify_all();
  waiter.join();
  EXPECT_TRUE(fc.pending_waits().empty());
  EXPECT_EQ(fc.blocked(), 0);
}

TEST(platform_clock, fake_wait_ends_by_predicate_or_deadline) {
  fake_clock fc;
  std::mutex m;
  std::condition_variable cv;
  bool flag = false;
  std::thread setter([&] {
    fc.wait_for_blocked(1);
    std::lock_guard g(m);
    flag = true;
    cv.notify_all();
  });
  {
    std::unique_lock lk(m);
    EXPECT_TRUE(fc.wait_for(lk, cv, 60000, [&] { return flag; }));
  }
  setter.join();
  std::thread advancer([&] {
    fc.wait_for_blocked(1);
    fc.advance(std::chrono::seconds(61));
  });
  {
    std::unique_lock lk(m);
    EXPECT_FALSE(fc.wait_for(lk, cv, 60000, [] { return false; }));
  }
  advancer.join();
}

TEST(platform_env, machine_root_and_program_folder) {
  const char* env = std::getenv("VELMOR_MACHINE_ROOT");
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(machine_root(), std::filesystem::path(env));
  EXPECT_EQ(program_folder(), program_path().parent_path());
  set_program_folder("/opt/elsewhere");
  EXPECT_EQ(program_folder(), std::filesystem::path("/opt/elsewhere"));
  set_program_folder({});
  EXPECT_EQ(program_path().filename(), "platform_tests");
}

#include "platform/state_file.hpp"
#include "test_support.hpp"

TEST(platform_state_file, replace_and_escape) {
  velmor_test::temp_dir dir("state");
  auto file = dir / "table.tsv";
  ASSERT_TRUE(replace_file_contents(file, "old"));
  ASSERT_TRUE(replace_file_contents(file, "new contents"));
  EXPECT_EQ(velmor_test::read_file(file), "new contents");
  // Nothing but the file itself remains.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
  // A folder that cannot take the temporary file leaves the target untouched.
  EXPECT_FALSE(replace_file_contents(dir / "missing" / "x", "y"));

  std::string raw = "a\tb\nc%d\r";
  std::string esc = percent_escape(raw, "\t\n\r");
  EXPECT_EQ(esc, "a%09b%0Ac%25d%0D");
  EXPECT_EQ(percent_unescape(esc), raw);
  // Damaged escapes are kept as they stand instead of stopping the reader.
  EXPECT_EQ(percent_unescape("50%"), "50%");
  EXPECT_EQ(percent_unescape("%zz%4"), "%zz%4");
}

#include "platform/hex.hpp"

TEST(platform_hex, round_trip_and_refusals) {
  const unsigned char raw[] = {0x00, 0x0a, 0xff, 0x7e};
  EXPECT_EQ(hex_string(raw, sizeof raw), "000aff7e");
  unsigned char back[4] = {1, 1, 1, 1};
  ASSERT_TRUE(parse_hex_string("000AFF7e", back, 4));
  EXPECT_EQ(std::memcmp(back, raw, 4), 0);
  unsigned char kept[2] = {9, 9};
  EXPECT_FALSE(parse_hex_string("0g11", kept, 2));   // not a digit
  EXPECT_FALSE(parse_hex_string("001", kept, 2));    // wrong length
  EXPECT_EQ(kept[0], 9);
}
