// Typed access to the network adapters of a machine and their TCP/IP
// configuration through WMI: `adapter` wraps one Win32_NetworkAdapter,
// `adapter_config` one Win32_NetworkAdapterConfiguration. Each getter reads
// the property it is named after (a NULL property gives the zero value of
// its type); a property the instance lacks raises wmi_exception, a value
// that does not convert platform::_com_error. COM must be initialised on
// the calling thread.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tessel/windows/wmi.hpp"

namespace tessel::windows::network {

class adapter_config;

// Reads one property of a held instance.
class wmi_instance_wrapper {
 public:
  explicit wmi_instance_wrapper(wmi_object object) : _object(std::move(object)) {}
  virtual ~wmi_instance_wrapper() = default;
  const wmi_object& object() const { return _object; }

 protected:
  template <class T>
  T read(const wchar_t* property) {
    return static_cast<T>(_object[property]);
  }
  wmi_object _object;
};

class adapter : public wmi_instance_wrapper {
 public:
  using wmi_instance_wrapper::wmi_instance_wrapper;
  virtual std::wstring adapter_type();  // AdapterType
  virtual std::uint16_t adapter_type_id();  // AdapterTypeID
  virtual bool auto_sense();  // AutoSense
  virtual std::uint16_t availability();  // Availability
  virtual std::wstring caption();  // Caption
  virtual std::uint32_t config_manager_error_code();  // ConfigManagerErrorCode
  virtual bool config_manager_user_config();  // ConfigManagerUserConfig
  virtual std::wstring creation_class_name();  // CreationClassName
  virtual std::wstring description();  // Description
  virtual std::wstring device_id();  // DeviceID
  virtual bool error_cleared();  // ErrorCleared
  virtual std::wstring error_description();  // ErrorDescription
  virtual std::wstring guid();  // GUID
  virtual std::uint32_t index();  // Index
  virtual bool installed();  // Installed
  virtual std::uint32_t interface_index();  // InterfaceIndex
  virtual std::uint32_t last_error_code();  // LastErrorCode
  virtual std::wstring mac_address();  // MACAddress
  virtual std::wstring manufacturer();  // Manufacturer
  virtual std::uint32_t max_number_controlled();  // MaxNumberControlled
  virtual std::uint64_t max_speed();  // MaxSpeed
  virtual std::wstring name();  // Name
  virtual std::wstring net_connection_id();  // NetConnectionID
  virtual std::uint16_t net_connection_status();  // NetConnectionStatus
  virtual bool net_enabled();  // NetEnabled
  virtual bool physical_adapter();  // PhysicalAdapter
  virtual std::wstring pnp_device_id();  // PNPDeviceID
  virtual std::vector<std::uint16_t> power_management_capabilities();  // PowerManagementCapabilities
  virtual bool power_management_supported();  // PowerManagementSupported
  virtual std::wstring product_name();  // ProductName
  virtual std::wstring service_name();  // ServiceName
  virtual std::uint64_t speed();  // Speed
  virtual std::wstring status();  // Status
  virtual std::uint16_t status_info();  // StatusInfo
  virtual std::wstring system_creation_class_name();  // SystemCreationClassName
  virtual std::wstring system_name();  // SystemName

