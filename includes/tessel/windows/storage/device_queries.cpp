#include "tessel/windows/storage/device_queries.hpp"

#include <algorithm>
#include <cstring>

#include "platform/errors.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/devices/hardware_device.hpp"
#include "tessel/windows/storage/local_storage.hpp"

namespace tessel::windows {

namespace pd = platform::disks;
using platform::DWORD;
using platform::GetLastError;

namespace {

const wchar_t* const device_type_names[] = {
    L"Direct Access Device", L"Tape Device",   L"Printer Device", L"Processor Device",
    L"WORM Device",          L"CDROM Device",  L"Scanner Device", L"Optical Disk",
    L"Media Changer",        L"Comm. Device",  L"ASCIT8",         L"ASCIT8",
    L"Array Device",         L"Enclosure Device", L"RBC Device",  L"Unknown Device"};
const wchar_t* const bus_type_names[] = {L"UNKNOWN", L"SCSI", L"ATAPI", L"ATA",  L"IEEE 1394", L"SSA",
                                         L"FIBRE",   L"USB",  L"RAID",  L"ISCSI", L"SAS",      L"SATA",
                                         L"SD",      L"MMC",  L"VIRTUAL", L"FILEBACKEDVIRTUAL", L"UNKNOWN"};

const wchar_t* device_type_name(unsigned t) { return device_type_names[std::min(t, 15u)]; }
const wchar_t* bus_type_name(unsigned t) { return t <= 16 ? bus_type_names[t] : L"UNKNOWN"; }

// Text at an offset of the returned bytes, up to the first NUL or the end.
bool descriptor_text(const std::uint8_t* bytes, DWORD returned, DWORD offset, std::wstring& out) {
  if (offset == 0 || offset >= returned || bytes[offset] == 0) return false;
  const char* s = reinterpret_cast<const char*>(bytes + offset);
  std::size_t n = 0;
  while (offset + n < returned && s[n] != 0) ++n;
  out = trim_right(to_wstring(std::string(s, n)));
  return true;
}

std::wstring inquiry_text(const std::uint8_t* data, std::size_t size) {
  std::size_t n = 0;
  while (n < size && data[n] != 0) ++n;
  return trim_right(to_wstring(std::string(reinterpret_cast<const char*>(data), n)));
}

bool control(device_handle handle, DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
             DWORD* returned = nullptr) {
  DWORD r = 0;
  bool ok = pd::DeviceIoControl(handle, code, in, in_size, out, out_size, &r);
  if (returned) *returned = r;
  return ok;
}

}  // namespace

bool get_device_number(device_handle handle, std::uint32_t& disk_number) {
  pd::STORAGE_DEVICE_NUMBER n{};
  if (!control(handle, pd::IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &n, sizeof n)) return false;
  disk_number = n.DeviceNumber;
  return true;
}

bool get_device_number(device_handle handle, std::int32_t& disk_number, std::int32_t& partition_number) {
  pd::STORAGE_DEVICE_NUMBER n{};
  if (!control(handle, pd::IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &n, sizeof n)) return false;
  disk_number = static_cast<std::int32_t>(n.DeviceNumber);
  partition_number = static_cast<std::int32_t>(n.PartitionNumber);
  return true;
}

bool get_disk_attributes(device_handle handle, bool& offline, bool& read_only) {
  pd::GET_DISK_ATTRIBUTES a{};
  a.Version = sizeof a;
  if (!control(handle, pd::IOCTL_DISK_GET_DISK_ATTRIBUTES, nullptr, 0, &a, sizeof a)) return false;
  offline = (a.Attributes & pd::DISK_ATTRIBUTE_OFFLINE) != 0;
  read_only = (a.Attributes & pd::DISK_ATTRIBUTE_READ_ONLY) != 0;
  return true;
}

bool query_device_descriptor(device_handle handle, std::uint8_t& device_type, std::uint32_t& bus_type,
                             bool& removable, std::wstring& vendor_id, std::wstring& product_id,
                             std::wstring& product_revision, std::wstring& serial_number) {
  pd::STORAGE_PROPERTY_QUERY query{pd::StorageDeviceProperty, pd::PropertyStandardQuery, {0}};
  std::uint8_t buffer[512] = {};
  DWORD returned = 0;
  if (!control(handle, pd::IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, buffer, sizeof buffer, &returned)) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"IOCTL failed with error code%d.\n\n", GetLastError());
    return false;
  }
  pd::STORAGE_DEVICE_DESCRIPTOR d{};
  std::memcpy(&d, buffer, std::min<std::size_t>(sizeof d, returned));
  returned = std::min<DWORD>(returned, sizeof buffer);
  device_type = d.DeviceType;
  bus_type = d.BusType;
  removable = d.RemovableMedia == 1;
  bool has_vendor = descriptor_text(buffer, returned, d.VendorIdOffset, vendor_id);
  bool has_product = descriptor_text(buffer, returned, d.ProductIdOffset, product_id);
  bool has_revision = descriptor_text(buffer, returned, d.ProductRevisionOffset, product_revision);
  bool has_serial = descriptor_text(buffer, returned, d.SerialNumberOffset, serial_number);
  if (trace_log_enabled(TRACE_LOG_LEVEL_TRACE)) {
    trace_log_located(TRACE_LOG_LEVEL_TRACE, L"\nDevice Properties\n");
    trace_log_located(TRACE_LOG_LEVEL_TRACE, L"-----------------\n");
    trace_log_located(TRACE_LOG_LEVEL_TRACE, L"Device Type     : %s (0x%X)\n", device_type_name(d.DeviceType),
                      static_cast<unsigned>(d.DeviceType));
    if (d.DeviceTypeModifier != 0)
      trace_log_located(TRACE_LOG_LEVEL_TRACE, L"Device Modifier : 0x%x\n", static_cast<unsigned>(d.DeviceTypeModifier));
    trace_log_located(TRACE_LOG_LEVEL_TRACE, L"Bus Type     : %s (0x%X)\n", bus_type_name(d.BusType), d.BusType);
    trace_log_located(TRACE_LOG_LEVEL_TRACE, L"Removable Media : %s\n", removable ? L"Yes" : L"No");
    if (has_vendor) trace_log_located(TRACE_LOG_LEVEL_TRACE, L"Vendor ID       : %s\n", vendor_id);
    if (has_product) trace_log_located(TRACE_LOG_LEVEL_TRACE, L"Product ID      : %s\n", product_id);
    if (has_revision) trace_log_located(TRACE_LOG_LEVEL_TRACE, L"Product Revision: %s\n", product_revision);
    if (has_serial) trace_log_located(TRACE_LOG_LEVEL_TRACE, L"Serial Number   : %s", serial_number);
  }
  return true;
}

