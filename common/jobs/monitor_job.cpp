/*
 * Samples system figures on one thread and publishes them in batches on the thread that runs
 * execute. execute builds the counter list, starts the sampler for WinPE or for PDH, and runs
 * publish_loop until the job is interrupted. The two threads meet in pending, which samples_lock
 * guards and which is keyed by a counter's position in the list, so that list must not change
 * while they run. interrupt and fail raise one flag and wake both threads. The settings live in a
 * job file, with the VMware access fields protected.
 */
#include "common/jobs/monitor_job.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <system_error>
#include <fstream>
#include <sstream>

#include "common/handlers/common_service_handler.hpp"
#include "common/jobs/job_file.hpp"
#include "idl/t_serialize_transport.hpp"
#include "platform/clock.hpp"
#include "platform/disks/device_io.hpp"
#include "platform/host/system_figures.hpp"
#include "platform/pdh/pdh.hpp"
#include "platform/file_system.hpp"
#include "platform/process_env.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/protected_data.hpp"
#include "tessel/windows/storage/storage.hpp"
#include "tessel/windows/wmi.hpp"
#include "platform/host_path.hpp"

namespace common {

namespace fs = std::filesystem;
namespace quill = cloud::quill;
namespace pdh = platform::pdh;
using tessel::trace_log;

namespace {

constexpr double megabyte = 1048576.0;

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(platform::current_clock().utc_now().time_since_epoch())
      .count();
}

// The returned name is the first key under which samples are stored, so changing one would
// separate new samples from those already in the database. Other names pass through unchanged.
std::string shown_object(const std::string& object) {
  if (object == "PhysicalDisk") return "Disk";
  if (object == "Network Interface") return "Network";
  if (object == "Processor") return "CPU";
  if (object == "LogicalDisk") return "Disk Usage";
  return object;
}

// Describes one counter and how its raw value is to be converted. The conversion flags test the
// original object name, not the shown one, and memory and free_space also need a label. In WinPE
// no PDH path is built, since winpe_sampler reads its figures directly.
monitor_counter make_counter(bool winpe, const std::string& object, const std::string& counter_name,
                             const std::string& instance, const std::string& display, const std::string& label) {
  monitor_counter c;
  c.object = shown_object(object);
  c.display_name = display.empty() ? c.object : display;
  c.instance = instance;
  c.label = label.empty() ? counter_name : label;
  c.memory = !label.empty() && object == "Memory";
  c.free_space = !label.empty() && object == "LogicalDisk";
  c.rate = object == "PhysicalDisk" || object == "Network Interface";
  if (!winpe) {
    const std::wstring o = tessel::from_utf8(object), i = tessel::from_utf8(instance),
                       n = tessel::from_utf8(counter_name);
    // The element structure only points into o, i and n, so these must live until the path is
    // made. An empty instance is passed as null, giving a path without an instance part.
    pdh::PDH_COUNTER_PATH_ELEMENTS_W e;
    e.szObjectName = o.c_str();
    e.szInstanceName = i.empty() ? nullptr : i.c_str();
    e.dwInstanceIndex = 0xFFFFFFFFu;
    e.szCounterName = n.c_str();
    wchar_t buffer[260];
    platform::DWORD size = 260;
    pdh::PDH_STATUS status = pdh::PdhMakeCounterPathW(&e, buffer, &size);
    // A failure leaves the path empty, and execute then drops the counter from the list.
    if (status != 0)
      trace_log(1, L"MCP failed %08x", status);
    else
      c.path = buffer;
  }
  return c;
}

std::string protect(const std::string& s) { return s.empty() ? s : tessel::windows::protect_string(s); }
// Text that cannot be unprotected becomes empty, so the other settings still load. Empty text
// skips the conversion in both directions and stays empty.
std::string unprotect(const std::string& s) {
  if (s.empty()) return s;
  try {
    return tessel::windows::unprotect_string(s);
  } catch (...) {
    return std::string();
  }
}

}  // namespace

// The id is joined to the jobs folder as a file name, so separators, a drive colon and control
// characters are refused: "a/b" would name a file in another folder. The unsigned loop variable
// lets UTF-8 bytes from 0x80 up pass; as signed values they would be negative and fall below 0x20.
bool is_job_file_name(const std::string& id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (unsigned char c : id)
    if (c == '\\' || c == '/' || c == ':' || c < 0x20 || c == 0x7f) return false;
  return true;
}

