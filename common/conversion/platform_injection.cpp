// The Xen, AWS, Hyper-V, VMware and QEMU preparations of an offline
// Windows: registry text for booting from IDE (and the platform's storage
// services), the in-box IDE driver files, and the platform folders staged
// with the boot agent.
#include <filesystem>

#include "common/conversion/file_tree.hpp"
#include "common/conversion/platform_injection.hpp"
#include "tessel/common/trace_log.hpp"

namespace convert {

namespace {

const std::wstring hklm_ccs = L"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\";

// REG_MULTI_SZ or REG_EXPAND_SZ data as registry text ("hex(7):" with the
// UTF-16LE bytes), cut into the given number of lines joined by trailing
// backslashes.
std::vector<std::wstring> hex_lines(const std::wstring& name, const wchar_t* type, const std::wstring& data_utf16,
                                    std::size_t line_count) {
  std::vector<std::wstring> bytes;
  for (wchar_t c : data_utf16) {
    wchar_t b[8];
    std::swprintf(b, 8, L"%02x", static_cast<unsigned>(c) & 0xFF);
    bytes.push_back(b);
    std::swprintf(b, 8, L"%02x", (static_cast<unsigned>(c) >> 8) & 0xFF);
    bytes.push_back(b);
  }
  std::vector<std::wstring> lines;
  const std::size_t per_line = (bytes.size() + line_count - 1) / line_count;
  std::wstring line = L"\"" + name + L"\"=" + type + L":";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    line += bytes[i];
    if (i + 1 == bytes.size()) break;
    line += L",";
    if ((i + 1) % per_line == 0) {
      lines.push_back(line + L"\\");
      line = L"  ";
    }
  }
  lines.push_back(line);
  return lines;
}

std::wstring multi(const std::vector<std::wstring>& items) {
  std::wstring data;
  for (const auto& i : items) data += i + std::wstring(1, L'\0');
  return data + std::wstring(1, L'\0');
}

std::vector<std::wstring> build_ide_lines() {
  std::vector<std::wstring> l{L"[" + hklm_ccs + L"Services\\MountMgr]", L"\"NoAutoMount\"=dword:00000000",
                              L"[" + hklm_ccs + L"Enum\\PCIIDE\\IDEChannel]"};
  const wchar_t* hdc = L"{4d36e96a-e325-11ce-bfc1-08002be10318}";
  for (int channel = 0; channel < 2; ++channel) {
    const std::wstring n = std::to_wstring(channel);
    l.push_back(L"[" + hklm_ccs + L"Enum\\PCIIDE\\IDEChannel\\4&80d05ed&0&" + n + L"]");
    l.push_back(L"\"DeviceDesc\"=\"@mshdc.inf,%idechannel.devicedesc%;IDE Channel\"");
    l.push_back(L"\"LocationInformation\"=\"Channel " + n + L"\"");
    l.push_back(L"\"Capabilities\"=dword:00000000");
    for (auto& x : hex_lines(L"HardwareID", L"hex(7)", multi({L"Intel-PIIX3", L"Internal_IDE_Channel"}), 3))
      l.push_back(x);
    for (auto& x : hex_lines(L"CompatibleIDs", L"hex(7)", multi({L"*PNP0600"}), 2)) l.push_back(x);
    l.push_back(L"\"ContainerID\"=\"{00000000-0000-0000-ffff-ffffffffffff}\"");
    l.push_back(L"\"Service\"=\"atapi\"");
    l.push_back(std::wstring(L"\"ClassGUID\"=\"") + hdc + L"\"");
    l.push_back(L"\"ConfigFlags\"=dword:00000000");
    l.push_back(channel == 0 ? L"\"ParentIdPrefix\"=\"5&158eda0f&0\"" : L"\"ParentIdPrefix\"=\"5&2d5296a&0\"");
    // One backslash for channel 0, an escaped one for channel 1: both store one.
    l.push_back(channel == 0 ? std::wstring(L"\"Driver\"=\"") + hdc + L"\\0001\""
                             : std::wstring(L"\"Driver\"=\"") + hdc + L"\\\\0002\"");
    l.push_back(L"\"FriendlyName\"=\"ATA Channel " + n + L"\"");
    l.push_back(L"\"Class\"=\"hdc\"");
    l.push_back(L"\"Mfg\"=\"@mshdc.inf,%ms-drivers%;(Standard IDE ATA/ATAPI controllers)\"");
  }
  for (const auto& [service, start] : {std::pair<const wchar_t*, const wchar_t*>{L"atapi", L"0"},
                                       {L"intelide", L"0"},
                                       {L"pciide", L"4"}}) {
    l.push_back(L"[" + hklm_ccs + L"Services\\" + service + L"]");
    l.push_back(std::wstring(L"\"Start\"=dword:0000000") + start);
  }
  return l;
}

const std::vector<std::wstring> utc_lines{L"[" + hklm_ccs + L"Control\\TimeZoneInformation]",
                                          L"\"RealTimeIsUniversal\"=dword:00000001"};
const std::vector<std::wstring> intel_ide_lines{
    L"[" + hklm_ccs + L"Control\\CriticalDeviceDatabase\\pci#ven_8086&dev_7010]", L"\"Service\"=\"intelide\"",
    L"\"ClassGUID\"=\"{4D36E96A-E325-11CE-BFC1-08002BE10318}\""};

std::vector<std::wstring> symmpi_lines() {
  std::vector<std::wstring> l{L"[" + hklm_ccs + L"Control\\CriticalDeviceDatabase\\pci#ven_1000&dev_0030]",
                              L"\"Service\"=\"symmpi\"",
                              L"\"ClassGUID\"=\"{4D36E97B-E325-11CE-BFC1-08002BE10318}\"",
                              L"[" + hklm_ccs + L"Services\\symmpi]",
                              L"\"ErrorControl\"=dword:00000001",
                              L"\"Group\"=\"SCSI miniport\"",
                              L"\"Start\"=dword:00000000",
                              L"\"Type\"=dword:00000001"};
  for (auto& x : hex_lines(L"ImagePath", L"hex(2)", std::wstring(L"system32\\DRIVERS\\symmpi.sys") + L'\0', 3))
    l.push_back(x);
  l.push_back(L"\"Tag\"=dword:00000021");
  l.push_back(L"[" + hklm_ccs + L"Services\\symmpi\\Parameters]");
  l.push_back(L"\"BusType\"=dword:00000001");
  l.push_back(L"[" + hklm_ccs + L"Services\\symmpi\\Parameters\\PnpInterface]");
  l.push_back(L"\"5\"=dword:00000001");
  return l;
}

// Version classes.
bool nt5x(const offline_os_info& os) {
  return os.major_version == 5 &&
         (os.minor_version == 0 || os.minor_version == 2 || (os.minor_version == 1 && os.product_type == 1));
}
bool nt52_server(const offline_os_info& os) {
  return os.major_version == 5 && os.minor_version == 2 && os.product_type != 1;
}
bool nt60(const offline_os_info& os) { return os.major_version == 6 && os.minor_version == 0; }
bool is_32_bit(const offline_os_info& os) { return os.pe_machine != 0x8664 && os.pe_machine != 0x200; }

bool apply_lines(offline_os_info& os, const std::vector<std::wstring>& lines) {
  if (!os.hive_editor) return false;
  return offline_edit::reg_edit_ex(*os.hive_editor).apply(lines) == 0;
}

void restore(const located_system& system, const offline_os_info& os, std::initializer_list<const wchar_t*> names) {
  for (const auto* name : names) restore_driver_file(system, os, name);
}

void restore_ide(const located_system& system, const offline_os_info& os) {
  restore(system, os, {L"atapi.sys", L"Intelide.sys", L"Pciide.sys", L"Pciidex.sys"});
}

void restore_ide_and_hid(const located_system& system, const offline_os_info& os) {
  restore(system, os,
          {L"atapi.sys", L"Intelide.sys", L"Pciide.sys", L"Pciidex.sys", L"hidclass.sys", L"hidparse.sys",
           L"hidusb.sys"});
}

std::vector<std::wstring> with_utc(const offline_os_info& os) {
  auto lines = ide_boot_reg_lines();
  lines.insert(lines.end(), utc_lines.begin(), utc_lines.end());
  if (nt52_server(os)) lines.insert(lines.end(), intel_ide_lines.begin(), intel_ide_lines.end());
  return lines;
}

}  // namespace

