#include "platform/host/host_profile.hpp"
#include "platform/state_file.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/errors.hpp"
#include "platform/pe/pe_image.hpp"
#include "platform/pe/version_resource.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"

namespace platform {

namespace {

std::string trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  std::size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

bool parse_number(const std::string& text, unsigned long long max, unsigned long long& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v > max || text[0] == '-') return false;
  out = v;
  return true;
}

template <class T>
void set_number(const std::string& text, T& field) {
  unsigned long long v;
  if (parse_number(text, static_cast<T>(~T{0}), v)) field = static_cast<T>(v);
}

void set_bool(const std::string& text, bool& field) {
  if (text == "1" || text == "true" || text == "yes") field = true;
  else if (text == "0" || text == "false" || text == "no") field = false;
}

std::vector<std::wstring> split_list(const std::string& text) {
  std::vector<std::wstring> items;
  std::stringstream s(text);
  std::string item;
  while (std::getline(s, item, ','))
    if (auto t = trim(item); !t.empty()) items.push_back(utf8_to_wide(t));
  return items;
}

std::filesystem::path kernel32_path(const std::filesystem::path& system) { return system / "kernel32.dll"; }

bool write_replacing(const std::filesystem::path& path, const std::string& bytes) {
  return replace_file_contents(path, bytes);
}

bool write_kernel32(const std::filesystem::path& system, const host_profile& p) {
  version_resource r;
  const auto& v = p.kernel32_version;
  r.fixed.dwFileVersionMS = r.fixed.dwProductVersionMS = (DWORD{v[0]} << 16) | v[1];
  r.fixed.dwFileVersionLS = r.fixed.dwProductVersionLS = (DWORD{v[2]} << 16) | v[3];
  r.fixed.dwFileType = 2;  // a library
  r.translations = {{0x0409, 1200}};
  r.tables = {{L"040904B0", {{L"InternalName", L"kernel32"}, {L"OriginalFilename", L"kernel32.dll"}}}};
  WORD machine = p.architecture == PROCESSOR_ARCHITECTURE_AMD64  ? IMAGE_FILE_MACHINE_AMD64
                 : p.architecture == PROCESSOR_ARCHITECTURE_IA64 ? IMAGE_FILE_MACHINE_IA64
                                                                 : IMAGE_FILE_MACHINE_I386;
  auto image = build_pe_image(machine, RT_VERSION, build_version_block(r));
  return write_replacing(kernel32_path(system), std::string(image.begin(), image.end()));
}

std::filesystem::path system_folder_path() { return machine_root() / "Windows" / "System32"; }

}  // namespace

std::filesystem::path host_profile_path() { return machine_root() / "host" / "windows.profile"; }

