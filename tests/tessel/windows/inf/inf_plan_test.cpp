#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "platform/process_env.hpp"
#include "platform/registry/registry_api.hpp"
#include "platform/setupapi/inf_signature.hpp"
#include "platform/utf.hpp"
#include "test_support.hpp"
#include "tessel/windows/inf/setup_inf_file.hpp"

using namespace tessel::windows;
using action_registry = setup_inf_file::setup_action_registry;
using action_file = setup_inf_file::setup_action_file;
using action_service = setup_inf_file::setup_action_service;

namespace {

operating_system target(unsigned major, unsigned minor) {
  platform::OSVERSIONINFOEXW v{};
  v.dwOSVersionInfoSize = sizeof v;
  v.dwMajorVersion = major;
  v.dwMinorVersion = minor;
  v.dwPlatformId = 2;
  v.wProductType = 3;
  platform::SYSTEM_INFO s{};
  s.wProcessorArchitecture = 9;
  return operating_system(v, s, 0, L"target");
}

std::wstring wide(const std::filesystem::path& p) { return platform::utf8_to_wide(p.string()); }

// Every key below the path with its values, one line each, sorted.
void dump_key(registry& key, const std::wstring& path, std::set<std::string>& lines) {
  key.refresh_values();
  for (std::size_t i = 0; i < key.value_count(); ++i) {
    auto& v = key[static_cast<int>(i)];
    std::ostringstream line;
    line << platform::wide_to_utf8(path) << " | " << platform::wide_to_utf8(v.name()) << " | " << v.type() << " | ";
    if (v.is_string())
      line << platform::wide_to_utf8(std::wstring(v));
    else if (v.is_dword())
      line << v.to_dword();
    else if (v.is_multi_string())
      for (const auto& item : v.multi_string_items()) line << platform::wide_to_utf8(item) << ";";
    else
      for (auto b : v.get_binary()) line << std::hex << int(b) << std::dec << ",";
    lines.insert(line.str());
  }
  key.refresh_subkeys();
  if (key.value_count() == 0 && key.subkey_count() == 0) lines.insert(platform::wide_to_utf8(path) + " |");
  for (std::size_t i = 0; i < key.subkey_count(); ++i) {
    auto& sub = key.subkey(static_cast<int>(i));
    dump_key(sub, path + L"\\" + sub.get_key_name(), lines);
  }
}

std::string dump(const std::wstring& path) {
  registry key(native_editor, registry::read_only);
  if (!key.open(path)) return {};
  std::set<std::string> lines;
  dump_key(key, path, lines);
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

std::string files_below(const std::filesystem::path& root) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) names.insert(std::filesystem::relative(e.path(), root).string());
  std::string text;
  for (const auto& n : names) text += n + "\n";
  return text;
}

class inf_plan : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_machine_root(root_ / "machine");
    std::filesystem::copy(velmor_test::fixtures_folder() / "inf" / "miniport", root_ / "pkg",
                          std::filesystem::copy_options::recursive);
    std::filesystem::create_directories(root_ / "Windows" / "System32" / "Drivers");
    std::filesystem::create_directories(root_ / "Windows" / "inf");
    inf_path_ = wide(root_ / "pkg" / "vstor.inf");
    ASSERT_TRUE(platform::set_inf_signature(inf_path_, 0, L"Orvane Labs", 0x0D000005));
  }
  void TearDown() override {
    platform::registry_store::close_all();
    platform::set_machine_root({});
  }
  std::wstring system_root() { return wide(root_ / "Windows"); }
  // Plans the package for the target and applies every action in order.
  setup_inf_file::action_list plan_and_apply(const operating_system& os) {
    setup_inf_file inf;
    EXPECT_TRUE(inf.load(inf_path_));
    auto match = inf.get_install_info(
        os, {L"PCI\\VEN_1AF4&DEV_1001&SUBSYS_00021AF4&REV_00", L"PCI\\VEN_1AF4&DEV_1001&SUBSYS_00021AF4"}, {});
    EXPECT_TRUE(match);
    if (!match) return {};
    auto actions = inf.get_setup_actions(match, system_root(), &native_editor, L"");
    for (const auto& a : actions) EXPECT_TRUE(a->apply(&native_editor));
    return actions;
  }
  velmor_test::temp_dir root_{"plan"};
  std::wstring inf_path_;
};

