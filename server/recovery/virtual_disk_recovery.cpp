#include "server/recovery/virtual_disk_recovery.hpp"

#include <system_error>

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
  std::string boot_name = boot;
  const bool linux_system = detail.os_type == quill::os_type::LINUX_OS;
  const bool single = disk_numbers.size() == 1;
  for (const auto& [name, number] : disk_numbers) {
    auto it = files.find(name);
    if (it == files.end()) continue;
    if (detail.disks.empty()) {
      const bool is_boot =
          name == boot_name || (boot_name.empty() && detail.lun_mapping[name] == "disk0") || single;
      if (is_boot) {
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
  release_lock();
  return true;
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
