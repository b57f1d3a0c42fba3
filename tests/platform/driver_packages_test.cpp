// The driver package installer stand-in: signature verdicts from the
// catalog and the trusted publishers, the driver store and published INFs
// read back by other processes, installs onto matching present devices only.
#include "platform/setupapi/difx.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "disk_images.hpp"
#include "driver_package.hpp"
#include "platform/crypt/cert_store.hpp"
#include "platform/errors.hpp"
#include "platform/host/host_profile.hpp"
#include "platform/process_env.hpp"
#include "platform/registry/registry_api.hpp"
#include "platform/scm/service_manager.hpp"
#include "platform/setupapi/device_tree.hpp"
#include "platform/setupapi/inf_signature.hpp"
#include "platform/utf.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace pd = platform::devices;
using namespace platform::difx;
using platform::BOOL;
using platform::DWORD;

const char* const scsi_guid = "{4D36E97B-E325-11CE-BFC1-08002BE10318}";
using velmor_test::adapter_inf_text;

class driver_packages : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_machine_root(root_.path());
    ASSERT_TRUE(velmor_test::make_signed_catalog(keys_.path()));
  }
  void TearDown() override {
    platform::registry_store::close_all();
    platform::set_machine_root({});
  }
  // A package folder: the INF, a driver file and, when named, its catalog.
  std::wstring package(const std::string& folder, const std::string& catalog, const std::string& version = "1.0.0.0",
                       const std::string& catalog_bytes = {}) {
    fs::create_directories(pkgs_ / folder);
    velmor_test::write_file(pkgs_ / folder / "nimbusport.inf", adapter_inf_text(catalog, version));
    velmor_test::write_file(pkgs_ / folder / "nimbusport.sys", "driver " + version);
    if (!catalog.empty() && catalog_bytes != "none")
      velmor_test::write_file(pkgs_ / folder / catalog,
                              catalog_bytes.empty() ? velmor_test::read_file(keys_ / "package.cat") : catalog_bytes);
    return platform::utf8_to_wide((pkgs_ / folder / "nimbusport.inf").string());
  }
  void trust_signer() {
    auto store = platform::crypt::system_store::open(L"TrustedPublisher");
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->add_new(velmor_test::read_file(keys_ / "signer.der")));
  }
  // The driver store's folders and the published INFs, listed by another
  // process.
  std::string listed() {
    std::string out;
    velmor_test::sh("cd '" + platform::system_folder().string() + "/DriverStore/FileRepository' 2>/dev/null && ls; cd '" +
                        platform::windows_folder().string() + "/inf' 2>/dev/null && ls",
                    &out);
    return out;
  }
  const pd::device_node* node(const std::vector<pd::device_node>& nodes, const std::wstring& id) {
    for (const auto& n : nodes)
      if (n.instance_id == id) return &n;
    return nullptr;
  }
  std::wstring property(const pd::device_node& n, DWORD id) {
    for (const auto& p : n.properties)
      if (p.id == id) return p.text;
    return {};
  }
  velmor_test::temp_dir root_{"machine"}, keys_{"keys"}, pkgs_{"pkgs"};
};

