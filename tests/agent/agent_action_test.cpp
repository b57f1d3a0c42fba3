// The choice of the action set, scripts run once, commands, the log copy,
// the embedded files and the removal of the agent folder.
#include <fstream>

#include "agent/normal_mode_agent_action.hpp"
#include "agent/resources.hpp"
#include "agent/safe_mode_agent_action.hpp"
#include "agent_fixture.hpp"
#include "platform/files/pending_renames.hpp"
#include "program_process.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/windows/environment.hpp"

namespace agent_test {
namespace {

TEST_F(agent_folder_test, the_boot_kind_and_force_normal_boot_choose_the_set) {
  struct row {
    platform::DWORD clean_boot;
    int force;  // -1: absent
    const char* line;
    bool safe_set;
  };
  const row rows[] = {
      {0, -1, "Normal Mode Boot.", false},        {0, 0, "Normal Mode Boot.", false},
      {0, 1, "First Normal Boot sequence.", true}, {1, -1, "Safe Mode Boot.", true},
      {2, 0, "Safe Mode Boot.", true},            {1, 1, "Safe Mode Boot.", true},
  };
  tessel::windows::operating_system system;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    auto profile = platform::load_host_profile();
    profile.clean_boot = r.clean_boot;
    ASSERT_TRUE(platform::save_host_profile(profile));
    {
      tessel::windows::registry key(tessel::windows::registry::create);
      ASSERT_TRUE(key.open(L"Software\\Orvane"));
      if (r.force < 0)
        key[L"ForceNormalBoot"].remove();
      else
        key[L"ForceNormalBoot"].set_dword(static_cast<platform::DWORD>(r.force));
    }
    // A line of its own, so that equal decision lines are not folded.
    tessel::trace_log(-1, L"row");
    const std::size_t before = log_text().size();
    // A safe-mode set keeps msiserver allowed in network safe mode while it lives.
    auto action = agent::create_agent_action(system);
    EXPECT_EQ(dynamic_cast<agent::safe_mode_agent_action*>(action.get()) != nullptr, r.safe_set);
    EXPECT_EQ(dynamic_cast<agent::normal_mode_agent_action*>(action.get()) != nullptr, !r.safe_set);
    const std::string text = log_text().substr(before);
    // The line carries its source location.
    EXPECT_NE(text.find(std::string("|R|agent_ac(")), std::string::npos) << text;
    EXPECT_NE(text.find(r.line), std::string::npos) << text;
    // The decision refreshes the copy of the log.
    const std::string copy = velmor_test::read_file(folder->path() / "logs" / "agent");
    EXPECT_NE(copy.find(r.line, before), std::string::npos) << copy;
  }
  // A string value counts by its number.
  {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    key[L"ForceNormalBoot"].set_string(L"1");
  }
  EXPECT_TRUE(agent::is_force_normal_boot());
}

TEST_F(agent_folder_test, a_script_runs_once_and_leaves_only_its_marker) {
  EXPECT_FALSE(agent::run_agent_script(L"absent.cmd"));
  EXPECT_EQ(log_text().find("absent.cmd"), std::string::npos);

  const fs::path script = folder->path() / "agent.cmd";
  const fs::path runs = folder->path() / "runs.txt";
  velmor_test::write_file(script, "#!/bin/sh\necho ran >> '" + runs.string() + "'\necho script output\n");
  fs::permissions(script, fs::perms::owner_all);
  velmor_test::write_file(folder->path() / "agent.cmd.ran", "older marker");

  EXPECT_TRUE(agent::run_agent_script(L"agent.cmd"));
  EXPECT_FALSE(fs::exists(script));
  EXPECT_NE(velmor_test::read_file(folder->path() / "agent.cmd.ran").find("echo ran"), std::string::npos);
  EXPECT_FALSE(agent::run_agent_script(L"agent.cmd"));
  EXPECT_EQ(velmor_test::read_file(runs), "ran\n");
  const std::string text = log_text();
  EXPECT_NE(text.find("Run Command : " + script.string()), std::string::npos) << text;
  EXPECT_NE(text.find("script output"), std::string::npos) << text;
  EXPECT_EQ(velmor_test::read_file(folder->path() / "logs" / "agent"), text);

  // A script that ends killed -9 (not on its own, so its keeper leaves it)
  // is marked by the agent itself; the marker is a normal file, writable,
  // whatever the script was.
  const fs::path killed = folder->path() / "killed.cmd";
  velmor_test::write_file(killed, "#!/bin/sh\necho killed >> '" + runs.string() + "'\nkill -KILL $$\n");
  fs::permissions(killed, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_TRUE(agent::run_agent_script(L"killed.cmd"));
  EXPECT_FALSE(fs::exists(killed));
  ASSERT_TRUE(fs::exists(folder->path() / "killed.cmd.ran"));
  EXPECT_NE(fs::status(folder->path() / "killed.cmd.ran").permissions() & fs::perms::owner_write, fs::perms::none);
  EXPECT_EQ(velmor_test::read_file(runs), "ran\nkilled\n");
  EXPECT_EQ(log_text().find("Unable to rename"), std::string::npos) << log_text();
}

TEST_F(agent_folder_test, the_embedded_scripts_have_their_bytes) {
  const fs::path safe = folder->path() / "run-safe.cmd";
  agent::extract_binary_resource(L"BINARIES", 103, safe.wstring());
  EXPECT_EQ(velmor_test::read_file(safe),
            std::string("\r\nIF EXIST %~dp0PostScript\\RUN-SAFE.cmd (\r\n%~dp0PostScript\\RUN-SAFE.cmd\r\n)"));
  EXPECT_EQ(fs::file_size(safe), 74u);
  const fs::path normal = folder->path() / "run-normal.cmd";
  agent::extract_binary_resource(L"BINARIES", 102, normal.wstring());
  const std::string text = velmor_test::read_file(normal);
  EXPECT_NE(text.find("PostScript\\RUN.cmd"), std::string::npos);
  EXPECT_NE(text.find("Cutover-PostScript\\RUNONCE.cmd"), std::string::npos);
  EXPECT_NE(text.find("ipconfig /all"), std::string::npos);
  // An unknown resource gives an empty file.
  velmor_test::write_file(folder->path() / "other", "old");
  agent::extract_binary_resource(L"BINARIES", 999, (folder->path() / "other").wstring());
  EXPECT_EQ(fs::file_size(folder->path() / "other"), 0u);
}

// Reads the pending operations and the RunOnce entry from a second process.
TEST(agent_pending_removal, DISABLED_report) {
  ::setenv("VELMOR_MACHINE_ROOT", std::getenv("AGENT_ROOT"), 1);
  std::ofstream out(std::getenv("AGENT_REPORT"));
  for (const auto& p : platform::files::pending_renames())
    out << tessel::to_utf8(p.source) << "|" << tessel::to_utf8(p.target) << "\n";
  tessel::windows::registry key;
  if (key.open(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce"))
    out << "runonce=" << tessel::to_utf8(static_cast<std::wstring>(key[L"!RemoveConvFolder"])) << "\n";
}

TEST_F(agent_folder_test, the_folder_is_removed_at_the_next_restart_and_logon) {
  velmor_test::write_file(folder->path() / "agent.cfg", "{}");
  velmor_test::write_file(folder->path() / "run-normal.cmd.ran", "x");
  fs::create_directories(folder->path() / "logs");
  velmor_test::write_file(folder->path() / "logs" / "system.evtx", "x");
  {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce"));
  }
  agent::add_remove_folder_runonce();
  // Nothing is deleted now.
  EXPECT_TRUE(fs::exists(folder->path() / "agent.cfg"));

  velmor_test::temp_dir report_dir("report");
  const fs::path report = report_dir / "report.txt";
  const char* root = std::getenv("VELMOR_MACHINE_ROOT");
  ASSERT_EQ(velmor_test::run_own_test("agent_pending_removal.DISABLED_report", report_dir / "out.txt", root,
                                      {{"AGENT_REPORT", report.string()}, {"AGENT_ROOT", root}}),
            0);
  const std::string text = velmor_test::read_file(report);
  const std::string f = folder->path().string();
  EXPECT_NE(text.find(f + "/agent.cfg|\n"), std::string::npos) << text;
  EXPECT_NE(text.find(f + "/run-normal.cmd.ran|\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("system.evtx"), std::string::npos) << text;
  EXPECT_NE(text.find(tessel::to_utf8(tessel::windows::get_module_path()) + "|\n"), std::string::npos) << text;
  // The folder itself comes last.
  EXPECT_NE(text.find(f + "|\nrunonce="), std::string::npos) << text;
  EXPECT_NE(text.find("runonce=cmd.exe /c rd /s /q \"" + f + "\""), std::string::npos) << text;
}

}  // namespace
}  // namespace agent_test
