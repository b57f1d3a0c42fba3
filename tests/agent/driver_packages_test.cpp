// Driver packages: the trust rule for a catalog's signer, failed packages
// staged for the installer tool with one RunOnce value, and the driver
// database entries of a published package.
#include "agent/driver_packages.hpp"
#include "agent_fixture.hpp"
#include "driver_package.hpp"
#include "platform/crypt/cert_store.hpp"
#include "disk_images.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/setupapi/device_tree.hpp"
#include "platform/setupapi/difx.hpp"
#include "tessel/windows/inf/setup_inf_file.hpp"

namespace agent_test {
namespace {

std::string net_inf(const std::string& catalog) {
  return "[Version]\nSignature=\"$Windows NT$\"\nClass=Net\nClassGuid={4D36E972-E325-11CE-BFC1-08002BE10318}\n"
         "Provider=Orvane\nDriverVer=01/02/2026,1.0.0.0\nCatalogFile=" +
         catalog + "\n[Manufacturer]\nOrvane=Models,NTamd64\n[Models.NTamd64]\n\"Net\" = net_install, pci\\ven_1af4\n";
}

std::size_t trusted() {
  auto store = platform::crypt::system_store::open(L"TrustedPublisher");
  return store ? store->certificates().size() : 0;
}

TEST_F(agent_folder_test, a_signer_chained_to_a_machine_root_is_trusted_once_and_a_self_signed_one_never) {
  const fs::path a = folder->path() / "pkg_a", b = folder->path() / "pkg_b", self = folder->path() / "pkg_self";
  for (const auto& p : {a, self}) {
    fs::create_directories(p);
    ASSERT_TRUE(velmor_test::make_signed_catalog(p));
    velmor_test::write_file(p / "net.inf", net_inf("package.cat"));
  }
  fs::create_directories(b);
  fs::copy_file(a / "package.cat", b / "package.cat");
  velmor_test::write_file(b / "net.inf", net_inf("package.cat") + "; second\n");
  // Only a's root is a root of this machine.
  ASSERT_EQ(velmor_test::sh("openssl x509 -in '" + (a / "ca.pem").string() + "' -outform DER -out '" +
                            (a / "ca.der").string() + "'"),
            0);
  auto root = platform::crypt::system_store::open(L"Root");
  ASSERT_TRUE(root);
  ASSERT_TRUE(root->add_new(velmor_test::read_file(a / "ca.der")));

  EXPECT_TRUE(agent::install_driver_package((a / "net.inf").wstring(), false));
  EXPECT_EQ(trusted(), 1u);
  EXPECT_NE(log_text().find("Added trusted certificate("), std::string::npos) << log_text();
  // The same signer again: already trusted, nothing added.
  const std::size_t before = log_text().size();
  EXPECT_TRUE(agent::install_driver_package((b / "net.inf").wstring(), false));
  EXPECT_EQ(trusted(), 1u);
  EXPECT_EQ(log_text().find("Added trusted certificate(", before), std::string::npos);

  EXPECT_FALSE(agent::install_driver_package((self / "net.inf").wstring(), false));
  EXPECT_EQ(trusted(), 1u);
  EXPECT_NE(log_text().find("Unable to preInstall driver (" + (self / "net.inf").string() + ") : (0xE0000242 - "),
            std::string::npos)
      << log_text();
}

TEST_F(agent_folder_test, failed_packages_are_staged_with_one_dpinst_value) {
  // The log, and so the staging folder, on the common desktop.
  const fs::path staging = folder->path() / "desktop" / "logs";
  fs::create_directories(staging);
  tessel::trace_log_set_file((staging / "agent.log").wstring());
  for (const char* name : {"one", "two"}) {
    fs::create_directories(folder->path() / "drivers" / name);
    velmor_test::write_file(folder->path() / "drivers" / name / (std::string(name) + ".inf"), net_inf("x.cat"));
    velmor_test::write_file(folder->path() / "drivers" / name / "driver.sys", name);
  }
  velmor_test::write_file(folder->path() / "dpinst.exe", "tool");
  velmor_test::write_file(folder->path() / "dpinst.xml", "<dpinst/>");
  {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce"));
  }
  // A disk of this machine, found again once the packages are in.
  velmor_test::write_file(folder->path() / "disk0.img", std::string(1 << 20, '\0'));
  const auto disk = velmor_test::add_image_disk(0, folder->path() / "disk0.img");
  std::vector<std::wstring> tried;
  agent::install_driver_packages([&](const std::wstring& inf, bool) {
    tried.push_back(inf);
    return false;
  });
  EXPECT_EQ(tried.size(), 2u);
  EXPECT_EQ(platform::devices::reenumerated_devices(), std::vector<std::wstring>{disk.instance_id});
  // The staging folder is the log's folder.
  EXPECT_EQ(velmor_test::read_file(staging / "one" / "driver.sys"), "one");
  EXPECT_EQ(velmor_test::read_file(staging / "two" / "driver.sys"), "two");
  EXPECT_EQ(velmor_test::read_file(staging / "dpinst.xml"), "<dpinst/>");
  EXPECT_FALSE(fs::exists(staging / "dpinst.cmd"));
  tessel::windows::registry key;
  ASSERT_TRUE(key.open(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce"));
  EXPECT_EQ(static_cast<std::wstring>(key[L"dpinst"]),
            L"cmd.exe /c \"" + staging.wstring() + L"\\dpinst.exe\" /sa /se /sw /sh /lm /c");

  // With run.cmd the script runs instead and no package is tried.
  velmor_test::write_file(folder->path() / "run.cmd", "#!/bin/sh\nexit 0\n");
  fs::permissions(folder->path() / "run.cmd", fs::perms::owner_all);
  tried.clear();
  agent::install_driver_packages([&](const std::wstring& inf, bool) {
    tried.push_back(inf);
    return true;
  });
  EXPECT_TRUE(tried.empty());
  EXPECT_TRUE(fs::exists(folder->path() / "run.cmd.ran"));
  EXPECT_EQ(platform::devices::reenumerated_devices().size(), 1u) << "the script's run re-enumerates nothing";
  platform::disks::remove_disk(0);
}

// Before Vista the tool's new-hardware prompts are turned off, and a
// dpinst.cmd beside the tool is what the logon runs; from Vista on the two
// values are left as they are.
TEST_F(agent_folder_test, before_vista_the_tools_prompts_are_suppressed_and_its_script_runs) {
  const fs::path staging = folder->path() / "desktop" / "logs";
  fs::create_directories(staging);
  tessel::trace_log_set_file((staging / "agent.log").wstring());
  fs::create_directories(folder->path() / "drivers" / "one");
  velmor_test::write_file(folder->path() / "drivers" / "one" / "one.inf", net_inf("x.cat"));
  velmor_test::write_file(folder->path() / "dpinst.exe", "tool");
  velmor_test::write_file(folder->path() / "dpinst.cmd", "@dpinst.exe /q");
  for (const wchar_t* key : {L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
                             L"Software\\Policies\\Microsoft\\Windows\\DeviceInstall\\Settings",
                             L"SYSTEM\\CurrentControlSet\\Services\\PlugPlay\\Parameters"}) {
    tessel::windows::registry k(tessel::windows::registry::create);
    ASSERT_TRUE(k.open(key));
  }
  auto value = [](const wchar_t* key, const wchar_t* name) {
    tessel::windows::registry k;
    return k.open(key) && k[name].exists() ? k[name].to_dword() : 0xFFFFFFFFu;
  };
  for (const platform::DWORD major : {6u, 5u}) {
    SCOPED_TRACE(major);
    auto profile = platform::load_host_profile();
    profile.major = major;
    profile.minor = major == 5 ? 2 : 0;
    ASSERT_TRUE(platform::save_host_profile(profile));
    fs::remove_all(staging / "one");  // (the staging folder lies in the agent folder here)
    agent::install_driver_packages([](const std::wstring&, bool) { return false; });
    const platform::DWORD expected = major < 6 ? 1u : 0xFFFFFFFFu;
    EXPECT_EQ(value(L"Software\\Policies\\Microsoft\\Windows\\DeviceInstall\\Settings", L"SuppressNewHWUI"), expected);
    EXPECT_EQ(value(L"SYSTEM\\CurrentControlSet\\Services\\PlugPlay\\Parameters", L"SuppressUI"), expected);
    EXPECT_EQ(velmor_test::read_file(staging / "dpinst.cmd"), "@dpinst.exe /q");
    tessel::windows::registry run_once;
    ASSERT_TRUE(run_once.open(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce"));
    EXPECT_EQ(static_cast<std::wstring>(run_once[L"dpinst"]), L"cmd.exe /c \"" + staging.wstring() + L"\\dpinst.cmd\"");
  }
}

// The storage miniport package of the fixtures in the folder, its catalog
// signed by a trusted publisher, on a Windows 10 machine.
bool trusted_miniport_package(const fs::path& package) {
  fs::copy(velmor_test::fixtures_folder() / "inf" / "miniport", package, fs::copy_options::recursive);
  velmor_test::temp_dir keys("keys");
  if (!velmor_test::make_signed_catalog(keys.path())) return false;
  fs::copy_file(keys / "package.cat", package / "vstor.cat");
  auto publishers = platform::crypt::system_store::open(L"TrustedPublisher");
  if (!publishers || !publishers->add_new(velmor_test::read_file(keys / "signer.der"))) return false;
  auto profile = platform::load_host_profile();
  profile.major = 10;
  profile.minor = 0;
  return platform::save_host_profile(profile);
}

// The offline injection registered the miniport under the name it computes;
// published again while the machine runs, the package gets the store's
// name: the injected entries move under it and the injected names go.
TEST_F(agent_folder_test, a_published_package_takes_over_the_injected_driver_database_entries) {
  using tessel::windows::registry;
  const fs::path package = folder->path() / "vstor";
  ASSERT_TRUE(trusted_miniport_package(package));
  tessel::windows::operating_system system;
  const std::wstring inf_path = (package / "vstor.inf").wstring();
  tessel::windows::setup_inf_file inf;
  ASSERT_TRUE(inf.load(inf_path));
  const std::wstring injected = tessel::windows::setup_inf_file::driver_database_package_name(
      L"vstor.inf", system.get_architecture(), inf.get_driver_version(), inf.driver_date);
  const std::wstring packages = L"SYSTEM\\DriverDatabase\\DriverPackages\\", infs = L"SYSTEM\\DriverDatabase\\DriverInfFiles\\";
  {
    registry entry(registry::create);
    ASSERT_TRUE(entry.open(packages + injected + L"\\Configurations\\vstor_inst"));
    entry[L"Service"].set_string(L"vstor");
    registry top(registry::create);
    ASSERT_TRUE(top.open(packages + injected));
    top[L""].set_string(L"vstor.inf");
    registry file(registry::create);
    ASSERT_TRUE(file.open(infs + L"vstor.inf"));
    file[L"Active"].set_string(injected.c_str());
  }

  ASSERT_TRUE(platform::difx::SetupCopyOEMInfW(inf_path.c_str(), nullptr, 0, 0));
  // The published copy, and the keys that name it and its store package.
  std::wstring published;
  for (const auto& e : fs::directory_iterator(platform::windows_folder() / "inf"))
    if (e.path().filename().string().rfind("oem", 0) == 0 && velmor_test::read_file(e.path()) == velmor_test::read_file(package / "vstor.inf"))
      published = e.path().filename().wstring();
  ASSERT_FALSE(published.empty());
  std::wstring active;
  {
    registry file;
    ASSERT_TRUE(file.open(infs + published));
    active = static_cast<std::wstring>(file[L"Active"]);
    registry top;
    ASSERT_TRUE(top.open(packages + active));
    EXPECT_EQ(static_cast<std::wstring>(top[L""]), published);
  }
  ASSERT_NE(active, injected);

  tessel::windows::reg_native_edit live;
  agent::merge_driver_database_entries(inf, system, platform::windows_folder().wstring(), live);
  registry moved;
  ASSERT_TRUE(moved.open(packages + active + L"\\Configurations\\vstor_inst"));
  EXPECT_EQ(static_cast<std::wstring>(moved[L"Service"]), L"vstor");
  EXPECT_FALSE(registry().open(packages + injected));
  EXPECT_FALSE(registry().open(infs + L"vstor.inf"));
  EXPECT_TRUE(registry().open(infs + published));
  // Run again: nothing left to move, nothing lost.
  agent::merge_driver_database_entries(inf, system, platform::windows_folder().wstring(), live);
  EXPECT_TRUE(registry().open(packages + active + L"\\Configurations\\vstor_inst"));
}

// A storage-class package for which the machine has no device: the install
// answers 0xE000020B, the package is still published (and its injected
// driver database entries moved under the published name) and then
// pre-installed.
TEST_F(agent_folder_test, a_storage_package_without_its_device_is_published_and_preinstalled) {
  using tessel::windows::registry;
  const fs::path package = folder->path() / "vstor";
  ASSERT_TRUE(trusted_miniport_package(package));
  tessel::windows::operating_system system;
  const std::wstring inf_path = (package / "vstor.inf").wstring();
  tessel::windows::setup_inf_file inf;
  ASSERT_TRUE(inf.load(inf_path));
  const std::wstring injected = tessel::windows::setup_inf_file::driver_database_package_name(
      L"vstor.inf", system.get_architecture(), inf.get_driver_version(), inf.driver_date);
  const std::wstring packages = L"SYSTEM\\DriverDatabase\\DriverPackages\\";
  {
    registry entry(registry::create);
    ASSERT_TRUE(entry.open(packages + injected + L"\\Configurations\\vstor_inst"));
    entry[L"Service"].set_string(L"vstor");
  }

  EXPECT_TRUE(agent::install_driver_package(inf_path, false));
  const std::string log = log_text();
  EXPECT_NE(log.find("Install Driver (" + (package / "vstor.inf").string() +
                     ") - Result (0xE000020B - The driver package was not installed on any device because there are "
                     "no matching devices in the device tree.)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Succeeded to preInstall driver (" + (package / "vstor.inf").string() + ")."), std::string::npos)
      << log;
  EXPECT_EQ(log.find("Succeeded to install Driver"), std::string::npos) << log;
  std::wstring published;
  for (const auto& e : fs::directory_iterator(platform::windows_folder() / "inf"))
    if (e.path().filename().string().rfind("oem", 0) == 0 &&
        velmor_test::read_file(e.path()) == velmor_test::read_file(package / "vstor.inf"))
      published = e.path().filename().wstring();
  ASSERT_FALSE(published.empty()) << "the package was not published";
  registry file;
  ASSERT_TRUE(file.open(L"SYSTEM\\DriverDatabase\\DriverInfFiles\\" + published));
  const std::wstring active = static_cast<std::wstring>(file[L"Active"]);
  registry moved;
  EXPECT_TRUE(moved.open(packages + active + L"\\Configurations\\vstor_inst")) << "the injected entries stayed";
  EXPECT_FALSE(registry().open(packages + injected));
}

}  // namespace
}  // namespace agent_test
