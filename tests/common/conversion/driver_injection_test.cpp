// The generic driver injection on an offline Windows folder: staging for
// the agent, the offline INF planner (2008) and the servicing tool (2012 R2)
// with adapters, the agent folder rebuilt with agent.cfg, the in-box driver
// files restored from the driver store and from cabinets, and the
// servicing tool's own command lines.
#include <gtest/gtest.h>

#include "common/conversion/driver_injection.hpp"
#include "injection_fixture.hpp"

using namespace convert;
using namespace conversion_test;

namespace {

const std::vector<scsi_adapter> virtio_adapter{
    {L"Virtio block", {L"PCI\\VEN_1AF4&DEV_1001&SUBSYS_00021AF4&REV_00"}, {L"PCI\\VEN_1AF4&DEV_1001"}}};

TEST_F(injection, drivers_without_adapters_are_staged_and_the_agent_folder_is_rebuilt) {
  auto s = system("6.3");
  auto facts = get_offline_os_info(s.windows_folder());
  write_driver_package(root_ / "drivers" / "pkg", "blk.inf", "blk", "PCI\\VEN_1AF4&DEV_1001&SUBSYS_00021AF4&REV_00");
  // An old agent folder with a read-only file and an old agent.cfg.
  fs::create_directories(windows() / "agent" / "old");
  std::ofstream(windows() / "agent" / "agent.cfg") << "old";
  std::ofstream(windows() / "agent" / "old" / "stale.txt") << "stale";
  fs::permissions(windows() / "agent" / "old" / "stale.txt", fs::perms::owner_read);
  const std::string cfg = "{\"1\":{\"str\":\"1400\"},\"2\":{\"lst\":[\"rec\",0]}}";
  EXPECT_TRUE(inject_drivers(s, facts, (root_ / "drivers").wstring(), (root_ / "program").wstring(), {}, cfg));
  EXPECT_FALSE(facts.hive_editor);
  EXPECT_EQ(file_text(windows() / "agent" / "pkg" / "blk.sys"), "MZ driver blk");
  EXPECT_EQ(file_text(windows() / "agent" / "agent.exe"), "MZ agent x64");
  EXPECT_EQ(file_text(windows() / "agent" / "agent.cfg"), cfg);
  EXPECT_FALSE(fs::exists(windows() / "agent" / "old"));
  EXPECT_TRUE(dism_runs().empty());
  // Nothing went into the hive.
  EXPECT_EQ(velmor_test::hivexget(windows() / "System32" / "config" / "SYSTEM", "\\ControlSet001\\Services\\blk",
                                  "Start"),
            "");

  // No drivers folder: the agent alone; an empty settings text leaves no agent.cfg.
  auto again = get_offline_os_info(s.windows_folder());
  EXPECT_TRUE(inject_drivers(s, again, L"", (root_ / "program").wstring(), virtio_adapter, ""));
  EXPECT_FALSE(fs::exists(windows() / "agent" / "agent.cfg"));
  EXPECT_FALSE(fs::exists(windows() / "agent" / "pkg"));
  // A 2003 image takes the older agent.
  auto old = system("5.2", 0x14C);
  auto old_facts = get_offline_os_info(old.windows_folder());
  EXPECT_TRUE(inject_drivers(old, old_facts, L"", (root_ / "program").wstring(), {}, cfg));
  EXPECT_EQ(file_text(windows() / "agent" / "agent.exe"), "MZ agent w2k3_x86");
  // Agent files missing: false, the editors still released.
  auto gone = get_offline_os_info(old.windows_folder());
  EXPECT_FALSE(inject_drivers(old, gone, L"", (root_ / "none").wstring(), {}, cfg));
  EXPECT_FALSE(gone.hive_editor);
}

TEST_F(injection, adapters_go_through_the_planner_or_the_servicing_tool_by_version) {
  write_driver_package(root_ / "drivers" / "blk", "blk.inf", "blk", "PCI\\VEN_1AF4&DEV_1001&SUBSYS_00021AF4&REV_00");
  write_driver_package(root_ / "drivers" / "net", "net.inf", "netx", "PCI\\VEN_1AF4&DEV_1000", "amd64", "Net",
                       "{4D36E972-E325-11CE-BFC1-08002BE10318}");
  // 2008: the planner; only the SCSI adapter class is planned.
  auto s = system("6.0");
  {
    auto facts = get_offline_os_info(s.windows_folder());
    EXPECT_TRUE(inject_drivers(s, facts, (root_ / "drivers").wstring(), (root_ / "program").wstring(),
                               virtio_adapter, ""));
  }
  const auto hive = windows() / "System32" / "config" / "SYSTEM";
  EXPECT_EQ(velmor_test::hivexget(hive, "\\ControlSet001\\Services\\blk", "Start"), "0");
  EXPECT_EQ(velmor_test::hivexget(hive, "\\ControlSet001\\Services\\netx", "Start"), "");
  EXPECT_EQ(file_text(windows() / "System32" / "drivers" / "blk.sys"), "MZ driver blk");
  EXPECT_EQ(file_text(windows() / "agent" / "blk" / "blk.inf").empty(), false);
  EXPECT_TRUE(dism_runs().empty());

  // 2012 R2: the servicing tool adds every package of the folder.
  auto r2 = system("6.3");
  {
    auto facts = get_offline_os_info(r2.windows_folder());
    EXPECT_TRUE(inject_drivers(r2, facts, (root_ / "drivers").wstring(), (root_ / "program").wstring(),
                               virtio_adapter, ""));
  }
  const auto hive2 = windows() / "System32" / "config" / "SYSTEM";
  EXPECT_EQ(velmor_test::hivexget(hive2, "\\ControlSet001\\Services\\blk", "Start"), "0");
  EXPECT_EQ(velmor_test::hivexget(hive2, "\\ControlSet001\\Services\\netx", "Start"), "0");
  EXPECT_TRUE(fs::exists(windows() / "inf" / "oem1.inf"));
  EXPECT_TRUE(fs::exists(windows() / "inf" / "oem2.inf"));
  EXPECT_FALSE(fs::exists(windows() / "agent" / "blk"));
  EXPECT_EQ(file_text(windows() / "agent" / "agent.exe"), "MZ agent x64");
  int stored = 0;
  for (auto& e : fs::directory_iterator(windows() / "System32" / "DriverStore" / "FileRepository"))
    stored += fs::exists(e.path() / "blk.sys") || fs::exists(e.path() / "netx.sys");
  EXPECT_EQ(stored, 2);
  auto runs = dism_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], "/Image:" + volume_.string() + "\t/Add-Driver\t/Driver:" + (root_ / "drivers").string() +
                         "\t/Recurse\t/ForceUnsigned");

  // One unreadable package makes the planner route fail before staging.
  auto bad = system("6.0");
  fs::create_directories(root_ / "drivers" / "broken");
  std::ofstream(root_ / "drivers" / "broken" / "broken.inf") << "no sections at all\n";
  auto facts = get_offline_os_info(bad.windows_folder());
  EXPECT_FALSE(inject_drivers(bad, facts, (root_ / "drivers").wstring(), (root_ / "program").wstring(),
                              virtio_adapter, "x"));
  EXPECT_FALSE(fs::exists(windows() / "agent"));
}

