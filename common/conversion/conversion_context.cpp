#include "common/conversion/conversion_context.hpp"

#include <cstring>

#include "common/conversion/boot_records.hpp"
#include "common/conversion/partition_tables.hpp"
#include "common/offline_edit/bcd_edit.hpp"
#include "platform/clock.hpp"
#include "platform/disks/device_io.hpp"
#include "tessel/common/format.hpp"

namespace conversion {

conversion_context::conversion_context() = default;

// The editor first, then the mounts (the store lies on the boot volume).
conversion_context::~conversion_context() {
  bcd.reset();
  system_volume.reset();
  boot_volume.reset();
}

void conversion_context::reset() {
  bcd.reset();
  system_volume.reset();
  boot_volume.reset();
  uses_boot_ini = false;
  system_volume_path.clear();
  boot_volume_path.clear();
  boot_config_path.clear();
  boot_folder_path.clear();
  boot_disk.reset();
  system_disk.reset();
  entry = boot_entry();
  boot_disk_header.clear();
}

bool conversion_context::pause(std::uint64_t ms) {
  if (interrupted && interrupted()) return false;
  platform::current_clock().sleep_ms(ms);
  return !(interrupted && interrupted());
}

std::int64_t conversion_context::get_gpt_partition_offset(const std::array<std::uint8_t, 16>& partition_guid) const {
  const std::string& h = boot_disk_header;
  if (h.size() < disk_head_size) return -1;
  const auto* b = reinterpret_cast<const std::uint8_t*>(h.data());
  if (b[510] != 0x55 || b[511] != 0xAA || b[450] != 0xEE || h.compare(512, 8, "EFI PART") != 0) return -1;
  std::uint64_t array_lba = 0;
  std::uint32_t count = 0;
  for (int i = 7; i >= 0; --i) array_lba = array_lba << 8 | b[584 + i];
  for (int i = 3; i >= 0; --i) count = count << 8 | b[592 + i];
  // Only the entries inside the saved head are read.
  if (array_lba >= h.size() / 512) return -1;
  const std::string entries = h.substr(static_cast<std::size_t>(array_lba * 512));
  for (const auto& p : read_gpt_entries(entries, count))
    if (p->id == partition_guid) return static_cast<std::int64_t>(p->offset);
  return -1;
}

bool conversion_context::update_gpt_header() {
  if (boot_disk_header.empty()) return write_disk_head(0, boot_disk_header, interrupted);
  if (!boot_disk) return false;
  return write_disk_head(boot_disk->number(), boot_disk_header, interrupted);
}

std::string read_disk_head(std::uint32_t n) {
  namespace pd = platform::disks;
  pd::HANDLE h = pd::CreateFileW(tessel::wformat(L"\\\\.\\PhysicalDrive%d", static_cast<int>(n)), pd::GENERIC_READ,
                                 pd::FILE_SHARE_READ | pd::FILE_SHARE_WRITE, pd::OPEN_EXISTING);
  if (h == pd::INVALID_HANDLE_VALUE || h == nullptr) return {};
  std::string head(disk_head_size, '\0');
  platform::DWORD done = 0;
  const bool ok = pd::ReadFileAt(h, head.data(), static_cast<platform::DWORD>(head.size()), &done, 0) && done == head.size();
  pd::CloseHandle(h);
  return ok ? head : std::string();
}

}  // namespace conversion
