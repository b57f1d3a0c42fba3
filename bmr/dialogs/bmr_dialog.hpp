// The main dialog, "Ready for Replication": host name, interface language,
// connected adapters with the selected one's address, connection mode, the
// command prompt link, "Keep Settings", and the buttons of the other
// dialogs and of reboot or shutdown. A polling thread watches the registry
// for the end of a recovery and for a new registration.
#pragma once
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bmr/dialogs/dialog_settings.hpp"
#include "bmr/dialogs/network_environment.hpp"
#include "platform/ui/dialog.hpp"

namespace bmr {

// The machine as the main dialog sees it beyond the network and settings.
class main_environment {
 public:
  virtual ~main_environment() = default;
  // The computer name (GetComputerNameW with room for 16); empty on failure.
  virtual std::wstring computer_name() = 0;
  // The native processor architecture code (9 x64, 6 Itanium, 0 x86, ...).
  virtual int native_architecture() = 0;
  // Whether the program's folder holds "Velmor.exe" or "Ferrow.exe".
  virtual bool services_beside_program() = 0;
  // Whether a volume of a boot disk carries the Windows folder's letter.
  virtual bool installed_kit() = 0;
  virtual bool is_winpe() = 0;
  // A tool of the system folder by its Windows name ("wpeutil.exe"), as the
  // program of a command line.
  virtual std::wstring system_tool(const wchar_t* name) = 0;
  // Runs a console command without a time limit. A failure is logged with
  // the command, its exit code and why; the result is why it failed ("exit
  // code 1: ..."), empty when it succeeded.
  virtual std::wstring run(const std::wstring& command) = 0;
  // Suspends the Windows logon processes (logging each).
  virtual void suspend_logon_processes() = 0;
  // Opens a new command prompt; why it could not be started, empty when it was.
  virtual std::wstring start_command_prompt() = 0;
  // The other dialogs, modal, with the main dialog as parent.
  virtual void registration_tool(platform::ui::dialog& parent) = 0;
  virtual void network_settings(platform::ui::dialog& parent) = 0;
  virtual void devices_management(platform::ui::dialog& parent) = 0;
};

class CbmrDlg : public platform::ui::dialog {
 public:
  CbmrDlg(dialog_settings& settings, network_environment& network, main_environment& env);
  ~CbmrDlg() override;

  // Set by start-up before the dialog is shown.
  void set_title(std::wstring title) { m_title = std::move(title); }
  void show_address(const adapter_config_entry* config);
  bool installed_kit() const { return m_installed_kit; }

  // The host name rules.
  static bool valid_host_name(const std::wstring& text);
  // The box text for a refused name (149, 150, 151 or 152 formatted).
  static std::wstring host_name_refusal(const std::wstring& text);

 protected:
  bool on_init_dialog() override;

 private:
  void OnReboot();
  void OnSaveHostName();
  void OnHostNameChange();
  void OnNetworkChange();
  void OnLanguageChange();
  void OnKeepSettings();
  void OnRegistrationTool();
  void OnNetworkSettings();
  void OnDevicesManagement();
  void OnCommandPrompt();
  // Runs a system tool's command line; a failure is shown in a box.
  // True when it succeeded.
  bool run_tool(const wchar_t* tool, const std::vector<std::wstring>& arguments);
  void poll_state();
  void update_status();
  void save_if_kept();

  dialog_settings& m_settings;
  network_environment& m_network;
  main_environment& m_env;
  std::vector<adapter_entry> m_adapters;
  std::shared_ptr<adapter_config_entry> m_config;
  std::wstring last_valid_host_name;
  std::wstring m_title;
  bool m_installed_kit = false;
  std::thread m_poll;
  std::mutex m_stop_lock;
  std::condition_variable m_stop_cv;
  bool m_stop = false;
};

}  // namespace bmr
