// The volumes of a converted disk: mounting them at free letters once the
// machine has listed them, removing their letters afterwards, and opening
// the boot store found on them.
#include <exception>

#include "common/conversion/conversion_context.hpp"
#include "common/conversion/temp_drive_letter.hpp"
#include "common/offline_edit/bcd_edit.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/errors.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/drive_letters.hpp"
#include "tessel/windows/mutex.hpp"
#include "tessel/windows/wmi.hpp"

namespace conversion {

namespace pd = platform::disks;

namespace {

constexpr int volume_attempts = 10;
constexpr std::uint64_t volume_pause_ms = 10000;

}  // namespace

void conversion_context::mount_disk_volumes(const disk_ptr& disk) {
  if (!disk || !storage) return;
  tessel::windows::mutex mount(mount_mutex_name);
  mount.lock();
  struct unlock {
    tessel::windows::mutex& m;
    ~unlock() { m.unlock(); }
  } release{mount};
  const std::uint32_t n = disk->number();
  tessel::windows::storage::volume_list volumes;
  for (int attempt = 0; attempt < volume_attempts; ++attempt) {
    volumes = storage->get_volumes(n);
    bool ready = true;
    if (volumes.empty()) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING, L"Cannot get volumes of disk(%d).", static_cast<int>(n));
      ready = false;
    } else {
      for (const auto& v : volumes)
        if (v->id().empty()) {
          trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING, L"Volume is not ready (%d)", attempt);
          ready = false;
          break;
        }
      if (ready && disk->partition_style() == 1) {
        for (const auto& p : storage->get_partitions(n)) {
          if (!p->is_active()) continue;
          if (p->access_paths().empty()) {
            trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING, L"MBR boot partiton is not ready (%d)", attempt);
            ready = false;
          }
          break;
        }
      }
    }
    if (ready) break;
    if (!pause(volume_pause_ms)) return;
    storage->rescan();
  }
  for (const auto& v : volumes) {
    v->mount();
    if (!v->drive_letter().empty()) continue;
    const std::wstring root = tessel::windows::find_next_available_drive();
    const std::wstring name = L"\\\\?\\Volume{" + v->id() + L"}\\";
    if (pd::SetVolumeMountPointW(root, name))
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"SetVolumeMountPoint(%s,%s).", root, name);
    else
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Failed to SetVolumeMountPoint(%s,%s). 0x%08X", root, name,
                        static_cast<unsigned>(platform::GetLastError()));
  }
}

void conversion_context::unmount_disk_volumes(const disk_ptr& disk) {
  if (!disk || !storage) return;
  for (const auto& v : storage->get_volumes(disk->number())) {
    const std::wstring letter = v->drive_letter();
    if (letter.empty()) continue;
    const std::wstring path = letter.substr(0, 1) + L":\\";
    if (pd::DeleteVolumeMountPointW(path))
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"DeleteVolumeMountPoint(%s).", path);
    else
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Failed to DeleteVolumeMountPoint(%s). 0x%08X", path,
                        static_cast<unsigned>(platform::GetLastError()));
  }
}

bool conversion_context::open_bcd() {
  bcd.reset();
  try {
    bcd = std::make_shared<offline_edit::bcd_edit>(boot_config_path);
  } catch (const tessel::windows::wmi_exception& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s", tessel::get_diagnostic_message(&e));
  } catch (const offline_edit::bcd_edit::exception& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s", tessel::get_diagnostic_message(&e));
  } catch (const tessel::exception_base& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s", tessel::get_diagnostic_message(&e));
  } catch (...) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s", std::wstring(L"Unknown"));
  }
  if (!bcd) bcd = std::make_shared<offline_edit::bcd_edit_cli>(boot_config_path);
  return static_cast<bool>(bcd);
}

}  // namespace conversion
