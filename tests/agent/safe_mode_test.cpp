// The safe-mode set in one process: its flags, the msiserver entry that
// lives as long as the action, the restart decided before the flags and
// the marker change and requested after the last step.
#include "agent/safe_mode_agent_action.hpp"
#include "agent_fixture.hpp"
#include "platform/host/host_identity.hpp"
#include "platform/host/restart.hpp"
#include "stepping_clock.hpp"

namespace agent_test {
namespace {

const wchar_t* network_key = L"SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Network\\msiserver";

bool key_exists(const wchar_t* path) {
  tessel::windows::registry key;
  return key.open(path);
}

class safe_mode_test : public agent_folder_test {
 protected:
  void SetUp() override {
    agent_folder_test::SetUp();
    platform::set_clock(&clock);
    platform::clear_shutdown_record();
    platform::enable_thread_privilege(L"SeShutdownPrivilege");
  }
  void TearDown() override {
    platform::set_clock(nullptr);
    agent_folder_test::TearDown();
  }
  void run_set() {
    tessel::windows::operating_system system;
    agent::safe_mode_agent_action action(system);
    EXPECT_TRUE(key_exists(network_key));
    action.run();
  }
  stepping_clock clock;
};

TEST_F(safe_mode_test, the_restart_follows_the_last_step_and_the_flags_are_gone) {
  set_orvane(L"DriverPackageForce", 1);
  set_orvane(L"ForceNormalBoot", 1);
  {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"SYSTEM\\CurrentControlSet\\Services_\\x"));
  }
  velmor_test::write_file(folder->path() / "agent.cmd", "#!/bin/sh\necho agent-cmd-ran\n");
  fs::permissions(folder->path() / "agent.cmd", fs::perms::owner_all);

  run_set();
  EXPECT_FALSE(key_exists(network_key));
  EXPECT_FALSE(orvane_has(L"DriverPackageForce"));
  EXPECT_FALSE(orvane_has(L"ForceNormalBoot"));
  EXPECT_FALSE(key_exists(L"SYSTEM\\CurrentControlSet\\Services_"));
  EXPECT_TRUE(fs::exists(folder->path() / "agent.cmd.ran"));
  // run-safe.cmd is written from the resource and run, then renamed.
  EXPECT_EQ(fs::file_size(folder->path() / "run-safe.cmd.ran"), 74u);
  auto requests = platform::recorded_shutdown_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].message, L"agent - auto system reboot.");
  EXPECT_EQ(requests[0].timeout_seconds, 5u);
  EXPECT_TRUE(requests[0].reboot);
  const std::string text = log_text();
  const auto restart = text.find("Succeeded to shutdown system.");
  ASSERT_NE(restart, std::string::npos) << text;
  // The request is the last thing the set does: no step writes after it.
  EXPECT_EQ(text.find("safe_mod(", restart + 40), std::string::npos) << text.substr(restart);
  EXPECT_EQ(text.find("system_c(", restart), std::string::npos) << text.substr(restart);
  EXPECT_NE(text.find("agent-cmd-ran"), std::string::npos);
}

TEST_F(safe_mode_test, disable_auto_reboot_or_the_marker_keep_the_machine_running) {
  // The value as it was before the flags step decides, though that step deletes it.
  set_orvane(L"DisableAutoReboot", 1);
  run_set();
  EXPECT_TRUE(platform::recorded_shutdown_requests().empty());
  EXPECT_FALSE(orvane_has(L"DisableAutoReboot"));
  EXPECT_NE(log_text().find("Disabled auto system reboot."), std::string::npos);

  velmor_test::write_file(folder->path() / "disable_auto_reboot", "disable_auto_reboot");
  run_set();
  EXPECT_TRUE(platform::recorded_shutdown_requests().empty());

  // A refused request falls back to the shutdown command line.
  fs::remove(folder->path() / "disable_auto_reboot");
  platform::script_shutdown_results({21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21});
  run_set();
  EXPECT_NE(log_text().find("Unable to shutdown system (21)."), std::string::npos) << log_text();
  EXPECT_NE(log_text().find("shutdown -r -f -t 5"), std::string::npos);
}

TEST_F(safe_mode_test, an_entry_that_existed_is_kept_and_one_a_killed_run_left_goes) {
  {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(network_key));
  }
  run_set();
  EXPECT_TRUE(key_exists(network_key));
  // The entry as a run killed while holding it leaves it: noted as the
  // agent's own, so the next run removes it.
  set_orvane(L"SafeBootNetworkAdded_msiserver", 1);
  run_set();
  EXPECT_FALSE(key_exists(network_key));
  EXPECT_FALSE(orvane_has(L"SafeBootNetworkAdded_msiserver"));
}

TEST(guarded_step, an_escaping_error_is_logged_and_the_next_step_runs) {
  int ran = 0;
  agent::guarded_step(L"first", [] { throw std::runtime_error("jobs folder in use"); });
  agent::guarded_step(L"second", [&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace agent_test
