#include "agent/storage_repair.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "agent/backup_volumes.hpp"
#include "agent/excluded_files.hpp"
#include "common/conversion/temp_drive_letter.hpp"
#include "platform/clock.hpp"
#include "platform/disks/disk_records.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/disks/device_io.hpp"
#include "platform/errors.hpp"
#include "platform/host/host_profile.hpp"
#include "tessel/common/exception.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/drive_letters.hpp"

namespace agent {

namespace disks = platform::disks;
namespace fs = std::filesystem;
using tessel::TRACE_LOG_LEVEL_ALWAYS;
using tessel::TRACE_LOG_LEVEL_ERROR;
using tessel::TRACE_LOG_LEVEL_INFO;
using tessel::windows::storage;

namespace {

void sleep_s(unsigned seconds) { platform::current_clock().sleep_ms(seconds * 1000ull); }

bool iequal(std::wstring a, std::wstring b) { return tessel::to_lower(a) == tessel::to_lower(b); }

bool contains_ci(const std::vector<std::wstring>& list, const std::wstring& item) {
  return std::any_of(list.begin(), list.end(), [&](const std::wstring& x) { return iequal(x, item); });
}

bool is_guid_path(const std::wstring& p) { return p.find(L"\\\\?\\Volume") != std::wstring::npos; }

void add_once(std::vector<std::wstring>& list, const std::wstring& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

void drop(std::vector<std::wstring>& list, const std::wstring& item) {
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

// Sets the backup's access paths on the volume that it does not have yet.
void set_backup_paths(const mounted_volume& current, const volume_partiton& backup) {
  for (const auto& path : backup.access_paths) {
    if (is_guid_path(path) || path.empty()) continue;
    if (contains_ci(current.volume->access_paths(), path)) continue;
    if (disks::SetVolumeMountPointW(path, current.name))
      trace_log_located(TRACE_LOG_LEVEL_INFO, L"Succeeded to set volume mount point (%s) for volume (%s).", path.c_str(),
                        current.name.c_str());
    else
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Unable to set volume mount point (%s) for volume (%s). Error : %d",
                        path.c_str(), current.name.c_str(), platform::GetLastError());
  }
}

}  // namespace

std::vector<volume_disk_extent> get_volume_disk_extents(const std::wstring& volume_path) {
  std::vector<volume_disk_extent> result;
  if (volume_path.size() < 5 || volume_path.rfind(L"\\\\?\\", 0) != 0) return result;
  std::wstring path = volume_path;
  if (path.back() == L'\\') path.pop_back();
  auto h = disks::CreateFileW(path, disks::GENERIC_READ, disks::FILE_SHARE_READ | disks::FILE_SHARE_WRITE,
                              disks::OPEN_EXISTING, 0);
  if (h == nullptr || h == disks::INVALID_HANDLE_VALUE) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Can't access volume (%s). error( 0x%08X )", volume_path.c_str(),
                      platform::GetLastError());
    return result;
  }
  std::vector<unsigned char> buffer(32);
  platform::DWORD returned = 0;
  bool ok = disks::DeviceIoControl(h, disks::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buffer.data(),
                                   static_cast<platform::DWORD>(buffer.size()), &returned);
  if (!ok) {
    platform::DWORD e = platform::GetLastError();
    auto* v = reinterpret_cast<disks::VOLUME_DISK_EXTENTS*>(buffer.data());
    const std::uint32_t count = v->NumberOfDiskExtents;
    // The count is the stand-in's answer; bounded to what a volume can span.
    if ((e == platform::ERROR_INSUFFICIENT_BUFFER || e == platform::ERROR_MORE_DATA) && count >= 2 && count <= 4096) {
      buffer.assign(32 + 24 * static_cast<std::size_t>(count), 0);
      ok = disks::DeviceIoControl(h, disks::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buffer.data(),
                                  static_cast<platform::DWORD>(buffer.size()), &returned);
    }
    if (!ok)
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Can't get volume (%s) disk extents. error( 0x%08X )",
                        volume_path.c_str(), platform::GetLastError());
  }
  disks::CloseHandle(h);
  if (!ok) return result;
  auto* v = reinterpret_cast<disks::VOLUME_DISK_EXTENTS*>(buffer.data());
  const std::size_t fit = (buffer.size() - 8) / sizeof(disks::DISK_EXTENT);
  for (std::size_t i = 0; i < std::min<std::size_t>(v->NumberOfDiskExtents, fit); ++i) {
    disks::DISK_EXTENT e;
    std::memcpy(&e, buffer.data() + 8 + i * sizeof e, sizeof e);
    result.push_back({e.DiskNumber, static_cast<std::uint64_t>(e.StartingOffset),
                      static_cast<std::uint64_t>(e.ExtentLength)});
  }
  return result;
}

