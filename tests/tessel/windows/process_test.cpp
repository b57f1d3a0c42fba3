#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/clock.hpp"
#include "platform/code_page.hpp"
#include "platform/errors.hpp"
#include "platform/process/procfs.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"
#include "../common/log_capture.hpp"
#include "test_support.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/process.hpp"

using tessel::windows::command_privacy;
using tessel::windows::process;
namespace fs = std::filesystem;

namespace {

using velmor_test::log_capture;

std::wstring sh(const std::wstring& script) { return process::make_command_line(L"/bin/sh", {L"-c", script}); }

bool run(const std::wstring& command, std::wstring& output, std::uint64_t timeout = 300) {
  return process::exec_console_application_with_timeout(command, output, timeout);
}

std::string ps(const std::string& args) {
  std::wstring out;
  process::exec_console_application_with_timeout(L"ps " + platform::utf8_to_wide(args), out, 60);
  return platform::wide_to_utf8(out);
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  return s;
}

}  // namespace

TEST(process_exec, results_and_captured_output) {
  struct {
    std::wstring command;
    bool result;
    platform::DWORD error;
    std::wstring output;
  } cases[] = {
      {sh(L"echo out; echo err 1>&2"), true, 0, L"out\n"},
      {sh(L"printf partial; exit 3"), false, 3, L"partial"},
      {sh(L"echo \"$1|$2\"") + L" x " + process::quote_argument(L"a b;c"), true, 0, L"a b;c|\n"},
      {L"/nonexistent/program arg", false, platform::ERROR_FILE_NOT_FOUND, L""},
      // The command's standard input is empty: a program that reads it ends.
      {L"/bin/cat", true, 0, L""},
      {sh(L"read line; echo \"read:$line\""), true, 0, L"read:\n"},
  };
  for (const auto& c : cases) {
    std::wstring output = L"stale";
    // No time limit: a program waiting for input must still end.
    EXPECT_EQ(process::exec_console_application_with_timeout(c.command, output, UINT64_MAX), c.result) << c.command;
    EXPECT_EQ(platform::GetLastError(), c.error) << c.command;
    EXPECT_EQ(output, c.output) << c.command;
  }

  std::wstring untouched = L"keep";
  EXPECT_FALSE(run(L"", untouched));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(untouched, L"keep");
}

// The end mark: the file is renamed by the time the run returns with the
// whole output and the exit code, whether the command succeeded or failed;
// a command the time-out ended is not marked.
TEST(process_exec, the_end_mark_is_renamed_when_the_command_ends_on_its_own) {
  velmor_test::temp_dir dir("ended");
  struct case_t {
    const wchar_t* script;
    std::uint64_t timeout;
    bool result;
    platform::DWORD error;
    const wchar_t* output;
    bool marked;
  } cases[] = {
      {L"echo last; exit 4", UINT64_MAX, false, 4, L"last\n", true},
      {L"echo ok", UINT64_MAX, true, 0, L"ok\n", true},
      {L"sleep 30", 0, false, platform::ERROR_TIMEOUT, L"", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path from = dir / ("script" + std::to_string(n));
    const fs::path to = dir / ("script" + std::to_string(n++) + ".ran");
    velmor_test::write_file(from, "x");
    std::wstring output;
    EXPECT_EQ(process::exec_console_application_with_timeout(sh(c.script), output, c.timeout, command_privacy::plain,
                                                             {}, {from.wstring(), to.wstring()}),
              c.result)
        << c.script;
    EXPECT_EQ(platform::GetLastError(), c.error) << c.script;
    EXPECT_EQ(output, c.output) << c.script;
    EXPECT_EQ(fs::exists(to), c.marked) << c.script;
    EXPECT_EQ(fs::exists(from), !c.marked) << c.script;
  }
}

TEST(process_exec, output_longer_than_one_piece_arrives_whole_and_in_order) {
  std::wstring output;
  ASSERT_TRUE(run(sh(L"i=0; while [ $i -lt 400 ]; do echo line$i; i=$((i+1)); done"), output));
  std::wstring expected;
  for (int i = 0; i < 400; ++i) expected += L"line" + std::to_wstring(i) + L"\n";
  EXPECT_GT(expected.size(), 512u);
  EXPECT_EQ(output, expected);
}

TEST(process_exec, double_byte_character_across_pieces_is_converted_whole) {
  const auto old = platform::ansi_code_page();
  platform::set_ansi_code_page(932);
  std::wstring output;
  // 511 blanks, then the two bytes of one Shift-JIS character: the first
  // 512-byte piece ends in the middle of it.
  bool ok = run(sh(L"printf '%511s\\202\\240' ''"), output);
  platform::set_ansi_code_page(old);
  ASSERT_TRUE(ok);
  EXPECT_EQ(output, std::wstring(511, L' ') + L"\u3042");
}

TEST(process_exec, time_out_kills_the_command) {
  platform::fake_clock clock;
  platform::scoped_clock use(clock);
  log_capture log(4);
  std::wstring output;
  auto done = std::async(std::launch::async, [&] {
    bool r = run(sh(L"echo before; sleep 30; echo after"), output, 300);
    return std::make_pair(r, platform::GetLastError());
  });
  ASSERT_TRUE(clock.wait_for_blocked(1));
  clock.advance(std::chrono::seconds(299));
  ASSERT_TRUE(log.wait_for(L"is still running. (299 seconds)"));
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock.advance(std::chrono::seconds(2));
  auto [result, error] = done.get();
  EXPECT_FALSE(result);
  EXPECT_EQ(error, platform::ERROR_TIMEOUT);
  EXPECT_EQ(output, L"before\n");
  EXPECT_TRUE(log.contains(L"when it is running (301) seconds which is over (300) seconds."));

  // A limit of 0 ends a command still running at its first idle cycle.
  EXPECT_FALSE(run(sh(L"sleep 30"), output, 0));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_TIMEOUT);
}

