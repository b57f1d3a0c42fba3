#include "common/handlers/common_service_handler.hpp"

#include <boost/exception/diagnostic_information.hpp>
#include <cerrno>
#include <filesystem>

#include "common/conversion/offline_os_info.hpp"
#include "common/conversion/temp_drive_letter.hpp"
#include "idl/t_serialize_transport.hpp"
#include "platform/clock.hpp"
#include "platform/disks/device_io.hpp"
#include "platform/durable_file.hpp"
#include "platform/errors.hpp"
#include "platform/files/file_layer.hpp"
#include "platform/journal_driver/journal_driver.hpp"
#include "platform/host/host_profile.hpp"
#include "platform/host/system_figures.hpp"
#include "platform/host_path.hpp"
#include "platform/net/adapters.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"
#include "tessel/common/digest.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/guid.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/process.hpp"
#include "tessel/windows/protected_data.hpp"
#include "tessel/windows/registry.hpp"
#include "tessel/windows/wmi.hpp"

namespace server {

using tessel::trace_log;

const wchar_t* const settings_key = L"Software\\Orvane";

namespace {

using tessel::to_utf8;
using tessel::windows::registry;

const char* const own_service_id = "{E414F5D1-5BF0-4E8B-82AC-85C2EB08BEE5}";
const char* const emulator_service_id = "{E414F5D3-5BF0-4E8B-82AC-85C2EB08BEE5}";
const char* const recovery_service_id = "{E414F5D6-5BF0-4E8B-82AC-85C2EB08BEE5}";

bool file_present(const std::wstring& path) {
  platform::files::file_status status;
  return platform::files::status(path, status) == platform::ERROR_SUCCESS;
}

// A relative path (backslashes) below a native folder or a drive root.
std::wstring below(const std::wstring& folder, const std::wstring& relative) {
  if (platform::files::is_volume_path(folder)) {
    std::wstring out = folder;
    if (out.back() != L'\\') out += L'\\';
    return out + relative;
  }
  std::filesystem::path path(platform::wide_to_utf8(folder));
  for (const auto& part : tessel::split(relative, L"\\")) path /= platform::wide_to_utf8(part);
  return platform::utf8_to_wide(path.string());
}

std::string mac_text(const std::vector<unsigned char>& bytes) {
  std::string text;
  static const char* const digits = "0123456789ABCDEF";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) text += ':';
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

std::string guid_text_from_md5(const std::string& h) {
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20, 12);
}

// Repairs Machine, Client and DigitalId and returns the two ids.
void fix_identities(registry& key, bool as_client, std::string& machine_id, std::string& client_id) {
  bool reset = !key[L"Client"].exists();
  if (key[L"DigitalId"].exists() && key[L"Client"].exists()) {
    tessel::bytes sealed = key[L"DigitalId"].get_binary();
    if (sealed.empty()) {
      reset = true;
    } else {
      std::wstring description;
      tessel::bytes plain = tessel::windows::protected_data::unprotect(sealed, true, description);
      std::string client = key[L"Client"];
      reset = plain.empty() || std::string(plain.begin(), plain.end()) != client;
    }
    const std::wstring client = key[L"Client"];
    if (reset && as_client) trace_log(2, L"Reset client id  : %s", client.c_str());
    if (reset && !as_client) trace_log(2, L"Need to reset client id  : %s", client.c_str());
  }
  std::wstring uuid = tessel::windows::get_machine_uuid();
  if (!uuid.empty()) {
    key[L"Machine"] = uuid;
  } else if (!key[L"Machine"].exists()) {
    std::vector<cloud::quill::network_info> adapters;
    common_service_handler::get_adapters_info(adapters);
    std::wstring id;
    for (const auto& a : adapters) {
      if (a.mac.empty()) continue;
      trace_log(5, L"Machine ID key (from MAC address): %S", a.mac.c_str());
      tessel::guid_ g;
      g = guid_text_from_md5(tessel::md5_hex(a.mac));
      id = g.to_wstring();
      break;
    }
    if (id.empty()) {
      id = tessel::guid_::create().to_wstring();
      trace_log(5, L"Machine ID (from random uuid): %s", id.c_str());
    }
    key[L"Machine"] = id;
  }
  if (reset) {
    std::wstring machine = key[L"Machine"];
    trace_log(5, L"Client ID (from machine id): %s", machine.c_str());
    key[L"Client"] = machine;
    std::string text = to_utf8(machine);
    std::wstring none;
    key[L"DigitalId"].set_binary(tessel::windows::protected_data::protect(tessel::bytes(text.begin(), text.end()), true, none));
  }
  machine_id = key[L"Machine"];
  client_id = key[L"Client"];
}

}  // namespace