monitor_job::monitor_job(const quill::monitor_settings& s, std::shared_ptr<monitor_db> db,
                         const std::string& extension)
    : removeable_job(tessel::from_utf8(s.id), L"00000000-0000-0000-0000-000000000000"),
      settings(s),
      database(std::move(db)) {
  // Checked before the id becomes part of file_path, which save_config and remove act on.
  if (!is_job_file_name(s.id)) {
    quill::invalid_operation e;
    e.why = "The monitoring id \"" + s.id + "\" cannot name a job file.";
    e.code = 1;
    throw e;
  }
  fs::path folder = platform::program_folder() / "jobs";
  // (the jobs folder is its owner's: job files carry credentials)
  if (int e = platform::make_owner_folder(folder)) throw std::system_error(e, std::generic_category(), folder.string());
  file_path = folder / (s.id + extension);
}

monitor_job::~monitor_job() = default;

bool monitor_job::save_config() {
  bool saved = false;
  try {
    // Protection is applied to a copy, so the running job keeps its readable values and a second
    // save does not protect them twice.
    auto copy = settings;
    if (copy.__isset.extra && copy.extra.__isset.vmware) {
      auto& v = copy.extra.vmware;
      v.host = protect(v.host);
      v.server = protect(v.server);
      v.username = protect(v.username);
      v.password = protect(v.password);
    }
    saved = write_job_file(file_path, "monitor_settings", serialize_to_string(copy));
    if (!saved)
      trace_log(1, L"MoveFileEx('%s', '%s') with error(%d)", (platform::wide_name(file_path) + L".tmp").c_str(),
                platform::wide_name(file_path).c_str(), errno);
  } catch (const std::exception& e) {
    trace_log(1, L"can't output config info. %S", e.what());
  }
  return saved;
}

// Reads and unprotects the settings of one job file. False means that there is no usable job: the
// file could not be read, its member is empty, or its text is malformed; just the first of these
// is traced.
bool monitor_job::read_settings(const fs::path& file, quill::monitor_settings& out) {
  try {
    const std::string member = read_job_file(file, "monitor_settings");
    if (member.empty()) return false;
    try {
      out = deserialize_from_string<quill::monitor_settings>(member);
    } catch (...) {
      return false;  // a malformed settings text: no job
    }
    if (out.__isset.extra && out.extra.__isset.vmware) {
      auto& v = out.extra.vmware;
      v.host = unprotect(v.host);
      v.server = unprotect(v.server);
      v.username = unprotect(v.username);
      v.password = unprotect(v.password);
    }
    return true;
  } catch (const std::exception& e) {
    trace_log(1, L"%S (%s)", (std::string("can't read config info. ") + e.what()).c_str(), platform::wide_name(file).c_str());
  }
  return false;
}

std::shared_ptr<monitor_job> monitor_job::load(const fs::path& file, std::shared_ptr<monitor_db> db) {
  quill::monitor_settings s;
  if (!read_settings(file, s)) return nullptr;
  // The constructor refuses an id that cannot name a file, which gives null here. A failure to
  // make the jobs folder is a std::system_error and goes on to the caller.
  try {
    return std::make_shared<monitor_job>(s, std::move(db));
  } catch (const quill::invalid_operation& e) {
    trace_log(1, L"can't read config info. %S (%s)", e.why.c_str(), platform::wide_name(file).c_str());
  }
  return nullptr;
}

std::shared_ptr<tessel::trigger> monitor_job::get_trigger() {
  using namespace boost::posix_time;
  const ptime epoch(boost::gregorian::date(1970, 1, 1));
  std::int64_t start = settings.__isset.start ? settings.start : 0;
  // Start counts seconds from 1970 in UTC, so 86400 means midnight of 2 January 1970. An unset or
  // zero start means now.
  ptime first = start != 0 ? epoch + seconds(static_cast<long>(start))
                           : epoch + seconds(static_cast<long>(now_seconds()));
  return std::make_shared<tessel::interval_trigger>(hours(1), 0, first, ptime(), ptime());
}

void monitor_job::interrupt() {
  interrupted = true;
  // Taking the lock before notifying closes a gap: a waiting thread tests the flag under this
  // lock, so it either sees the flag or is already asleep and gets the notification.
  std::lock_guard g(samples_lock);
  wake_up.notify_all();
}

