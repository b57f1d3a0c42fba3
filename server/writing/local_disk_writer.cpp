#include "server/writing/local_disk_writer.hpp"

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <set>

#include "common/disk/direct_io_rw.hpp"
#include "common/disk/disk_uri.hpp"
#include "common/handlers/common_service_handler.hpp"
#include "platform/clock.hpp"
#include "platform/raw_io.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/files.hpp"
#include "tessel/windows/storage/storage.hpp"
#include "tessel/windows/wmi.hpp"

namespace server {

using tessel::windows::storage;

std::int64_t local_disk_writer::excluded_disk_number() {
  std::wstring maker;
  {
    tessel::windows::com_init com;
    tessel::windows::wmi_services services;
    services.connect(L"CIMV2", L".", L"", L"");
    auto system = services.query_wmi_object(L"Win32_ComputerSystem");
    maker = static_cast<std::wstring>(system[L"Manufacturer"]);
  }
  for (auto& c : maker) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  if (maker.find(L"microsoft") == std::wstring::npos) return -1;
  auto local = storage::get_local();
  if (!local) return -1;
  auto d = local->get_disk(1);
  if (!d || d->is_offline()) return -1;
  for (const auto& v : d->get_volumes())
    if (v->file_system_label() == L"Temporary Storage") return d->number();
  return -1;
}

bool local_disk_writer::initial() {
  tessel::plain_trace_scope scope(L"local_disk_writer::initial");
  // The search asks the storage library, which needs COM on this thread
  // (the writing job's) for as long as it is used.
  tessel::windows::com_init com;
  const std::int64_t excluded = excluded_disk_number();
  const bool windows_pe = tessel::windows::is_winpe();
  const bool cloud_target = job.has_cloud_target();
  std::set<std::uint32_t> used;
  const auto& mapping = detail.lun_mapping;

  for (int counter = 1; !job.is_interrupted() && targets.size() != mapping.size() && counter >= 0; --counter) {
    // The second between two searches comes before the next one: a search
    // that found every target ends the search at once.
    if (counter != 1) platform::current_clock().sleep_ms(pause_ms);
    try {
      auto local = storage::get_local();
      if (local) {
        auto disks = local->get_disks();
        for (const auto& [id, target_text] : mapping) {
          if (job.is_interrupted()) break;
          if (targets.count(id)) continue;
          const disk::disk_uri_ex wanted(target_text);
          storage::disk_ptr taken;
          for (const auto& d : disks) {
            if (d->is_system() && !windows_pe) continue;
            if (static_cast<std::int64_t>(d->number()) == excluded) continue;
            if (!(disk::disk_uri_ex(*d) == wanted)) continue;
            if (cloud_target) {
              auto s = detail.size_of_disks.find(id);
              std::uint64_t source_size = s == detail.size_of_disks.end() ? 0 : static_cast<std::uint64_t>(s->second);
              if (d->size() < source_size) {
                trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR,
                                  L"Target disk (%s, %llu bytes) is smaller than source disk (%llu bytes).",
                                  tessel::from_utf8(id), d->size(), source_size);
                continue;
              }
            }
            taken = d;
            break;
          }
          if (taken) {
            const std::uint32_t number = taken->number();
            used.insert(number);
            const std::wstring path = tessel::wformat(L"\\\\.\\PhysicalDrive%d", number);
            tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"Found the disk (%s) -> (%s).", tessel::from_utf8(id),
                              path);
            if (taken->is_read_only() && !taken->clear_read_only_flag()) {
              if (taken->online()) {
                if (!taken->clear_read_only_flag())
                  trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot clear the read only flag of disk (%s).",
                                    path);
              } else {
                trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot bring disk (%s) online.", path);
              }
            }
            if (!taken->is_offline() && !taken->is_boot() && !taken->offline())
              trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot bring disk (%s) offline.", path);
            if ((taken->is_boot() || taken->is_system()) && !windows_pe) {
              trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR,
                                L"Cannot use boot or system disk (%s, %s) for data replication.",
                                tessel::from_utf8(id), path);
            } else {
              std::uint64_t size = taken->size();
              if (common_service_handler::get_windows_partition(taken, windows_pe, size)) boot_source_id = id;
              targets[id] = path;
              target_sizes[id] = size;
            }
          }
          if (!targets.count(id)) {
            if (counter == 0)
              job.record_message(tessel::TRACE_LOG_LEVEL_ERROR, message_format("Unable to find target disk %1%.", {id}));
            local->rescan();
            break;
          }
        }
      }
    } catch (const std::exception& e) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s : %s", job.get_id(), tessel::from_utf8(e.what()));
    } catch (...) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s : %s", job.get_id(), L"Unknown exception");
    }
  }

  if (targets.size() == mapping.size() && used.size() == mapping.size()) return true;
  if (targets.size() == mapping.size()) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Target disks are duplicated.");
    job.record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Incorrect process settings.");
  }
  return false;
}

disk::universal_rw_ptr local_disk_writer::open(const std::string& id, bool read_only) {
  auto it = targets.find(id);
  if (it == targets.end()) return nullptr;
  return disk::direct_io_rw::open(it->second, read_only, false, false);
}

bool local_disk_writer::finish(const std::string&, bool, const std::string&) {
  bool all = true;
  bool devices = false;
  for (const auto& [id, path] : targets) {
    // A target that cannot be opened is left: nothing of this process is
    // pending on it.
    auto rw = disk::direct_io_rw::open(path, false, false, true);
    if (rw && !rw->flush()) all = false;
    std::error_code ec;
    devices = devices || std::filesystem::is_block_file(disk::native_device_path(path), ec);
  }
  const std::wstring volume = tessel::windows::get_volume_path_name(tessel::windows::get_module_folder());
  if (!volume.empty()) {
    auto handle = platform::raw_handle::open(tessel::to_utf8(volume), true, false, false);
    if (handle.valid()) handle.flush();
  }
  // The second the disks get to take in what was written, before a target
  // snapshot is asked for: only disks that are devices need it, and they
  // have it once their events are handled. A disk held in a file has taken
  // everything in once its flush returned.
  if (devices) platform::settle_block_devices(pause_ms);
  // A target whose writes could not be made durable is not complete.
  return all;
}

}  // namespace server
