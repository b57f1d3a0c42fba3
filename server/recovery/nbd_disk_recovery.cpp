#include "server/recovery/nbd_disk_recovery.hpp"

#include <filesystem>
#include <set>

#include "common/conversion/adapter_control.hpp"
#include "common/conversion/virtual_adapter.hpp"
#include "platform/clock.hpp"
#include "platform/disks/device_io.hpp"
#include "server/cloud/cloud_op.hpp"
#include "tessel/common/guid.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/registry.hpp"
#include "tessel/windows/storage/storage.hpp"
#include "platform/host_path.hpp"

namespace server {

namespace pd = platform::disks;
using tessel::windows::storage;

namespace {


// The job's identifier cut to the mutex's name.
std::wstring mutex_name(const std::wstring& id) { return id.substr(0, 36); }

// The volume GUID a target name begins with, as upper-case GUID text; the
// parser's exception when it is none.
std::wstring volume_id(const std::string& name) {
  tessel::guid_ id;
  id = name.substr(0, 36);
  std::wstring text = id.to_wstring();
  return tessel::to_upper(text);
}

bool registry_skip() {
  tessel::windows::registry key(tessel::windows::registry::read_only);
  if (!key.open(L"Software\\Orvane")) return false;
  auto& v = key[L"SkipSystemInjection"];
  return v.exists() && v.to_dword() != 0;
}

// Opens the adapter as the served units will and asks whether it answers.
bool probe_adapter(const std::wstring& path) {
  conversion::adapter_control adapter(path);
  if (!adapter.ok()) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Unable to open the virtual adapter (%s).", path);
    return false;
  }
  const bool ok = adapter.probe();
  if (!ok) trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Faile to send IOCTL_MINIPORT_PROCESS_SERVICE_IRP");
  return ok;
}

// The machine's storage through the management back-end, or on the last
// pass the local one.
std::shared_ptr<storage> machine_storage(bool last_pass) {
  if (!last_pass) {
    try {
      if (auto s = storage::get(L"", L"", L"")) return s;
    } catch (const std::exception& e) {
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"%s", tessel::from_utf8(e.what()));
    }
    return nullptr;
  }
  return storage::get_local();
}

}  // namespace

nbd_disk_recovery::nbd_disk_recovery(disk_recovery_owner& job, const detail_type& detail)
    : disk_recovery(job, detail), job_mutex(mutex_name(job.get_id())) {}

nbd_disk_recovery::~nbd_disk_recovery() {
  cleanup();
  connector.reset();
}

bool nbd_disk_recovery::skipped() const {
  if (detail.skip_system_injection) return true;
  std::error_code ec;
  return std::filesystem::exists(platform::host_path(tessel::windows::get_module_folder()) / platform::host_path(skip_marker), ec);
}

bool nbd_disk_recovery::serial_names_unit(const std::wstring& serial, const std::wstring& name) {
  if (serial.empty() || serial.size() > name.size() || name.compare(0, serial.size(), serial) != 0) return false;
  return serial.size() >= shortest_serial || serial.size() == name.size();
}

void nbd_disk_recovery::release_mutex() {
  if (!holding_mutex) return;
  holding_mutex = false;
  try {
    job_mutex.unlock();
  } catch (const std::exception& e) {
    // Taken on another thread than the job's: it goes with its thread.
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s : %s", job.get_id(), tessel::from_utf8(e.what()));
  }
}

