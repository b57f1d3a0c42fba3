#include "common/conversion/uefi_system_partition.hpp"

#include <cwctype>
#include <filesystem>

#include "common/conversion/adapter_requests.hpp"
#include "common/conversion/virtual_adapter.hpp"
#include "platform/clock.hpp"
#include "platform/disks/device_io.hpp"
#include "platform/disks/disk_records.hpp"
#include "platform/disks/volume_files.hpp"
#include "tessel/common/guid.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/drive_letters.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/process.hpp"

namespace conversion {
namespace {

namespace pd = platform::disks;
using tessel::windows::storage;

constexpr platform::DWORD IOCTL_MINIPORT_PROCESS_SERVICE_IRP = 0x0004D038;
constexpr platform::DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
constexpr platform::DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;

bool wait(const pause_function& pause, std::uint64_t ms) {
  if (pause) return pause(ms);
  platform::current_clock().sleep_ms(ms);
  return true;
}

struct handle {
  pd::HANDLE h = pd::INVALID_HANDLE_VALUE;
  explicit handle(pd::HANDLE h) : h(h) {}
  ~handle() {
    if (ok()) pd::CloseHandle(h);
  }
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;
  bool ok() const { return h != pd::INVALID_HANDLE_VALUE && h != nullptr; }
};

pd::HANDLE open_adapter(const std::wstring& path) {
  return pd::CreateFileW(path, pd::GENERIC_READ | pd::GENERIC_WRITE, 0, pd::OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
}

pd::HANDLE open_physical_disk(std::uint32_t number) {
  return pd::CreateFileW(tessel::wformat(L"\\\\.\\PhysicalDrive%d", static_cast<int>(number)),
                         pd::GENERIC_READ | pd::GENERIC_WRITE, pd::FILE_SHARE_READ | pd::FILE_SHARE_WRITE,
                         pd::OPEN_EXISTING);
}

bool send(pd::HANDLE adapter, const std::string& request) {
  platform::DWORD returned = 0;
  return pd::DeviceIoControl(adapter, IOCTL_MINIPORT_PROCESS_SERVICE_IRP, request.data(),
                             static_cast<platform::DWORD>(request.size()), nullptr, 0, &returned);
}

void send_detach_disk(pd::HANDLE adapter, const std::wstring& name) { send(adapter, make_detach_request(name, false)); }

// Sets or clears the disk's offline and read-only attributes, persistently.
void set_disk_attributes(std::uint32_t number, std::uint64_t attributes, std::uint64_t mask) {
  handle disk(open_physical_disk(number));
  if (!disk.ok()) return;
  pd::SET_DISK_ATTRIBUTES set{};
  set.Version = sizeof set;
  set.Persist = 1;
  set.Attributes = attributes;
  set.AttributesMask = mask;
  platform::DWORD returned = 0;
  if (pd::DeviceIoControl(disk.h, pd::IOCTL_DISK_SET_DISK_ATTRIBUTES, &set, sizeof set, nullptr, 0, &returned))
    pd::DeviceIoControl(disk.h, pd::IOCTL_DISK_UPDATE_PROPERTIES, nullptr, 0, nullptr, 0, &returned);
}

// UuidToStringW's form: lower case, no braces.
std::wstring adapter_disk_name(const tessel::guid_& guid) {
  std::wstring text;
  for (wchar_t c : guid.to_wstring())
    if (c != L'{' && c != L'}') text.push_back(static_cast<wchar_t>(std::towlower(c)));
  return text;
}

bool serial_names(const std::wstring& serial, const std::wstring& name) {
  return !serial.empty() && serial.size() <= name.size() && name.compare(0, serial.size(), serial) == 0;
}

}  // namespace

storage::disk_ptr bring_disk_online(const std::shared_ptr<storage>& storage, const storage::disk_ptr& disk,
                                    const pause_function& pause) {
  set_disk_attributes(disk->number(), 0, pd::DISK_ATTRIBUTE_OFFLINE | pd::DISK_ATTRIBUTE_READ_ONLY);
  storage::disk_ptr current = disk;
  for (int attempt = 0; attempt < 10 && current; ++attempt) {
    current->clear_read_only_flag();
    current->online();
    if (!wait(pause, 3000)) break;
    storage->rescan();
    auto again = storage->get_disk(disk->number());
    if (!again) break;
    current = again;
    if (!current->is_offline()) break;
  }
  return current;
}

storage::volume_list wait_for_volumes(const std::shared_ptr<storage>& storage, const storage::disk_ptr& disk,
                                      const pause_function& pause) {
  storage::volume_list volumes;
  for (int attempt = 0; attempt < 10; ++attempt) {
    volumes = storage->get_volumes(disk->number());
    bool ready = !volumes.empty();
    if (volumes.empty())
      trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING, L"Cannot get volumes of disk(%d).",
                        static_cast<int>(disk->number()));
    for (const auto& v : volumes)
      if (ready && (!v || v->id().empty())) {
        trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING, L"Volume is not ready (%d)", attempt);
        ready = false;
      }
    if (ready) break;
    if (!wait(pause, 10000)) break;
    storage->rescan();
  }
  return volumes;
}

