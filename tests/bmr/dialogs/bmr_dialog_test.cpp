// The main dialog, headless on a fake clock: the host name rules and their
// boxes, the reboot and shutdown button through a recovery, the language
// list, the polling thread's switch to "HTTP Mode", and the adapters.
#include <gtest/gtest.h>

#include <thread>

#include "bmr/dialogs/bmr_dialog.hpp"
#include "bmr/dialogs/resource.hpp"
#include "bmr/dialogs/strings.hpp"
#include "platform/clock.hpp"
#include "platform/ui/driver.hpp"
#include "platform/ui/host.hpp"
#include "tessel/windows/registry.hpp"

namespace ui = platform::ui;
using namespace bmr;
using namespace bmr::res;
using tessel::windows::registry;

namespace {

struct fixture_settings : dialog_settings {
  std::mutex m;
  std::wstring host;
  std::string session, mgmt;
  int language = 0;
  bool keep = false;
  int saves = 0, cleared_saves = 0;
  std::wstring host_name() override { std::lock_guard g(m); return host; }
  void set_host_name(const std::wstring& n) override { std::lock_guard g(m); host = n; }
  std::string session_id() override { std::lock_guard g(m); return session; }
  std::string management() override { std::lock_guard g(m); return mgmt; }
  int language_index() override { std::lock_guard g(m); return language; }
  void set_language_index(int i) override { std::lock_guard g(m); language = i; }
  bool is_keep() override { std::lock_guard g(m); return keep; }
  void set_keep(bool k) override { std::lock_guard g(m); keep = k; }
  bool save() override { std::lock_guard g(m); ++saves; return true; }
  bool save_cleared(int) override { std::lock_guard g(m); ++cleared_saves; return true; }
  void set_registration(const registration_result& r) override { std::lock_guard g(m); session = r.session_id; mgmt = r.management; }
  void clear_registration() override { std::lock_guard g(m); session.clear(); mgmt.clear(); }
  int save_count() { std::lock_guard g(m); return saves; }
};

struct fixture_machine : main_environment, network_environment {
  int arch = 9;
  bool services = true, kit = false, winpe = true;
  std::vector<adapter_entry> list;
  std::vector<std::wstring> commands;
  // What run() answers (why a command failed; empty: it succeeded), and
  // what the command prompt's start answers.
  std::wstring failure, prompt_failure;
  int prompts = 0, suspended = 0;
  std::function<void()> on_network_settings;
  std::wstring computer_name() override { return L"MININT-1"; }
  int native_architecture() override { return arch; }
  bool services_beside_program() override { return services; }
  bool installed_kit() override { return kit; }
  bool is_winpe() override { return winpe; }
  std::wstring system_tool(const wchar_t* name) override { return std::wstring(L"X:\\Windows\\System32\\") + name; }
  std::wstring run(const std::wstring& c) override {
    commands.push_back(c);
    return failure;
  }
  void suspend_logon_processes() override { ++suspended; }
  std::wstring start_command_prompt() override {
    ++prompts;
    return prompt_failure;
  }
  void registration_tool(ui::dialog&) override {}
  void network_settings(ui::dialog&) override {
    if (on_network_settings) on_network_settings();
  }
  void devices_management(ui::dialog&) override {}
  std::vector<adapter_entry> adapters() override { return list; }
  std::shared_ptr<adapter_config_entry> read_config(const adapter_entry& a) override {
    for (const auto& e : list)
      if (e.mac_address == a.mac_address) return e.config;
    return nullptr;
  }
  bool apply_network_settings(const std::wstring&, const std::wstring&, const std::vector<std::wstring>&,
                              const std::vector<std::wstring>&, const std::vector<std::wstring>&,
                              const std::vector<std::wstring>&, const std::wstring&,
                              const std::vector<std::wstring>&) override {
    return true;
  }
  bool run_command(const std::wstring& c) override {
    commands.push_back(c);
    return true;
  }
  void record(const network_record&) override {}
};

adapter_entry adapter(std::wstring name, std::wstring mac, std::wstring address) {
  adapter_entry a;
  a.physical_adapter = a.net_enabled = true;
  a.net_connection_id = name;
  a.description = L"NIC";
  a.mac_address = mac;
  a.config = std::make_shared<adapter_config_entry>();
  a.config->ip_enabled = true;
  if (!address.empty()) a.config->ip_address = {address};
  return a;
}

void set_dword(const wchar_t* name, std::uint32_t v) {
  registry k(registry::create);
  ASSERT_TRUE(k.open(L"Software\\Orvane"));
  k[name].set_dword(v);
}
std::wstring read_value(const wchar_t* name) {
  registry k(registry::read_only);
  if (!k.open(L"Software\\Orvane") || !k[name].exists()) return L"<none>";
  return k[name].is_dword() ? std::to_wstring(k[name].to_dword()) : std::wstring(k[name]);
}

struct running_main {
  platform::fake_clock clock;
  platform::scoped_clock use{clock};
  std::unique_ptr<CbmrDlg> dlg;
  std::atomic<int> result{-100};
  std::thread gui;
  ui::driver drv;
  running_main(fixture_settings& s, fixture_machine& m) : dlg(std::make_unique<CbmrDlg>(s, m, m)) {
    gui = std::thread([this] { result = dlg->do_modal(); });
    EXPECT_EQ(drv.wait_for(IDD_BMR_DIALOG), dlg.get());
    EXPECT_TRUE(clock.wait_for_blocked(1));  // the polling thread sleeps
  }
  ~running_main() {
    if (dlg->is_running()) drv.close(*dlg);
    gui.join();
    dlg.reset();  // stops the polling thread while the fake clock is installed
  }
  // Waits for the modal loop to return its result.
  void finish() {
    ASSERT_TRUE(drv.wait_closed(IDD_BMR_DIALOG));
    gui.join();
    gui = std::thread([] {});
  }
  // One more polling period, and the poll after it done.
  void poll() {
    auto started = clock.waits_started();
    clock.advance(std::chrono::milliseconds(5000));
    ASSERT_TRUE(clock.wait_for_waits_started(started + 1));
    ASSERT_TRUE(drv.run(*dlg, [] {}));
  }
  std::wstring ip(int id) {
    std::uint32_t packed;
    return dlg->ip_get_address(id, packed) ? dotted(packed) : L"";
  }
};

std::vector<ui::box_record> boxes() { return ui::read_boxes_log(); }

void fresh_ui() {
  std::error_code ec;
  std::filesystem::remove(ui::boxes_log_path(), ec);
  ui::clear_answers();
}

// A fresh box log and no recovery done: button 1 shuts down in a kit,
// reboots elsewhere.
void before_a_recovery() {
  fresh_ui();
  set_dword(L"RecoveryImageReady", 0);
  set_dword(L"MBROnUEFIBIOS", 0);
}

}  // namespace

