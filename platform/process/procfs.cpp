#include "platform/process/procfs.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/errors.hpp"
#include "platform/utf.hpp"

namespace platform::process {

namespace {

std::string proc_path(DWORD pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

bool read_whole(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
    return false;
  }
  std::ostringstream s;
  s << f.rdbuf();
  out = s.str();
  return true;
}

// The fields of /proc/pid/stat after the command name (which may hold
// blanks and parentheses): field 3 (state) is the first.
bool read_stat_fields(DWORD pid, std::vector<std::string>& fields) {
  std::string stat;
  if (!read_whole(proc_path(pid, "stat"), stat)) return false;
  auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(stat.substr(close + 1));
  fields.clear();
  std::string f;
  while (rest >> f) fields.push_back(f);
  return fields.size() > 20;
}

// Sends the process a signal; false with the last error set (no such
// process: ERROR_INVALID_PARAMETER).
bool send_signal(DWORD pid, int signal) {
  if (pid == 0 || ::kill(static_cast<pid_t>(pid), signal) != 0) {
    if (pid == 0 || errno == ESRCH) SetLastError(ERROR_INVALID_PARAMETER);
    else set_last_error_from_errno();
    return false;
  }
  return true;
}

}  // namespace

std::vector<DWORD> list_process_ids() {
  std::vector<DWORD> ids;
  DIR* d = ::opendir("/proc");
  if (!d) return ids;
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (!*n || !std::all_of(n, n + std::char_traits<char>::length(n), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    ids.push_back(static_cast<DWORD>(std::stoul(n)));
  }
  ::closedir(d);
  std::sort(ids.begin(), ids.end());
  return ids;
}

DWORD open_process(DWORD pid) {
  if (pid == 0) return ERROR_INVALID_PARAMETER;
  std::vector<std::string> fields;
  if (!read_stat_fields(pid, fields)) return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

bool read_executable_path(DWORD pid, std::wstring& path) {
  std::string link = proc_path(pid, "exe");
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) {
      set_last_error_from_errno();
      return false;
    }
    if (static_cast<std::size_t>(n) < buf.size()) {
      std::string p(buf.data(), static_cast<std::size_t>(n));
      const std::string deleted = " (deleted)";
      if (p.size() > deleted.size() && p.compare(p.size() - deleted.size(), deleted.size(), deleted) == 0)
        p.resize(p.size() - deleted.size());
      path = utf8_to_wide(p);
      return true;
    }
    buf.resize(buf.size() * 2);
  }
}

bool read_arguments(DWORD pid, std::vector<std::wstring>& args) {
  std::string raw;
  if (!read_whole(proc_path(pid, "cmdline"), raw)) return false;
  args.clear();
  std::size_t start = 0;
  while (start < raw.size()) {
    auto end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(utf8_to_wide(std::string_view(raw).substr(start, end - start)));
    start = end + 1;
  }
  return true;
}

bool read_start_time(DWORD pid, std::uint64_t& start_time) {
  std::vector<std::string> fields;
  if (pid == 0 || !read_stat_fields(pid, fields)) return false;
  start_time = std::stoull(fields[19]);  // field 22 of the line
  return true;
}

bool is_alive(DWORD pid, std::uint64_t start_time) {
  std::vector<std::string> fields;
  if (pid == 0 || !read_stat_fields(pid, fields)) return false;
  if (fields[0] == "Z" || fields[0] == "X") return false;  // ended, not yet collected
  return start_time == 0 || std::stoull(fields[19]) == start_time;
}

bool kill_process(DWORD pid) { return send_signal(pid, SIGKILL); }

bool request_stop(DWORD pid) { return send_signal(pid, SIGTERM); }

}  // namespace platform::process
