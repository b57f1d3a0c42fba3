// What the Network Settings and main dialogs read and change of the
// machine's network: the adapters with their TCP/IP configuration, the
// netsh-based application of settings, commands run with retries, and the
// per-MAC record in the program's settings. The dialogs see only this, so
// that a test gives them a fixture machine.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bmr {

struct adapter_config_entry {
  std::uint32_t index = 0;  // the driver instance under the network class key
  std::wstring mac_address;
  bool ip_enabled = false;
  bool dhcp_enabled = false;
  std::vector<std::wstring> ip_address;
  std::vector<std::wstring> ip_subnet;
  std::vector<std::wstring> default_ip_gateway;
  std::vector<std::wstring> dns_server_search_order;
  std::wstring setting_id;
};

struct adapter_entry {
  bool physical_adapter = false;
  bool net_enabled = false;
  std::wstring net_connection_id;
  std::wstring description;
  std::wstring mac_address;
  // Null when the configuration cannot be read.
  std::shared_ptr<adapter_config_entry> config;
};

// One adapter's fixed settings as the program keeps them under its MAC.
struct network_record {
  std::wstring mac;
  std::vector<std::wstring> addresses, masks, dns_servers, gateways;
};

class network_environment {
 public:
  virtual ~network_environment() = default;
  // The machine's adapters in the system's order; may throw.
  virtual std::vector<adapter_entry> adapters() = 0;
  // The adapter's configuration read anew (null when it cannot be read).
  virtual std::shared_ptr<adapter_config_entry> read_config(const adapter_entry& adapter) = 0;
  // Applies the settings through netsh; false when a command failed (each
  // failure is logged with its exit code and why).
  virtual bool apply_network_settings(const std::wstring& setting_id, const std::wstring& connection_id,
                                      const std::vector<std::wstring>& addresses, const std::vector<std::wstring>& masks,
                                      const std::vector<std::wstring>& dns_servers,
                                      const std::vector<std::wstring>& gateways, const std::wstring& gateway_metric,
                                      const std::vector<std::wstring>& wins_servers) = 0;
  // Runs a console command with the process utilities' retries; false
  // when it failed (logged with its exit code and why).
  virtual bool run_command(const std::wstring& command) = 0;
  // Stores the record in the settings' network table, replacing one of the same MAC.
  virtual void record(const network_record& entry) = 0;
};

// The adapters a dialog offers: physical, enabled, with a readable
// configuration that has IP enabled. A listing that throws is logged (level
// 1) and gives none.
std::vector<adapter_entry> connected_adapters(network_environment& env);

// "%d.%d.%d.%d" both ways; parse fails unless all four numbers are read.
bool parse_dotted(const std::wstring& text, std::uint32_t& packed);
std::wstring dotted(std::uint32_t packed);

}  // namespace bmr
