#include "server/recovery/local_disk_recovery.hpp"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <fstream>

#include "common/conversion/adapter_control.hpp"
#include "common/conversion/adapter_requests.hpp"
#include "common/conversion/virtual_adapter.hpp"
#include "common/disk/disk_uri.hpp"
#include "common/image_format/data_block.hpp"
#include "platform/clock.hpp"
#include "server/writing/local_disk_writer.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/registry.hpp"
#include "platform/host_path.hpp"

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

// Whether a disk's serial number names the boot unit: a prefix of its name,
// never an empty one.
bool names_boot_unit(const std::wstring& serial) {
  const std::wstring name = local_disk_recovery::boot_unit_name;
  return !serial.empty() && serial.size() <= name.size() && name.compare(0, serial.size(), serial) == 0;
}

// The minutes DebugBootDisk asks to wait once the boot unit is found.
std::uint32_t debug_boot_disk_minutes() {
  tessel::windows::registry key(tessel::windows::registry::read_only);
  if (!key.open(L"Software\\Orvane")) return 0;
  auto& v = key[L"DebugBootDisk"];
  return v.exists() ? v.to_dword() : 0;
}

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
              (platform::host_path(tessel::windows::get_module_folder()) / "jobs").string());
          return;
        }
      }
    }
  } catch (const std::exception& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s : %s", job.get_id(), tessel::from_utf8(e.what()));
  }
}

bool local_disk_recovery::read_boot_disk_header(const std::filesystem::path& file, std::string& overlay) {
  std::ifstream in(file, std::ios::binary);
  char head[20] = {};
  if (!in.read(head, sizeof head)) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"The boot disk header %s is too short.",
                      tessel::from_utf8(file.string()));
    return false;
  }
  std::uint32_t announced = 0;
  std::memcpy(&announced, head + 16, 4);
  if (announced > conversion::adapter_overlay_max) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR,
                      L"The boot disk header %s announces %u bytes, more than the %u an overlay can hold.",
                      tessel::from_utf8(file.string()), announced,
                      static_cast<std::uint32_t>(conversion::adapter_overlay_max));
    return false;
  }
  in.clear();
  in.seekg(0);
  data_block block;
  if (!block.read(in)) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"The boot disk header %s is not a whole record.",
                      tessel::from_utf8(file.string()));
    return false;
  }
  overlay = std::move(block.data);
  return true;
}

std::uint32_t local_disk_recovery::boot_unit_mib(storage::disk& disk, std::uint64_t overlay_size) {
  constexpr std::uint64_t mib = 1ull << 20;
  std::uint64_t bytes = disk.size();
  for (const auto& partition : disk.get_partitions())
    if (partition && partition->offset() < bytes) bytes = partition->offset();
  bytes = std::max<std::uint64_t>(bytes, overlay_size);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>((bytes + mib - 1) / mib, 0xFFFFFFFFu));
}

std::wstring local_disk_recovery::virtual_adapter_path(bool refresh) {
  return conversion::install_virtual_adapter_driver(refresh);
}

void local_disk_recovery::present_boot_unit(const std::string& kit_entry, int tries_left) {
  namespace fs = std::filesystem;
  const std::wstring path = virtual_adapter_path(true);
  if (path.empty()) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Virtual Adapter Device is not ready.");
    return;
  }
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Virtual Adapter Device is ready.");
  conversion::adapter_control adapter(path);
  if (!adapter.ok()) return;
  if (!adapter.probe()) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Faile to send IOCTL_MINIPORT_PROCESS_SERVICE_IRP");
    return;
  }
  const fs::path header = platform::host_path(tessel::windows::get_module_folder()) / "jobs" / platform::host_path(header_file_name);
  std::error_code ec;
  if (!fs::is_regular_file(header, ec)) return;
  fs::copy_file(header, fs::path(header.string() + ".bk"), fs::copy_options::overwrite_existing, ec);
  if (ec)
    trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING, L"Unable to keep a copy of %s : %s",
                      tessel::from_utf8(header.string()), tessel::from_utf8(ec.message()));
  std::string overlay;
  if (!read_boot_disk_header(header, overlay)) return;
  const std::string attach = conversion::make_attach_request(
      boot_unit_name, boot_unit_mib(*kit_disk, overlay.size()), kit_disk->number(), overlay);
  if (!adapter.send(attach)) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Unable to attach the new system boot disk.");
    return;
  }
  for (int tries = tries_left; tries >= 0; --tries) {
    try {
      if (auto local = machine_storage(tries == 0)) {
        local->rescan();
        for (const auto& d : local->get_disks()) {
          if (!d || !names_boot_unit(d->serial_number())) continue;
          disk_numbers[kit_entry] = static_cast<std::int32_t>(d->number());
          d->offline();
          d->clear_read_only_flag();
          tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Found new system boot disk (%s).", d->path());
          if (const std::uint32_t minutes = debug_boot_disk_minutes())
            platform::current_clock().sleep_ms(std::uint64_t(minutes) * 60000);
          return;
        }
      }
    } catch (const std::exception& e) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s : %s", job.get_id(), tessel::from_utf8(e.what()));
    }
    if (tries > 0) platform::current_clock().sleep_ms(unit_pause_ms);
  }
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
      const std::string kit_entry = name;
      present_boot_unit(kit_entry, passes_left);
      // Without the unit the kit entry still names the kit disk itself.
      if (disk_numbers[kit_entry] == kit_number) return false;
      break;
    }
  }
  return disk_numbers.size() == mapping.size();
}

bool local_disk_recovery::detach_boot_unit(bool write_back, bool log_path) {
  if (!kit_disk) return true;
  const std::wstring path = virtual_adapter_path(false);
  if (path.empty()) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Virtual Adapter Device is not ready.");
  } else {
    if (log_path) tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Virtual Adapter Device : %s", path);
    conversion::adapter_control adapter(path);
    if (adapter.ok()) {
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Virtual Adapter Device is ready.");
      if (adapter.send(conversion::make_detach_request(boot_unit_name, write_back))) {
        if (write_back)
          tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING, L"Flushed and detached.");
        else
          tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING, L"Detached.");
      }
    }
  }
  kit_disk.reset();
  return true;
}

bool local_disk_recovery::finish(const std::string&) { return detach_boot_unit(true, true); }

bool local_disk_recovery::cleanup() { return detach_boot_unit(false, false); }

}  // namespace server
