#include "common/conversion/conversion_context.hpp"

#include <cstring>

#include "common/offline_edit/bcd_edit.hpp"
#include "platform/clock.hpp"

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

}  // namespace conversion
