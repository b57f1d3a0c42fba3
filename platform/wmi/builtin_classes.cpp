// The classes every repository starts with, and the providers that describe
// this machine: the operating system from the machine profile
// (host/host_profile.hpp), the product record from the firmware's DMI table,
// the machine's maker from the profile or the DMI table.
#include <cwctype>
#include <fstream>
#include <sstream>

#include "platform/host/host_identity.hpp"
#include "platform/host/host_profile.hpp"
#include "platform/host/system_figures.hpp"
#include "platform/utf.hpp"
#include "platform/hyperv/hyperv_classes.hpp"
#include "platform/wmi/repository.hpp"
#include "platform/wmi/bcd_classes.hpp"
#include "platform/wmi/defender_classes.hpp"
#include "platform/wmi/network_classes.hpp"
#include "platform/wmi/storage_classes.hpp"

namespace platform::wmi {

namespace {

// Kilobytes of a /proc/meminfo line, or nothing.
std::optional<std::uint64_t> meminfo_kb(const std::string& field) {
  std::ifstream f(proc_root() / "meminfo");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field + ":", 0) != 0) continue;
    std::istringstream in(line.substr(field.size() + 1));
    std::uint64_t kb = 0;
    if (in >> kb) return kb;
  }
  return std::nullopt;
}

std::wstring product_family(const host_profile& p) {
  DWORD build = p.kernel32_version[2];
  if (p.product_type == VER_NT_WORKSTATION) {
    if (build >= 22000) return L"Windows 11";
    if (build >= 10240) return L"Windows 10";
    if (build >= 9600) return L"Windows 8.1";
    if (build >= 9200) return L"Windows 8";
    if (build >= 7600) return L"Windows 7";
    if (build >= 6000) return L"Windows Vista";
    return L"Windows XP";
  }
  if (build >= 20348) return L"Windows Server 2022";
  if (build >= 17763) return L"Windows Server 2019";
  if (build >= 14393) return L"Windows Server 2016";
  if (build >= 9600) return L"Windows Server 2012 R2";
  if (build >= 9200) return L"Windows Server 2012";
  if (build >= 7600) return L"Windows Server 2008 R2";
  if (build >= 6000) return L"Windows Server 2008";
  return L"Windows Server 2003";
}

std::wstring edition(DWORD product) {
  switch (product) {
    case 1: return L" Ultimate";
    case 4: return L" Enterprise";
    case 7: return L" Standard";
    case 8: return L" Datacenter";
    case 10: return L" Enterprise";
    case 48: return L" Pro";
    default: return L"";
  }
}

void provide_operating_system(cim_namespace& ns, std::vector<com_ptr<cim_object>>& out) {
  host_profile p = load_host_profile();
  std::wstring computer;
  get_computer_name(ComputerNameNetBIOS, computer);
  std::wstring caption = L"Microsoft " + product_family(p) + edition(p.product);
  auto os = ns.new_instance(L"Win32_OperatingSystem");
  os->set(L"Name", caption + L"|C:\\Windows|\\Device\\Harddisk0\\Partition2")
      .set(L"Caption", caption)
      .set(L"Version", std::to_wstring(p.kernel32_version[0]) + L"." + std::to_wstring(p.kernel32_version[1]) +
                           L"." + std::to_wstring(p.kernel32_version[2]))
      .set(L"BuildNumber", std::to_wstring(p.kernel32_version[2]))
      .set(L"CSName", computer)
      .set(L"OSArchitecture", p.architecture == PROCESSOR_ARCHITECTURE_INTEL ? L"32-bit" : L"64-bit")
      .set(L"ProductType", static_cast<unsigned>(p.product_type))
      .set(L"OperatingSystemSKU", static_cast<unsigned>(p.product))
      .set(L"ServicePackMajorVersion", static_cast<unsigned>(p.service_pack_major))
      .set(L"ServicePackMinorVersion", static_cast<unsigned>(p.service_pack_minor))
      .set(L"SystemDirectory", L"C:\\Windows\\system32")
      .set(L"WindowsDirectory", L"C:\\Windows")
      .set(L"SystemDrive", L"C:")
      .set(L"OSType", 18u)
      .set(L"Manufacturer", L"Microsoft Corporation");
  if (!p.service_pack.empty()) os->set(L"CSDVersion", p.service_pack);
  if (auto kb = meminfo_kb("MemTotal")) os->set(L"TotalVisibleMemorySize", *kb);
  if (auto kb = meminfo_kb("MemAvailable")) os->set(L"FreePhysicalMemory", *kb);
  out.push_back(os);
}

