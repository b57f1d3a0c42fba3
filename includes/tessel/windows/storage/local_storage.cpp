#include "tessel/windows/storage/local_storage.hpp"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <map>

#include "platform/disks/disk_bytes.hpp"
#include "platform/disks/partition_table.hpp"
#include "platform/errors.hpp"
#include "platform/utf.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/environment.hpp"

namespace tessel::windows {

namespace pd = platform::disks;
using platform::DWORD;
using platform::GetLastError;

namespace {

// Opens a device for the queries; closes it when done.
class open_device {
 public:
  open_device(const std::wstring& name, DWORD access, DWORD share)
      : h_(pd::CreateFileW(name, access, share, pd::OPEN_EXISTING)) {}
  ~open_device() {
    if (ok()) pd::CloseHandle(h_);
  }
  open_device(const open_device&) = delete;
  open_device& operator=(const open_device&) = delete;
  bool ok() const { return h_ != pd::INVALID_HANDLE_VALUE; }
  device_handle get() const { return h_; }

 private:
  device_handle h_;
};

std::wstring layout_guid_text(const platform::GUID& g) { return platform::utf8_to_wide(pd::guid_string(g)); }

// The layout header and entries, read without trusting the count.
bool layout_header(const std::vector<std::uint8_t>& layout, pd::DRIVE_LAYOUT_INFORMATION_EX& header) {
  if (layout.size() < pd::drive_layout_size(0)) return false;
  std::memcpy(&header, layout.data(), pd::drive_layout_size(0));
  return true;
}
std::size_t layout_entries(const std::vector<std::uint8_t>& layout, const pd::DRIVE_LAYOUT_INFORMATION_EX& header) {
  std::size_t room = (layout.size() - pd::drive_layout_size(0)) / sizeof(pd::PARTITION_INFORMATION_EX);
  return std::min<std::size_t>(header.PartitionCount, room);
}
pd::PARTITION_INFORMATION_EX layout_entry(const std::vector<std::uint8_t>& layout, std::size_t i) {
  pd::PARTITION_INFORMATION_EX p;
  std::memcpy(&p, layout.data() + pd::drive_layout_size(i), sizeof p);
  return p;
}

bool is_container(std::uint16_t mbr_type) { return mbr_type == 0x05 || mbr_type == 0x0F; }

}  // namespace

std::wstring system_drive_letter() {
  std::wstring folder = get_windows_folder();
  if (folder.size() >= 2 && folder[1] == L':') return folder.substr(0, 1);
  return pd::system_drive();
}

// ---- local_storage --------------------------------------------------------

local_storage::local_storage(std::shared_ptr<storage> inner) : inner_(std::move(inner)) {
  find_system_disk();
  enumerate(lists_);
}

void local_storage::find_system_disk() {
  std::wstring path = wformat(L"\\\\?\\%s:", system_drive_letter());
  open_device volume(path, pd::GENERIC_READ, pd::FILE_SHARE_READ | pd::FILE_SHARE_WRITE | pd::FILE_SHARE_DELETE);
  if (!volume.ok()) {
    // A machine without that drive has no system disk: expected, not an
    // error. The line before names the volume.
    const DWORD error = GetLastError();
    const auto level = error == platform::ERROR_FILE_NOT_FOUND || error == platform::ERROR_PATH_NOT_FOUND
                           ? TRACE_LOG_LEVEL_INFO
                           : TRACE_LOG_LEVEL_ERROR;
    trace_log_located(level, L"The system volume %s cannot be opened.", path);
    trace_log_located(level, L"CreateFile failed. error( 0x%08X )", error);
    return;
  }
  std::int32_t disk = -1, partition = -1;
  if (get_device_number(volume.get(), disk, partition)) {
    system_disk_number_ = disk;
    system_partition_number_ = partition;
  }
}

void local_storage::enumerate(lists& out) {
  enumerate_disks(out);
  enumerate_volumes(out);
  enumerate_partitions(out);
}

void local_storage::rescan() {
  auto_lock guard(lock_);
  // A failed rescan leaves the lists as they were; the new ones are built
  // aside and swapped in only when everything succeeded.
  if (inner_) inner_->rescan();
  lists fresh;
  enumerate(fresh);
  std::swap(lists_, fresh);
}

storage::disk_list local_storage::get_disks() {
  auto_lock guard(lock_);
  return {lists_.disks.begin(), lists_.disks.end()};
}

storage::volume_list local_storage::get_volumes(std::uint32_t disk_number) {
  auto_lock guard(lock_);
  volume_list out;
  for (auto& v : lists_.volumes)
    for (auto& e : v->disk_extents)
      if (e.disk_number == static_cast<std::int32_t>(disk_number)) {
        out.push_back(v);
        break;
      }
  return out;
}

storage::volume_list local_storage::get_volumes() {
  auto_lock guard(lock_);
  return {lists_.volumes.begin(), lists_.volumes.end()};
}

storage::partition_list local_storage::get_partitions(std::uint32_t disk_number) {
  auto_lock guard(lock_);
  partition_list out;
  for (auto& p : lists_.partitions)
    if (p->disk_number_ == disk_number) out.push_back(p);
  return out;
}

storage::partition_list local_storage::get_partitions() {
  auto_lock guard(lock_);
  return {lists_.partitions.begin(), lists_.partitions.end()};
}

storage::disk_ptr local_storage::get_disk(std::uint32_t disk_number) {
  auto_lock guard(lock_);
  for (auto& d : lists_.disks) {
    if (d->number_ != disk_number) continue;
    if (inner_) {
      try {
        d->set_inner(inner_->get_disk(disk_number));
      } catch (const exception_base& e) {
        trace_log_located(TRACE_LOG_LEVEL_ERROR, L"%s", get_diagnostic_message(&e));
      }
    }
    return d;
  }
  return {};
}

void local_storage::enumerate_disks(lists& out) {
  for (auto& device : get_disk_devices()) {
    std::wstring path = disk_interface_path(device.device_instance_id);
    open_device disk(path, pd::GENERIC_READ | pd::GENERIC_WRITE, pd::FILE_SHARE_READ | pd::FILE_SHARE_WRITE);
    if (!disk.ok()) {
      trace_log_located(TRACE_LOG_LEVEL_INFO, L"CreateFile(%s) failed. error( 0x%08X )", path, GetLastError());
      continue;
    }
    std::uint32_t number = 0;
    if (!get_device_number(disk.get(), number)) continue;
    storage::disk_ptr inner_disk;
    if (inner_) {
      try {
        inner_disk = inner_->get_disk(number);
      } catch (const exception_base& e) {
        trace_log_located(TRACE_LOG_LEVEL_ERROR, L"%s", get_diagnostic_message(&e));
      }
    }
    auto d = std::make_shared<local_disk>(inner_disk);
    d->path_ = path;
    d->number_ = number;
    d->ui_number_ = device.ui_number;
    if (d->fill(disk.get())) out.disks.push_back(d);
  }
}

void local_storage::enumerate_volumes(lists& out) {
  std::map<std::wstring, storage::volume_ptr> inner_volumes;  // keys in lower case
  if (inner_) {
    try {
      for (auto& v : inner_->get_volumes()) inner_volumes.emplace(pd::fold_name(v->path()), v);
    } catch (const exception_base& e) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"%s", get_diagnostic_message(&e));
    }
  }
  std::wstring name;
  pd::FIND_HANDLE find = pd::FindFirstVolumeW(name, 260);
  if (find == nullptr) {
    const DWORD error = GetLastError();
    // A machine whose disks hold no volume (a replication server with
    // blank targets) has none to list: no fault.
    if (error == platform::ERROR_FILE_NOT_FOUND || error == platform::ERROR_NO_MORE_FILES)
      trace_log_located(TRACE_LOG_LEVEL_INFO, L"No volume on this machine.");
    else
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Failed to find first volume info [Error: %d]", error);
    return;
  }
  do {
    if (name.rfind(L"\\\\?\\", 0) != 0 || name.empty() || name.back() != L'\\') {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Invalid path of FindFirstVolume()/FindNextVolume() returned: %s",
                        name);
      continue;
    }
    auto it = inner_volumes.find(pd::fold_name(name));
    auto v = std::make_shared<local_volume>(it == inner_volumes.end() ? nullptr : it->second);
    v->fill(name);
    out.volumes.push_back(v);
  } while (pd::FindNextVolumeW(find, name, 260));
  if (GetLastError() != platform::ERROR_NO_MORE_FILES)
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Failed to find next volume [Error: %d]", GetLastError());
  pd::FindVolumeClose(find);
}

