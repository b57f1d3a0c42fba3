#include "platform/wmi/network_classes.hpp"

#include <arpa/inet.h>

#include <cstdio>
#include <cwctype>

#include "platform/net/adapter_model.hpp"
#include "platform/net/adapters.hpp"
#include "platform/utf.hpp"
#include "platform/wmi/repository.hpp"

namespace platform::wmi {

namespace {

namespace pn = platform::net;

const wchar_t* const adapter_class = L"Win32_NetworkAdapter";
const wchar_t* const config_class = L"Win32_NetworkAdapterConfiguration";
const wchar_t* const setting_class = L"Win32_NetworkAdapterSetting";

// Return values of the configuration methods.
constexpr unsigned ok = 0;
constexpr unsigned reboot_required = 1;
constexpr unsigned invalid_subnet_mask = 66;
constexpr unsigned invalid_parameter = 68;
constexpr unsigned more_than_five_gateways = 69;
constexpr unsigned invalid_address = 70;
constexpr unsigned invalid_gateway = 71;
constexpr unsigned access_denied = 91;
constexpr unsigned not_found = 94;

bool is_ipv4(const std::string& text) {
  in_addr a;
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

std::wstring wide(const std::string& s) { return utf8_to_wide(s); }

// Sets one property of an instance from the model's text, by the class's type.
void put(cim_object& o, const property_def& prop, const pn::model_adapter& a) {
  auto value = a.get(wide_to_utf8(prop.name));
  if (!value) return;  // NULL
  const CIMTYPE base = static_cast<CIMTYPE>(prop.type & ~CIM_FLAG_ARRAY);
  try {
    if (prop.type & CIM_FLAG_ARRAY) {
      auto items = a.list(wide_to_utf8(prop.name));
      if (base == CIM_STRING) {
        std::vector<std::wstring> texts;
        for (auto& i : items) texts.push_back(wide(i));
        o.set(prop.name, texts);
      } else {
        std::vector<std::uint32_t> numbers;
        for (auto& i : items) numbers.push_back(static_cast<std::uint32_t>(std::stoul(i)));
        o.set(prop.name, numbers);
      }
    } else if (base == CIM_STRING) {
      o.set(prop.name, wide(*value));
    } else if (base == CIM_BOOLEAN) {
      o.set(prop.name, *value == "TRUE" || *value == "true" || *value == "1");
    } else {
      o.set(prop.name, static_cast<std::uint64_t>(std::stoull(*value)));
    }
  } catch (const std::exception&) {
    // A value the type cannot hold stays NULL.
  }
}

com_ptr<cim_object> instance_of(cim_namespace& ns, const wchar_t* cls, const pn::model_adapter& a) {
  auto o = ns.new_instance(cls);
  for (const auto& prop : o->cls().properties) put(*o, prop, a);
  return o;
}

// Every record has an Index (its position from 0 when the model gives none)
// and the adapter's DeviceID is that index as text.
std::vector<pn::model_adapter> current_adapters() {
  std::vector<pn::model_adapter> adapters;
  if (pn::adapter_model_exists()) {
    adapters = pn::load_adapter_model();
  } else {
    unsigned index = 0;
    for (const auto& h : pn::list_adapters()) {
      pn::model_adapter a;
      std::string mac;
      for (std::size_t i = 0; i < h.address.size(); ++i) {
        char b[4];
        std::snprintf(b, sizeof b, "%s%02X", i ? ":" : "", h.address[i]);
        mac += b;
      }
      a.set("Index", std::to_string(index));
      a.set("Name", h.description.empty() ? h.name : h.description);
      a.set("Description", h.description.empty() ? h.name : h.description);
      a.set("Caption", h.description.empty() ? h.name : h.description);
      a.set("NetConnectionID", h.name);
      a.set("MACAddress", mac);
      a.set("AdapterTypeID", "0");
      a.set("PhysicalAdapter", "TRUE");
      a.set("NetEnabled", h.up ? "TRUE" : "FALSE");
      a.set("NetConnectionStatus", h.up ? "2" : "7");
      a.set("IPEnabled", h.ipv4.empty() ? "FALSE" : "TRUE");
      a.set("DHCPEnabled", h.dhcp ? "TRUE" : "FALSE");
      std::vector<std::string> addresses, masks;
      for (const auto& [address, mask] : h.ipv4) {
        addresses.push_back(address);
        masks.push_back(mask);
      }
      if (!addresses.empty()) {
        a.set_list("IPAddress", addresses);
        a.set_list("IPSubnet", masks);
      }
      if (!h.gateways.empty()) a.set_list("DefaultIPGateway", h.gateways);
      if (!h.dns_servers.empty()) a.set_list("DNSServerSearchOrder", h.dns_servers);
      char id[40];
      std::snprintf(id, sizeof id, "{00000000-0000-0000-0000-%012X}", index);
      a.set("SettingID", id);
      adapters.push_back(a);
      ++index;
    }
  }
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    if (!adapters[i].has("Index")) adapters[i].set("Index", std::to_string(i));
    if (!adapters[i].has("DeviceID")) adapters[i].set("DeviceID", *adapters[i].get("Index"));
  }
  return adapters;
}

void provide_adapters(cim_namespace& ns, std::vector<com_ptr<cim_object>>& out) {
  for (const auto& a : current_adapters()) out.push_back(instance_of(ns, adapter_class, a));
}

void provide_configurations(cim_namespace& ns, std::vector<com_ptr<cim_object>>& out) {
  for (const auto& a : current_adapters()) out.push_back(instance_of(ns, config_class, a));
}

void provide_settings(cim_namespace& ns, std::vector<com_ptr<cim_object>>& out) {
  for (const auto& a : current_adapters()) {
    auto link = ns.new_instance(setting_class);
    link->set(L"Element", instance_of(ns, adapter_class, a)->relpath())
        .set(L"Setting", instance_of(ns, config_class, a)->relpath());
    out.push_back(link);
  }
}

HRESULT finish(method_call& call, unsigned result) {
  call.out.set(L"ReturnValue", result);
  return WBEM_S_NO_ERROR;
}

std::vector<std::string> texts_in(const method_call& call, const wchar_t* name) {
  std::vector<std::wstring> texts;
  text_array(call.in, name, texts);
  std::vector<std::string> out;
  for (const auto& t : texts) out.push_back(wide_to_utf8(t));
  return out;
}

std::vector<std::string> numbers_in(const method_call& call, const wchar_t* name) {
  std::vector<std::string> out;
  if (!call.in) return out;
  const VARIANT* v = call.in->value(name);
  if (!v || !(v->vt & VT_ARRAY) || !v->parray) return out;
  LONG low = 0, high = -1;
  if (FAILED(SafeArrayGetLBound(v->parray, 1, &low)) || FAILED(SafeArrayGetUBound(v->parray, 1, &high))) return out;
  for (LONG i = low; i <= high; ++i) {
    std::int64_t n = 0;
    if (FAILED(SafeArrayGetElement(v->parray, &i, &n))) continue;
    // Elements narrower than 64 bits fill the low bytes only.
    switch (v->vt & VT_TYPEMASK) {
      case VT_UI2: case VT_I2: n &= 0xffff; break;
      case VT_UI4: case VT_I4: n &= 0xffffffff; break;
      case VT_UI1: case VT_I1: n &= 0xff; break;
      default: break;
    }
    out.push_back(std::to_string(n));
  }
  return out;
}

// Runs a change on the model record of the call's instance.
HRESULT change_model(method_call& call, const std::function<unsigned(pn::model_adapter&)>& change) {
  if (!pn::adapter_model_exists()) return finish(call, access_denied);
  if (!call.target) return finish(call, not_found);
  auto index = call.target->text(L"Index");
  if (!index) return finish(call, not_found);
  unsigned result = not_found;
  pn::update_adapter_model([&](std::vector<pn::model_adapter>& adapters) {
    for (std::size_t i = 0; i < adapters.size(); ++i) {
      auto own = adapters[i].get("Index").value_or(std::to_string(i));
      if (own != wide_to_utf8(*index)) continue;
      result = change(adapters[i]);
      if (result == ok && adapters[i].get("RebootToApply") == std::optional<std::string>("TRUE")) result = reboot_required;
      return result <= reboot_required;
    }
    return false;
  });
  return finish(call, result);
}

HRESULT enable_dhcp(method_call& call) {
  return change_model(call, [](pn::model_adapter& a) {
    a.set("DHCPEnabled", "TRUE");
    return ok;
  });
}

HRESULT enable_static(method_call& call) {
  auto addresses = texts_in(call, L"IPAddress");
  auto masks = texts_in(call, L"SubnetMask");
  return change_model(call, [&](pn::model_adapter& a) {
    if (addresses.empty() || addresses.size() != masks.size()) return invalid_parameter;
    for (auto& x : addresses)
      if (!is_ipv4(x)) return invalid_address;
    for (auto& m : masks)
      if (!is_ipv4(m)) return invalid_subnet_mask;
    a.set_list("IPAddress", addresses);
    a.set_list("IPSubnet", masks);
    a.set("DHCPEnabled", "FALSE");
    return ok;
  });
}

HRESULT set_gateways(method_call& call) {
  auto gateways = texts_in(call, L"DefaultIPGateway");
  auto metrics = numbers_in(call, L"GatewayCostMetric");
  return change_model(call, [&](pn::model_adapter& a) {
    if (gateways.size() > 5) return more_than_five_gateways;
    for (auto& g : gateways)
      if (!is_ipv4(g)) return invalid_gateway;
    a.set_list("DefaultIPGateway", gateways);
    if (!metrics.empty()) a.set_list("GatewayCostMetric", metrics);
    return ok;
  });
}

HRESULT set_dns(method_call& call) {
  auto servers = texts_in(call, L"DNSServerSearchOrder");
  return change_model(call, [&](pn::model_adapter& a) {
    for (auto& s : servers)
      if (!is_ipv4(s)) return invalid_address;
    a.set_list("DNSServerSearchOrder", servers);
    return ok;
  });
}

}  // namespace

void install_network_classes(repository& repo, bool providers) {
  cim_namespace& ns = repo.ns(L"root\\cimv2");
  auto adapter = ns.define_class(adapter_class);
  adapter.key(L"DeviceID", CIM_STRING);
  for (const wchar_t* p : {L"AdapterType", L"Caption", L"CreationClassName", L"Description", L"ErrorDescription",
                           L"GUID", L"MACAddress", L"Manufacturer", L"Name", L"NetConnectionID", L"PNPDeviceID",
                           L"ProductName", L"ServiceName", L"Status", L"SystemCreationClassName", L"SystemName"})
    adapter.property(p, CIM_STRING);
  for (const wchar_t* p : {L"AdapterTypeID", L"Availability", L"NetConnectionStatus", L"StatusInfo"})
    adapter.property(p, CIM_UINT16);
  for (const wchar_t* p : {L"ConfigManagerErrorCode", L"Index", L"InterfaceIndex", L"LastErrorCode",
                           L"MaxNumberControlled"})
    adapter.property(p, CIM_UINT32);
  for (const wchar_t* p : {L"MaxSpeed", L"Speed"}) adapter.property(p, CIM_UINT64);
  for (const wchar_t* p : {L"AutoSense", L"ConfigManagerUserConfig", L"ErrorCleared", L"Installed", L"NetEnabled",
                           L"PhysicalAdapter", L"PowerManagementSupported"})
    adapter.property(p, CIM_BOOLEAN);
  adapter.property(L"PowerManagementCapabilities", static_cast<CIMTYPE>(CIM_UINT16 | CIM_FLAG_ARRAY));
  adapter.commit();

  auto config = ns.define_class(config_class);
  config.key(L"Index", CIM_UINT32);
  for (const wchar_t* p : {L"ArpAlwaysSourceRoute", L"ArpUseEtherSNAP", L"DeadGWDetectEnabled", L"DHCPEnabled",
                           L"DNSEnabledForWINSResolution", L"DomainDNSRegistrationEnabled",
                           L"FullDNSRegistrationEnabled", L"IPEnabled", L"IPFilterSecurityEnabled",
                           L"IPPortSecurityEnabled", L"IPUseZeroBroadcast", L"IPXEnabled", L"PMTUBHDetectEnabled",
                           L"PMTUDiscoveryEnabled", L"TcpUseRFC1122UrgentPointer", L"WINSEnableLMHostsLookup"})
    config.property(p, CIM_BOOLEAN);
  for (const wchar_t* p : {L"DefaultTOS", L"DefaultTTL"}) config.property(p, CIM_UINT8);
  for (const wchar_t* p : {L"IGMPLevel", L"TcpWindowSize"}) config.property(p, CIM_UINT16);
  for (const wchar_t* p : {L"ForwardBufferMemory", L"InterfaceIndex", L"IPConnectionMetric", L"IPXMediaType",
                           L"KeepAliveInterval", L"KeepAliveTime", L"MTU", L"NumForwardPackets",
                           L"TcpipNetbiosOptions", L"TcpMaxConnectRetransmissions", L"TcpMaxDataRetransmissions",
                           L"TcpNumConnections"})
    config.property(p, CIM_UINT32);
  for (const wchar_t* p : {L"Caption", L"DatabasePath", L"Description", L"DHCPServer", L"DNSDomain", L"DNSHostName",
                           L"IPXAddress", L"IPXVirtualNetNumber", L"MACAddress", L"ServiceName", L"SettingID",
                           L"WINSHostLookupFile", L"WINSPrimaryServer", L"WINSScopeID", L"WINSSecondaryServer"})
    config.property(p, CIM_STRING);
  for (const wchar_t* p : {L"DefaultIPGateway", L"DNSDomainSuffixSearchOrder", L"DNSServerSearchOrder", L"IPAddress",
                           L"IPSecPermitIPProtocols", L"IPSecPermitTCPPorts", L"IPSecPermitUDPPorts", L"IPSubnet",
                           L"IPXNetworkNumber"})
    config.property(p, static_cast<CIMTYPE>(CIM_STRING | CIM_FLAG_ARRAY));
  config.property(L"GatewayCostMetric", static_cast<CIMTYPE>(CIM_UINT16 | CIM_FLAG_ARRAY));
  config.property(L"IPXFrameType", static_cast<CIMTYPE>(CIM_UINT32 | CIM_FLAG_ARRAY));
  const CIMTYPE strings = static_cast<CIMTYPE>(CIM_STRING | CIM_FLAG_ARRAY);
  config.method(L"EnableDHCP", {}, {}, enable_dhcp);
  config.method(L"EnableStatic", {{L"IPAddress", strings}, {L"SubnetMask", strings}}, {}, enable_static);
  config.method(L"SetGateways",
                {{L"DefaultIPGateway", strings},
                 {L"GatewayCostMetric", static_cast<CIMTYPE>(CIM_UINT16 | CIM_FLAG_ARRAY)}},
                {}, set_gateways);
  config.method(L"SetDNSServerSearchOrder", {{L"DNSServerSearchOrder", strings}}, {}, set_dns);
  config.commit();

  ns.define_class(setting_class)
      .key(L"Element", CIM_REFERENCE, adapter_class)
      .key(L"Setting", CIM_REFERENCE, config_class)
      .association()
      .commit();
  if (providers) {
    ns.set_provider(adapter_class, provide_adapters);
    ns.set_provider(config_class, provide_configurations);
    ns.set_provider(setting_class, provide_settings);
  }
}

}  // namespace platform::wmi
