// The driver package installer of this machine: preinstall (into the driver
// store), install (onto the present devices the package matches) and
// uninstall of a driver package given by its INF file.
//
// A package is the INF and the other files of its folder. Preinstalling
// copies them into <system folder>/DriverStore/FileRepository/<inf name>_<16
// hex digits of the INF's SHA-1>, lower case, and publishes the INF as the
// next free <Windows folder>/inf/oemN.inf (a package already in the store
// keeps its folder and its published name).
//
// The signature verdict: an INF that the machine's INF signature table lists
// with a verdict of its own has that verdict (0: signed by a publisher the
// machine trusts). Otherwise the catalog decides, the file that the INF's
// [Version] CatalogFile names in the INF's folder: none, or no PKCS #7
// signature with a signer, is TRUST_E_NOSIGNATURE; a signature that does not
// verify is CRYPT_E_FILE_ERROR; a good signature whose signer certificate is
// not in the machine's "TrustedPublisher" store is
// ERROR_AUTHENTICODE_TRUST_NOT_ESTABLISHED; else the package is trusted.
//
// Installing matches the hardware and compatible ids of present device
// nodes against the ids of the INF's models ([Manufacturer] and its model
// sections, plain and NTamd64-decorated); each matching node gets the driver
// through the driver-update module, which also gives it the service of its
// install section's AddService and, for a SCSIAdapter node, its storage-port
// interface. That module, installing silently, refuses a signed package
// whose verdict is not 0 (an untrusted publisher, a broken signature) and
// takes an unsigned one, whose prompt it answers.
#pragma once
#include <string>

#include "platform/types.hpp"

namespace platform::difx {

constexpr DWORD DRIVER_PACKAGE_REPAIR = 0x1;
constexpr DWORD DRIVER_PACKAGE_SILENT = 0x2;
constexpr DWORD DRIVER_PACKAGE_FORCE = 0x4;
constexpr DWORD DRIVER_PACKAGE_ONLY_IF_DEVICE_PRESENT = 0x8;
constexpr DWORD DRIVER_PACKAGE_LEGACY_MODE = 0x10;
constexpr DWORD DRIVER_PACKAGE_DELETE_FILES = 0x20;

constexpr DWORD ERROR_NO_SUCH_DEVINST = 0xE000020B;
constexpr DWORD ERROR_AUTHENTICODE_TRUST_NOT_ESTABLISHED = 0xE0000242;
constexpr DWORD ERROR_DRIVER_PACKAGE_NOT_IN_STORE = 0xE0000302;
constexpr DWORD TRUST_E_NOSIGNATURE = 0x800B0100;
constexpr DWORD CRYPT_E_FILE_ERROR = 0x80092003;

// The installer's information record, not used by this machine's callers.
struct INSTALLERINFO_W;

// Each call answers 0 or an error: 87 for a null path, 123 for a path that
// is not absolute, 206 for one of MAX_PATH characters or more, 2 for a
// missing file, ERROR_INVALID_CLASS for an INF without its class, then the
// signature verdict.
DWORD DriverPackagePreinstallW(const wchar_t* inf_path, DWORD flags);
// Preinstalls, then installs onto the matching present devices. With
// DRIVER_PACKAGE_ONLY_IF_DEVICE_PRESENT and no matching present device:
// ERROR_NO_SUCH_DEVINST, the package left in the store. *reboot (when not
// null) tells whether a changed device asks for a restart.
DWORD DriverPackageInstallW(const wchar_t* inf_path, DWORD flags, const INSTALLERINFO_W* installer, BOOL* reboot);
// The INF is a store copy or a package equal to one (same INF bytes).
// Removes the store folder and the published INF and takes the driver and
// service from the devices that the package's service runs.
// ERROR_DRIVER_PACKAGE_NOT_IN_STORE when the store holds no such package.
DWORD DriverPackageUninstallW(const wchar_t* inf_path, DWORD flags, const INSTALLERINFO_W* installer, BOOL* reboot);

// SetupCopyOEMInfW: the package preinstalled (store and oemN.inf, with the
// signature verdict as above) and registered in the driver database:
// SYSTEM\DriverDatabase\DriverInfFiles\<oemN.inf> value "Active" naming the
// package key SYSTEM\DriverDatabase\DriverPackages\<store folder name>,
// whose default value is the published name. FALSE with the last error.
BOOL SetupCopyOEMInfW(const wchar_t* source, const wchar_t* media_root, DWORD media_type, DWORD copy_style);

// The signature verdict of a package (above); 0 when trusted.
DWORD package_signature_verdict(const std::wstring& inf_path);

// The service that the INF's model for the id adds (AddService of its
// install section); empty when no model names the id or none adds one.
std::wstring inf_service_for_id(const std::wstring& inf_path, const std::wstring& id);
// What the AddService line of the INF's model for the id asks for: the
// service's name and, from its service install section, ServiceType,
// StartType and ServiceBinary ("%12%\name.sys"); an empty name when no
// model names the id or none adds a service.
struct service_install {
  std::wstring name;
  DWORD type = 1;   // SERVICE_KERNEL_DRIVER
  DWORD start = 3;  // SERVICE_DEMAND_START
  std::wstring binary;
};
service_install service_install_for_id(const std::wstring& inf_path, const std::wstring& id);
// Loading a device's driver: the service binary copied from the package's
// folder into its place (%12% the drivers folder, %11% the system folder,
// %10% the Windows folder), the service registered with the service
// manager (its program that copy) unless it is there, and started; here
// the binary is the program that serves the device. 0 once it runs
// (already running included); ERROR_FILE_NOT_FOUND when the package has no
// such file, ERROR_NOT_SUPPORTED when it is no program of this machine (no
// execute bit: a driver file of Windows, nothing copied or started),
// ERROR_INVALID_PARAMETER for a binary path of another form, else the
// service manager's error.
DWORD start_package_service(const std::wstring& inf_path, const service_install& service);
// Stops the service once no present device names it (the driver unloaded
// with its last device).
void stop_unused_service(const std::wstring& service);
// The storage-port interface path of a device instance.
std::wstring storage_port_interface_of(const std::wstring& instance_id);

}  // namespace platform::difx