void local_storage::enumerate_partitions(lists& out) {
  out.partitions.clear();
  storage::partition_list inner_partitions;
  if (inner_) {
    try {
      inner_partitions = inner_->get_partitions();
    } catch (const exception_base& e) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"%s", get_diagnostic_message(&e));
    }
  }
  for (auto& d : out.disks) {
    bool system_disk = static_cast<std::int32_t>(d->number_) == system_disk_number_;
    if (system_disk) d->is_system_ = d->is_boot_ = d->boot_from_disk_ = true;
    pd::DRIVE_LAYOUT_INFORMATION_EX header;
    if (!layout_header(d->layout_, header)) continue;
    d->partitions_.clear();
    d->volumes_.clear();
    d->number_of_partitions_ = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;
    std::size_t count = layout_entries(d->layout_, header);
    for (std::size_t i = 0; i < count; ++i) {
      pd::PARTITION_INFORMATION_EX e = layout_entry(d->layout_, i);
      if (e.StartingOffset <= 0 || e.PartitionLength <= 0) continue;
      auto p = std::make_shared<local_partition>();
      p->disk_number_ = d->number_;
      p->partition_number_ = e.PartitionNumber;
      p->offset_ = static_cast<std::uint64_t>(e.StartingOffset);
      p->size_ = static_cast<std::uint64_t>(e.PartitionLength);
      if (e.PartitionStyle == pd::PARTITION_STYLE_MBR) {
        p->mbr_type_ = e.Mbr.PartitionType;
        if (e.Mbr.RecognizedPartition) p->is_active_ = e.Mbr.BootIndicator != 0;
      } else if (e.PartitionStyle == pd::PARTITION_STYLE_GPT) {
        p->is_active_ = e.Gpt.PartitionType == pd::efi_system_partition_type;
        p->gpt_type_ = layout_guid_text(e.Gpt.PartitionType);
        p->guid_ = layout_guid_text(e.Gpt.PartitionId);
        p->is_read_only_ = (e.Gpt.Attributes & pd::GPT_BASIC_DATA_ATTRIBUTE_READ_ONLY) != 0;
        p->is_hidden_ = (e.Gpt.Attributes & pd::GPT_BASIC_DATA_ATTRIBUTE_HIDDEN) != 0;
        p->no_default_drive_letter_ = (e.Gpt.Attributes & pd::GPT_BASIC_DATA_ATTRIBUTE_NO_DRIVE_LETTER) != 0;
      }
      bool container = is_container(p->mbr_type_);
      // A container holds only its boot record's sector; its logical
      // partitions bring their own extents.
      std::uint64_t extent_length = container ? std::max<std::uint32_t>(d->logical_sector_size_, 1) : p->size_;
      extents.emplace_back(p->offset_, p->offset_ + std::min(extent_length, p->size_));
      ++d->number_of_partitions_;
      if (system_disk) {
        if (static_cast<std::int32_t>(p->partition_number_) == system_partition_number_) p->is_boot_ = true;
        if (p->is_active_) p->is_system_ = true;
      }
      if (!container) {
        for (auto& v : out.volumes) {
          for (auto& x : v->disk_extents) {
            if (x.disk_number == static_cast<std::int32_t>(d->number_) && x.starting_offset >= p->offset_ &&
                x.starting_offset < p->offset_ + p->size_ && x.length <= p->size_) {
              p->access_paths_ = v->access_paths_;
              p->drive_letter_ = v->drive_letter_;
              d->volumes_.push_back(v);
              break;
            }
          }
        }
      }
      for (auto& ip : inner_partitions) {
        if (ip && ip->disk_number() == p->disk_number_ && ip->partition_number() == p->partition_number_) {
          p->inner_ = ip;
          break;
        }
      }
      d->partitions_.push_back(p);
      out.partitions.push_back(p);
    }
    d->allocated_size_ = 0;
    d->largest_free_extent_ = 0;
    pd::account_space(std::move(extents), d->size_, d->allocated_size_, d->largest_free_extent_);
  }
}

