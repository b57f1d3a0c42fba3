#include "server/program/adapter_actions.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/conversion/adapter_control.hpp"
#include "common/conversion/adapter_requests.hpp"
#include "common/conversion/virtual_adapter.hpp"
#include "common/drivers/driver_install_errors.hpp"
#include "common/image_format/data_block.hpp"
#include "platform/disks/device_io.hpp"
#include "platform/host/host_profile.hpp"
#include "platform/process_env.hpp"
#include "platform/setupapi/difx.hpp"
#include "platform/utf.hpp"
#include "server/recovery/local_disk_recovery.hpp"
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
constexpr const char* not_ready = "StorPort Virtual Adapter device is not ready.";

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
  conversion::adapter_control adapter(path);
  if (!adapter.ok()) return 0;

  if (request.attach) {
    const fs::path header = platform::program_folder() / "jobs" / "winpe_boot_disk_header.blk";
    std::error_code ec;
    std::string overlay;
    if (!fs::exists(header, ec)) {
      out << "'" << header.string() << "' doesn't exist." << std::endl;
    } else if (!local_disk_recovery::read_boot_disk_header(header, overlay)) {
      out << "Failed to attach." << std::endl;
    } else if (!system_disk) {
      // The request needs the disk's number and size: nothing is sent.
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"No disk of this machine is its system disk.");
      out << "Failed to attach." << std::endl;
    } else {
      std::string attach = conversion::make_attach_request(
          local_disk_recovery::boot_unit_name, local_disk_recovery::boot_unit_mib(*system_disk, overlay.size()),
          system_disk->number(), overlay);
      out << (adapter.send(attach) ? "Attached" : "Failed to attach.") << std::endl;
    }
  } else {
    if (adapter.send(conversion::make_detach_request(local_disk_recovery::boot_unit_name, !request.detach)))
      out << "Detached" << std::endl;
  }
  return 0;
}

}  // namespace server
