// The boot disk of a located system between GPT (UEFI start) and a hybrid
// MBR (BIOS start): the boot files moved for the new firmware, the table
// rewritten in place, and the record's paths, boot entry and store found
// again on the changed disk.
#include <algorithm>
#include <exception>
#include <filesystem>

#include "common/conversion/boot_entry_readers.hpp"
#include "common/conversion/conversion_context.hpp"
#include "common/conversion/file_tree.hpp"
#include "common/conversion/hybrid_mbr.hpp"
#include "common/conversion/offline_os_info.hpp"
#include "common/conversion/partition_tables.hpp"
#include "common/conversion/temp_drive_letter.hpp"
#include "common/disk/vhdx.hpp"
#include "common/offline_edit/bcd_edit.hpp"
#include "platform/errors.hpp"
#include "platform/files/file_layer.hpp"
#include "platform/utf.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/process.hpp"
#include "tessel/windows/wmi.hpp"

namespace conversion {

namespace {

using tessel::TRACE_LOG_LEVEL_ALWAYS;
using tessel::TRACE_LOG_LEVEL_ERROR;
namespace files = platform::files;
using convert::join_path;
using convert::read_file_bytes;

constexpr std::uint64_t changed_disk_pause_ms = 10000;
constexpr std::uint64_t active_search_pause_ms = 3000;
constexpr std::uint64_t bootsect_timeout_ms = 300000;

bool exists(const std::wstring& path) {
  files::file_status s;
  return files::status(path, s) == platform::ERROR_SUCCESS;
}

// Removes a file or folder; a missing one is no error, any other failure throws.
void remove_if_there(const std::wstring& path) {
  const platform::DWORD e = files::remove_tree(path);
  if (e != platform::ERROR_SUCCESS && e != platform::ERROR_FILE_NOT_FOUND && e != platform::ERROR_PATH_NOT_FOUND)
    throw std::filesystem::filesystem_error("Can't remove " + platform::wide_to_utf8(path),
                                            std::error_code(static_cast<int>(e), std::system_category()));
}

// Writes the head image as "gpt.backup" in the root and reads it back; the
// volume is flushed so that the file is on the disk before its table
// changes.
bool write_gpt_backup(const std::wstring& root, const std::string& image, const std::string& boot_records) {
  auto write = [&](const std::wstring& backup, const std::string& bytes) {
    std::string back;
    const platform::DWORD e = convert::write_file(backup, bytes);
    if (e == platform::ERROR_SUCCESS && files::read_file(backup, back, bytes.size() + 1) == platform::ERROR_SUCCESS &&
        back == bytes)
      return true;
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Failed to write (%s) (error %d).", backup, static_cast<int>(e));
    return false;
  };
  // The boot records' sectors first: a head image beside an older run's
  // file of sectors would put back sectors of another layout.
  const std::wstring records = join_path(root, boot_records_backup_name);
  if (boot_records.empty())
    remove_if_there(records);
  else if (!write(records, boot_records))
    return false;
  if (!write(join_path(root, L"gpt.backup"), image)) return false;
  convert::flush_volume(root);
  return true;
}

}  // namespace

// The store at boot_folder_path pointed at the Windows partition of the
// MBR boot disk (the partition at the entry's offset among parts) by
// signature and offset.
void conversion_context::point_store_at_mbr_partition(const tessel::windows::storage::partition_list& parts) {
  try {
    const std::uint32_t n = boot_disk->number();
    std::vector<int> attached;
    disk::get_attached_virtual_disk_numbers(attached);
    const bool on_virtual = std::find(attached.begin(), attached.end(), static_cast<int>(n)) != attached.end();
    entry.is_mbr = true;
    entry.mbr_signature = boot_disk->signature();
    if (on_virtual) reset_bcd_boot_devices(boot_folder_path, entry);
    if (!bcd && !open_bcd()) return;
    for (const auto& p : parts) {
      if (p->offset() != entry.partition_offset) continue;
      const auto paths = p->access_paths();
      if (!paths.empty()) {
        system_volume_path = paths[0];
        if (!bcd->set_boot_system_device(system_volume_path, on_virtual))
          trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Can't reset the bcd boot system partition.");
      }
      break;
    }
  } catch (const tessel::windows::wmi_exception& e) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"%s", tessel::get_diagnostic_message(&e));
  } catch (const offline_edit::bcd_edit::exception& e) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"%s", tessel::get_diagnostic_message(&e));
  } catch (const tessel::exception_base& e) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"%s", tessel::get_diagnostic_message(&e));
  } catch (...) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"%s", std::wstring(L"Unknown"));
  }
}