volume_map set_disks_online(bool online) {
  auto local = storage::get_local();
  if (!local) throw std::runtime_error("the local storage is not available");
  auto all_disks = local->get_disks();
  if (online) {
    for (const auto& disk : all_disks) {
      if (disk->is_offline()) {
        for (int attempt = 0; attempt < 5; ++attempt) {
          if (disk->online()) {
            trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"Online the disk(%d).", static_cast<int>(disk->number()));
            sleep_s(10);
            break;
          }
          trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Unable to online the disk(%d).", static_cast<int>(disk->number()));
          sleep_s(10);
        }
      }
      disk->clear_read_only_flag();
    }
    local = storage::get_local();
    if (!local) throw std::runtime_error("the local storage is not available");
    for (const auto& disk : local->get_disks()) {
      if (disk->is_offline()) continue;
      storage::partition_list partitions;
      for (int attempt = 0; attempt < 5; ++attempt) {
        try {
          partitions = local->get_partitions(disk->number());
          break;
        } catch (const tessel::exception_base&) {
          trace_log_located(TRACE_LOG_LEVEL_ERROR, L"%s",
                            tessel::get_diagnostic_message(std::current_exception()).c_str());
          sleep_s(5);
        }
      }
      trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"Partitions number of disk(%d) is %d.",
                        static_cast<int>(disk->number()), static_cast<int>(partitions.size()));
      for (const auto& part : partitions) {
        const int d = static_cast<int>(part->disk_number()), p = static_cast<int>(part->partition_number());
        if (part->is_hidden()) {
          if (part->set_attributes(false, false, part->is_active(), false) == 0)
            trace_log_located(TRACE_LOG_LEVEL_ALWAYS, L"Set partiton(%d:%d) attributes.", d, p);
          else
            trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Unable to set partiton(%d:%d) attributes.", d, p);
        } else {
          trace_log_located(TRACE_LOG_LEVEL_INFO, L"The partition is not hidden. Skip to set partiton(%d:%d) attributes.",
                            d, p);
        }
      }
      sleep_s(5);
    }
  }
  auto volumes = local->get_volumes();
  auto partitions = local->get_partitions();
  trace_log_located(TRACE_LOG_LEVEL_INFO, L"Found %d volumes.", static_cast<int>(volumes.size()));
  trace_log_located(TRACE_LOG_LEVEL_INFO, L"Found %d partitions.", static_cast<int>(partitions.size()));
  volume_map map;
  for (const auto& volume : volumes) {
    remove_excluded_files(volume->path(), volume->file_system());
    auto m = std::make_shared<mounted_volume>();
    m->name = volume->path();
    m->volume = volume;
    auto extents = get_volume_disk_extents(m->name);
    bool matched = false;
    for (const auto& part : partitions) {
      for (const auto& e : extents) {
        if (part->disk_number() != e.disk_number || part->offset() != e.starting_offset) continue;
        auto disk = local->get_disk(part->disk_number());
        if (disk) {
          m->is_boot_disk = disk->is_boot();
          m->partition_style = disk->partition_style();
        }
        m->is_boot_partition = part->is_boot();
        m->partitions.push_back(part);
        trace_log_located(TRACE_LOG_LEVEL_INFO, L"Volume %s -> (%d:%d).", m->name.c_str(),
                          static_cast<int>(part->disk_number()), static_cast<int>(part->partition_number()));
        matched = true;
        break;
      }
      if (matched) break;
    }
    map[m->name] = m;
  }
  return map;
}