TEST_F(injection, the_servicing_tool_answers_its_two_forms_only) {
  auto s = system("6.3");
  write_driver_package(root_ / "with blanks" / "blk", "blk.inf", "blk", "PCI\\VEN_1AF4&DEV_1001");
  const auto pkg = (root_ / "with blanks" / "blk").wstring();
  EXPECT_TRUE(dism_add_driver(s.system_volume_path, pkg));
  EXPECT_TRUE(dism_add_driver(s.system_volume_path, pkg));  // already in the store: keeps oem1.inf
  EXPECT_TRUE(fs::exists(windows() / "inf" / "oem1.inf"));
  EXPECT_FALSE(fs::exists(windows() / "inf" / "oem2.inf"));
  const auto hive = windows() / "System32" / "config" / "SYSTEM";
  EXPECT_EQ(velmor_test::hivexget(hive, "\\ControlSet001\\Services\\blk", "ImagePath"),
            "\\SystemRoot\\System32\\Drivers\\blk.sys");
  // The blanks stayed inside one argument.
  auto runs = dism_runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(runs[0].find("\t/Driver:" + (root_ / "with blanks" / "blk").string() + "\t/Recurse\t"),
            std::string::npos)
      << runs[0];
  EXPECT_FALSE(dism_remove_drivers(s.system_volume_path, {}));
  EXPECT_FALSE(dism_remove_drivers(s.system_volume_path, {root_.path().wstring()}));
  EXPECT_EQ(dism_runs().size(), 2u);  // neither ran
  EXPECT_TRUE(dism_remove_drivers(s.system_volume_path, {L"oem1.inf"}));
  EXPECT_FALSE(fs::exists(windows() / "inf" / "oem1.inf"));
  EXPECT_EQ(velmor_test::hivexget(hive, "\\ControlSet001\\Services\\blk", "Start"), "");
  EXPECT_TRUE(fs::is_empty(windows() / "System32" / "DriverStore" / "FileRepository"));
  EXPECT_FALSE(dism_remove_drivers(s.system_volume_path, {L"oem1.inf"}));  // gone
  // Other forms exit 87.
  std::wstring out;
  for (const std::wstring& line :
       {std::wstring(L"/Online /Add-Driver /Driver:x /ForceUnsigned"),
        L"/Image:" + s.system_volume_path + L" /Add-Driver /Driver:" + pkg,
        L"/Image:" + s.system_volume_path + L" /Get-Drivers",
        L"/Image:" + s.system_volume_path + L" /Add-Driver /Driver:" + pkg + L" /ForceUnsigned /Extra"}) {
    const std::wstring command = (platform::system_folder() / "dism").wstring() + L" " + line;
    EXPECT_FALSE(run_command(command, out));
    EXPECT_EQ(platform::GetLastError(), 87u) << platform::wide_to_utf8(line);
  }
}

