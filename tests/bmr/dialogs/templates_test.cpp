// The templates and the string table: every id a dialog's message map
// names is a control of its template, ids are unique within a template,
// every text is there in each language, and the radio groups of Network
// Settings are the two the dialog expects.
#include <gtest/gtest.h>

#include <set>

#include "bmr/dialogs/bmr_dialog.hpp"
#include "bmr/dialogs/device_mgmt_dialog.hpp"
#include "bmr/dialogs/net_dialog.hpp"
#include "bmr/dialogs/resource.hpp"
#include "bmr/dialogs/strings.hpp"
#include "bmr/dialogs/templates.hpp"
#include "fixture_settings.hpp"

namespace ui = platform::ui;
using namespace bmr;

namespace {
struct no_devices : device_catalog {
  std::wstring computer_name() override { return L""; }
  std::vector<device_class_entry> classes() override { return {}; }
  std::vector<tessel::windows::hardware_device_ptr> devices() override { return {}; }
  std::optional<device_driver_entry> driver(const std::wstring&) override { return std::nullopt; }
  std::uint32_t install_package(const std::wstring&, std::uint32_t) override { return 0; }
  std::wstring install_error_text(std::uint32_t) override { return L""; }
};
struct no_network : network_environment {
  std::vector<adapter_entry> adapters() override { return {}; }
  std::shared_ptr<adapter_config_entry> read_config(const adapter_entry&) override { return nullptr; }
  bool apply_network_settings(const std::wstring&, const std::wstring&, const std::vector<std::wstring>&,
                              const std::vector<std::wstring>&, const std::vector<std::wstring>&,
                              const std::vector<std::wstring>&, const std::wstring&,
                              const std::vector<std::wstring>&) override {
    return true;
  }
  bool run_command(const std::wstring&) override { return true; }
  void record(const network_record&) override {}
};
}  // namespace

TEST(DialogTemplates, MessageMapsNameControlsOfTheirTemplates) {
  no_devices devices;
  no_network network;
  tessel::windows::hardware_device device;
  CDeviceMgmtDlg mgmt(devices);
  CDevicePropertiesDlg props(device, std::nullopt);
  CNetDlg net(network);
  bmr_test::fixture_settings settings;
  settings.host.clear();
  struct no_machine : main_environment {
    std::wstring computer_name() override { return L""; }
    int native_architecture() override { return 0; }
    bool services_beside_program() override { return false; }
    bool installed_kit() override { return false; }
    bool is_winpe() override { return false; }
    std::wstring system_tool(const wchar_t* name) override { return name; }
    std::wstring run(const std::wstring&) override { return {}; }
    void suspend_logon_processes() override {}
    std::wstring start_command_prompt() override { return {}; }
    void registration_tool(ui::dialog&) override {}
    void network_settings(ui::dialog&) override {}
    void devices_management(ui::dialog&) override {}
  } machine;
  CbmrDlg main(settings, network, machine);
  EXPECT_EQ(main.message_map_ids(), (std::vector<int>{1, 1000, 1005, 1019, 1021, 1023, 1025, 1026, 1028, 1030}));
  for (const ui::dialog* d : std::initializer_list<const ui::dialog*>{&main, &mgmt, &props, &net}) {
    SCOPED_TRACE(d->templ().id);
    for (int id : d->message_map_ids()) EXPECT_NE(d->templ().find(id), nullptr) << id;
  }
  EXPECT_EQ(net.message_map_ids(), (std::vector<int>{1, 1010, 1013, 1014, 1015, 1016, 1017}));
}

TEST(DialogTemplates, SizesCaptionsAndUniqueIds) {
  struct row {
    const ui::dialog_template& t;
    int id;
    const wchar_t* caption;
    int cx, cy;
  } rows[] = {
      {bmr_dialog_template(), 102, L"Ready for Replication", 343, 147},
      {device_mgmt_dialog_template(), 129, L"Devices Management", 309, 177},
      {device_properties_dialog_template(), 130, L"Properties", 309, 176},
      {mgmt_dialog_template(), 131, L"Registration Tool", 309, 146},
      {net_dialog_template(), 132, L"Network Settings", 309, 267},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.t.id, r.id);
    EXPECT_EQ(r.t.caption, r.caption);
    EXPECT_EQ(r.t.cx, r.cx);
    EXPECT_EQ(r.t.cy, r.cy);
    std::set<int> ids;
    int defaults = 0;
    for (const auto& c : r.t.controls) {
      if (c.id != ui::IDC_STATIC) {
        EXPECT_TRUE(ids.insert(c.id).second) << r.id << " " << c.id;
      }
      EXPECT_LE(c.x + c.cx, r.cx) << r.id << " " << c.id;
      EXPECT_LE(c.y + c.cy, r.cy) << r.id << " " << c.id;
      defaults += (c.style & ui::style_default) ? 1 : 0;
    }
    EXPECT_EQ(defaults, 1) << r.id;
  }
  // The main dialog's button 1 starts disabled, its check box hidden; the code edit is masked.
  EXPECT_TRUE(bmr_dialog_template().find(1)->style & ui::style_disabled);
  EXPECT_TRUE(bmr_dialog_template().find(res::IDC_KEEP_SETTINGS)->style & ui::style_hidden);
  EXPECT_TRUE(mgmt_dialog_template().find(res::IDC_MGMT_CODE)->style & ui::style_password);
}

TEST(DialogTemplates, NetworkRadioButtonsFormTwoGroups) {
  // Clicking each radio button of Network Settings clears only its own group.
  const auto& t = net_dialog_template();
  auto group_of = [&](int id) {
    int group = 0, found = -1;
    for (const auto& c : t.controls) {
      if (c.style & ui::style_group) ++group;
      if (c.id == id) found = group;
    }
    return found;
  };
  EXPECT_EQ(group_of(res::IDC_NET_AUTO_IP), group_of(res::IDC_NET_STATIC_IP));
  EXPECT_EQ(group_of(res::IDC_NET_AUTO_DNS), group_of(res::IDC_NET_STATIC_DNS));
  EXPECT_NE(group_of(res::IDC_NET_AUTO_IP), group_of(res::IDC_NET_AUTO_DNS));
}

TEST(StringTable, EveryTextInEveryLanguage) {
  EXPECT_EQ(string_ids(0), string_ids(1));
  EXPECT_EQ(string_ids(0), string_ids(2));
  for (int id : string_ids(0)) EXPECT_FALSE(load_string(id, 2).empty()) << id;
  EXPECT_EQ(language_id(0), 1033);
  EXPECT_EQ(language_id(1), 1028);
  EXPECT_EQ(language_id(2), 2052);
  // The two texts with quotes, a bar and a doubled percent sign, as printf formats.
  EXPECT_EQ(load_string(res::IDS_HOST_NAME_FIRST_CHARACTER), L"The first character of the new host name \"%s\" is invalid.");
  EXPECT_EQ(load_string(res::IDS_HOST_NAME_CHARACTERS),
            L"New host name \"%s\" contains characters that are not allowed. Characters that are not allowed: ' ~ ! @ # $ "
            L"%% ^ & * ( ) = + _ [ ] { } \\ | ; : . ' \" ,  < > / and ? ");
  EXPECT_EQ(load_string(9999), L"");
}
