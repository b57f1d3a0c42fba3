// The generic driver injection on an offline Windows folder: staging for
// the agent, the offline INF planner (2008) and the servicing tool (2012 R2)
// with adapters, the agent folder rebuilt with agent.cfg, the in-box driver
// files restored from the driver store and from cabinets, and the
// servicing tool's own command lines.
#include <gtest/gtest.h>

#include "common/conversion/driver_injection.hpp"
#include "disk_images.hpp"
#include "hive_files.hpp"
#include "injection_fixture.hpp"
#include "platform/disks/device_io.hpp"
#include "platform/disks/disk_records.hpp"
#include "platform/disks/volume_files.hpp"
#include "tessel/common/log_capture.hpp"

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

// Whether the file system of a volume of the disk stand-in is mounted.
bool volume_mounted(const std::wstring& volume) {
  namespace pd = platform::disks;
  std::wstring device = volume;
  if (!device.empty() && device.back() == L'\\') device.pop_back();
  pd::HANDLE h = pd::CreateFileW(device, pd::GENERIC_READ, pd::FILE_SHARE_READ | pd::FILE_SHARE_WRITE, pd::OPEN_EXISTING);
  if (h == pd::INVALID_HANDLE_VALUE || h == nullptr) return false;
  platform::DWORD r = 0;
  const bool mounted = pd::DeviceIoControl(h, pd::FSCTL_IS_VOLUME_MOUNTED, nullptr, 0, nullptr, 0, &r);
  pd::CloseHandle(h);
  return mounted;
}

