// The agent program as a real process: run from a console it cannot become
// a service; installed with -i and started through the service manager it
// runs the safe-mode set once; -u removes it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <random>
#include <signal.h>
#include <thread>

#include "common/conversion/identity.hpp"
#include "idl/t_serialize_transport.hpp"
#include "quill_types.h"
#include "platform/disks/disk_table.hpp"
#include "platform/host/host_profile.hpp"
#include "platform/scm/service_manager.hpp"
#include "program_process.hpp"
#include "tools_disc.hpp"
#include "driver_package.hpp"
#include "platform/crypt/cert_store.hpp"
#include "platform/files/pending_renames.hpp"
#include "platform/net/adapter_model.hpp"
#include "platform/pe/pe_image.hpp"
#include "platform/pe/version_resource.hpp"
#include "python_peer.hpp"
#include "quill_types.h"
#include "platform/setupapi/device_tree.hpp"
#include "replica_disks.hpp"
#include "static_adapters.hpp"
#include "tessel/windows/protected_data.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/windows/registry.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace scm = platform::scm;
using namespace std::chrono_literals;

// A machine root with the agent in its own folder.
struct agent_machine {
  velmor_test::temp_dir root{"agentroot"};
  fs::path folder = root / "Velmor";
  fs::path program = folder / "agent";
  agent_machine() {
    fs::create_directories(folder);
    fs::copy_file(AGENT_BINARY, program);
  }
  std::string run(const std::vector<std::string>& args, int& code) {
    const fs::path out = root / "out.txt";
    fs::remove(out);
    std::vector<std::string> argv = {program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    code = velmor_test::wait_exit(velmor_test::spawn(argv, out, root.path()), 60s);
    return velmor_test::read_file(out);
  }
};

TEST(agent_process, from_a_console_the_service_launch_fails_and_the_installer_works) {
  agent_machine m;
  int code = -1;
  std::string out = m.run({}, code);
  EXPECT_EQ(code, 0);
  EXPECT_NE(out.find("[E] The service process could not connect to the service controller. <1063> "),
            std::string::npos)
      << out;

  out = m.run({"--help", "-i"}, code);
  EXPECT_EQ(code, 0);
  EXPECT_NE(out.find("service options"), std::string::npos) << out;
  EXPECT_NE(out.find("[I] Setup changed the current configuration."), std::string::npos) << out;

  out = m.run({"-i", "-u"}, code);
  EXPECT_EQ(code, 0) << out;
  ::setenv("VELMOR_MACHINE_ROOT", m.root.path().c_str(), 1);
  auto manager = scm::OpenSCManagerW(L"", scm::SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  auto service = scm::OpenServiceW(manager, L"VelmorAgent", scm::SERVICE_ALL_ACCESS);
  ASSERT_NE(service, nullptr) << out;
  scm::service_config config;
  platform::DWORD needed = 0;
  scm::QueryServiceConfigW(service, nullptr, 0, &needed);
  ASSERT_TRUE(scm::QueryServiceConfigW(service, &config, needed, &needed));
  EXPECT_EQ(config.display_name, L"Velmor Boot Agent");
  EXPECT_EQ(config.start_type, scm::SERVICE_AUTO_START);
  EXPECT_EQ(config.binary_path_name, L"\"" + m.program.wstring() + L"\"");
  scm::CloseServiceHandle(service);
  scm::CloseServiceHandle(manager);

  out = m.run({"-u"}, code);
  EXPECT_EQ(code, 0);
  manager = scm::OpenSCManagerW(L"", scm::SC_MANAGER_ALL_ACCESS);
  EXPECT_EQ(scm::OpenServiceW(manager, L"VelmorAgent", scm::SERVICE_ALL_ACCESS), nullptr);
  scm::CloseServiceHandle(manager);
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// Waits until the agent's service is gone (the normal-mode set ends by
// removing it).
bool wait_service_removed(scm::SC_HANDLE manager, std::chrono::seconds limit) {
  return wait_for([&] {
    auto handle = scm::OpenServiceW(manager, L"VelmorAgent", scm::SERVICE_ALL_ACCESS);
    if (!handle) return true;
    scm::CloseServiceHandle(handle);
    return false;
  }, limit);
}

// Asks the service to stop and waits until the manager sees it stopped;
// false when the ask is refused or it is still running after 30 s.
bool stop_service(scm::SC_HANDLE service) {
  scm::SERVICE_STATUS status{};
  if (!scm::ControlService(service, scm::SERVICE_CONTROL_STOP, &status)) return false;
  return wait_for([&] {
    scm::QueryServiceStatus(service, &status);
    return status.dwCurrentState == scm::SERVICE_STOPPED;
  }, 30s);
}

// Starts the service `rounds` times, each run killed with -9 at a random
// instant below `within`, and waits until the manager sees it stopped;
// `after_kill` checks what a round left. Fatal failures end the loop.
void kill_at_random_instants(scm::SC_HANDLE service, int rounds, std::chrono::milliseconds within,
                             const std::function<void(int round)>& after_kill = {}) {
  std::mt19937 random(20261219);
  for (int round = 0; round < rounds; ++round) {
    ASSERT_TRUE(scm::StartServiceW(service));
    scm::SERVICE_STATUS_PROCESS process{};
    platform::DWORD needed = 0;
    ASSERT_TRUE(scm::QueryServiceStatusEx(service, scm::SC_STATUS_PROCESS_INFO, &process, sizeof process, &needed));
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % within.count()));
    ::kill(static_cast<pid_t>(process.dwProcessId), SIGKILL);
    ASSERT_TRUE(wait_for([&] {
      scm::QueryServiceStatusEx(service, scm::SC_STATUS_PROCESS_INFO, &process, sizeof process, &needed);
      return process.dwCurrentState == scm::SERVICE_STOPPED;
    }, 30s));
    if (after_kill) after_kill(round);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(agent_process, started_by_the_service_manager_in_safe_mode_it_runs_the_set_once) {
  agent_machine m;
  ::setenv("VELMOR_MACHINE_ROOT", m.root.path().c_str(), 1);
  auto profile = platform::load_host_profile();
  profile.clean_boot = 1;
  ASSERT_TRUE(platform::save_host_profile(profile));
  // The recorded tools in the machine's system folder.
  for (const char* tool : {"net", "wevtutil", "msiexec", "regsvr32", "shutdown"})
    fs::copy_file(fs::path(TOOLS_FOLDER) / tool, platform::system_folder() / tool, fs::copy_options::overwrite_existing);
  velmor_test::write_file(m.folder / "agent.cmd", "#!/bin/sh\necho run >> \"$(dirname \"$0\")/agent.runs\"\n");
  fs::permissions(m.folder / "agent.cmd", fs::perms::owner_all);
  {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    key[L"ForceNormalBoot"].set_dword(1);
    key[L"DisableTimerSync"].set_dword(1);
  }
  int code = -1;
  m.run({"-i"}, code);
  auto manager = scm::OpenSCManagerW(L"", scm::SC_MANAGER_ALL_ACCESS);
  auto service = scm::OpenServiceW(manager, L"VelmorAgent", scm::SERVICE_ALL_ACCESS);
  ASSERT_NE(service, nullptr);
  // The short form of the level option (the long one is read the same way).
  ASSERT_TRUE(scm::StartServiceW(service, {L"-l", L"5"}));
  const fs::path restart_log = m.root / "host" / "restart.log";
  ASSERT_TRUE(wait_for([&] { return velmor_test::read_file(restart_log).find("agent - auto system reboot.") !=
                                    std::string::npos; }, 60s))
      << velmor_test::read_file(m.root / "Users" / "Public" / "Desktop" / "logs" / "agent.log");
  const std::string log = velmor_test::read_file(m.root / "Users" / "Public" / "Desktop" / "logs" / "agent.log");
  EXPECT_NE(log.find("Safe Mode Boot."), std::string::npos) << log;
  // The level of the start parameters is applied after the argument list,
  // and then holds: debug lines are written, function entries are not.
  EXPECT_EQ(log.find("Arg List"), std::string::npos) << log;
  EXPECT_NE(log.find("|D|"), std::string::npos) << log;
  EXPECT_EQ(log.find("|L|"), std::string::npos) << log;
  EXPECT_EQ(velmor_test::read_file(m.folder / "agent.runs"), "run\n");
  EXPECT_TRUE(fs::exists(m.folder / "agent.cmd.ran"));
  EXPECT_EQ(velmor_test::read_file(m.folder / "run-safe.cmd.ran").size(), 74u);
  // The copy of the log in the agent folder.
  EXPECT_NE(velmor_test::read_file(m.folder / "logs" / "agent").find("Safe Mode Boot."), std::string::npos);
  {
    tessel::windows::registry key;
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    EXPECT_FALSE(key[L"ForceNormalBoot"].exists());
  }
  // One restart of 5 seconds, requested once.
  const std::string restarts = velmor_test::read_file(restart_log);
  EXPECT_NE(restarts.find("timeout=5\t"), std::string::npos) << restarts;
  EXPECT_EQ(restarts.find("agent - auto system reboot."), restarts.rfind("agent - auto system reboot."));
  EXPECT_TRUE(stop_service(service));
  EXPECT_NE(velmor_test::read_file(m.root / "Users" / "Public" / "Desktop" / "logs" / "agent.log").find("Stopping..."),
            std::string::npos);
  scm::CloseServiceHandle(service);
  scm::CloseServiceHandle(manager);
}

// A converted Windows Server 2019 at its first boot, in safe mode: after
// kill_rounds starts killed at random instants, one start through the
// service manager finishes it.
void finish_converted_server(int kill_rounds) {
  agent_machine m;
  ::setenv("VELMOR_MACHINE_ROOT", m.root.path().c_str(), 1);
  namespace disks = platform::disks;
  auto profile = platform::load_host_profile();
  profile.major = 10;
  profile.minor = 0;
  profile.build = 17763;
  profile.kernel32_version = {10, 0, 17763, 1};
  profile.clean_boot = 1;
  ASSERT_TRUE(platform::save_host_profile(profile));
  for (const char* tool : {"net", "wevtutil", "msiexec", "regsvr32", "shutdown"})
    fs::copy_file(fs::path(TOOLS_FOLDER) / tool, platform::system_folder() / tool, fs::copy_options::overwrite_existing);
  velmor_test::write_file(m.folder / "agent.cmd", "#!/bin/sh\necho run >> \"$(dirname \"$0\")/agent.runs\"\n");
  fs::permissions(m.folder / "agent.cmd", fs::perms::owner_all);

  // The storage miniport package, its catalog signed by a signer whose root
  // is a root of this machine, and the adapter it drives.
  const fs::path package = m.folder / "drivers" / "vstor";
  fs::create_directories(package.parent_path());
  fs::copy(velmor_test::fixtures_folder() / "inf" / "miniport", package, fs::copy_options::recursive);
  {
    velmor_test::temp_dir keys("keys");
    ASSERT_TRUE(velmor_test::make_signed_catalog(keys.path()));
    fs::copy_file(keys / "package.cat", package / "vstor.cat");
    ASSERT_EQ(velmor_test::sh("openssl x509 -in '" + (keys / "ca.pem").string() + "' -outform DER -out '" +
                              (keys / "ca.der").string() + "'"),
              0);
    auto roots = platform::crypt::system_store::open(L"Root");
    ASSERT_TRUE(roots);
    ASSERT_TRUE(roots->add_new(velmor_test::read_file(keys / "ca.der")));
  }
  namespace pd = platform::devices;
  std::wstring adapter;
  ASSERT_EQ(pd::register_root_device(L"SCSIAdapter", L"{4D36E97B-E325-11CE-BFC1-08002BE10318}",
                                     {L"PCI\\VEN_1AF4&DEV_1001&SUBSYS_00021AF4"}, adapter),
            0u);

  // The recovered disk: C: with Windows, and a hidden data partition whose
  // list names a folder and a line that leaves the volume.
  const fs::path image = m.root / "disk0.img";
  constexpr std::uint64_t mib = velmor_test::replica_mib, data_offset = 17 * mib;
  velmor_test::make_gpt_image(image, 40 * mib, "-n1:2048:+16M -t1:0700 -n2:0:+16M -t2:0700 -A 2:set:62");
  velmor_test::format_range(image, mib, 16 * mib, "mkntfs -q -F -Q {}");
  velmor_test::format_range(image, data_offset, 16 * mib, "mkntfs -q -F -Q {}");
  velmor_test::add_image_disk(0, image);
  velmor_test::write_file(m.root / "x", "outside");
  velmor_test::write_file(m.root / "disc.iso", std::string(64 << 10, '\0'));
  disks::disk_entry cd;
  cd.number = 1;
  cd.cdrom = true;
  cd.backing = m.root / "disc.iso";
  ASSERT_TRUE(disks::save_disk(cd));
  std::wstring system, data, disc;
  for (const auto& v : disks::list_volumes()) {
    if (v.disk_number == 0 && v.partition_number == 1) system = v.name;
    if (v.disk_number == 0 && v.partition_number == 2) data = v.name;
    if (v.disk_number == 1) disc = v.name;
  }
  ASSERT_FALSE(system.empty());
  ASSERT_FALSE(data.empty());
  ASSERT_FALSE(disc.empty());
  velmor_test::put_ntfs_files(system, {{L"\\Windows\\System32\\ntoskrnl.exe", "MZ kernel"}},
                              {L"\\Windows", L"\\Windows\\System32"});
  velmor_test::put_ntfs_files(data,
                              {{L"\\keep.txt", "kept"},
                               {L"\\Cache\\a.tmp", "a"},
                               {L"\\Cache\\deep\\b.tmp", "b"},
                               {L"\\.excluded", "Cache\r\n..\\x\r\n"}},
                              {L"\\Cache", L"\\Cache\\deep"});
  ASSERT_TRUE(disks::set_system_drive(L"C"));
  ASSERT_TRUE(disks::add_mount_point(L"C:\\", system));
  // The disc took D:, the data volume's letter on the source.
  ASSERT_TRUE(disks::add_mount_point(L"D:\\", disc));

  // storage.json: the source's volumes and their letters.
  {
    cloud::quill::storage_info info;
    cloud::quill::volume_info c, d;
    c.path = tessel::to_utf8(system);
    c.access_paths = {"C:\\"};
    d.path = tessel::to_utf8(data);
    d.access_paths = {"D:\\"};
    info.volumes = {c, d};
    cloud::quill::disk_info disk;
    disk.detail.__isset.p = true;
    disk.detail.p.is_boot = true;
    disk.detail.p.style_of_partition = cloud::quill::partition_style::PARTITION_GPT;
    cloud::quill::partition_info p1, p2;
    p1.access_paths = {"C:\\", c.path};
    p1.offset = mib;
    p1.partition_number = 1;
    p2.access_paths = {"D:\\", d.path};
    p2.offset = data_offset;
    p2.partition_number = 2;
    disk.detail.p.partitions = {p1, p2};
    info.disks = {disk};
    fs::create_directories(platform::windows_folder());
    velmor_test::write_file(platform::windows_folder() / "storage.json", serialize_to_string(info));
  }
  // The registry of the converted system.
  const std::string identity = "5a1c9e07-3b6d-4f28-9e41-0c7d2b8a6f13";
  const std::wstring machine_guid = L"0f0e0d0c-0b0a-0908-0706-050403020100";
  const fs::path client_folder = m.root / "client";
  fs::create_directories(client_folder / "jobs" / "job1");
  velmor_test::write_file(client_folder / "jobs" / "job1" / "job.json", "{}");
  {
    using tessel::windows::registry;
    registry orvane(registry::create);
    ASSERT_TRUE(orvane.open(L"Software\\Orvane"));
    orvane[L"ForceNormalBoot"].set_dword(1);
    orvane[L"DriverPackageForce"].set_dword(1);
    orvane[L"DisableTimerSync"].set_dword(1);
    orvane[L"NewClient"].set_string(
        tessel::from_utf8(convert::encode_new_client(identity, tessel::to_utf8(machine_guid))).c_str());
    registry crypto(registry::create);
    ASSERT_TRUE(crypto.open(L"SOFTWARE\\Microsoft\\Cryptography"));
    crypto[L"MachineGuid"].set_string(machine_guid.c_str());
    registry ferrow(registry::create);
    ASSERT_TRUE(ferrow.open(L"Software\\Orvane\\Ferrow"));
    ferrow[L"Path"].set_string(client_folder.wstring().c_str());
    for (const wchar_t* backup : {L"SYSTEM\\MountedDevices_", L"SYSTEM\\CurrentControlSet\\Control\\SafeBoot_\\Minimal",
                                  L"SYSTEM\\CurrentControlSet\\Services_\\vstor"}) {
      registry key(registry::create);
      ASSERT_TRUE(key.open(backup));
    }
    registry network(registry::create);
    ASSERT_TRUE(network.open(L"SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Network"));
    ASSERT_FALSE(registry().open(L"SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Network\\msiserver"));
  }
  // The machine's boot store: the default entry boots in safe mode.
  const fs::path store = m.root / "Boot" / "BCD";
  fs::create_directories(store.parent_path());
  velmor_test::make_hive(store, velmor_test::replica_store_text() +
                                    "[\\Objects\\{e1}\\Elements\\25000080]\n\"Element\"=hex(3):01,00,00,00,00,00,00,00\n\n");
  ASSERT_NE(velmor_test::export_hive(store).find("25000080"), std::string::npos);

  int code = -1;
  m.run({"-i"}, code);
  ASSERT_EQ(code, 0);
  auto manager = scm::OpenSCManagerW(L"", scm::SC_MANAGER_ALL_ACCESS);
  auto service = scm::OpenServiceW(manager, L"VelmorAgent", scm::SERVICE_ALL_ACCESS);
  ASSERT_NE(service, nullptr);
  const fs::path restart_log = m.root / "host" / "restart.log";
  const fs::path log_file = m.root / "Users" / "Public" / "Desktop" / "logs" / "agent.log";
  // The set takes at least 5 s (the repair waits for the disks): kills
  // within that time land before its end.
  kill_at_random_instants(service, kill_rounds, 4800ms, [&](int round) {
    ASSERT_EQ(velmor_test::read_file(restart_log), "") << "round " << round << " ran to its end";
  });
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(scm::StartServiceW(service));
  ASSERT_TRUE(wait_for([&] { return velmor_test::read_file(restart_log).find("agent - auto system reboot.") !=
                                    std::string::npos; }, 120s))
      << velmor_test::read_file(log_file);
  // The installer service's safe-boot entry goes when the set ends, and
  // then its marker: a stop ends the service at once, so it waits for both.
  EXPECT_TRUE(wait_for([] {
    tessel::windows::registry orvane;
    return !tessel::windows::registry().open(L"SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Network\\msiserver") &&
           !(orvane.open(L"Software\\Orvane") && orvane[L"SafeBootNetworkAdded_msiserver"].exists());
  }, 30s));
  stop_service(service);
  scm::CloseServiceHandle(service);
  scm::CloseServiceHandle(manager);
  const std::string log = velmor_test::read_file(log_file);
  EXPECT_NE(log.find("Safe Mode Boot."), std::string::npos) << log;

  // The scripts ran once and are renamed.
  // Each start that reached agent.cmd before its rename ran it once.
  const std::string runs = velmor_test::read_file(m.folder / "agent.runs");
  if (kill_rounds == 0) {
    EXPECT_EQ(runs, "run\n");
  }
  EXPECT_GE(runs.size(), 4u);
  EXPECT_LE(runs.size(), 4u * (kill_rounds + 1));
  EXPECT_FALSE(fs::exists(m.folder / "agent.cmd"));
  EXPECT_TRUE(fs::exists(m.folder / "agent.cmd.ran"));
  EXPECT_EQ(velmor_test::read_file(m.folder / "run-safe.cmd.ran").size(), 74u);
  // The miniport drives its device, and its INF is published.
  std::wstring driver_service;
  for (const auto& n : pd::load_device_tree())
    if (n.instance_id == adapter)
      for (const auto& p : n.properties)
        if (p.id == pd::SPDRP_SERVICE) driver_service = p.text;
  EXPECT_EQ(driver_service, L"vstor") << log;
  bool published = false;
  for (const auto& e : fs::directory_iterator(platform::windows_folder() / "inf"))
    published |= e.path().filename().string().rfind("oem", 0) == 0;
  EXPECT_TRUE(published);
  // The hidden partition is shown.
  const auto table = velmor_test::read_sfdisk_json(image);
  ASSERT_EQ(table.partitions.size(), 2u);
  EXPECT_EQ(table.partitions[1].attrs.find("62"), std::string::npos) << table.partitions[1].attrs;
  // Letters as the source had them; the disc on a free one.
  std::map<std::wstring, std::vector<std::wstring>> letters;
  for (const auto& v : disks::list_volumes()) letters[v.name] = v.access_paths;
  EXPECT_EQ(letters[system], (std::vector<std::wstring>{L"C:\\"})) << log;
  EXPECT_EQ(letters[data], (std::vector<std::wstring>{L"D:\\"})) << log;
  ASSERT_EQ(letters[disc].size(), 1u) << log;
  EXPECT_NE(letters[disc][0], L"C:\\");
  EXPECT_NE(letters[disc][0], L"D:\\");
  // The listed folder is gone from the volume, "..\x" was refused and what
  // it names is still there.
  const fs::path data_copy = m.root / "data.ntfs";
  velmor_test::extract_range(image, data_offset, 16 * mib, data_copy);
  std::string listing;
  ASSERT_EQ(velmor_test::sh("ntfsls -a " + velmor_test::quoted(data_copy), &listing), 0) << listing;
  EXPECT_NE(listing.find("keep.txt"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("Cache"), std::string::npos) << listing;
  EXPECT_EQ(listing.find(".excluded"), std::string::npos) << listing;
  EXPECT_NE(log.find("Refused excluded entry (..\\x)"), std::string::npos) << log;
  EXPECT_EQ(velmor_test::read_file(m.root / "x"), "outside");
  // storage.json, the backup keys, the flags and the jobs folder are gone.
  EXPECT_FALSE(fs::exists(platform::windows_folder() / "storage.json"));
  EXPECT_FALSE(fs::exists(client_folder / "jobs"));
  {
    using tessel::windows::registry;
    for (const wchar_t* backup : {L"SYSTEM\\MountedDevices_", L"SYSTEM\\CurrentControlSet\\Control\\SafeBoot_",
                                  L"SYSTEM\\CurrentControlSet\\Services_"})
      EXPECT_FALSE(registry().open(backup)) << tessel::to_utf8(backup);
    EXPECT_FALSE(registry().open(L"SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Network\\msiserver"));
    registry orvane;
    ASSERT_TRUE(orvane.open(L"Software\\Orvane"));
    for (const wchar_t* flag : {L"ForceNormalBoot", L"DriverPackageForce", L"NewClient", L"SafeBootNetworkAdded_msiserver"})
      EXPECT_FALSE(orvane[flag].exists()) << tessel::to_utf8(flag);
    // The identity, and its protected copy.
    EXPECT_EQ(static_cast<std::wstring>(orvane[L"Client"]), tessel::from_utf8(identity));
    std::wstring description;
    auto plain = tessel::windows::protected_data::unprotect(orvane[L"DigitalId"].get_binary(), true, description);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), identity);
  }
  // Safe mode is off in the store, and the marker says so.
  EXPECT_EQ(velmor_test::export_hive(store).find("25000080"), std::string::npos) << velmor_test::export_hive(store);
  EXPECT_EQ(velmor_test::read_file(m.folder / "disable_auto_reboot"), "disable_auto_reboot");
  // One restart of 5 seconds, requested after the last step.
  const std::string restarts = velmor_test::read_file(restart_log);
  EXPECT_NE(restarts.find("timeout=5\t"), std::string::npos) << restarts;
  EXPECT_EQ(restarts.find("agent - auto system reboot."), restarts.rfind("agent - auto system reboot."));
  disks::remove_disk(0);
  disks::remove_disk(1);
}

TEST(agent_process, a_converted_server_2019_is_finished_in_safe_mode) { finish_converted_server(0); }

TEST(agent_process, killed_at_random_instants_the_converted_server_is_finished_the_same) {
  finish_converted_server(10);
}

// A converted machine at its first normal start on a VMware host: the
// network as the source had it, the tools from their disc, the logs to the
// callbacks, then the agent removes itself and its folder. A tools
// installer that ends with 3010 (a restart needed) has the machine restart
// in 5 seconds and ends the set there, unless the agent folder holds
// "dont_reboot_vmware_tools".
void normal_start(int tools_exit, bool dont_reboot) {
  const bool reboots = tools_exit == 3010 && !dont_reboot;
  agent_machine m;
  ::setenv("VELMOR_MACHINE_ROOT", m.root.path().c_str(), 1);
  namespace disks = platform::disks;
  namespace pn = platform::net;
  auto profile = platform::load_host_profile();
  profile.major = 10;
  profile.minor = 0;
  profile.build = 17763;
  profile.kernel32_version = {10, 0, 17763, 1};
  profile.clean_boot = 0;
  profile.manufacturer = L"VMware, Inc.";
  ASSERT_TRUE(platform::save_host_profile(profile));
  for (const char* tool : {"net", "wevtutil", "msiexec", "regsvr32", "shutdown", "netsh", "cmd"})
    fs::copy_file(fs::path(TOOLS_FOLDER) / tool, platform::system_folder() / tool, fs::copy_options::overwrite_existing);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (std::string(TOOLS_FOLDER) + ":" + old_path).c_str(), 1);

  // Two adapters with static addresses, and agent.cfg naming them in the
  // reverse order, by MAC.
  ASSERT_TRUE(pn::save_adapter_model(agent_test::two_static_adapters()));
  {
    cloud::quill::network_settings settings;
    settings.default_mtu = "1450";
    for (const auto& [mac, address] : std::vector<std::pair<std::string, std::string>>{
             {"00:15:5d:00:00:0b", "10.9.0.2"}, {"00:15:5D:00:00:0A", "10.9.0.1"}}) {
      cloud::quill::network_info i;
      i.mac = mac;
      i.is_dhcp_v4 = false;
      cloud::quill::ip_address ip;
      ip.address = address;
      ip.subnet_mask = "255.255.0.0";
      i.addresses = {ip};
      i.gateways = {"10.9.0.254"};
      settings.network_infos.push_back(i);
    }
    velmor_test::write_file(m.folder / "agent.cfg", serialize_to_string(settings));
  }

  // The tools disc: Setup.exe of product version 12, the 64-bit installer a
  // script that records its arguments.
  const fs::path runs = m.root / "setup.runs";
  {
    platform::version_resource version;
    version.fixed.dwProductVersionMS = (12u << 16) | 1;
    auto pe = platform::build_pe_image(0x8664, 16, platform::build_version_block(version));
    velmor_test::write_file(m.root / "Setup.exe", std::string(pe.begin(), pe.end()));
    // (A code wider than a POSIX exit status goes through the exit-code file.)
    velmor_test::write_file(m.root / "Setup64.exe", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\" >> '" +
                                                        runs.string() + "'; done\nprintf '" + std::to_string(tools_exit) +
                                                        "' > \"$VELMOR_EXIT_CODE_FILE\"\nexit " +
                                                        std::to_string(tools_exit & 0xFF) + "\n");
    const std::string img = (m.root / "tools.img").string();
    ASSERT_EQ(velmor_test::sh("truncate -s 4M '" + img + "' && mkfs.fat -F 12 '" + img +
                              "' >/dev/null && export MTOOLS_SKIP_CHECK=1 && mmd -i '" + img +
                              "' '::/Program Files' '::/Program Files/VMware' '::/Program Files/VMware/VMware Tools' "
                              "&& mcopy -i '" + img + "' '" + (m.root / "Setup.exe").string() + "' '" +
                              (m.root / "Setup64.exe").string() + "' ::/"),
              0);
    agent_test::insert_disc(img, 5, L"E:\\");
    if (::testing::Test::HasFatalFailure()) return;
    // The installer service the tools need.
    agent_test::add_installer_service();
  }

  // The callbacks: the first answers 500, the second 202.
  velmor_test::temp_dir received("received");
  velmor_test::python_peer peer({"python3", UPLOAD_PEER, received.path().string(), "/a=500", "/b=202"});
  ASSERT_GT(peer.port, 0);
  {
    using tessel::windows::registry;
    registry orvane(registry::create);
    ASSERT_TRUE(orvane.open(L"Software\\Orvane"));
    orvane[L"DisableTimerSync"].set_dword(1);
    const std::wstring base = L"http://127.0.0.1:" + std::to_wstring(peer.port);
    orvane[L"CallBacks"].add_multi_string(base + L"/a");
    orvane[L"CallBacks"].add_multi_string(base + L"/b");
    orvane[L"CallBackTimeOut"].set_dword(30);
    registry run_once(registry::create);
    ASSERT_TRUE(run_once.open(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce"));
  }

  if (dont_reboot) velmor_test::write_file(m.folder / "dont_reboot_vmware_tools", "");

  int code = -1;
  m.run({"-i"}, code);
  ASSERT_EQ(code, 0);
  auto manager = scm::OpenSCManagerW(L"", scm::SC_MANAGER_ALL_ACCESS);
  auto service = scm::OpenServiceW(manager, L"VelmorAgent", scm::SERVICE_ALL_ACCESS);
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(scm::StartServiceW(service));
  const fs::path log_file = m.root / "Users" / "Public" / "Desktop" / "logs" / "agent.log";
  const fs::path restart_log = m.root / "host" / "restart.log";
  const std::string tools_reboot = "agent - auto system reboot for vmware tools installation.";
  if (reboots) {
    // The restart asked, once, in 5 seconds; nothing after the tools ran:
    // no log went to the callbacks and the agent stays for the next start.
    EXPECT_TRUE(wait_for([&] { return velmor_test::read_file(restart_log).find(tools_reboot) != std::string::npos; },
                         120s))
        << velmor_test::read_file(log_file);
    const std::string restarts = velmor_test::read_file(restart_log);
    EXPECT_NE(restarts.find("timeout=5\t"), std::string::npos) << restarts;
    EXPECT_EQ(restarts.find(tools_reboot), restarts.rfind(tools_reboot)) << restarts;
    EXPECT_EQ(velmor_test::read_file(runs), "[/S][/v/qn REBOOT=R]");
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(fs::exists(received / "1.headers")) << "the set went on past the tools";
    auto still = scm::OpenServiceW(manager, L"VelmorAgent", scm::SERVICE_ALL_ACCESS);
    EXPECT_NE(still, nullptr) << "the agent removed itself before the restart";
    if (still) {
      stop_service(still);
      scm::CloseServiceHandle(still);
    }
    scm::CloseServiceHandle(service);
    scm::CloseServiceHandle(manager);
    ::setenv("PATH", old_path.c_str(), 1);
    disks::remove_disk(5);
    return;
  }
  scm::CloseServiceHandle(service);
  // The set ends by removing the service.
  EXPECT_TRUE(wait_service_removed(manager, 120s)) << velmor_test::read_file(log_file);
  scm::CloseServiceHandle(manager);
  ::setenv("PATH", old_path.c_str(), 1);
  const std::string log = velmor_test::read_file(log_file);

  // Static adapters back on DHCP, then the entries on the adapters of their
  // MACs, the MTU on each and the firewall rules.
  const std::string netsh = velmor_test::read_file(m.root / "net" / "netsh.log");
  EXPECT_NE(netsh.find("interface ip set address name=\"LAN 1\" source=dhcp"), std::string::npos) << netsh;
  EXPECT_NE(netsh.find("interface ip set address name=\"LAN 2\" source=dhcp"), std::string::npos) << netsh;
  EXPECT_NE(netsh.find("interface ipv4 set subinterface \"LAN 1\" mtu=1450 store=persistent"), std::string::npos)
      << netsh;
  EXPECT_NE(netsh.find("interface ipv4 set subinterface \"LAN 2\" mtu=1450 store=persistent"), std::string::npos)
      << netsh;
  EXPECT_NE(netsh.find("advfirewall firewall set rule group=\"remote desktop\" new enable=Yes"), std::string::npos)
      << netsh;
  auto model = pn::load_adapter_model();
  EXPECT_EQ(model.at(0).list("IPAddress"), (std::vector<std::string>{"10.9.0.1"})) << log;
  EXPECT_EQ(model.at(1).list("IPAddress"), (std::vector<std::string>{"10.9.0.2"})) << log;
  // The tools: the 64-bit installer with REBOOT=R, and the disc ejected.
  EXPECT_EQ(velmor_test::read_file(runs), "[/S][/v/qn REBOOT=R]") << log;
  auto disc = disks::find_disk(5);
  ASSERT_TRUE(disc);
  EXPECT_TRUE(disc->backing.empty());
  // The logs: both callbacks posted in one pass, the second taking a zip
  // that holds the log copy and the exports.
  ASSERT_TRUE(fs::exists(received / "2.body")) << log;
  EXPECT_FALSE(fs::exists(received / "3.body"));
  EXPECT_EQ(velmor_test::read_file(received / "1.headers").rfind("/a\n", 0), 0u);
  const std::string headers = velmor_test::read_file(received / "2.headers");
  EXPECT_EQ(headers.rfind("/b\n", 0), 0u) << headers;
  EXPECT_NE(headers.find("Content-Type: application/zip"), std::string::npos) << headers;
  EXPECT_NE(headers.find("X-Compression: zip"), std::string::npos) << headers;
  const std::string zip = velmor_test::quoted(received / "2.body");
  EXPECT_EQ(velmor_test::sh("unzip -tq " + zip + " >/dev/null"), 0);
  std::string listing;
  velmor_test::sh("unzip -l " + zip, &listing);
  for (const char* entry : {"logs/agent", "logs/system.evtx", "logs/application.evtx"})
    EXPECT_NE(listing.find(entry), std::string::npos) << entry << "\n" << listing;
  {
    tessel::windows::registry orvane;
    ASSERT_TRUE(orvane.open(L"Software\\Orvane"));
    EXPECT_FALSE(orvane[L"CallBacks"].exists());
    tessel::windows::registry run_once;
    ASSERT_TRUE(run_once.open(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce"));
    EXPECT_NE(static_cast<std::wstring>(run_once[L"!RemoveConvFolder"]).find(m.folder.wstring()), std::wstring::npos);
  }
  // The folder's files, the program and the folder are deleted at the next
  // start.
  std::set<std::wstring> pending;
  for (const auto& p : platform::files::pending_renames())
    if (p.target.empty()) pending.insert(p.source);
  for (const fs::path& f : {m.folder / "agent.cfg", m.program, m.folder})
    EXPECT_TRUE(pending.count(f.wstring())) << f;
  EXPECT_EQ(velmor_test::read_file(restart_log).find(tools_reboot), std::string::npos)
      << velmor_test::read_file(restart_log);
  disks::remove_disk(5);
}

TEST(agent_process, in_normal_mode_it_configures_uploads_and_removes_itself) { normal_start(0, false); }

TEST(agent_process, in_normal_mode_tools_that_need_a_restart_restart_the_machine) { normal_start(3010, false); }

TEST(agent_process, in_normal_mode_tools_that_need_a_restart_are_left_to_it_when_asked) {
  normal_start(3010, true);
}

// The machine after a safe-mode run, as the next start sees it.
std::string final_state(const agent_machine& m) {
  std::string state;
  for (const char* f : {"agent.cmd", "agent.cmd.ran", "run-safe.cmd", "run-safe.cmd.ran"})
    state += std::string(f) + (fs::exists(m.folder / f) ? "+" : "-") + " ";
  state += "runs=" + velmor_test::read_file(m.folder / "agent.runs");
  tessel::windows::registry key;
  if (key.open(L"Software\\Orvane"))
    for (const wchar_t* v : {L"ForceNormalBoot", L"DriverPackageForce"}) state += key[v].exists() ? "flag+ " : "flag- ";
  tessel::windows::registry backup;
  state += backup.open(L"SYSTEM\\CurrentControlSet\\Services_") ? "backup+" : "backup-";
  return state;
}

TEST(agent_process, killed_at_any_instant_the_next_start_finishes_the_same) {
  agent_machine m;
  ::setenv("VELMOR_MACHINE_ROOT", m.root.path().c_str(), 1);
  auto profile = platform::load_host_profile();
  profile.clean_boot = 1;
  ASSERT_TRUE(platform::save_host_profile(profile));
  // Each run records the agent that started it (the parent of the keeper
  // that runs it).
  velmor_test::write_file(m.folder / "agent.cmd",
                          "#!/bin/sh\nread -r _ _ _ agent _ < /proc/$PPID/stat\n"
                          "echo run $agent >> \"$(dirname \"$0\")/agent.runs\"\n");
  fs::permissions(m.folder / "agent.cmd", fs::perms::owner_all);
  {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    key[L"ForceNormalBoot"].set_dword(1);
    key[L"DriverPackageForce"].set_dword(1);
    key[L"DisableTimerSync"].set_dword(1);
    tessel::windows::registry backup(tessel::windows::registry::create);
    ASSERT_TRUE(backup.open(L"SYSTEM\\CurrentControlSet\\Services_\\x"));
  }
  int code = -1;
  m.run({"-i"}, code);
  auto manager = scm::OpenSCManagerW(L"", scm::SC_MANAGER_ALL_ACCESS);
  auto service = scm::OpenServiceW(manager, L"VelmorAgent", scm::SERVICE_ALL_ACCESS);
  ASSERT_NE(service, nullptr);
  const fs::path restart_log = m.root / "host" / "restart.log";
  const auto runs = [&] {
    std::vector<std::string> lines;
    std::istringstream in(velmor_test::read_file(m.folder / "agent.runs"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  // The script's marker is written as soon as the script has ended: a
  // start killed while it ran has run it without the marker, and the next
  // start runs it again. Each such run is counted once the killed start's
  // job has ended (nothing of it runs any more).
  std::size_t seen = 0, unmarked = 0;
  kill_at_random_instants(service, 10, 400ms, [&](int) {
    ASSERT_TRUE(wait_for([&] { return velmor_test::lock_free(m.folder / "agent.job"); }, 10s));
    const std::size_t now = runs().size();
    if (now > seen && fs::exists(m.folder / "agent.cmd")) unmarked += now - seen;
    seen = now;
  });
  if (::testing::Test::HasFatalFailure()) return;
  // The start after the last kill runs to its end.
  std::filesystem::remove(restart_log);
  ASSERT_TRUE(scm::StartServiceW(service));
  ASSERT_TRUE(wait_for([&] { return velmor_test::read_file(restart_log).find("agent - auto system reboot.") !=
                                    std::string::npos; }, 60s));
  const std::string state = final_state(m);
  // agent.cmd ran at most once per start that reached it, and is gone; the
  // flags and the backup key are gone.
  EXPECT_NE(state.find("agent.cmd- agent.cmd.ran+ run-safe.cmd- run-safe.cmd.ran+"), std::string::npos) << state;
  EXPECT_NE(state.find("flag- flag- backup-"), std::string::npos) << state;
  // Once marked, it ran no more: every run but the marked one was cut
  // short of its marker by a kill.
  const auto all = runs();
  EXPECT_EQ(all.size(), unmarked + 1) << state;
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size()) << "a start ran it twice: " << state;
  ::testing::Test::RecordProperty("runs_cut_short_of_the_marker", static_cast<int>(unmarked));
  scm::SERVICE_STATUS plain{};
  scm::ControlService(service, scm::SERVICE_CONTROL_STOP, &plain);
  scm::CloseServiceHandle(service);
  scm::CloseServiceHandle(manager);
}


// Whether the process runs (a zombie, which only waits to be reaped, does not).
// The lines of a test script that write "overlap" to NAME.runs when the
// copy named in NAME.pid still runs: its state read once, so that one
// reaped between two looks is no copy running, and a zombie is none either.
std::string overlap_check(const std::string& name) {
  return "p=$(cat \"$d/" + name + ".pid\" 2>/dev/null)\n"
         "if [ -n \"$p\" ] && s=$(cat \"/proc/$p/stat\" 2>/dev/null); then\n"
         "  case \"${s##*) }\" in Z*|X*) ;; *) echo overlap >> \"$d/" + name + ".runs\" ;; esac\n"
         "fi\n";
}

bool process_runs(const std::string& pid) {
  if (pid.empty()) return false;
  const std::string stat = velmor_test::read_file("/proc/" + pid + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A once-step's script that takes a while, the agent killed with -9 at
// random instants, also while the script runs: the script ends with the
// agent that started it, and no two copies of it ever run at once (the
// script records its own starts and ends and looks for a copy still
// running). The start after the last kill finishes the set as usual.
TEST(agent_process, killed_while_a_script_runs_the_script_ends_with_it_and_never_runs_twice_at_once) {
  agent_machine m;
  ::setenv("VELMOR_MACHINE_ROOT", m.root.path().c_str(), 1);
  auto profile = platform::load_host_profile();
  profile.clean_boot = 1;
  ASSERT_TRUE(platform::save_host_profile(profile));
  const std::string script =
                          "#!/bin/sh\n"
                          "d=$(dirname \"$0\")\n"
                          + overlap_check("agent") +
                          "echo $$ > \"$d/agent.pid\"\n"
                          "echo start >> \"$d/agent.runs\"\n"
                          "sleep 3 &\n"
                          "echo $! > \"$d/agent.sleep\"\n"
                          "wait\n"
                          "echo end >> \"$d/agent.runs\"\n";
  // A script that has run is put in place again, as a new copy would be.
  const auto put_script = [&] {
    velmor_test::write_file(m.folder / "agent.cmd", script);
    fs::permissions(m.folder / "agent.cmd", fs::perms::owner_all);
  };
  put_script();
  {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    key[L"ForceNormalBoot"].set_dword(1);
    key[L"DisableTimerSync"].set_dword(1);
  }
  int code = -1;
  m.run({"-i"}, code);
  auto manager = scm::OpenSCManagerW(L"", scm::SC_MANAGER_ALL_ACCESS);
  auto service = scm::OpenServiceW(manager, L"VelmorAgent", scm::SERVICE_ALL_ACCESS);
  ASSERT_NE(service, nullptr);
  // Odd rounds are killed at a random instant of the start, even ones at a
  // random instant once the script has begun.
  int killed_while_running = 0;
  std::mt19937 random(20261228);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const auto starts = [&] {
      const std::string runs = velmor_test::read_file(m.folder / "agent.runs");
      std::size_t n = 0;
      for (auto at = runs.find("start"); at != std::string::npos; at = runs.find("start", at + 1)) ++n;
      return n;
    };
    if (!fs::exists(m.folder / "agent.cmd")) put_script();
    const std::size_t before = starts();
    ASSERT_TRUE(scm::StartServiceW(service));
    scm::SERVICE_STATUS_PROCESS process{};
    platform::DWORD needed = 0;
    ASSERT_TRUE(scm::QueryServiceStatusEx(service, scm::SC_STATUS_PROCESS_INFO, &process, sizeof process, &needed));
    if (round % 2 == 0) {
      ASSERT_TRUE(wait_for([&] { return starts() > before; }, 30s));
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 900));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1500));
    }
    ::kill(static_cast<pid_t>(process.dwProcessId), SIGKILL);
    ASSERT_TRUE(wait_for([&] {
      scm::QueryServiceStatusEx(service, scm::SC_STATUS_PROCESS_INFO, &process, sizeof process, &needed);
      return process.dwCurrentState == scm::SERVICE_STOPPED;
    }, 30s));
    const std::string runs = velmor_test::read_file(m.folder / "agent.runs");
    if (runs.size() < 6 || runs.substr(runs.size() - 6) != "start\n") continue;
    ++killed_while_running;
    // The killed agent's script ends with it, at once (it would sleep on
    // for seconds).
    const std::string pid = velmor_test::read_file(m.folder / "agent.pid");
    EXPECT_TRUE(wait_for([&] { return !process_runs(pid); }, 1s)) << "the script " << pid << " outlived its agent";
    // And so does the script's own child, and nothing of the start holds
    // the job's lock.
    const std::string sleeper = velmor_test::read_file(m.folder / "agent.sleep");
    EXPECT_TRUE(wait_for([&] { return !process_runs(sleeper); }, 1s)) << "the script's child " << sleeper << " outlived it";
    EXPECT_TRUE(wait_for([&] { return velmor_test::lock_free(m.folder / "agent.job"); }, 1s));
  }
  if (::testing::Test::HasFatalFailure()) return;
  if (!fs::exists(m.folder / "agent.cmd")) put_script();
  const fs::path restart_log = m.root / "host" / "restart.log";
  std::filesystem::remove(restart_log);
  ASSERT_TRUE(scm::StartServiceW(service));
  ASSERT_TRUE(wait_for([&] { return velmor_test::read_file(restart_log).find("agent - auto system reboot.") !=
                                    std::string::npos; }, 60s));
  const std::string runs = velmor_test::read_file(m.folder / "agent.runs");
  EXPECT_EQ(runs.find("overlap"), std::string::npos) << runs;
  EXPECT_GT(killed_while_running, 0) << "no kill fell into the script: " << runs;
  // The last run of the script went to its end, and the step is marked done.
  ASSERT_GE(runs.size(), 10u);
  EXPECT_EQ(runs.substr(runs.size() - 10), "start\nend\n") << runs;
  const std::string state = final_state(m);
  EXPECT_NE(state.find("agent.cmd- agent.cmd.ran+ run-safe.cmd- run-safe.cmd.ran+"), std::string::npos) << state;
  scm::SERVICE_STATUS plain{};
  scm::ControlService(service, scm::SERVICE_CONTROL_STOP, &plain);
  scm::CloseServiceHandle(service);
  scm::CloseServiceHandle(manager);
}


// An action set's two scripts, each copy with its generation, record their
// starts and ends (with their pids) and any copy of a script still running
// when one starts. A script writes its output, then works a moment without
// a word before its end, as one that waits for a command does: the agent
// then learns of its end by looking, not by reading.
std::string logging_script(const std::string& name, int generation) {
  return "#!/bin/sh\n"
         "d=$(dirname \"$0\")\n"
         + overlap_check("script") +
         "echo $$ > \"$d/script.pid\"\n"
         "echo \"" + name + " " + std::to_string(generation) + " start $$\" >> \"$d/script.runs\"\n"
         "i=0; while [ $i -lt 300 ]; do echo \"configuring item $i of the machine\"; i=$((i+1)); done\n"
         "sleep 0.05\n"
         "echo \"" + name + " " + std::to_string(generation) + " end $$\" >> \"$d/script.runs\"\n";
}

// Whether the process has ended: gone, or a zombie that only waits to be
// reaped.
bool process_ended(const std::string& pid) { return !process_runs(pid); }

// Rounds of the kill sweeps: as given, or VELMOR_AGENT_KILL_ROUNDS (the
// sweep run by hand, target agent_kill_sweep).
int sweep_rounds(int usual) {
  const char* more = std::getenv("VELMOR_AGENT_KILL_ROUNDS");
  return more && std::atoi(more) > 0 ? std::atoi(more) : usual;
}

// One action set killed with -9 at random instants, `rounds` starts: at any
// instant of a start, and in the instants just after either of its two
// scripts has ended (its process gone or only waiting to be reaped). A
// script whose process had ended before the kill never runs again; one cut
// short may run again; a copy marked as run has run to its end. No two
// scripts ever run at once, and the start after the last kill runs the set
// to its end with both current copies.
void a_script_that_ended_never_runs_again(bool safe_mode, int rounds) {
  agent_machine m;
  ::setenv("VELMOR_MACHINE_ROOT", m.root.path().c_str(), 1);
  auto profile = platform::load_host_profile();
  profile.major = 10;
  profile.clean_boot = safe_mode ? 1 : 0;
  ASSERT_TRUE(platform::save_host_profile(profile));
  for (const char* tool : {"net", "wevtutil", "shutdown", "netsh", "cmd"})
    fs::copy_file(fs::path(TOOLS_FOLDER) / tool, platform::system_folder() / tool, fs::copy_options::overwrite_existing);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (std::string(TOOLS_FOLDER) + ":" + old_path).c_str(), 1);
  {
    tessel::windows::registry orvane(tessel::windows::registry::create);
    ASSERT_TRUE(orvane.open(L"Software\\Orvane"));
    orvane[L"DisableTimerSync"].set_dword(1);
    // Normal mode: a callback that refuses; the upload retries for seconds,
    // so no killed start reaches the end of the set (which removes the
    // service). Safe mode: the storage repair waits for the disks as long.
    if (!safe_mode) {
      orvane[L"CallBacks"].add_multi_string(L"http://127.0.0.1:1/refused");
      orvane[L"CallBackTimeOut"].set_dword(60);
    }
  }
  struct script_copy {
    std::string name;
    fs::path path;
    int generation = 0;
  };
  script_copy first{"first", m.folder / (safe_mode ? "agent.cmd" : "run-install.cmd")},
      second{"second", m.folder / (safe_mode ? "run-safe.cmd" : "run-normal.cmd")};
  const fs::path runs_file = m.folder / "script.runs";
  const auto lines_of = [](const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  // A copy that has run (it is marked, its name gone) is replaced by a new
  // generation, as a new copy put in place would be; the one marked has
  // run to its end.
  const auto put_in_place = [&](script_copy& s) {
    if (fs::exists(s.path)) return;
    if (s.generation > 0) {
      const std::string copy = s.name + " " + std::to_string(s.generation);
      EXPECT_NE(velmor_test::read_file(runs_file).find(copy + " end "), std::string::npos)
          << copy << " is marked as run but never ended:\n" << velmor_test::read_file(runs_file);
    }
    velmor_test::write_file(s.path, logging_script(s.name, ++s.generation));
    fs::permissions(s.path, fs::perms::owner_all);
  };
  int code = -1;
  m.run({"-i"}, code);
  ASSERT_EQ(code, 0);
  auto manager = scm::OpenSCManagerW(L"", scm::SC_MANAGER_ALL_ACCESS);
  auto service = scm::OpenServiceW(manager, L"VelmorAgent", scm::SERVICE_ALL_ACCESS);
  ASSERT_NE(service, nullptr);

  // "first 3 end 1234" lines whose script's process had ended when the
  // kill came.
  std::set<std::string> finished;
  std::size_t seen_lines = 0;
  int kills_after_an_end = 0;
  std::mt19937 random(safe_mode ? 20270104 : 20261230);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    put_in_place(first);
    put_in_place(second);
    ASSERT_TRUE(scm::StartServiceW(service));
    scm::SERVICE_STATUS_PROCESS process{};
    platform::DWORD needed = 0;
    ASSERT_TRUE(scm::QueryServiceStatusEx(service, scm::SC_STATUS_PROCESS_INFO, &process, sizeof process, &needed));
    // Round kinds: 0 anywhere in the start, 1 just after the first script
    // has ended, 2 just after the second has: once its end line is written
    // and its process has ended, within the next 10 ms.
    const int kind = round % 3;
    if (kind == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 700));
    } else {
      const script_copy& s = kind == 1 ? first : second;
      const std::string end = s.name + " " + std::to_string(s.generation) + " end ";
      const auto until = std::chrono::steady_clock::now() + 30s;
      std::string pid;
      while (pid.empty()) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << velmor_test::read_file(runs_file);
        const std::string runs = velmor_test::read_file(runs_file);
        const auto at = runs.find(end);
        if (at != std::string::npos) pid = runs.substr(at + end.size(), runs.find('\n', at) - at - end.size());
        else std::this_thread::sleep_for(1ms);
      }
      while (!process_ended(pid)) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << pid;
        std::this_thread::sleep_for(200us);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 10000));
    }
    // What had ended by the kill: the ends written this round whose
    // process has ended.
    const auto lines = lines_of(velmor_test::read_file(runs_file));
    for (std::size_t i = seen_lines; i < lines.size(); ++i) {
      const auto at = lines[i].find(" end ");
      if (at == std::string::npos) continue;
      if (process_ended(lines[i].substr(at + 5))) {
        finished.insert(lines[i]);
        ++kills_after_an_end;
      }
    }
    ::kill(static_cast<pid_t>(process.dwProcessId), SIGKILL);
    ASSERT_TRUE(wait_for([&] {
      scm::QueryServiceStatusEx(service, scm::SC_STATUS_PROCESS_INFO, &process, sizeof process, &needed);
      return process.dwCurrentState == scm::SERVICE_STOPPED;
    }, 30s));
    ASSERT_TRUE(wait_for([&] { return velmor_test::lock_free(m.folder / "agent.job"); }, 10s));
    // The killed start's script ends with it (one that had written its last
    // line may still be on its way out).
    const std::string last = velmor_test::read_file(m.folder / "script.pid");
    EXPECT_TRUE(wait_for([&] { return !process_runs(last.substr(0, last.find('\n'))); }, 10s)) << last;
    seen_lines = lines_of(velmor_test::read_file(runs_file)).size();
  }
  if (::testing::Test::HasFatalFailure()) return;
  // The last start, unkilled, ends the set: in normal mode the upload gives
  // up at once without its callback and the service is removed; in safe
  // mode it asks for the restart.
  {
    tessel::windows::registry orvane;
    ASSERT_TRUE(orvane.open(L"Software\\Orvane"));
    orvane[L"CallBacks"].remove();
  }
  put_in_place(first);
  put_in_place(second);
  const fs::path restart_log = m.root / "host" / "restart.log";
  std::filesystem::remove(restart_log);
  ASSERT_TRUE(scm::StartServiceW(service));
  if (safe_mode) {
    EXPECT_TRUE(wait_for([&] { return velmor_test::read_file(restart_log).find("agent - auto system reboot.") !=
                                      std::string::npos; }, 60s));
    scm::SERVICE_STATUS plain{};
    scm::ControlService(service, scm::SERVICE_CONTROL_STOP, &plain);
    scm::CloseServiceHandle(service);
  } else {
    scm::CloseServiceHandle(service);
    EXPECT_TRUE(wait_service_removed(manager, 60s));
  }
  scm::CloseServiceHandle(manager);
  ::setenv("PATH", old_path.c_str(), 1);

  const std::string runs = velmor_test::read_file(runs_file);
  EXPECT_EQ(runs.find("overlap"), std::string::npos) << runs;
  EXPECT_GT(kills_after_an_end, 0) << runs;
  // A copy that had ended never started again.
  const auto lines = lines_of(runs);
  int ran_again = 0, cut_short_ran_again = 0;
  std::map<std::string, int> starts;
  for (const auto& line : lines)
    if (const auto at = line.find(" start "); at != std::string::npos) ++starts[line.substr(0, at)];
  for (const auto& [copy, n] : starts) cut_short_ran_again += n - 1;
  for (const auto& end : finished) {
    const std::string copy = end.substr(0, end.find(" end "));
    bool after = false;
    for (const auto& line : lines) {
      if (line == end) after = true;
      else if (after && line.rfind(copy + " start ", 0) == 0) {
        ++ran_again;
        ADD_FAILURE() << end << " ran again:\n" << runs;
      }
    }
  }
  // The last start ran both current copies to their ends and marked them.
  for (const script_copy* s : {&first, &second}) {
    const std::string copy = s->name + " " + std::to_string(s->generation);
    EXPECT_NE(runs.find(copy + " end "), std::string::npos) << runs;
    EXPECT_TRUE(fs::exists(s->path.string() + ".ran")) << s->path;
    EXPECT_FALSE(fs::exists(s->path)) << s->path;
  }
  std::cout << "kill sweep, " << (safe_mode ? "safe" : "normal") << " mode: " << rounds << " rounds, "
            << kills_after_an_end << " kills just after a script had ended, " << ran_again << " of those ran again; "
            << cut_short_ran_again << " runs of a copy cut short and run again" << std::endl;
  ::testing::Test::RecordProperty("kills_after_a_script_ended", kills_after_an_end);
  ::testing::Test::RecordProperty("ended_scripts_run_again", ran_again);
}

TEST(agent_process, killed_at_random_instants_in_normal_mode_a_script_that_ended_never_runs_again) {
  a_script_that_ended_never_runs_again(false, sweep_rounds(40));
}

TEST(agent_process, killed_at_random_instants_in_safe_mode_a_script_that_ended_never_runs_again) {
  a_script_that_ended_never_runs_again(true, sweep_rounds(15));
}

}  // namespace
