#include "server/program/adapter_actions.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/conversion/adapter_requests.hpp"
#include "common/conversion/virtual_adapter.hpp"
#include "common/drivers/driver_install_errors.hpp"
#include "common/image_format/data_block.hpp"
#include "platform/disks/device_io.hpp"
#include "platform/host/host_profile.hpp"
#include "platform/process_env.hpp"
#include "platform/setupapi/difx.hpp"
#include "platform/utf.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/devices/hardware_device.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/storage/storage.hpp"

namespace server {
namespace {

namespace fs = std::filesystem;
namespace pd = platform::disks;
namespace difx = platform::difx;

constexpr platform::DWORD uninstall_flags =
    difx::DRIVER_PACKAGE_SILENT | difx::DRIVER_PACKAGE_FORCE | difx::DRIVER_PACKAGE_DELETE_FILES;
constexpr platform::DWORD IOCTL_MINIPORT_PROCESS_SERVICE_IRP = 0x0004D038;
constexpr platform::DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
constexpr const wchar_t* boot_disk_name = L"QZBootDisk";
constexpr std::uint64_t mib = 1ull << 20;
constexpr const char* not_ready = "StorPort Virtual Adapter device is not ready.";

bool send(pd::HANDLE adapter, const std::string& request) {
  platform::DWORD returned = 0;
  return pd::DeviceIoControl(adapter, IOCTL_MINIPORT_PROCESS_SERVICE_IRP, request.data(),
                             static_cast<platform::DWORD>(request.size()), nullptr, 0, &returned);
}

// The header's payload; false (logged) when the file cannot be read as a
// record or announces more than the overlay can hold, before anything is
// allocated for it.
bool read_boot_disk_header(const fs::path& file, std::string& overlay) {
  std::ifstream in(file, std::ios::binary);
  char head[20] = {};
  if (!in.read(head, sizeof head)) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"The boot disk header %s is too short.",
                      platform::utf8_to_wide(file.string()));
    return false;
  }
  std::uint32_t announced = 0;
  std::memcpy(&announced, head + 16, 4);
  if (announced > conversion::adapter_overlay_max) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR,
                      L"The boot disk header %s announces %u bytes, more than the %u an overlay can hold.",
                      platform::utf8_to_wide(file.string()), announced,
                      static_cast<std::uint32_t>(conversion::adapter_overlay_max));
    return false;
  }
  in.clear();
  in.seekg(0);
  data_block block;
  block.read(in);  // a short record is logged by the reader; what was read is used
  overlay = block.data;
  return true;
}

}  // namespace

int add_adapter_driver(std::ostream& out) {
  std::wstring path = conversion::install_virtual_adapter_driver(true);
  out << (path.empty() ? not_ready : "StorPort Virtual Adapter device is ready.") << std::endl;
  return 0;
}

int remove_adapter_driver() {
  const fs::path store = platform::system_folder() / "DriverStore" / "FileRepository";
  const std::string package = platform::wide_to_utf8(conversion::adapter_driver_name) + ".inf";
  std::vector<fs::path> copies;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(store, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() == package && it->is_regular_file(ec)) copies.push_back(it->path());
  std::sort(copies.begin(), copies.end());
  for (const auto& copy : copies) {
    std::wstring inf = platform::utf8_to_wide(copy.string());
    platform::BOOL reboot = 0;
    platform::DWORD code = difx::DriverPackageUninstallW(inf.c_str(), uninstall_flags, nullptr, &reboot);
    if (code != 0)
      trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING, L"Uninstall Driver (%s) - Result (0x%08X - %s)\n", inf, code,
                        drivers::driver_install_error_text(code));
  }
  for (const auto& device : tessel::windows::get_devices(L"", L"")) {
    for (const auto& id : device->hardware_ids) {
      if (id != conversion::adapter_hardware_id) continue;
      bool restart = false;
      tessel::windows::remove_device(L"", device->device_instance_id, restart);
      break;
    }
  }
  return 0;
}

int boot_disk_action(const boot_disk_request& request, std::ostream& out) {
  if (!tessel::windows::is_winpe() || !(request.attach || request.detach || request.flush)) return 0;
  auto storage = tessel::windows::storage::get_local();
  if (!storage) return 0;
  tessel::windows::storage::disk_ptr system_disk;
  for (const auto& disk : storage->get_disks())
    if (disk && disk->is_system()) {
      system_disk = disk;
      break;
    }
  std::wstring path = conversion::install_virtual_adapter_driver(false);
  if (path.empty()) {
    out << not_ready << std::endl;
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"StorPort Virtual Adapter device is not ready.");
    return 0;
  }
  pd::HANDLE adapter = pd::CreateFileW(path, pd::GENERIC_READ | pd::GENERIC_WRITE, 0, pd::OPEN_EXISTING,
                                       FILE_FLAG_OVERLAPPED);
  if (adapter == pd::INVALID_HANDLE_VALUE) return 0;

  if (request.attach) {
    const fs::path header = platform::program_folder() / "jobs" / "winpe_boot_disk_header.blk";
    std::error_code ec;
    std::string overlay;
    if (!fs::exists(header, ec)) {
      out << "'" << header.string() << "' doesn't exist." << std::endl;
    } else if (!read_boot_disk_header(header, overlay)) {
      out << "Failed to attach." << std::endl;
    } else if (!system_disk) {
      // The request needs the disk's number and size: nothing is sent.
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"No disk of this machine is its system disk.");
      out << "Failed to attach." << std::endl;
    } else {
      // The area before the first partition, or the whole disk, in whole
      // MiB rounded up and never less than the overlay.
      std::uint64_t bytes = system_disk->size();
      for (const auto& partition : system_disk->get_partitions())
        if (partition && partition->offset() < bytes) bytes = partition->offset();
      bytes = std::max<std::uint64_t>(bytes, overlay.size());
      auto size_mib = static_cast<std::uint32_t>(std::min<std::uint64_t>((bytes + mib - 1) / mib, 0xFFFFFFFFu));
      std::string attach =
          conversion::make_attach_request(boot_disk_name, size_mib, system_disk->number(), overlay);
      out << (send(adapter, attach) ? "Attached" : "Failed to attach.") << std::endl;
    }
  } else {
    if (send(adapter, conversion::make_detach_request(boot_disk_name, !request.detach)))
      out << "Detached" << std::endl;
  }
  pd::CloseHandle(adapter);
  return 0;
}

}  // namespace server
