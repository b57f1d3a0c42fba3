/*
 * Merges the letter mask of the local volumes with that of the network connections and scans the
 * result upward for the first clear bit, holding the mutex over both steps.
 */
#include "tessel/windows/drive_letters.hpp"

#include "platform/disks/disk_table.hpp"
#include "platform/net/wnet.hpp"
#include "tessel/windows/mutex.hpp"

namespace tessel::windows {

std::uint32_t get_network_drive_letters() {
  std::uint32_t mask = 0;
  for (const auto& c : platform::wnet_connections())
    if (!c.local_name.empty()) {
      wchar_t letter = c.local_name[0];
      if (letter >= L'a' && letter <= L'z') letter = static_cast<wchar_t>(letter - L'a' + L'A');
      // Upper-casing first lets z: and Z: share bit 25; the remainder keeps the shift count below
      // the mask's 32 bits.
      mask |= std::uint32_t{1} << ((static_cast<std::uint32_t>(letter) - L'A') % 32);
    }
  return mask;
}

std::wstring find_next_available_drive() {
  mutex chooser(L"find_next_available_drive");
  auto_lock held(chooser);
  const std::uint32_t used = platform::disks::GetLogicalDrives() | get_network_drive_letters();
  for (int n = 2; n < 26; ++n)
    if (!(used & (std::uint32_t{1} << n))) return std::wstring(1, static_cast<wchar_t>(L'A' + n)) + L":\\";
  return {};
}

}  // namespace tessel::windows
