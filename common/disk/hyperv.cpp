#include "common/disk/hyperv.hpp"

#include "common/disk/vhdx.hpp"
#include "tessel/common/guid.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/environment.hpp"

namespace disk {

using tessel::windows::wmi_object;
using namespace tessel;
using platform::HRESULT;
using platform::FAILED;
using platform::SUCCEEDED;

namespace {

const wchar_t* const sub_type_1 = L"Microsoft:Hyper-V:SubType:1";
const wchar_t* const sub_type_2 = L"Microsoft:Hyper-V:SubType:2";

std::wstring doubled_backslashes(const std::wstring& text) {
  std::wstring out;
  for (wchar_t c : text) {
    out += c;
    if (c == L'\\') out += L'\\';
  }
  return out;
}

std::wstring text_of(wmi_object& o) {
  std::wstring text;
  o.get_text(text);
  return text;
}

template <class T>
void read(wmi_object& o, const wchar_t* name, T& value) {
  T v{};
  if (SUCCEEDED(o.get_parameter(name, v))) value = v;
}

bool is_guid_text(const std::wstring& text) {
  try {
    guid_ g;
    g = text;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::shared_ptr<hyperv> hyperv::get() {
  try {
    windows::operating_system os;
    const auto& v = os.version;
    bool v2 = v.dwPlatformId == 2 && (v.dwMajorVersion > 6 || (v.dwMajorVersion == 6 && v.dwMinorVersion >= 3));
    auto h = std::make_shared<hyperv>();
    HRESULT hr = h->connect(v2 ? L"virtualization\\v2" : L"virtualization", L".", L"", L"");
    if (hr < 0) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Cannot connect (cimv2) - 0x%08X", static_cast<std::uint32_t>(hr));
      return nullptr;
    }
    return h;
  } catch (...) {
    return nullptr;
  }
}

bool hyperv::run(wmi_object& target, const std::wstring& method, wmi_object& in, wmi_object& out) {
  std::uint32_t result = 0;
  std::wstring description;
  HRESULT hr = target.exec_method(method, in, out, result, description);
  if (FAILED(hr) || result != 0) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"%s failed (0x%08X, %u): %s", method, static_cast<std::uint32_t>(hr),
                      result, description);
    return false;
  }
  return true;
}

std::map<std::wstring, std::wstring> hyperv::get_virtual_machines() {
  std::map<std::wstring, std::wstring> out;
  for (auto& system : query_wmi_objects(L"Msvm_ComputerSystem")) {
    std::wstring name, element;
    system.get_parameter(L"Name", name);
    if (!is_guid_text(name)) continue;
    system.get_parameter(L"ElementName", element);
    out[name] = element;
  }
  return out;
}

std::vector<std::shared_ptr<hyperv::virtual_switch>> hyperv::get_virtual_switches() {
  std::vector<std::shared_ptr<virtual_switch>> out;
  try {
    for (auto& s : query_wmi_objects(L"Msvm_VirtualEthernetSwitch")) {
      auto v = std::make_shared<virtual_switch>();
      s.get_parameter(L"__PATH", v->path);
      s.get_parameter(L"Name", v->name);
      s.get_parameter(L"ElementName", v->element_name);
      out.push_back(v);
    }
  } catch (const std::exception&) {
  }
  return out;
}

std::shared_ptr<hyperv::virtual_machine> hyperv::get_virtual_machine(const std::wstring& name) {
  for (auto& system : query_wmi_objects(L"Msvm_ComputerSystem")) {
    std::wstring n;
    system.get_parameter(L"Name", n);
    if (n == name) return get_virtual_machine_detail(system);
  }
  return nullptr;
}

std::shared_ptr<hyperv::virtual_machine> hyperv::get_virtual_machine_detail(wmi_object& system) {
  auto vm = std::make_shared<virtual_machine>();
  read(system, L"Name", vm->name);
  read(system, L"ElementName", vm->element_name);
  read(system, L"EnabledState", vm->enabled_state);
  read(system, L"OperationalStatus", vm->operational_status);
  wmi_object settings = system.get_related(L"Msvm_VirtualSystemSettingData", L"Msvm_SettingsDefineState");
  read(settings, L"ConfigurationDataRoot", vm->configuration_data_root);
  std::wstring subtype;
  read(settings, L"VirtualSystemSubType", subtype);
  vm->generation = subtype == sub_type_1 ? L"1" : L"2";
  read(settings, L"SecureBootEnabled", vm->secure_boot);
  std::uint64_t quantity = 0;
  wmi_object processor = settings.get_related(L"Msvm_ProcessorSettingData", L"Msvm_VirtualSystemSettingDataComponent");
  read(processor, L"VirtualQuantity", quantity);
  vm->processors = static_cast<std::uint32_t>(quantity);
  quantity = 0;
  wmi_object memory = settings.get_related(L"Msvm_MemorySettingData", L"Msvm_VirtualSystemSettingDataComponent");
  read(memory, L"VirtualQuantity", quantity);
  vm->memory = static_cast<std::uint32_t>(quantity);

  for (auto& image : settings.get_relateds(L"Msvm_StorageAllocationSettingData", L"Msvm_VirtualSystemSettingDataComponent")) {
    std::uint16_t type = 0;
    read(image, L"ResourceType", type);
    if (type != 31) continue;
    auto d = std::make_shared<virtual_hard_disk>();
    std::wstring drive_path;
    std::vector<std::wstring> hosts;
    read(image, L"Parent", drive_path);
    read(image, L"HostResource", hosts);
    if (!hosts.empty()) d->path = hosts.front();
    wmi_object drive = get_wmi_object(drive_path);
    read(drive, L"AddressOnParent", d->address_on_parent);
    virtual_disk_info info;
    if (!d->path.empty() && get_virtual_disk_info(d->path, info) == 0) {
      d->identifier = info.identifier;
      d->virtual_size = info.virtual_size;
    }
    std::wstring controller_path, controller_name;
    read(drive, L"Parent", controller_path);
    wmi_object controller = get_wmi_object(controller_path);
    read(controller, L"ElementName", controller_name);
    vm->disks[controller_name].push_back(d);
  }

  for (auto& port : settings.get_relateds(L"Msvm_SyntheticEthernetPortSettingData", L"Msvm_VirtualSystemSettingDataComponent")) {
    auto a = std::make_shared<network_adapter>();
    read(port, L"InstanceID", a->instance_id);
    read(port, L"ElementName", a->element_name);
    std::wstring address;
    read(port, L"Address", address);
    if (address.size() >= 12)
      a->mac_address = wformat(L"%s:%s:%s:%s:%s:%s", address.substr(0, 2), address.substr(2, 2), address.substr(4, 2),
                               address.substr(6, 2), address.substr(8, 2), address.substr(10, 2));
    read(port, L"Connection", a->connection);
    read(port, L"StaticMacAddress", a->static_mac_address);
    vm->network_adapters.push_back(a);
  }

  for (auto& conn : settings.get_relateds(L"Msvm_EthernetPortAllocationSettingData", L"Msvm_VirtualSystemSettingDataComponent")) {
    std::wstring parent;
    read(conn, L"Parent", parent);
    for (auto& a : vm->network_adapters) {
      if (a->instance_id.empty() || parent.find(doubled_backslashes(a->instance_id)) == std::wstring::npos) continue;
      std::vector<std::wstring> hosts;
      read(conn, L"HostResource", hosts);
      if (!hosts.empty()) {
        wmi_object sw = get_wmi_object(hosts.front());
        read(sw, L"ElementName", a->switch_element_name);
        read(sw, L"Name", a->switch_name);
      }
      break;
    }
  }
  return vm;
}

bool hyperv::request_state_change(const std::wstring& name, std::uint16_t state) {
  bool matched = false, accepted = true;
  for (auto& system : query_wmi_objects(L"Msvm_ComputerSystem")) {
    std::wstring n;
    system.get_parameter(L"Name", n);
    if (n != name) continue;
    matched = true;
    wmi_object in = system.get_input_parameters(L"RequestStateChange"), out;
    in.set_parameter(L"RequestedState", state);
    if (!run(system, L"RequestStateChange", in, out)) accepted = false;
  }
  return matched && accepted;
}

bool hyperv::shutdown_virtual_machine(const std::wstring& name) {
  bool matched = false, accepted = true;
  for (auto& system : query_wmi_objects(L"Msvm_ComputerSystem")) {
    std::wstring n;
    system.get_parameter(L"Name", n);
    if (n != name) continue;
    matched = true;
    wmi_object component = system.get_related(L"Msvm_ShutdownComponent", L"Msvm_SystemDevice");
    wmi_object in = component.get_input_parameters(L"InitiateShutdown"), out;
    in.set_parameter(L"Force", true);
    in.set_parameter(L"Reason", L"Remote shutdown.");
    if (!run(component, L"InitiateShutdown", in, out)) accepted = false;
  }
  return matched && accepted;
}

bool hyperv::remove_virtual_machine(const std::wstring& name) {
  bool matched = false, accepted = true;
  for (auto& system : query_wmi_objects(L"Msvm_ComputerSystem")) {
    std::wstring n, path;
    system.get_parameter(L"Name", n);
    if (n != name) continue;
    matched = true;
    {
      wmi_object in = system.get_input_parameters(L"RequestStateChange"), out;
      in.set_parameter(L"RequestedState", std::uint16_t{5});
      std::uint32_t ignored = 0;
      std::wstring description;
      system.exec_method(L"RequestStateChange", in, out, ignored, description);
    }
    system.get_parameter(L"__PATH", path);
    wmi_object service = query_wmi_object(L"Msvm_VirtualSystemManagementService");
    wmi_object in = service.get_input_parameters(L"DestroySystem"), out;
    in.set_parameter(L"AffectedSystem", path);
    if (!run(service, L"DestroySystem", in, out)) accepted = false;
  }
  return matched && accepted;
}

std::vector<std::wstring> hyperv::new_virtual_system_identifiers() {
  return {wformat(L"{%s}", guid_::create().to_wstring())};
}

wmi_object hyperv::get_default_allocation_settings(int type, const std::wstring& subtype) {
  auto capabilities = exec_query(wformat(
      L"Select * from Msvm_AllocationCapabilities WHERE ResourceType = %d AND ResourceSubType = '%s'", type, subtype));
  if (capabilities.empty()) return {};
  std::wstring path;
  capabilities.front().get_parameter(L"__PATH", path);
  auto defines = exec_query(wformat(
      L"Select * from Msvm_SettingsDefineCapabilities WHERE ValueRange = 0 AND GroupComponent = '%s'",
      doubled_backslashes(path)));
  if (defines.empty()) return {};
  std::wstring part;
  defines.front().get_parameter(L"PartComponent", part);
  wmi_object settings = get_wmi_object(part), copy;
  if (FAILED(settings.clone(copy))) return {};
  return copy;
}

std::shared_ptr<hyperv::virtual_machine> hyperv::create_virtual_machine(const virtual_machine_config_spec& machine) {
  auto vm = define(machine);
  if (!vm) trace_log_located(TRACE_LOG_LEVEL_ERROR, L"The virtual machine (%s) was not defined whole.", machine.name);
  return vm;
}

std::shared_ptr<hyperv::virtual_machine> hyperv::define(const virtual_machine_config_spec& machine) {
  const bool gen1 = machine.generation == 1;
  wmi_object service = query_wmi_object(L"Msvm_VirtualSystemManagementService");
  wmi_object settings;
  HRESULT hr = spawn_instance(L"Msvm_VirtualSystemSettingData", settings);
  if (FAILED(hr)) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Cannot spawn_instance(Msvm_VirtualSystemSettingData) - 0x%08X",
                      static_cast<std::uint32_t>(hr));
    return nullptr;
  }
  settings.set_parameter(L"ElementName", machine.name);
  settings.set_parameter(L"VirtualSystemSubType", gen1 ? sub_type_1 : sub_type_2);
  if (!gen1) settings.set_parameter(L"SecureBootEnabled", false);
  if (!machine.configuration_data_root.empty()) settings.set_parameter(L"ConfigurationDataRoot", machine.configuration_data_root);
  if (!machine.notes.empty()) settings.set_parameter(L"Notes", std::vector<std::wstring>{machine.notes});
  std::wstring text = text_of(settings);
  trace_log(TRACE_LOG_LEVEL_INFO, L"setting_data : %s", text);

  // Adds settings texts to a configuration; the paths of what was added, or
  // false when the host refused.
  auto add = [&](const std::wstring& configuration, const std::vector<std::wstring>& texts,
                 std::vector<std::wstring>& made) {
    wmi_object in = service.get_input_parameters(L"AddResourceSettings"), out;
    in.set_parameter(L"AffectedConfiguration", configuration);
    in.set_parameter(L"ResourceSettings", texts);
    if (!run(service, L"AddResourceSettings", in, out)) return false;
    made.clear();
    out.get_parameter(L"ResultingResourceSettings", made);
    return made.size() == texts.size();
  };
  // A default settings object of a kind, or false when the host has none.
  auto fresh = [&](int type, const wchar_t* subtype, wmi_object& out) {
    out = get_default_allocation_settings(type, subtype);
    if (out.get()) return true;
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"No default settings of resource type %d (%s).", type, subtype);
    return false;
  };

  std::wstring system_path;
  {
    wmi_object in = service.get_input_parameters(L"DefineSystem"), out;
    in.set_parameter(L"SystemSettings", text);
    in.set_parameter(L"ResourceSettings", std::vector<std::wstring>{});
    if (!run(service, L"DefineSystem", in, out)) return nullptr;
    out.get_parameter(L"ResultingSystem", system_path);
    if (system_path.empty()) return nullptr;
  }
  wmi_object system = get_wmi_object(system_path);
  wmi_object vssd = system.get_related(L"Msvm_VirtualSystemSettingData", L"Msvm_SettingsDefineState");
  std::wstring vssd_path;
  vssd.get_parameter(L"__PATH", vssd_path);

  std::vector<std::wstring> modified;
  if (machine.processors != 0) {
    wmi_object p = vssd.get_related(L"Msvm_ProcessorSettingData", L"Msvm_VirtualSystemSettingDataComponent");
    p.set_parameter(L"VirtualQuantity", static_cast<std::uint64_t>(machine.processors));
    modified.push_back(text_of(p));
    trace_log(TRACE_LOG_LEVEL_INFO, L"processor : %s", modified.back());
  }
  if (machine.memory != 0) {
    wmi_object m = vssd.get_related(L"Msvm_MemorySettingData", L"Msvm_VirtualSystemSettingDataComponent");
    for (const wchar_t* name : {L"Limit", L"Reservation", L"VirtualQuantity"})
      m.set_parameter(name, static_cast<std::uint64_t>(machine.memory));
    modified.push_back(text_of(m));
    trace_log(TRACE_LOG_LEVEL_INFO, L"memory : %s", modified.back());
  }
  if (!modified.empty()) {
    wmi_object in = service.get_input_parameters(L"ModifyResourceSettings"), out;
    in.set_parameter(L"ResourceSettings", modified);
    if (!run(service, L"ModifyResourceSettings", in, out)) return nullptr;
  }

  // SCSI controllers: for generation 2 also one for a DVD drive that would
  // otherwise find none (no disks, or a multiple of 64 of them).
  const std::size_t disks = machine.disks.size();
  std::size_t devices = disks + (!gen1 && machine.dvd ? 1 : 0);
  std::size_t controllers = 0;
  if (!gen1 && devices > 0) controllers = (devices - 1) / 64 + 1;
  if (gen1 && disks > 1) controllers = (disks - 1) / 64 + 1;
  std::vector<std::wstring> texts;
  for (std::size_t i = 0; i < controllers; ++i) {
    wmi_object c;
    if (!fresh(6, L"Microsoft:Hyper-V:Synthetic SCSI Controller", c)) return nullptr;
    c.set_parameter(L"ElementName", L"SCSI Controller");
    c.set_parameter(L"VirtualSystemIdentifiers", new_virtual_system_identifiers());
    texts.push_back(text_of(c));
    trace_log(TRACE_LOG_LEVEL_INFO, L"scsi : %s", texts.back());
  }
  std::vector<std::wstring> list;
  if (!add(system_path, texts, list)) return nullptr;
  if (gen1) {
    for (auto& r : vssd.get_relateds(L"Msvm_ResourceAllocationSettingData", L"Msvm_VirtualSystemSettingDataComponent")) {
      std::wstring type, path;
      std::uint16_t t = 0;
      if (SUCCEEDED(r.get_parameter(L"ResourceType", t))) type = std::to_wstring(t);
      if (type != L"5") continue;
      r.get_parameter(L"__PATH", path);
      list.insert(list.begin(), path);
    }
  }

  std::size_t c = 0, l = 0;
  auto controller = [&](std::size_t index, std::wstring& path) {
    if (index >= list.size()) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"No controller %u for the drive.", static_cast<unsigned>(index));
      return false;
    }
    path = list[index];
    return true;
  };
  for (const auto& file : machine.disks) {
    if (l == 64) {
      l = 0;
      ++c;
    }
    std::wstring parent;
    wmi_object drive, image;
    if (!controller(c, parent) || !fresh(17, L"Microsoft:Hyper-V:Synthetic Disk Drive", drive)) return nullptr;
    drive.set_parameter(L"AddressOnParent", wformat(L"%d", static_cast<int>(l)));
    drive.set_parameter(L"Parent", parent);
    std::wstring drive_text = text_of(drive);
    trace_log(TRACE_LOG_LEVEL_INFO, L"disk_drive : %s", drive_text);
    std::vector<std::wstring> made;
    if (!add(system_path, {drive_text}, made)) return nullptr;
    if (!fresh(31, L"Microsoft:Hyper-V:Virtual Hard Disk", image)) return nullptr;
    image.set_parameter(L"Parent", made.front());
    image.set_parameter(L"HostResource", std::vector<std::wstring>{file});
    std::wstring image_text = text_of(image);
    trace_log(TRACE_LOG_LEVEL_INFO, L"vhd_disk : %s", image_text);
    if (!add(system_path, {image_text}, made)) return nullptr;
    if (c == 0 && l == 0 && gen1)
      c = 2;
    else
      ++l;
  }

  if (machine.dvd) {
    std::size_t dc = gen1 ? 1 : c, dl = gen1 ? 1 : l;
    if (!gen1 && dl == 64) {
      dl = 0;
      ++dc;
    }
    std::wstring parent;
    wmi_object dvd;
    if (!controller(dc, parent) || !fresh(16, L"Microsoft:Hyper-V:Synthetic DVD Drive", dvd)) return nullptr;
    dvd.set_parameter(L"AddressOnParent", wformat(L"%d", static_cast<int>(dl)));
    dvd.set_parameter(L"Parent", parent);
    std::wstring dvd_text = text_of(dvd);
    trace_log(TRACE_LOG_LEVEL_INFO, L"dvd_drive : %s", dvd_text);
    std::vector<std::wstring> made;
    if (!add(system_path, {dvd_text}, made)) return nullptr;
  }

  if (!machine.network_adapters.empty()) {
    std::vector<std::wstring> ports;
    for (const auto& a : machine.network_adapters) {
      wmi_object port;
      if (!fresh(10, L"Microsoft:Hyper-V:Synthetic Ethernet Port", port)) return nullptr;
      if (!a.mac_address.empty()) {
        std::wstring address;
        for (wchar_t ch : a.mac_address)
          if (ch != L':') address += ch;
        port.set_parameter(L"Address", address);
      }
      port.set_parameter(L"StaticMacAddress", a.static_mac_address);
      port.set_parameter(L"ElementName", L"Network Adapter");
      port.set_parameter(L"VirtualSystemIdentifiers", new_virtual_system_identifiers());
      ports.push_back(text_of(port));
      trace_log(TRACE_LOG_LEVEL_INFO, L"net : %s", ports.back());
    }
    std::vector<std::wstring> made;
    if (!add(vssd_path, ports, made)) return nullptr;
    std::vector<std::wstring> connections;
    for (std::size_t i = 0; i < made.size(); ++i) {
      const auto& a = machine.network_adapters[i];
      if (a.switch_path.empty()) continue;
      wmi_object conn;
      if (!fresh(33, L"Microsoft:Hyper-V:Ethernet Connection", conn)) return nullptr;
      conn.set_parameter(L"HostResource", std::vector<std::wstring>{a.switch_path});
      conn.set_parameter(L"Parent", made[i]);
      connections.push_back(text_of(conn));
      trace_log(TRACE_LOG_LEVEL_INFO, L"conn : %s", connections.back());
    }
    std::vector<std::wstring> linked;
    if (!add(vssd_path, connections, linked)) return nullptr;
  }
  return get_virtual_machine_detail(system);
}

}  // namespace disk