// ---- local_disk -----------------------------------------------------------

bool local_disk::fill(device_handle handle) {
  std::uint32_t number = 0;
  if (!get_device_number(handle, number)) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Can't get disk number (%s). error( 0x%08X )", path_, GetLastError());
    return false;
  }
  pd::DISK_GEOMETRY_EX geometry{};
  DWORD returned = 0;
  if (!pd::DeviceIoControl(handle, pd::IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &geometry, sizeof geometry,
                           &returned)) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Can't get disk geometry (%s). error( 0x%08X )", path_, GetLastError());
    return false;
  }
  cylinders_ = static_cast<std::uint64_t>(geometry.Geometry.Cylinders);
  tracks_per_cylinder_ = geometry.Geometry.TracksPerCylinder;
  sectors_per_track_ = geometry.Geometry.SectorsPerTrack;
  logical_sector_size_ = physical_sector_size_ = geometry.Geometry.BytesPerSector;
  size_ = static_cast<std::uint64_t>(geometry.DiskSize);

  std::uint8_t device_type = 0;
  std::uint32_t bus_type = 0;
  bool removable = false;
  if (query_device_descriptor(handle, device_type, bus_type, removable, manufacturer_, model_, firmware_version_,
                              serial_number_)) {
    bus_type_ = static_cast<std::uint16_t>(bus_type);
  } else {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Can't get storage query property information (%s). error( 0x%08X )",
                      path_, GetLastError());
    std::wstring vendor_specific;
    if (!query_inquiry_data(handle, device_type, manufacturer_, model_, firmware_version_, vendor_specific)) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Can't get query scsi pass through data (%s). error( 0x%08X )", path_,
                        GetLastError());
      return false;
    }
    if (manufacturer_.find(L"FALCON") != std::wstring::npos) serial_number_ = vendor_specific;
  }
  friendly_name_ = manufacturer_.empty() ? model_ : wformat(L"%s %s", manufacturer_, model_);

  std::vector<std::uint8_t> layout;
  if (!get_drive_layout(handle, layout)) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"IOCTL_DISK_GET_DRIVE_LAYOUT_EX (%s) failed. error( 0x%08X )", path_,
                      GetLastError());
    return false;
  }
  get_disk_attributes(handle, is_offline_, is_read_only_);
  get_disk_length(handle, size_);
  layout_ = std::move(layout);
  is_clustered_ = is_disk_clustered(handle);
  is_read_only_ = !pd::DeviceIoControl(handle, pd::IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0, &returned);
  get_sector_sizes(handle, logical_sector_size_, physical_sector_size_);

  pd::SCSI_ADDRESS address{};
  if (!pd::DeviceIoControl(handle, pd::IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &address, sizeof address, &returned))
    return false;
  scsi_bus_ = address.PathId;
  scsi_logical_unit_ = address.Lun;
  scsi_port_ = address.PortNumber;
  scsi_target_id_ = address.TargetId;
  return true;
}