bool nbd_disk_recovery::open() {
  tessel::plain_trace_scope scope(L"nbd_disk_recovery::open");
  if (skipped()) return true;
  const auto& mapping = detail.lun_mapping;
  connector = job.get_cloud(detail.cloud_uuid);
  if (!connector || !connector->authenticate()) {
    connector.reset();
    return disk_numbers.size() == mapping.size();
  }
  if (!holding_mutex) {
    job_mutex.lock();
    holding_mutex = true;
  }
  const bool skip_registry = registry_skip();

  const std::wstring path = conversion::install_virtual_adapter_driver(true);
  if (path.empty()) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"StorPort Virtual Adapter device is not ready.");
    return disk_numbers.size() == mapping.size();
  }
  repository.adapter_path = path;
  if (!probe_adapter(path)) return disk_numbers.size() == mapping.size();

  clouds::disk_map volumes = mapping;
  const auto exports = connector->export_nbd_volumes(detail.options.nbd.instance_uuid, volumes);
  std::map<std::wstring, std::string> serial_names;
  std::vector<std::shared_ptr<device_mount_task>> tasks;
  if (exports.size() == mapping.size() && !exports.empty() && !skip_registry) {
    for (const auto& [name, address] : exports) {
      auto volume = mapping.find(name);
      if (volume == mapping.end()) continue;  // not a volume of this job
      const std::wstring id = volume_id(name);
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"Disk Id : %s", tessel::from_utf8(name));
      const std::uint64_t size = connector->get_volume_info(volume->second).second;
      auto rw = connector->open_volume_snapshot(address, 2);
      if (!rw) {
        trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Unable to open virtual disk (%s) for read/write.",
                          tessel::from_utf8(address));
        continue;
      }
      served.push_back(rw);
      auto task = std::make_shared<device_mount_task>(rw, static_cast<std::uint32_t>(size >> 20),
                                                      tessel::from_utf8(name), &repository);
      task->stop.connect([this] { return repository.quit.load(); });
      tasks.push_back(task);
      serial_names[id] = name;
    }
  }

  if (tasks.size() == mapping.size()) {
    for (const auto& task : tasks) repository.start(task);
    tessel::windows::com_init com;
    bool recorded = false;
    for (int pass = 0; pass < 2 && disk_numbers.size() < mapping.size(); ++pass) {
      const bool last = pass == 1;
      try {
        auto disks_of = machine_storage(last);
        storage::disk_list disks;
        if (disks_of) disks = disks_of->get_disks();
        std::set<std::uint32_t> taken;
        for (const auto& [name, number] : disk_numbers) taken.insert(static_cast<std::uint32_t>(number));
        for (const auto& [name, reference] : mapping) {
          if (job.is_interrupted()) break;
          if (disk_numbers.count(name)) continue;
          if (!serial_names.count(volume_id(name))) continue;
          const std::wstring wide = tessel::from_utf8(name);
          storage::disk_ptr found;
          for (const auto& d : disks) {
            if (!serial_names_unit(d->serial_number(), wide)) continue;
            if (d->is_system() || d->is_boot() || taken.count(d->number())) continue;
            found = d;
            break;
          }
          if (!found) {
            if (last && !recorded) {
              job.record_message(tessel::TRACE_LOG_LEVEL_ERROR,
                                 message_format("Unable to find disk for the provisioning process."));
              recorded = true;
            }
            if (last) break;
            continue;
          }
          disk_numbers[name] = static_cast<std::int32_t>(found->number());
          taken.insert(found->number());
          found->offline();
          found->clear_read_only_flag();
        }
      } catch (const std::exception& e) {
        trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s : %s", job.get_id(), tessel::from_utf8(e.what()));
      }
      platform::current_clock().sleep_ms(pass_pause_ms);
    }
  } else if (skip_registry) {
    return true;
  }
  return disk_numbers.size() == mapping.size();
}

bool nbd_disk_recovery::finish(const std::string&) { return cleanup(); }

bool nbd_disk_recovery::cleanup() {
  if (skipped()) return true;
  // The served units stop first, whatever the platform answers: their
  // threads use the repository and the reader-writers.
  repository.stop_all();
  bool flushed = true;
  for (const auto& rw : served) {
    if (!rw->flush()) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Unable to flush virtual disk (%s).", rw->path());
      flushed = false;
    }
  }
  served.clear();
  if (!connector) {
    release_mutex();
    return flushed;
  }
  bool result = false;
  try {
    result = connector->authenticate();
    if (result) {
      clouds::disk_map volumes = detail.lun_mapping;
      result = connector->unexport_nbd_volumes(detail.options.nbd.instance_uuid, volumes);
      connector.reset();
    }
  } catch (const std::exception& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s : %s", job.get_id(), tessel::from_utf8(e.what()));
  }
  release_mutex();
  return result && flushed;
}

}  // namespace server
