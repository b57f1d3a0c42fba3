#include "common/conversion/offline_os_info.hpp"

#include <unistd.h>

#include <cstring>
#include <fstream>

#include "platform/errors.hpp"
#include "platform/files/file_layer.hpp"
#include "platform/utf.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/file_version_info.hpp"
#include "tessel/windows/files.hpp"
#include "tessel/windows/registry.hpp"

namespace convert {

namespace {

using tessel::windows::registry;

constexpr std::uint32_t unsupported_image = 0xE0000233;

[[noreturn]] void fail(const std::wstring& message, std::uint32_t error) {
  exception e;
  e << tessel::throw_wfile_(L"converter.cpp") << tessel::throw_wfunction_(L"convert::get_offline_os_info")
    << tessel::throw_errorno_(error) << tessel::throw_wmessage_(message);
  boost::throw_exception(e, boost::source_location("converter.cpp", __LINE__, "convert::get_offline_os_info"));
}

bool equal_ignoring_case(const std::wstring& a, const std::wstring& b) { return tessel::iequals(a, b); }

std::wstring utf16_at(const tessel::bytes& data, std::size_t offset) { return utf16_text_at(data, offset); }

struct suite_row {
  const wchar_t* name;
  std::uint32_t bit;
};
constexpr suite_row suites[] = {
    {L"Small Business", 0x0001},        {L"Enterprise", 0x0002},       {L"BackOffice", 0x0004},
    {L"CommunicationServer", 0x0008},   {L"Terminal Server", 0x0010},  {L"Small Business(Restricted)", 0x0020},
    {L"EmbeddedNT", 0x0040},            {L"DataCenter", 0x0080},       {L"SINGLEUSERTS", 0x0100},
    {L"Personal", 0x0200},              {L"Blade", 0x0400},            {L"Embedded(Restricted)", 0x0800},
    {L"Security Appliance", 0x1000},    {L"Storage Server", 0x2000},   {L"Compute Server", 0x4000},
};

// A private native copy of a file that may lie on a volume, for readers
// that take native paths only. Removed with the object.
struct native_copy {
  std::wstring path;
  bool temporary = false;
  explicit native_copy(const std::wstring& source) : path(source) {
    if (!platform::files::is_volume_path(source)) return;
    std::string bytes;
    if (platform::files::read_file(source, bytes, 1ull << 28) != 0) return;
    std::wstring folder = tessel::windows::get_temp_folder_name(L"ker");
    if (folder.empty()) return;
    path = folder + L"/kernel";
    std::ofstream(platform::wide_to_utf8(path), std::ios::binary) << bytes;
    temporary = true;
  }
  ~native_copy() {
    if (!temporary) return;
    platform::files::remove_tree(path.substr(0, path.rfind(L'/')));
  }
};

}  // namespace

std::wstring join_path(const std::wstring& folder, const std::wstring& relative) {
  const bool volume = platform::files::is_volume_path(folder);
  const wchar_t sep = volume ? L'\\' : L'/';
  std::wstring rel = relative;
  for (auto& c : rel)
    if (c == L'\\' || c == L'/') c = sep;
  while (!rel.empty() && rel.front() == sep) rel.erase(0, 1);
  if (rel.empty()) return folder;
  if (folder.empty()) return rel;
  std::wstring out = folder;
  if (out.back() != L'\\' && out.back() != L'/') out += sep;
  return out + rel;
}

std::string read_file_bytes(const std::wstring& path) {
  std::string bytes;
  if (platform::files::read_file(path, bytes) != 0) return {};
  return bytes;
}

platform::LSTATUS apply_registry_text(offline_edit::reg_edit_ex& editor, const std::wstring& text) {
  std::vector<std::wstring> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(L'\n', start);
    if (end == std::wstring::npos) end = text.size();
    std::wstring line = text.substr(start, end - start);
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return editor.apply(lines);
}

std::uint32_t get_pe_machine_type(const std::wstring& path, offline_os_info& info) {
  if (path.empty()) return platform::ERROR_INVALID_PARAMETER;
  std::string image;
  if (auto e = platform::files::read_file(path, image, 1ull << 28); e != 0) return e;
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, image.data() + at, 4);
    return v;
  };
  if (image.size() < 0x40 || image[0] != 'M' || image[1] != 'Z') return platform::ERROR_INVALID_PARAMETER;
  const std::uint64_t header = u32(0x3C);
  if (header + 6 > image.size()) return platform::ERROR_INVALID_PARAMETER;
  if (std::memcmp(image.data() + header, "PE\0\0", 4) != 0) return platform::ERROR_INVALID_PARAMETER;
  std::uint16_t machine = 0;
  std::memcpy(&machine, image.data() + header + 4, 2);
  info.pe_machine = machine;
  return 0;
}