bool conversion_context::convert_gpt_to_mbr() {
  if (system_disk) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Cannot support GPT to MBR for multi-disks scenario.");
    return false;
  }
  std::string image;
  if (boot_disk && boot_disk->partition_style() == 1) {
    // Converted already, perhaps by a run stopped before it had pointed
    // the store at the Windows partition, or part way through (the store
    // changes in several steps): whatever of it is not as a whole run
    // leaves it is done now.
    tessel::trace_log(TRACE_LOG_LEVEL_ALWAYS, L"The disk (%d) is an MBR disk already.",
                      static_cast<int>(boot_disk->number()));
    // A run killed inside the table change: the rest of it first.
    if (!boot_volume_path.empty() && exists(join_path(boot_volume_path, L"gpt.backup")) &&
        !finish_hybrid_mbr(boot_disk->number())) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Failed to create hybrid MBR.");
      return false;
    }
    if (!uses_boot_ini && !entry.locate_device && !entry.boot_device && !system_volume_path.empty() &&
        !bcd_points_at_mbr_partition(boot_folder_path, boot_disk->signature(), entry.partition_offset)) {
      tessel::trace_log(TRACE_LOG_LEVEL_ALWAYS, L"Point the boot entry at the MBR partition (offset %I64u).",
                        entry.partition_offset);
      point_store_at_mbr_partition(storage->get_partitions(boot_disk->number()));
    }
  } else if (boot_disk && boot_disk->partition_style() == 2) {
    const std::wstring bvp = boot_volume_path, svp = system_volume_path;
    const std::uint32_t n = boot_disk->number();
    // The layout must convert before anything is written, and the head it
    // is turned back from is on the boot partition before the table
    // changes: a run stopped at any later instant leaves a disk that the
    // way back (or a new run) finishes.
    // Plan: everything that can refuse is read and checked first, each
    // refusal logged with its reason; the writes follow only then.
    hybrid_mbr_plan plan;
    if (!plan_hybrid_mbr(n, plan)) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Failed to create hybrid MBR.");
      return false;
    }
    const std::wstring pcat = join_path(join_path(svp, entry.windows_directory), L"Boot\\PCAT");
    for (const std::wstring& needed : {join_path(pcat, L"bootmgr"), boot_config_path})
      if (!exists(needed)) {
        trace_log_located(TRACE_LOG_LEVEL_ERROR, L"The boot file (%s) is missing; nothing is changed.", needed);
        trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Failed to create hybrid MBR.");
        return false;
      }
    // An earlier run over the same table may have written boot records
    // already: what it saved of their sectors stays the original.
    {
      std::string earlier_image, earlier_records;
      const std::wstring records = join_path(bvp, boot_records_backup_name);
      if (!plan.boot_records.empty() &&
          files::read_file(join_path(bvp, L"gpt.backup"), earlier_image, gpt_head_size + 1) == platform::ERROR_SUCCESS &&
          exists(records) && files::read_file(records, earlier_records, 1ull << 20) == platform::ERROR_SUCCESS &&
          keep_earlier_boot_records(plan, earlier_image, earlier_records))
        tessel::trace_log(TRACE_LOG_LEVEL_ALWAYS, L"The boot record sectors of disk (%d) are kept as an earlier run saved them.",
                          static_cast<int>(n));
    }
    // Write.
    if (!write_gpt_backup(bvp, plan.image, boot_records_backup(plan))) return false;
    remove_if_there(join_path(bvp, L"Boot"));
    remove_if_there(join_path(bvp, L"bootmgr"));
    if (!convert::copy_tree(pcat, join_path(bvp, L"Boot"))) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Failed to copy the boot folder.");
      return false;
    }
    if (files::rename(join_path(bvp, L"Boot\\bootmgr"), join_path(bvp, L"bootmgr")) != platform::ERROR_SUCCESS) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Failed to move the bootmgr file.");
      return false;
    }
    if (files::copy_file(boot_config_path, join_path(bvp, L"Boot\\BCD")) != platform::ERROR_SUCCESS) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Failed to copy the bcd file.");
      return false;
    }
    bcd.reset();
    convert::flush_volume(svp);
    boot_volume.reset();
    system_volume.reset();
    unmount_disk_volumes(boot_disk);
    boot_disk->offline();
    boot_disk->clear_read_only_flag();
    // The head read by find_system is the GPT's: nothing may write it back
    // over the new table.
    boot_disk_header.clear();
    if (create_hybrid_mbr(n, plan)) {
      image = plan.image;
      pause(changed_disk_pause_ms);
      boot_disk = storage->get_disk(n);
      if (boot_disk) boot_disk->online();
      boot_disk = storage->get_disk(n);
    } else {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Failed to create hybrid MBR.");
      if (boot_disk) boot_disk->online();
      boot_disk = storage->get_disk(n);
    }
    boot_volume_path.clear();
    system_volume_path.clear();
  }
  if (!image.empty() && boot_disk && boot_disk->partition_style() == 1) {
    tessel::trace_log(TRACE_LOG_LEVEL_ALWAYS, L"Created hybrid MBR.");
    const std::uint32_t n = boot_disk->number();
    std::wstring letter;
    tessel::windows::storage::partition_list parts;
    for (int attempt = 0; attempt < 3 && boot_volume_path.empty(); ++attempt) {
      mount_disk_volumes(boot_disk);
      parts = storage->get_partitions(n);
      auto active = std::find_if(parts.begin(), parts.end(), [](const auto& p) { return p->is_active(); });
      if (active == parts.end()) continue;
      const auto paths = (*active)->access_paths();
      if (paths.size() == 1) {
        auto mounted = mount_harddisk_partition(static_cast<int>((*active)->disk_number()),
                                                static_cast<int>((*active)->partition_number()));
        if (mounted) {
          boot_volume = mounted;
          letter = boot_volume_path = mounted->root();
        }
      } else if (paths.size() > 1) {
        boot_volume_path = paths[0];
        letter = (*active)->drive_letter();
      } else if (attempt == 0) {
        storage->rescan();
      } else if (!pause(active_search_pause_ms)) {
        break;
      }
    }
    if (boot_volume_path.empty()) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Can't find the mbr boot partition on disk (%d).", static_cast<int>(n));
      return false;
    }
    const std::wstring bootsect = tessel::windows::get_system_tool(L"bootsect.exe");
    if (!letter.empty() && exists(bootsect)) {
      const std::wstring command = tessel::windows::process::make_command_line(bootsect, {L"/nt60", letter.substr(0, 1) + L":"});
      const auto result = tessel::windows::process::run_logged(command, bootsect_timeout_ms);
      tessel::trace_log(TRACE_LOG_LEVEL_ALWAYS, L"(%s) (%s).", command, result.output);
    }
    boot_config_path = join_path(boot_volume_path, L"BOOT\\BCD");
    boot_folder_path = join_path(boot_volume_path, L"BOOT");
    const std::wstring manager = join_path(boot_volume_path, L"bootmgr");
    if (!exists(boot_config_path) || !exists(manager)) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Can't find the boot file (%s) and (%s) on disk (%d).",
                        boot_config_path, manager, static_cast<int>(n));
      return false;
    }
    point_store_at_mbr_partition(parts);
  }
  return (uses_boot_ini || bcd) && boot_disk && boot_disk->partition_style() == 1 && !system_volume_path.empty();
}