storage::disk_ptr local_disk::inner() {
  std::lock_guard g(inner_lock_);
  return inner_;
}

void local_disk::set_inner(storage::disk_ptr inner) {
  std::lock_guard g(inner_lock_);
  inner_ = std::move(inner);
}

bool local_disk::set_attributes(std::uint64_t attributes, std::uint64_t mask) {
  open_device disk(wformat(L"\\\\.\\PhysicalDrive%d", number_), pd::GENERIC_READ | pd::GENERIC_WRITE,
                   pd::FILE_SHARE_READ | pd::FILE_SHARE_WRITE);
  if (!disk.ok()) return false;
  pd::SET_DISK_ATTRIBUTES request{};
  request.Version = sizeof request;
  request.Persist = 1;
  request.Attributes = attributes;
  request.AttributesMask = mask;
  DWORD returned = 0;
  return pd::DeviceIoControl(disk.get(), pd::IOCTL_DISK_SET_DISK_ATTRIBUTES, &request, sizeof request, nullptr, 0,
                             &returned) &&
         pd::DeviceIoControl(disk.get(), pd::IOCTL_DISK_UPDATE_PROPERTIES, nullptr, 0, nullptr, 0, &returned);
}

bool local_disk::online() {
  if (set_attributes(0, pd::DISK_ATTRIBUTE_OFFLINE | pd::DISK_ATTRIBUTE_READ_ONLY)) return true;
  auto i = inner();
  return i ? i->online() : false;
}

