// What the programs ask about the machine they run on: which Windows it is,
// the machine's identity, Windows PE, names, workgroup or domain, the
// caller's account and privileges, the processor, error texts, the standard
// folders and environment variables. A query that fails yields an empty
// string or false. The file, folder and restart functions that build on
// these are in files.hpp, included here.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "platform/host/host_identity.hpp"
#include "platform/host/host_profile.hpp"

namespace tessel::windows {

using platform::COMPUTER_NAME_FORMAT;

// The running Windows' version, architecture, product type and display name.
struct operating_system {
  platform::OSVERSIONINFOEXW version;
  platform::SYSTEM_INFO system;
  std::uint32_t product;
  std::wstring name;

  // The running machine. For version 6.2 the version of the system folder's
  // kernel32.dll replaces the reported one; when it cannot be read, its
  // file_version_info_exception leaves the constructor.
  operating_system();
  // The facts of another system, taken as they are (the records zeroed
  // except for what is given).
  operating_system(const platform::OSVERSIONINFOEXW& version, const platform::SYSTEM_INFO& system,
                   std::uint32_t product, std::wstring name);
  operating_system(const operating_system& other) = default;

  virtual void assign(const operating_system& other);
  virtual operating_system& operator=(const operating_system& other);

  bool is_windows_2000() const;
  bool is_server_2003() const;
  bool is_vista_or_later() const;
  bool is_win8_or_later() const;
  bool is_x86() const;
  // "x86", "ia64", "amd64", or empty for another architecture.
  std::wstring get_architecture() const;

 private:
  void build_name();
};

// The running Windows is at least the version (major, minor, service pack).
bool is_windows_version_or_greater(std::uint32_t major, std::uint32_t minor, std::uint32_t service_pack_major);

// The machine's identity as lower-case GUID text; empty when it cannot be
// read (after the warning "Cannot get computer system product uuid") or is
// all zero.
std::wstring get_machine_uuid();

// The computer-system product record the machine identity comes from (WMI's
// Win32_ComputerSystemProduct). Each property raises when it cannot be read.
class machine_identity_source {
 public:
  virtual ~machine_identity_source() = default;
  virtual std::wstring identifying_number() = 0;  // "IdentifyingNumber"
  virtual std::wstring uuid() = 0;                // "UUID"
};
// Installs the source (null: WMI's record of this machine).
void set_machine_identity_source(std::shared_ptr<machine_identity_source> source);

// The program runs inside Windows PE: the key
// Software\Microsoft\Windows NT\CurrentVersion\WinPE of the local machine
// opens for reading, or fails to open with an error other than
// ERROR_FILE_NOT_FOUND.
bool is_winpe();
// The status of opening the Windows PE key for reading (ERROR_SUCCESS,
// ERROR_FILE_NOT_FOUND, or another error), through the probe when one is set.
long winpe_key_status();
// Replaces the opening of that key (its Win32 status); empty: the registry.
void set_winpe_key_probe(std::function<long()> probe);

std::wstring get_computer_name();
std::wstring get_computer_name_ex(COMPUTER_NAME_FORMAT format);
std::wstring get_workgroup_name();
std::wstring get_netbios_domain_name();
bool is_domain_member();
// The DNS domain of a domain member, lower case: the fully qualified name
// from the label where the NetBIOS domain name starts; empty when no label
// of the DNS domain starts with it.
std::wstring get_domain_name();
bool is_local_system();
// The caller's token is a member of the local Administrators group: the
// local system account is, a standard user's account is not.
bool is_user_admin();
bool enable_privilege(const std::wstring& privilege);
std::wstring get_cpu_name();
// The system's text for the error code without line breaks; empty when the
// system has none.
std::wstring get_error_message(std::uint32_t error);
std::wstring get_temp_folder();
std::wstring get_system_folder();
// A tool of the system folder by its Windows name ("wpeutil.exe"): the path
// of the file that a command line naming it starts (platform/process/
// program_path.hpp). Commands name their tools through this, never by
// joining the folder and a name by hand.
std::wstring get_system_tool(const std::wstring& name);
std::wstring get_windows_folder();
std::wstring get_module_path();
std::wstring get_module_folder();
std::wstring get_environment_variable(const std::wstring& name);

}  // namespace tessel::windows

#include "tessel/windows/files.hpp"