bool query_inquiry_data(device_handle handle, std::uint8_t& device_type, std::wstring& vendor_id,
                        std::wstring& product_id, std::wstring& product_revision, std::wstring& vendor_specific) {
  pd::SCSI_PASS_THROUGH_WITH_BUFFERS b;
  std::memset(&b, 0, sizeof b);
  b.Spt.Length = sizeof(pd::SCSI_PASS_THROUGH);
  b.Spt.PathId = 0;
  b.Spt.TargetId = 1;
  b.Spt.Lun = 0;
  b.Spt.CdbLength = 6;
  b.Spt.SenseInfoLength = 24;
  b.Spt.DataIn = pd::SCSI_IOCTL_DATA_IN;
  b.Spt.DataTransferLength = sizeof b.DataBuf;
  b.Spt.TimeOutValue = 2;
  b.Spt.DataBufferOffset = offsetof(pd::SCSI_PASS_THROUGH_WITH_BUFFERS, DataBuf);
  b.Spt.SenseInfoOffset = offsetof(pd::SCSI_PASS_THROUGH_WITH_BUFFERS, SenseBuf);
  b.Spt.Cdb[0] = pd::SCSIOP_INQUIRY;
  b.Spt.Cdb[4] = sizeof b.DataBuf;
  if (!control(handle, pd::IOCTL_SCSI_PASS_THROUGH, &b, sizeof(pd::SCSI_PASS_THROUGH), &b,
               static_cast<DWORD>(pd::inquiry_buffer_size))) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Error: %d ", GetLastError());
    return false;
  }
  if (b.Spt.ScsiStatus != 0) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Scsi status: %02Xh\n", static_cast<unsigned>(b.Spt.ScsiStatus));
    return false;
  }
  device_type = b.DataBuf[0] & 0x1F;
  vendor_id = inquiry_text(b.DataBuf + 8, 8);
  product_id = inquiry_text(b.DataBuf + 16, 16);
  product_revision = inquiry_text(b.DataBuf + 32, 4);
  vendor_specific = inquiry_text(b.DataBuf + 36, 20);
  if (trace_log_enabled(TRACE_LOG_LEVEL_TRACE)) {
    trace_log_located(TRACE_LOG_LEVEL_TRACE, L"Inquiry Data from Pass Through\n");
    trace_log_located(TRACE_LOG_LEVEL_TRACE, L"------------------------------\n");
    trace_log_located(TRACE_LOG_LEVEL_TRACE, L"Device Type: %s (0x%X)\n", device_type_name(device_type),
                      static_cast<unsigned>(device_type));
    trace_log_located(TRACE_LOG_LEVEL_TRACE, L"Vendor ID  : %s", vendor_id);
    trace_log_located(TRACE_LOG_LEVEL_TRACE, L"Product ID : %s", product_id);
    trace_log_located(TRACE_LOG_LEVEL_TRACE, L"Product Rev: %s", product_revision);
    trace_log_located(TRACE_LOG_LEVEL_TRACE, L"Vendor Str : %s", vendor_specific);
  }
  return true;
}

