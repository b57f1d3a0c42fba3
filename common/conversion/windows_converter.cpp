// The Windows converter's two steps: finding the system on the job's disks
// (or readying them for the launcher emulator) and converting it directly
// on the disks attached here.
#include <filesystem>
#include <set>

#include "common/conversion/context_conversion.hpp"
#include "common/conversion/conversion_options.hpp"
#include "common/conversion/disk_convert.hpp"
#include "common/conversion/file_tree.hpp"
#include "common/conversion/offline_os_info.hpp"
#include "common/conversion/temp_drive_letter.hpp"
#include "common/disk/direct_io_rw.hpp"
#include "common/disk/disk_infos.hpp"
#include "platform/utf.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/environment.hpp"
#include "platform/host_path.hpp"

namespace conversion {

namespace {

using tessel::TRACE_LOG_LEVEL_ALWAYS;
using tessel::TRACE_LOG_LEVEL_ERROR;
using tessel::TRACE_LOG_LEVEL_WARNING;
namespace fs = std::filesystem;

constexpr int offline_attempts = 10;
constexpr std::uint64_t offline_pause_ms = 2000;

// Through the file layer: a path on a lettered volume names its files.
bool exists(const std::wstring& path) { return convert::path_exists(path); }

std::wstring append(const std::wstring& base, const std::wstring& tail) { return platform::wide_name(platform::host_path(base) / platform::host_path(tail)); }

}  // namespace

bool windows_disk_convert::locate() {
  tessel::trace_log(TRACE_LOG_LEVEL_ALWAYS, L"Enter converter...");
  bool result = false;
  const std::wstring module = tessel::windows::get_module_folder();
  emulator_path = append(module, L"emulator/qemu/qemu-system-x86_64.exe");
  launcher_image_path = append(module, L"emulator/windows_conv.img");
  try {
    storage = tessel::windows::storage::get(L"", L"", L"");
  } catch (...) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"%s", tessel::get_diagnostic_message(std::current_exception()));
    storage.reset();
  }
  context.storage = storage;
  if (storage) {
    if (is_winpe && !exists(emulator_path))
      search_volumes_for_emulator(L"emulator\\windows_conv.img", L"Looking for emulator...",
                                  L"Looking for emulator in volume : ", false);
    if (exists(launcher_image_path)) {
      if (!exists(emulator_path)) {
        trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Qemu emulater %s does not exist.", emulator_path);
      } else {
        result = true;
        auto facts = job.get_system_facts();
        for (const auto& [key, value] : detail.lun_mapping) {
          const std::uint32_t n = disks.get_target_disk_number(key);
          if (n == conversion_disks::no_disk) {
            // Never handed to the emulator as a drive of its own number.
            trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Unable to find target disk %s.", platform::utf8_to_wide(key));
            result = false;
            break;
          }
          auto rw = disk::direct_io_rw::open(tessel::wformat(L"\\\\.\\PhysicalDrive%d", static_cast<int>(n)), true);
          if (facts.boot.empty() && rw && disk::is_boot_disk(rw)) {
            facts.boot = key;
            job.set_system_facts(facts);
          }
          if (auto d = storage->get_disk(n)) {
            d->offline();
            d->clear_read_only_flag();
          }
          emulator_disks[key] = n;
        }
      }
    } else {
      std::vector<std::string> candidates = detail.disks;
      if (candidates.empty())
        for (const auto& [key, value] : detail.lun_mapping) candidates.push_back(key);
      // Without keys the candidates are looked up by their whole text.
      const std::size_t length = detail.lun_mapping.empty() ? std::string::npos : detail.lun_mapping.begin()->first.size();
      for (const auto& candidate : candidates) {
        const std::uint32_t n = disks.get_target_disk_number(candidate.substr(0, length));
        try {
          if (context.find_system(n)) {
            system_disk_id = candidate;
            auto facts = job.get_system_facts();
            facts.boot = candidate;
            job.set_system_facts(facts);
            system_disk_number = static_cast<std::int32_t>(n);
            result = true;
            break;
          }
          tessel::trace_log(TRACE_LOG_LEVEL_WARNING, L"System information is not found on disk (%s)",
                            platform::utf8_to_wide(candidate));
          if (auto d = storage->get_disk(n)) d->offline();
          job.save_recovery_status();
        } catch (...) {
        }
      }
    }
  }
  tessel::trace_log(TRACE_LOG_LEVEL_ALWAYS, L"Exit converter");
  return result;
}

bool windows_disk_convert::convert() {
  job.record_message(0, "Initiating system conversion process.");
  if (exists(launcher_image_path)) return convert_in_emulator();
  if (!storage || system_disk_number < 0) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"No Windows system was located on the job's disks.");
    job.record_message(1, "Failed to convert system.");
    return false;
  }
  // The hives the conversion edits are sound before the disk changes.
  if (!convert::check_offline_hives(convert::join_path(context.system_volume_path, context.entry.windows_directory))) {
    job.record_message(1, "Failed to convert system.");
    return false;
  }
  if (!gpt_to_mbr_policy()) return false;
  convert::conversion_options options;
  detail_type request = detail;
  convert::platform_facts facts{manufacturer, model, bios_version, is_hyperv_host,
                                static_cast<std::uint32_t>(system_disk_number)};
  convert::options_from_job(request, facts, job.post_script_path(), options);
  if (!convert::convert_system(context, options)) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Failed to convert system.  (%s)", platform::utf8_to_wide(system_disk_id));
    job.record_message(1, "Failed to convert system.");
    return false;
  }
  auto reported = job.get_system_facts();
  reported.platform = platform::wide_to_utf8(context.get_os().name);
  reported.arch = platform::wide_to_utf8(context.get_os().get_architecture());
  reported.name = platform::wide_to_utf8(context.get_computer_name());
  if (context.get_update_pending()) {
    reported.windows_update = true;
    job.record_message(0, "Expect longer booting time due to system undergoing Windows Update.");
  }
  job.set_system_facts(reported);
  if (!is_winpe) {
    auto disk = storage->get_disk(static_cast<std::uint32_t>(system_disk_number));
    int attempts = 0;
    for (; disk && !disk->is_offline() && attempts < offline_attempts; ++attempts) {
      disk->offline();
      context.pause(offline_pause_ms);
      disk = storage->get_disk(static_cast<std::uint32_t>(system_disk_number));
    }
    if (disk && !disk->is_offline())
      trace_log_located(TRACE_LOG_LEVEL_WARNING, L"The system disk (%d) is still online after %d tries.",
                        system_disk_number, attempts);
  }
  tessel::trace_log(TRACE_LOG_LEVEL_ALWAYS, L"Windows system disk (%s) conversion completed.",
                    platform::utf8_to_wide(system_disk_id));
  return true;
}

}  // namespace conversion