// After the injection and after staging the agent, the volumes the system
// sits on are flushed, locked and dismounted, so that nothing written stays
// in a cache when the disk is given back; a writer still holding the volume
// makes the lock fail and the dismount is forced.
TEST_F(injection, the_volumes_are_flushed_locked_and_dismounted_after_the_injection_and_the_staging) {
  namespace pd = platform::disks;
  velmor_test::make_mbr_image(root_ / "d.img", 16 << 20, "label: dos\nstart=2048, size=16384, type=7\n");
  velmor_test::format_range(root_ / "d.img", 2048 * 512, 16384 * 512, "mkntfs -q -F -Q -L SYS {}");
  velmor_test::add_image_disk(0, root_ / "d.img");
  std::wstring ntfs;
  for (const auto& v : pd::list_volumes())
    if (v.disk_number == 0 && v.offset == 2048 * 512) ntfs = v.name;
  ASSERT_FALSE(ntfs.empty());
  struct row {
    bool stage;         // stage_agent, else inject_drivers
    bool writer_held;   // a writer of the volume's files in the way
  };
  int n = 0;
  for (const row r : {row{false, false}, row{true, false}, row{false, true}}) {
    SCOPED_TRACE(n++);
    auto s = system("6.3");
    // The system's folder is the volume's mount point.
    const std::wstring point = s.system_volume_path + L"\\";
    ASSERT_TRUE(pd::SetVolumeMountPointW(point, ntfs));
    // Reaching its files mounts it again after the row before.
    platform::DWORD error = 0;
    auto writer = pd::volume_files::open_for_writing(ntfs, error);
    ASSERT_TRUE(writer) << error;
    if (!r.writer_held) writer.reset();
    ASSERT_TRUE(volume_mounted(ntfs));
    auto facts = get_offline_os_info(s.windows_folder());
    velmor_test::log_capture log(4);
    if (r.stage)
      EXPECT_TRUE(stage_agent(s, facts, (root_ / "program").wstring(), {}, "{}"));
    else
      EXPECT_TRUE(inject_drivers(s, facts, L"", (root_ / "program").wstring(), {}, "{}"));
    EXPECT_FALSE(facts.hive_editor);
    EXPECT_FALSE(volume_mounted(ntfs)) << "the volume was left mounted";
    EXPECT_EQ(log.count(L"Volume(" + s.system_volume_path + L") filesystem dismounted."), 1u);
    EXPECT_EQ(log.count(L"Lock volume(" + s.system_volume_path + L") failed."), r.writer_held ? 1u : 0u);
    EXPECT_EQ(file_text(windows() / "agent" / "agent.exe"), "MZ agent x64");
    writer.reset();
    ASSERT_TRUE(pd::DeleteVolumeMountPointW(point));
  }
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

// In Windows PE an x86 image takes the offline INF planner whatever its
// version; elsewhere, or for an x64 image, 2012 R2 takes the servicing tool.
TEST_F(injection, in_windows_pe_an_x86_image_takes_the_planner_at_any_version) {
  // Beside the storage package, one of another class for the same device:
  // the planner takes only storage classes for the adapters.
  for (const char* arch : {"x86", "amd64"}) {
    write_driver_package(root_ / arch / "blk", "blk.inf", "blk", "PCI\\VEN_1AF4&DEV_1001&SUBSYS_00021AF4&REV_00", arch);
    write_driver_package(root_ / arch / "net", "net.inf", "netx", "PCI\\VEN_1AF4&DEV_1001&SUBSYS_00021AF4&REV_00", arch,
                         "Net", "{4D36E972-E325-11CE-BFC1-08002BE10318}");
  }
  struct row {
    bool winpe;
    platform::WORD machine;
    bool planner;
  };
  for (const row r : {row{true, 0x14C, true}, row{true, 0x8664, false}, row{false, 0x14C, false}}) {
    SCOPED_TRACE(std::to_string(r.winpe) + " " + std::to_string(r.machine));
    tessel::windows::set_winpe_key_probe([w = r.winpe] { return w ? 0L : 2L; });
    std::error_code ec;
    fs::remove(root_ / "machine" / "logs" / "dism.args", ec);
    auto s = system("6.3", r.machine);
    auto facts = get_offline_os_info(s.windows_folder());
    const fs::path drivers = root_ / (r.machine == 0x14C ? "x86" : "amd64");
    EXPECT_TRUE(inject_drivers(s, facts, drivers.wstring(), (root_ / "program").wstring(), virtio_adapter, ""));
    const auto hive = windows() / "System32" / "config" / "SYSTEM";
    EXPECT_EQ(velmor_test::hivexget(hive, "\\ControlSet001\\Services\\blk", "Start"), "0");
    if (r.planner) {
      EXPECT_EQ(velmor_test::hivexget(hive, "\\ControlSet001\\Services\\netx", "Start"), "");
    }
    EXPECT_EQ(dism_runs().empty(), r.planner);
    EXPECT_EQ(fs::exists(windows() / "inf" / "oem1.inf"), !r.planner) << "the servicing tool's store";
  }
  tessel::windows::set_winpe_key_probe([] { return 2L; });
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

// A servicing run killed part way leaves a package's registry in the image
// and then its files in the store before it publishes its INF: the next run
// installs the package whole again under the same name, never a second one.
TEST_F(injection, a_package_a_killed_servicing_run_left_unpublished_is_installed_again_under_its_name) {
  struct left {
    const char* what;
    bool store_kept;
  };
  for (const left l : {left{"stored, INF not published", true}, left{"registry only", false}}) {
    SCOPED_TRACE(l.what);
    auto s = system("6.3");
    write_driver_package(root_ / "pkg" / "blk", "blk.inf", "blk", "PCI\\VEN_1AF4&DEV_1001");
    const auto pkg = (root_ / "pkg" / "blk").wstring();
    ASSERT_TRUE(dism_add_driver(s.system_volume_path, pkg));
    const auto hive = windows() / "System32" / "config" / "SYSTEM";
    const std::string one_run = velmor_test::export_hive(hive);
    ASSERT_NE(one_run.find("\\Services\\blk]"), std::string::npos) << one_run;
    const auto store = windows() / "System32" / "DriverStore" / "FileRepository";
    ASSERT_EQ(std::distance(fs::directory_iterator(store), fs::directory_iterator()), 1);
    const fs::path entry = fs::directory_iterator(store)->path();
    const auto stored = std::distance(fs::directory_iterator(entry), fs::directory_iterator());
    fs::remove(windows() / "inf" / "oem1.inf");
    if (!l.store_kept) fs::remove_all(entry);
    ASSERT_TRUE(dism_add_driver(s.system_volume_path, pkg));
    EXPECT_TRUE(fs::exists(windows() / "inf" / "oem1.inf"));
    EXPECT_FALSE(fs::exists(windows() / "inf" / "oem2.inf"));
    ASSERT_TRUE(fs::is_directory(entry));
    EXPECT_EQ(std::distance(fs::directory_iterator(entry), fs::directory_iterator()), stored);
    EXPECT_TRUE(velmor_test::export_hive(hive) == one_run) << "the image's SYSTEM differs from one run's";
    fs::remove_all(root_ / "pkg");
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
