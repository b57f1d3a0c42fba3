// One fact of one open disk or volume handle, asked through a device
// control or a volume-management call and returned in plain values. The
// handle is the caller's to open and close. Each function returns true on
// success and leaves its out-values untouched on failure (except the two
// list fillers, which empty their list first); none throws.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/disks/device_io.hpp"

namespace tessel::windows {

using device_handle = platform::disks::HANDLE;
class local_volume;

bool get_device_number(device_handle handle, std::uint32_t& disk_number);
bool get_device_number(device_handle handle, std::int32_t& disk_number, std::int32_t& partition_number);
bool get_disk_attributes(device_handle handle, bool& offline, bool& read_only);
// The storage device descriptor (vendor, product, revision and serial
// texts only where the descriptor holds them).
bool query_device_descriptor(device_handle handle, std::uint8_t& device_type, std::uint32_t& bus_type,
                             bool& removable, std::wstring& vendor_id, std::wstring& product_id,
                             std::wstring& product_revision, std::wstring& serial_number);
// SCSI INQUIRY through the pass-through control.
bool query_inquiry_data(device_handle handle, std::uint8_t& device_type, std::wstring& vendor_id,
                        std::wstring& product_id, std::wstring& product_revision, std::wstring& vendor_specific);
// The whole layout buffer (a DRIVE_LAYOUT_INFORMATION_EX and its entries),
// grown by four entries at a time while the disk asks for more, up to
// max_drive_layout_bytes.
bool get_drive_layout(device_handle handle, std::vector<std::uint8_t>& layout);
constexpr std::size_t max_drive_layout_bytes = 48 + 144 * (4 + 4 * 256);
bool get_disk_length(device_handle handle, std::uint64_t& length);
bool get_sector_sizes(device_handle handle, std::uint32_t& logical, std::uint32_t& physical);
bool is_disk_clustered(device_handle handle);

// The volume's drive letters, mount folders (GetVolumePathNamesForVolumeNameW).
bool get_volume_path_names(std::wstring volume_path, std::vector<std::wstring>& paths);
// Fills the volume's disk extents from its "\\?\Volume{...}\" path.
bool get_volume_disk_extents(const std::wstring& volume_path, local_volume& volume);

// Disk number -> UI number (-1: none) of every disk device of this machine.
std::map<std::uint32_t, std::int32_t> get_disk_ui_numbers();

// "<text>(<code>)" for a return code of a Storage Management API method.
std::wstring get_storage_error_text(std::int32_t code);

// The disk devices of this machine: device instance id and UI number (all
// ones: none), in device order.
struct disk_device {
  std::wstring device_instance_id;
  std::uint32_t ui_number = 0xFFFFFFFF;
};
std::vector<disk_device> get_disk_devices();
// "\\?\<instance id, every '\' as '#'>#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"
std::wstring disk_interface_path(const std::wstring& device_instance_id);

}  // namespace tessel::windows
