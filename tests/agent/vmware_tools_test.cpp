// VMware Tools from the tools disc of a VMware machine: the installer of
// the architecture run with the command line of the disc's version, its
// 3010 passed on, and the disc ejected so that the next start finds none.
#include "agent/vmware_tools.hpp"

#include <set>

#include "agent_fixture.hpp"
#include "tools_disc.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/pe/pe_image.hpp"
#include "platform/pe/version_resource.hpp"
#include "platform/scm/service_manager.hpp"
#include "platform/utf.hpp"
#include "tessel/windows/environment.hpp"

namespace agent_test {
namespace {

namespace disks = platform::disks;

TEST_F(agent_folder_test, the_tools_disc_installs_once_and_is_ejected) {
  if (std::system("command -v mkfs.fat >/dev/null && command -v mcopy >/dev/null") != 0)
    GTEST_SKIP() << "mkfs.fat or mtools missing";
  velmor_test::temp_dir dir("disc");
  const fs::path runs = dir / "runs.txt";
  const std::string img = (dir / "tools.img").string();
  // A tools disc whose Setup.exe carries that product version.
  auto burn = [&](unsigned major) {
    platform::version_resource version;
    version.fixed.dwProductVersionMS = (major << 16) | 1;
    auto block = platform::build_version_block(version);
    auto pe = platform::build_pe_image(0x8664, 16, block);
    velmor_test::write_file(dir / "Setup.exe", std::string(pe.begin(), pe.end()));
    velmor_test::write_file(dir / "Setup64.exe",
                            "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\" >> '" + runs.string() + "'; done\nexit 42\n");
    std::error_code ec;
    fs::remove(img, ec);
    return std::system(("truncate -s 4M '" + img + "' && mkfs.fat -F 12 '" + img +
                        "' >/dev/null && export MTOOLS_SKIP_CHECK=1 && mmd -i '" + img +
                        "' '::/Program Files' '::/Program Files/VMware' '::/Program Files/VMware/VMware Tools' && mcopy -i '" +
                        img + "' '" + (dir / "Setup.exe").string() + "' '" + (dir / "Setup64.exe").string() + "' ::/")
                           .c_str());
  };
  ASSERT_EQ(burn(12), 0);
  disks::disk_entry cd;
  cd.number = 7;
  cd.cdrom = true;
  cd.removable = true;
  cd.backing = img;
  ASSERT_TRUE(disks::save_disk(cd));
  std::wstring name;
  for (const auto& v : disks::list_volumes())
    if (v.cdrom && v.disk_number == 7) name = v.name;
  ASSERT_FALSE(name.empty());
  ASSERT_TRUE(disks::add_mount_point(L"Q:\\", name));
  add_installer_service();
  auto profile = platform::load_host_profile();
  profile.manufacturer = L"Contoso";
  ASSERT_TRUE(platform::save_host_profile(profile));
  tessel::windows::operating_system system;
  EXPECT_EQ(agent::install_vmware_tools(system), 0);
  EXPECT_FALSE(fs::exists(runs));

  profile.manufacturer = L"VMware, Inc.";
  ASSERT_TRUE(platform::save_host_profile(profile));
  // The installer copies' folders in the temporary folder (others' too).
  auto copies = [] {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(platform::wide_to_utf8(tessel::windows::get_temp_folder()), ec))
      if (e.path().filename().string().rfind("vmt", 0) == 0) names.insert(e.path().filename().string());
    return names;
  };
  const auto copies_before = copies();
  EXPECT_EQ(agent::install_vmware_tools(system), 42);
  EXPECT_EQ(velmor_test::read_file(runs), "[/S][/v/qn REBOOT=R]");
  EXPECT_NE(log_text().find("VMWare Tools is ready on 'Q:'."), std::string::npos) << log_text();
  EXPECT_NE(log_text().find("Q:\\Setup64.exe /S /v\"/qn REBOOT=R\" - result: (42)"), std::string::npos) << log_text();
  EXPECT_EQ(log_text().find("DeviceIoControl"), std::string::npos) << log_text();
  // The installer's copies are gone from the temporary folder.
  EXPECT_EQ(copies(), copies_before);
  auto entry = disks::find_disk(7);
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->backing.empty());
  // The next start: no disc, nothing installed.
  EXPECT_EQ(agent::install_vmware_tools(system), 0);
  EXPECT_EQ(velmor_test::read_file(runs), "[/S][/v/qn REBOOT=R]");
  // A disc of tools older than version 9 is told to suppress the restart
  // the old way.
  ASSERT_EQ(burn(8), 0);
  cd.backing = img;
  ASSERT_TRUE(disks::save_disk(cd));
  EXPECT_EQ(agent::install_vmware_tools(system), 42);
  EXPECT_EQ(velmor_test::read_file(runs), "[/S][/v/qn REBOOT=R][/S][/v/qn REBOOT=ReallySuppress]");
  // A 32-bit system runs Setup.exe of the disc, never Setup64.exe.
  ASSERT_EQ(burn(12), 0);
  cd.backing = img;
  ASSERT_TRUE(disks::save_disk(cd));
  tessel::windows::operating_system x86 = system;
  x86.system.wProcessorArchitecture = 0;  // PROCESSOR_ARCHITECTURE_INTEL
  agent::install_vmware_tools(x86);
  EXPECT_EQ(velmor_test::read_file(runs), "[/S][/v/qn REBOOT=R][/S][/v/qn REBOOT=ReallySuppress]")
      << "Setup64.exe ran on a 32-bit system";
  EXPECT_NE(log_text().find("Q:\\Setup.exe /S /v\"/qn REBOOT=R\" - result: ("), std::string::npos) << log_text();
  disks::remove_disk(7);
}