common_service_handler::common_service_handler(bool as_client)
    : start_tick(platform::current_clock().tick_ms()), as_client(as_client) {}

void common_service_handler::get_machine_id(std::string& _return) {
  if (as_client) {
    // The client answers the identity it keeps, without asking the firmware.
    registry key(registry::read_only);
    if (key.open(settings_key) && key[L"Machine"].exists()) {
      _return = to_utf8(std::wstring(key[L"Machine"]));
      return;
    }
  } else {
    std::wstring uuid = tessel::windows::get_machine_uuid();
    if (!uuid.empty()) {
      _return = to_utf8(uuid);
      return;
    }
  }
  cloud::quill::machine m;
  get_host_info(m, false);
  _return = m.uuid;
}

void common_service_handler::get_host_info(cloud::quill::machine& out, const bool is_detail) {
  tessel::windows::auto_lock guard(info_lock);
  tessel::windows::com_init com;
  try {
    out.type = cloud::quill::machine_type::PHYSICAL;
    get_host_general_info(out);
    get_network_info(out);
    if (is_detail) get_storage_info(out);
    registry key(registry::create);
    if (!key.open(settings_key)) return;
    std::string machine_id, client_id;
    fix_identities(key, as_client, machine_id, client_id);
    out.detail.p.id = client_id;
    out.uuid = machine_id;
    out.detail.__isset.p = true;
    out.__isset.detail = true;
  } catch (const tessel::exception_base& e) {
    trace_log_located(1, L"%S", boost::diagnostic_information(e).c_str());
  } catch (const boost::exception& e) {
    trace_log_located(1, L"%S", boost::diagnostic_information(e).c_str());
  } catch (const std::exception& e) {
    trace_log_located(1, L"%S", e.what());
  }
}