std::wstring offline_os_info::driver_subpath() const {
  const bool workstation = product_type == 1;
  std::wstring version;
  if (major_version == 10) {
    version = workstation ? L"w10" : L"2k16";
  } else if (major_version == 6) {
    switch (minor_version) {
      case 0: version = workstation ? L"w7" : L"2k8"; break;
      case 1: version = workstation ? L"w7" : L"2k8r2"; break;
      case 2: version = workstation ? L"w8" : L"2k12"; break;
      default: version = workstation ? L"w8.1" : L"2k12r2";
    }
  } else if (major_version == 5 && minor_version == 1) {
    version = L"xp";
  } else if (major_version == 5 && minor_version == 2) {
    version = L"2k3";
  }
  std::wstring arch = pe_machine == 0x8664 ? L"AMD64" : pe_machine == 0x14C ? L"X86" : L"";
  if (arch.empty()) return version;
  return version.empty() ? arch : version + L"\\" + arch;
}

tessel::windows::operating_system offline_os_info::to_operating_system() const {
  platform::OSVERSIONINFOEXW version{};
  version.dwOSVersionInfoSize = sizeof version;
  version.dwMajorVersion = major_version;
  version.dwMinorVersion = minor_version;
  version.dwBuildNumber = 0;
  version.dwPlatformId = platform::VER_PLATFORM_WIN32_NT;
  version.wSuiteMask = static_cast<platform::WORD>(suite_mask);
  version.wProductType = static_cast<platform::BYTE>(product_type);
  platform::SYSTEM_INFO system{};
  system.wProcessorArchitecture = pe_machine == 0x8664  ? platform::PROCESSOR_ARCHITECTURE_AMD64
                                  : pe_machine == 0x200 ? platform::PROCESSOR_ARCHITECTURE_IA64
                                                        : platform::PROCESSOR_ARCHITECTURE_INTEL;
  return tessel::windows::operating_system(version, system, 0, product_name);
}

bool check_offline_hives(const std::wstring& windows_directory) {
  const std::wstring folder = join_path(windows_directory, L"System32\\config");
  try {
    offline_edit::reg_hive_edit hives(folder);
    return true;
  } catch (const tessel::exception_base& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"A registry hive in (%s) is damaged or can't be read: %s", folder,
                      tessel::get_diagnostic_message(&e));
  }
  return false;
}