// A disc is the tools disc only with all three of its marks: the tools
// folder, Setup64.exe and Setup.exe. A disc that lacks one is left alone,
// whatever the others hold.
TEST_F(agent_folder_test, a_disc_without_one_of_the_tools_marks_is_not_run) {
  if (std::system("command -v mkfs.fat >/dev/null && command -v mcopy >/dev/null") != 0)
    GTEST_SKIP() << "mkfs.fat or mtools missing";
  struct row {
    const char* what;
    bool folder, setup64, setup;
  };
  const row rows[] = {{"no tools folder", false, true, true},
                      {"no Setup64.exe", true, false, true},
                      {"no Setup.exe", true, true, false}};
  add_installer_service();
  auto profile = platform::load_host_profile();
  profile.manufacturer = L"VMware, Inc.";
  ASSERT_TRUE(platform::save_host_profile(profile));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    velmor_test::temp_dir dir("disc");
    const fs::path runs = dir / "runs.txt";
    const std::string img = (dir / "tools.img").string();
    platform::version_resource version;
    version.fixed.dwProductVersionMS = (12u << 16) | 1;
    auto pe = platform::build_pe_image(0x8664, 16, platform::build_version_block(version));
    velmor_test::write_file(dir / "Setup.exe", std::string(pe.begin(), pe.end()));
    // Both installers record that they ran.
    const std::string installer = "#!/bin/sh\necho ran >> '" + runs.string() + "'\nexit 42\n";
    velmor_test::write_file(dir / "Setup64.exe", installer);
    std::string commands = "truncate -s 4M '" + img + "' && mkfs.fat -F 12 '" + img +
                           "' >/dev/null && export MTOOLS_SKIP_CHECK=1";
    if (r.folder)
      commands += " && mmd -i '" + img + "' '::/Program Files' '::/Program Files/VMware' '::/Program Files/VMware/VMware Tools'";
    else
      commands += " && mmd -i '" + img + "' '::/Program Files' '::/Program Files/VMware'";
    if (r.setup) commands += " && mcopy -i '" + img + "' '" + (dir / "Setup.exe").string() + "' ::/";
    if (r.setup64) commands += " && mcopy -i '" + img + "' '" + (dir / "Setup64.exe").string() + "' ::/";
    ASSERT_EQ(std::system(commands.c_str()), 0);
    insert_disc(img, 7, L"Q:\\");
    if (HasFatalFailure()) return;
    tessel::windows::operating_system system;
    EXPECT_EQ(agent::install_vmware_tools(system), 0);
    EXPECT_FALSE(fs::exists(runs)) << velmor_test::read_file(runs);
    EXPECT_EQ(log_text().find("is ready"), std::string::npos) << log_text();
    // The disc stays in its drive.
    auto entry = disks::find_disk(7);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->backing, img);
    disks::remove_disk(7);
  }
}

}  // namespace
}  // namespace agent_test
