#include "server/recovery/virtual_disk_recovery.hpp"

#include <system_error>

#include "tessel/common/json_parser.hpp"
#include <boost/property_tree/ptree.hpp>

#include "common/disk/hyperv.hpp"
#include "common/disk/vhdx.hpp"
#include "platform/clock.hpp"
#include "platform/virtual_disk/virtual_disk_file.hpp"
#include "server/writing/virtual_disk_writer.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/mutex.hpp"
#include "tessel/windows/storage/storage.hpp"

namespace server {

namespace fs = std::filesystem;
namespace quill = cloud::quill;
using tessel::windows::storage;

namespace {

std::wstring wide(const fs::path& p) { return tessel::from_utf8(p.string()); }

// The differencing disk over a file: "<stem>_diff<extension>" beside it.
fs::path diff_of(const fs::path& file) {
  return file.parent_path() / (file.stem().string() + "_diff" + file.extension().string());
}

std::shared_ptr<storage> local_storage() {
  try {
    return storage::get_local();
  } catch (const std::exception& e) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"%s", tessel::from_utf8(e.what()));
    return nullptr;
  }
}

}  // namespace

virtual_disk_recovery::~virtual_disk_recovery() {
  try {
    cleanup();
  } catch (...) {
  }
  release_lock();
}

bool virtual_disk_recovery::file_of(const std::string& name, fs::path& file) const {
  auto mapped = detail.lun_mapping.find(name);
  return mapped != detail.lun_mapping.end() &&
         virtual_disk_file(detail.options.virtual_disk, detail.host_name, mapped->second, file);
}

void virtual_disk_recovery::release_lock() {
  if (!export_lock) return;
  export_lock->unlock();
  export_lock.reset();
}

bool virtual_disk_recovery::open() {
  tessel::plain_trace_scope scope(L"virtual_disk_recovery::open");
  tessel::windows::com_init com;
  auto local = local_storage();
  if (local) {
    for (const auto& [name, base_name] : detail.lun_mapping) {
      fs::path file;
      std::error_code ec;
      if (!file_of(name, file) || !fs::exists(file, ec)) {
        job.record_message(tessel::TRACE_LOG_LEVEL_ERROR,
                           message_format("Provisioning process is unable to find virtual disk file %1% for conversion.",
                                          {file.empty() ? base_name : file.string()}));
        continue;
      }
      const fs::path diff = diff_of(file);
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Convert the virtual disk : %s", wide(file));

      // Every file of the host shares one export path: the lock is taken
      // once. Its wait ending without the lock throws out of open.
      if (!export_lock) {
        auto lock = std::make_shared<tessel::windows::file_lock_ex>(
            wide(virtual_disk_export_path(detail.options.virtual_disk, detail.host_name)), "r");
        lock->cancel_signal.connect([this] { return job.is_interrupted(); });
        lock->lock();
        export_lock = lock;
      }

      if (!fs::exists(diff, ec)) {
        disk::virtual_disk_info info;
        if (disk::get_virtual_disk_info(wide(file), info) != 0 ||
            disk::create_virtual_disk(wide(diff), info.virtual_size, info.block_size, info.sector_size,
                                      info.physical_sector_size, wide(file)) != 0) {
          job.record_message(
              tessel::TRACE_LOG_LEVEL_ERROR,
              message_format("Failed to create temporary virtual disk file %1% for system conversion.", {diff.string()}));
          continue;
        }
      }

      tessel::windows::mutex attaching(L"AttachVHD");
      const bool held = attaching.lock();
      int number = -1;
      if (disk::get_virtual_disk_number(wide(diff), number) != 0 &&
          (disk::attach_virtual_disk(wide(diff)) != 0 || disk::get_virtual_disk_number(wide(diff), number) != 0)) {
        platform::vdisk::remove_file(diff);
        job.record_message(
            tessel::TRACE_LOG_LEVEL_ERROR,
            message_format("Failed to attach temporary virtual disk file %1% for system conversion.", {diff.string()}));
      } else {
        try {
          local->rescan();
          if (auto d = local->get_disk(static_cast<std::uint32_t>(number))) {
            d->offline();
            d->clear_read_only_flag();
          }
        } catch (const std::exception& e) {
          trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s", tessel::from_utf8(e.what()));
        }
        disk_numbers[name] = number;
        files[name] = wide(diff);
      }
      if (held) attaching.unlock();
    }
  }
  return disk_numbers.size() == detail.lun_mapping.size();
}

