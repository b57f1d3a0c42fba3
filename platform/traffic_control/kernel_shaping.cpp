#include "platform/traffic_control/kernel_shaping.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "platform/errors.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"

namespace platform::tc {

namespace {

namespace fs = std::filesystem;

constexpr const char* root_handle = "7e1:";
constexpr unsigned root_major = 0x7e1;
constexpr std::uintmax_t record_limit = 1 << 20;

// Binds the abstract socket name: the descriptor while bound, -1 when the
// name is held by another socket (or no socket can be made).
int bind_abstract(const std::string& name) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::min(name.size(), sizeof address.sun_path - 1);
  std::copy_n(name.data(), length, address.sun_path + 1);  // sun_path[0] stays 0: abstract
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string slot_name(unsigned slot) { return "velmor-traffic-control-slot-" + std::to_string(slot); }

// The namespace-wide lock of changes, held while it lives.
class changes_lock {
 public:
  changes_lock() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((fd_ = bind_abstract("velmor-traffic-control-lock")) < 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~changes_lock() {
    if (fd_ >= 0) ::close(fd_);
  }
  changes_lock(const changes_lock&) = delete;
  changes_lock& operator=(const changes_lock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct tc_result {
  bool ok = false;
  std::string output;
};

// Runs tc with the arguments, its output gathered (at most 1 MiB), within
// five seconds. A change is recorded with its outcome; a listing is not.
tc_result run_tc(const fs::path& program, const std::vector<std::string>& args, bool change = true) {
  tc_result result;
  std::string command = "tc";
  for (const auto& a : args) command += " " + a;
  process::child_process child;
  process::spawn_options options;
  options.capture_stdout = options.capture_stderr = true;
  options.environment = {"LC_ALL=C"};
  std::vector<std::wstring> argv{program.wstring()};
  for (const auto& a : args) argv.push_back(utf8_to_wide(a));
  if (const DWORD e = child.spawn(argv, options); e != 0) {
    kernel_shaping::record(command + ": not started (error " + std::to_string(e) + ")");
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  char buffer[4096];
  for (;;) {
    const long n = child.read_available(buffer, sizeof buffer);
    if (n < 0) break;
    if (n > 0) {
      if (result.output.size() < (1u << 20)) result.output.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      child.terminate(ERROR_TIMEOUT);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  child.wait();
  result.ok = child.exit_code() == 0;
  if (change)
    kernel_shaping::record(command + (result.ok ? ": done" : ": failed (exit code " + std::to_string(child.exit_code()) +
                                                                 ") " + result.output.substr(0, result.output.find('\n'))));
  return result;
}

std::vector<std::vector<std::string>> lines_of(const std::string& text) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (!w.empty()) out.push_back(w);
  }
  return out;
}

// "7e1:10a" -> 0x10a when its major is ours.
bool own_minor(const std::string& id, unsigned& minor) {
  const auto colon = id.find(':');
  if (colon == std::string::npos || colon + 1 >= id.size()) return false;
  char* end = nullptr;
  const unsigned long major = std::strtoul(id.substr(0, colon).c_str(), &end, 16);
  if (*end || major != root_major) return false;
  const unsigned long m = std::strtoul(id.c_str() + colon + 1, &end, 16);
  if (*end || m == 0 || m > 0xFFFF) return false;
  minor = static_cast<unsigned>(m);
  return true;
}

// What the root qdisc of the device is: ours, the kernel's default,
// another, or not known (tc could not tell).
enum class root_kind { ours, default_one, other, unknown };

root_kind root_of(const fs::path& program, const std::string& device) {
  const tc_result r = run_tc(program, {"qdisc", "show", "dev", device, "root"}, false);
  if (!r.ok) return root_kind::unknown;
  for (const auto& w : lines_of(r.output)) {
    if (w.size() < 3 || w[0] != "qdisc") continue;
    if (w[2] == root_handle) return w[1] == "htb" ? root_kind::ours : root_kind::other;
    return w[2] == "0:" ? root_kind::default_one : root_kind::other;
  }
  return root_kind::unknown;
}

std::set<unsigned> own_classes(const fs::path& program, const std::string& device) {
  std::set<unsigned> out;
  const tc_result r = run_tc(program, {"class", "show", "dev", device}, false);
  if (!r.ok) return out;
  for (const auto& w : lines_of(r.output)) {
    unsigned minor = 0;
    if (w.size() >= 3 && w[0] == "class" && own_minor(w[2], minor)) out.insert(minor);
  }
  return out;
}

std::set<unsigned> own_priorities(const fs::path& program, const std::string& device) {
  std::set<unsigned> out;
  const tc_result r = run_tc(program, {"filter", "show", "dev", device, "parent", root_handle}, false);
  if (!r.ok) return out;
  for (const auto& w : lines_of(r.output)) {
    auto at = std::find(w.begin(), w.end(), "pref");
    if (w[0] != "filter" || at == w.end() || ++at == w.end()) continue;
    char* end = nullptr;
    const unsigned long p = std::strtoul(at->c_str(), &end, 10);
    if (!*end && p > 0 && p <= 0xFFFF) out.insert(static_cast<unsigned>(p));
  }
  return out;
}

std::string hex(unsigned n) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", n);
  return text;
}

std::string class_id(std::uint16_t minor) { return std::string(root_handle) + hex(minor); }

// The root qdisc goes with the device's last class of ours.
void drop_root_when_unused(const fs::path& program, const std::string& device) {
  if (root_of(program, device) == root_kind::ours && own_classes(program, device).empty())
    run_tc(program, {"qdisc", "del", "dev", device, "root", "handle", root_handle});
}

}  // namespace

fs::path kernel_shaping::find_program(const std::string& named) {
  if (!named.empty()) return ::access(named.c_str(), X_OK) == 0 ? fs::path(named) : fs::path();
  std::vector<std::string> folders;
  if (const char* path = std::getenv("PATH")) {
    std::istringstream in(path);
    for (std::string f; std::getline(in, f, ':');)
      if (!f.empty()) folders.push_back(f);
  }
  folders.push_back("/usr/sbin");
  folders.push_back("/sbin");
  for (const auto& f : folders) {
    const fs::path candidate = fs::path(f) / "tc";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

void kernel_shaping::record(const std::string& line) {
  std::error_code ec;
  const fs::path folder = machine_root() / "traffic_control";
  fs::create_directories(folder, ec);
  const fs::path file = folder / "shaping.log";
  if (fs::file_size(file, ec) > record_limit && !ec) fs::rename(file, folder / "shaping.log.1", ec);
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &utc);
  std::ofstream out(file, std::ios::app);
  out << stamp << " (" << ::getpid() << ") " << line << "\n";
}

kernel_shaping::kernel_shaping(fs::path program, std::vector<std::string> devices)
    : program_(std::move(program)), devices_(std::move(devices)) {
  if (!run_tc(program_, {"qdisc", "show", "dev", "lo", "root"}, false).ok) {
    why_not_ = "the tc program " + program_.string() + " does not answer";
    return;
  }
  changes_lock lock;
  if (!lock.held()) {
    why_not_ = "another process held the shaping lock for 20 seconds";
    return;
  }
  for (unsigned s = 1; s <= 255 && slot_fd_ < 0; ++s)
    if ((slot_fd_ = bind_abstract(slot_name(s))) >= 0) slot_ = s;
  if (slot_fd_ < 0) {
    why_not_ = "all 255 slots of this network namespace are held";
    return;
  }
  sweep();
}

kernel_shaping::~kernel_shaping() {
  if (slot_fd_ < 0) return;
  {
    // What the caller left is removed with the slot.
    changes_lock lock;
    if (lock.held()) sweep();
  }
  ::close(slot_fd_);
}

// Removes the objects of this process's slot and of every slot no process
// holds. Runs under the changes lock.
void kernel_shaping::sweep() {
  std::map<unsigned, bool> gone{{slot_, true}};
  auto is_gone = [&](unsigned slot) {
    auto it = gone.find(slot);
    if (it != gone.end()) return it->second;
    const int fd = bind_abstract(slot_name(slot));
    if (fd >= 0) ::close(fd);
    return gone[slot] = fd >= 0;
  };
  for (const auto& device : devices_) {
    if (root_of(program_, device) != root_kind::ours) continue;
    for (unsigned p : own_priorities(program_, device))
      if (is_gone(p >> 8))
        run_tc(program_, {"filter", "del", "dev", device, "parent", root_handle, "protocol", "ip", "pref",
                          std::to_string(p)});
    for (unsigned m : own_classes(program_, device))
      if (is_gone(m >> 8))
        run_tc(program_, {"class", "del", "dev", device, "classid", class_id(static_cast<std::uint16_t>(m))});
    drop_root_when_unused(program_, device);
  }
}

ULONG kernel_shaping::add_class(const std::string& device, unsigned number, std::uint64_t rate, std::uint64_t burst) {
  if (!held() || number == 0 || number > 0xFF || rate == 0) return ERROR_INVALID_PARAMETER;
  changes_lock lock;
  if (!lock.held()) return ERROR_BUSY;
  switch (root_of(program_, device)) {
    case root_kind::ours:
      break;
    case root_kind::default_one:
      if (!run_tc(program_, {"qdisc", "add", "dev", device, "root", "handle", root_handle, "htb"}).ok)
        return ERROR_GEN_FAILURE;
      break;
    case root_kind::other:
      record("tc: the root qdisc of " + device + " is not ours: left as it is");
      return ERROR_ACCESS_DENIED;
    case root_kind::unknown:
      record("tc: the root qdisc of " + device + " cannot be read");
      return ERROR_GEN_FAILURE;
  }
  // The quantum only shares a parent's spare rate, which these classes
  // never borrow; within these bounds the kernel has nothing to say of it.
  const std::uint64_t quantum = std::clamp<std::uint64_t>(rate / 10, 1000, 200000);
  const std::string bytes = std::to_string(std::max<std::uint64_t>(burst, 1));
  const bool added =
      run_tc(program_, {"class", "add", "dev", device, "parent", root_handle, "classid", class_id(own(number)), "htb",
                        "rate", std::to_string(rate) + "bps", "ceil", std::to_string(rate) + "bps", "burst", bytes,
                        "cburst", bytes, "quantum", std::to_string(quantum)})
          .ok;
  if (!added) {
    drop_root_when_unused(program_, device);
    return ERROR_GEN_FAILURE;
  }
  return 0;
}

ULONG kernel_shaping::delete_class(const std::string& device, unsigned number) {
  if (!held()) return ERROR_INVALID_PARAMETER;
  changes_lock lock;
  if (!lock.held()) return ERROR_BUSY;
  const bool deleted = run_tc(program_, {"class", "del", "dev", device, "classid", class_id(own(number))}).ok;
  drop_root_when_unused(program_, device);
  return deleted ? ULONG{0} : ULONG{ERROR_GEN_FAILURE};
}

ULONG kernel_shaping::add_filter(const std::string& device, unsigned filter_number, unsigned class_number,
                                 std::uint32_t address, std::uint32_t address_mask, std::uint16_t port,
                                 std::uint16_t port_mask) {
  if (!held() || filter_number == 0 || filter_number > 0xFF) return ERROR_INVALID_PARAMETER;
  changes_lock lock;
  if (!lock.held()) return ERROR_BUSY;
  std::vector<std::string> args{"filter", "add",      "dev", device, "parent", root_handle, "protocol", "ip", "pref",
                                std::to_string(own(filter_number)), "u32"};
  // The destination address at byte 16 of the IPv4 header, its port at byte
  // 22 (a header without options).
  auto match = [&](const char* size, std::uint32_t value, std::uint32_t mask, const char* at) {
    args.insert(args.end(), {"match", size, "0x" + hex(value & mask), "0x" + hex(mask), "at", at});
  };
  if (address_mask) match("u32", address, address_mask, "16");
  if (port_mask) match("u16", port, port_mask, "22");
  if (!address_mask && !port_mask) match("u32", 0, 0, "0");
  args.insert(args.end(), {"flowid", class_id(own(class_number))});
  return run_tc(program_, args).ok ? ULONG{0} : ULONG{ERROR_GEN_FAILURE};
}

ULONG kernel_shaping::delete_filter(const std::string& device, unsigned filter_number) {
  if (!held()) return ERROR_INVALID_PARAMETER;
  changes_lock lock;
  if (!lock.held()) return ERROR_BUSY;
  return run_tc(program_, {"filter", "del", "dev", device, "parent", root_handle, "protocol", "ip", "pref",
                           std::to_string(own(filter_number))})
                 .ok
             ? ULONG{0}
             : ULONG{ERROR_GEN_FAILURE};
}

}  // namespace platform::tc