bool conversion_context::remove_hybrid_mbr() {
  // A way back killed after the table was GPT again: the rest of it.
  if (boot_disk && boot_disk->partition_style() == 2 && !boot_volume_path.empty() &&
      exists(join_path(boot_volume_path, L"gpt.backup"))) {
    std::string boot_records;
    const std::wstring records = join_path(boot_volume_path, boot_records_backup_name);
    if (exists(records) && files::read_file(records, boot_records, 1ull << 20) != platform::ERROR_SUCCESS)
      boot_records.clear();
    if (!finish_gpt_layout(boot_disk->number(), boot_records)) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Failed to remove hybird mbr.");
      return false;
    }
    // The head find_system read lacks what was just finished: nothing may
    // write it back.
    boot_disk_header.clear();
  }
  if (boot_disk && boot_disk->partition_style() == 1 && exists(join_path(boot_volume_path, L"gpt.backup")) &&
      exists(join_path(boot_volume_path, L"EFI\\Microsoft\\BOOT"))) {
    const std::string image = read_file_bytes(join_path(boot_volume_path, L"gpt.backup"));
    std::string boot_records;
    const std::wstring records = join_path(boot_volume_path, boot_records_backup_name);
    if (exists(records) && files::read_file(records, boot_records, 1ull << 20) != platform::ERROR_SUCCESS) boot_records.clear();
    bcd.reset();
    convert::flush_volume(system_volume_path);
    boot_volume.reset();
    system_volume.reset();
    unmount_disk_volumes(boot_disk);
    // The head find_system read is the MBR's: nothing may write it back
    // over the restored GPT.
    boot_disk_header.clear();
    const std::uint32_t n = boot_disk->number();
    const bool ok = restore_gpt_layout(n, image, boot_records);
    if (ok) {
      pause(changed_disk_pause_ms);
      boot_disk = storage->get_disk(n);
    }
    boot_volume_path.clear();
    system_volume_path.clear();
    if (ok && boot_disk && boot_disk->partition_style() == 2) {
      mount_disk_volumes(boot_disk);
      const auto parts = storage->get_partitions(n);
      for (const auto& p : parts) {
        if (guid_from_text(p->gpt_type()) != efi_system_partition_type) continue;
        boot_volume = mount_harddisk_partition(static_cast<int>(p->disk_number()), static_cast<int>(p->partition_number()));
        break;
      }
      if (!boot_volume) {
        trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Can't find the gpt system partition on disk (%d).", static_cast<int>(n));
        return false;
      }
      boot_volume_path = boot_volume->root();
      boot_config_path = join_path(boot_volume_path, L"EFI\\Microsoft\\BOOT\\BCD");
      boot_folder_path = join_path(boot_volume_path, L"EFI\\Microsoft\\BOOT");
      const std::wstring manager = join_path(boot_volume_path, L"EFI\\Microsoft\\BOOT\\bootmgr.efi");
      if (!exists(boot_config_path) || !exists(manager)) {
        trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Can't find the boot file (%s) and (%s) on disk (%d).",
                          boot_config_path, manager, static_cast<int>(n));
        return false;
      }
      if (!read_bcd_default_entry(boot_folder_path, entry)) {
        trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Can't find the boot element form the BCD folder (%s).",
                          boot_folder_path);
        return false;
      }
      for (const auto& p : parts) {
        const auto paths = p->access_paths();
        const bool found = entry.locate_device
                               ? !paths.empty() && exists(join_path(paths[0], entry.windows_directory))
                               : guid_from_text(p->guid()) == entry.partition_guid;
        if (!found) continue;
        entry.partition_offset = p->offset();
        if (!paths.empty()) system_volume_path = paths[0];
        break;
      }
      open_bcd();
    }
  }
  return (uses_boot_ini || bcd) && boot_disk && boot_disk->partition_style() == 2 && !system_volume_path.empty();
}

}  // namespace conversion