bool virtual_disk_recovery::detach(const std::wstring& path) {
  for (int attempt = 0; attempt < detach_attempts; ++attempt) {
    if (disk::detach_virtual_disk(path) == 0) return true;
    std::wstring physical;
    if (disk::get_virtual_disk_physical_path(path, physical) != 0) break;
    platform::current_clock().sleep_ms(1000);
  }
  trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Failed to detach the virtual disk : %s", path);
  return false;
}

bool virtual_disk_recovery::finish(const std::string& boot) {
  tessel::plain_trace_scope scope(L"virtual_disk_recovery::finish");
  tessel::windows::com_init com;
  std::string boot_name = boot;
  const bool linux_system = detail.os_type == quill::os_type::LINUX_OS;
  const bool single = disk_numbers.size() == 1;
  int generation = 2;
  for (const auto& [name, number] : disk_numbers) {
    auto it = files.find(name);
    if (it == files.end()) continue;
    if (detail.disks.empty()) {
      const bool is_boot =
          name == boot_name || (boot_name.empty() && detail.lun_mapping[name] == "disk0") || single;
      if (is_boot) {
        if (auto local = local_storage()) {
          try {
            if (auto d = local->get_disk(static_cast<std::uint32_t>(number)); d && d->partition_style() != 2)
              generation = 1;
          } catch (const std::exception& e) {
            tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"%s", tessel::from_utf8(e.what()));
          }
        }
        boot_name = name;
        platform::current_clock().sleep_ms(detach_pause_ms);
      }
    }
    const std::wstring diff = it->second;
    if (!detach(diff)) continue;
    platform::current_clock().sleep_ms(detach_pause_ms);
    if (name == boot_name || linux_system) {
      if (std::uint32_t e = disk::merge_virtual_disk(diff)) {
        // The differencing disk holds the converted system: it stays.
        trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Failed to merge the virtual disk %s (%u)", diff, e);
        job.record_message(tessel::TRACE_LOG_LEVEL_ERROR,
                           message_format("Failed to merge temporary virtual disk file %1% into its parent; it is kept.",
                                          {tessel::to_utf8(diff)}));
        files.erase(it);
        continue;
      }
    }
    if (std::uint32_t e = platform::vdisk::remove_file(tessel::to_utf8(diff)))
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Failed to remove the virtual disk file %s (%u)", diff, e);
    files.erase(it);
  }
  try {
    define_machine(boot_name, generation);
  } catch (const std::exception& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"The virtual machine was not defined: %s", tessel::from_utf8(e.what()));
  }
  release_lock();
  return true;
}

