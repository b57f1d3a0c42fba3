// What the conversion tests give a converter as the recovery job would:
// the target disks by drive number, and a run of locate and convert on a
// fake clock; what they read back after an emulator's run.
#pragma once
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

// What a child of this process is doing between its start and its end, as
// /proc shows it: none is in either.
enum class child_passage { none, starting, ending };
// Whether a child of this process is on its way in or out: started but not
// yet running its own program (its executable is still this one's), or
// ending: its program's memory already let go (no executable to read) while
// it cannot yet be waited for. A search by the child's executable sees
// neither; a clock moved on meanwhile brings the conversion to its look at
// the child too early. The one found first tells.
inline child_passage a_child_in_passage() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  const pid_t me = ::getpid();
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name in parentheses may hold blanks and parentheses of its own.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2 || parent != me || state == 'Z' ||
        state == 'X')
      continue;
    std::error_code link_ec;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", link_ec);
    if (link_ec) {
      // Gone since it was listed, or ending: look again at its state.
      std::ifstream again(entry.path() / "stat");
      std::string now((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
      const auto at = now.rfind(')');
      if (at != std::string::npos && at + 2 < now.size() && now[at + 2] != 'Z' && now[at + 2] != 'X')
        return child_passage::ending;
    } else if (exe == self) {
      return child_passage::starting;
    }
  }
  return child_passage::none;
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