TEST(MainDialog, HostNameRulesAndTheirBoxes) {
  fresh_ui();
  fixture_settings settings;
  fixture_machine machine;
  running_main r(settings, machine);
  auto& d = *r.dlg;
  EXPECT_EQ(d.text(IDC_HOST_NAME), L"MININT-1");
  EXPECT_FALSE(d.is_enabled(IDC_SAVE_HOST_NAME));
  struct row {
    std::wstring typed;
    int box;  // 0: accepted
    std::wstring shown;
  } rows[] = {
      {L"web1", 0, L""},
      {L"1abc", IDS_HOST_NAME_FIRST_CHARACTER, L"The first character of the new host name \"1abc\" is invalid."},
      {L"web_1", IDS_HOST_NAME_CHARACTERS,
       L"New host name \"web_1\" contains characters that are not allowed. Characters that are not allowed: ' ~ ! @ # "
       L"$ % ^ & * ( ) = + _ [ ] { } \\ | ; : . ' \" ,  < > / and ? "},
      {L"abcdefghijklmnop", IDS_HOST_NAME_TOO_LONG, L"Host name is limited to 15 characters."},
      {L"", IDS_HOST_NAME_REQUIRED, L"Host name is required."},
      {L"abcdefghijklmno", 0, L""},
  };
  std::wstring last_valid = L"MININT-1";
  std::size_t count = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.typed);
    ASSERT_TRUE(r.drv.set_text(d, IDC_HOST_NAME, row.typed));
    auto b = boxes();
    if (row.box) {
      ASSERT_EQ(b.size(), ++count);
      EXPECT_EQ(b.back().text, row.shown);
      EXPECT_EQ(d.text(IDC_HOST_NAME), last_valid);
    } else {
      EXPECT_EQ(b.size(), count);
      last_valid = row.typed;
      EXPECT_EQ(d.text(IDC_HOST_NAME), row.typed);
    }
    EXPECT_TRUE(d.is_enabled(IDC_SAVE_HOST_NAME));
  }
  // Saving: Cancel puts the old name back; OK writes HostName but, with
  // "Keep Settings" hidden, no settings file.
  ui::push_answer(L"IDCANCEL");
  ASSERT_TRUE(r.drv.click(d, IDC_SAVE_HOST_NAME));
  EXPECT_EQ(d.text(IDC_HOST_NAME), L"MININT-1");
  EXPECT_EQ(read_value(L"HostName"), L"<none>");
  ASSERT_TRUE(r.drv.set_text(d, IDC_HOST_NAME, L"abcdefghijklmno"));
  ASSERT_TRUE(r.drv.click(d, IDC_SAVE_HOST_NAME));
  EXPECT_EQ(boxes().back().text, L"Apply new host name?");
  EXPECT_EQ(settings.host_name(), L"abcdefghijklmno");
  EXPECT_EQ(read_value(L"HostName"), L"abcdefghijklmno");
  EXPECT_EQ(settings.save_count(), 0);
}

