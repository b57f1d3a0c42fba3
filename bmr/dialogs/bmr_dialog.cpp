#include "bmr/dialogs/bmr_dialog.hpp"

#include <regex>

#include "bmr/dialogs/resource.hpp"
#include "bmr/dialogs/strings.hpp"
#include "bmr/dialogs/templates.hpp"
#include "platform/clock.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/process.hpp"
#include "tessel/windows/registry.hpp"

namespace bmr {

using namespace platform::ui;
using namespace res;
using tessel::windows::registry;

namespace {

const wchar_t* const settings_key = L"Software\\Orvane";
constexpr std::uint64_t poll_period_ms = 5000;

// A registry number: REG_DWORD data as is, text parsed.
std::uint32_t number_of(tessel::windows::reg_value& v) {
  if (v.is_dword()) return v.to_dword();
  return static_cast<std::uint32_t>(v.to_qword());
}

// Whether the existing key holds the value with a non-zero number; nullopt
// when the key does not open.
std::optional<bool> flag(const wchar_t* name) {
  registry key(registry::read_only);
  if (!key.open(settings_key)) return std::nullopt;
  auto& v = key[name];
  return v.exists() && number_of(v) != 0;
}

std::wstring format_with(int id, const std::wstring& text) {
  auto args = tessel::make_format_args(text);
  return tessel::wformat_v(load_string(id).c_str(), args);
}

std::wstring format_with(int id, const std::wstring& first, const std::wstring& second) {
  auto args = tessel::make_format_args(first, second);
  return tessel::wformat_v(load_string(id).c_str(), args);
}

}  // namespace

bool CbmrDlg::valid_host_name(const std::wstring& text) {
  static const std::wregex rule(L"[a-zA-Z][a-zA-Z0-9-]{0,14}");
  return std::regex_match(text, rule);
}

std::wstring CbmrDlg::host_name_refusal(const std::wstring& text) {
  static const std::wregex first(L"[0-9-][a-zA-Z0-9-]{0,14}");
  if (text.empty()) return load_string(IDS_HOST_NAME_REQUIRED);
  if (text.size() > 15) return load_string(IDS_HOST_NAME_TOO_LONG);
  return format_with(std::regex_match(text, first) ? IDS_HOST_NAME_FIRST_CHARACTER : IDS_HOST_NAME_CHARACTERS, text);
}

CbmrDlg::CbmrDlg(dialog_settings& settings, network_environment& network, main_environment& env)
    : dialog(bmr_dialog_template()), m_settings(settings), m_network(network), m_env(env) {
  on_command(IDOK, BN_CLICKED, [this] { OnReboot(); });
  on_command(IDC_SAVE_HOST_NAME, BN_CLICKED, [this] { OnSaveHostName(); });
  on_command(IDC_NETWORK_SETTINGS, BN_CLICKED, [this] { OnNetworkSettings(); });
  on_command(IDC_DEVICES_MANAGEMENT, BN_CLICKED, [this] { OnDevicesManagement(); });
  on_command(IDC_REGISTRATION_TOOL, BN_CLICKED, [this] { OnRegistrationTool(); });
  on_command(IDC_KEEP_SETTINGS, BN_CLICKED, [this] { OnKeepSettings(); });
  on_command(IDC_NETWORK, CBN_SELCHANGE, [this] { OnNetworkChange(); });
  on_command(IDC_LANGUAGE, CBN_SELCHANGE, [this] { OnLanguageChange(); });
  on_command(IDC_HOST_NAME, EN_CHANGE, [this] { OnHostNameChange(); });
  on_notify(IDC_COMMAND_PROMPT, NM_CLICK, [this] {
    OnCommandPrompt();
    return 0L;
  });
  on_notify(IDC_COMMAND_PROMPT, NM_RETURN, [this] {
    OnCommandPrompt();
    return 0L;
  });
}

CbmrDlg::~CbmrDlg() {
  {
    std::lock_guard g(m_stop_lock);
    m_stop = true;
  }
  m_stop_cv.notify_all();
  if (m_poll.joinable()) m_poll.join();
}

bool CbmrDlg::on_init_dialog() {
  if (!m_title.empty()) set_window_text(m_title);
  m_adapters.clear();
  enable(IDC_ADDRESS, false);
  m_adapters = connected_adapters(m_network);
  for (const auto& a : m_adapters) insert_string(IDC_NETWORK, -1, tessel::wformat(L"%s - %s", a.net_connection_id, a.description));
  if (!m_adapters.empty()) {
    set_cur_sel(IDC_NETWORK, 0);
    m_config = m_adapters[0].config;
    show_address(m_config.get());
  }
  m_poll = std::thread([this] { poll_state(); });

  m_settings.set_host_name(m_env.computer_name());
  {
    registry key(registry::read_only);
    if (key.open(settings_key) && key[L"HostName"].exists()) m_settings.set_host_name(std::wstring(key[L"HostName"]));
  }
  last_valid_host_name = m_settings.host_name();
  set_text(IDC_HOST_NAME, last_valid_host_name);
  update_status();

  insert_string(IDC_LANGUAGE, 0, L"English");
  int arch = m_env.native_architecture();
  if ((arch == 9 || arch == 6) && m_env.services_beside_program()) {
    insert_string(IDC_LANGUAGE, 1, L"繁體中文");
    insert_string(IDC_LANGUAGE, 2, L"简体中文");
    set_cur_sel(IDC_LANGUAGE, m_settings.language_index());
  } else {
    enable(IDC_LANGUAGE, false);
  }

  m_installed_kit = m_env.installed_kit();
  if (m_installed_kit) {
    show(IDC_KEEP_SETTINGS, true);
    set_check(IDC_KEEP_SETTINGS, m_settings.is_keep());
    set_text(IDOK, load_string(IDS_SHUTDOWN));
    enable(IDOK, true);
  }

  if (m_env.is_winpe()) {
    // No one pressed anything yet: a failure is only logged.
    m_env.run(tessel::windows::process::make_command_line(m_env.system_tool(L"powercfg.exe"),
                                                          {L"/s", L"8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c"}));
    m_env.suspend_logon_processes();
  }
  return true;
}

void CbmrDlg::show_address(const adapter_config_entry* config) {
  std::uint32_t packed = 0;
  if (config && !config->ip_address.empty() && parse_dotted(config->ip_address[0], packed))
    ip_set_address(IDC_ADDRESS, packed);
  else
    ip_clear_address(IDC_ADDRESS);
}

void CbmrDlg::update_status() {
  set_text(IDC_STATUS, load_string(m_settings.session_id().empty() ? IDS_RPC_MODE : IDS_HTTP_MODE));
}

void CbmrDlg::save_if_kept() {
  if (!is_checked(IDC_KEEP_SETTINGS)) return;
  m_settings.set_keep(true);
  m_settings.save();
}

void CbmrDlg::poll_state() {
  auto& clock = platform::current_clock();
  bool ready = false;
  for (;;) {
    {
      std::lock_guard g(m_stop_lock);
      if (m_stop) return;
    }
    bool saved = false;
    {
      registry key(registry::read_only);
      if (key.open(settings_key)) {
        auto& r = key[L"RecoveryImageReady"];
        if (r.exists() && number_of(r) != 0) {
          ready = true;
          break;
        }
        auto& s = key[L"SavedSettings"];
        saved = s.exists() && number_of(s) != 0;
      }
    }
    if (!m_settings.session_id().empty() && !saved && text(IDC_STATUS) != load_string(IDS_HTTP_MODE)) {
      set_text(IDC_STATUS, load_string(IDS_HTTP_MODE));
      if (is_checked(IDC_KEEP_SETTINGS)) {
        registry key;
        if (key.open(settings_key)) key[L"SavedSettings"].set_dword(1);
        m_settings.set_keep(true);
        m_settings.save();
      }
    }
    std::unique_lock lk(m_stop_lock);
    if (clock.wait_for(lk, m_stop_cv, poll_period_ms, [this] { return m_stop; })) return;
  }
  if (ready) {
    set_text(IDOK, load_string(IDS_REBOOT));
    enable(IDOK, true);
  }
}

void CbmrDlg::OnReboot() {
  auto ready = flag(L"RecoveryImageReady");
  if (m_installed_kit && ready && !*ready) {
    // A shutdown that failed leaves the dialog open, its box saying why.
    if (message_box(load_string(IDS_CONFIRM_SHUTDOWN), MB_OKCANCEL) == IDOK && run_tool(L"wpeutil.exe", {L"shutdown"}))
      end_dialog(IDOK);
    return;
  }
  if (message_box(load_string(IDS_REBOOT_NOW), MB_OKCANCEL) != IDOK) return;
  auto mismatch = flag(L"MBROnUEFIBIOS");
  if (mismatch && *mismatch) message_box(load_string(IDS_BOOT_MISMATCH), MB_OK);
  if (run_tool(L"wpeutil.exe", {L"Reboot"})) end_dialog(IDOK);
}

bool CbmrDlg::run_tool(const wchar_t* tool, const std::vector<std::wstring>& arguments) {
  const std::wstring command = tessel::windows::process::make_command_line(m_env.system_tool(tool), arguments);
  const std::wstring failure = m_env.run(command);
  if (failure.empty()) return true;
  message_box(format_with(IDS_COMMAND_FAILED, command, failure), MB_OK | MB_ICONWARNING);
  return false;
}

void CbmrDlg::OnSaveHostName() {
  std::wstring name = text(IDC_HOST_NAME);
  if (name == m_settings.host_name()) return;
  if (!valid_host_name(name)) {
    message_box(host_name_refusal(name), MB_OK);
    return;
  }
  if (message_box(load_string(IDS_APPLY_HOST_NAME), MB_OKCANCEL) != IDOK) {
    set_text(IDC_HOST_NAME, m_settings.host_name());
    return;
  }
  m_settings.set_host_name(name);
  if (is_checked(IDC_KEEP_SETTINGS)) m_settings.save();
  registry key(registry::create);
  if (key.open(settings_key)) key[L"HostName"].set_string(name.c_str());
}

void CbmrDlg::OnHostNameChange() {
  std::wstring name = text(IDC_HOST_NAME);
  if (name == m_settings.host_name()) {
    enable(IDC_SAVE_HOST_NAME, false);
    return;
  }
  if (valid_host_name(name)) {
    last_valid_host_name = name;
  } else {
    message_box(host_name_refusal(name), MB_OK);
    set_text(IDC_HOST_NAME, last_valid_host_name);
  }
  if (last_valid_host_name != m_settings.host_name()) enable(IDC_SAVE_HOST_NAME, true);
}

void CbmrDlg::OnNetworkChange() {
  int sel = cur_sel(IDC_NETWORK);
  if (sel < 0 || static_cast<std::size_t>(sel) >= m_adapters.size()) return;
  m_config = m_adapters[sel].config;
  show_address(m_config.get());
}

void CbmrDlg::OnLanguageChange() {
  int sel = cur_sel(IDC_LANGUAGE);
  if (sel == m_settings.language_index()) return;
  m_settings.set_language_index(sel);
  if (is_checked(IDC_KEEP_SETTINGS)) m_settings.save();
  end_dialog(IDOK);
}

void CbmrDlg::OnKeepSettings() {
  if (is_checked(IDC_KEEP_SETTINGS)) {
    m_settings.set_keep(true);
    m_settings.save();
  } else {
    m_settings.save_cleared(m_settings.language_index());
  }
}

void CbmrDlg::OnRegistrationTool() {
  m_env.registration_tool(*this);
  run_tool(L"wpeutil.exe", {L"DisableFirewall"});
  update_status();
  save_if_kept();
}

void CbmrDlg::OnNetworkSettings() {
  m_env.network_settings(*this);
  int sel = cur_sel(IDC_NETWORK);
  if (sel >= 0 && static_cast<std::size_t>(sel) < m_adapters.size()) {
    m_adapters[sel].config = m_network.read_config(m_adapters[sel]);
    m_config = m_adapters[sel].config;
    show_address(m_config.get());
  }
  save_if_kept();
}

void CbmrDlg::OnDevicesManagement() { m_env.devices_management(*this); }

void CbmrDlg::OnCommandPrompt() {
  const std::wstring failure = m_env.start_command_prompt();
  if (!failure.empty()) message_box(format_with(IDS_COMMAND_FAILED, std::wstring(L"cmd.exe"), failure), MB_OK | MB_ICONWARNING);
}

}  // namespace bmr