TEST_F(inf_plan, miniport_for_windows_7) {
  auto actions = plan_and_apply(target(6, 1));
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(files_below(root_ / "Windows"), "System32/Drivers/vstor.sys\n");
  EXPECT_EQ(velmor_test::read_file(root_ / "Windows/System32/Drivers/vstor.sys"), "vstor driver image\n");
  // The device's own HKR lines need a device key, which an offline plan
  // does not have: they are skipped.
  EXPECT_EQ(dump(L"SYSTEM"), R"dump(SYSTEM\CurrentControlSet\Control\CriticalDeviceDatabase\PCI#VEN_1AF4&DEV_1001&SUBSYS_00021AF4 | ClassGUID | 1 | {4D36E97B-E325-11CE-BFC1-08002BE10318}
SYSTEM\CurrentControlSet\Control\CriticalDeviceDatabase\PCI#VEN_1AF4&DEV_1001&SUBSYS_00021AF4 | Service | 1 | vstor
SYSTEM\CurrentControlSet\services\EventLog\System\vstor | EventMessageFile | 2 | %SystemRoot%\System32\IoLogMsg.dll
SYSTEM\CurrentControlSet\services\EventLog\System\vstor | TypesSupported | 4 | 7
SYSTEM\CurrentControlSet\services\vstor | DisplayName | 1 | Orvane Block Storage Controller
SYSTEM\CurrentControlSet\services\vstor | ErrorControl | 4 | 1
SYSTEM\CurrentControlSet\services\vstor | Group | 1 | SCSI miniport
SYSTEM\CurrentControlSet\services\vstor | ImagePath | 2 | \SystemRoot\System32\Drivers\vstor.sys
SYSTEM\CurrentControlSet\services\vstor | Start | 4 | 0
SYSTEM\CurrentControlSet\services\vstor | Type | 4 | 1
SYSTEM\CurrentControlSet\services\vstor\Parameters\PnpInterface | 5 | 4 | 1
)dump");
}

