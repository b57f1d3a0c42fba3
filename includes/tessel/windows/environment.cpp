/*
 * Answers questions about the machine by turning platform calls into wide strings, flags and one
 * record. operating_system gathers the reported facts first and then builds a display name from
 * them, a step that may also correct the version fields, so the version tests work on the
 * corrected numbers. The machine identity and the Windows PE check go through replaceable hooks
 * that share one mutex, held while a hook is fetched or replaced but not while it runs. The
 * identity query catches its failures and logs how far it got.
 */
#include "tessel/windows/environment.hpp"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "platform/errors.hpp"
#include "platform/host_path.hpp"
#include "platform/process/program_path.hpp"
#include "platform/process_env.hpp"
#include "platform/registry/registry_api.hpp"
#include "platform/utf.hpp"
#include "tessel/common/digest.hpp"
#include "tessel/common/exception.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/guid.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/file_version_info.hpp"
#include "tessel/windows/wmi.hpp"

namespace tessel::windows {

namespace {

// WMI's Win32_ComputerSystemProduct of this machine. Each property is read
// on a connection of its own, as the record is asked for once per query.
class wmi_identity final : public machine_identity_source {
 public:
  std::wstring identifying_number() override { return read(L"IdentifyingNumber"); }
  std::wstring uuid() override { return read(L"UUID"); }

