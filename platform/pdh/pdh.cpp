#include "platform/pdh/pdh.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "platform/clock.hpp"
#include "platform/disks/device_io.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/host/system_figures.hpp"
#include "platform/net/adapters.hpp"
#include "platform/utf.hpp"

namespace platform::pdh {

namespace {

enum class kind { available_bytes, processor_time, free_space, disk_read, disk_write, net_sent, net_received };

// One reading: the raw figure (bytes, or idle and total ticks) at a tick.
struct reading {
  double value = 0, base = 0;
  std::uint64_t tick = 0;
};

}  // namespace

struct counter {
  query* owner = nullptr;
  kind what = kind::available_bytes;
  std::wstring instance;
  std::optional<reading> previous, last;
};

struct query {
  std::mutex lock;
  std::vector<std::unique_ptr<counter>> counters;
};

namespace {

std::mutex queries_lock;
std::set<query*> queries;

bool valid(query* q) {
  std::lock_guard g(queries_lock);
  return q && queries.count(q) != 0;
}

std::wstring mangle(std::wstring d) {
  for (auto& c : d) {
    if (c == L'(') c = L'[';
    else if (c == L')') c = L']';
    else if (c == L'#') c = L'_';
  }
  return d;
}

std::optional<std::uint64_t> meminfo_available() {
  std::ifstream in(proc_root() / "meminfo");
  std::string key, unit;
  std::uint64_t value = 0;
  while (in >> key >> value >> unit)
    if (key == "MemAvailable:") return value * 1024;
  return std::nullopt;
}

// The device whose diskstats line counts the I/O of disk number n: the
// block device itself, or the device that holds the image file.
std::optional<dev_t> disk_device(DWORD n) {
  auto disk = disks::find_disk(n);
  if (!disk) return std::nullopt;
  struct stat st {};
  if (::stat(disk->backing.c_str(), &st) != 0) return std::nullopt;
  return S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev;
}

// Sectors read and written of a device, from diskstats.
std::optional<std::pair<std::uint64_t, std::uint64_t>> disk_sectors(dev_t dev) {
  std::ifstream in(proc_root() / "diskstats");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    unsigned long major = 0, minor = 0;
    std::string name;
    std::uint64_t v[7] = {};
    if (!(f >> major >> minor >> name)) continue;
    for (auto& x : v) f >> x;
    if (!f) continue;
    if (major == ::major(dev) && minor == ::minor(dev)) return std::make_pair(v[2], v[6]);
  }
  return std::nullopt;
}

// Received and sent bytes of an interface, from net/dev.
std::optional<std::pair<std::uint64_t, std::uint64_t>> net_bytes(const std::string& iface) {
  std::ifstream in(proc_root() / "net" / "dev");
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name != iface) continue;
    std::istringstream f(line.substr(colon + 1));
    std::uint64_t v[9] = {};
    for (auto& x : v) f >> x;
    if (!f) return std::nullopt;
    return std::make_pair(v[0], v[8]);
  }
  return std::nullopt;
}

std::optional<std::string> adapter_of(const std::wstring& instance) {
  for (const auto& a : net::list_adapters())
    if (mangle(utf8_to_wide(a.description)) == instance) return a.name;
  return std::nullopt;
}

std::optional<DWORD> disk_number(const std::wstring& instance) {
  std::size_t end = instance.find(L' ');
  std::wstring n = instance.substr(0, end);
  if (n.empty() || n.size() > 6 || n.find_first_not_of(L"0123456789") != std::wstring::npos) return std::nullopt;
  return static_cast<DWORD>(std::stoul(n));
}