void virtual_disk_recovery::define_machine(const std::string& boot_name, int generation) {
  const auto& options = detail.options.virtual_disk;
  const fs::path root = fs::path(options.path);
  const fs::path folder = root / detail.host_name;
  const fs::path settings_files[] = {root / "settings.json", folder / "settings.json"};
  std::error_code ec;
  const bool asked = fs::exists(settings_files[0], ec) || fs::exists(settings_files[1], ec) || !options.networks.empty();
  if (!asked) return;
  tessel::windows::com_init com;
  auto hv = disk::hyperv::get();
  if (!hv) return;
  auto switches = hv->get_virtual_switches();
  if (switches.empty()) return;

  disk::hyperv::virtual_machine_config_spec machine;
  machine.generation = generation;
  machine.name = tessel::from_utf8(options.vm_name.empty() ? detail.host_name : options.vm_name);
  machine.memory = static_cast<std::uint32_t>(options.number_of_memory_in_mb);
  machine.processors = static_cast<std::uint32_t>(options.number_of_cpus);
  std::string wanted_switch, wanted_mac;
  for (const auto& file : settings_files) {
    if (!fs::exists(file, ec)) {
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"Cannot find setting file (%s).", tessel::from_utf8(file.string()));
      continue;
    }
    boost::property_tree::ptree json;
    try {
      boost::property_tree::read_json(file.string(), json);
      if (auto v = json.get<std::uint32_t>("memory", 0)) machine.memory = v;
      if (auto v = json.get<std::uint32_t>("cpu", 0)) machine.processors = v;
      if (auto v = json.get<std::string>("switch", ""); !v.empty()) wanted_switch = v;
      if (auto v = json.get<std::string>("mac", ""); !v.empty()) wanted_mac = v;
      if (auto v = json.get_optional<bool>("dvd")) machine.dvd = *v;
      if (auto v = json.get<std::string>("name", ""); !v.empty()) machine.name = tessel::from_utf8(v);
    } catch (const std::exception&) {
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING, L"Invalid setting file (%s).", tessel::from_utf8(file.string()));
    }
  }
  machine.configuration_data_root = tessel::from_utf8(folder.string());
  auto add_file = [&](const std::string& name) {
    fs::path file;
    if (file_of(name, file) && fs::exists(file, ec)) machine.disks.push_back(tessel::from_utf8(file.string()));
  };
  if (!detail.disks.empty()) {
    machine.generation = static_cast<int>(detail.firmware) + 1;
    for (const auto& name : detail.disks) add_file(name);
  } else {
    if (!boot_name.empty()) add_file(boot_name);
    for (const auto& [name, base] : detail.lun_mapping)
      if (name != boot_name) add_file(name);
  }
  auto same = [](std::wstring a, const std::string& b) {
    std::wstring c = tessel::from_utf8(b);
    return tessel::to_lower(a) == tessel::to_lower(c);
  };
  if (!options.networks.empty()) {
    for (const auto& n : options.networks) {
      disk::hyperv::network_adapter a;
      for (const auto& sw : switches)
        if (same(sw->element_name, n.vswitch) || same(sw->name, n.vswitch)) {
          a.switch_path = sw->path;
          break;
        }
      if (!n.mac.empty()) {
        a.mac_address = tessel::from_utf8(n.mac);
        a.static_mac_address = true;
      }
      machine.network_adapters.push_back(a);
    }
  } else {
    disk::hyperv::network_adapter a;
    a.switch_path = switches.front()->path;
    for (const auto& sw : switches)
      if (!wanted_switch.empty() && same(sw->element_name, wanted_switch)) {
        a.switch_path = sw->path;
        break;
      }
    if (!wanted_mac.empty()) {
      a.mac_address = tessel::from_utf8(wanted_mac);
      a.static_mac_address = true;
    }
    machine.network_adapters.push_back(a);
  }
  auto vm = hv->create_virtual_machine(machine);
  if (vm && !hv->request_state_change(vm->name, 2))
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"The virtual machine %s did not start.", vm->name);
}

bool virtual_disk_recovery::cleanup() {
  release_lock();
  for (const auto& [name, base_name] : detail.lun_mapping) {
    auto it = files.find(name);
    if (it == files.end()) continue;
    const std::wstring diff = it->second;
    if (!detach(diff)) continue;
    platform::current_clock().sleep_ms(detach_pause_ms);
    if (std::uint32_t e = platform::vdisk::remove_file(tessel::to_utf8(diff)))
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Failed to remove the virtual disk file %s (%u)", diff, e);
    files.erase(it);
  }
  return true;
}

}  // namespace server
