/*
 * Formats log lines and appends them to a file, or sends them to the debugger output while no file
 * is set. The located form and the scope classes build their text and end in trace_log_write,
 * which does not test the level itself. One lock guards the shared state and is held through
 * formatting, writing and rotation, so lines from several threads do not mix. The file is opened
 * and closed for each line written, which lets rotation rename it between lines.
 */
#include "tessel/common/trace_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>

#include "platform/clock.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"
#include "tessel/windows/critical_section.hpp"

namespace tessel {

namespace detail {
// A line passes when its level is at most this value, so by default errors and warnings are
// written and notices are not.
std::atomic<int> trace_level{2};
}

namespace {

// Everything here is read and written under lock. last_message holds the message without its
// header, since the time in the header would make each line differ.
struct trace_log_state {
  windows::critical_section lock;
  std::wstring header;
  std::wstring file_path;
  std::wstring last_message;
  std::wstring module_name;
  std::uint32_t size_limit = 0x200000;
  int file_count = 10;
  std::uint32_t repeat_count = 0;
};

// Never destroyed, so that lines written during process teardown are safe.
trace_log_state& state() {
  static trace_log_state* s = new trace_log_state;
  return *s;
}

std::string native(const std::wstring& path) { return platform::wide_to_utf8(path); }

// Needs the lock held and the file closed. Works from the highest number down so that each target
// name is free before the move: with file_count 3, path.1 becomes path.2, then the current file
// becomes path.1. Errors land in ec and are ignored.
void rotate(const trace_log_state& s) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const std::string p = native(s.file_path);
  auto numbered = [&](int i) { return fs::path(p + "." + std::to_string(i)); };
  for (int i = s.file_count - 2; i >= 1; --i) {
    if (fs::exists(numbered(i + 1), ec)) fs::remove(numbered(i + 1), ec);
    if (fs::exists(numbered(i), ec)) fs::rename(numbered(i), numbered(i + 1), ec);
  }
  // path.1 is still there when the loop did not run (file_count 2) or its rename failed.
  if (fs::exists(numbered(1), ec)) fs::remove(numbered(1), ec);
  fs::rename(p, numbered(1), ec);
}

void write_utf8(std::FILE* f, const std::wstring& text) {
  std::string u = platform::wide_to_utf8(text);
  std::fwrite(u.data(), 1, u.size(), f);
}

}  // namespace

// Levels 7, 8 and 9 share the letters of 1, 2 and 3.
wchar_t trace_log_letter(int level) {
  switch (level) {
    case -1: return L'R';
    case 1: case 7: return L'E';
    case 2: case 8: return L'W';
    case 3: case 9: return L'N';
    case 4: return L'I';
    case 5: return L'D';
    case 6: return L'L';
    case 10: return L'T';
    default: return L'U';
  }
}