TEST_F(driver_packages, verdicts_come_from_the_table_else_the_catalog_and_its_signer) {
  std::string cat = velmor_test::read_file(keys_ / "package.cat");
  std::string tampered = cat;
  tampered[tampered.size() - 5] ^= 0x01;
  std::wstring unsigned_inf = package("unsigned", "");
  std::wstring no_catalog = package("no_catalog", "package.cat", "1.0.0.0", "none");
  std::wstring not_pkcs7 = package("garbage", "package.cat", "1.0.0.0", "not a signature");
  std::wstring bad = package("tampered", "package.cat", "1.0.0.0", tampered);
  std::wstring good = package("good", "package.cat");
  std::wstring climbing = package("climbing", "../good/package.cat");

  struct row {
    const char* what;
    const wchar_t* path;
    DWORD verdict;
  } rows[] = {
      {"null path", nullptr, platform::ERROR_INVALID_PARAMETER},
      {"relative path", L"pkgs/good/nimbusport.inf", platform::ERROR_INVALID_NAME},
      {"missing INF", L"/nowhere/nimbusport.inf", platform::ERROR_FILE_NOT_FOUND},
      {"no catalog entry", unsigned_inf.c_str(), TRUST_E_NOSIGNATURE},
      {"catalog file missing", no_catalog.c_str(), TRUST_E_NOSIGNATURE},
      {"catalog not a signature", not_pkcs7.c_str(), TRUST_E_NOSIGNATURE},
      {"catalog outside the package", climbing.c_str(), TRUST_E_NOSIGNATURE},
      {"signature does not verify", bad.c_str(), CRYPT_E_FILE_ERROR},
      {"signer not yet trusted", good.c_str(), ERROR_AUTHENTICODE_TRUST_NOT_ESTABLISHED},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(DriverPackagePreinstallW(r.path, DRIVER_PACKAGE_SILENT | DRIVER_PACKAGE_LEGACY_MODE), r.verdict);
    BOOL reboot = 1;
    EXPECT_EQ(DriverPackageInstallW(r.path, 0x1E, nullptr, &reboot), r.verdict);
    EXPECT_EQ(reboot, 0);
  }
  std::wstring long_path = L"/" + std::wstring(300, L'a') + L".inf";
  EXPECT_EQ(DriverPackagePreinstallW(long_path.c_str(), 0x12), platform::ERROR_FILENAME_EXCED_RANGE);
  // Nothing refused reached the store.
  EXPECT_EQ(listed(), "");

  // The signer trusted: the good package only; a tampered catalog stays refused.
  trust_signer();
  EXPECT_EQ(DriverPackagePreinstallW(good.c_str(), 0x12), 0u);
  EXPECT_EQ(DriverPackagePreinstallW(bad.c_str(), 0x12), CRYPT_E_FILE_ERROR);
  EXPECT_EQ(DriverPackagePreinstallW(unsigned_inf.c_str(), 0x12), TRUST_E_NOSIGNATURE);

  // The machine's table speaks first: a verified unsigned INF, an expired one.
  ASSERT_TRUE(platform::set_inf_signature(unsigned_inf, 0, L"Orvane", 0x0D000005));
  EXPECT_EQ(DriverPackagePreinstallW(unsigned_inf.c_str(), 0x12), 0u);
  ASSERT_TRUE(platform::set_inf_signature(good, 0x800B0101, L"Orvane", 0));
  EXPECT_EQ(DriverPackagePreinstallW(good.c_str(), 0x12), 0x800B0101u);
}