bool local_disk::offline() {
  const std::uint64_t both = pd::DISK_ATTRIBUTE_OFFLINE | pd::DISK_ATTRIBUTE_READ_ONLY;
  if (set_attributes(both, both)) return true;
  auto i = inner();
  return i ? i->offline() : false;
}

bool local_disk::clear_read_only_flag() {
  if (set_attributes(0, pd::DISK_ATTRIBUTE_READ_ONLY)) return true;
  auto i = inner();
  return i ? i->clear_read_only_flag() : false;
}

bool local_disk::set_read_only_flag() {
  if (set_attributes(pd::DISK_ATTRIBUTE_READ_ONLY, pd::DISK_ATTRIBUTE_READ_ONLY)) return true;
  auto i = inner();
  return i ? i->set_read_only_flag() : false;
}

bool local_disk::initialize(std::uint16_t partition_style) {
  auto i = inner();
  return i ? i->initialize(partition_style) : false;
}

storage::partition_ptr local_disk::create_partition(std::uint64_t size, bool use_maximum_size, std::uint64_t offset,
                                                    std::uint32_t alignment, const std::wstring& drive_letter,
                                                    bool assign_drive_letter, std::uint16_t mbr_type,
                                                    const std::wstring& gpt_type, bool is_hidden, bool is_active) {
  auto i = inner();
  return i ? i->create_partition(size, use_maximum_size, offset, alignment, drive_letter, assign_drive_letter, mbr_type,
                                 gpt_type, is_hidden, is_active)
           : nullptr;
}

template <class R>
R local_disk::from_inner(R (storage::disk::*getter)(), const R& own) {
  auto i = inner();
  return i ? ((*i).*getter)() : own;
}

std::wstring local_disk::unique_id() { return from_inner(&storage::disk::unique_id, unique_id_); }
std::uint16_t local_disk::unique_id_format() {
  return from_inner(&storage::disk::unique_id_format, unique_id_format_);
}
std::wstring local_disk::location() { return from_inner(&storage::disk::location, location_); }
std::uint16_t local_disk::health_status() { return from_inner(&storage::disk::health_status, health_status_); }
bool local_disk::is_offline() { return from_inner(&storage::disk::is_offline, is_offline_); }
std::uint16_t local_disk::offline_reason() { return from_inner(&storage::disk::offline_reason, offline_reason_); }

std::uint16_t local_disk::partition_style() {
  pd::DRIVE_LAYOUT_INFORMATION_EX header;
  if (!layout_header(layout_, header)) return 0;
  switch (header.PartitionStyle) {
    case pd::PARTITION_STYLE_MBR: {
      // The count of entries that hold a partition: an MBR always has its
      // four slots, empty or not.
      std::size_t used = 0, count = layout_entries(layout_, header);
      for (std::size_t i = 0; i < count; ++i)
        if (layout_entry(layout_, i).PartitionLength > 0) ++used;
      return header.Mbr.Signature != 0 || used != 0 ? 1 : 0;
    }
    case pd::PARTITION_STYLE_GPT:
      return 2;
    default:
      return 0;
  }
}

