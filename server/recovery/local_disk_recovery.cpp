#include "server/recovery/local_disk_recovery.hpp"

#include <cwctype>
#include <filesystem>

#include "common/disk/disk_uri.hpp"
#include "platform/clock.hpp"
#include "server/writing/local_disk_writer.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/environment.hpp"

namespace server {

using tessel::windows::storage;

namespace {

// The machine's storage through the management back-end, or on the last
// pass (and where that back-end is not available) the local one.
std::shared_ptr<storage> machine_storage(bool last_pass) {
  if (!last_pass) {
    try {
      if (auto s = storage::get(L"", L"", L"")) return s;
    } catch (const std::exception& e) {
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"%s", tessel::from_utf8(e.what()));
    }
  }
  return storage::get_local();
}

wchar_t lower(wchar_t c) { return static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c))); }

}  // namespace

local_disk_recovery::local_disk_recovery(disk_recovery_owner& job, const detail_type& detail)
    : disk_recovery(job, detail) {
  if (!tessel::windows::is_winpe()) return;
  try {
    tessel::windows::com_init com;
    auto local = machine_storage(false);
    if (!local) return;
    auto disks = local->get_disks();
    const std::wstring windows = tessel::windows::get_windows_folder();
    if (windows.empty()) return;
    for (const auto& d : disks) {
      if (!d->is_boot() || d->bus_type() == 7) continue;
      for (const auto& p : d->get_partitions()) {
        const std::wstring letter = p->drive_letter();
        if (!letter.empty() && lower(letter[0]) == lower(windows[0])) {
          kit_disk = d;
          jobs_folder = connection_op::get_local_op(
              (std::filesystem::path(tessel::windows::get_module_folder()) / "jobs").string());
          return;
        }
      }
    }
  } catch (const std::exception& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s : %s", job.get_id(), tessel::from_utf8(e.what()));
  }
}

std::wstring local_disk_recovery::virtual_adapter_path(bool) {
  // The virtual adapter's driver is not installed by this build.
  return {};
}

bool local_disk_recovery::open() {
  tessel::plain_trace_scope scope(L"local_disk_recovery::open");
  tessel::windows::com_init com;
  const std::int64_t excluded = local_disk_writer::excluded_disk_number();
  const bool in_winpe = tessel::windows::is_winpe();
  const auto& mapping = detail.lun_mapping;

  int passes_left = 3;
  while (!job.is_interrupted() && disk_numbers.size() < mapping.size() && passes_left >= 0) {
    try {
      auto local = machine_storage(passes_left == 0);
      if (local) {
        auto disks = local->get_disks();
        for (const auto& [name, identity] : mapping) {
          if (job.is_interrupted()) break;
          if (disk_numbers.count(name)) continue;
          const disk::disk_uri_ex wanted(identity);
          storage::disk_ptr found;
          for (const auto& d : disks) {
            if (!in_winpe && d->is_system()) continue;
            if (static_cast<std::int64_t>(d->number()) == excluded) continue;
            if (disk::disk_uri_ex(*d) == wanted) {
              found = d;
              break;
            }
          }
          if (!found) {
            if (passes_left == 0)
              job.record_message(tessel::TRACE_LOG_LEVEL_ERROR, message_format("Unable to find target disk %1%.", {name}));
            local->rescan();
            break;
          }
          if (!found->is_boot()) {
            found->offline();
            found->clear_read_only_flag();
          }
          disk_numbers[name] = static_cast<std::int32_t>(found->number());
        }
      }
    } catch (const std::exception& e) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s : %s", job.get_id(), tessel::from_utf8(e.what()));
    }
    platform::current_clock().sleep_ms(pass_pause_ms);
    --passes_left;
    if (job.is_interrupted()) break;
  }

  // The kit disk among the targets: its new first bytes must be presented
  // through the boot unit.
  if (kit_disk && jobs_folder && jobs_folder->exists(header_file_name)) {
    const auto kit_number = static_cast<std::int32_t>(kit_disk->number());
    for (const auto& [name, number] : disk_numbers) {
      if (number != kit_number) continue;
      const std::wstring path = virtual_adapter_path(true);
      if (path.empty()) {
        trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Virtual Adapter Device is not ready.");
      } else {
        tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Virtual Adapter Device is ready.");
      }
      // Without the unit the kit entry still names the kit disk itself.
      return false;
    }
  }
  return disk_numbers.size() == mapping.size();
}

bool local_disk_recovery::detach_boot_unit(bool write_back, bool log_path) {
  if (!kit_disk) return true;
  const std::wstring path = virtual_adapter_path(false);
  if (path.empty()) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Virtual Adapter Device is not ready.");
  } else if (log_path) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Virtual Adapter Device : %s", path);
  }
  (void)write_back;
  kit_disk.reset();
  return true;
}

bool local_disk_recovery::finish(const std::string&) { return detach_boot_unit(true, true); }

bool local_disk_recovery::cleanup() { return detach_boot_unit(false, false); }

}  // namespace server