void restore_volume_mount_points() {
  auto first = set_disks_online(true);
  trace_log_located(TRACE_LOG_LEVEL_INFO, L"Found %d volumes. (step 1)", static_cast<int>(first.size()));
  auto backups = restore_mounted_devices();
  trace_log_located(TRACE_LOG_LEVEL_INFO, L"Found %d backup volumes.", static_cast<int>(backups.size()));
  std::vector<std::wstring> reletter, cdroms;

  for (const auto& [name, current] : first) {
    auto& volume = *current->volume;
    const std::wstring letter = volume.drive_letter();
    const auto type = volume.drive_type();
    if (type == disks::DRIVE_CDROM) {
      if (letter.empty()) continue;
      bool done = false;
      for (const auto& b : backups) {
        for (const auto& path : b->access_paths) {
          if (!conversion::is_drive_letter(path) || std::towlower(path[0]) != std::towlower(letter[0])) continue;
          if (disks::DeleteVolumeMountPointW(path)) {
            add_once(cdroms, name);
            trace_log_located(TRACE_LOG_LEVEL_INFO, L"Succeeded to delete volume mount point (%s) for CD-ROM.",
                              path.c_str());
          } else {
            trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Unable to delete volume mount point (%s) for CD-ROM. Error : %d",
                              path.c_str(), platform::GetLastError());
          }
          done = true;
          break;
        }
        if (done) break;
      }
      continue;
    }
    if (type == disks::DRIVE_REMOVABLE && !letter.empty() && (std::towupper(letter[0]) == L'A' || std::towupper(letter[0]) == L'B'))
      continue;
    bool any = false;
    for (const auto& b : backups) {
      if (!iequal(b->name, name) || current->is_boot_partition) continue;
      any = true;
      for (const auto& path : volume.access_paths()) {
        if (contains_ci(b->access_paths, path) || is_guid_path(path)) continue;
        if (disks::DeleteVolumeMountPointW(path)) {
          add_once(reletter, name);
          trace_log_located(TRACE_LOG_LEVEL_INFO,
                            L"Succeeded to delete volume mount point (%s) for volume (%s), partition(%d).", path.c_str(),
                            name.c_str(), b->partition_number);
        } else {
          trace_log_located(TRACE_LOG_LEVEL_ERROR,
                            L"Unable to delete volume mount point (%s) for volume (%s), partition(%d). Error : %d",
                            path.c_str(), name.c_str(), b->partition_number, platform::GetLastError());
        }
      }
    }
    if (!any && !current->is_boot_partition) {
      for (const auto& path : volume.access_paths()) {
        if (is_guid_path(path)) continue;
        if (disks::DeleteVolumeMountPointW(path)) {
          add_once(reletter, name);
          trace_log_located(TRACE_LOG_LEVEL_INFO, L"Succeeded to delete volume mount point (%s) for volume (%s).",
                            path.c_str(), name.c_str());
        } else {
          trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Unable to delete volume mount point (%s) for volume (%s). Error : %d",
                            path.c_str(), name.c_str(), platform::GetLastError());
        }
      }
    }
  }

  auto second = set_disks_online(false);
  trace_log_located(TRACE_LOG_LEVEL_INFO, L"Found %d volumes (step 2).", static_cast<int>(second.size()));
  for (const auto& [name, current] : second) {
    for (const auto& b : backups) {
      if (iequal(b->name, name) && !current->is_boot_partition) {
        drop(reletter, name);
        set_backup_paths(*current, *b);
      } else if (current->is_boot_disk && b->is_boot &&
                 ((current->partition_style == 1 && b->partition_style == 2) ||
                  (current->partition_style == 2 && b->partition_style == 1))) {
        for (const auto& part : current->partitions) {
          if (static_cast<std::int64_t>(part->offset()) != b->offset) continue;
          drop(reletter, name);
          set_backup_paths(*current, *b);
        }
      }
    }
  }
  for (const auto& [name, current] : second) {
    if (!current->volume || current->volume->drive_type() != disks::DRIVE_CDROM) continue;
    if (!current->volume->drive_letter().empty()) {
      trace_log_located(TRACE_LOG_LEVEL_INFO, L"The drive letter of CD-ROM (%s) is not empty.", name.c_str());
      continue;
    }
    const std::wstring free_letter = tessel::windows::find_next_available_drive();
    if (disks::SetVolumeMountPointW(free_letter, name)) {
      drop(cdroms, name);
      trace_log_located(TRACE_LOG_LEVEL_INFO, L"Succeeded to set volume mount point (%s) for CD-ROM (%s).",
                        free_letter.c_str(), name.c_str());
    } else {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Unable to set volume mount point (%s) for CD-ROM (%s). Error : %d",
                        free_letter.c_str(), name.c_str(), platform::GetLastError());
    }
  }
  auto give_letters = [](const std::vector<std::wstring>& list, const wchar_t* what) {
    for (const auto& name : list) {
      const std::wstring free_letter = tessel::windows::find_next_available_drive();
      if (disks::SetVolumeMountPointW(free_letter, name))
        trace_log_located(TRACE_LOG_LEVEL_INFO, L"Succeeded to set volume mount point (%s) for %s (%s).",
                          free_letter.c_str(), what, name.c_str());
      else
        trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Unable to set volume mount point (%s) for %s (%s). Error : %d",
                          free_letter.c_str(), what, name.c_str(), platform::GetLastError());
    }
  };
  give_letters(reletter, L"volume");
  give_letters(cdroms, L"CD-ROM");
}

void repair_storage() {
  for (int attempt = 1; attempt <= 3; ++attempt) {
    try {
      tessel::windows::com_init com;
      restore_volume_mount_points();
      const fs::path json = platform::windows_folder() / "storage.json";
      std::error_code ec;
      if (fs::exists(json, ec)) {
        fs::permissions(json, fs::perms::owner_write, fs::perm_options::add, ec);
        fs::remove(json);
      }
      return;
    } catch (...) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"%s", tessel::get_diagnostic_message(std::current_exception()).c_str());
    }
    if (attempt < 3) sleep_s(10);
  }
}

}  // namespace agent