void detach_adapter_disk(const std::wstring& name) {
  std::wstring path = install_virtual_adapter_driver(false);
  if (path.empty()) return;
  handle adapter(open_adapter(path));
  if (adapter.ok()) send_detach_disk(adapter.h, name);
}

uefi_system_partition::~uefi_system_partition() {
  if (!letter.empty()) {
    {
      handle volume(pd::CreateFileW(tessel::wformat(L"\\\\.\\%c:", letter[0]), pd::GENERIC_WRITE,
                                    pd::FILE_SHARE_READ | pd::FILE_SHARE_WRITE, pd::OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS));
      if (volume.ok()) pd::FlushFileBuffers(volume.h);
    }
    // The letter goes by its current mapping, whichever kind it is.
    if (pd::DeleteVolumeMountPointW(letter))
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"DeleteVolumeMountPoint(%s).", letter);
    else
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Failed to DeleteVolumeMountPoint(%s). 0x%08X", letter,
                        platform::GetLastError());
    release_drive_letter(letter);
    letter.clear();
  }
  if (adapter_disk_number >= 0) set_disk_attributes(static_cast<std::uint32_t>(adapter_disk_number), 1, 1);
  wait(pause_, 3000);  // the detach follows even when interrupted
  if (!volume_path.empty()) detach_adapter_disk(volume_path);
  volume_path.clear();
}

mounted_volume_ptr mount_uefi_system_partition(const std::shared_ptr<storage>& storage,
                                               const storage::partition_ptr& partition, const pause_function& pause) {
  if (!storage || !partition) return nullptr;
  const std::uint64_t offset = partition->offset(), size = partition->size();
  auto size_mib = adapter_disk_mib(offset + size);
  if (!size_mib) return nullptr;
  std::wstring path = install_virtual_adapter_driver(false);
  if (path.empty()) return nullptr;
  handle adapter(open_adapter(path));
  if (!adapter.ok()) return nullptr;
  handle disk(open_physical_disk(partition->disk_number()));
  if (!disk.ok()) return nullptr;

  std::string head(adapter_head_size, '\0');
  platform::DWORD done = 0;
  if (!pd::ReadFileAt(disk.h, head.data(), static_cast<platform::DWORD>(head.size()), &done, 0) ||
      done != head.size())
    return nullptr;
  auto overlay = make_adapter_overlay(head, offset);  // refuses a partition inside the head (logged)
  if (!overlay) return nullptr;
  const tessel::guid_ signature = tessel::guid_::create();
  rewrite_protective_mbr(*overlay, offset, size, signature.data());
  const std::wstring name = adapter_disk_name(tessel::guid_::create());
  if (!send(adapter.h, make_attach_request(name, *size_mib, partition->disk_number(), *overlay))) return nullptr;

  // From here on the virtual disk exists: every way out detaches it.
  storage::disk_ptr virtual_disk;
  if (wait(pause, 10000))
    for (int attempt = 0; attempt < 10 && !virtual_disk; ++attempt) {
      storage->rescan();
      for (const auto& d : storage->get_disks())
        if (d && serial_names(d->serial_number(), name)) {
          virtual_disk = d;
          break;
        }
      if (!virtual_disk && !wait(pause, 10000)) break;
    }
  if (!virtual_disk) {
    send_detach_disk(adapter.h, name);
    return nullptr;
  }
  virtual_disk = bring_disk_online(storage, virtual_disk, pause);
  for (const auto& volume : wait_for_volumes(storage, virtual_disk, pause)) {
    if (!volume) continue;
    volume->mount();
    std::wstring root;
    if (!volume->drive_letter().empty()) {
      root = volume->drive_letter().substr(0, 1) + L":\\";
    } else {
      root = tessel::windows::find_next_available_drive();
      const std::wstring volume_name = L"\\\\?\\Volume{" + volume->id() + L"}\\";
      if (root.empty() || !pd::SetVolumeMountPointW(root, volume_name)) {
        trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Failed to SetVolumeMountPoint(%s,%s). 0x%08X", root,
                          volume_name, platform::GetLastError());
        continue;
      }
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"SetVolumeMountPoint(%s,%s).", root, volume_name);
    }
    std::wstring file_system;
    bool known = pd::GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, nullptr, &file_system, 10);
    if (known && !tessel::iequals(file_system, L"RAW")) {
      auto mounted = std::make_shared<uefi_system_partition>(root, pause);
      mounted->volume_path = name;
      mounted->adapter_disk_number = static_cast<std::int32_t>(virtual_disk->number());
      check_volume_at(root);
      return mounted;
    }
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"GetVolumeInformation(%s) - FS: %s ", root,
                      known ? file_system : std::wstring());
    // A letter this call gave a volume it cannot use goes before the detach.
    if (volume->drive_letter().empty()) release_drive_letter(root);
  }
  send_detach_disk(adapter.h, name);
  return nullptr;
}

}  // namespace conversion
