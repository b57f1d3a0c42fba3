#include "tessel/windows/network_adapter.hpp"

#include "tessel/common/exception.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/wmi_detail.hpp"

namespace tessel::windows::network {

using platform::FAILED;
using platform::S_OK;
using wmi_detail::traced;

std::shared_ptr<adapter_config> adapter::get_adapter_config() {
  try {
    return std::make_shared<adapter_config>(
        _object.get_related(L"Win32_NetworkAdapterConfiguration", L"Win32_NetworkAdapterSetting"));
  } catch (const boost::exception& e) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"%s", get_diagnostic_message(&e));
  } catch (...) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Unknown Exception.");
  }
  return nullptr;
}

bool adapter_config::run_method(const std::wstring& method, const std::function<void(wmi_object&)>& fill) {
  wmi_object in;
  if (fill) {
    in = _object.get_input_parameters(method);
    fill(in);
  }
  wmi_object out;
  std::uint32_t result = 0;
  std::wstring description;
  if (FAILED(_object.exec_method(method, in, out, result, description))) return false;
  const std::wstring text = wmi_network_method_result_text(result);
  if (result == 0) {
    trace_log_located(TRACE_LOG_LEVEL_INFO, L"%s", text);
    return true;
  }
  if (result == 1) {
    trace_log_located(TRACE_LOG_LEVEL_WARNING, L"%s", text);
    return true;
  }
  trace_log_located(TRACE_LOG_LEVEL_ERROR, L"%s", text);
  return false;
}

bool adapter_config::enable_dhcp() { return run_method(L"EnableDHCP", nullptr); }

bool adapter_config::set_dns_server_search_order(const std::vector<std::wstring>& servers) {
  if (servers.empty()) return false;
  return run_method(L"SetDNSServerSearchOrder", [&](wmi_object& in) { in.set_parameter(L"DNSServerSearchOrder", servers); });
}

bool adapter_config::enable_static(const std::vector<std::wstring>& addresses, const std::vector<std::wstring>& masks) {
  if (addresses.empty() || masks.empty() || addresses.size() != masks.size()) return false;
  return run_method(L"EnableStatic", [&](wmi_object& in) {
    in.set_parameter(L"IPAddress", addresses);
    in.set_parameter(L"SubnetMask", masks);
  });
}

bool adapter_config::set_gateways(const std::vector<std::wstring>& gateways, const std::vector<std::uint16_t>& metrics) {
  if (gateways.empty()) return false;
  return run_method(L"SetGateways", [&](wmi_object& in) {
    in.set_parameter(L"DefaultIPGateway", gateways);
    if (!metrics.empty()) in.set_parameter(L"GatewayCostMetric", metrics);
  });
}

void split_domain_user(const std::wstring& text, std::wstring& domain, std::wstring& user) {
  domain.clear();
  user.clear();
  auto slash = text.find(L'\\');
  if (slash == std::wstring::npos) {
    user = text;
    return;
  }
  domain = text.substr(0, slash);
  auto rest = text.substr(slash + 1);
  user = rest.substr(0, rest.find(L'\\'));
}

std::vector<adapter_ptr> get_network_adapters(std::wstring host, std::wstring user, std::wstring password) {
  std::wstring domain, name;
  split_domain_user(user, domain, name);
  return get_network_adapters(std::move(host), std::move(domain), std::move(name), std::move(password));
}

std::vector<adapter_ptr> get_network_adapters(std::wstring host, std::wstring domain, std::wstring user,
                                              std::wstring password) {
  HRESULT hr = S_OK;
  trace_scope scope(L"tessel::windows::network::get_network_adapters", traced(hr));
  wmi_services services;
  if (host.empty())
    hr = services.connect(L"", L".", L"", L"", L"");
  else
    hr = services.connect(L"", host, domain, user, password);
  return get_network_adapters(services);
}

std::vector<adapter_ptr> get_network_adapters(wmi_services& services) {
  HRESULT hr = S_OK;
  trace_scope scope(L"tessel::windows::network::get_network_adapters", traced(hr));
  wmi_services cimv2;
  hr = services.open_namespace(L"CIMV2", cimv2);
  std::vector<adapter_ptr> adapters;
  for (auto& object : cimv2.query_wmi_objects(L"Win32_NetworkAdapter"))
    adapters.push_back(std::make_shared<adapter>(object));
  return adapters;
}

std::wstring wmi_network_method_result_text(std::uint32_t code) {
  switch (code) {
    case 0: return L"Successful completion, no reboot required";
    case 1: return L"Successful completion, reboot required";
    case 64: return L"Method not supported on this platform";
    case 65: return L"Unknown failure";
    case 66: return L"Invalid subnet mask";
    case 67: return L"An error occurred while processing an Instance that was returned";
    case 68: return L"Invalid input parameter";
    case 69: return L"More than 5 gateways specified";
    case 70: return L"Invalid IP address";
    case 71: return L"Invalid gateway IP address";
    case 72: return L"An error occurred while accessing the Registry for the requested information";
    case 73: return L"Invalid domain name";
    case 74: return L"Invalid host name";
    case 75: return L"No primary or secondary WINS server defined";
    case 76: return L"Invalid file";
    case 77: return L"Invalid system path";
    case 78: return L"File copy failed";
    case 79: return L"Invalid security parameter";
    case 80: return L"Unable to configure TCP/IP service";
    case 81: return L"Unable to configure DHCP service";
    case 82: return L"Unable to renew DHCP lease";
    case 83: return L"Unable to release DHCP lease";
    case 84: return L"IP not enabled on adapter";
    case 85: return L"IPX not enabled on adapter";
    case 86: return L"Frame/network number bounds error";
    case 87: return L"Invalid frame type";
    case 88: return L"Invalid network number";
    case 89: return L"Duplicate network number";
    case 90: return L"Parameter out of bounds";
    case 91: return L"Access denied";
    case 92: return L"Out of memory";
    case 93: return L"Already exists";
    case 94: return L"Path, file or object not found";
    case 95: return L"Unable to notify service";
    case 96: return L"Unable to notify DNS service";
    case 97: return L"Interface not configurable";
    case 98: return L"Not all DHCP leases could be released/renewed";
    case 100: return L"DHCP not enabled on adapter";
    default: return L"Other";
  }
}

}  // namespace tessel::windows::network