 private:
  // Locals are destroyed in reverse order, so com must stay declared first: it then outlives the
  // WMI objects that depend on it.
  static std::wstring read(const wchar_t* property) {
    com_init com;
    wmi_services services;
    services.connect(L"CIMV2", L".", L"", L"");
    wmi_object product = services.query_wmi_object(L"Win32_ComputerSystemProduct");
    return static_cast<std::wstring>(product[property]);
  }
};

// Guards both hooks below; an empty hook selects the built-in behaviour.
std::mutex hooks_lock;
std::shared_ptr<machine_identity_source> identity_source;
std::function<long()> winpe_probe;

// The caller gets shared ownership, so a source replaced by another thread in the meantime lives
// until the caller has finished with it.
std::shared_ptr<machine_identity_source> current_identity_source() {
  std::lock_guard g(hooks_lock);
  if (identity_source) return identity_source;
  return std::make_shared<wmi_identity>();
}

// Only the status matters to the caller, so a key that did open is closed again at once.
long open_winpe_key() {
  platform::HKEY key = nullptr;
  long status = platform::RegOpenKeyExW(platform::HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows NT\\CurrentVersion\\WinPE",
                                        0, platform::KEY_READ, &key);
  if (status == platform::ERROR_SUCCESS) platform::RegCloseKey(key);
  return status;
}

// Maps the number from GetProductInfo to the edition's words. A number not listed gives empty
// text, and the display name then carries no edition.
std::wstring edition(std::uint32_t product) {
  switch (product) {
    case 1: return L"Ultimate Edition";
    case 2: return L"Home Basic Edition";
    case 3: return L"Home Premium Edition";
    case 4:
    case 10: return L"Enterprise Edition";
    case 6: return L"Business Edition";
    case 7: return L"Standard Edition";
    case 8: return L"Datacenter Edition";
    case 9: return L"Small Business Server";
    case 11: return L"Starter Edition";
    case 12: return L"Datacenter Edition (core installation)";
    case 13: return L"Standard Edition (core installation)";
    case 14: return L"Enterprise Edition (core installation)";
    case 15: return L"Enterprise Edition for Itanium-based Systems";
    case 17: return L"Web Server Edition";
    case 18: return L"Cluster Server Edition";
    case 25: return L"Small Business Server Premium Edition";
    case 48: return L"Professional";
    default: return {};
  }
}

// These servers all report version 10.0, so only the build tells them apart. Each bound is the
// last build of its range: 17763 is above 17676 and within 20347, which gives 2019, while 20348
// already gives 2022.
std::wstring server_2016_to_2025(std::uint32_t build) {
  if (build <= 17676) return L"Windows Server 2016 ";
  if (build <= 20347) return L"Windows Server 2019 ";
  if (build <= 26099) return L"Windows Server 2022 ";
  return L"Windows Server 2025 ";
}

std::wstring path_text(const std::filesystem::path& p) { return platform::utf8_to_wide(p.string()); }

}  // namespace

// The order matters: GetVersionExW needs the size field set beforehand, GetProductInfo takes the
// version just read, and build_name reads all three records and so comes last.
operating_system::operating_system() : version{}, system{}, product(0) {
  version.dwOSVersionInfoSize = sizeof(platform::OSVERSIONINFOEXW);
  platform::GetVersionExW(version);
  platform::GetNativeSystemInfo(system);
  platform::DWORD p = 0;
  platform::GetProductInfo(version.dwMajorVersion, version.dwMinorVersion, 0, 0, &p);
  product = p;
  build_name();
}

// build_name is not run here, so the version is not corrected from this machine's kernel32.dll and
// the name stays as given.
operating_system::operating_system(const platform::OSVERSIONINFOEXW& v, const platform::SYSTEM_INFO& s,
                                   std::uint32_t p, std::wstring n)
    : version(v), system(s), product(p), name(std::move(n)) {}

void operating_system::assign(const operating_system& other) {
  version = other.version;
  system = other.system;
  product = other.product;
  name = other.name;
}

// Copies through the virtual assign, so a derived class that overrides assign also changes what
// assignment does.
operating_system& operating_system::operator=(const operating_system& other) {
  if (this != &other) assign(other);
  return *this;
}

// Picks the product words by version, then appends edition, service pack, build and bitness. It
// also writes to version, so it must run before anything relies on those fields. Systems outside
// the NT family, or with major version 4 or lower, keep an empty name.
void operating_system::build_name() {
  if (version.dwPlatformId != platform::VER_PLATFORM_WIN32_NT || version.dwMajorVersion <= 4) return;
  const bool workstation = version.wProductType == platform::VER_NT_WORKSTATION;
  const unsigned suite = version.wSuiteMask;
  const unsigned arch = system.wProcessorArchitecture;
  std::wstring n = L"Microsoft ";
  if (version.dwMajorVersion == 6) {
    if (version.dwMinorVersion == 0) {
      n += workstation ? L"Windows Vista " : L"Windows Server 2008 ";
    } else if (version.dwMinorVersion == 1) {
      n += workstation ? L"Windows 7 " : L"Windows Server 2008 R2 ";
    } else if (version.dwMinorVersion == 2) {
      // Windows 8 and later report 6.2 to programs without a compatibility
      // manifest; the kernel's own file version tells the truth.
      auto kernel = file_version_info::get_file_version_info(
          path_text(std::filesystem::path(platform::wide_to_utf8(get_system_folder())) / "kernel32.dll"));
      // Each half of the file version packs two 16-bit numbers: 0x000A0000 gives major 10 and
      // minor 0, and a low half of 0x55F00000 gives build 22000, which on a workstation is named
      // Windows 11. The fields themselves are overwritten, so the name's build number and the
      // later version tests follow the kernel.
      version.dwMajorVersion = kernel.file_version_ms >> 16;
      version.dwMinorVersion = kernel.file_version_ms & 0xFFFF;
      version.dwBuildNumber = kernel.file_version_ls >> 16;
      const auto major = version.dwMajorVersion, minor = version.dwMinorVersion, build = version.dwBuildNumber;
      if (major == 6 && minor == 2) n += workstation ? L"Windows 8 " : L"Windows Server 2012 ";
      else if (major == 6 && minor == 3) n += workstation ? L"Windows 8.1 " : L"Windows Server 2012 R2 ";
      else if (major == 10 && minor != 0) n += L"UNKNOWN ";
      else if (major == 10 && workstation) n += build >= 22000 ? L"Windows 11 " : L"Windows 10 ";
      else if (major == 10) n += server_2016_to_2025(build);
    }
    // Also reached when the kernel has just raised the major number to 10, because the enclosing
    // branch was chosen on the reported 6.
    n += edition(product);
  } else if (version.dwMajorVersion == 5 && version.dwMinorVersion == 2) {
    if (platform::GetSystemMetrics(platform::SM_SERVERR2) != 0) n += L"Windows Server 2003 R2, ";
    else if (suite & 0x2000) n += L"Windows Storage Server 2003";
    else if (suite & 0x8000) n += L"Windows Home Server";
    else if (workstation && arch == platform::PROCESSOR_ARCHITECTURE_AMD64) n += L"Windows XP Professional x64 Edition";
    else n += L"Windows Server 2003, ";
    if (!workstation) {
      if (arch == platform::PROCESSOR_ARCHITECTURE_IA64) {
        // The suite bits are not exclusive and the first match wins: a mask of 0x82 is named
        // Datacenter, not Enterprise. Reordering these tests changes the names.
        if (suite & 0x80) n += L"Datacenter Edition for Itanium-based Systems";
        else if (suite & 0x2) n += L"Enterprise Edition for Itanium-based Systems";
      } else if (arch == platform::PROCESSOR_ARCHITECTURE_AMD64) {
        if (suite & 0x80) n += L"Datacenter x64 Edition";
        else if (suite & 0x2) n += L"Enterprise x64 Edition";
        else n += L"Standard x64 Edition";
      } else {
        if (suite & 0x4000) n += L"Compute Cluster Edition";
        else if (suite & 0x80) n += L"Datacenter Edition";
        else if (suite & 0x2) n += L"Enterprise Edition";
        else if (suite & 0x400) n += L"Web Edition";
        else n += L"Standard Edition";
      }
    }
  } else if (version.dwMajorVersion == 5 && version.dwMinorVersion == 1) {
    n += L"Windows XP ";
    n += (suite & 0x200) ? L"Home Edition" : L"Professional";
  } else if (version.dwMajorVersion == 5 && version.dwMinorVersion == 0) {
    n += L"Windows 2000 ";
    if (workstation) n += L"Professional";
    else if (suite & 0x80) n += L"Datacenter Server";
    else if (suite & 0x2) n += L"Advanced Server";
    else n += L"Server";
  }
  // The bound of 128 units ends the scan even if the service pack text has no terminator.
  std::size_t sp_length = 0;
  while (sp_length < 128 && version.szCSDVersion[sp_length] != 0) ++sp_length;
  if (sp_length > 0) n += L" " + platform::utf16_to_wide(std::u16string_view(version.szCSDVersion, sp_length));
  name = wformat(L"%s (build %d)", n, version.dwBuildNumber);
  if (version.dwMajorVersion > 5) {
    if (arch == platform::PROCESSOR_ARCHITECTURE_AMD64) name += L", 64-bit";
    else if (arch == platform::PROCESSOR_ARCHITECTURE_INTEL) name += L", 32-bit";
  }
}

bool operating_system::is_windows_2000() const {
  return version.dwPlatformId == 2 && version.dwMajorVersion == 5 && version.dwMinorVersion == 0;
}

// Version 5.2 is shared with XP x64 and Server 2003 R2; the product type rules out the first and
// the system metric the second.
bool operating_system::is_server_2003() const {
  return version.dwPlatformId == 2 && version.dwMajorVersion == 5 && version.dwMinorVersion == 2 &&
         version.wProductType != platform::VER_NT_WORKSTATION && platform::GetSystemMetrics(platform::SM_SERVERR2) == 0;
}

bool operating_system::is_vista_or_later() const { return version.dwMajorVersion >= 6; }

// The minor number counts only when the major is 6: 10.0 passes on its major alone, while 6.1 does
// not pass.
bool operating_system::is_win8_or_later() const {
  return version.dwPlatformId == 2 &&
         (version.dwMajorVersion > 6 || (version.dwMajorVersion == 6 && version.dwMinorVersion >= 2));
}

bool operating_system::is_x86() const { return system.wProcessorArchitecture == platform::PROCESSOR_ARCHITECTURE_INTEL; }

std::wstring operating_system::get_architecture() const {
  switch (system.wProcessorArchitecture) {
    case platform::PROCESSOR_ARCHITECTURE_INTEL: return L"x86";
    case platform::PROCESSOR_ARCHITECTURE_IA64: return L"ia64";
    case platform::PROCESSOR_ARCHITECTURE_AMD64: return L"amd64";
    default: return {};
  }
}

// The first component that differs decides, so 10.0 against a wanted 6.3 is true without looking
// at the minor number. The service pack counts only when both numbers are equal. A version that
// cannot be determined, such as when the constructor throws over kernel32.dll, counts as not
// reached.
bool is_windows_version_or_greater(std::uint32_t major, std::uint32_t minor, std::uint32_t service_pack_major) {
  try {
    operating_system os;
    const auto& v = os.version;
    if (v.dwMajorVersion != major) return v.dwMajorVersion > major;
    if (v.dwMinorVersion != minor) return v.dwMinorVersion > minor;
    return v.wServicePackMajor >= service_pack_major;
  } catch (...) {
    return false;
  }
}

namespace {

// The line that says why the product record gave no identity: what was read
// of it and what it held. A record that holds neither property is what a
// machine whose firmware names no product gives (a virtual machine without
// firmware tables, say): that is said at a lower level.
void report_no_machine_uuid(const std::optional<std::wstring>& serial, const std::optional<std::wstring>& uuid,
                            const std::wstring& failure) {
  // The serial number is the first property read, so its absence means the record yielded nothing
  // before the failure.
  if (!serial) {
    trace_log_located(TRACE_LOG_LEVEL_WARNING,
                      L"Cannot get computer system product uuid: Win32_ComputerSystemProduct cannot be read (%s)",
                      failure);
    return;
  }
  if (serial->empty() && (!uuid || uuid->empty())) {
    trace_log_located(TRACE_LOG_LEVEL_NOTICE,
                      L"Cannot get computer system product uuid: Win32_ComputerSystemProduct holds no "
                      L"IdentifyingNumber and no UUID, as on a machine whose firmware names no product (a virtual "
                      L"machine without firmware tables, say)%s%s",
                      uuid ? L"" : L": ", uuid ? L"" : failure);
    return;
  }
  if (!uuid) {
    trace_log_located(TRACE_LOG_LEVEL_WARNING,
                      L"Cannot get computer system product uuid: Win32_ComputerSystemProduct holds IdentifyingNumber "
                      L"\"%s\", and its UUID cannot be read (%s)",
                      *serial, failure);
    return;
  }
  trace_log_located(TRACE_LOG_LEVEL_WARNING,
                    L"Cannot get computer system product uuid: Win32_ComputerSystemProduct holds IdentifyingNumber "
                    L"\"%s\" and UUID \"%s\", which give no GUID",
                    *serial, *uuid);
}

}  // namespace

// Tries three origins in turn: a UUID spelled out in a VMware serial number, the UUID property,
// and a digest of the serial number. The optionals live outside the try block so that the handler
// can report which properties had been read when the exception came.
std::wstring get_machine_uuid() {
  std::optional<std::wstring> serial_read, uuid_read;
  try {
    auto source = current_identity_source();
    serial_read = source->identifying_number();
    const std::wstring& serial = *serial_read;
    std::wstring candidate;
    std::vector<std::wstring> parts;
    if (serial.rfind(L"VMware-", 0) == 0) parts = split(serial.substr(7), L" -", 0, false);
    if (parts.size() == 16) {
      // The parts are joined in groups of 4, 2, 2, 2 and 6; with two digits each, that is the
      // usual 8-4-4-4-12 layout of a GUID.
      candidate = wformat(L"%s%s%s%s-%s%s-%s%s-%s%s-%s%s%s%s%s%s", parts[0], parts[1], parts[2], parts[3], parts[4],
                          parts[5], parts[6], parts[7], parts[8], parts[9], parts[10], parts[11], parts[12], parts[13],
                          parts[14], parts[15]);
    } else {
      // Not a VMware serial number, or one that does not have the 16 parts
      // of a UUID: the record's UUID property.
      uuid_read = source->uuid();
      candidate = *uuid_read;
      // GUID text without braces has 36 characters. When the property has another length and the
      // serial number has at least 11 characters, the 32 hex digits of its MD5 are cut into
      // 8-4-4-4-12 instead. The same serial number thus gives the same identity each time;
      // changing the digest or the cuts would change the identity of such machines. With a shorter
      // serial number the property's text goes on to the parser as it is.
      if (candidate.size() != 36 && serial.size() > 10) {
        std::string digest = md5_hex(to_utf8(serial));
        candidate = from_utf8(digest.substr(0, 8) + "-" + digest.substr(8, 4) + "-" + digest.substr(12, 4) + "-" +
                              digest.substr(16, 4) + "-" + digest.substr(20));
      }
    }
    guid_ g = guid_from_string(candidate);
    // An all-zero GUID identifies no machine; it is no exception either, so nothing is logged for
    // it.
    if (g == guid_()) return {};
    return g.to_wstring();
  } catch (...) {
    report_no_machine_uuid(serial_read, uuid_read, get_diagnostic_message(std::current_exception()));
    return {};
  }
}

void set_machine_identity_source(std::shared_ptr<machine_identity_source> source) {
  std::lock_guard g(hooks_lock);
  identity_source = std::move(source);
}

// The probe is copied under the lock and called after its release, so a probe that itself calls
// set_winpe_key_probe does not deadlock on the non-recursive mutex.
long winpe_key_status() {
  std::function<long()> probe;
  {
    std::lock_guard g(hooks_lock);
    probe = winpe_probe;
  }
  return probe ? probe() : open_winpe_key();
}

// Only a key that is not there says "not Windows PE"; a key that is there
// but cannot be opened (access refused, a damaged hive) is Windows PE's.
bool is_winpe() { return winpe_key_status() != platform::ERROR_FILE_NOT_FOUND; }

void set_winpe_key_probe(std::function<long()> probe) {
  std::lock_guard g(hooks_lock);
  winpe_probe = std::move(probe);
}

std::wstring get_computer_name() {
  std::wstring name;
  // A NetBIOS computer name has at most 15 characters; a longer one is refused, not cut.
  if (!platform::get_computer_name(platform::ComputerNameNetBIOS, name) || name.size() >= 16) return {};
  return name;
}

std::wstring get_computer_name_ex(COMPUTER_NAME_FORMAT format) {
  std::wstring name;
  if (!platform::get_computer_name(format, name)) return {};
  return name;
}

// The primary domain query returns one name for both cases, and a SID is present only for a
// domain. This function and get_netbios_domain_name therefore never both return a name.
std::wstring get_workgroup_name() {
  auto info = platform::query_primary_domain();
  return info.has_sid ? std::wstring() : info.name;
}

std::wstring get_netbios_domain_name() {
  auto info = platform::query_primary_domain();
  return info.has_sid ? info.name : std::wstring();
}

bool is_domain_member() { return platform::query_primary_domain().has_sid; }

std::wstring get_domain_name() {
  if (!is_domain_member()) return {};
  std::wstring domain = get_netbios_domain_name();
  std::wstring full = get_computer_name_ex(platform::ComputerNameDnsFullyQualified);
  // The comparison below is case-sensitive, so both names are lowered first.
  to_lower(domain);
  to_lower(full);
  if (domain.empty()) return {};
  // The domain name must begin a label of the DNS domain (never the host
  // label) and end at a label's end: host "corpdb" in domain CORP does not
  // make "corpdb.corp.example.com" its DNS domain.
  for (std::size_t dot = full.find(L'.'); dot != std::wstring::npos; dot = full.find(L'.', dot + 1)) {
    std::size_t start = dot + 1, end = start + domain.size();
    // With "corp" and "corpdb.corp.example.com" the first dot is at 6, so start is 7 and end is
    // 11, where a dot follows: the result is "corp.example.com". Near the end of the text compare
    // sees only what is left, so a domain longer than that is unequal and full[end] is not read
    // past the end.
    if (full.compare(start, domain.size(), domain) == 0 && (end == full.size() || full[end] == L'.'))
      return full.substr(start);
  }
  return {};
}

bool is_local_system() { return platform::token_is_local_system(); }

bool is_user_admin() { return platform::token_is_local_system(); }

// The status is stored as the last error on success too, so a caller that looks there finds this
// call's result and not an older one.
bool enable_privilege(const std::wstring& privilege) {
  platform::DWORD status = platform::enable_thread_privilege(privilege);
  platform::SetLastError(status);
  return status == platform::ERROR_SUCCESS;
}

std::wstring get_cpu_name() { return from_utf8(platform::cpu_brand_string()); }

std::wstring get_error_message(std::uint32_t error) {
  std::wstring text = platform::error_text(error);
  // The platform's placeholder for an unknown code is recognised by its exact wording, so this
  // format must stay equal to the one error_text uses.
  if (text == wformat(L"Unknown error %u", error)) return {};
  std::erase_if(text, [](wchar_t c) { return c == L'\r' || c == L'\n'; });
  return text;
}

std::wstring get_temp_folder() {
  std::error_code ec;
  std::string temp = std::filesystem::temp_directory_path(ec).string();
  if (ec || temp.empty()) return {};
  // parent_path then strips just this slash: "/tmp" and "/tmp/" both give "/tmp". Without it,
  // "/tmp" would lose its last component.
  if (temp.back() != '/') temp += '/';
  return path_text(std::filesystem::path(temp).parent_path());
}

std::wstring get_system_folder() { return path_text(platform::system_folder()); }

std::wstring get_system_tool(const std::wstring& name) {
  return platform::wide_name(platform::process::system_tool_path(name));
}

std::wstring get_windows_folder() { return path_text(platform::windows_folder()); }

std::wstring get_module_path() { return path_text(platform::program_path()); }

std::wstring get_module_folder() { return path_text(platform::program_folder()); }

// A variable's name cannot contain an equals sign, so such names are turned away before the
// lookup. The value is converted to a string of its own at once, since getenv's pointer may not
// survive a later change of the environment. Unset and empty variables look the same to the
// caller.
std::wstring get_environment_variable(const std::wstring& name) {
  if (name.empty() || name.find(L'=') != std::wstring::npos) return {};
  const char* value = std::getenv(platform::wide_to_utf8(name).c_str());
  return value ? from_utf8(value) : std::wstring();
}

}  // namespace tessel::windows