TEST_F(driver_packages, packages_go_to_the_store_onto_matching_devices_and_away_again) {
  trust_signer();
  std::wstring first = package("v1", "package.cat", "1.0.0.0");
  std::wstring second = package("v2", "package.cat", "2.0.0.0");

  // No device matches yet: only when asked for one present is that an error.
  EXPECT_EQ(DriverPackageInstallW(first.c_str(), 0x1E, nullptr, nullptr), ERROR_NO_SUCH_DEVINST);
  EXPECT_EQ(DriverPackagePreinstallW(first.c_str(), 0x12), 0u);  // again: the same folder and name
  std::string store = listed();
  ASSERT_EQ(std::count(store.begin(), store.end(), '\n'), 2) << store;
  EXPECT_NE(store.find("nimbusport.inf_"), std::string::npos);
  EXPECT_NE(store.find("oem0.inf"), std::string::npos);
  fs::path copy;
  for (const auto& e : fs::directory_iterator(platform::system_folder() / "DriverStore" / "FileRepository"))
    copy = e.path();
  EXPECT_EQ(velmor_test::sh("cmp '" + (copy / "nimbusport.inf").string() + "' '" + (pkgs_ / "v1" / "nimbusport.inf").string() +
                            "' && cmp '" + (copy / "package.cat").string() + "' '" + (keys_ / "package.cat").string() +
                            "' && cmp '" + (platform::windows_folder() / "inf" / "oem0.inf").string() + "' '" +
                            (pkgs_ / "v1" / "nimbusport.inf").string() + "'"),
            0);

  // A root device with the package's id in upper case (ids compare without
  // case), and a node whose id is longer, which the package does not match.
  std::wstring id;
  ASSERT_EQ(pd::register_root_device(L"SCSIAdapter", platform::utf8_to_wide(scsi_guid), {L"ROOT\\NIMBUSPORT"}, id), 0u);
  pd::device_node other;
  other.instance_id = L"ROOT\\SCSIADAPTER\\0077";
  other.properties = {{pd::SPDRP_CLASS, 1, L"SCSIAdapter"}, {pd::SPDRP_HARDWAREID, 7, L"root\\nimbusportx"}};
  auto nodes = pd::load_device_tree();
  nodes.push_back(other);
  ASSERT_TRUE(pd::save_device_tree(nodes));

  BOOL reboot = 1;
  EXPECT_EQ(DriverPackageInstallW(first.c_str(), 0x1E, nullptr, &reboot), 0u);
  EXPECT_EQ(reboot, 0);
  // Read back by another process: the node's service and interface.
  std::string tree;
  velmor_test::sh("cat '" + (root_ / "setupapi" / "device_tree").string() + "'", &tree);
  EXPECT_NE(tree.find("device ROOT\\SCSIADAPTER\\0000\n"), std::string::npos) << tree;
  EXPECT_NE(tree.find("interface \\\\?\\root#scsiadapter#0000#{2accfe60-c130-11d2-b082-00a0c91efb8b}"), std::string::npos)
      << tree;
  nodes = pd::load_device_tree();
  auto* adapter = node(nodes, id);
  ASSERT_TRUE(adapter);
  EXPECT_EQ(property(*adapter, pd::SPDRP_SERVICE), L"nimbusport");
  EXPECT_EQ(adapter->problem, 0u);
  auto* untouched = node(nodes, other.instance_id);
  ASSERT_TRUE(untouched);
  EXPECT_EQ(property(*untouched, pd::SPDRP_SERVICE), L"");
  EXPECT_TRUE(untouched->storage_port_interface.empty());

  // A second version: a second store folder and published name.
  EXPECT_EQ(DriverPackageInstallW(second.c_str(), 0x16, nullptr, nullptr), 0u);
  store = listed();
  EXPECT_NE(store.find("oem1.inf"), std::string::npos) << store;
  std::vector<fs::path> copies;
  for (const auto& e : fs::directory_iterator(platform::system_folder() / "DriverStore" / "FileRepository"))
    copies.push_back(e.path() / "nimbusport.inf");
  ASSERT_EQ(copies.size(), 2u);

  // Each store copy uninstalled; the device loses its driver and interface.
  for (const auto& c : copies)
    EXPECT_EQ(DriverPackageUninstallW(platform::utf8_to_wide(c.string()).c_str(), 0x26, nullptr, nullptr), 0u);
  EXPECT_EQ(listed(), "");
  EXPECT_EQ(DriverPackageUninstallW(first.c_str(), 0x26, nullptr, nullptr), ERROR_DRIVER_PACKAGE_NOT_IN_STORE);
  nodes = pd::load_device_tree();
  adapter = node(nodes, id);
  ASSERT_TRUE(adapter);
  EXPECT_EQ(property(*adapter, pd::SPDRP_SERVICE), L"");
  EXPECT_TRUE(adapter->storage_port_interface.empty());
  EXPECT_EQ(adapter->problem, pd::CM_PROB_FAILED_INSTALL);
}

}  // namespace