std::optional<reading> read(const counter& c) {
  reading r;
  r.tick = current_clock().tick_ms();
  switch (c.what) {
    case kind::available_bytes: {
      auto v = meminfo_available();
      if (!v) return std::nullopt;
      r.value = static_cast<double>(*v);
      return r;
    }
    case kind::processor_time: {
      std::optional<cpu_times> t;
      if (c.instance == L"_Total") {
        t = total_cpu_times();
      } else {
        auto all = per_cpu_times();
        std::size_t n = std::stoul(c.instance);
        if (n < all.size() && all[n].total) t = all[n];
      }
      if (!t) return std::nullopt;
      r.value = static_cast<double>(t->idle);
      r.base = static_cast<double>(t->total);
      return r;
    }
    case kind::free_space: {
      std::uint64_t available = 0, total = 0, free = 0;
      if (!disks::GetDiskFreeSpaceExW(c.instance + L"\\", &available, &total, &free) || total == 0)
        return std::nullopt;
      r.value = static_cast<double>(free) * 100.0 / static_cast<double>(total);
      return r;
    }
    case kind::disk_read:
    case kind::disk_write: {
      auto n = disk_number(c.instance);
      auto dev = n ? disk_device(*n) : std::nullopt;
      auto s = dev ? disk_sectors(*dev) : std::nullopt;
      if (!s) return std::nullopt;
      r.value = static_cast<double>(c.what == kind::disk_read ? s->first : s->second) * 512.0;
      return r;
    }
    case kind::net_sent:
    case kind::net_received: {
      auto iface = adapter_of(c.instance);
      auto b = iface ? net_bytes(*iface) : std::nullopt;
      if (!b) return std::nullopt;
      r.value = static_cast<double>(c.what == kind::net_received ? b->first : b->second);
      return r;
    }
  }
  return std::nullopt;
}

}  // namespace

PDH_STATUS PdhOpenQueryW(PDH_HQUERY* q) {
  if (!q) return PDH_INVALID_ARGUMENT;
  auto* made = new query;
  std::lock_guard g(queries_lock);
  queries.insert(made);
  *q = made;
  return 0;
}

PDH_STATUS PdhCloseQuery(PDH_HQUERY q) {
  {
    std::lock_guard g(queries_lock);
    if (!q || !queries.erase(q)) return PDH_INVALID_HANDLE;
  }
  delete q;
  return 0;
}

PDH_STATUS PdhMakeCounterPathW(const PDH_COUNTER_PATH_ELEMENTS_W* e, wchar_t* buffer, DWORD* size) {
  if (!e || !size || !e->szObjectName || !e->szCounterName || !*e->szObjectName || !*e->szCounterName)
    return PDH_INVALID_ARGUMENT;
  std::wstring path;
  if (e->szMachineName && *e->szMachineName) path += e->szMachineName;
  path += L"\\";
  path += e->szObjectName;
  if (e->szInstanceName && *e->szInstanceName) {
    path += L"(";
    if (e->szParentInstance && *e->szParentInstance) path += std::wstring(e->szParentInstance) + L"/";
    path += e->szInstanceName;
    if (e->dwInstanceIndex != 0xFFFFFFFF && e->dwInstanceIndex != 0) path += L"#" + std::to_wstring(e->dwInstanceIndex);
    path += L")";
  }
  path += L"\\";
  path += e->szCounterName;
  const DWORD needed = static_cast<DWORD>(path.size() + 1);
  if (!buffer || *size < needed) {
    *size = needed;
    return buffer ? static_cast<PDH_STATUS>(PDH_MORE_DATA) : 0u;
  }
  std::copy(path.begin(), path.end(), buffer);
  buffer[path.size()] = 0;
  *size = needed;
  return 0;
}

bool parse_counter_path(const std::wstring& path, std::wstring& object, std::wstring& instance,
                        std::wstring& counter_name) {
  if (path.size() < 4 || path[0] != L'\\' || path[1] == L'\\') return false;
  std::size_t last = path.rfind(L'\\');
  if (last == 0 || last + 1 >= path.size()) return false;
  std::wstring head = path.substr(1, last - 1);
  counter_name = path.substr(last + 1);
  instance.clear();
  std::size_t open = head.find(L'(');
  if (open == std::wstring::npos) {
    if (head.find(L')') != std::wstring::npos) return false;
    object = head;
  } else {
    if (head.back() != L')' || open == 0) return false;
    object = head.substr(0, open);
    instance = head.substr(open + 1, head.size() - open - 2);
    if (instance.empty()) return false;
  }
  return !object.empty() && object.find(L'\\') == std::wstring::npos;
}