  // The configuration associated with this adapter, or null (after an
  // error line) when there is none or it cannot be read.
  std::shared_ptr<adapter_config> get_adapter_config();
};

class adapter_config : public wmi_instance_wrapper {
 public:
  using wmi_instance_wrapper::wmi_instance_wrapper;
  virtual bool arp_always_source_route();  // ArpAlwaysSourceRoute
  virtual bool arp_use_ether_snap();  // ArpUseEtherSNAP
  virtual std::wstring caption();  // Caption
  virtual std::wstring database_path();  // DatabasePath
  virtual bool dead_gw_detect_enabled();  // DeadGWDetectEnabled
  virtual std::vector<std::wstring> default_ip_gateway();  // DefaultIPGateway
  virtual std::uint8_t default_tos();  // DefaultTOS
  virtual std::uint8_t default_ttl();  // DefaultTTL
  virtual std::wstring description();  // Description
  virtual bool dhcp_enabled();  // DHCPEnabled
  virtual std::wstring dhcp_server();  // DHCPServer
  virtual std::wstring dns_domain();  // DNSDomain
  virtual std::vector<std::wstring> dns_domain_suffix_search_order();  // DNSDomainSuffixSearchOrder
  virtual bool dns_enabled_for_wins_resolution();  // DNSEnabledForWINSResolution
  virtual std::wstring dns_host_name();  // DNSHostName
  virtual std::vector<std::wstring> dns_server_search_order();  // DNSServerSearchOrder
  virtual bool domain_dns_registration_enabled();  // DomainDNSRegistrationEnabled
  virtual std::uint32_t forward_buffer_memory();  // ForwardBufferMemory
  virtual bool full_dns_registration_enabled();  // FullDNSRegistrationEnabled
  virtual std::vector<std::uint16_t> gateway_cost_metric();  // GatewayCostMetric
  virtual std::uint16_t igmp_level();  // IGMPLevel
  virtual std::uint32_t index();  // Index
  virtual std::uint32_t interface_index();  // InterfaceIndex
  virtual std::vector<std::wstring> ip_address();  // IPAddress
  virtual std::uint32_t ip_connection_metric();  // IPConnectionMetric
  virtual bool ip_enabled();  // IPEnabled
  virtual bool ip_filter_security_enabled();  // IPFilterSecurityEnabled
  virtual bool ip_port_security_enabled();  // IPPortSecurityEnabled
  virtual std::vector<std::wstring> ip_sec_permit_ip_protocols();  // IPSecPermitIPProtocols
  virtual std::vector<std::wstring> ip_sec_permit_tcp_ports();  // IPSecPermitTCPPorts
  virtual std::vector<std::wstring> ip_sec_permit_udp_ports();  // IPSecPermitUDPPorts
  virtual std::vector<std::wstring> ip_subnet();  // IPSubnet
  virtual bool ip_use_zero_broadcast();  // IPUseZeroBroadcast
  virtual std::wstring ipx_address();  // IPXAddress
  virtual bool ipx_enabled();  // IPXEnabled
  virtual std::vector<std::uint32_t> ipx_frame_type();  // IPXFrameType
  virtual std::uint32_t ipx_media_type();  // IPXMediaType
  virtual std::vector<std::wstring> ipx_network_number();  // IPXNetworkNumber
  virtual std::wstring ipx_virtual_net_number();  // IPXVirtualNetNumber
  virtual std::uint32_t keep_alive_interval();  // KeepAliveInterval
  virtual std::uint32_t keep_alive_time();  // KeepAliveTime
  virtual std::wstring mac_address();  // MACAddress
  virtual std::uint32_t mtu();  // MTU
  virtual std::uint32_t num_forward_packets();  // NumForwardPackets
  virtual bool pmtubh_detect_enabled();  // PMTUBHDetectEnabled
  virtual bool pmtu_discovery_enabled();  // PMTUDiscoveryEnabled
  virtual std::wstring service_name();  // ServiceName
  virtual std::wstring setting_id();  // SettingID
  virtual std::uint32_t tcpip_netbios_options();  // TcpipNetbiosOptions
  virtual std::uint32_t tcp_max_connect_retransmissions();  // TcpMaxConnectRetransmissions
  virtual std::uint32_t tcp_max_data_retransmissions();  // TcpMaxDataRetransmissions
  virtual std::uint32_t tcp_num_connections();  // TcpNumConnections
  virtual bool tcp_use_rfc1122_urgent_pointer();  // TcpUseRFC1122UrgentPointer
  virtual std::uint16_t tcp_window_size();  // TcpWindowSize
  virtual bool wins_enable_lm_hosts_lookup();  // WINSEnableLMHostsLookup
  virtual std::wstring wins_host_lookup_file();  // WINSHostLookupFile
  virtual std::wstring wins_primary_server();  // WINSPrimaryServer
  virtual std::wstring wins_scope_id();  // WINSScopeID
  virtual std::wstring wins_secondary_server();  // WINSSecondaryServer

  // The configuration methods; false for arguments they refuse (nothing is
  // called) and for return values other than 0 and 1 (logged as errors).
  bool enable_dhcp();
  // The list must not be empty: it cannot clear the servers.
  bool set_dns_server_search_order(const std::vector<std::wstring>& servers);
  // Both lists non-empty and of the same length.
  bool enable_static(const std::vector<std::wstring>& addresses, const std::vector<std::wstring>& masks);
  // Metrics are sent only when the list is not empty.
  bool set_gateways(const std::vector<std::wstring>& gateways, const std::vector<std::uint16_t>& metrics);

 private:
  bool run_method(const std::wstring& method, const std::function<void(wmi_object&)>& fill);
};

using adapter_ptr = std::shared_ptr<adapter>;

// The adapters of a machine (this one when host is empty, whatever the
// credentials). The user may be "domain\user".
std::vector<adapter_ptr> get_network_adapters(std::wstring host, std::wstring user, std::wstring password);
std::vector<adapter_ptr> get_network_adapters(std::wstring host, std::wstring domain, std::wstring user,
                                              std::wstring password);
// The adapters reachable through a connection to a machine's root namespace.
std::vector<adapter_ptr> get_network_adapters(wmi_services& services);

// Splits "domain\user" (the first two parts) or "user" (no domain).
void split_domain_user(const std::wstring& text, std::wstring& domain, std::wstring& user);

// The text of a configuration method's return value.
std::wstring wmi_network_method_result_text(std::uint32_t code);

}  // namespace tessel::windows::network