// Ends the job from inside after an error. Unlike interrupt it also sets removing.
void monitor_job::fail() {
  interrupted = true;
  removing = true;
  std::lock_guard g(samples_lock);
  wake_up.notify_all();
}

void monitor_job::remove() {
  std::error_code ec;
  // A file that is already gone is no error to fs::remove, so nothing is traced for it.
  fs::remove(file_path, ec);
  if (ec) trace_log(1, L"The job file %s cannot be removed: %S", platform::wide_name(file_path).c_str(), ec.message().c_str());
}

bool monitor_job::has_sink() { return static_cast<bool>(database); }

void monitor_job::publish(const monitor_samples& batch) {
  // Uses database unchecked; execute calls has_sink before it starts the loop that leads here. The
  // flush follows a fully stored batch only.
  if (database->store(batch)) database->flush();
}

// Builds the list of counters for this machine. A counter's position in it becomes its key in
// pending, so the order may differ between runs but not within one.
std::vector<monitor_counter> monitor_job::build_counters(bool winpe) {
  std::vector<monitor_counter> list;
  list.push_back(make_counter(winpe, "Memory", "Available Bytes", "", "", "Usage(MB)"));
  if (winpe) {
    list.push_back(make_counter(winpe, "Processor", "% Processor Time", "_Total", "", "Utilization(%)"));
    list.push_back(make_counter(winpe, "LogicalDisk", "% Free Space", "X:", "", "Usage(%)"));
    std::uint64_t a = 0, t = 0, f = 0;
    // Z: is listed only if its space can be read at this moment; a drive that appears later is not
    // picked up until the list is built again.
    if (platform::disks::GetDiskFreeSpaceExW(L"Z:\\", &a, &t, &f))
      list.push_back(make_counter(winpe, "LogicalDisk", "% Free Space", "Z:", "", "Usage(%)"));
    return list;
  }
  // Stays 0 when WMI cannot be reached; the list then lacks the processor counters but keeps the
  // others.
  std::uint32_t processors = 0;
  try {
    tessel::windows::com_init com;
    tessel::windows::wmi_services wmi;
    if (wmi.connect(L"cimv2", L".", L"", L"") >= 0) processors = server::common_service_handler::processor_count(wmi);
  } catch (const std::exception& e) {
    trace_log(1, L"The processors cannot be counted: %S", e.what());
  }
  for (std::uint32_t i = 0; i < processors; ++i)
    list.push_back(make_counter(winpe, "Processor", "% Processor Time", std::to_string(i),
                                "CPU " + std::to_string(i), "Utilization(%)"));
  std::vector<quill::network_info> adapters;
  server::common_service_handler::get_adapters_info(adapters);
  for (const auto& a : adapters) {
    // PDH instance names replace these characters, so the description must be changed the same way
    // to match: "Adapter (A) #2" becomes "Adapter [A] _2".
    std::string d = a.description;
    for (auto& c : d) {
      if (c == '(') c = '[';
      else if (c == ')') c = ']';
      else if (c == '#') c = '_';
    }
    list.push_back(make_counter(winpe, "Network Interface", "Bytes Sent/sec", d, a.adapter_name, "Sent(MB/s)"));
    list.push_back(make_counter(winpe, "Network Interface", "Bytes Received/sec", d, a.adapter_name, "Received(MB/s)"));
  }
  if (auto storage = tessel::windows::storage::get_local()) {
    for (auto& disk : storage->get_disks()) {
      const std::uint32_t n = disk->number();
      // PDH names a physical disk by its number and drive letters, for example "0 C: D:". The
      // volume loop must therefore finish before the two disk counters are made from p. Volumes
      // without a letter add nothing to the name.
      std::string p = std::to_string(n);
      for (auto& v : disk->get_volumes()) {
        std::wstring letter = v->drive_letter();
        if (letter.empty()) continue;
        std::string l = tessel::to_utf8(letter.substr(0, 1));
        p += " " + l + ":";
        list.push_back(make_counter(winpe, "LogicalDisk", "% Free Space", l + ":", "", "Usage(%)"));
      }
      list.push_back(make_counter(winpe, "PhysicalDisk", "Disk Read Bytes/sec", p, "Disk " + std::to_string(n),
                                  "Disk Read(MB/s)"));
      list.push_back(make_counter(winpe, "PhysicalDisk", "Disk Write Bytes/sec", p, "Disk " + std::to_string(n),
                                  "Disk Write(MB/s)"));
    }
  }
  return list;
}