// Output beyond what any caller reads is dropped, with a note in the log,
// and a command that writes without pause still meets its time-out.
TEST(process_exec, captured_output_is_bounded) {
  log_capture log(4);
  std::wstring output;
  EXPECT_TRUE(run(sh(L"head -c 20000000 /dev/zero | tr '\\0' a"), output));
  EXPECT_EQ(output.size(), 16u << 20);
  EXPECT_EQ(output.find_first_not_of(L'a'), std::wstring::npos);
  EXPECT_TRUE(log.contains(L"bytes; the rest is dropped."));

  platform::fake_clock clock;
  platform::scoped_clock use(clock);
  auto done = std::async(std::launch::async, [&] {
    bool r = run(L"yes", output, 1);
    return std::make_pair(r, platform::GetLastError());
  });
  // The clock moves until the run gives up: a single step could come before
  // the run has read its start time (a slow spawn), and then never end it.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < limit)
    clock.advance(std::chrono::seconds(2));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto [result, error] = done.get();
  EXPECT_FALSE(result);
  EXPECT_EQ(error, platform::ERROR_TIMEOUT);
  EXPECT_LE(output.size(), 16u << 20);
}

TEST(process_exec, a_secret_command_line_is_logged_by_its_program_only) {
  log_capture log(4);
  std::wstring output;
  ASSERT_TRUE(process::exec_console_application_with_timeout(sh(L"echo chap-secret-4711"), output, 300,
                                                             command_privacy::secret));
  EXPECT_EQ(output, L"chap-secret-4711\n");
  EXPECT_FALSE(log.contains(L"chap-secret-4711"));
  EXPECT_TRUE(log.contains(L"exec_console_application_with_timeout(/bin/sh) successfully."));

  ASSERT_TRUE(run(sh(L"echo visible-4712"), output));
  EXPECT_TRUE(log.contains(L"visible-4712"));
}

TEST(process_lookup, agrees_with_ps_and_terminates) {
  velmor_test::temp_dir dir("proc");
  const fs::path sleeper = dir / "velmor_sleeper";
  fs::copy_file("/bin/sleep", sleeper);
  const std::wstring path = platform::utf8_to_wide(sleeper.string());
  ASSERT_TRUE(process::start(process::make_command_line(path, {L"30"})));

  std::shared_ptr<process> found;
  // Until the program has finished starting (its arguments are in place).
  for (int i = 0; i < 500 && !(found && !found->command_line.empty()); ++i) {
    found = process::find_by_path(path);
    if (!found || found->command_line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, path);
  EXPECT_EQ(found->name, L"velmor_sleeper");
  const std::string id = std::to_string(found->id);
  EXPECT_EQ(trim(ps("-o args= -p " + id)), platform::wide_to_utf8(found->command_line));
  EXPECT_EQ(trim(ps("-o comm= -p " + id)), "velmor_sleeper");
  EXPECT_EQ(found->command_line, path + L" 30");

  // Separators of either kind match; letter case does not.
  std::wstring backslashed = path;
  std::replace(backslashed.begin(), backslashed.end(), L'/', L'\\');
  auto again = process::find_by_path(backslashed);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, found->id);
  std::wstring upper = path;
  upper.replace(upper.size() - 7, 7, L"SLEEPER");
  EXPECT_FALSE(process::find_by_path(upper));
  EXPECT_FALSE(process::find_by_path(L""));

  EXPECT_TRUE(found->terminate());
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = !platform::process::is_alive(found->id);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  EXPECT_FALSE(process::find_by_path(path));
}

