// The running Windows as the rest of the system sees it: version, build,
// product type, edition, architecture, R2 flag, workgroup or domain. These
// facts come from the machine profile, a text file under the machine root
// ("host/windows.profile", lines of name=value, '#' starts a comment);
// without one the machine is a current 64-bit Windows Server (see
// host_profile's defaults). The Windows and system folders of the machine
// live under the machine root as well; the system folder holds a
// kernel32.dll whose version resource carries the profile's kernel version.
#pragma once
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.hpp"

namespace platform {

struct OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};
static_assert(sizeof(OSVERSIONINFOEXW) == 284);

struct SYSTEM_INFO {
  WORD wProcessorArchitecture;
  WORD wReserved;
  DWORD dwPageSize;
  std::uint64_t lpMinimumApplicationAddress;
  std::uint64_t lpMaximumApplicationAddress;
  std::uint64_t dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};
static_assert(sizeof(SYSTEM_INFO) == 48);

constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
constexpr BYTE VER_NT_WORKSTATION = 1;
constexpr BYTE VER_NT_DOMAIN_CONTROLLER = 2;
constexpr BYTE VER_NT_SERVER = 3;
constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
constexpr WORD PROCESSOR_ARCHITECTURE_IA64 = 6;
constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
constexpr int SM_SERVERR2 = 89;
constexpr int SM_CLEANBOOT = 67;

struct host_profile {
  // What GetVersionExW reports (a program without a compatibility manifest
  // sees 6.2 build 9200 on Windows 8 and later).
  DWORD major = 6;
  DWORD minor = 2;
  DWORD build = 9200;
  DWORD platform_id = VER_PLATFORM_WIN32_NT;
  std::wstring service_pack;
  WORD service_pack_major = 0;
  WORD service_pack_minor = 0;
  WORD suite_mask = 0x0110;  // terminal services, single-user terminal services
  BYTE product_type = VER_NT_SERVER;
  WORD architecture = PROCESSOR_ARCHITECTURE_AMD64;
  DWORD product = 7;  // GetProductInfo: standard server; 0 when not available
  bool server_r2 = false;
  // How the machine started (GetSystemMetrics(SM_CLEANBOOT)): 0 normal,
  // 1 safe mode, 2 safe mode with networking.
  DWORD clean_boot = 0;
  // File version of the system folder's kernel32.dll: Windows Server 2022.
  std::array<WORD, 4> kernel32_version{10, 0, 20348, 1};
  // The NetBIOS and DNS host name; empty: the real host name.
  std::wstring computer_name;
  // Workgroup of a machine outside a domain.
  std::wstring workgroup = L"WORKGROUP";
  // NetBIOS name of the domain; a machine with one is a domain member.
  std::wstring domain;
  // Primary DNS suffix; empty: what follows the first dot of the host name.
  std::wstring dns_domain;
  // The maker of the machine (Win32_ComputerSystem.Manufacturer); empty:
  // the firmware's DMI vendor where the host has one.
  std::wstring manufacturer;
  // The model (Win32_ComputerSystem.Model) and the firmware's version
  // (Win32_BIOS.SMBIOSBIOSVersion); empty: the DMI product name and BIOS
  // version where the host has them.
  std::wstring model;
  std::wstring bios_version;
  // The machine starts through UEFI firmware; unset: when the host shows
  // /sys/firmware/efi.
  std::optional<bool> uefi;
  // The memory banks of the machine in bytes (Win32_PhysicalMemory, one
  // bank each; a bank of 0 reports no capacity) and its total memory
  // (Win32_ComputerSystem.TotalPhysicalMemory); unset: this host's memory.
  std::optional<std::vector<std::uint64_t>> memory_banks;
  std::optional<std::uint64_t> total_physical_memory;
  // Privileges the account holds; unset: all of them for the effective user
  // root, the usual few of a standard user otherwise.
  std::optional<std::vector<std::wstring>> privileges;
};

// The file that holds the machine profile.
std::filesystem::path host_profile_path();
// The machine profile (the defaults when there is none; unknown names and
// malformed lines are ignored).
host_profile load_host_profile();
// Writes the profile and the system folder's kernel32.dll that goes with it.
bool save_host_profile(const host_profile& profile);
// Removes the profile and the system files made for it (back to the defaults).
void reset_host_profile();

// The Windows folder and the system folder (GetWindowsDirectoryW,
// GetSystemDirectoryW), created on demand; the system folder receives a
// kernel32.dll for the profile when it has none.
std::filesystem::path windows_folder();
std::filesystem::path system_folder();

// The version calls of kernel32 over the profile.
BOOL GetVersionExW(OSVERSIONINFOEXW& info);  // dwOSVersionInfoSize must be 284
void GetNativeSystemInfo(SYSTEM_INFO& info);
void GetSystemInfo(SYSTEM_INFO& info);
BOOL GetProductInfo(DWORD major, DWORD minor, DWORD sp_major, DWORD sp_minor, DWORD* product);
int GetSystemMetrics(int index);

// A firmware variable (name, namespace GUID text): on a legacy BIOS every
// call fails with ERROR_INVALID_FUNCTION; on UEFI firmware no variable is
// kept here, so the call fails with ERROR_ENVVAR_NOT_FOUND (203). Returns
// the bytes copied (0 on failure).
DWORD GetFirmwareEnvironmentVariableA(const char* name, const char* guid, void* buffer, DWORD size);

}  // namespace platform
