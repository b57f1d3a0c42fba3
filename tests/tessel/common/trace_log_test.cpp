/*
 * Drives the trace logger and checks what it writes. The fixture points the logger at a file in a
 * temporary directory, sets level and rotation and writes a start line; its tests then log
 * messages and read the file back, either as raw lines or as pairs of level letter and message.
 * Level, rotation and target file are shared by the whole process, so a test that changes them
 * relies on TearDown to put them back. The test outside the fixture captures the debugger output
 * instead.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/process_env.hpp"
#include "platform/utf.hpp"
#include "test_support.hpp"
#include "tessel/common/trace_log.hpp"

using namespace tessel;
namespace fs = std::filesystem;

namespace {

// Group 1 is the level letter, group 2 the message with any leading space. The dot matches no line
// feed, so a line has to come without its terminator.
const std::regex header_re(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \(T\d{4,}\) \|([REWNIDLTU])\|(.*)$)");

// getline drops the terminators, and the final one adds no extra element. A blank line does come
// back as an empty string, so tests that compare the number of lines notice it.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(velmor_test::read_file(p));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Letter and message of each line; fails the test on a line without a header.
std::vector<std::pair<char, std::string>> parse(const fs::path& p) {
  std::vector<std::pair<char, std::string>> out;
  for (const auto& l : lines_of(p)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(l, m, header_re)) << l;
    if (!m.empty()) out.emplace_back(m[1].str()[0], m[2].str());
  }
  return out;
}

// Raw lines count from the start line, so the first message of a test is lines[1] there but
// element 0 of written().
class trace_log_file : public ::testing::Test {
 protected:
  void SetUp() override {
    trace_log_set_rotation(0x200000, 10);
    trace_log_set_level(2);
    path_ = dir_ / "test.log";
    trace_log_set_file(platform::utf8_to_wide(path_.string()));
    // A unique first line, so that folding state from other tests never applies.
    trace_log(-1, L"start %s", platform::utf8_to_wide(::testing::UnitTest::GetInstance()->current_test_info()->name()));
  }
  // Runs before dir_ is destroyed, so the logger no longer points into the directory by then.
  void TearDown() override {
    trace_log_set_file(L"");
    trace_log_set_level(2);
    trace_log_set_rotation(0x200000, 10);
  }
  // Lines after the start line.
  std::vector<std::pair<char, std::string>> written() {
    auto all = parse(path_);
    if (!all.empty()) all.erase(all.begin());
    return all;
  }
  velmor_test::temp_dir dir_{"log"};
  fs::path path_;
};

}  // namespace

// A line passes when its level is not above the current one: at level 2, 4 is dropped and -1
// passes; at level 0, 1 is dropped. The U line comes from level 0; 42 is above 10 and leaves
// nothing.
TEST_F(trace_log_file, levels_gate_lines) {
  trace_log(4, L"info hidden");
  trace_log(2, L"warning shown");
  trace_log(-1, L"always shown");
  trace_log_set_level(0);
  trace_log(1, L"error hidden at 0");
  trace_log(0, L"zero shown");
  trace_log_set_level(10);
  trace_log(10, L"trace shown");
  trace_log(7, L"seven is E");
  trace_log(42, L"other is U");
  using p = std::pair<char, std::string>;
  EXPECT_EQ(written(), (std::vector<p>{{'W', "warning shown"},
                                      {'R', "always shown"},
                                      {'U', "zero shown"},
                                      {'T', "trace shown"},
                                      {'E', "seven is E"}}));
}

TEST_F(trace_log_file, message_ending_in_line_feed_gets_no_second_one) {
  trace_log(2, L"with newline\n");
  trace_log(2, L"after");
  auto lines = lines_of(path_);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("with newline"), std::string::npos);
  EXPECT_NE(lines[2].find("after"), std::string::npos);
}

TEST_F(trace_log_file, located_message_ending_in_line_feed_leaves_no_blank_line) {
  trace_log_located(1, L"DeleteSnapshots(%s) - Returned HRESULT = 0x%08lx\n", std::wstring(L"set"), 0x80042308u);
  trace_log(2, L"after");
  auto lines = lines_of(path_);
  ASSERT_EQ(lines.size(), 3u);
  // The space after the code shows that the line feed inside a located message became a space.
  EXPECT_NE(lines[1].find("Returned HRESULT = 0x80042308 "), std::string::npos);
  EXPECT_NE(lines[2].find("after"), std::string::npos);
}

// The first message is written at once and the two repeats are only counted. The different message
// then brings out the count, as an R line ahead of itself.
TEST_F(trace_log_file, repeats_are_folded) {
  for (int i = 0; i < 3; ++i) trace_log(2, L"same three");
  trace_log(1, L"other");
  using p = std::pair<char, std::string>;
  auto w = written();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0], (p{'W', "same three"}));
  EXPECT_EQ(w[1], (p{'R', " Last message repeated 2 times"}));
  EXPECT_EQ(w[2], (p{'E', "other"}));
}

// 102 is 1 + 100 + 1: the first is written, the next 100 become the count, and the last is written
// afresh without a different message in between.
TEST_F(trace_log_file, folding_stops_at_one_hundred) {
  for (int i = 0; i < 102; ++i) trace_log(2, L"same 102");
  auto w = written();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].second, "same 102");
  EXPECT_EQ(w[1].second, " Last message repeated 100 times");
  EXPECT_EQ(w[2].second, "same 102");
}

TEST_F(trace_log_file, same_text_at_another_level_is_a_repeat) {
  trace_log(2, L"levels");
  trace_log(1, L"levels");
  trace_log(2, L"next");
  auto w = written();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[1].second, " Last message repeated 1 times");
}

TEST_F(trace_log_file, rotation_keeps_nine_old_files) {
  // The count of 10 includes the current file, which leaves path.1 to path.9 for old ones.
  trace_log_set_rotation(300, 10);
  for (int i = 0; i < 400; ++i) trace_log(2, L"rotating line number %d with some padding text", i);
  for (int i = 1; i <= 9; ++i) EXPECT_TRUE(fs::exists(path_.string() + "." + std::to_string(i))) << i;
  EXPECT_FALSE(fs::exists(path_.string() + ".10"));
  // Every file holds whole lines; path.1 is newer than path.2.
  auto newest_old = parse(path_.string() + ".1");
  auto older = parse(path_.string() + ".2");
  ASSERT_FALSE(newest_old.empty());
  ASSERT_FALSE(older.empty());
  // Compares as text, not by number. That works because the last lines of the loop all have three
  // digits.
  EXPECT_GT(newest_old.front().second, older.front().second);
  // The file that reached the limit was moved away: the current one is small.
  EXPECT_LT(fs::file_size(path_), 300u);
  trace_log_set_rotation(300, 2);
  for (int i = 0; i < 50; ++i) trace_log(2, L"two files only %d padding padding padding", i);
  EXPECT_TRUE(fs::exists(path_.string() + ".1"));
}

// Thread and line number make each message unique, so nothing is folded and exactly 8 * 300 = 2400
// lines are expected. They stay far below the 2 MiB limit, so none move to another file.
TEST_F(trace_log_file, threads_never_interleave_lines) {
  constexpr int threads = 8, per_thread = 300;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([t] {
      for (int i = 0; i < per_thread; ++i) trace_log(2, L"thread %d line %d \u00e9\u4e2d", t, i);
    });
  for (auto& th : pool) th.join();
  auto w = written();
  ASSERT_EQ(w.size(), static_cast<size_t>(threads * per_thread));
  // The bytes are the UTF-8 forms of the two non-ASCII characters logged. A single digit is
  // matched for the thread, so there can be at most ten.
  std::regex body(R"(^thread (\d) line (\d+) \xC3\xA9\xE4\xB8\xAD$)");
  std::vector<int> next(threads, 0);
  for (const auto& [letter, msg] : w) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(msg, m, body)) << msg;
    int t = std::stoi(m[1]);
    // Lines of different threads may alternate, but those of one thread must keep their order
    // without gaps.
    EXPECT_EQ(std::stoi(m[2]), next[t]++);
  }
  EXPECT_TRUE(platform::is_valid_utf8(velmor_test::read_file(path_)));
  // The file must not begin with a byte order mark.
  EXPECT_NE(velmor_test::read_file(path_).substr(0, 3), "\xEF\xBB\xBF");
}

TEST_F(trace_log_file, located_prefix_and_tracers) {
  // Mixed separators check that the base name starts after the last one of either kind. The prefix
  // is its first eight characters: setup_inf_file.cpp gives setup_in.
  trace_log_located_write(1, "C:\\src\\x/setup_inf_file.cpp", 1985, L"Failed to copy file from (%s) to (%s) with %s.",
                          tessel::make_format_args(std::wstring(L"a"), std::wstring(L"b"), std::wstring(L"c")));
  trace_log_located(1, L"short %d", 5);
  trace_log_set_level(6);
  {
    plain_trace_scope scope(L"tessel::windows::wmi_services::connect");
    std::uint32_t hr = 0x80041003;
    // The scope reads hr through the pointer on entry and again on exit, hence two different
    // codes. hr is declared first so that it outlives the scope, and with_result leaves before the
    // outer scope does.
    trace_scope with_result(L"tessel::x::y", &hr);
    hr = 0;
  }
  trace_log_set_level(5);
  { plain_trace_scope hidden(L"not::traced"); }
  auto lines = lines_of(path_);
  // One start line, two located messages and four scope lines; the scope at level 5 adds none.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_NE(lines[1].find("|E|setup_in(1985) - Failed to copy file from (a) to (b) with c. "), std::string::npos);
  EXPECT_EQ(lines[1].back(), ' ');
  EXPECT_NE(lines[2].find("|E|trace_lo("), std::string::npos);
  EXPECT_NE(lines[3].find("|L|tessel::windows::wmi_services::connect - Entered."), std::string::npos);
  EXPECT_NE(lines[4].find("|L|tessel::x::y - Entered (0x80041003)."), std::string::npos);
  EXPECT_NE(lines[5].find("|L|tessel::x::y - Exit (0x00000000)."), std::string::npos);
  EXPECT_NE(lines[6].find("|L|tessel::windows::wmi_services::connect - Exit."), std::string::npos);
}

TEST(trace_log, before_a_file_is_set_lines_go_to_the_debugger_output) {
  trace_log_set_file(L"");
  std::vector<std::wstring> seen;
  auto old = platform::set_debug_sink([&](const std::wstring& t) { seen.push_back(t); });
  trace_log(2, L"to the debugger %d", 1);
  trace_log(2, L"to the debugger %d", 1);  // no folding here
  // Restored before the checks, because an ASSERT that fails returns at once and would leave a
  // sink that refers to the dead vector.
  platform::set_debug_sink(old);
  ASSERT_EQ(seen.size(), 2u);
  std::string s = platform::wide_to_utf8(seen[0]);
  ASSERT_EQ(s.back(), '\n');
  s.pop_back();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(s, m, header_re)) << s;
  // Here a space follows the second bar, unlike ordinary messages in the file.
  EXPECT_EQ(m[2].str(), " to the debugger 1");
}

// The write that brings the file to exactly the limit rotates it.
TEST_F(trace_log_file, a_file_that_reaches_the_limit_exactly_is_rotated) {
  const std::wstring first = L"measured line";
  trace_log(2, L"%s", first);
  const std::uintmax_t size = fs::file_size(path_);
  std::string last_line = lines_of(path_).back();
  // Valid while thread and level letter stay the same, since the other header fields have a fixed
  // width.
  const std::uintmax_t header = last_line.size() - first.size();  // the same for the next line of this thread
  const std::wstring next = L"line that fills the file";
  // The limit is the current size plus header, 24 characters of text and one line feed. Both texts
  // are ASCII, so wide characters and bytes count alike.
  trace_log_set_rotation(static_cast<std::uint32_t>(size + header + next.size() + 1), 10);
  trace_log(2, L"%s", next);
  ASSERT_TRUE(fs::exists(path_.string() + ".1"));
  EXPECT_EQ(parse(path_.string() + ".1").back().second, "line that fills the file");
  // Rotation follows the write, and a new current file appears only with the next message.
  EXPECT_FALSE(fs::exists(path_));
}