TEST(process_lookup, every_process_ps_sees_is_listed) {
  const std::string listing = ps("-e -o pid=");
  const auto ids = platform::process::list_process_ids();
  std::set<platform::DWORD> ours(ids.begin(), ids.end());
  std::istringstream in(listing);
  int checked = 0;
  for (unsigned long pid; in >> pid;) {
    if (!platform::process::is_alive(static_cast<platform::DWORD>(pid))) continue;  // ended since
    EXPECT_TRUE(ours.count(static_cast<platform::DWORD>(pid))) << pid;
    ++checked;
  }
  EXPECT_GT(checked, 0);

  auto self = process::get(platform::GetCurrentProcessId());
  EXPECT_EQ(fs::path(platform::wide_to_utf8(self->path)), platform::program_path());
  EXPECT_FALSE(self->command_line.empty());
}

TEST(process_lookup, a_process_that_does_not_exist) {
  log_capture log(4);
  const platform::DWORD missing = 0x7FFFFFF0;
  auto p = process::get(missing);
  EXPECT_EQ(p->id, missing);
  EXPECT_TRUE(p->name.empty());
  EXPECT_TRUE(p->path.empty());
  EXPECT_TRUE(p->command_line.empty());
  EXPECT_TRUE(log.contains(L"Could not open process ( id = 2147483632 )"));
  EXPECT_FALSE(p->terminate());
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_PARAMETER);
}

// Only a run ended by its time-out is repeated: five more times, a second
// apart; a command that fails at once runs once.
TEST(process_retry, repeats_time_outs_only) {
  velmor_test::temp_dir dir("retry");
  const std::wstring runs = platform::utf8_to_wide((dir / "runs").string());
  log_capture log(4);
  std::wstring output;
  EXPECT_FALSE(process::exec_console_application_with_retry(sh(L"echo ran >> '" + runs + L"'; echo failed; exit 1"),
                                                            output));
  EXPECT_EQ(velmor_test::read_file(dir / "runs"), "ran\n");
  EXPECT_EQ(output, L"failed\n");
  EXPECT_TRUE(log.contains(L"Return : failed"));
  EXPECT_EQ(log.count(L"again for retry."), 0u);

  std::error_code ec;
  fs::remove(dir / "runs", ec);
  platform::fake_clock clock;
  platform::scoped_clock use(clock);
  const std::wstring never_ends = sh(L"echo ran >> '" + runs + L"'; sleep 60");
  auto done = std::async(std::launch::async, [&] {
    std::wstring out;
    return process::exec_console_application_with_retry(never_ends, out, 1);
  });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < limit)
    clock.advance(std::chrono::seconds(1));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_FALSE(done.get());
  EXPECT_EQ(velmor_test::read_file(dir / "runs"), "ran\nran\nran\nran\nran\nran\n");
  EXPECT_EQ(log.count(L"Launch the command (" + never_ends + L") again for retry."), 5u);
  EXPECT_EQ(log.count(L"(retry count == 0) : End of retry."), 1u);
}