namespace {

namespace scm = platform::scm;

// The service's state and process id, as the service manager reports them.
scm::SERVICE_STATUS_PROCESS service_status(const std::wstring& name) {
  scm::SERVICE_STATUS_PROCESS status{};
  scm::SC_HANDLE manager = scm::OpenSCManagerW(L"", scm::SC_MANAGER_CONNECT);
  if (scm::SC_HANDLE h = manager ? scm::OpenServiceW(manager, name, scm::SERVICE_QUERY_STATUS) : nullptr) {
    DWORD needed = 0;
    scm::QueryServiceStatusEx(h, scm::SC_STATUS_PROCESS_INFO, &status, sizeof status, &needed);
    scm::CloseServiceHandle(h);
  }
  if (manager) scm::CloseServiceHandle(manager);
  return status;
}

// Waits (for real, five seconds at most) until the service stopped.
bool service_stops(const std::wstring& name) {
  for (int i = 0; i < 100 && service_status(name).dwCurrentState != scm::SERVICE_STOPPED; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return service_status(name).dwCurrentState == scm::SERVICE_STOPPED;
}

}  // namespace

// Loading a device's driver starts the package's service with the binary
// as its program (here a script that records the name the manager gave it
// and listens on the adapter's control socket); the adapter is started once
// that answers; removing the last device that uses it stops it. A driver
// file this machine cannot run starts nothing; one that fails to start or
// ends before it answers leaves problem 10.
TEST_F(driver_packages, a_device_starts_the_service_of_its_driver_and_its_last_removal_stops_it) {
  trust_signer();
  const fs::path marker = root_ / "started-as";
  struct binary_case {
    const char* what;
    std::string bytes;
    bool executable;
    DWORD problem;
    bool registered;
  } cases[] = {
      {"a program",
       "#!/usr/bin/env python3\nimport os, socket, time\n"
       "open('" + marker.string() + "', 'w').write(os.environ['VELMOR_SCM_SERVICE'] + '\\n')\n"
       "folder = os.path.join(os.environ['VELMOR_MACHINE_ROOT'], 'storport')\nos.makedirs(folder, exist_ok=True)\n"
       "s = socket.socket(socket.AF_UNIX)\ns.bind(os.path.join(folder, 'nimbusport.sock'))\ns.listen(4)\ntime.sleep(60)\n",
       true, 0, true},
      {"a driver file of Windows", "driver", false, 0, false},
      {"a program that cannot start", "not a program", true, pd::CM_PROB_FAILED_START, true},
      {"a program that ends before it answers", "#!/bin/sh\nexit 3\n", true, pd::CM_PROB_FAILED_START, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::set_machine_root(root_ / c.what);
    trust_signer();
    std::wstring inf = package(c.what, "package.cat");
    velmor_test::write_file(pkgs_ / c.what / "nimbusport.sys", c.bytes);
    if (c.executable) fs::permissions(pkgs_ / c.what / "nimbusport.sys", fs::perms::owner_all);
    std::wstring first, second;
    ASSERT_EQ(pd::register_root_device(L"SCSIAdapter", platform::utf8_to_wide(scsi_guid), {L"root\\nimbusport"}, first), 0u);
    ASSERT_EQ(pd::register_root_device(L"SCSIAdapter", platform::utf8_to_wide(scsi_guid), {L"root\\nimbusport"}, second), 0u);
    fs::remove(marker);
    ASSERT_EQ(DriverPackageInstallW(inf.c_str(), 0x16, nullptr, nullptr), 0u);
    auto nodes = pd::load_device_tree();
    for (const auto& id : {first, second}) {
      ASSERT_TRUE(node(nodes, id));
      EXPECT_EQ(node(nodes, id)->problem, c.problem);
      EXPECT_EQ(property(*node(nodes, id), pd::SPDRP_SERVICE), L"nimbusport");
    }
    scm::SC_HANDLE manager = scm::OpenSCManagerW(L"", scm::SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(manager);
    scm::SC_HANDLE service = scm::OpenServiceW(manager, L"nimbusport", scm::SERVICE_ALL_ACCESS);
    EXPECT_EQ(service != nullptr, c.registered);
    if (service) {
      scm::service_config config;
      DWORD needed = 0;
      ASSERT_TRUE(scm::QueryServiceConfigW(service, &config, 8192, &needed));
      const fs::path placed = platform::system_folder() / "drivers" / "nimbusport.sys";
      EXPECT_EQ(config.binary_path_name, platform::utf8_to_wide("\"" + placed.string() + "\""));
      EXPECT_EQ(config.service_type, scm::SERVICE_KERNEL_DRIVER);
      EXPECT_EQ(velmor_test::read_file(placed), c.bytes);
      scm::CloseServiceHandle(service);
    }
    scm::CloseServiceHandle(manager);
    if (c.problem != 0 || !c.registered) {
      EXPECT_EQ(service_status(L"nimbusport").dwCurrentState, c.registered ? scm::SERVICE_STOPPED : 0u);
      continue;
    }
    // Running, as the manager's child: its mark read back from its own file.
    const auto running = service_status(L"nimbusport");
    EXPECT_EQ(running.dwCurrentState, scm::SERVICE_RUNNING);
    for (int i = 0; i < 100 && velmor_test::read_file(marker).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(velmor_test::read_file(marker), "nimbusport\n");
    // Installed again while it runs: its file replaced, the same process on.
    ASSERT_EQ(DriverPackageInstallW(inf.c_str(), 0x16, nullptr, nullptr), 0u);
    EXPECT_EQ(service_status(L"nimbusport").dwProcessId, running.dwProcessId);
    // One device gone: the other still uses the driver.
    bool restart = false;
    ASSERT_EQ(pd::remove_device(L"", first, restart), 0u);
    EXPECT_EQ(service_status(L"nimbusport").dwCurrentState, scm::SERVICE_RUNNING);
    ASSERT_EQ(pd::remove_device(L"", second, restart), 0u);
    EXPECT_TRUE(service_stops(L"nimbusport"));
    // Stopped means ended; its parent collects it a moment later.
    const auto pid = static_cast<pid_t>(running.dwProcessId);
    for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(::kill(pid, 0), 0) << "the stopped service's process was never collected";
  }
}
