// Who the machine and the caller are: computer names, the primary domain of
// the local security authority, the caller's account and privileges, the
// processor's brand string and the firmware's product record. Real host
// facts where Linux has them (host name, effective user, CPUID, DMI); the
// rest from the machine profile (host_profile.hpp).
#pragma once
#include <string>

#include "platform/types.hpp"

namespace platform {

enum COMPUTER_NAME_FORMAT : int {
  ComputerNameNetBIOS,
  ComputerNameDnsHostname,
  ComputerNameDnsDomain,
  ComputerNameDnsFullyQualified,
  ComputerNamePhysicalNetBIOS,
  ComputerNamePhysicalDnsHostname,
  ComputerNamePhysicalDnsDomain,
  ComputerNamePhysicalDnsFullyQualified,
  ComputerNameMax
};

// GetComputerNameExW: the NetBIOS name is the first label of the host name,
// upper case, at most 15 characters; the DNS host name is that label as it
// is; the DNS domain is the profile's, else what follows the first dot of
// the host name. Returns false with ERROR_INVALID_PARAMETER for an unknown
// format.
bool get_computer_name(COMPUTER_NAME_FORMAT format, std::wstring& name);

// LsaQueryInformationPolicy(PolicyPrimaryDomainInformation): the domain of a
// member (with a SID) or the workgroup (without one).
struct primary_domain_info {
  std::wstring name;
  bool has_sid = false;
};
primary_domain_info query_primary_domain();

// The caller runs as the local system account (S-1-5-18): the effective user
// is root, or the environment variable VELMOR_LOCAL_SYSTEM is "1" (so that
// a service can be run by an ordinary user for development), and the
// calling thread impersonates no other account. VELMOR_LOCAL_SYSTEM "0"
// plays a standard user's account, also for root; the task scheduler
// stand-in starts the tasks of the local system account with "1".
bool token_is_local_system();

// LookupPrivilegeValueW and AdjustTokenPrivileges on the calling thread's
// token: ERROR_SUCCESS when the privilege is now enabled,
// ERROR_NO_SUCH_PRIVILEGE for an unknown name, ERROR_NOT_ALL_ASSIGNED when
// the account does not hold it.
DWORD enable_thread_privilege(const std::wstring& name);
// Whether the calling thread enabled the privilege.
bool thread_privilege_enabled(const std::wstring& name);

// The processor brand string (CPUID 0x80000002-0x80000004, else the model
// name of /proc/cpuinfo), up to its first zero byte.
std::string cpu_brand_string();

// A field of the firmware's system product record (/sys/class/dmi/id, e.g.
// "product_serial", "product_uuid"); false when it cannot be read.
bool read_dmi_field(const std::string& field, std::string& value);

}  // namespace platform
