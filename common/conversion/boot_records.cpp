#include "common/conversion/boot_records.hpp"

#include <cstring>
#include <vector>

#include "common/conversion/temp_drive_letter.hpp"
#include "platform/clock.hpp"
#include "platform/disks/device_io.hpp"
#include "platform/disks/disk_records.hpp"
#include "platform/errors.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/trace_log.hpp"

namespace conversion {

namespace pd = platform::disks;

namespace {

constexpr int write_attempts = 5;
constexpr std::uint64_t write_pause_ms = 10000;

struct device {
  pd::HANDLE h;
  explicit device(const std::wstring& path)
      : h(pd::CreateFileW(path, pd::GENERIC_READ | pd::GENERIC_WRITE, pd::FILE_SHARE_READ | pd::FILE_SHARE_WRITE,
                          pd::OPEN_EXISTING)) {}
  ~device() {
    if (ok()) pd::CloseHandle(h);
  }
  bool ok() const { return h != pd::INVALID_HANDLE_VALUE && h != nullptr; }
  bool read(std::uint64_t offset, void* buffer, std::size_t size) {
    platform::DWORD done = 0;
    return pd::ReadFileAt(h, buffer, static_cast<platform::DWORD>(size), &done, offset) && done == size;
  }
  bool write(std::uint64_t offset, const void* buffer, std::size_t size) {
    platform::DWORD done = 0;
    return pd::WriteFileAt(h, buffer, static_cast<platform::DWORD>(size), &done, offset) && done == size;
  }
  bool control(platform::DWORD code) {
    platform::DWORD returned = 0;
    return pd::DeviceIoControl(h, code, nullptr, 0, nullptr, 0, &returned);
  }
};

std::wstring disk_path(std::uint32_t n) { return tessel::wformat(L"\\\\.\\PhysicalDrive%d", static_cast<int>(n)); }

bool is_gpt(const std::uint8_t* head) {
  return head[510] == 0x55 && head[511] == 0xAA && head[450] == 0xEE && std::memcmp(head + 512, "EFI PART", 8) == 0;
}

// The write tried write_attempts times, a pause after each failure (the
// last too); the last error of the last failure in error. An interruption
// during a pause ends the tries.
bool write_with_retries(device& d, const void* bytes, std::size_t size, const interruption& interrupted,
                        int& error) {
  for (int attempt = 0; attempt < write_attempts; ++attempt) {
    if (d.write(0, bytes, size)) return true;
    error = static_cast<int>(platform::GetLastError());
    if (interrupted && interrupted()) return false;
    platform::current_clock().sleep_ms(write_pause_ms);
    if (interrupted && interrupted()) return false;
  }
  return false;
}

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

}  // namespace

std::array<std::uint8_t, 3> chs_address(std::uint32_t lba, const disk_geometry& g) {
  const std::uint32_t h = g.tracks_per_cylinder, s = g.sectors_per_track;
  std::uint32_t cylinder, head, sector;
  if (h == 0 || s == 0) return {0xFE, 0xFF, 0xFF};
  if (lba > h * s * 1024 - 1) {
    cylinder = 1023, head = h - 1, sector = s;
  } else {
    cylinder = lba / (h * s);
    head = (lba % (h * s)) / s;
    sector = (lba % (h * s)) % s + 1;
  }
  return {static_cast<std::uint8_t>(head), static_cast<std::uint8_t>((sector & 0x3F) | ((cylinder >> 2) & 0xC0)),
          static_cast<std::uint8_t>(cylinder)};
}

bool update_mbr_partition_records(std::uint32_t disk_number, const disk_geometry& geometry,
                                  const interruption& interrupted) {
  device d(disk_path(disk_number));
  if (!d.ok()) return false;
  std::uint8_t head[1024];
  if (!d.read(0, head, sizeof head)) return false;
  if (is_gpt(head)) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"Partition Style is GPT. ");
    return true;
  }
  for (int i = 0; i < 4; ++i) {
    std::uint8_t* e = head + 446 + 16 * i;
    if (e[0] != 0x80) continue;
    std::uint32_t first, count;
    std::memcpy(&first, e + 8, 4);
    std::memcpy(&count, e + 12, 4);
    const auto start = chs_address(first, geometry), end = chs_address(first + count - 1, geometry);
    std::memcpy(e + 1, start.data(), 3);
    std::memcpy(e + 5, end.data(), 3);
  }
  int error = 0;
  if (!write_with_retries(d, head, 512, interrupted, error)) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Failed to update the MBR partition records. (%d)", error);
    return false;
  }
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"Succeeded to update the MBR partition records!");
  return true;
}