TEST_F(inf_plan, miniport_for_windows_10) {
  velmor_test::write_file(root_ / "Windows" / "inf" / "oem3.inf", "");
  velmor_test::write_file(root_ / "Windows" / "inf" / "OEM12.INF", "");
  auto actions = plan_and_apply(target(10, 0));
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(files_below(root_ / "Windows"), "System32/Drivers/vstor.sys\ninf/OEM12.INF\ninf/oem3.inf\n");
  EXPECT_EQ(dump(L"SYSTEM"), R"dump(SYSTEM\CurrentControlSet\services\EventLog\System\vstor | EventMessageFile | 2 | %SystemRoot%\System32\IoLogMsg.dll
SYSTEM\CurrentControlSet\services\EventLog\System\vstor | TypesSupported | 4 | 7
SYSTEM\CurrentControlSet\services\vstor | DisplayName | 1 | Orvane Block Storage Controller
SYSTEM\CurrentControlSet\services\vstor | ErrorControl | 4 | 1
SYSTEM\CurrentControlSet\services\vstor | Group | 1 | SCSI miniport
SYSTEM\CurrentControlSet\services\vstor | ImagePath | 2 | \SystemRoot\System32\Drivers\vstor.sys
SYSTEM\CurrentControlSet\services\vstor | Start | 4 | 0
SYSTEM\CurrentControlSet\services\vstor | Type | 4 | 1
SYSTEM\CurrentControlSet\services\vstor\Parameters\PnpInterface | 5 | 4 | 1
SYSTEM\DriverDatabase\DeviceIds\PCI\VEN_1AF4&DEV_1001&SUBSYS_00021AF4 | oem13.inf | 3 | 1,ff,0,0,
SYSTEM\DriverDatabase\DeviceIds\{4D36E97B-E325-11CE-BFC1-08002BE10318} | oem13.inf | 0 | 
SYSTEM\DriverDatabase\DriverInfFiles\oem13.inf |  | 7 | vstor.inf_amd64_7e994c97e2f454c5;
SYSTEM\DriverDatabase\DriverInfFiles\oem13.inf | Active | 1 | vstor.inf_amd64_7e994c97e2f454c5
SYSTEM\DriverDatabase\DriverInfFiles\oem13.inf | Configurations | 7 | vstor_inst;
SYSTEM\DriverDatabase\DriverPackages\vstor.inf_amd64_7e994c97e2f454c5 |  | 1 | oem13.inf
SYSTEM\DriverDatabase\DriverPackages\vstor.inf_amd64_7e994c97e2f454c5 | InfName | 1 | vstor.inf
SYSTEM\DriverDatabase\DriverPackages\vstor.inf_amd64_7e994c97e2f454c5 | Provider | 1 | Orvane Labs
SYSTEM\DriverDatabase\DriverPackages\vstor.inf_amd64_7e994c97e2f454c5 | SignerName | 1 | Orvane Labs
SYSTEM\DriverDatabase\DriverPackages\vstor.inf_amd64_7e994c97e2f454c5 | SignerScore | 4 | 218103813
SYSTEM\DriverDatabase\DriverPackages\vstor.inf_amd64_7e994c97e2f454c5 | Version | 3 | 0,ff,9,0,0,0,0,0,7b,e9,36,4d,25,e3,ce,11,bf,c1,8,0,2b,e1,3,18,0,80,8c,a3,c5,94,c6,1,1,40,b0,1d,1,0,6,0,0,0,0,0,0,0,0,0,
SYSTEM\DriverDatabase\DriverPackages\vstor.inf_amd64_7e994c97e2f454c5\Configurations\vstor_inst | ConfigFlags | 4 | 0
SYSTEM\DriverDatabase\DriverPackages\vstor.inf_amd64_7e994c97e2f454c5\Configurations\vstor_inst | Service | 1 | vstor
SYSTEM\DriverDatabase\DriverPackages\vstor.inf_amd64_7e994c97e2f454c5\Configurations\vstor_inst\Device\Interrupt Management\MessageSignaledInterruptProperties | MSISupported | 4 | 1
SYSTEM\DriverDatabase\DriverPackages\vstor.inf_amd64_7e994c97e2f454c5\Configurations\vstor_inst\Services\vstor\Parameters\PnpInterface | 5 | 4 | 1
SYSTEM\DriverDatabase\DriverPackages\vstor.inf_amd64_7e994c97e2f454c5\Descriptors\PCI\VEN_1AF4&DEV_1001&SUBSYS_00021AF4 | Configuration | 1 | vstor_inst
SYSTEM\DriverDatabase\DriverPackages\vstor.inf_amd64_7e994c97e2f454c5\Descriptors\PCI\VEN_1AF4&DEV_1001&SUBSYS_00021AF4 | Description | 1 | %device.desc%
SYSTEM\DriverDatabase\DriverPackages\vstor.inf_amd64_7e994c97e2f454c5\Descriptors\PCI\VEN_1AF4&DEV_1001&SUBSYS_00021AF4 | Manufacturer | 1 | %vendor%
SYSTEM\DriverDatabase\DriverPackages\vstor.inf_amd64_7e994c97e2f454c5\Strings | device.desc | 1 | Orvane Block Storage Controller
SYSTEM\DriverDatabase\DriverPackages\vstor.inf_amd64_7e994c97e2f454c5\Strings | vendor | 1 | Orvane Labs
)dump");
}

}  // namespace

