#include "common/conversion/virtual_adapter.hpp"

#include <filesystem>

#include "common/drivers/driver_install_errors.hpp"
#include "platform/clock.hpp"
#include "platform/process_env.hpp"
#include "platform/setupapi/difx.hpp"
#include "platform/utf.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/certificates.hpp"
#include "tessel/windows/devices/hardware_device.hpp"
#include "tessel/windows/inf/setup_inf_file.hpp"
#include "tessel/windows/registry.hpp"

namespace conversion {
namespace {

namespace fs = std::filesystem;
namespace difx = platform::difx;
using tessel::windows::certificate_store;

constexpr platform::DWORD preinstall_flags = difx::DRIVER_PACKAGE_SILENT | difx::DRIVER_PACKAGE_LEGACY_MODE;
constexpr platform::DWORD update_flags =
    difx::DRIVER_PACKAGE_SILENT | difx::DRIVER_PACKAGE_FORCE | difx::DRIVER_PACKAGE_LEGACY_MODE;
constexpr int passes = 3;
constexpr int tries_per_pass = 2;
constexpr std::uint64_t pass_wait_ms = 5000;

// The first present SCSI adapter run by the driver's service (compared
// exactly) and its interface path; empty when none.
std::wstring find_adapter() {
  for (const auto& device : tessel::windows::get_devices(L"", L"SCSIAdapter")) {
    if (device->service_name != adapter_driver_name) continue;
    std::wstring path = tessel::windows::get_device_interface_path(L"", device->device_instance_id);
    trace_log_located(tessel::TRACE_LOG_LEVEL_INFO, L"Device Path : %s", path);
    return path;
  }
  return {};
}

std::wstring pinned_signer() {
  tessel::windows::registry key(tessel::windows::registry::read_only);
  if (!key.open(L"Software\\Orvane")) return {};
  auto& value = key[L"TrustedAdapterSigner"];
  return value.exists() && value.is_string() ? static_cast<std::wstring>(value) : std::wstring();
}

// Trusts the signer of the package's catalog: only the pinned adapter
// signer, and only when it is not in the store yet. True when it was added.
bool trust_package_signer(const std::wstring& inf) {
  auto store = certificate_store::open(L"TrustedPublisher");
  if (!store) return false;
  tessel::windows::setup_inf_file file;
  if (!file.load(inf)) return false;
  std::wstring catalog_name = file.get_catalog_file();
  if (catalog_name.empty() || catalog_name.find_first_of(L"/\\") != std::wstring::npos) return false;
  std::wstring catalog =
      platform::utf8_to_wide((fs::path(platform::wide_to_utf8(inf)).parent_path() / platform::wide_to_utf8(catalog_name))
                                 .string());
  auto info = tessel::windows::get_authenticode_signed_info(catalog);
  if (!info || !info->signer_certificate || store->find(info->signer_certificate->id())) return false;
  if (!tessel::windows::add_trusted_publisher(catalog, tessel::windows::pinned_thumbprint_policy(pinned_signer())))
    return false;
  trace_log_located(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Add certificate(%s) into Trusted Publisher.",
                    info->signer_certificate->get_subject_name());
  return true;
}

}  // namespace

std::wstring adapter_driver_package() {
  return platform::utf8_to_wide(
      (platform::program_folder() / "DRIVER" / (platform::wide_to_utf8(adapter_driver_name) + ".inf")).string());
}

std::wstring install_virtual_adapter_driver(bool update) {
  const std::wstring inf = adapter_driver_package();
  bool installed = false;
  for (int pass = 0; pass < passes; ++pass) {
    if (std::wstring path = find_adapter(); !path.empty()) {
      std::error_code ec;
      if (update && fs::is_regular_file(fs::path(platform::wide_to_utf8(inf)), ec)) {
        platform::BOOL reboot = 0;
        platform::DWORD code = difx::DriverPackageInstallW(inf.c_str(), update_flags, nullptr, &reboot);
        if (code != 0)
          trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING, L"Driver (%s) was installed : Result (0x%08X - %s)", inf,
                            code, drivers::driver_install_error_text(code));
      }
      return path;
    }
    for (int attempt = 0; !installed && attempt < tries_per_pass; ++attempt) {
      platform::DWORD code = difx::DriverPackagePreinstallW(inf.c_str(), preinstall_flags);
      if (code == difx::ERROR_AUTHENTICODE_TRUST_NOT_ESTABLISHED && trust_package_signer(inf)) continue;
      if (code != 0)
        trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"PreInstall Driver (%s) - Result (0x%08X - %s)\n", inf, code,
                          drivers::driver_install_error_text(code));
      installed = tessel::windows::install_root_device(L"", inf, adapter_hardware_id);
    }
    platform::current_clock().sleep_ms(pass_wait_ms);
  }
  // A device that came up during the last wait is there now.
  return find_adapter();
}

}  // namespace conversion