// A caller that goes on whatever a command's result still finds its
// failure in the log: one error line with the command, its exit code (or
// the error that kept it from starting) and why; nothing for a success.
// The same for a command that is only started, and for the runner that
// retries.
TEST(process_run_logged, a_failure_is_logged_with_its_code_and_reason) {
  struct row {
    std::wstring command;
    std::uint64_t timeout;
    command_privacy privacy;
    bool ok;
    platform::DWORD code;
    std::wstring failure;  // also the logged reason
    std::wstring shown;    // the command as the line shows it
    std::wstring logged{};  // the logged reason where it is not the failure's
  } rows[] = {
      {sh(L"echo fine"), 300, command_privacy::plain, true, 0, L"", L""},
      {sh(L"echo first; echo '  the disk is gone  '; echo; exit 3"), 300, command_privacy::plain, false, 3,
       L"exit code 3: the disk is gone", L"exit 3"},
      {sh(L"exit 1"), 300, command_privacy::plain, false, 1, L"exit code 1: no output", L"exit 1"},
      {L"/nonexistent/tool /s", 300, command_privacy::plain, false, platform::ERROR_FILE_NOT_FOUND,
       L"not started, error 2: The system cannot find the file specified.", L"/nonexistent/tool /s"},
      {sh(L"sleep 30"), 0, command_privacy::plain, false, platform::ERROR_TIMEOUT,
       L"exit code 1460: it ran longer than 0 seconds and was ended", L"sleep 30"},
      {sh(L"echo chap-secret-4713; exit 2"), 300, command_privacy::secret, false, 2,
       L"exit code 2: chap-secret-4713", L"(/bin/sh)", L"exit code 2: its output is not logged"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(platform::wide_to_utf8(r.command));
    log_capture log(1);
    const auto result = process::run_logged(r.command, r.timeout, r.privacy);
    EXPECT_EQ(result.ok, r.ok);
    EXPECT_EQ(result.code, r.code);
    EXPECT_EQ(platform::GetLastError(), r.code);
    EXPECT_EQ(result.failure(), r.failure);
    const auto lines = log.lines();
    if (r.ok) {
      EXPECT_EQ(log.count(L"The command ("), 0u);
      continue;
    }
    ASSERT_EQ(log.count(L"The command ("), 1u);
    const auto line = *std::find_if(lines.begin(), lines.end(),
                                    [](const std::wstring& l) { return l.find(L"The command (") != std::wstring::npos; });
    EXPECT_NE(line.find(L"|E|"), std::wstring::npos) << platform::wide_to_utf8(line);
    const std::wstring& logged = r.logged.empty() ? r.failure : r.logged;
    const std::wstring end = logged.back() == L'.' ? L"" : L".";
    EXPECT_NE(line.find(L") failed: " + logged + end), std::wstring::npos) << platform::wide_to_utf8(line);
    EXPECT_EQ(line.find(L".."), std::wstring::npos) << platform::wide_to_utf8(line);
    EXPECT_NE(line.find(r.shown), std::wstring::npos) << platform::wide_to_utf8(line);
    if (r.privacy == command_privacy::secret) {
      EXPECT_EQ(line.find(L"echo"), std::wstring::npos);
      EXPECT_EQ(line.find(L"chap-secret"), std::wstring::npos);
    }
  }

  log_capture log(1);
  EXPECT_FALSE(process::start(L"/nonexistent/started --now"));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(log.contains(L"The command (/nonexistent/started --now) failed: not started, error 2: "
                           L"The system cannot find the file specified."));
  std::wstring output;
  EXPECT_FALSE(process::exec_console_application_with_retry(sh(L"echo refused; exit 5"), output));
  EXPECT_EQ(platform::GetLastError(), 5u);
  EXPECT_TRUE(log.contains(L"Return : refused"));
  EXPECT_TRUE(log.contains(L"echo refused; exit 5\") failed: exit code 5: refused."));
}

TEST(process_lookup, find_by_name_ignores_case_and_suspend_stops_the_process) {
  velmor_test::temp_dir dir("byname");
  const fs::path program = dir / "winlogon.exe";
  fs::copy_file("/bin/sleep", program);
  ASSERT_TRUE(process::start(process::make_command_line(platform::utf8_to_wide(program.string()), {L"30"})));
  std::vector<std::shared_ptr<process>> found;
  for (int i = 0; i < 500 && found.empty(); ++i) {
    found = process::find_by_name(L"WINLOGON.EXE");
    if (found.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->name, L"winlogon.exe");
  EXPECT_EQ(process::find_by_name(L"winlogon.exe").size(), 1u);
  EXPECT_TRUE(process::find_by_name(L"winlogon").empty());
  EXPECT_GT(process::find_by_name(L"").size(), 1u);

  ASSERT_TRUE(process::suspend(found[0]->id));
  EXPECT_EQ(velmor_test::await_process_state(static_cast<int>(found[0]->id), "T"), "T");
  EXPECT_TRUE(found[0]->terminate());

  log_capture log(1);
  EXPECT_FALSE(process::suspend(0x7ffffff0));
  EXPECT_TRUE(log.contains(L"Could not open process ( id = 2147483632 )"));
}
