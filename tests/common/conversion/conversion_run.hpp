// What the conversion tests give a converter as the recovery job would:
// the target disks by drive number, and a run of locate and convert on a
// fake clock; what they read back after an emulator's run.
#pragma once
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/conversion/disk_convert.hpp"
#include "platform/errors.hpp"
#include "platform/process/command_line.hpp"
#include "platform/sync/named_mutex.hpp"
#include "platform/utf.hpp"
#include "tessel/common/fake_time.hpp"

namespace conversion_test {

// Each job disk's physical drive number by name.
struct job_disks : conversion::conversion_disks {
  std::map<std::string, std::uint32_t> numbers;
  std::uint32_t get_target_disk_number(const std::string& name) const override {
    auto i = numbers.find(name);
    return i == numbers.end() ? no_disk : i->second;
  }
};

// A child of this process as /proc shows it: its state letter, the
// program it runs (empty when none can be read: it is ending) and its
// threads (a main thread that ended shows as a zombie while the others
// still end, and only once none is left can the child be waited for).
struct child_view {
  pid_t pid = 0;
  char state = 0;
  std::filesystem::path exe;
  std::size_t threads = 0;
  bool ended() const { return (state == 'Z' || state == 'X') && threads <= 1; }
};
// A file of /proc whole, or empty when it cannot be read: a process listed
// a moment ago may be gone by the time its file is opened or read (the read
// then fails with ESRCH, which a stream iterator would throw).
inline std::string proc_text(const std::filesystem::path& p) {
  std::string text;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}
// The entries of a folder of /proc counted, none when it goes meanwhile.
inline std::size_t proc_entries(const std::filesystem::path& p) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// The children of this process (of each of its threads), read from the
// kernel's lists of them rather than from every process of the machine:
// a test's gate asks many times a second.
inline std::vector<child_view> children_of_this_process() {
  namespace fs = std::filesystem;
  std::vector<child_view> out;
  std::error_code ec;
  for (fs::directory_iterator task("/proc/self/task", ec), end; !ec && task != end; task.increment(ec)) {
    std::istringstream list(proc_text(task->path() / "children"));
    for (pid_t pid; list >> pid;) {
      const fs::path proc = "/proc/" + std::to_string(pid);
      const std::string stat = proc_text(proc / "stat");
      // The name in parentheses may hold blanks and parentheses of its own.
      const auto close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size()) continue;  // gone
      child_view c;
      c.pid = pid;
      c.state = stat[close + 2];
      std::error_code link_ec;
      c.exe = fs::read_symlink(proc / "exe", link_ec);
      if (link_ec) {
        // Ending, or gone since it was listed: its state once more.
        const std::string now = proc_text(proc / "stat");
        const auto at = now.rfind(')');
        if (at == std::string::npos || at + 2 >= now.size()) continue;
        c.state = now[at + 2];
        c.exe.clear();
      }
      c.threads = proc_entries(proc / "task");
      out.push_back(std::move(c));
    }
  }
  return out;
}

// What a child of this process is doing between its start and its end:
// none is in either.
enum class child_passage { none, starting, ending };
// Whether a child of this process is on its way in or out: started but not
// yet running its own program (its executable is still this one's), or
// ending: its program's memory already let go (no executable to read), or
// its main thread ended before the others, while it cannot yet be waited
// for. A search by the child's executable sees
// neither; a clock moved on meanwhile brings the conversion to its look at
// the child too early. The one found first tells.
inline child_passage a_child_in_passage() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  for (const auto& c : children_of_this_process()) {
    if (c.ended()) continue;
    if (c.exe.empty() || c.state == 'Z' || c.state == 'X') return child_passage::ending;
    if (c.exe == self) return child_passage::starting;
  }
  return child_passage::none;
}

// Whether a child of this process runs the program (a canonical path) and
// has not ended.
inline bool a_child_runs(const std::filesystem::path& program) {
  for (const auto& c : children_of_this_process())
    if (!c.ended() && c.exe == program) return true;
  return false;
}

// locate and convert, as the recovery job runs them, the clock moved a
// second whenever the conversion waits on it and the gate (when given)
// lets it; meanwhile runs beside the conversion. True once converted.
inline bool convert_on_fake_clock(conversion::conversion_job& job,
                                  const conversion::disk_convert::detail_type& detail,
                                  conversion::conversion_disks& disks, const std::function<bool()>& gate,
                                  const std::function<void()>& meanwhile) {
  velmor_test::fake_time time;
  std::atomic<bool> stop{false};
  std::thread driver([&] {
    while (!stop) {
      if (time.clock.blocked() && (!gate || gate())) time.clock.advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  bool converted = false;
  if (auto c = conversion::disk_convert::create(job, detail, disks); c && c->locate()) {
    std::thread side([&] {
      if (meanwhile) meanwhile();
    });
    converted = c->convert();
    side.join();
  }
  stop = true;
  driver.join();
  return converted;
}

// The lines of a file the peers record.
inline std::vector<std::string> lines_of(const std::filesystem::path& p) {
  std::vector<std::string> lines;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The arguments of an emulator's command line after the program, joined
// by tabs as the emulator stand-in records them.
inline std::string emulator_arguments(const std::wstring& line) {
  const auto v = platform::process::split_command_line(line);
  std::string args;
  for (std::size_t i = 1; i < v.size(); ++i) args += (i > 1 ? "\t" : "") + platform::wide_to_utf8(v[i]);
  return args;
}

// Whether another thread takes the lock of emulator conversions at once
// (and gives it back): no conversion holds it.
inline bool emulator_lock_free() {
  bool free = false;
  std::thread([&] {
    auto m = platform::sync::named_mutex::open(L"LinuxConvert");
    if (!m) return;
    free = m->wait(0) == platform::WAIT_OBJECT_0;
    m->release();
  }).join();
  return free;
}

}  // namespace conversion_test