offline_os_info get_offline_os_info(const std::wstring& windows_directory) {
  offline_os_info info;
  info.windows_directory = windows_directory;
  const std::wstring kernel = join_path(windows_directory, L"system32\\NTOSKRNL.EXE");
  {
    native_copy copy(kernel);
    tessel::windows::file_version_info::get_file_version_info(copy.path);
  }
  if (auto result = get_pe_machine_type(kernel, info); result != 0)
    fail(tessel::wformat(L"get_pe_machine_type error (%d).", static_cast<int>(result)), result);
  if (info.pe_machine == 0x14C) {
    info.architecture = L"x86";
  } else if (info.pe_machine == 0x8664) {
    info.architecture = L"amd64";
  } else if (info.pe_machine == 0x200) {
    info.architecture = L"ia64";
    fail(tessel::wformat(L"Can't support to convert the OS architecutre (%s) image.", info.architecture),
         unsupported_image);
  }

  info.hive_editor = std::make_shared<offline_edit::reg_hive_edit>(join_path(windows_directory, L"System32\\config"));
  auto& editor = *info.hive_editor;
  {
    registry key(editor, registry::read_only);
    if (!key.open(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"))
      fail(L" Can't open the registry \"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\"", unsupported_image);
    if (key[L"SystemRoot"].is_string()) info.system_root = key[L"SystemRoot"];
    info.product_name = key[L"ProductName"];
    info.registered_owner = key[L"RegisteredOwner"];
    info.registered_organization = key[L"RegisteredOrganization"];
    if (key[L"CurrentMajorVersionNumber"].exists() && key[L"CurrentMinorVersionNumber"].exists()) {
      info.major_version = key[L"CurrentMajorVersionNumber"].to_dword();
      info.minor_version = key[L"CurrentMinorVersionNumber"].to_dword();
    } else if (key[L"CurrentVersion"].is_string()) {
      info.current_version = key[L"CurrentVersion"];
      auto parts = tessel::split(info.current_version, L".", 0, false);
      if (parts.size() >= 2) {
        info.major_version = static_cast<std::uint32_t>(std::wcstoul(parts[0].c_str(), nullptr, 10));
        info.minor_version = static_cast<std::uint32_t>(std::wcstoul(parts[1].c_str(), nullptr, 10));
      }
    }
    if (key[L"CSDVersion"].is_string()) info.csd_version = key[L"CSDVersion"];
    if (key[L"CSDBuildNumber"].is_string()) info.csd_build_number = key[L"CSDBuildNumber"];
    if (key[L"DigitalProductId4"].exists()) {
      const tessel::bytes id = key[L"DigitalProductId4"].get_binary();
      info.evaluation = equal_ignoring_case(utf16_at(id, 0x478), L"EVAL");
      if (tessel::trace_log_enabled(4))
        tessel::trace_log(4, L"License Info ( DigitalProductId4 ) : EditionType ( %s ). KeyType ( %s )",
                          utf16_at(id, 0x118), utf16_at(id, 0x3F8));
    }
  }
  {
    registry key(editor, registry::read_only);
    if (!key.open(L"SYSTEM\\CurrentControlSet\\Control\\ProductOptions"))
      fail(L" Can't open the registry \"SYSTEM\\CurrentControlSet\\Control\\ProductOptions\"", unsupported_image);
    if (key[L"ProductType"].exists()) {
      const std::wstring type = key[L"ProductType"];
      if (equal_ignoring_case(type, L"LanmanNT")) info.product_type = 2;
      else if (equal_ignoring_case(type, L"WinNT")) info.product_type = 1;
      else if (equal_ignoring_case(type, L"ServerNT")) info.product_type = 3;
    }
    if (key[L"ProductSuite"].exists())
      for (const auto& item : key[L"ProductSuite"].multi_string_items())
        for (const auto& s : suites)
          if (equal_ignoring_case(item, s.name)) info.suite_mask |= s.bit;
  }
  // An image without a SECURITY hive has no such key.
  if (tessel::windows::is_user_admin() && !editor.hive_key_name(L"security").empty()) {
    registry key(editor, registry::read_only);
    if (key.open(L"Security\\Policy\\PolPrDmN")) {
      const tessel::bytes data = key[L""].get_binary();
      if (data.size() >= 8) info.primary_domain = utf16_at(data, 8);
    }
  }
  {
    registry key(editor, registry::read_only);
    if (key.open(L"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName"))
      info.computer_name = key[L"ComputerName"];
  }
  {
    registry key(editor, registry::read_only);
    if (key.open(L"SYSTEM\\CurrentControlSet\\services\\Tcpip\\Parameters")) info.tcpip_domain = key[L"Domain"];
  }
  {
    registry key(editor, registry::read_only);
    if (key.open(L"SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation"))
      info.time_zone = key[L"TimeZoneKeyName"].exists() ? key[L"TimeZoneKeyName"] : key[L"StandardName"];
  }
  {
    registry key(editor, registry::read_only);
    if (key.open(L"SYSTEM\\CurrentControlSet\\Services\\LicenseInfo\\FilePrint")) {
      if (key[L"ConcurrentLimit"].exists())
        info.file_print_concurrent_limit = static_cast<std::int32_t>(key[L"ConcurrentLimit"].to_dword());
      if (key[L"Mode"].exists()) info.file_print_mode = static_cast<std::int32_t>(key[L"Mode"].to_dword());
    }
  }
  for (const wchar_t* hal : {L"SYSTEM\\CurrentControlSet\\Enum\\Root\\PCI_HAL\\0000",
                             L"SYSTEM\\CurrentControlSet\\Enum\\Root\\ACPI_HAL\\0000"}) {
    if (!info.hal_hardware_id.empty()) break;
    registry key(editor, registry::read_only);
    if (key.open(hal) && key[L"HardwareID"].multi_string_count() > 0)
      info.hal_hardware_id = key[L"HardwareID"].multi_string_items().front();
  }

  // A Windows update waiting for a restart.
  const std::wstring reboot_required = L"\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update\\RebootRequired";
  const std::wstring renames = L"\\CurrentControlSet\\Control\\Session Manager\\PendingFileRenameOperations";
  const std::wstring reboot_pending = L"\\Microsoft\\Windows\\CurrentVersion\\Component Based Servicing\\RebootPending";
  registry probe(editor, registry::read_only);
  if (probe.open(L"Software" + reboot_required)) {
    info.update_pending = true;
    tessel::trace_log(3, L"A Windows update is pending. Registry key (%s) exists.", reboot_required);
    return info;
  }
  tessel::trace_log(4, L"registry key (%s) does not exist.", reboot_required);
  if (info.major_version < 6) {
    // The renames are a multi-string value of the Session Manager key.
    registry key(editor, registry::read_only);
    if (key.open(L"System\\CurrentControlSet\\Control\\Session Manager") &&
        key[L"PendingFileRenameOperations"].multi_string_count() > 0) {
      info.update_pending = true;
      tessel::trace_log(3, L"A Windows update is pending. Registry key (%s) exists and doesn't empty.", renames);
    } else {
      tessel::trace_log(4, L"A Windows update is not pending. Registry key (%s) is empty.", renames);
    }
    return info;
  }
  platform::files::file_status st;
  const auto found = platform::files::status(join_path(windows_directory, L"Winsxs\\pending.xml"), st);
  if (found == 0) {
    info.update_pending = true;
    tessel::trace_log(3, L"A Windows update is pending. File (%s\\%s) exists.", windows_directory,
                      L"\\Winsxs\\pending.xml");
    return info;
  }
  if (found != platform::ERROR_FILE_NOT_FOUND && found != platform::ERROR_PATH_NOT_FOUND) {
    tessel::trace_log(1, L"%s", tessel::windows::get_error_message(found));
    return info;
  }
  registry pending(editor, registry::read_only);
  if (pending.open(L"Software" + reboot_pending)) {
    info.update_pending = true;
    tessel::trace_log(3, L"A Windows update is pending. Registry key (%s) exists.", reboot_pending);
  } else {
    tessel::trace_log(4, L"A Windows update is not pending. File (%s\\%s) or Registry key (%s) does not exist.",
                      windows_directory, L"\\Winsxs\\pending.xml", reboot_pending);
  }
  return info;
}

std::wstring utf16_text_at(const tessel::bytes& data, std::size_t offset) {
  if (offset >= data.size()) return {};
  std::size_t end = offset;
  while (end + 1 < data.size() && (data[end] != 0 || data[end + 1] != 0)) end += 2;
  return platform::utf16le_to_wide(data.data() + offset, end - offset);
}

}  // namespace convert