PDH_STATUS PdhAddEnglishCounterW(PDH_HQUERY q, const wchar_t* path, PDH_HCOUNTER* out) {
  if (!valid(q)) return PDH_INVALID_HANDLE;
  if (!path || !out) return PDH_INVALID_ARGUMENT;
  std::wstring object, instance, name;
  if (!parse_counter_path(path, object, instance, name)) return PDH_CSTATUS_BAD_COUNTERNAME;
  auto c = std::make_unique<counter>();
  c->owner = q;
  c->instance = instance;
  auto need_instance = [&](bool needed) { return needed == !instance.empty(); };
  if (object == L"Memory") {
    if (name != L"Available Bytes") return PDH_CSTATUS_NO_COUNTER;
    if (!need_instance(false)) return PDH_CSTATUS_NO_INSTANCE;
    c->what = kind::available_bytes;
  } else if (object == L"Processor") {
    if (name != L"% Processor Time") return PDH_CSTATUS_NO_COUNTER;
    if (instance != L"_Total") {
      auto n = disk_number(instance);  // a plain number
      if (!n || instance.find(L' ') != std::wstring::npos || *n >= per_cpu_times().size())
        return PDH_CSTATUS_NO_INSTANCE;
    }
    c->what = kind::processor_time;
  } else if (object == L"LogicalDisk") {
    if (name != L"% Free Space") return PDH_CSTATUS_NO_COUNTER;
    if (instance.size() != 2 || instance[1] != L':') return PDH_CSTATUS_NO_INSTANCE;
    c->what = kind::free_space;
  } else if (object == L"PhysicalDisk") {
    if (name == L"Disk Read Bytes/sec") c->what = kind::disk_read;
    else if (name == L"Disk Write Bytes/sec") c->what = kind::disk_write;
    else return PDH_CSTATUS_NO_COUNTER;
    auto n = disk_number(instance);
    if (!n || !disks::find_disk(*n)) return PDH_CSTATUS_NO_INSTANCE;
  } else if (object == L"Network Interface") {
    if (name == L"Bytes Sent/sec") c->what = kind::net_sent;
    else if (name == L"Bytes Received/sec") c->what = kind::net_received;
    else return PDH_CSTATUS_NO_COUNTER;
    if (!adapter_of(instance)) return PDH_CSTATUS_NO_INSTANCE;
  } else {
    return PDH_CSTATUS_NO_OBJECT;
  }
  std::lock_guard g(q->lock);
  *out = c.get();
  q->counters.push_back(std::move(c));
  return 0;
}

PDH_STATUS PdhRemoveCounter(PDH_HCOUNTER c) {
  if (!c || !valid(c->owner)) return PDH_INVALID_HANDLE;
  query* q = c->owner;
  std::lock_guard g(q->lock);
  for (auto it = q->counters.begin(); it != q->counters.end(); ++it)
    if (it->get() == c) {
      q->counters.erase(it);
      return 0;
    }
  return PDH_INVALID_HANDLE;
}

PDH_STATUS PdhCollectQueryData(PDH_HQUERY q) {
  if (!valid(q)) return PDH_INVALID_HANDLE;
  std::lock_guard g(q->lock);
  if (q->counters.empty()) return PDH_NO_DATA;
  for (auto& c : q->counters) {
    c->previous = c->last;
    c->last = read(*c);
  }
  return 0;
}

PDH_STATUS PdhGetFormattedCounterValue(PDH_HCOUNTER c, DWORD format, double* value) {
  if (!c || !valid(c->owner)) return PDH_INVALID_HANDLE;
  if (!value || format != PDH_FMT_DOUBLE) return PDH_INVALID_ARGUMENT;
  std::lock_guard g(c->owner->lock);
  if (!c->last) return PDH_INVALID_DATA;
  switch (c->what) {
    case kind::available_bytes:
    case kind::free_space:
      *value = c->last->value;
      return 0;
    case kind::processor_time: {
      if (!c->previous) return PDH_INVALID_DATA;
      double total = c->last->base - c->previous->base, idle = c->last->value - c->previous->value;
      if (total <= 0 || idle < 0) return PDH_INVALID_DATA;
      double busy = 100.0 * (1.0 - idle / total);
      *value = busy < 0 ? 0 : busy > 100 ? 100 : busy;
      return 0;
    }
    default: {
      if (!c->previous || c->last->tick <= c->previous->tick) return PDH_INVALID_DATA;
      double bytes = c->last->value - c->previous->value;
      if (bytes < 0) return PDH_INVALID_DATA;  // the counter wrapped or was reset
      *value = bytes * 1000.0 / static_cast<double>(c->last->tick - c->previous->tick);
      return 0;
    }
  }
}

}  // namespace platform::pdh