monitor_samples monitor_job::regroup(const std::vector<monitor_counter>& list,
                                     const std::map<unsigned, std::vector<quill::monitor_result>>& taken) {
  monitor_samples out;
  for (const auto& [i, results] : taken) {
    if (i >= list.size()) continue;
    const auto& c = list[i];
    // A counter without an instance uses its object name as the second key, so memory lands under
    // "Memory", "Memory", "Usage(MB)". Samples are appended, because two counters may share the
    // same three names.
    auto& leaf = out[c.object][c.instance.empty() ? c.object : c.instance][c.label];
    leaf.insert(leaf.end(), results.begin(), results.end());
  }
  return out;
}

void monitor_job::wait_interval(std::int64_t seconds) {
  std::unique_lock lk(samples_lock);
  // A negative interval counts as 0; cast to unsigned directly it would become an enormous wait.
  // Seconds become milliseconds, so 5 waits for 5000. An interrupt ends the wait early.
  platform::current_clock().wait_for(lk, wake_up, static_cast<std::uint64_t>(std::max<std::int64_t>(seconds, 0)) * 1000,
                                     [this] { return interrupted.load(); });
}

// Collects all counters of the query at once, then formats each. A failed collection ends the job
// through fail, while a counter that cannot be formatted just misses this round.
void monitor_job::pdh_sampler(void* q, std::uint64_t total_memory) {
  auto query = static_cast<pdh::PDH_HQUERY>(q);
  for (bool first = true; !interrupted; first = false) {
    const std::int64_t t = now_seconds();
    pdh::PDH_STATUS status = pdh::PdhCollectQueryData(query);
    if (status != 0) {
      trace_log(1, L"PCQD failed %08x", status);
      fail();
      return;
    }
    // Rates are computed from two collections, so the first pass only collects and the samples
    // start with the second.
    if (!first) {
      std::lock_guard g(samples_lock);
      for (unsigned i = 0; i < counters.size(); ++i) {
        double v = 0;
        status = pdh::PdhGetFormattedCounterValue(static_cast<pdh::PDH_HCOUNTER>(counters[i].handle),
                                                  pdh::PDH_FMT_DOUBLE, &v);
        if (status != 0) {
          trace_log(1, L"PGFCV failed %08x", status);
          continue;
        }
        const auto& c = counters[i];
        // Turns what PDH reports into what the label promises: available memory into used
        // megabytes, free percent into used percent, bytes per second into megabytes per second.
        // With 8 GiB in total and 2 GiB available, v becomes 6144; 30 percent free becomes 70.
        if (c.memory) v = (static_cast<double>(total_memory) - v) / megabyte;
        else if (c.free_space) v = 100.0 - v;
        else if (c.rate) v = v / megabyte;
        pending[i].push_back(quill::monitor_result());
        pending[i].back().__set_time(t);
        pending[i].back().__set_value(v);
      }
    }
    wait_interval(settings.interval);
  }
}

void monitor_job::winpe_sampler(std::uint64_t total_memory) {
  for (bool first = true; !interrupted; first = false) {
    const std::int64_t t = now_seconds();
    if (first) {
      // The result is dropped on the first pass; samples are taken from the second pass on.
      server::common_service_handler::get_cpu_usage();
    } else {
      std::lock_guard g(samples_lock);
      for (unsigned i = 0; i < counters.size(); ++i) {
        const auto& c = counters[i];
        double v = 0;
        if (c.memory) {
          platform::MEMORYSTATUSEX m;
          platform::GlobalMemoryStatusEx(m);
          // The comparison keeps the unsigned subtraction from wrapping if more memory is reported
          // available than total_memory says, as when the total could not be read and is 0.
          v = static_cast<double>(total_memory > m.ullAvailPhys ? total_memory - m.ullAvailPhys : 0) / megabyte;
        } else if (c.free_space) {
          std::uint64_t a = 0, total = 0, free = 0;
          // A drive that cannot be read is left out of this round. The test for a zero total also
          // protects the division below.
          if (!platform::disks::GetDiskFreeSpaceExW(tessel::from_utf8(c.instance) + L"\\", &a, &total, &free) ||
              total == 0)
            continue;
          // Multiplied before dividing, because the used share alone would truncate to 0. A total
          // of 300 with 100 free gives 20000 / 300, stored as 66.
          v = static_cast<double>((total - free) * 100 / total);
        } else {
          v = server::common_service_handler::get_cpu_usage();
        }
        pending[i].push_back(quill::monitor_result());
        pending[i].back().__set_time(t);
        pending[i].back().__set_value(v);
      }
    }
    wait_interval(settings.interval);
  }
}