TEST(MainDialog, InstalledKitShutsDownUntilARecoveryIsReadyThenReboots) {
  fresh_ui();
  fixture_settings settings;
  settings.keep = true;
  fixture_machine machine;
  machine.kit = true;
  set_dword(L"SavedSettings", 0);
  running_main r(settings, machine);
  auto& d = *r.dlg;
  EXPECT_EQ(d.text(ui::IDOK), L"Shutdown");
  EXPECT_TRUE(d.is_enabled(ui::IDOK));
  EXPECT_TRUE(d.is_visible(IDC_KEEP_SETTINGS));
  EXPECT_TRUE(d.is_checked(IDC_KEEP_SETTINGS));
  EXPECT_EQ(machine.commands, std::vector<std::wstring>{L"X:\\Windows\\System32\\powercfg.exe /s 8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c"});
  EXPECT_EQ(machine.suspended, 1);
  ui::push_answer(L"IDCANCEL");
  ASSERT_TRUE(r.drv.click(d, ui::IDOK));
  EXPECT_EQ(boxes().back().text, L"Are you sure you want to shutdown?");
  EXPECT_TRUE(d.is_running());
  // A recovery finishes: within one period button 1 reads "Reboot".
  set_dword(L"RecoveryImageReady", 1);
  set_dword(L"MBROnUEFIBIOS", 1);
  auto started = r.clock.waits_started();
  r.clock.advance(std::chrono::milliseconds(5000));
  for (int i = 0; i < 500 && d.text(ui::IDOK) != L"Reboot"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(d.text(ui::IDOK), L"Reboot");
  EXPECT_EQ(r.clock.waits_started(), started);  // the polling thread has ended
  ASSERT_TRUE(r.drv.click(d, ui::IDOK));
  r.finish();
  auto b = boxes();
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[1].text, L"System will start to reboot. Please remove media!");
  EXPECT_EQ(b[2].text, load_string(IDS_BOOT_MISMATCH));
  EXPECT_EQ(machine.commands.back(), L"X:\\Windows\\System32\\wpeutil.exe Reboot");
  EXPECT_EQ(r.result.load(), ui::IDOK);
}

TEST(MainDialog, ShutdownConfirmedAndRebootOutsideAKit) {
  struct row {
    bool kit;
    const wchar_t* button;
    const wchar_t* command;
  } rows[] = {{true, L"Shutdown", L"X:\\Windows\\System32\\wpeutil.exe shutdown"},
              {false, L"Reboot", L"X:\\Windows\\System32\\wpeutil.exe Reboot"}};
  for (const auto& row : rows) {
    before_a_recovery();
    fixture_settings settings;
    fixture_machine machine;
    machine.kit = row.kit;
    machine.winpe = false;
    running_main r(settings, machine);
    EXPECT_EQ(r.dlg->text(ui::IDOK), row.button);
    EXPECT_EQ(r.dlg->is_enabled(ui::IDOK), row.kit);
    r.dlg->enable(ui::IDOK, true);
    ASSERT_TRUE(r.drv.click(*r.dlg, ui::IDOK));
    r.finish();
    EXPECT_EQ(machine.commands, std::vector<std::wstring>{row.command});
    EXPECT_EQ(boxes().size(), 1u);
  }
}

