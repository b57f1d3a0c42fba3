#include "tessel/windows/process.hpp"
#include "platform/utf.hpp"

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cwctype>
#include <iostream>
#include <mutex>

#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "platform/host_path.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/command_line.hpp"
#include "platform/process/procfs.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace tessel::windows {

using platform::DWORD;

namespace {

constexpr std::size_t piece_size = 512;
// What a command's captured output keeps: far above anything a caller reads;
// the rest is read and dropped, so that the command is never blocked.
constexpr std::size_t output_limit = 16u << 20;
// Bytes read in one go before the time-out is looked at again.
constexpr std::size_t read_budget = 1u << 20;

// Waits up to ms milliseconds of the clock for output or the end of the
// command, whichever comes first.
void wait_for_event(platform::clock& clock, const platform::process::child_process& child, std::uint64_t ms) {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lk(m);
  const std::uint64_t deadline = clock.tick_ms() + ms;
  while (!child.has_event()) {
    std::uint64_t now = clock.tick_ms();
    if (now >= deadline) return;
    clock.wait_until(lk, cv, std::min(deadline, now + 10), [&] { return child.has_event(); });
  }
}

// Path elements split at either separator, the root kept as an element.
std::vector<std::wstring> path_elements(const std::wstring& path) {
  std::vector<std::wstring> out;
  if (!path.empty() && (path[0] == L'/' || path[0] == L'\\')) out.emplace_back(L"/");
  std::wstring current;
  for (wchar_t c : path) {
    if (c == L'/' || c == L'\\') {
      if (!current.empty()) out.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

// What a run came to beyond its result and last error.
struct run_state {
  bool started = false;
  bool timed_out = false;
};

// A command as the log shows it: one that carries a secret by its program
// name only.
std::wstring shown_command(const std::wstring& command_line, command_privacy privacy) {
  if (privacy != command_privacy::secret) return command_line;
  const auto argv = platform::process::split_command_line(command_line);
  return argv.empty() ? std::wstring() : argv[0];
}

// The last line that holds more than blanks.
std::wstring last_line(const std::wstring& text) {
  std::size_t end = text.size();
  for (;;) {
    while (end > 0 && std::iswspace(text[end - 1])) --end;
    if (end == 0) return {};
    const std::size_t begin = text.find_last_of(L"\r\n", end - 1);
    const std::size_t from = begin == std::wstring::npos ? 0 : begin + 1;
    std::wstring line = text.substr(from, end - from);
    while (!line.empty() && std::iswspace(line.front())) line.erase(line.begin());
    if (!line.empty()) return line;
    end = from;
  }
}

command_result result_of(bool ok, const run_state& state, std::wstring output, std::uint64_t timeout) {
  if (!ok && !state.started) return command_result::not_started(platform::GetLastError());
  command_result r;
  r.ok = ok;
  r.started = true;
  r.code = platform::GetLastError();
  r.output = std::move(output);
  if (ok) return r;
  if (state.timed_out) {
    r.reason = wformat(L"it ran longer than %I64u seconds and was ended", timeout);
  } else {
    r.reason = last_line(r.output);
    if (r.reason.empty()) r.reason = L"no output";
  }
  return r;
}

// The run of exec_console_application_with_timeout, with what it came to.
bool run_command(const std::wstring& command_line, std::wstring& output, std::uint64_t timeout, command_privacy privacy,
                 const std::vector<std::pair<std::wstring, std::wstring>>& environment,
                 const std::pair<std::wstring, std::wstring>& done_rename, run_state& state) {
  if (command_line.empty()) {
    platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
    return false;
  }
  output.clear();
  const auto argv = platform::process::split_command_line(command_line);
  const std::wstring shown = shown_command(command_line, privacy);
  trace_log_located(TRACE_LOG_LEVEL_INFO, L"exec_console_application_with_timeout(%s) successfully.", shown);

  platform::process::child_process child;
  platform::process::spawn_options options;
  options.capture_stdout = true;
  options.own_process_group = true;
  for (const auto& [name, value] : environment)
    options.environment.push_back(platform::wide_to_utf8(name) + "=" + platform::wide_to_utf8(value));
  if (!done_rename.first.empty()) {
    options.done_from = platform::host_path(done_rename.first);
    options.done_to = platform::host_path(done_rename.second);
  }
  DWORD error = argv.empty() ? platform::ERROR_INVALID_PARAMETER : child.spawn(argv, options);
  if (error != platform::ERROR_SUCCESS) {
    platform::SetLastError(error);
    return false;
  }
  state.started = true;

  auto& clock = platform::current_clock();
  const std::uint64_t start = clock.tick_ms();
  // The raw bytes are kept and converted once at the end, so that a
  // character split across two pieces stays whole. Zero bytes (text that is
  // not in the ANSI code page) are left out.
  std::string bytes;
  bool dropped = false;
  char piece[piece_size];
  // Reads what is there, up to the budget; true when anything came.
  auto read_pieces = [&] {
    std::size_t got = 0;
    long n;
    while (got < read_budget && (n = child.read_available(piece, piece_size)) > 0) {
      got += static_cast<std::size_t>(n);
      for (long i = 0; i < n; ++i) {
        if (piece[i] == '\0') continue;
        if (bytes.size() < output_limit) {
          bytes += piece[i];
        } else if (!dropped) {
          dropped = true;
          trace_log_located(TRACE_LOG_LEVEL_WARNING,
                            L"The output of the command (%s) is longer than %I64u bytes; the rest is dropped.", shown,
                            static_cast<std::uint64_t>(output_limit));
        }
      }
    }
    return got > 0;
  };

  try {
    for (;;) {
      const bool got = read_pieces();
      if (!got && child.has_ended()) {
        child.has_exited();
        while (read_pieces()) {
        }  // what the command wrote just before it ended
        break;
      }
      const std::uint64_t elapsed = (clock.tick_ms() - start) / 1000;
      // A command that writes without pause is held to its time-out too; an
      // idle one from its first idle cycle.
      if (elapsed >= timeout && (!got || elapsed > 0)) {
        trace_log_located(TRACE_LOG_LEVEL_ERROR,
                          L"Terminate command process (%s) when it is running (%I64u) seconds which is over (%I64u) seconds.",
                          shown, elapsed, timeout);
        child.terminate(platform::ERROR_TIMEOUT);
        state.timed_out = true;
        // Give it time to end; the pause ends as soon as it has.
        wait_for_event(clock, child, 15000);
        continue;
      }
      if (got) continue;
      trace_log_located(TRACE_LOG_LEVEL_INFO, L"The Command (%s) is still running. (%I64u seconds)", shown, elapsed);
      wait_for_event(clock, child, 1000);
    }
    output = to_wstring(bytes);
  } catch (const std::bad_alloc&) {
    // No memory for the output: the command is ended and the run failed.
    if (!child.has_exited()) child.terminate(platform::ERROR_NOT_ENOUGH_MEMORY);
    bytes = std::string();
    output = std::wstring();
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Out of memory while running the command (%s).", shown);
    platform::SetLastError(platform::ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  const DWORD code = child.exit_code();
  platform::SetLastError(code);
  return code == 0;
}

void log_failure(const std::wstring& shown, const command_result& r) {
  const std::wstring failure = r.failure();
  const wchar_t* end = !failure.empty() && failure.back() == L'.' ? L"" : L".";
  trace_log_located(TRACE_LOG_LEVEL_ERROR, L"The command (%s) failed: %s%s", shown, failure, end);
}

}  // namespace

command_result command_result::not_started(DWORD error) {
  command_result r;
  r.code = error;
  r.reason = platform::error_text(error);
  return r;
}

std::wstring command_result::failure() const {
  if (ok) return {};
  if (!started) return wformat(L"not started, error %u: %s", code, reason);
  return wformat(L"exit code %u: %s", code, reason);
}

bool process::exec_console_application_with_timeout(std::wstring command_line, std::wstring& output,
                                                    std::uint64_t timeout, command_privacy privacy) {
  return exec_console_application_with_timeout(std::move(command_line), output, timeout, privacy, {});
}

bool process::exec_console_application_with_timeout(
    std::wstring command_line, std::wstring& output, std::uint64_t timeout, command_privacy privacy,
    const std::vector<std::pair<std::wstring, std::wstring>>& environment,
    const std::pair<std::wstring, std::wstring>& done_rename) {
  run_state state;
  return run_command(command_line, output, timeout, privacy, environment, done_rename, state);
}

command_result process::run_logged(std::wstring command_line, std::uint64_t timeout, command_privacy privacy,
                                   const std::vector<std::pair<std::wstring, std::wstring>>& environment,
                                   const std::pair<std::wstring, std::wstring>& done_rename) {
  run_state state;
  std::wstring output;
  const bool ok = run_command(command_line, output, timeout, privacy, environment, done_rename, state);
  const platform::DWORD error = platform::GetLastError();
  command_result r = result_of(ok, state, std::move(output), timeout);
  if (!ok) {
    // A command that carries a secret may print it: its own words stay out
    // of the log (the caller still has them).
    command_result logged = r;
    if (privacy == command_privacy::secret && r.started && !state.timed_out) logged.reason = L"its output is not logged";
    log_failure(shown_command(command_line, privacy), logged);
  }
  platform::SetLastError(error);
  return r;
}

bool process::exec_console_application_with_retry(std::wstring command_line, std::wstring& output,
                                                  std::uint64_t timeout) {
  int retries_left = 5;
  for (;;) {
    std::cout << platform::wide_to_utf8(command_line) << std::endl;
    trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"%s", command_line);
    run_state state;
    if (run_command(command_line, output, timeout, command_privacy::plain, {}, {}, state)) {
      std::cout << "Return : " << platform::wide_to_utf8(output) << std::endl;
      trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"Return : %s", output);
      return true;
    }
    const DWORD error = platform::GetLastError();
    if (error == platform::ERROR_TIMEOUT && retries_left > 0) {
      platform::current_clock().sleep_ms(1000);
      trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"Launch the command (%s) again for retry.", command_line);
      --retries_left;
      continue;
    }
    if (error == platform::ERROR_TIMEOUT) {
      std::cout << "(retry count == 0) : End of retry." << std::endl;
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"(retry count == 0) : End of retry.");
    } else {
      std::cout << "Return : " << platform::wide_to_utf8(output) << std::endl;
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Return : %s", output);
    }
    platform::SetLastError(error);
    log_failure(command_line, result_of(false, state, output, timeout));
    platform::SetLastError(error);
    return false;
  }
}

bool process::start(std::wstring command_line) {
  const auto argv = platform::process::split_command_line(command_line);
  if (argv.empty()) {
    platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
    return false;
  }
  platform::process::child_process child;
  platform::process::spawn_options options;
  options.discard_output = true;
  options.new_session = true;
  DWORD error = child.spawn(argv, options);
  if (error != platform::ERROR_SUCCESS) {
    platform::SetLastError(error);
    log_failure(command_line, command_result::not_started(error));
    platform::SetLastError(error);
    return false;
  }
  child.detach();
  return true;
}

std::shared_ptr<process> process::get(DWORD id) {
  auto p = std::make_shared<process>();
  p->id = id;
  DWORD error = platform::process::open_process(id);
  if (error != platform::ERROR_SUCCESS) {
    trace_log_located(TRACE_LOG_LEVEL_INFO, L"Could not open process ( id = %d ) (0x%08X)", id, error);
    platform::SetLastError(error);
    return p;
  }
  if (platform::process::read_executable_path(id, p->path)) {
    auto slash = p->path.find_last_of(L'/');
    p->name = slash == std::wstring::npos ? p->path : p->path.substr(slash + 1);
  } else {
    p->path.clear();
    p->name = L"<unknown>";
  }
  std::vector<std::wstring> args;
  if (platform::process::read_arguments(id, args)) {
    if (!args.empty()) {
      std::vector<std::wstring> rest(args.begin() + 1, args.end());
      p->command_line = platform::process::make_command_line(args[0], rest);
    }
  } else {
    trace_log_located(TRACE_LOG_LEVEL_INFO, L"Could not read the command line (0x%08X)", platform::GetLastError());
  }
  return p;
}

std::shared_ptr<process> process::find_by_path(std::wstring path) {
  if (path.empty()) return nullptr;
  const auto wanted = path_elements(path);
  // The list holds every process of the machine, however many there are.
  for (DWORD id : platform::process::list_process_ids()) {
    if (id == 0) continue;
    auto p = get(id);
    if (!p->path.empty() && path_elements(p->path) == wanted) return p;
  }
  return nullptr;
}

std::vector<std::shared_ptr<process>> process::find_by_name(std::wstring name) {
  std::vector<std::shared_ptr<process>> found;
  for (DWORD id : platform::process::list_process_ids()) {
    if (id == 0) continue;
    std::shared_ptr<process> p;
    if (platform::process::open_process(id) != platform::ERROR_SUCCESS) {
      // Gone or not ours to look at: a record without texts.
      p = std::make_shared<process>();
      p->id = id;
    } else {
      p = get(id);
      if (p->path.empty()) p->name.clear();
    }
    if (name.empty() || (!p->name.empty() && iequals(p->name, name))) found.push_back(std::move(p));
  }
  return found;
}

bool process::suspend(DWORD id) {
  DWORD error = platform::process::open_process(id);
  if (error != platform::ERROR_SUCCESS) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Could not open process ( id = %d ) (0x%08X)", id, error);
    platform::SetLastError(error);
    return false;
  }
  if (::kill(static_cast<pid_t>(id), SIGSTOP) != 0) {
    platform::set_last_error_from_errno();
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Could not suspend process ( id = %d )", id);
    return false;
  }
  return true;
}

bool process::terminate() {
  DWORD error = platform::process::open_process(id);
  if (error != platform::ERROR_SUCCESS) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Could not open process ( id = %d ) (0x%08X)", id, error);
    platform::SetLastError(error);
    return false;
  }
  if (!platform::process::kill_process(id)) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Could not terminate process ( id = %d ) (0x%08X)", id,
                      platform::GetLastError());
    return false;
  }
  return true;
}

std::wstring process::quote_argument(const std::wstring& argument) {
  return platform::process::quote_argument(argument);
}

std::wstring process::make_command_line(const std::wstring& program, const std::vector<std::wstring>& arguments) {
  return platform::process::make_command_line(program, arguments);
}

}  // namespace tessel::windows