bool update_mbr_signature(std::uint32_t disk_number, std::uint32_t signature, const interruption& interrupted) {
  device d(disk_path(disk_number));
  if (!d.ok()) return false;
  std::uint8_t head[1024];
  if (!d.read(0, head, sizeof head)) return false;
  if (is_gpt(head)) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"Partition Style is GPT. ");
    return true;
  }
  std::uint32_t current;
  std::memcpy(&current, head + 440, 4);
  if (current == signature) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"MBR Signature is not changed. ");
    return true;
  }
  for (int i = 0; i < 4; ++i) head[440 + i] = static_cast<std::uint8_t>(signature >> (8 * i));
  int error = 0;
  if (!write_with_retries(d, head, 512, interrupted, error)) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Failed to update the MBR signature. (%d)", error);
    return false;
  }
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"Succeeded to update the MBR signature!");
  return true;
}

bool update_boot_sector_geometry(const std::wstring& volume, const disk_geometry& geometry) {
  const std::wstring path = is_drive_letter(volume) ? tessel::wformat(L"\\\\.\\%c:", volume[0]) : volume;
  device d(path);
  if (!d.ok()) return false;
  std::uint8_t sector[512];
  pd::FlushFileBuffers(d.h);
  if (!d.read(0, sector, sizeof sector)) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"ReadFile Error (%d)", static_cast<int>(platform::GetLastError()));
    return false;
  }
  const bool signature = sector[510] == 0x55 && sector[511] == 0xAA;
  const bool known = std::memcmp(sector + 3, "NTFS", 4) == 0 || std::memcmp(sector + 54, "FAT", 3) == 0 ||
                     std::memcmp(sector + 82, "FAT", 3) == 0;
  if (!signature || !known) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Unknow partition file system type");
    return true;
  }
  if (le16(sector + 24) == geometry.sectors_per_track && le16(sector + 26) == geometry.tracks_per_cylinder) return true;
  sector[24] = static_cast<std::uint8_t>(geometry.sectors_per_track);
  sector[25] = static_cast<std::uint8_t>(geometry.sectors_per_track >> 8);
  sector[26] = static_cast<std::uint8_t>(geometry.tracks_per_cylinder);
  sector[27] = static_cast<std::uint8_t>(geometry.tracks_per_cylinder >> 8);
  if (!d.control(pd::FSCTL_LOCK_VOLUME)) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"FSCTL_LOCK_VOLUME Error (%d)",
                      static_cast<int>(platform::GetLastError()));
    return true;
  }
  bool result = true;
  if (!d.control(pd::FSCTL_DISMOUNT_VOLUME)) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"FSCTL_DISMOUNT_VOLUME Error (%d)",
                      static_cast<int>(platform::GetLastError()));
  } else if (!d.write(0, sector, sizeof sector)) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"WriteFile Error (%d)", static_cast<int>(platform::GetLastError()));
    result = false;
  } else if (std::memcmp(sector + 3, "NTFS", 4) == 0) {
    // NTFS keeps a copy of its boot sector in the volume's last sector
    // (the sector count at 40): it gets the same geometry, so that the two
    // agree again.
    std::uint64_t sectors = 0;
    for (int i = 7; i >= 0; --i) sectors = sectors << 8 | sector[40 + i];
    std::uint8_t copy[512];
    if (sectors && d.read(sectors * 512, copy, sizeof copy) && std::memcmp(copy + 3, "NTFS", 4) == 0) {
      std::memcpy(copy + 24, sector + 24, 4);
      if (!d.write(sectors * 512, copy, sizeof copy))
        trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"WriteFile Error (%d)",
                          static_cast<int>(platform::GetLastError()));
    }
  }
  d.control(pd::FSCTL_UNLOCK_VOLUME);
  return result;
}

bool write_disk_head(std::uint32_t disk_number, const std::string& head, const interruption& interrupted) {
  if (head.empty()) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING, L"Skipped to update the GPT header!");
    return true;
  }
  device d(disk_path(disk_number));
  if (!d.ok()) return false;
  int error = 0;
  if (!write_with_retries(d, head.data(), head.size(), interrupted, error)) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Failed to update the GPT header. (%d)", error);
    return false;
  }
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"Succeeded to update the GPT header!");
  d.control(pd::IOCTL_DISK_UPDATE_PROPERTIES);
  return true;
}

}  // namespace conversion