bool get_drive_layout(device_handle handle, std::vector<std::uint8_t>& layout) {
  std::vector<std::uint8_t> buffer(pd::drive_layout_size(4));
  for (;;) {
    if (control(handle, pd::IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buffer.data(),
                static_cast<DWORD>(buffer.size()))) {
      layout = std::move(buffer);
      return true;
    }
    DWORD e = GetLastError();
    if ((e != platform::ERROR_MORE_DATA && e != platform::ERROR_INSUFFICIENT_BUFFER) ||
        buffer.size() + 4 * sizeof(pd::PARTITION_INFORMATION_EX) > max_drive_layout_bytes)
      break;
    buffer.resize(buffer.size() + 4 * sizeof(pd::PARTITION_INFORMATION_EX));
  }
  trace_log_located(TRACE_LOG_LEVEL_ERROR, L"IOCTL_DISK_GET_DRIVE_LAYOUT_EX failed");
  return false;
}

bool get_disk_length(device_handle handle, std::uint64_t& length) {
  pd::GET_LENGTH_INFORMATION l{};
  if (!control(handle, pd::IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &l, sizeof l)) return false;
  length = static_cast<std::uint64_t>(l.Length);
  return true;
}

bool get_sector_sizes(device_handle handle, std::uint32_t& logical, std::uint32_t& physical) {
  pd::STORAGE_PROPERTY_QUERY query{pd::StorageAccessAlignmentProperty, pd::PropertyStandardQuery, {0}};
  pd::STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR a{};
  if (!control(handle, pd::IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &a, sizeof a)) {
    trace_log_located(TRACE_LOG_LEVEL_DEBUG, L"bReturn==FALSE. GetLastError() returns %lu.", GetLastError());
    return false;
  }
  logical = a.BytesPerLogicalSector;
  physical = a.BytesPerPhysicalSector;
  return true;
}

bool is_disk_clustered(device_handle handle) {
  std::uint8_t out[4] = {};
  return control(handle, pd::IOCTL_DISK_IS_CLUSTERED, nullptr, 0, out, sizeof out) && out[0] != 0;
}

bool get_volume_path_names(std::wstring volume_path, std::vector<std::wstring>& paths) {
  paths.clear();
  if (volume_path.empty() || volume_path.back() != L'\\') volume_path += L'\\';
  std::u16string buffer;
  DWORD length = 261, needed = 0;
  bool ok = pd::GetVolumePathNamesForVolumeNameW(volume_path, buffer, length, &needed);
  // The needed length can only grow as far as the paths a volume can have.
  for (int tries = 0; !ok && GetLastError() == platform::ERROR_MORE_DATA && needed > length && tries < 16; ++tries) {
    length = needed;
    ok = pd::GetVolumePathNamesForVolumeNameW(volume_path, buffer, length, &needed);
  }
  if (!ok) return false;
  std::size_t start = 0;
  while (start < buffer.size() && buffer[start] != 0) {
    std::size_t end = buffer.find(char16_t{0}, start);
    if (end == std::u16string::npos) end = buffer.size();
    std::wstring p;
    for (std::size_t i = start; i < end; ++i) p.push_back(static_cast<wchar_t>(buffer[i]));
    paths.push_back(std::move(p));
    start = end + 1;
  }
  return true;
}

