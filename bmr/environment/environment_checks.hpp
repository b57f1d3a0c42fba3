// The checks start-up makes of the Windows PE environment: the network
// stack started through the Windows PE library, drivers for a disk, a disk
// controller and a network adapter, and enough memory for the Linux
// conversion. Each check's findings are data; the message boxes go through
// the dialog model (platform/ui).
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace bmr {

// The Windows PE library's "InitializeNetworkW" (window, instance, command
// line, show flag), as the program found it; empty when the library or the
// entry point is missing.
using initialize_network_entry = std::function<std::uint32_t(void*, void*, const wchar_t*, int)>;

// Calls the entry point (null window and instance, an empty command line,
// show flag 5). 0 on success; a non-zero result is shown as "Initialize
// failed: 0x%08x" and returned; without an entry point the last error.
int initialize_network(const initialize_network_entry& entry);

// The counted setup classes that have at least one device that counts.
struct device_check {
  bool usb_device = false, hdc = false, net = false, disk_drive = false, scsi_adapter = false, unknown = false;
  // A disk, a disk controller (IDE/ATA or storage) and a network adapter.
  bool passed() const { return disk_drive && (hdc || scsi_adapter) && net; }
};
// Over the local machine's setup classes and present devices.
device_check check_device_classes();
bool check_device_drivers();

// The memory of the machine against the threshold (MiB): 2048, or 1024 on
// a prepared kit disk.
struct memory_check {
  std::uint64_t total_mib = 0;
  std::uint64_t threshold_mib = 0;
  int string_id = 0;  // the message to show when low
  bool low() const { return total_mib < threshold_mib; }
};
// Nothing when WMI cannot be read (after an error line).
std::optional<memory_check> measure_memory(bool kit);
// Shows the low-memory message when the memory is below the threshold.
void check_memory(bool kit);

}  // namespace bmr