namespace {

class inf_plan_rules : public inf_plan {
 protected:
  setup_inf_file& load(const std::string& body) {
    velmor_test::write_file(root_ / "pkg" / "rules.inf",
                            "[Version]\nSignature=\"$Windows NT$\"\n"
                            "ClassGuid={4D36E97B-E325-11CE-BFC1-08002BE10318}\nDriverVer=01/01/2020,1.0.0.0\n" +
                                body);
    inf_ = setup_inf_file();
    EXPECT_TRUE(inf_.load(wide(root_ / "pkg" / "rules.inf")));
    inf_.allow_unsigned = true;
    return inf_;
  }
  setup_inf_file inf_;
};

TEST_F(inf_plan_rules, traversal_names_in_the_package_are_refused) {
  auto& inf = load(
      "[SourceDisksNames]\n1 = disk,,,\\files\n2 = disk,,,\\..\\..\\outside\n"
      "[SourceDisksFiles]\ngood.sys = 1\nescape.sys = 2\n"
      "[DestinationDirs]\nDefaultDestDir = 12\nUp = 12,..\\..\\..\\etc\n"
      "[Copy]\ngood.sys\n..\\..\\evil.sys,good.sys\nescape.sys\n"
      "[Up]\ngood.sys\n");
  auto actions = inf.get_file_actions({L"Copy", L"Up", L"@..\\x.sys"}, system_root(), L"amd64");
  ASSERT_EQ(actions.size(), 5u);
  std::vector<bool> refused;
  for (const auto& a : actions) refused.push_back(std::dynamic_pointer_cast<action_file>(a)->refused);
  EXPECT_EQ(refused, (std::vector<bool>{false, true, true, true, true}));
  for (const auto& a : actions) {
    if (!std::dynamic_pointer_cast<action_file>(a)->refused) continue;
    EXPECT_FALSE(a->check(&native_editor));
    EXPECT_FALSE(a->apply(&native_editor));
  }
  EXPECT_EQ(std::dynamic_pointer_cast<action_file>(actions[0])->source_folder, wide(root_ / "pkg" / "files"));
  // Included files are looked up by plain names only.
  velmor_test::write_file(root_ / "secret.inf", "[Version]\nSignature=x\n[S]\nAddReg=R\n[R]\nHKLM,X,v,,1\n");
  EXPECT_TRUE(setup_inf_file::get_include_files({L"..\\..\\secret.inf", L"../secret.inf"}, system_root()).empty());
  velmor_test::write_file(root_ / "Windows" / "inf" / "machine.inf", "[Version]\nSignature=x\n");
  EXPECT_EQ(setup_inf_file::get_include_files({L"machine.inf"}, system_root()).size(), 1u);
}

TEST_F(inf_plan_rules, single_files_driver_keys_and_order) {
  auto& inf = load(
      "[SourceDisksNames]\n1 = disk,,,\\amd64\n[SourceDisksFiles]\nlisted.sys = 1\n"
      "[Manufacturer]\nAcme = Models\n[Models]\nDisk = inst, PCI\\VEN_1AF4\n"
      "[inst.NT]\nCopyFiles = @listed.sys, @system.dll\nAddReg = long, short\n"
      "[long]\nHKLM, SOFTWARE\\Acme\\Long\\Path, v, , 1\nHKCR, x, v, , 1\nHKR, , Drv, , 1\n"
      "[short]\nHKLM, SOFTWARE\\A, v, , 2\nHKLM, SOFTWARE\\B, v, , 3\n");
  // Existing driver keys 0000, 0001 and 0007: the next one is 0008.
  for (const wchar_t* sub : {L"0000", L"0001", L"0007"}) {
    registry key(native_editor, registry::create);
    ASSERT_TRUE(key.open(std::wstring(L"SYSTEM\\CurrentControlSet\\Control\\Class\\"
                                      L"{4D36E97B-E325-11CE-BFC1-08002BE10318}\\") + sub));
  }
  auto match = inf.get_install_info(target(6, 1), {L"PCI\\VEN_1AF4"}, {});
  ASSERT_TRUE(match);
  auto actions = inf.get_setup_actions(match, system_root(), &native_editor, L"PCI\\VEN_1AF4\\3&0&0");
  std::vector<std::wstring> order;
  for (const auto& a : actions)
    if (auto file = std::dynamic_pointer_cast<action_file>(a))
      order.push_back(L"file:" + file->target_name);
    else if (auto reg = std::dynamic_pointer_cast<action_registry>(a))
      order.push_back(reg->key_path);
  EXPECT_EQ(order, (std::vector<std::wstring>{
                       L"file:listed.sys", L"file:system.dll", L"x", L"SOFTWARE\\A", L"SOFTWARE\\B",
                       L"SOFTWARE\\Acme\\Long\\Path",
                       L"SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E97B-E325-11CE-BFC1-08002BE10318}\\0008\\"}));
  auto listed = std::dynamic_pointer_cast<action_file>(actions[0]);
  auto system = std::dynamic_pointer_cast<action_file>(actions[1]);
  // Without DefaultDestDir single files go to the system root itself.
  EXPECT_EQ(listed->target_folder, system_root());
  EXPECT_EQ(listed->source_folder, wide(root_ / "pkg" / "amd64"));
  EXPECT_TRUE(system->system_file);
  EXPECT_EQ(system->source_folder, system_root());
  // Without a device instance there is no driver key, and HKR has no root.
  actions = inf.get_setup_actions(match, system_root(), &native_editor, L"");
  bool rootless = false;
  for (const auto& a : actions)
    if (auto reg = std::dynamic_pointer_cast<action_registry>(a))
      rootless |= reg->root_name == L"HKR" && reg->root == nullptr && reg->value_name == L"Drv";
  EXPECT_TRUE(rootless);
}

// Before Windows 8 the critical device entries name the first service of the
// section that is associated with the device (flag 0x2), and none when no
// service carries the flag.
TEST_F(inf_plan_rules, critical_device_entries_name_the_associated_service) {
  struct row {
    const char* services;
    std::vector<std::wstring> expected;
  } rows[] = {
      {"AddService = helper, 0x00000000, svc\nAddService = main, 0x00000002, svc\nAddService = late, 0x2, svc\n",
       {L"PCI#VEN_1AF4 | Service | main", L"PCI#VEN_1AF4 | ClassGUID | {4D36E97B-E325-11CE-BFC1-08002BE10318}"}},
      {"AddService = helper, 0x00000008, svc\nAddService = other, , svc\n", {}},
  };
  for (const auto& r : rows) {
    auto& inf = load(std::string("[Manufacturer]\nAcme = Models\n[Models]\nDisk = inst, PCI\\VEN_1AF4\n"
                                 "[inst.NT]\n[inst.NT.Services]\n") +
                     r.services + "[svc]\nServiceType = 1\n");
    auto match = inf.get_install_info(target(6, 1), {L"PCI\\VEN_1AF4"}, {});
    ASSERT_TRUE(match);
    std::vector<std::wstring> critical;
    const std::wstring prefix = L"SYSTEM\\CurrentControlSet\\Control\\CriticalDeviceDatabase\\";
    for (const auto& a : inf.get_setup_actions(match, system_root(), &native_editor, L""))
      if (auto reg = std::dynamic_pointer_cast<action_registry>(a); reg && reg->key_path.rfind(prefix, 0) == 0)
        critical.push_back(reg->key_path.substr(prefix.size()) + L" | " + reg->value_name + L" | " + reg->value);
    EXPECT_EQ(critical, r.expected) << r.services;
  }
}

TEST_F(inf_plan, applying_a_plan_twice_leaves_the_same_target) {
  plan_and_apply(target(10, 0));
  auto first = dump(L"SYSTEM");
  plan_and_apply(target(10, 0));
  EXPECT_NE(dump(L"SYSTEM").find("DriverInfFiles\\oem2.inf"), std::string::npos);
  // A second plan registers the package under the next oem name, but the
  // service and its values stay as they were.
  EXPECT_EQ(dump(L"SYSTEM\\CurrentControlSet\\services"),
            first.substr(first.find("SYSTEM\\CurrentControlSet\\services"),
                         first.find("SYSTEM\\DriverDatabase") - first.find("SYSTEM\\CurrentControlSet\\services")));
}

}  // namespace