void provide_computer_system_product(cim_namespace& ns, std::vector<com_ptr<cim_object>>& out) {
  auto field = [](const char* name) -> std::optional<std::wstring> {
    std::string v;
    if (!read_dmi_field(name, v)) return std::nullopt;
    return utf8_to_wide(v);
  };
  auto product = ns.new_instance(L"Win32_ComputerSystemProduct");
  product->set(L"Caption", L"Computer System Product")
      .set(L"Description", L"Computer System Product")
      .set(L"IdentifyingNumber", field("product_serial").value_or(L""))
      .set(L"Name", field("product_name").value_or(L""))
      .set(L"Version", field("product_version").value_or(L""));
  if (auto v = field("sys_vendor")) product->set(L"Vendor", *v);
  if (auto v = field("product_sku")) product->set(L"SKUNumber", *v);
  if (auto v = field("product_uuid")) {
    std::wstring uuid = *v;
    for (auto& c : uuid) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    product->set(L"UUID", uuid);
  }
  out.push_back(product);
}

// The machine itself: its maker from the profile, else from the firmware;
// its memory and processors from the same host figures the memory and
// processor counters read.
void provide_computer_system(cim_namespace& ns, std::vector<com_ptr<cim_object>>& out) {
  host_profile p = load_host_profile();
  std::wstring computer;
  get_computer_name(ComputerNameNetBIOS, computer);
  std::wstring maker = p.manufacturer;
  if (maker.empty()) {
    std::string v;
    if (read_dmi_field("sys_vendor", v)) maker = utf8_to_wide(v);
  }
  std::wstring model = p.model;
  if (model.empty()) {
    std::string v;
    if (read_dmi_field("product_name", v)) model = utf8_to_wide(v);
  }
  auto system = ns.new_instance(L"Win32_ComputerSystem");
  system->set(L"Name", computer).set(L"Caption", computer).set(L"Manufacturer", maker).set(L"Model", model);
  MEMORYSTATUSEX memory;
  if (p.total_physical_memory)
    system->set(L"TotalPhysicalMemory", *p.total_physical_memory);
  else if (GlobalMemoryStatusEx(memory))
    system->set(L"TotalPhysicalMemory", memory.ullTotalPhys);
  const auto cpus = static_cast<unsigned>(per_cpu_times().size());
  if (cpus) system->set(L"NumberOfProcessors", 1u).set(L"NumberOfLogicalProcessors", cpus);
  out.push_back(system);
}

// The firmware: its version from the profile, else from the DMI table.
void provide_bios(cim_namespace& ns, std::vector<com_ptr<cim_object>>& out) {
  host_profile p = load_host_profile();
  std::wstring version = p.bios_version;
  std::string v;
  if (version.empty() && read_dmi_field("bios_version", v)) version = utf8_to_wide(v);
  std::wstring vendor;
  if (read_dmi_field("bios_vendor", v)) vendor = utf8_to_wide(v);
  auto bios = ns.new_instance(L"Win32_BIOS");
  bios->set(L"Name", L"BIOS").set(L"SMBIOSBIOSVersion", version).set(L"Manufacturer", vendor);
  out.push_back(bios);
}

void provide_physical_memory(cim_namespace& ns, std::vector<com_ptr<cim_object>>& out) {
  host_profile p = load_host_profile();
  if (p.memory_banks) {
    for (std::size_t i = 0; i < p.memory_banks->size(); ++i) {
      auto bank = ns.new_instance(L"Win32_PhysicalMemory");
      bank->set(L"Tag", L"Physical Memory " + std::to_wstring(i));
      if ((*p.memory_banks)[i]) bank->set(L"Capacity", (*p.memory_banks)[i]);
      out.push_back(bank);
    }
    return;
  }
  MEMORYSTATUSEX memory;
  if (!GlobalMemoryStatusEx(memory)) return;
  auto bank = ns.new_instance(L"Win32_PhysicalMemory");
  bank->set(L"Tag", L"Physical Memory 0").set(L"Capacity", memory.ullTotalPhys);
  out.push_back(bank);
}

}  // namespace

