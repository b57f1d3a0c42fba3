// Finding the Windows system whose boot files lie on a disk: the boot
// partition (the EFI system partition of a GPT disk, the active partition
// of an MBR disk), the default boot entry of its store or boot.ini, and the
// volume that holds the entry's Windows folder.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "common/conversion/boot_entry_readers.hpp"
#include "common/conversion/conversion_context.hpp"
#include "common/conversion/partition_tables.hpp"
#include "common/conversion/temp_drive_letter.hpp"
#include "common/conversion/uefi_system_partition.hpp"
#include "common/offline_edit/bcd_edit.hpp"
#include "platform/disks/volume_journal.hpp"
#include "platform/errors.hpp"
#include "platform/files/file_layer.hpp"
#include "platform/utf.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/environment.hpp"

namespace conversion {

namespace {

using tessel::TRACE_LOG_LEVEL_ERROR;
using tessel::TRACE_LOG_LEVEL_WARNING;
using partition_ptr = tessel::windows::storage::partition_ptr;

constexpr std::uint64_t state_pause_ms = 3000;

// Joins Windows path parts with one backslash between them.
std::wstring join(const std::wstring& base, const std::wstring& tail) {
  if (base.empty()) return tail;
  std::wstring t = tail;
  while (!t.empty() && t.front() == L'\\') t.erase(0, 1);
  return base.back() == L'\\' ? base + t : base + L'\\' + t;
}

// A volume refused for its journal (a copy onto it killed, the journal
// damaged since): the search ends with the reason, which names the journal.
struct refused_volume : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool exists(const std::wstring& path) {
  platform::files::file_status s;
  const platform::DWORD e = platform::files::status(path, s);
  if (e == platform::disks::ERROR_DISK_CORRUPT) {
    const std::string why = platform::disks::volume_refusal(path);
    if (!why.empty()) throw refused_volume("Cannot use " + platform::wide_to_utf8(path) + ": " + why + ".");
  }
  return e == platform::ERROR_SUCCESS;
}

// In Windows PE: the key opens, or fails for any reason but "not found".
bool in_winpe() { return tessel::windows::winpe_key_status() != platform::ERROR_FILE_NOT_FOUND; }

std::wstring guid_text(const guid_bytes& g) {
  return tessel::wformat(L"%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", g[3], g[2], g[1],
                         g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

struct interrupted_error {};

// A store copied from the EFI system partition by a conversion to MBR that
// stopped before pointing it at the MBR partition still names the Windows
// partition by GPT identities: "gpt.backup" beside it, saved from the same
// disk, gives that partition's offset.
void offset_from_gpt_backup(const std::wstring& root, boot_entry& entry) {
  std::string image;
  if (platform::files::read_file(join(root, L"gpt.backup"), image, gpt_head_size + 1) != platform::ERROR_SUCCESS ||
      image.size() != gpt_head_size ||
      !std::equal(entry.disk_guid.begin(), entry.disk_guid.end(), image.begin() + 568,
                  [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }))
    return;
  std::vector<gpt_partition_ptr> saved;
  if (!gpt_image_entries(image, saved)) return;
  for (const auto& p : saved)
    if (p->id == entry.partition_guid) {
      entry.partition_offset = p->offset;
      trace_log_located(TRACE_LOG_LEVEL_WARNING,
                        L"The boot entry names the GPT partition (%s); gpt.backup places it at offset %I64u.",
                        guid_text(entry.partition_guid), p->offset);
      return;
    }
}

}  // namespace

bool conversion_context::find_system(std::uint32_t n) {
  // Nothing of an earlier disk's search stays: a later disk must not
  // succeed on another disk's volume or mounts.
  reset();
  const int disk_number = static_cast<int>(n);
  auto wait = [&] {
    if (!pause(state_pause_ms)) throw interrupted_error{};
  };
  try {
    storage = tessel::windows::storage::get(L"", L"", L"");
    boot_disk = storage ? storage->get_disk(n) : nullptr;
    if (boot_disk) {
      if (boot_disk->logical_sector_size() != 512) {
        trace_log_located(TRACE_LOG_LEVEL_ERROR, L"The sector size of disk (%d) is not supported.", disk_number);
        return false;
      }
      boot_disk_header = read_disk_head(n);
      if (boot_disk->is_offline()) {
        boot_disk->online();
        wait();
        boot_disk = storage->get_disk(n);
      }
      if (boot_disk && boot_disk->is_read_only()) {
        boot_disk->clear_read_only_flag();
        wait();
        boot_disk = storage->get_disk(n);
      }
      for (int i = 0; i < 3 && boot_disk; ++i) {
        if (!boot_disk->is_offline() && !boot_disk->is_read_only() && boot_disk->partition_style() != 0) break;
        wait();
        boot_disk = storage->get_disk(n);
      }
      if (!boot_disk) return false;
      if (boot_disk->is_offline()) {
        trace_log_located(TRACE_LOG_LEVEL_ERROR, L"The disk (%d) is offline.", disk_number);
        return false;
      }
      if (boot_disk->is_read_only()) {
        trace_log_located(TRACE_LOG_LEVEL_ERROR, L"The disk (%d) is read_only.", disk_number);
        return false;
      }
      if (boot_disk->partition_style() == 0) {
        trace_log_located(TRACE_LOG_LEVEL_ERROR, L"The partition style of disk (%d) is unknown.", disk_number);
        return false;
      }

      auto restore_backup = [&] {
        const std::wstring backup = boot_config_path + L".backup";
        if (!exists(boot_config_path) && exists(backup)) {
          if (platform::DWORD e = platform::files::rename(backup, boot_config_path))
            throw std::runtime_error("Can't restore the BCD file from its backup (error " + std::to_string(e) + ").");
          trace_log_located(TRACE_LOG_LEVEL_WARNING, L"Restore BCD file (%s) from backup.", boot_config_path);
        }
      };
      auto not_mounted = [&](const partition_ptr& p) {
        trace_log_located(TRACE_LOG_LEVEL_ERROR, L"The windows system partition (disk %d:%d) is not mounted.",
                          disk_number, static_cast<int>(p->partition_number()));
      };
      auto search_windows_folder = [&](const tessel::windows::storage::partition_list& parts, bool gpt) {
        for (const auto& p : parts) {
          try {
            if (gpt) {
              const auto type = guid_from_text(p->gpt_type());
              if (type == windows_recovery_type || type == microsoft_reserved_type) continue;
            }
            const auto paths = p->access_paths();
            if (!paths.empty() && exists(join(paths[0], entry.windows_directory))) {
              entry.partition_offset = p->offset();
              system_volume_path = paths[0];
              break;
            }
          } catch (const refused_volume&) {
            throw;
          } catch (const std::exception& e) {
            if (gpt) trace_log_located(TRACE_LOG_LEVEL_ERROR, L"%s", tessel::get_diagnostic_message(std::current_exception()));
          }
        }
        if (system_volume_path.empty() && in_winpe()) find_windows_partition(storage, entry);
      };

      if (boot_disk->partition_style() == 2) {
        mount_disk_volumes(boot_disk);
        const auto parts = storage->get_partitions(n);
        for (const auto& p : parts) {
          if (guid_from_text(p->gpt_type()) != efi_system_partition_type) continue;
          boot_volume = mount_harddisk_partition(static_cast<int>(p->disk_number()), static_cast<int>(p->partition_number()));
          if (!boot_volume) {
            const auto paths = p->access_paths();
            if (in_winpe()) {
              if (paths.size() == 1 && paths[0].rfind(L"\\\\?\\", 0) == 0) boot_volume = mount_temp_drive_letter(paths[0]);
            } else {
              boot_volume = mount_uefi_system_partition(storage, p, [this](std::uint64_t ms) { return pause(ms); });
            }
          }
          break;
        }
        if (!boot_volume) {
          trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Can't find the gpt system partition on disk (%d).", disk_number);
          return false;
        }
        boot_volume_path = boot_volume->root();
        boot_config_path = join(boot_volume_path, L"EFI\\Microsoft\\BOOT\\BCD");
        boot_folder_path = join(boot_volume_path, L"EFI\\Microsoft\\BOOT");
        const std::wstring manager = join(boot_volume_path, L"EFI\\Microsoft\\BOOT\\bootmgr.efi");
        restore_backup();
        if (!exists(boot_config_path) || !exists(manager)) {
          trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Can't find the boot file (%s) and (%s) on disk (%d).",
                            boot_config_path, manager, disk_number);
          return false;
        }
        if (!read_bcd_default_entry(boot_folder_path, entry)) {
          trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Can't find the boot element form the BCD folder (%s).",
                            boot_folder_path);
          return false;
        }
        if (entry.locate_device) {
          search_windows_folder(parts, true);
        } else {
          const std::int64_t table_offset = get_gpt_partition_offset(entry.partition_guid);
          bool matched = false;
          for (const auto& p : parts) {
            const auto paths = p->access_paths();
            if (guid_from_text(p->guid()) == entry.partition_guid) {
              matched = true;
              entry.partition_offset = p->offset();
              if (!paths.empty())
                system_volume_path = paths[0];
              else
                not_mounted(p);
              break;
            }
            if (table_offset >= 0 && p->offset() == static_cast<std::uint64_t>(table_offset)) {
              matched = true;
              entry.partition_offset = p->offset();
              if (!paths.empty() && exists(join(paths[0], entry.windows_directory)))
                system_volume_path = paths[0];
              else
                not_mounted(p);
              break;
            }
          }
          if (system_volume_path.empty() && in_winpe()) find_windows_partition(storage, entry);
          if (system_volume_path.empty() && !matched)
            trace_log_located(TRACE_LOG_LEVEL_ERROR,
                              L"The boot entry information is not correct. (windows directory : %s, partition guid : %s)",
                              entry.windows_directory, guid_text(entry.partition_guid));
        }
        open_bcd();
      } else {
        boot_volume_path.clear();
        for (int attempt = 0; attempt < 3 && boot_volume_path.empty(); ++attempt) {
          mount_disk_volumes(boot_disk);
          partition_ptr active;
          for (const auto& p : storage->get_partitions(n))
            if (p->is_active()) {
              active = p;
              break;
            }
          if (!active) continue;
          const auto paths = active->access_paths();
          if (paths.size() == 1) {
            auto letter = mount_harddisk_partition(static_cast<int>(active->disk_number()),
                                                   static_cast<int>(active->partition_number()));
            if (letter) {
              boot_volume = letter;
              boot_volume_path = letter->root();
            }
          } else if (paths.size() > 1) {
            boot_volume_path = paths[0];
          } else if (active->mbr_type() == 0x17) {
            if (unhide_active_partition(boot_disk->number())) {
              storage->rescan();
              boot_disk = storage->get_disk(boot_disk->number());
              if (!boot_disk) return false;
            }
          } else if (attempt == 0) {
            storage->rescan();
          } else {
            wait();
          }
        }
        if (boot_volume_path.empty()) {
          trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Can't find the mbr boot partition on disk (%d).", disk_number);
        } else {
          boot_config_path = join(boot_volume_path, L"BOOT\\BCD");
          boot_folder_path = join(boot_volume_path, L"BOOT");
          const std::wstring manager = join(boot_volume_path, L"bootmgr");
          restore_backup();
          if (exists(boot_config_path) && exists(manager)) {
            if (!read_bcd_default_entry(boot_folder_path, entry)) {
              trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Can't find the boot element form the BCD folder (%s).",
                                boot_folder_path);
              return false;
            }
          } else {
            trace_log_located(TRACE_LOG_LEVEL_WARNING, L"Can't find the boot file (%s) and (%s) on disk (%d).",
                              boot_config_path, manager, disk_number);
            boot_config_path = join(boot_volume_path, L"boot.ini");
            boot_folder_path.clear();
            const std::wstring loader = join(boot_volume_path, L"ntldr");
            if (!exists(boot_config_path) || !exists(loader)) {
              trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Can't find the boot file (%s) and (%s) on disk (%d).",
                                boot_config_path, loader, disk_number);
              return false;
            }
            if (!read_boot_ini_default_entry(boot_config_path, boot_disk, entry)) {
              trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Can't find the boot element form the boot.ini file (%s).",
                                boot_config_path);
              return false;
            }
            uses_boot_ini = true;
          }
          if (entry.boot_device) {
            system_volume_path = boot_volume_path;
          } else if (entry.locate_device) {
            search_windows_folder(storage->get_partitions(n), false);
          } else {
            if (!uses_boot_ini && !entry.is_mbr) offset_from_gpt_backup(boot_volume_path, entry);
            bool matched = false;
            for (const auto& p : storage->get_partitions(n)) {
              if (p->offset() != entry.partition_offset) continue;
              matched = true;
              use_mbr_windows_partition(p, disk_number);
              break;
            }
            if (system_volume_path.empty() && in_winpe()) find_windows_partition(storage, entry);
            if (system_volume_path.empty() && !matched)
              trace_log_located(
                  TRACE_LOG_LEVEL_ERROR,
                  L"The boot entry information is not correct. (windows directory : %s, partition offset : %I64u)",
                  entry.windows_directory, entry.partition_offset);
          }
          if (!uses_boot_ini) open_bcd();
        }
      }
    }
    if (system_volume_path.empty())
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Can't find the windows volume on disk (%d).", disk_number);
    if (!uses_boot_ini && !bcd)
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Can't load the bcd config file on disk (%d).", disk_number);
    return !system_volume_path.empty() && (uses_boot_ini || bcd);
  } catch (const interrupted_error&) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"The search of disk (%d) was interrupted.", disk_number);
  } catch (...) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"%s", tessel::get_diagnostic_message(std::current_exception()));
  }
  system_volume.reset();
  boot_volume.reset();
  return false;
}