// Publishes what has gathered once per update interval. publish_lock is held while a batch is
// taken and stored and is released during the wait. The first pass only waits, since nothing has
// been sampled yet.
void monitor_job::publish_loop() {
  std::unique_lock lk(publish_lock);
  for (bool first = true; !interrupted; first = false) {
    if (!first) {
      std::map<unsigned, std::vector<quill::monitor_result>> taken;
      {
        std::lock_guard g(samples_lock);
        // Swapping keeps samples_lock for a moment only, so the sampler is not held up while the
        // batch is stored.
        taken.swap(pending);
      }
      auto batch = regroup(counters, taken);
      try {
        publish(batch);
      } catch (const std::exception& e) {
        trace_log(1, L"The monitoring samples are lost: %S", e.what());
      }
    }
    if (interrupted) break;
    // samples_lock is taken while publish_lock is still held, and released before publish_lock is
    // taken again. Keeping this order matters: waiting for publish_lock with samples_lock held
    // could deadlock with a thread that takes them the other way round.
    std::unique_lock wait(samples_lock);
    lk.unlock();
    platform::current_clock().wait_for(wait, wake_up,
                                       static_cast<std::uint64_t>(std::max(settings.update_interval, 0)) * 1000,
                                       [this] { return interrupted.load(); });
    wait.unlock();
    lk.lock();
  }
}

void monitor_job::execute() {
  // Without a database the job fails before any counter is built, since publish would have nowhere
  // to store.
  if (!has_sink()) {
    trace_log(1, L"Cannot connect to the management server");
    fail();
    return;
  }
  if (interrupted) return;
  const bool winpe = tessel::windows::is_winpe();
  tessel::windows::com_init com;
  std::uint64_t total_memory = 0;
  try {
    tessel::windows::wmi_services wmi;
    if (wmi.connect(L"cimv2", L".", L"", L"") >= 0) total_memory = server::common_service_handler::physical_memory(wmi);
  } catch (const std::exception& e) {
    trace_log(1, L"The memory size cannot be read: %S", e.what());
  }
  {
    std::lock_guard g(samples_lock);
    counters = build_counters(winpe);
    // Left-over samples are keyed by positions in the previous list and would be credited to the
    // wrong counters in the new one.
    pending.clear();
  }
  if (winpe) {
    std::thread sampler([this, total_memory] { winpe_sampler(total_memory); });
    publish_loop();
    sampler.join();
    return;
  }
  pdh::PDH_HQUERY query = nullptr;
  pdh::PDH_STATUS status = pdh::PdhOpenQueryW(&query);
  if (status != 0) {
    trace_log(1, L"POQ failed %08x", status);
    return;
  }
  {
    std::lock_guard g(samples_lock);
    // Counters that PDH refuses are erased before the sampler starts; erasing later would shift
    // the positions that pending uses as keys. The English call is needed because the paths carry
    // English names on systems of any language.
    for (auto it = counters.begin(); it != counters.end();) {
      pdh::PDH_HCOUNTER handle = nullptr;
      status = it->path.empty() ? pdh::PDH_CSTATUS_BAD_COUNTERNAME
                                : pdh::PdhAddEnglishCounterW(query, it->path.c_str(), &handle);
      if (status != 0) {
        trace_log(1, L"PAC failed (%s) %08x", it->path.c_str(), status);
        it = counters.erase(it);
        continue;
      }
      it->handle = handle;
      ++it;
    }
  }
  if (!counters.empty()) {
    std::thread sampler([this, query, total_memory] { pdh_sampler(query, total_memory); });
    publish_loop();
    // The sampler uses the query and the counter handles, so it must have ended before these are
    // released below.
    sampler.join();
  }
  for (auto& c : counters) pdh::PdhRemoveCounter(static_cast<pdh::PDH_HCOUNTER>(c.handle));
  pdh::PdhCloseQuery(query);
}

}  // namespace common