std::uint32_t local_disk::signature() {
  pd::DRIVE_LAYOUT_INFORMATION_EX header;
  if (!layout_header(layout_, header) || header.PartitionStyle != pd::PARTITION_STYLE_MBR) return 0;
  return header.Mbr.Signature;
}

std::wstring local_disk::guid() {
  pd::DRIVE_LAYOUT_INFORMATION_EX header;
  if (!layout_header(layout_, header) || header.PartitionStyle != pd::PARTITION_STYLE_GPT) return {};
  return layout_guid_text(header.Gpt.DiskId);
}

storage::volume_list local_disk::get_volumes() { return {volumes_.begin(), volumes_.end()}; }
storage::partition_list local_disk::get_partitions() { return {partitions_.begin(), partitions_.end()}; }

// ---- local_partition ------------------------------------------------------

std::uint32_t local_partition::set_attributes(bool is_read_only, bool no_default_drive_letter, bool is_active,
                                              bool is_hidden) {
  if (!inner_) return 1;
  return inner_->set_attributes(is_read_only, no_default_drive_letter, is_active, is_hidden);
}

// ---- local_volume ---------------------------------------------------------

void local_volume::fill(const std::wstring& name) {
  drive_type_ = pd::GetDriveTypeW(name);
  path_ = name;
  get_volume_path_names(name, access_paths_);
  for (auto& p : access_paths_) {
    if (p.size() >= 2 && p.size() <= 3 && std::iswalpha(static_cast<wint_t>(p[0])) && p[1] == L':' &&
        (p.size() == 2 || p[2] == L'\\'))
      drive_letter_ = p.substr(0, 2);
  }
  access_paths_.push_back(name);
  if (drive_type_ == pd::DRIVE_REMOVABLE || drive_type_ == pd::DRIVE_FIXED) get_volume_disk_extents(name, *this);
  if (pd::GetVolumeInformationW(name, &file_system_label_, 260, nullptr, nullptr, nullptr, &file_system_, 260)) {
    std::uint64_t available = 0;
    if (!pd::GetDiskFreeSpaceExW(name, &available, &size_, &size_remaining_))
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Failed to GetDiskFreeSpaceEx (%s) [Error: %d]", name, GetLastError());
  } else if (GetLastError() == platform::ERROR_NOT_READY) {
    trace_log_located(TRACE_LOG_LEVEL_INFO, L"GetVolumeInformation (%s) [Error: %d] - The device is not ready.", name,
                      GetLastError());
  } else {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Failed to GetVolumeInformation (%s) [Error: %d]", name, GetLastError());
  }
}

std::uint32_t local_volume::type() { return inner_ ? inner_->type() : 1; }
std::uint16_t local_volume::health_status() { return inner_ ? inner_->health_status() : health_status_; }
bool local_volume::mount() { return inner_ ? inner_->mount() : false; }
bool local_volume::dismount(bool force, bool permanent) { return inner_ ? inner_->dismount(force, permanent) : false; }
bool local_volume::format(const std::wstring& file_system, const std::wstring& file_system_label,
                          std::uint32_t allocation_unit_size, bool full, bool force, bool compress,
                          bool short_file_name_support, bool set_integrity_streams, bool use_large_frs,
                          bool disable_heat_gathering) {
  return inner_ ? inner_->format(file_system, file_system_label, allocation_unit_size, full, force, compress,
                                 short_file_name_support, set_integrity_streams, use_large_frs, disable_heat_gathering)
                : false;
}
std::map<std::uint32_t, std::vector<volume_extent>> local_volume::extents() {
  return inner_ ? inner_->extents() : std::map<std::uint32_t, std::vector<volume_extent>>{};
}

}  // namespace tessel::windows
