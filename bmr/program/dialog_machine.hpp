// This machine as the dialogs see it: its adapters (the WMI wrappers), the
// netsh-based application and the per-MAC record in the settings object,
// the facts and commands of the main dialog, and the dialogs it opens.
#pragma once
#ifdef HAVE_BMR_DIALOGS
#include <filesystem>

#include "bmr/dialogs/bmr_dialog.hpp"
#include "bmr/program/settings_view.hpp"

namespace bmr {

class system_network : public network_environment {
 public:
  explicit system_network(winpe_settings& settings) : settings_(settings) {}
  std::vector<adapter_entry> adapters() override;
  std::shared_ptr<adapter_config_entry> read_config(const adapter_entry& adapter) override;
  bool apply_network_settings(const std::wstring& setting_id, const std::wstring& connection_id,
                              const std::vector<std::wstring>& addresses, const std::vector<std::wstring>& masks,
                              const std::vector<std::wstring>& dns_servers, const std::vector<std::wstring>& gateways,
                              const std::wstring& gateway_metric, const std::vector<std::wstring>& wins_servers) override;
  bool run_command(const std::wstring& command) override;
  void record(const network_record& entry) override;

 private:
  winpe_settings& settings_;
};

class system_main : public main_environment {
 public:
  system_main(winpe_settings& settings, std::filesystem::path program_folder)
      : settings_(settings), view_(settings), network_(settings), folder_(std::move(program_folder)) {}
  std::wstring computer_name() override;
  int native_architecture() override;
  bool services_beside_program() override;
  bool installed_kit() override;
  bool is_winpe() override;
  std::wstring system_tool(const wchar_t* name) override;
  std::wstring run(const std::wstring& command) override;
  void suspend_logon_processes() override;
  std::wstring start_command_prompt() override;
  void registration_tool(platform::ui::dialog& parent) override;
  void network_settings(platform::ui::dialog& parent) override;
  void devices_management(platform::ui::dialog& parent) override;

  dialog_settings& dialog_view() { return view_; }
  network_environment& network() { return network_; }

 private:
  winpe_settings& settings_;
  settings_view view_;
  system_network network_;
  std::filesystem::path folder_;
};

}  // namespace bmr
#endif