bool get_volume_disk_extents(const std::wstring& volume_path, local_volume& volume) {
  volume.disk_extents.clear();
  if (volume_path.size() < 5 || volume_path.rfind(L"\\\\?\\", 0) != 0 || volume_path.back() != L'\\') return false;
  std::wstring device = volume_path.substr(0, volume_path.size() - 1);
  device_handle h = pd::CreateFileW(device, pd::GENERIC_READ, pd::FILE_SHARE_READ | pd::FILE_SHARE_WRITE,
                                    pd::OPEN_EXISTING);
  if (h == pd::INVALID_HANDLE_VALUE) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Can't access volume (%s). error( 0x%08X )", volume_path, GetLastError());
    return false;
  }
  // At most this many extents are asked for, whatever the first answer says.
  constexpr DWORD max_extents = 4096;
  std::vector<std::uint8_t> buffer(sizeof(pd::VOLUME_DISK_EXTENTS));
  bool ok = control(h, pd::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buffer.data(),
                    static_cast<DWORD>(buffer.size()));
  if (!ok) {
    DWORD e = GetLastError();
    DWORD count = 0;
    std::memcpy(&count, buffer.data(), sizeof count);
    if ((e == platform::ERROR_INSUFFICIENT_BUFFER || e == platform::ERROR_MORE_DATA) && count >= 2 &&
        count <= max_extents) {
      buffer.assign(count * sizeof(pd::DISK_EXTENT) + 32, 0);
      ok = control(h, pd::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buffer.data(),
                   static_cast<DWORD>(buffer.size()));
      if (!ok)
        trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Can't get volume (%s) disk extents. error( 0x%08X )", volume_path,
                          GetLastError());
    } else {
      int level = volume.drive_type_ == pd::DRIVE_REMOVABLE ? TRACE_LOG_LEVEL_INFO : TRACE_LOG_LEVEL_ERROR;
      trace_log_located(level, L"Can't get volume (%s) disk extents. error( 0x%08X )", volume_path, e);
    }
  }
  if (ok) {
    DWORD count = 0;
    std::memcpy(&count, buffer.data(), sizeof count);
    std::size_t room = (buffer.size() - offsetof(pd::VOLUME_DISK_EXTENTS, Extents)) / sizeof(pd::DISK_EXTENT);
    for (std::size_t i = 0; i < std::min<std::size_t>(count, room); ++i) {
      pd::DISK_EXTENT x;
      std::memcpy(&x, buffer.data() + offsetof(pd::VOLUME_DISK_EXTENTS, Extents) + i * sizeof x, sizeof x);
      volume.disk_extents.push_back({static_cast<std::int32_t>(x.DiskNumber), static_cast<std::uint64_t>(x.StartingOffset),
                                     static_cast<std::uint64_t>(x.ExtentLength)});
    }
  }
  pd::CloseHandle(h);
  return ok;
}

std::vector<disk_device> get_disk_devices() {
  std::vector<disk_device> out;
  for (auto& d : get_devices(L"", L"DiskDrive")) out.push_back({d->device_instance_id, d->ui_number});
  return out;
}

std::wstring disk_interface_path(const std::wstring& device_instance_id) {
  std::wstring id = device_instance_id;
  std::replace(id.begin(), id.end(), L'\\', L'#');
  return L"\\\\?\\" + id + L"#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
}

std::map<std::uint32_t, std::int32_t> get_disk_ui_numbers() {
  std::map<std::uint32_t, std::int32_t> out;
  for (auto& device : get_disk_devices()) {
    std::wstring path = disk_interface_path(device.device_instance_id);
    device_handle h = pd::CreateFileW(path, pd::GENERIC_READ | pd::GENERIC_WRITE,
                                      pd::FILE_SHARE_READ | pd::FILE_SHARE_WRITE, pd::OPEN_EXISTING);
    if (h == pd::INVALID_HANDLE_VALUE) {
      trace_log_located(TRACE_LOG_LEVEL_INFO, L"CreateFile(%s) failed. error( 0x%08X )", path, GetLastError());
      continue;
    }
    std::uint32_t number = 0;
    if (get_device_number(h, number)) out[number] = static_cast<std::int32_t>(device.ui_number);
    pd::CloseHandle(h);
  }
  return out;
}

std::wstring get_storage_error_text(std::int32_t code) {
  static const std::map<std::int32_t, const wchar_t*> texts = {
      {0, L"Success"},
      {1, L"Not Supported"},
      {2, L"Unspecified Error"},
      {3, L"Timeout"},
      {4, L"Failed"},
      {5, L"Invalid Parameter"},
      {6, L"Disk is in use"},
      {7, L"This command is not supported on x86 running in x64 environment."},
      {4097, L"Size Not Supported"},
      {40001, L"Access Denied"},
      {40004, L"An unexpected I/O error has occured"},
      {40018,
       L"The specified object is managed by the Microsoft Failover Clustering component. The disk must be in cluster "
       L"maintenance mode and the cluster resource status must be online to perform this operation."},
      {42010, L"The operation is not allowed on a system or critical partition."},
      {43000, L"The specified cluster size is invalid"},
      {43001, L"The specified file system is not supported"},
      {43002, L"The volume cannot be quick formatted"},
      {43003, L"The number of clusters exceeds 32 bits"},
      {43004, L"The specified UDF version is not supported"},
      {43005, L"The cluster size must be a multiple of the disk's physical sector size"},
      {43006, L"Cannot perform the requested operation when the drive is read only"},
  };
  auto it = texts.find(code);
  return wformat(L"%s(%d)", it == texts.end() ? L"Unknown" : it->second, code);
}

}  // namespace tessel::windows