void conversion_context::use_mbr_windows_partition(const partition_ptr& p, int disk_number) {
  const auto paths = p->access_paths();
  if (paths.empty()) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"The windows system partition (disk %d:%d) is not mounted.", disk_number,
                      static_cast<int>(p->partition_number()));
    return;
  }
  if (!exists(join(paths[0], entry.windows_directory))) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Cannot find windows directory '%s' on disk %d:%d.",
                      entry.windows_directory, disk_number, static_cast<int>(p->partition_number()));
    return;
  }
  if (paths.size() == 1) {
    auto letter = mount_harddisk_partition(static_cast<int>(p->disk_number()), static_cast<int>(p->partition_number()));
    if (letter) {
      system_volume = letter;
      system_volume_path = letter->root();
    }
  } else {
    system_volume_path = paths[0];
  }
}

void conversion_context::find_windows_partition(const storage_ptr& all, boot_entry& e) {
  if (!all) return;
  static const guid_bytes zero{};
  for (auto disk : all->get_disks()) {
    if (e.is_mbr) {
      if (disk->partition_style() != 1 || e.mbr_signature == 0 || disk->signature() != e.mbr_signature) continue;
    } else {
      if (disk->partition_style() != 2 || e.disk_guid == zero || guid_from_text(disk->guid()) != e.disk_guid) continue;
    }
    system_disk = disk;
    const std::uint32_t number = disk->number();
    if (system_disk->is_offline()) {
      system_disk->online();
      if (!pause(state_pause_ms)) return;
      system_disk = all->get_disk(number);
    }
    if (system_disk && system_disk->is_read_only()) {
      system_disk->clear_read_only_flag();
      if (!pause(state_pause_ms)) return;
      system_disk = all->get_disk(number);
    }
    if (!system_disk) continue;
    mount_disk_volumes(system_disk);
    for (const auto& p : all->get_partitions(number)) {
      if (e.is_mbr) {
        if (p->offset() != e.partition_offset) continue;
        use_mbr_windows_partition(p, static_cast<int>(number));
      } else {
        if (guid_from_text(p->guid()) != e.partition_guid) continue;
        e.partition_offset = p->offset();
        const auto paths = p->access_paths();
        if (!paths.empty())
          system_volume_path = paths[0];
        else
          trace_log_located(TRACE_LOG_LEVEL_ERROR, L"The windows system partition (disk %d:%d) is not mounted.",
                            static_cast<int>(number), static_cast<int>(p->partition_number()));
      }
      break;
    }
    if (!system_volume_path.empty()) return;
  }
}

}  // namespace conversion