void define_job_class(cim_namespace& ns) {
  ns.define_class(L"CIM_ConcreteJob")
      .key(L"InstanceID", CIM_STRING)
      .property(L"Caption", CIM_STRING)
      .property(L"Description", CIM_STRING)
      .property(L"ElementName", CIM_STRING)
      .property(L"Name", CIM_STRING)
      .property(L"JobState", CIM_UINT16)
      .property(L"JobStatus", CIM_STRING)
      .property(L"PercentComplete", CIM_UINT16)
      .property(L"ErrorCode", CIM_UINT16)
      .property(L"ErrorDescription", CIM_STRING)
      .commit();
}

void install_builtin_classes(repository& repo, bool providers) {
  cim_namespace& ns = repo.ns(L"root\\cimv2");
  define_job_class(ns);
  ns.define_class(L"Win32_OperatingSystem")
      .key(L"Name", CIM_STRING)
      .property(L"Caption", CIM_STRING)
      .property(L"Version", CIM_STRING)
      .property(L"BuildNumber", CIM_STRING)
      .property(L"CSName", CIM_STRING)
      .property(L"CSDVersion", CIM_STRING)
      .property(L"OSArchitecture", CIM_STRING)
      .property(L"ProductType", CIM_UINT32)
      .property(L"OperatingSystemSKU", CIM_UINT32)
      .property(L"ServicePackMajorVersion", CIM_UINT16)
      .property(L"ServicePackMinorVersion", CIM_UINT16)
      .property(L"SystemDirectory", CIM_STRING)
      .property(L"WindowsDirectory", CIM_STRING)
      .property(L"SystemDrive", CIM_STRING)
      .property(L"OSType", CIM_UINT16)
      .property(L"Manufacturer", CIM_STRING)
      .property(L"TotalVisibleMemorySize", CIM_UINT64)
      .property(L"FreePhysicalMemory", CIM_UINT64)
      .commit();
  ns.define_class(L"Win32_ComputerSystemProduct")
      .key(L"IdentifyingNumber", CIM_STRING)
      .key(L"Name", CIM_STRING)
      .key(L"Version", CIM_STRING)
      .property(L"Caption", CIM_STRING)
      .property(L"Description", CIM_STRING)
      .property(L"SKUNumber", CIM_STRING)
      .property(L"UUID", CIM_STRING)
      .property(L"Vendor", CIM_STRING)
      .commit();
  ns.define_class(L"Win32_ComputerSystem")
      .key(L"Name", CIM_STRING)
      .property(L"Caption", CIM_STRING)
      .property(L"Manufacturer", CIM_STRING)
      .property(L"Model", CIM_STRING)
      .property(L"TotalPhysicalMemory", CIM_UINT64)
      .property(L"NumberOfProcessors", CIM_UINT32)
      .property(L"NumberOfLogicalProcessors", CIM_UINT32)
      .commit();
  ns.define_class(L"Win32_BIOS")
      .key(L"Name", CIM_STRING)
      .property(L"SMBIOSBIOSVersion", CIM_STRING)
      .property(L"Manufacturer", CIM_STRING)
      .commit();
  ns.define_class(L"Win32_PhysicalMemory")
      .key(L"Tag", CIM_STRING)
      .property(L"Capacity", CIM_UINT64)
      .commit();
  if (providers) {
    ns.set_provider(L"Win32_ComputerSystem", provide_computer_system);
    ns.set_provider(L"Win32_PhysicalMemory", provide_physical_memory);
    ns.set_provider(L"Win32_BIOS", provide_bios);
    ns.set_provider(L"Win32_OperatingSystem", provide_operating_system);
    ns.set_provider(L"Win32_ComputerSystemProduct", provide_computer_system_product);
  }
  install_storage_classes(repo, providers);
  install_bcd_classes(repo, providers);
  install_network_classes(repo, providers);
  install_defender_classes(repo, providers);
  if (providers) hyperv::install_hyperv_classes(repo);
}

}  // namespace platform::wmi
