// The process-wide trace log: levelled printf-style lines with a header of
// local time, thread and level letter; identical consecutive messages are
// folded; the file rotates at 0x200000 bytes keeping path.1 to path.9. Until
// a program names its log file, lines go to the debugger output.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "tessel/common/format.hpp"

namespace tessel {

enum TRACE_LOG_LEVEL : int {
  TRACE_LOG_LEVEL_ALWAYS = -1,  // R: always written
  TRACE_LOG_LEVEL_UNKNOWN = 0,  // U
  TRACE_LOG_LEVEL_ERROR = 1,    // E
  TRACE_LOG_LEVEL_WARNING = 2,  // W
  TRACE_LOG_LEVEL_NOTICE = 3,   // N
  TRACE_LOG_LEVEL_INFO = 4,     // I
  TRACE_LOG_LEVEL_DEBUG = 5,    // D
  TRACE_LOG_LEVEL_ENTRY = 6,    // L: function entry and exit
  TRACE_LOG_LEVEL_TRACE = 10,   // T: each read, write and chunk
};

namespace detail {
extern std::atomic<int> trace_level;
}

inline bool trace_log_enabled(int level) { return detail::trace_level.load(std::memory_order_relaxed) >= level; }
inline int trace_log_get_level() { return detail::trace_level.load(std::memory_order_relaxed); }
inline void trace_log_set_level(int level) { detail::trace_level.store(level, std::memory_order_relaxed); }

// Writes one line without the level test.
void trace_log_write(int level, const wchar_t* format, format_args args);

template <class... Args>
void trace_log(int level, wformat_string<Args...> format, const Args&... args) {
  if (!trace_log_enabled(level)) return;
  auto a = make_format_args(args...);
  trace_log_write(level, format.str, a);
}

void trace_log_init(const std::wstring& module_name);
void trace_log_set_file(const std::wstring& path);
std::wstring trace_log_get_file();
// Rotation threshold in bytes and number of files kept (the current one
// included); 0x200000 and 10 unless changed.
void trace_log_set_rotation(std::uint32_t size_limit, int file_count);

// The level letter of a line level.
wchar_t trace_log_letter(int level);

// "%s(%d) - %s " with the first 8 characters of the source file's stem, the
// line and the formatted message.
void trace_log_located_write(int level, const char* file, int line, const wchar_t* format, format_args args);

template <class... Args>
void trace_log_at(int level, const char* file, int line, wformat_string<Args...> format, const Args&... args) {
  auto a = make_format_args(args...);
  trace_log_located_write(level, file, line, format.str, a);
}

// Function entry and exit at level 6, with the value of a result variable.
class trace_scope {
 public:
  trace_scope(const wchar_t* name, const std::uint32_t* result);
  ~trace_scope();
  trace_scope(const trace_scope&) = delete;
  trace_scope& operator=(const trace_scope&) = delete;

 private:
  const wchar_t* name_;
  const std::uint32_t* result_;
};

// Function entry and exit at level 6.
class plain_trace_scope {
 public:
  explicit plain_trace_scope(const wchar_t* name);
  ~plain_trace_scope();
  plain_trace_scope(const plain_trace_scope&) = delete;
  plain_trace_scope& operator=(const plain_trace_scope&) = delete;

 private:
  const wchar_t* name_;
};

}  // namespace tessel

// A line with the caller's source location; nothing is evaluated when the
// level is off.
#define trace_log_located(level, format, ...)                                                          \
  do {                                                                                                 \
    if (::tessel::trace_log_enabled(level))                                                            \
      ::tessel::trace_log_at((level), __FILE__, __LINE__, format __VA_OPT__(, ) __VA_ARGS__);          \
  } while (0)