TEST_F(injection, in_box_files_come_back_from_the_store_or_the_cabinets) {
  auto s = system("6.3");
  fs::create_directories(windows() / "System32" / "DriverStore" / "FileRepository" / "mshdc.inf_amd64_1");
  std::ofstream(windows() / "System32" / "DriverStore" / "FileRepository" / "mshdc.inf_amd64_1" / "atapi.sys")
      << "store atapi";
  auto facts = get_offline_os_info(s.windows_folder());
  EXPECT_TRUE(restore_driver_file(s, facts, L"atapi.sys"));
  EXPECT_EQ(file_text(windows() / "System32" / "drivers" / "atapi.sys"), "store atapi");
  EXPECT_FALSE(restore_driver_file(s, facts, L"pciide.sys"));
  facts.hive_editor.reset();

  // 2003 x86: driver.cab before sp1.cab..., the first that yields the file.
  auto old = system("5.2", 0x14C);
  fs::path cache = windows() / "Driver Cache" / "i386";
  fs::create_directories(cache);
  std::ofstream(root_ / "intelide.sys") << "cab intelide";
  std::ofstream(root_ / "pciide.sys") << "sp2 pciide";
  std::ofstream(root_ / "pciidex.sys") << "driver pciidex";
  std::string out;
  ASSERT_EQ(velmor_test::sh("cd " + velmor_test::quoted(root_.path()) + " && gcab -c " +
                                velmor_test::quoted(cache / "driver.cab") + " intelide.sys pciidex.sys && gcab -c " +
                                velmor_test::quoted(cache / "sp2.cab") + " pciide.sys",
                            &out),
            0)
      << out;
  auto old_facts = get_offline_os_info(old.windows_folder());
  for (const char* name : {"intelide.sys", "pciide.sys", "pciidex.sys"}) {
    EXPECT_TRUE(restore_driver_file(old, old_facts, platform::utf8_to_wide(name))) << name;
    // Byte-equal to what cabextract gives.
    fs::path check = root_ / ("x_" + std::string(name));
    fs::create_directories(check);
    velmor_test::sh("cabextract -q -d " + velmor_test::quoted(check) + " " + velmor_test::quoted(cache / "driver.cab") +
                    " " + velmor_test::quoted(cache / "sp2.cab"));
    EXPECT_EQ(file_text(windows() / "System32" / "drivers" / name), file_text(check / name)) << name;
  }
  EXPECT_FALSE(restore_driver_file(old, old_facts, L"atapi.sys"));
}

}  // namespace