TEST(MainDialog, LanguageListAndItsChange) {
  struct row {
    int arch;
    bool services;
    int entries;
    bool enabled;
  } rows[] = {{9, true, 3, true}, {6, true, 3, true}, {0, true, 1, false}, {9, false, 1, false}};
  for (const auto& row : rows) {
    fresh_ui();
    fixture_settings settings;
    settings.language = 1;
    fixture_machine machine;
    machine.arch = row.arch;
    machine.services = row.services;
    running_main r(settings, machine);
    EXPECT_EQ(r.dlg->count(IDC_LANGUAGE), row.entries);
    EXPECT_EQ(r.dlg->is_enabled(IDC_LANGUAGE), row.enabled);
    EXPECT_EQ(r.dlg->cur_sel(IDC_LANGUAGE), row.enabled ? 1 : -1);
    if (!row.enabled) continue;
    EXPECT_EQ(r.dlg->item_text(IDC_LANGUAGE, 2), L"简体中文");
    ASSERT_TRUE(r.drv.select(*r.dlg, IDC_LANGUAGE, 1));  // the same: nothing
    EXPECT_TRUE(r.dlg->is_running());
    ASSERT_TRUE(r.drv.select(*r.dlg, IDC_LANGUAGE, 2));
    r.finish();
    EXPECT_EQ(r.result.load(), ui::IDOK);
    EXPECT_EQ(settings.language_index(), 2);
    EXPECT_EQ(settings.save_count(), 0);  // "Keep Settings" not checked
  }
}

TEST(MainDialog, ANewSessionTurnsTheStatusAndSavesOnce) {
  fresh_ui();
  fixture_settings settings;
  fixture_machine machine;
  machine.kit = true;
  set_dword(L"SavedSettings", 0);  // the key start-up made
  running_main r(settings, machine);
  auto& d = *r.dlg;
  EXPECT_EQ(d.text(IDC_STATUS), L"RPC Mode");
  ASSERT_TRUE(r.drv.click(d, IDC_KEEP_SETTINGS));
  EXPECT_EQ(settings.save_count(), 1);
  // A registration from another thread (the service's method).
  settings.set_registration({"session-1", "mgmt.example", "", "", 1});
  r.poll();
  EXPECT_EQ(d.text(IDC_STATUS), L"HTTP Mode");
  EXPECT_EQ(settings.save_count(), 2);
  EXPECT_EQ(read_value(L"SavedSettings"), L"1");
  r.poll();
  r.poll();
  EXPECT_EQ(settings.save_count(), 2);
  // Clearing "Keep Settings" writes the cleared file, the object keeps its values.
  ASSERT_TRUE(r.drv.click(d, IDC_KEEP_SETTINGS));
  EXPECT_EQ(settings.cleared_saves, 1);
  EXPECT_TRUE(settings.is_keep());
}

// With "Keep Settings" checked every change the dialog makes is written to
// the settings file at once: a saved host name, whatever the Registration
// Tool and Network Settings did, and a new language before the dialog
// closes for it.
TEST(MainDialog, WithKeepSettingsCheckedEveryChangeIsSaved) {
  fresh_ui();
  fixture_settings settings;
  settings.keep = true;
  fixture_machine machine;
  machine.kit = true;
  running_main r(settings, machine);
  auto& d = *r.dlg;
  ASSERT_TRUE(d.is_checked(IDC_KEEP_SETTINGS));
  ASSERT_EQ(settings.save_count(), 0);
  ASSERT_TRUE(r.drv.set_text(d, IDC_HOST_NAME, L"web1"));
  ASSERT_TRUE(r.drv.click(d, IDC_SAVE_HOST_NAME));
  EXPECT_EQ(boxes().back().text, L"Apply new host name?");
  EXPECT_EQ(settings.host_name(), L"web1");
  EXPECT_EQ(settings.save_count(), 1) << "the host name";
  ASSERT_TRUE(r.drv.click(d, IDC_REGISTRATION_TOOL));
  EXPECT_EQ(machine.commands.back(), L"X:\\Windows\\System32\\wpeutil.exe DisableFirewall");
  EXPECT_EQ(settings.save_count(), 2) << "after the Registration Tool";
  ASSERT_TRUE(r.drv.click(d, IDC_NETWORK_SETTINGS));
  EXPECT_EQ(settings.save_count(), 3) << "after Network Settings";
  ASSERT_TRUE(r.drv.select(d, IDC_LANGUAGE, 2));
  r.finish();
  EXPECT_EQ(r.result.load(), ui::IDOK);
  EXPECT_EQ(settings.language_index(), 2);
  EXPECT_EQ(settings.save_count(), 4) << "the language";
  EXPECT_TRUE(settings.is_keep());
}

