// The agent program as a real process: run from a console it cannot become
// a service; installed with -i and started through the service manager it
// runs the safe-mode set once; -u removes it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <random>
#include <signal.h>
#include <thread>

#include "platform/host/host_profile.hpp"
#include "platform/scm/service_manager.hpp"
#include "program_process.hpp"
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
  ASSERT_TRUE(scm::StartServiceW(service, {L"--level", L"5"}));
  const fs::path restart_log = m.root / "host" / "restart.log";
  ASSERT_TRUE(wait_for([&] { return velmor_test::read_file(restart_log).find("agent - auto system reboot.") !=
                                    std::string::npos; }, 60s))
      << velmor_test::read_file(m.root / "Users" / "Public" / "Desktop" / "logs" / "agent.log");
  const std::string log = velmor_test::read_file(m.root / "Users" / "Public" / "Desktop" / "logs" / "agent.log");
  EXPECT_NE(log.find("Safe Mode Boot."), std::string::npos) << log;
  // The level of the start parameters is applied after the argument list.
  EXPECT_EQ(log.find("Arg List"), std::string::npos) << log;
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
  scm::SERVICE_STATUS status{};
  EXPECT_TRUE(scm::ControlService(service, scm::SERVICE_CONTROL_STOP, &status));
  EXPECT_TRUE(wait_for([&] {
    scm::QueryServiceStatus(service, &status);
    return status.dwCurrentState == scm::SERVICE_STOPPED;
  }, 30s));
  EXPECT_NE(velmor_test::read_file(m.root / "Users" / "Public" / "Desktop" / "logs" / "agent.log").find("Stopping..."),
            std::string::npos);
  scm::CloseServiceHandle(service);
  scm::CloseServiceHandle(manager);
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
  velmor_test::write_file(m.folder / "agent.cmd", "#!/bin/sh\necho run >> \"$(dirname \"$0\")/agent.runs\"\n");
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
  std::mt19937 random(20261219);
  for (int round = 0; round < 10; ++round) {
    ASSERT_TRUE(scm::StartServiceW(service));
    scm::SERVICE_STATUS_PROCESS status{};
    platform::DWORD needed = 0;
    ASSERT_TRUE(scm::QueryServiceStatusEx(service, scm::SC_STATUS_PROCESS_INFO, &status, sizeof status, &needed));
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
    ::kill(static_cast<pid_t>(status.dwProcessId), SIGKILL);
    ASSERT_TRUE(wait_for([&] {
      scm::QueryServiceStatusEx(service, scm::SC_STATUS_PROCESS_INFO, &status, sizeof status, &needed);
      return status.dwCurrentState == scm::SERVICE_STOPPED;
    }, 30s));
  }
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
  EXPECT_LE(velmor_test::read_file(m.folder / "agent.runs").size(), 4u) << state;
  scm::SERVICE_STATUS plain{};
  scm::ControlService(service, scm::SERVICE_CONTROL_STOP, &plain);
  scm::CloseServiceHandle(service);
  scm::CloseServiceHandle(manager);
}

}  // namespace