const std::vector<std::wstring>& ide_boot_reg_lines() {
  static const std::vector<std::wstring> lines = build_ide_lines();
  return lines;
}

bool inject_xen_drivers(located_system& system, offline_os_info& os, const std::wstring& drivers_path,
                        const std::wstring& agent_source, const std::string& agent_settings) {
  const std::wstring xen = child_of(drivers_path, L"Xen");
  if (!is_folder(xen)) return false;
  if (!apply_lines(os, with_utc(os))) return false;
  restore_ide(system, os);
  return stage_agent(system, os, agent_source,
                     {child_of(xen, os.is_x64() ? L"x64" : L"x86"), child_of(xen, L"batch")}, agent_settings);
}

bool inject_aws_drivers(located_system& system, offline_os_info& os, const std::wstring& drivers_path,
                        const std::wstring& agent_source, const std::string& agent_settings) {
  const std::wstring aws = child_of(drivers_path, L"AWS");
  if (!is_folder(aws)) return false;
  if (!apply_lines(os, with_utc(os))) return false;
  restore_ide(system, os);
  std::vector<std::wstring> folders;
  if (is_32_bit(os) || nt52_server(os) || nt60(os))
    folders = {child_of(aws, os.is_x64() ? L"x64" : L"x86"), child_of(aws, L"batch")};
  else
    folders = {child_of(aws, L"aws_pv_drivers")};
  return stage_agent(system, os, agent_source, folders, agent_settings);
}