host_profile load_host_profile() {
  host_profile p;
  std::ifstream f(host_profile_path());
  std::string line;
  while (std::getline(f, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    if (name == "major") set_number(value, p.major);
    else if (name == "minor") set_number(value, p.minor);
    else if (name == "build") set_number(value, p.build);
    else if (name == "platform_id") set_number(value, p.platform_id);
    else if (name == "service_pack") p.service_pack = utf8_to_wide(value);
    else if (name == "service_pack_major") set_number(value, p.service_pack_major);
    else if (name == "service_pack_minor") set_number(value, p.service_pack_minor);
    else if (name == "suite_mask") set_number(value, p.suite_mask);
    else if (name == "product_type") set_number(value, p.product_type);
    else if (name == "architecture") set_number(value, p.architecture);
    else if (name == "product") set_number(value, p.product);
    else if (name == "server_r2") set_bool(value, p.server_r2);
    else if (name == "clean_boot") set_number(value, p.clean_boot);
    else if (name == "kernel32_version") {
      std::array<WORD, 4> v{};
      std::stringstream s(value);
      std::string part;
      int i = 0;
      unsigned long long n;
      while (i < 4 && std::getline(s, part, '.') && parse_number(part, 0xFFFF, n)) v[i++] = static_cast<WORD>(n);
      if (i == 4 && s.eof()) p.kernel32_version = v;
    } else if (name == "computer_name") p.computer_name = utf8_to_wide(value);
    else if (name == "workgroup") p.workgroup = utf8_to_wide(value);
    else if (name == "domain") p.domain = utf8_to_wide(value);
    else if (name == "dns_domain") p.dns_domain = utf8_to_wide(value);
    else if (name == "manufacturer") p.manufacturer = utf8_to_wide(value);
    else if (name == "model") p.model = utf8_to_wide(value);
    else if (name == "bios_version") p.bios_version = utf8_to_wide(value);
    else if (name == "uefi") p.uefi = value == "1";
    else if (name == "privileges") p.privileges = split_list(value);
    else if (name == "memory_banks") {
      std::vector<std::uint64_t> banks;
      for (const auto& b : split_list(value)) {
        unsigned long long n;
        if (parse_number(wide_to_utf8(b), ~0ull, n)) banks.push_back(n);
      }
      p.memory_banks = banks;
    } else if (name == "total_physical_memory") {
      unsigned long long n;
      if (parse_number(value, ~0ull, n)) p.total_physical_memory = n;
    }
  }
  return p;
}

bool save_host_profile(const host_profile& p) {
  std::error_code ec;
  std::filesystem::create_directories(host_profile_path().parent_path(), ec);
  std::ostringstream s;
  const auto& v = p.kernel32_version;
  s << "# The running Windows of this machine root.\n"
    << "major=" << p.major << "\nminor=" << p.minor << "\nbuild=" << p.build << "\nplatform_id=" << p.platform_id
    << "\nservice_pack=" << wide_to_utf8(p.service_pack) << "\nservice_pack_major=" << p.service_pack_major
    << "\nservice_pack_minor=" << p.service_pack_minor << "\nsuite_mask=0x" << std::hex << p.suite_mask << std::dec
    << "\nproduct_type=" << unsigned{p.product_type} << "\narchitecture=" << p.architecture
    << "\nproduct=" << p.product << "\nserver_r2=" << (p.server_r2 ? 1 : 0) << "\nclean_boot=" << p.clean_boot << "\nkernel32_version=" << v[0] << '.'
    << v[1] << '.' << v[2] << '.' << v[3] << "\ncomputer_name=" << wide_to_utf8(p.computer_name)
    << "\nworkgroup=" << wide_to_utf8(p.workgroup) << "\ndomain=" << wide_to_utf8(p.domain)
    << "\ndns_domain=" << wide_to_utf8(p.dns_domain) << "\nmanufacturer=" << wide_to_utf8(p.manufacturer)
    << "\nmodel=" << wide_to_utf8(p.model) << "\nbios_version=" << wide_to_utf8(p.bios_version) << '\n';
  if (p.uefi) s << "uefi=" << (*p.uefi ? 1 : 0) << '\n';
  if (p.memory_banks) {
    s << "memory_banks=";
    for (std::size_t i = 0; i < p.memory_banks->size(); ++i) s << (i ? "," : "") << (*p.memory_banks)[i];
    s << '\n';
  }
  if (p.total_physical_memory) s << "total_physical_memory=" << *p.total_physical_memory << '\n';
  if (p.privileges) {
    s << "privileges=";
    for (std::size_t i = 0; i < p.privileges->size(); ++i) s << (i ? "," : "") << wide_to_utf8((*p.privileges)[i]);
    s << '\n';
  }
  auto system = system_folder_path();
  std::filesystem::create_directories(system, ec);
  return write_replacing(host_profile_path(), s.str()) && write_kernel32(system, p);
}

void reset_host_profile() {
  std::error_code ec;
  std::filesystem::remove(host_profile_path(), ec);
  std::filesystem::remove(kernel32_path(system_folder_path()), ec);
}

std::filesystem::path windows_folder() {
  auto folder = machine_root() / "Windows";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  return folder;
}

std::filesystem::path system_folder() {
  auto folder = system_folder_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (!std::filesystem::exists(kernel32_path(folder), ec)) write_kernel32(folder, load_host_profile());
  return folder;
}

BOOL GetVersionExW(OSVERSIONINFOEXW& info) {
  if (info.dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE_;
  }
  host_profile p = load_host_profile();
  info.dwMajorVersion = p.major;
  info.dwMinorVersion = p.minor;
  info.dwBuildNumber = p.build;
  info.dwPlatformId = p.platform_id;
  std::memset(info.szCSDVersion, 0, sizeof info.szCSDVersion);
  std::u16string sp = wide_to_utf16(p.service_pack);
  std::memcpy(info.szCSDVersion, sp.data(), std::min<std::size_t>(sp.size(), 127) * sizeof(WCHAR));
  info.wServicePackMajor = p.service_pack_major;
  info.wServicePackMinor = p.service_pack_minor;
  info.wSuiteMask = p.suite_mask;
  info.wProductType = p.product_type;
  info.wReserved = 0;
  return TRUE_;
}

void GetNativeSystemInfo(SYSTEM_INFO& info) {
  host_profile p = load_host_profile();
  std::memset(&info, 0, sizeof info);
  info.wProcessorArchitecture = p.architecture;
  long page = ::sysconf(_SC_PAGESIZE);
  info.dwPageSize = page > 0 ? static_cast<DWORD>(page) : 4096;
  info.lpMinimumApplicationAddress = 0x10000;
  info.lpMaximumApplicationAddress = p.architecture == PROCESSOR_ARCHITECTURE_INTEL ? 0x7FFEFFFFull : 0x7FFFFFFEFFFFull;
  long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  info.dwNumberOfProcessors = cpus > 0 ? static_cast<DWORD>(cpus) : 1;
  info.dwActiveProcessorMask = info.dwNumberOfProcessors >= 64 ? ~0ull : (1ull << info.dwNumberOfProcessors) - 1;
  info.dwProcessorType = p.architecture == PROCESSOR_ARCHITECTURE_AMD64  ? 8664
                         : p.architecture == PROCESSOR_ARCHITECTURE_IA64 ? 2200
                                                                         : 586;
  info.dwAllocationGranularity = 0x10000;
}

void GetSystemInfo(SYSTEM_INFO& info) { GetNativeSystemInfo(info); }

BOOL GetProductInfo(DWORD, DWORD, DWORD, DWORD, DWORD* product) {
  *product = load_host_profile().product;
  return *product != 0 ? TRUE_ : FALSE_;
}

int GetSystemMetrics(int index) {
  if (index == SM_SERVERR2) return load_host_profile().server_r2 ? 1 : 0;
  if (index == SM_CLEANBOOT) return static_cast<int>(load_host_profile().clean_boot);
  return 0;
}

DWORD GetFirmwareEnvironmentVariableA(const char*, const char*, void*, DWORD) {
  const auto profile = load_host_profile();
  std::error_code ec;
  const bool uefi = profile.uefi ? *profile.uefi : std::filesystem::exists("/sys/firmware/efi", ec);
  SetLastError(uefi ? ERROR_ENVVAR_NOT_FOUND : ERROR_INVALID_FUNCTION);
  return 0;
}

}  // namespace platform