void trace_log_write(int level, const wchar_t* format, format_args args) {
  trace_log_state& s = state();
  windows::auto_lock guard(s.lock);

  auto now = platform::current_clock().utc_now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  int millis = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  unsigned thread = platform::GetCurrentThreadId();
  wchar_t letter = trace_log_letter(level);
  if (s.module_name.empty())
    s.header = wformat(L"%4d-%02d-%02d %02d:%02d:%02d.%03d (T%04u) |%c|", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, thread, letter);
  else
    s.header = wformat(L"%4d-%02d-%02d %02d:%02d:%02d.%03d (T%04u) (%s) |%c|", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, thread, s.module_name, letter);

  std::wstring message = wformat_v(format, args);

  // Returns before the folding, so the debugger output shows repeats in full.
  if (s.file_path.empty()) {
    platform::OutputDebugStringW(wformat(L"%s %s\n", s.header, message));
    return;
  }

  // Level and thread are not compared, so the same text from another thread folds too. After 100
  // folded repeats the next one gets through, preceded by a line giving the count. A count still
  // pending is written only with the next line that gets through.
  if (message == s.last_message && s.repeat_count < 100) {
    ++s.repeat_count;
    return;
  }
  std::uint32_t folded = s.repeat_count;
  s.repeat_count = 0;
  s.last_message = message;

  // A log tells what the program did and with what: its owner's alone (a
  // file made by an older version keeps its bits until it is rotated).
  const int fd = ::open(native(s.file_path).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::FILE* f = ::fdopen(fd, "ab");
  if (!f) {
    ::close(fd);
    return;
  }
  if (folded > 0) {
    std::wstring fold_header = s.header;
    // The count line borrows the new line's header, with the letter after the first bar changed to
    // R.
    if (auto bar = fold_header.find(L'|'); bar != std::wstring::npos && bar + 1 < fold_header.size())
      fold_header[bar + 1] = L'R';
    write_utf8(f, wformat(L"%s Last message repeated %d times", fold_header, folded));
    std::fputc('\n', f);
    std::fflush(f);
  }
  write_utf8(f, s.header);
  write_utf8(f, message);
  if (message.empty() || message.back() != L'\n') {
    std::fputc('\n', f);
    std::fflush(f);
  }
  // Must be read before fclose. ftell gives -1 on failure, hence the sign test before the unsigned
  // comparison. The line that reaches the limit stays in the old file, and the next write creates
  // a new one.
  long position = std::ftell(f);
  std::fclose(f);
  if (position >= 0 && static_cast<std::uint64_t>(position) >= s.size_limit) rotate(s);
}

void trace_log_init(const std::wstring& module_name) {
  trace_log_state& s = state();
  windows::auto_lock guard(s.lock);
  s.module_name = module_name;
}

void trace_log_set_file(const std::wstring& path) {
  trace_log_state& s = state();
  windows::auto_lock guard(s.lock);
  s.file_path = path;
}

std::wstring trace_log_get_file() {
  trace_log_state& s = state();
  windows::auto_lock guard(s.lock);
  return s.file_path;
}

// Takes effect at the next line written to the file; a size_limit of 0 rotates after each such
// line.
void trace_log_set_rotation(std::uint32_t size_limit, int file_count) {
  trace_log_state& s = state();
  windows::auto_lock guard(s.lock);
  s.size_limit = size_limit;
  s.file_count = file_count;
}

void trace_log_located_write(int level, const char* file, int line, const wchar_t* format, format_args args) {
  std::filesystem::path p(file ? file : "");
  // Cut after widening, so a multi-byte character is not split: trace_log.cpp gives "trace_lo".
  std::wstring stem = platform::utf8_to_wide(p.stem().string()).substr(0, 8);
  std::wstring message = wformat_v(format, args);
  // The line ends after the located form's blank: a line feed that the
  // message brings would leave a blank line behind it.
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) message.pop_back();
  std::wstring text = wformat(L"%s(%d) - %s ", stem, line, message);
  // The finished text goes in as an argument, so a percent sign in it is not read as a format.
  auto a = make_format_args(text);
  trace_log_write(level, L"%s", a);
}

trace_scope::trace_scope(const wchar_t* name, const std::uint32_t* result) : name_(name), result_(result) {
  if (trace_log_enabled(6)) trace_log(6, L"%s - Entered (0x%08X).", name_, result_ ? *result_ : 0u);
}

// Reads the result again, so the exit line shows its final value. The variable must outlive this
// object, so declare it first; a null pointer prints as 0. The name is kept as a pointer and must
// stay valid too.
trace_scope::~trace_scope() {
  if (trace_log_enabled(6)) trace_log(6, L"%s - Exit (0x%08X).", name_, result_ ? *result_ : 0u);
}

plain_trace_scope::plain_trace_scope(const wchar_t* name) : name_(name) {
  if (trace_log_enabled(6)) trace_log(6, L"%s - Entered.", name_);
}

plain_trace_scope::~plain_trace_scope() {
  if (trace_log_enabled(6)) trace_log(6, L"%s - Exit.", name_);
}

}  // namespace tessel