bool inject_hyperv_drivers(located_system& system, offline_os_info& os, const std::wstring& drivers_path,
                           const std::wstring& agent_source, const std::string& agent_settings) {
  const std::wstring hyperv = child_of(drivers_path, L"HyperV");
  if (!is_folder(hyperv)) return false;
  if (!apply_lines(os, ide_boot_reg_lines())) return false;
  if (nt5x(os)) restore_ide_and_hid(system, os);
  try {
    const std::wstring support = child_of(hyperv, L"support");
    const std::wstring drivers =
        is_folder(support) ? child_of(support, os.is_x64() ? L"amd64" : L"x86") : std::wstring();
    return inject_drivers(system, os, drivers, agent_source, {}, agent_settings);
  } catch (const std::filesystem::filesystem_error& e) {
    trace_log_located(1, L"%S", e.what());
    return false;
  }
}

bool inject_vmware_drivers(located_system& system, offline_os_info& os, const std::wstring& drivers_path,
                           const std::wstring& agent_source, const std::vector<scsi_adapter>& adapters,
                           const std::string& agent_settings) {
  const std::wstring vmware = child_of(drivers_path, L"VMWare");
  if (!is_folder(vmware)) return false;
  std::vector<std::wstring> lines{L"[@" + hklm_ccs + L"Services\\QL2300]", L"\"Start\"=dword:00000004"};
  if (nt52_server(os)) {
    restore_driver_file(system, os, L"symmpi.sys");
    auto s = symmpi_lines();
    lines.insert(lines.end(), s.begin(), s.end());
  } else if (!(os.major_version == 5 &&
               (os.minor_version == 0 || ((os.minor_version == 1 || os.minor_version == 2) && os.product_type == 1)))) {
    for (const auto& x : {L"[@" + hklm_ccs + L"Services\\LSI_SCSI]", std::wstring(L"\"Start\"=dword:00000000"),
                          L"[@" + hklm_ccs + L"Services\\LSI_SAS]", std::wstring(L"\"Start\"=dword:00000000"),
                          L"[-" + hklm_ccs + L"Services\\LSI_SAS\\StartOverride]"})
      lines.push_back(x);
  }
  if (!apply_lines(os, lines)) return false;
  try {
    return inject_drivers(system, os, child_of(vmware, os.is_x64() ? L"amd64" : L"x86"), agent_source, adapters,
                          agent_settings);
  } catch (const std::filesystem::filesystem_error& e) {
    trace_log_located(1, L"%S", e.what());
    return false;
  }
}

bool inject_qemu_drivers(located_system& system, offline_os_info& os, const std::wstring& drivers_path,
                         const std::wstring& agent_source, const std::string& agent_settings, bool remove_before,
                         bool disable_dism) {
  if (!apply_lines(os, ide_boot_reg_lines())) return false;
  if (nt5x(os)) restore_ide_and_hid(system, os);
  return inject_virtio_drivers(system, os, drivers_path, agent_source, agent_settings, remove_before, disable_dism,
                               false);
}

}  // namespace convert
