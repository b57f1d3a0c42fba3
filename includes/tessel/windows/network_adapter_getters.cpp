#include "tessel/windows/network_adapter.hpp"

#include <functional>

#include "tessel/common/exception.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/wmi_detail.hpp"

namespace tessel::windows::network {

std::wstring adapter::adapter_type() { return read<std::wstring>(L"AdapterType"); }
std::uint16_t adapter::adapter_type_id() { return read<std::uint16_t>(L"AdapterTypeID"); }
bool adapter::auto_sense() { return read<bool>(L"AutoSense"); }
std::uint16_t adapter::availability() { return read<std::uint16_t>(L"Availability"); }
std::wstring adapter::caption() { return read<std::wstring>(L"Caption"); }
std::uint32_t adapter::config_manager_error_code() { return read<std::uint32_t>(L"ConfigManagerErrorCode"); }
bool adapter::config_manager_user_config() { return read<bool>(L"ConfigManagerUserConfig"); }
std::wstring adapter::creation_class_name() { return read<std::wstring>(L"CreationClassName"); }
std::wstring adapter::description() { return read<std::wstring>(L"Description"); }
std::wstring adapter::device_id() { return read<std::wstring>(L"DeviceID"); }
bool adapter::error_cleared() { return read<bool>(L"ErrorCleared"); }
std::wstring adapter::error_description() { return read<std::wstring>(L"ErrorDescription"); }
std::wstring adapter::guid() { return read<std::wstring>(L"GUID"); }
std::uint32_t adapter::index() { return read<std::uint32_t>(L"Index"); }
bool adapter::installed() { return read<bool>(L"Installed"); }
std::uint32_t adapter::interface_index() { return read<std::uint32_t>(L"InterfaceIndex"); }
std::uint32_t adapter::last_error_code() { return read<std::uint32_t>(L"LastErrorCode"); }
std::wstring adapter::mac_address() { return read<std::wstring>(L"MACAddress"); }
std::wstring adapter::manufacturer() { return read<std::wstring>(L"Manufacturer"); }
std::uint32_t adapter::max_number_controlled() { return read<std::uint32_t>(L"MaxNumberControlled"); }
std::uint64_t adapter::max_speed() { return read<std::uint64_t>(L"MaxSpeed"); }
std::wstring adapter::name() { return read<std::wstring>(L"Name"); }
std::wstring adapter::net_connection_id() { return read<std::wstring>(L"NetConnectionID"); }
std::uint16_t adapter::net_connection_status() { return read<std::uint16_t>(L"NetConnectionStatus"); }
bool adapter::net_enabled() { return read<bool>(L"NetEnabled"); }
bool adapter::physical_adapter() { return read<bool>(L"PhysicalAdapter"); }
std::wstring adapter::pnp_device_id() { return read<std::wstring>(L"PNPDeviceID"); }
std::vector<std::uint16_t> adapter::power_management_capabilities() { return read<std::vector<std::uint16_t>>(L"PowerManagementCapabilities"); }
bool adapter::power_management_supported() { return read<bool>(L"PowerManagementSupported"); }
std::wstring adapter::product_name() { return read<std::wstring>(L"ProductName"); }
std::wstring adapter::service_name() { return read<std::wstring>(L"ServiceName"); }
std::uint64_t adapter::speed() { return read<std::uint64_t>(L"Speed"); }
std::wstring adapter::status() { return read<std::wstring>(L"Status"); }
std::uint16_t adapter::status_info() { return read<std::uint16_t>(L"StatusInfo"); }
std::wstring adapter::system_creation_class_name() { return read<std::wstring>(L"SystemCreationClassName"); }
std::wstring adapter::system_name() { return read<std::wstring>(L"SystemName"); }

bool adapter_config::arp_always_source_route() { return read<bool>(L"ArpAlwaysSourceRoute"); }
bool adapter_config::arp_use_ether_snap() { return read<bool>(L"ArpUseEtherSNAP"); }
std::wstring adapter_config::caption() { return read<std::wstring>(L"Caption"); }
std::wstring adapter_config::database_path() { return read<std::wstring>(L"DatabasePath"); }
bool adapter_config::dead_gw_detect_enabled() { return read<bool>(L"DeadGWDetectEnabled"); }
std::vector<std::wstring> adapter_config::default_ip_gateway() { return read<std::vector<std::wstring>>(L"DefaultIPGateway"); }
std::uint8_t adapter_config::default_tos() { return read<std::uint8_t>(L"DefaultTOS"); }
std::uint8_t adapter_config::default_ttl() { return read<std::uint8_t>(L"DefaultTTL"); }
std::wstring adapter_config::description() { return read<std::wstring>(L"Description"); }
bool adapter_config::dhcp_enabled() { return read<bool>(L"DHCPEnabled"); }
std::wstring adapter_config::dhcp_server() { return read<std::wstring>(L"DHCPServer"); }
std::wstring adapter_config::dns_domain() { return read<std::wstring>(L"DNSDomain"); }
std::vector<std::wstring> adapter_config::dns_domain_suffix_search_order() { return read<std::vector<std::wstring>>(L"DNSDomainSuffixSearchOrder"); }
bool adapter_config::dns_enabled_for_wins_resolution() { return read<bool>(L"DNSEnabledForWINSResolution"); }
std::wstring adapter_config::dns_host_name() { return read<std::wstring>(L"DNSHostName"); }
std::vector<std::wstring> adapter_config::dns_server_search_order() { return read<std::vector<std::wstring>>(L"DNSServerSearchOrder"); }
bool adapter_config::domain_dns_registration_enabled() { return read<bool>(L"DomainDNSRegistrationEnabled"); }
std::uint32_t adapter_config::forward_buffer_memory() { return read<std::uint32_t>(L"ForwardBufferMemory"); }
bool adapter_config::full_dns_registration_enabled() { return read<bool>(L"FullDNSRegistrationEnabled"); }
std::vector<std::uint16_t> adapter_config::gateway_cost_metric() { return read<std::vector<std::uint16_t>>(L"GatewayCostMetric"); }
std::uint16_t adapter_config::igmp_level() { return read<std::uint16_t>(L"IGMPLevel"); }
std::uint32_t adapter_config::index() { return read<std::uint32_t>(L"Index"); }
std::uint32_t adapter_config::interface_index() { return read<std::uint32_t>(L"InterfaceIndex"); }
std::vector<std::wstring> adapter_config::ip_address() { return read<std::vector<std::wstring>>(L"IPAddress"); }
std::uint32_t adapter_config::ip_connection_metric() { return read<std::uint32_t>(L"IPConnectionMetric"); }
bool adapter_config::ip_enabled() { return read<bool>(L"IPEnabled"); }
bool adapter_config::ip_filter_security_enabled() { return read<bool>(L"IPFilterSecurityEnabled"); }
bool adapter_config::ip_port_security_enabled() { return read<bool>(L"IPPortSecurityEnabled"); }
std::vector<std::wstring> adapter_config::ip_sec_permit_ip_protocols() { return read<std::vector<std::wstring>>(L"IPSecPermitIPProtocols"); }
std::vector<std::wstring> adapter_config::ip_sec_permit_tcp_ports() { return read<std::vector<std::wstring>>(L"IPSecPermitTCPPorts"); }
std::vector<std::wstring> adapter_config::ip_sec_permit_udp_ports() { return read<std::vector<std::wstring>>(L"IPSecPermitUDPPorts"); }
std::vector<std::wstring> adapter_config::ip_subnet() { return read<std::vector<std::wstring>>(L"IPSubnet"); }
bool adapter_config::ip_use_zero_broadcast() { return read<bool>(L"IPUseZeroBroadcast"); }
std::wstring adapter_config::ipx_address() { return read<std::wstring>(L"IPXAddress"); }
bool adapter_config::ipx_enabled() { return read<bool>(L"IPXEnabled"); }
std::vector<std::uint32_t> adapter_config::ipx_frame_type() { return read<std::vector<std::uint32_t>>(L"IPXFrameType"); }
std::uint32_t adapter_config::ipx_media_type() { return read<std::uint32_t>(L"IPXMediaType"); }
std::vector<std::wstring> adapter_config::ipx_network_number() { return read<std::vector<std::wstring>>(L"IPXNetworkNumber"); }
std::wstring adapter_config::ipx_virtual_net_number() { return read<std::wstring>(L"IPXVirtualNetNumber"); }
std::uint32_t adapter_config::keep_alive_interval() { return read<std::uint32_t>(L"KeepAliveInterval"); }
std::uint32_t adapter_config::keep_alive_time() { return read<std::uint32_t>(L"KeepAliveTime"); }
std::wstring adapter_config::mac_address() { return read<std::wstring>(L"MACAddress"); }
std::uint32_t adapter_config::mtu() { return read<std::uint32_t>(L"MTU"); }
std::uint32_t adapter_config::num_forward_packets() { return read<std::uint32_t>(L"NumForwardPackets"); }
bool adapter_config::pmtubh_detect_enabled() { return read<bool>(L"PMTUBHDetectEnabled"); }
bool adapter_config::pmtu_discovery_enabled() { return read<bool>(L"PMTUDiscoveryEnabled"); }
std::wstring adapter_config::service_name() { return read<std::wstring>(L"ServiceName"); }
std::wstring adapter_config::setting_id() { return read<std::wstring>(L"SettingID"); }
std::uint32_t adapter_config::tcpip_netbios_options() { return read<std::uint32_t>(L"TcpipNetbiosOptions"); }
std::uint32_t adapter_config::tcp_max_connect_retransmissions() { return read<std::uint32_t>(L"TcpMaxConnectRetransmissions"); }
std::uint32_t adapter_config::tcp_max_data_retransmissions() { return read<std::uint32_t>(L"TcpMaxDataRetransmissions"); }
std::uint32_t adapter_config::tcp_num_connections() { return read<std::uint32_t>(L"TcpNumConnections"); }
bool adapter_config::tcp_use_rfc1122_urgent_pointer() { return read<bool>(L"TcpUseRFC1122UrgentPointer"); }
std::uint16_t adapter_config::tcp_window_size() { return read<std::uint16_t>(L"TcpWindowSize"); }
bool adapter_config::wins_enable_lm_hosts_lookup() { return read<bool>(L"WINSEnableLMHostsLookup"); }
std::wstring adapter_config::wins_host_lookup_file() { return read<std::wstring>(L"WINSHostLookupFile"); }
std::wstring adapter_config::wins_primary_server() { return read<std::wstring>(L"WINSPrimaryServer"); }
std::wstring adapter_config::wins_scope_id() { return read<std::wstring>(L"WINSScopeID"); }
std::wstring adapter_config::wins_secondary_server() { return read<std::wstring>(L"WINSSecondaryServer"); }

}  // namespace tessel::windows::network