namespace {

// The NUL-terminated 8-bit text at offset of a registry value's bytes.
std::string ansi_at(const tessel::bytes& data, std::size_t offset) {
  std::string text;
  for (std::size_t i = offset; i < data.size() && data[i] != 0; ++i) text += static_cast<char>(data[i]);
  return text;
}

// The licence facts of the running Windows: logged, and whether its product
// id is an OEM one.
bool read_license_info() {
  registry key(registry::read_only);
  if (!key.open(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion")) return false;
  if (key[L"DigitalProductId4"].exists()) {
    const tessel::bytes id = key[L"DigitalProductId4"].get_binary();
    trace_log(4, L"License Info ( DigitalProductId4 ) : EditionType ( %s ). KeyType ( %s )",
              convert::utf16_text_at(id, 280), convert::utf16_text_at(id, 1016));
  }
  bool oem = false;
  if (key[L"DigitalProductId"].exists()) {
    const tessel::bytes id = key[L"DigitalProductId"].get_binary();
    std::string product = ansi_at(id, 8);
    trace_log(4, L"License Info ( DigitalProductId ) : EditionId ( %S ). ProductId ( %S )", ansi_at(id, 36).c_str(),
              product.c_str());
    for (auto& c : product) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    oem = product.find("oem") != std::string::npos;
  }
  return oem;
}

// The first hardware id of the HAL's device key; empty when it has none.
std::wstring hal_hardware_id(const wchar_t* device) {
  registry key(registry::read_only);
  if (!key.open(std::wstring(L"SYSTEM\\CurrentControlSet\\Enum\\Root\\") + device + L"\\0000")) return {};
  auto& id = key[L"HardwareID"];
  if (!id.exists() || id.multi_string_count() == 0) return {};
  return id.multi_string_items().front();
}

}  // namespace

std::uint32_t common_service_handler::processor_count(tessel::windows::wmi_services& cimv2) {
  auto system = cimv2.query_wmi_object(L"Win32_ComputerSystem");
  std::uint32_t processors = 0, logical = 0;
  system.get_parameter(L"NumberOfProcessors", processors);
  if (system.get_parameter(L"NumberOfLogicalProcessors", logical) >= 0 && logical) processors = logical;
  return processors;
}

std::uint64_t common_service_handler::physical_memory(tessel::windows::wmi_services& cimv2) {
  std::uint64_t total = 0;
  for (auto& bank : cimv2.query_wmi_objects(L"Win32_PhysicalMemory")) {
    std::uint64_t capacity = 0;
    if (bank.get_parameter(L"Capacity", capacity) >= 0) total += capacity;
  }
  if (total == 0) cimv2.query_wmi_object(L"Win32_ComputerSystem").get_parameter(L"TotalPhysicalMemory", total);
  return total;
}

void common_service_handler::get_host_general_info(cloud::quill::machine& out) {
  tessel::windows::wmi_services cimv2;
  cimv2.connect(L"cimv2", L".", L"", L"");
  auto system = cimv2.query_wmi_object(L"Win32_ComputerSystem");
  tessel::windows::operating_system os;
  out.architecture = os.system.wProcessorArchitecture == platform::PROCESSOR_ARCHITECTURE_INTEL
                         ? cloud::quill::architecture_type::X86
                         : cloud::quill::architecture_type::X64;
  out.detail.p.domain = to_utf8(tessel::windows::get_domain_name());
  out.is_cdr_support = is_journal_supported();
  out.detail.p.is_oem = read_license_info();
  std::wstring name = tessel::windows::get_computer_name_ex(platform::ComputerNameDnsHostname);
  if (name.empty()) name = tessel::windows::get_computer_name();
  const bool winpe = tessel::windows::is_winpe();
  if (winpe) {
    registry settings(registry::read_only);
    if (settings.open(settings_key) && settings[L"HostName"].exists()) name = settings[L"HostName"];
  }
  out.name = to_utf8(name);
  std::wstring text;
  if (system.get_parameter(L"Manufacturer", text) >= 0) out.detail.p.manufacturer = to_utf8(text);
  text.clear();
  if (system.get_parameter(L"Model", text) >= 0) out.detail.p.system_model = to_utf8(text);
  out.os_name = to_utf8(os.name);
  out.os_type = cloud::quill::os_type_t::WINDOWS_OS;
  out.memory = static_cast<std::int64_t>(physical_memory(cimv2));
  platform::MEMORYSTATUSEX memory;
  if (platform::GlobalMemoryStatusEx(memory)) {
    out.memory_usage = out.memory - static_cast<std::int64_t>(memory.ullAvailPhys);
    out.__isset.memory_usage = true;
  }
  out.number_of_cpu = static_cast<std::int16_t>(processor_count(cimv2));
  out.detail.p.cpu_name = to_utf8(tessel::windows::get_cpu_name());
  out.detail.p.__isset.cpu_name = true;
  out.cpu_usage = static_cast<std::int64_t>(get_cpu_usage());
  out.__isset.cpu_usage = true;
  std::wstring hal = hal_hardware_id(L"PCI_HAL");
  if (hal.empty()) hal = hal_hardware_id(L"ACPI_HAL");
  out.detail.p.hal = to_utf8(hal);
  out.detail.p.system_root = to_utf8(tessel::windows::get_system_folder());
  out.detail.p.workgroup = to_utf8(tessel::windows::get_workgroup_name());
  out.detail.p.is_winpe = winpe;
  tessel::windows::enable_privilege(L"SeSystemEnvironmentPrivilege");
  platform::GetFirmwareEnvironmentVariableA("", "{00000000-0000-0000-0000-000000000000}", nullptr, 0);
  const bool legacy = platform::GetLastError() == platform::ERROR_INVALID_FUNCTION;
  const std::wstring mode = as_client ? (legacy ? L"BIOS Mode : Legacy" : L"BIOS Mode : UEFI")
                                      : (legacy ? L"Legacy BIOS Mode" : L"UEFI Mode");
  trace_log(-1, L"%s", mode.c_str());
  out.firmware = legacy ? cloud::quill::firmware_type::FIRMWARE_BIOS : cloud::quill::firmware_type::FIRMWARE_EFI;
}

bool common_service_handler::is_journal_supported() {
  auto device = platform::disks::CreateFileW(platform::journal_driver::device_name, 0,
                                             platform::disks::FILE_SHARE_READ | platform::disks::FILE_SHARE_WRITE,
                                             platform::disks::OPEN_EXISTING);
  if (device == nullptr || device == platform::disks::INVALID_HANDLE_VALUE) return false;
  platform::disks::CloseHandle(device);
  return true;
}

void common_service_handler::get_network_info(cloud::quill::machine& out) {
  std::vector<cloud::quill::network_info> adapters;
  get_adapters_info(adapters);
  std::set<cloud::quill::network_info> networks;
  for (auto& a : adapters) {
    a.__isset.dnss = a.__isset.addresses = a.__isset.gateways = true;
    networks.insert(a);
  }
  out.detail.p.networks = networks;
}

std::int32_t common_service_handler::get_adapters_info(std::vector<cloud::quill::network_info>& out) {
  auto records = network_records(platform::net::list_adapters());
  out.insert(out.end(), records.begin(), records.end());
  return 0;
}

std::vector<cloud::quill::network_info> common_service_handler::network_records(
    const std::vector<platform::net::adapter>& adapters) {
  std::vector<cloud::quill::network_info> out;
  for (const auto& a : adapters) {
    if (a.type != platform::net::MIB_IF_TYPE_ETHERNET && a.type != platform::net::IF_TYPE_IEEE80211) continue;
    cloud::quill::network_info n;
    n.adapter_name = a.name;
    n.description = a.description;
    for (const auto& [address, mask] : a.ipv4) {
      if (address.empty() || address == "0.0.0.0") continue;
      cloud::quill::ip_address ip;
      ip.address = address;
      ip.subnet_mask = mask;
      n.addresses.push_back(ip);
    }
    for (const auto& g : a.gateways)
      if (!g.empty() && g != "0.0.0.0") n.gateways.push_back(g);
    n.dnss = a.dns_servers;
    n.is_dhcp_v4 = a.dhcp;
    n.mac = mac_text(a.address);
    if (!n.addresses.empty()) out.push_back(std::move(n));
  }
  return out;
}

float common_service_handler::get_cpu_usage() {
  static std::atomic<std::uint64_t> previous_idle{0}, previous_total{0};
  std::uint64_t idle = 0, kernel = 0, user = 0;
  if (!platform::GetSystemTimes(idle, kernel, user)) return 1;
  std::uint64_t total = kernel + user;
  std::uint64_t old_idle = previous_idle.exchange(idle), old_total = previous_total.exchange(total);
  float idle_share = total == old_total ? 0.0f
                                        : static_cast<float>(idle - old_idle) / static_cast<float>(total - old_total);
  return (1.0f - idle_share) * 100.0f;
}

void common_service_handler::get_services(std::set<cloud::quill::service_info>& _return) {
  tessel::windows::auto_lock guard(info_lock);
  cloud::quill::service_info own;
  get_service_info(own);
  _return.insert(own);
  if (own.id != own_service_id) return;
  std::vector<std::wstring> folders{platform::utf8_to_wide(platform::program_folder().string())};
  if (running_in_winpe()) {
    tessel::windows::com_init com;
    auto storage = local_storage();
    // Every drive root may hold the emulator (a kit medium, a second disk).
    for (auto& volume : storage->get_volumes())
      for (const auto& access : volume->access_paths())
        if (conversion::is_drive_letter(access)) folders.push_back(access);
    // The recovery program serves here when the disk that holds the running
    // recovery environment carries no partition table of its own.
    for (auto& disk : storage->get_disks()) {
      std::uint64_t size = 0;
      if (disk->partition_style() == 0 && get_windows_partition(disk, true, size)) {
        cloud::quill::service_info recovery = own;
        recovery.id = recovery_service_id;
        _return.insert(recovery);
        break;
      }
    }
  }
  for (const auto& folder : folders) {
    try {
      const std::wstring image = below(folder, L"emulator\\linux_conv.img");
      if (file_present(below(folder, L"emulator\\qemu\\qemu-system-x86_64.exe")) && file_present(image)) {
        cloud::quill::service_info emulator = own;
        emulator.id = emulator_service_id;
        emulator.path = platform::wide_to_utf8(image);
        _return.insert(emulator);
        break;
      }
    } catch (const std::exception& e) {
      trace_log(1, L"std::exception: %S", e.what());
    }
  }
}

void common_service_handler::restart() {
  std::error_code ec;
  if (std::filesystem::exists(platform::host_path(tessel::windows::get_system_tool(L"wpeutil.exe")), ec))
    tessel::windows::process::start(L"wpeutil reboot");
  else
    start_service_restart();
}

void common_service_handler::start_service_restart() {
  tessel::windows::process::start(L"\"" + tessel::windows::get_module_path() + L"\" --restart");
}

std::vector<std::wstring> common_service_handler::winpe_settings_files() {
  const std::filesystem::path folder = platform::program_folder();
  // The second copy lies on the recovery environment's own drive, in a
  // folder named after the program folder; drive-relative on "X:", whose
  // current folder there is its root.
  return {platform::utf8_to_wide((folder / "bmr.exe.cfg").string()),
          L"X:\\" + platform::utf8_to_wide(folder.stem().string()) + L"\\bmr.exe.cfg"};
}

void common_service_handler::rewrite_winpe_settings_mode(std::int32_t mode) {
  for (const auto& file : winpe_settings_files()) {
    if (!file_present(file)) continue;
    std::string content;
    platform::DWORD error = platform::files::read_file(file, content, 1u << 24);
    if (error != platform::ERROR_SUCCESS) {
      trace_log(1, L"ReadFile('%s') with error(%d)", file.c_str(), static_cast<int>(error));
      continue;
    }
    // Content that is no settings record raises to the caller, which then
    // does not restart.
    auto record = deserialize_from_string<cloud::quill::bmr_settings>(content);
    record.__set_mode(static_cast<cloud::quill::transport_type::type>(mode));
    const std::wstring temporary = file + L".tmp";
    if (file_present(temporary)) platform::files::remove_tree(temporary);
    // The record holds the session in the clear: the owner's only. The
    // replacement leaves the old or the new record to a process killed at
    // any instant.
    const std::string text = serialize_to_string(record);
    if (platform::files::is_volume_path(file)) {
      error = platform::files::replace_file(file, text);
    } else {
      platform::replace_options options;
      options.permissions = 0600;
      error = platform::replace_file_contents(std::filesystem::path(platform::wide_to_utf8(file)), text, options)
                  ? platform::ERROR_SUCCESS
                  : (errno ? static_cast<platform::DWORD>(errno) : static_cast<platform::DWORD>(platform::ERROR_WRITE_FAULT));
    }
    if (error != platform::ERROR_SUCCESS)
      trace_log(1, L"ReplaceFile('%s', '%s') with error(%d)", file.c_str(), temporary.c_str(), static_cast<int>(error));
  }
}

bool common_service_handler::unregister() {
  registry key;
  if (!key.open(settings_key)) return false;
  bool result = false;
  if (key[L"MgmtAddr"].exists()) {
    const std::wstring management = key[L"MgmtAddr"];
    if (as_client)
      trace_log(-1, L"Un-register from %s", management.c_str());
    else
      trace_log(-1, L"Unregister from management %s", management.c_str());
    for (const wchar_t* name : {L"SessionId", L"MgmtAddr", L"Mode", L"Mac", L"AllowMultiple"}) key[name].remove();
    result = true;
  }
  if (key[L"Server"].exists()) key[L"Server"].remove();
  if (result) {
    if (running_in_winpe())
      for (const auto& file : winpe_settings_files())
        if (file_present(file)) platform::files::remove_tree(file);
    restart();
  }
  return result;
}

bool common_service_handler::update_registration(const std::string& server) {
  registry key;
  if (key.open(settings_key)) key[L"Server"] = tessel::from_utf8(server);
  return true;
}

void common_service_handler::switch_https_mode(const int32_t mode) {
  registry key;
  if (!key.open(settings_key) || !key[L"MgmtAddr"].exists()) return;
  if (as_client)
    trace_log(-1, L"mode : %d", mode);
  else
    trace_log(-1, L"Connection mode : %d", mode);
  key[L"Mode"] = static_cast<platform::DWORD>(mode);
  if (running_in_winpe()) rewrite_winpe_settings_mode(mode);
  // The client restarts its own service, also inside Windows PE.
  if (as_client)
    start_service_restart();
  else
    restart();
}

void common_service_handler::set_debug_level(const int32_t level) {
  tessel::trace_log_set_level(level);
  if (as_client) trace_log(-1, L"To level (%d)", level);
}

int32_t common_service_handler::get_debug_level() { return tessel::trace_log_get_level(); }

}  // namespace server
