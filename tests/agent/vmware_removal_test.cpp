// VMware Tools removed from a system that left VMware: the uninstall entry
// found by its exact display name, services removed by display name, the
// installer registration and the keys of the system's generation, and the
// marker and the manufacturer that keep everything.
#include "agent/vmware_removal.hpp"
#include "agent_fixture.hpp"
#include "platform/process_env.hpp"
#include "platform/scm/service_manager.hpp"
#include "platform/utf.hpp"

namespace agent_test {
namespace {

namespace scm = platform::scm;
using tessel::windows::registry;

const std::wstring product = L"{A1B2C3D4-E5F6-4711-8899-AABBCCDDEEFF}";
const std::wstring packed = L"4D3C2B1A6F5E11478899AABBCCDDEEFF";
const std::wstring uninstall = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

void make_key(const std::wstring& path, platform::HKEY root = platform::HKEY_LOCAL_MACHINE,
              const wchar_t* name = nullptr, const std::wstring& text = L"") {
  registry key(registry::create);
  ASSERT_TRUE(key.open(path, root));
  if (name) key[name].set_string(text.c_str());
}

bool key_exists(const std::wstring& path, platform::HKEY root = platform::HKEY_LOCAL_MACHINE) {
  registry key;
  return key.open(path, root);
}

void add_service(const std::wstring& name, const std::wstring& display, platform::DWORD type) {
  auto manager = scm::OpenSCManagerW(L"", scm::SC_MANAGER_ALL_ACCESS);
  scm::service_definition d;
  d.name = name;
  d.display_name = display;
  d.binary_path_name = L"/bin/true";
  d.service_type = type;
  auto s = scm::CreateServiceW(manager, d, scm::SERVICE_ALL_ACCESS);
  // Left by an earlier test of this machine root.
  if (!s) s = scm::OpenServiceW(manager, name, scm::SERVICE_ALL_ACCESS);
  ASSERT_NE(s, nullptr);
  scm::simulate(L"", name, {});
  scm::CloseServiceHandle(s);
  scm::CloseServiceHandle(manager);
}

bool service_exists(const std::wstring& name) {
  auto manager = scm::OpenSCManagerW(L"", scm::SC_MANAGER_ALL_ACCESS);
  auto s = scm::OpenServiceW(manager, name, scm::SERVICE_QUERY_STATUS);
  if (s) scm::CloseServiceHandle(s);
  scm::CloseServiceHandle(manager);
  return s != nullptr;
}

class vmware_removal_test : public agent_folder_test {
 protected:
  void install_tools(const fs::path& location) {
    make_key(uninstall + L"\\{00000000-0000-0000-0000-000000000001}", platform::HKEY_LOCAL_MACHINE, L"DisplayName",
             L"VMware Tools Helper");
    make_key(uninstall + L"\\" + product, platform::HKEY_LOCAL_MACHINE, L"DisplayName", L"VMware Tools");
    {
      registry key;
      ASSERT_TRUE(key.open(uninstall + L"\\" + product));
      key[L"InstallLocation"].set_string(location.wstring().c_str());
    }
    make_key(L"Installer\\Products\\" + packed, platform::HKEY_CLASSES_ROOT, L"ProductName", L"VMware Tools");
    {
      registry key;
      ASSERT_TRUE(key.open(L"Installer\\Products\\" + packed, platform::HKEY_CLASSES_ROOT));
      key[L"ProductIcon"].set_string((L"C:\\Windows\\Installer\\" + product + L"\\icon.ico").c_str());
    }
    make_key(L"Installer\\Features\\" + packed, platform::HKEY_CLASSES_ROOT);
    make_key(L"CLSID\\{D86ADE52-C4D9-4B98-AA0D-9B0C7F1EBBC8}", platform::HKEY_CLASSES_ROOT);
    make_key(L"SOFTWARE\\VMware, Inc.\\VMware Tools");
    make_key(uninstall + L"\\{9709436B-5A41-4946-8BE7-2AA433CAF108}");
    make_key(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce");
    add_service(L"VMTools", L"VMware Tools", scm::SERVICE_WIN32_OWN_PROCESS);
    add_service(L"helper", L"Some VMware helper", scm::SERVICE_WIN32_SHARE_PROCESS);
    add_service(L"lower", L"a vmware thing", scm::SERVICE_WIN32_OWN_PROCESS);
    add_service(L"gi", L"GISVC", scm::SERVICE_WIN32_OWN_PROCESS);
    add_service(L"vmhgfs", L"VMware Host Guest File System", scm::SERVICE_KERNEL_DRIVER);
    fs::create_directories(location / "vmStatsProvider");
  }
  void set_machine(const wchar_t* manufacturer, platform::DWORD major, platform::DWORD minor) {
    auto p = platform::load_host_profile();
    p.manufacturer = manufacturer;
    p.major = major;
    p.minor = minor;
    p.kernel32_version = {static_cast<platform::WORD>(major), static_cast<platform::WORD>(minor), 9600, 0};
    ASSERT_TRUE(platform::save_host_profile(p));
  }
};

TEST_F(vmware_removal_test, on_another_platform_the_tools_and_their_remains_go) {
  const fs::path location = folder->path() / "VMware Tools";
  install_tools(location);
  set_machine(L"Microsoft Corporation", 6, 3);  // Windows Server 2012 R2
  // The installer and the registration tool in the system folder by their
  // Windows names ("Regsvr32" is how the removal names the latter).
  for (const char* tool : {"msiexec", "regsvr32"})
    fs::copy_file(fs::path(TOOLS_DIR) / tool, platform::system_folder() / (std::string(tool) + ".exe"),
                  fs::copy_options::overwrite_existing);
  const auto logs = platform::machine_root() / "logs";
  const std::string msiexec_before = velmor_test::read_file(logs / "msiexec.args");
  const std::string regsvr32_before = velmor_test::read_file(logs / "regsvr32.args");
  agent::remove_vmware_tools();
  EXPECT_EQ(velmor_test::read_file(logs / "msiexec.args"),
            msiexec_before + "/X" + platform::wide_to_utf8(product) + "\t/quiet\t/norestart\n");
  const std::string regsvr32 = velmor_test::read_file(logs / "regsvr32.args").substr(regsvr32_before.size());
  EXPECT_EQ(regsvr32.rfind("/s\t/u\t", 0), 0u) << regsvr32;
  EXPECT_NE(regsvr32.find("vmStatsProvider.dll\n"), std::string::npos) << regsvr32;
  EXPECT_FALSE(service_exists(L"VMTools"));
  EXPECT_FALSE(service_exists(L"helper"));
  EXPECT_FALSE(service_exists(L"gi"));
  EXPECT_TRUE(service_exists(L"lower"));
  EXPECT_TRUE(service_exists(L"vmhgfs"));
  EXPECT_FALSE(key_exists(L"Installer\\Products\\" + packed, platform::HKEY_CLASSES_ROOT));
  EXPECT_FALSE(key_exists(L"Installer\\Features\\" + packed, platform::HKEY_CLASSES_ROOT));
  EXPECT_FALSE(key_exists(L"CLSID\\{D86ADE52-C4D9-4B98-AA0D-9B0C7F1EBBC8}", platform::HKEY_CLASSES_ROOT));
  EXPECT_FALSE(key_exists(uninstall + L"\\" + product));
  EXPECT_FALSE(key_exists(uninstall + L"\\{9709436B-5A41-4946-8BE7-2AA433CAF108}"));
  EXPECT_FALSE(key_exists(L"SOFTWARE\\VMware, Inc."));
  EXPECT_TRUE(key_exists(uninstall + L"\\{00000000-0000-0000-0000-000000000001}"));
  EXPECT_FALSE(fs::exists(location));
  registry run_once;
  ASSERT_TRUE(run_once.open(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce"));
  EXPECT_EQ(static_cast<std::wstring>(run_once[L"!UninstallVMTools"]),
            agent::system_tool(L"msiexec.exe") + L" /X" + product + L" /passive /norestart");
  EXPECT_NE(log_text().find("Uninstall VMware Tools ("), std::string::npos);
}

TEST_F(vmware_removal_test, windows_server_2019_keeps_the_fixed_keys) {
  install_tools(folder->path() / "tools");
  set_machine(L"Microsoft Corporation", 10, 0);
  agent::remove_vmware_tools();
  EXPECT_FALSE(service_exists(L"VMTools"));
  EXPECT_TRUE(key_exists(L"CLSID\\{D86ADE52-C4D9-4B98-AA0D-9B0C7F1EBBC8}", platform::HKEY_CLASSES_ROOT));
  EXPECT_TRUE(key_exists(uninstall + L"\\{9709436B-5A41-4946-8BE7-2AA433CAF108}"));
}

TEST_F(vmware_removal_test, the_marker_or_a_vmware_host_keep_everything) {
  install_tools(folder->path() / "tools");
  set_machine(L"VMware, Inc.", 10, 0);
  agent::remove_vmware_tools();
  EXPECT_TRUE(service_exists(L"VMTools"));
  EXPECT_TRUE(key_exists(uninstall + L"\\" + product));
  set_machine(L"Microsoft Corporation", 10, 0);
  velmor_test::write_file(folder->path() / "dont_remove_vmware", "");
  agent::remove_vmware_tools();
  EXPECT_TRUE(service_exists(L"VMTools"));
  EXPECT_TRUE(key_exists(uninstall + L"\\" + product));
}

}  // namespace
}  // namespace agent_test
