// The "Network Settings" dialog: the connected physical adapters, the shown
// adapter's MAC, speed and duplex, IPv4 address, mask, gateway and DNS
// servers, automatic or fixed. Confirmed changes are applied at once and
// recorded under the adapter's MAC; a changed speed and duplex is written to
// the driver's key and restarts the interface.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "bmr/dialogs/network_environment.hpp"
#include "platform/ui/dialog.hpp"

namespace bmr {

class CNetDlg : public platform::ui::dialog {
 public:
  explicit CNetDlg(network_environment& env, platform::ui::dialog* parent = nullptr);

  void ShowAdapterConfig(const adapter_config_entry& config);
  // Validates the controls, applies what changed to the shown adapter and
  // records it; false (the failing field focused) when a control is
  // invalid, false too when a command of the change failed (recorded all
  // the same, so that the next start applies it again).
  bool ApplySettings();

 protected:
  bool on_init_dialog() override;

 private:
  void OnBnClickedAutoIp();
  void OnBnClickedStaticIp();
  void OnBnClickedAutoDns();
  void OnBnClickedStaticDns();
  void OnCbnSelchangeAdapter();
  long OnIpnFieldchangedIpAddress();
  void OnBnClickedOk();

  // The rule of an address (mask: only the first field may not be 0);
  // focuses the failing control's first 0 field and returns false.
  bool check(int id, bool mask);
  bool has_fixed_dns(const adapter_config_entry& config) const;

  network_environment& env_;
  std::vector<adapter_entry> m_adapters;
  std::uint32_t m_current_index = 0;
  std::shared_ptr<adapter_config_entry> m_config;
  std::map<std::uint32_t, std::wstring> m_speed_duplex_values;
  // Whether the last ApplySettings failed for a command rather than a field.
  bool m_command_failed = false;
};

}  // namespace bmr
