#include "common/drivers/driver_install_errors.hpp"

namespace drivers {
namespace {

struct row {
  std::uint32_t code;
  const wchar_t* text;
};

constexpr row rows[] = {
    {2, L"The INF file that was specified by DriverPackageInfPath was not found."},
    {5, L"A caller of DriverPackageInstall must be a member of the Administrators group to install a driver "
        L"package."},
    {10, L"The current Microsoft Windows version does not support this operation. An old or incompatible version "
         L"of DIFxApp.dll or DIFxAppA.dll might be present in the system. For more information about these .dll "
         L"files, see How DIFxApp Works."},
    {14, L"Available system memory was insufficient to perform the operation."},
    {32, L"A component of the driver package in the DIFx driver store is locked by a thread or process. This error "
         L"can occur if a process or thread, other than the thread or process of the caller, is currently accessing "
         L"the same driver package as the caller."},
    {87, L"A supplied parameter is not valid."},
    {123, L"The specified INF file path is not valid."},
    {206, L"The INF file path, in characters, that was specified by DriverPackageInfPath is greater than the maximum "
          L"supported path length. For more information about path length, see Specifying a Driver Package INF "
          L"File Path."},
    {259, L"The specified driver package was not installed for matching devices because the driver packages "
          L"already installed for the matching devices are a better match for the devices than the specified "
          L"driver package."},
    {1460, L"This operation returned because the timeout period expired."},
    {1603, L"The installation failed."},
    {1630, L"The driver package type is not supported."},
    {1920, L"DriverPackageInstall could not preinstall the driver package because the specified INF file is in the "
           L"system INF file directory."},
    {0x80092003, L"The catalog file for the specified driver package was not found; or possibly, some other error "
                 L"occurred when DriverPackageInstall tried to verify the driver package signature."},
    {0x800B0100, L"The driver package is not signed."},
    {0x800B0101, L"The signing certificate is expired."},
    {0x800B0109, L"The catalog file has an Authenticode signature whose certificate chain terminates in a root "
                 L"certificate that is not trusted."},
    {0x800B0110, L"The certificate for the driver package is not valid for the requested usage. If the driver "
                 L"package does not have a valid WHQL signature, DriverPackageInstall returns this error if, in "
                 L"response to a driver signing dialog box, the user chose not to install a driver package, or if "
                 L"the caller specified the DRIVER_PACKAGE_SILENT flag."},
    {0xE000020B, L"The driver package was not installed on any device because there are no matching devices in the "
                 L"device tree."},
    {0xE000022F, L"The catalog file for the specified driver package was not found."},
    {0xE0000235, L"The 32-bit version DIFxAPI does not work on Win64 systems. A 64-bit version of DIFxAPI is "
                 L"required."},
    {0xE0000242, L"The publisher of an Authenticode(tm) signed catalog has not yet been established as trusted."},
    {0xE0000243, L"The publisher of an Authenticode(tm) signed catalog was not established as trusted."},
    {0xE0000244, L"The signing certificate is not valid for the current Windows version or it is expired."},
    {0xE0000301, L"The driver package does not specify a hardware identifier or compatible identifier that is "
                 L"supported by the current platform."},
    {0xE0000304, L"The catalog file for the specified driver package is not valid or was not found."},
};

}  // namespace

std::wstring driver_install_error_text(std::uint32_t code) {
  for (const auto& r : rows)
    if (r.code == code) return r.text;
  return {};
}

}  // namespace drivers