TEST(MainDialog, AdaptersAndTheAddressAfterNetworkSettings) {
  fresh_ui();
  fixture_settings settings;
  fixture_machine machine;
  auto off = adapter(L"Off", L"m0", L"10.9.9.9");
  off.net_enabled = false;
  machine.list = {off, adapter(L"LAN", L"m1", L"192.168.1.10"), adapter(L"WAN", L"m2", L"fe80::1")};
  running_main r(settings, machine);
  auto& d = *r.dlg;
  EXPECT_EQ(d.count(IDC_NETWORK), 2);
  EXPECT_EQ(d.item_text(IDC_NETWORK, 0), L"LAN - NIC");
  EXPECT_FALSE(d.is_enabled(IDC_ADDRESS));
  EXPECT_EQ(r.ip(IDC_ADDRESS), L"192.168.1.10");
  ASSERT_TRUE(r.drv.select(d, IDC_NETWORK, 1));
  EXPECT_EQ(r.ip(IDC_ADDRESS), L"");  // not a dotted IPv4 address
  ASSERT_TRUE(r.drv.select(d, IDC_NETWORK, 0));
  machine.on_network_settings = [&] {
    auto changed = std::make_shared<adapter_config_entry>(*machine.list[1].config);
    changed->ip_address = {L"10.1.2.3"};
    machine.list[1].config = changed;
  };
  ASSERT_TRUE(r.drv.click(d, IDC_NETWORK_SETTINGS));
  EXPECT_EQ(r.ip(IDC_ADDRESS), L"10.1.2.3");
  ASSERT_TRUE(r.drv.link(d, IDC_COMMAND_PROMPT));
  ASSERT_TRUE(r.drv.link(d, IDC_COMMAND_PROMPT, ui::NM_RETURN));
  EXPECT_EQ(machine.prompts, 2);
}

// A command of a button that fails is told in a box naming the command and
// why, and the dialog stays open and usable: a reboot or shutdown that did
// not happen does not close it, the Registration Tool's firewall command
// and the command prompt leave it as it was. The same buttons with the
// command succeeding close the dialog, or show nothing.
TEST(MainDialog, AButtonsFailedCommandIsShownAndTheDialogStaysOpen) {
  struct row {
    const char* name;
    bool kit;
    int button;
    bool prompt;  // the command prompt's start fails, not run()
    const wchar_t* command;
    const wchar_t* box;
  } rows[] = {
      {"reboot", false, ui::IDOK, false, L"X:\\Windows\\System32\\wpeutil.exe Reboot",
       L"The command \"X:\\Windows\\System32\\wpeutil.exe Reboot\" failed (exit code 1: no output)."},
      {"shutdown", true, ui::IDOK, false, L"X:\\Windows\\System32\\wpeutil.exe shutdown",
       L"The command \"X:\\Windows\\System32\\wpeutil.exe shutdown\" failed (exit code 1: no output)."},
      {"registration tool", false, IDC_REGISTRATION_TOOL, false, L"X:\\Windows\\System32\\wpeutil.exe DisableFirewall",
       L"The command \"X:\\Windows\\System32\\wpeutil.exe DisableFirewall\" failed (exit code 1: no output)."},
      {"command prompt", false, IDC_COMMAND_PROMPT, true, nullptr,
       L"The command \"cmd.exe\" failed (not started, error 2: The system cannot find the file specified.)."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (bool fails : {true, false}) {
      before_a_recovery();
      fixture_settings settings;
      fixture_machine machine;
      machine.kit = row.kit;
      machine.winpe = false;
      if (fails && row.prompt)
        machine.prompt_failure = L"not started, error 2: The system cannot find the file specified.";
      else if (fails)
        machine.failure = L"exit code 1: no output";
      running_main r(settings, machine);
      r.dlg->enable(ui::IDOK, true);
      const std::size_t asked = row.button == ui::IDOK ? 1 : 0;  // the confirmation
      if (row.button == IDC_COMMAND_PROMPT)
        ASSERT_TRUE(r.drv.link(*r.dlg, IDC_COMMAND_PROMPT));
      else
        ASSERT_TRUE(r.drv.click(*r.dlg, row.button));
      if (row.command) {
        EXPECT_EQ(machine.commands, std::vector<std::wstring>{row.command});
      }
      const auto b = boxes();
      const bool closes = row.button == ui::IDOK && !fails;
      if (closes) {
        r.finish();
        EXPECT_EQ(r.result.load(), ui::IDOK);
      }
      if (!fails) {
        EXPECT_EQ(b.size(), asked);
        continue;
      }
      ASSERT_EQ(b.size(), asked + 1);
      EXPECT_EQ(b.back().text, row.box);
      EXPECT_TRUE(r.dlg->is_running());
      // Still usable: the host name is taken as before.
      ASSERT_TRUE(r.drv.set_text(*r.dlg, IDC_HOST_NAME, L"usable2"));
      EXPECT_TRUE(r.dlg->is_enabled(IDC_SAVE_HOST_NAME));
    }
  }
}
