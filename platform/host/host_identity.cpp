#include "platform/host/host_identity.hpp"
#include "platform/host/impersonation.hpp"

#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <set>

#include "platform/errors.hpp"
#include "platform/host/host_profile.hpp"
#include "platform/utf.hpp"

namespace platform {

namespace {

// Privileges Windows knows by name.
const std::set<std::wstring>& known_privileges() {
  static const std::set<std::wstring> names{
      L"SeAssignPrimaryTokenPrivilege", L"SeAuditPrivilege", L"SeBackupPrivilege", L"SeChangeNotifyPrivilege",
      L"SeCreateGlobalPrivilege", L"SeCreatePagefilePrivilege", L"SeCreatePermanentPrivilege",
      L"SeCreateSymbolicLinkPrivilege", L"SeCreateTokenPrivilege", L"SeDebugPrivilege",
      L"SeEnableDelegationPrivilege", L"SeImpersonatePrivilege", L"SeIncreaseBasePriorityPrivilege",
      L"SeIncreaseQuotaPrivilege", L"SeIncreaseWorkingSetPrivilege", L"SeLoadDriverPrivilege",
      L"SeLockMemoryPrivilege", L"SeMachineAccountPrivilege", L"SeManageVolumePrivilege",
      L"SeProfileSingleProcessPrivilege", L"SeRelabelPrivilege", L"SeRemoteShutdownPrivilege",
      L"SeRestorePrivilege", L"SeSecurityPrivilege", L"SeShutdownPrivilege", L"SeSyncAgentPrivilege",
      L"SeSystemEnvironmentPrivilege", L"SeSystemProfilePrivilege", L"SeSystemtimePrivilege",
      L"SeTakeOwnershipPrivilege", L"SeTcbPrivilege", L"SeTimeZonePrivilege", L"SeTrustedCredManAccessPrivilege",
      L"SeUndockPrivilege", L"SeUnsolicitedInputPrivilege", L"SeDelegateSessionUserImpersonatePrivilege"};
  return names;
}

// Privilege names compare without regard to case, as LookupPrivilegeValueW does.
std::wstring canonical(const std::wstring& name) {
  for (const auto& known : known_privileges()) {
    if (known.size() == name.size() &&
        std::equal(known.begin(), known.end(), name.begin(),
                   [](wchar_t a, wchar_t b) { return std::towlower(a) == std::towlower(b); }))
      return known;
  }
  return {};
}

bool holds(const std::wstring& privilege) {
  host_profile p = load_host_profile();
  if (p.privileges) {
    for (const auto& held : *p.privileges)
      if (canonical(held) == privilege) return true;
    return false;
  }
  if (::geteuid() == 0) return true;
  static const std::set<std::wstring> standard_user{L"SeChangeNotifyPrivilege", L"SeShutdownPrivilege",
                                                   L"SeUndockPrivilege", L"SeIncreaseWorkingSetPrivilege",
                                                   L"SeTimeZonePrivilege"};
  return standard_user.count(privilege) != 0;
}

thread_local std::set<std::wstring> enabled_privileges;

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace

bool get_computer_name(COMPUTER_NAME_FORMAT format, std::wstring& name) {
  host_profile p = load_host_profile();
  std::wstring full = p.computer_name.empty() ? utf8_to_wide(host_name()) : p.computer_name;
  std::wstring label = full.substr(0, full.find(L'.'));
  std::wstring domain = p.dns_domain;
  if (domain.empty() && full.find(L'.') != std::wstring::npos) domain = full.substr(full.find(L'.') + 1);
  switch (format) {
    case ComputerNameNetBIOS:
    case ComputerNamePhysicalNetBIOS:
      name = label.substr(0, 15);
      for (auto& c : name) c = static_cast<wchar_t>(std::towupper(c));
      break;
    case ComputerNameDnsHostname:
    case ComputerNamePhysicalDnsHostname: name = label; break;
    case ComputerNameDnsDomain:
    case ComputerNamePhysicalDnsDomain: name = domain; break;
    case ComputerNameDnsFullyQualified:
    case ComputerNamePhysicalDnsFullyQualified: name = domain.empty() ? label : label + L"." + domain; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return false;
  }
  if (label.empty()) {
    SetLastError(ERROR_GEN_FAILURE);
    return false;
  }
  return true;
}

primary_domain_info query_primary_domain() {
  host_profile p = load_host_profile();
  if (!p.domain.empty()) return {p.domain, true};
  return {p.workgroup, false};
}

bool token_is_local_system() {
  if (!impersonated_account().empty()) return false;
  const char* override_account = std::getenv("VELMOR_LOCAL_SYSTEM");
  if (override_account && std::strcmp(override_account, "0") == 0) return false;
  return ::geteuid() == 0 || (override_account && std::strcmp(override_account, "1") == 0);
}

DWORD enable_thread_privilege(const std::wstring& name) {
  std::wstring privilege = canonical(name);
  if (privilege.empty()) return ERROR_NO_SUCH_PRIVILEGE;
  if (!holds(privilege)) return ERROR_NOT_ALL_ASSIGNED;
  enabled_privileges.insert(privilege);
  return ERROR_SUCCESS;
}

bool thread_privilege_enabled(const std::wstring& name) {
  std::wstring privilege = canonical(name);
  return !privilege.empty() && enabled_privileges.count(privilege) != 0;
}

std::string cpu_brand_string() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned int regs[12] = {};
  unsigned int top = __get_cpuid_max(0x80000000u, nullptr);
  if (top >= 0x80000004u) {
    for (unsigned int leaf = 0; leaf < 3; ++leaf)
      __get_cpuid(0x80000002u + leaf, &regs[4 * leaf], &regs[4 * leaf + 1], &regs[4 * leaf + 2], &regs[4 * leaf + 3]);
    char text[49] = {};
    std::memcpy(text, regs, 48);
    return text;
  }
#endif
  std::ifstream f("/proc/cpuinfo");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("model name", 0) == 0) {
      auto start = line.find_first_not_of(" \t", line.find(':') + 1);
      return start == std::string::npos ? std::string() : line.substr(start);
    }
  }
  return {};
}

bool read_dmi_field(const std::string& field, std::string& value) {
  if (field.find('/') != std::string::npos) return false;
  std::ifstream f("/sys/class/dmi/id/" + field);
  if (!f || !std::getline(f, value)) return false;
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
  return true;
}

}  // namespace platform
