// The platform injections on offline Windows folders: the paravirtual
// storage drivers in offline mode, through the servicing tool, already in
// place, removed and added again, the Aliyun variant and a missing package;
// the Xen, AWS, Hyper-V, VMware and QEMU preparations on the versions their
// rules single out, read back with reglookup.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <thread>

#include "common/conversion/platform_injection.hpp"
#include "injection_fixture.hpp"
#include "tessel/windows/mutex.hpp"

using namespace convert;
using namespace conversion_test;

namespace {

const std::string cfg = "{\"1\":{\"str\":\"1400\"},\"2\":{\"lst\":[\"rec\",0]}}";
const std::string viostor_override =
    "[\\ControlSet001\\Services\\viostor\\StartOverride]\n\"0\"=dword:00000003\n\n";

class platforms : public injection {
 protected:
  void SetUp() override {
    injection::SetUp();
    write_driver_tree(root_ / "drivers");
  }
  std::wstring drivers() const { return (root_ / "drivers").wstring(); }
  std::wstring agent_source() const { return (root_ / "program").wstring(); }
  std::set<std::string> agent_entries() {
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(windows() / "agent")) names.insert(e.path().filename().string());
    return names;
  }
  std::string listing() {
    std::string out;
    EXPECT_EQ(velmor_test::sh("reglookup " + velmor_test::quoted(windows() / "System32" / "config" / "SYSTEM"), &out),
              0);
    return out;
  }
  std::size_t oem_count() {
    std::size_t n = 0;
    if (fs::exists(windows() / "inf"))
      for (auto& e : fs::directory_iterator(windows() / "inf")) n += e.path().filename().string().rfind("oem", 0) == 0;
    return n;
  }
};

TEST_F(platforms, virtio_drivers_offline_through_the_servicing_tool_and_again) {
  const std::set<std::string> all{"Balloon", "NetKVM", "qemupciserial", "vioserial", "viostor",
                                  "vioscsi", "viorng", "vioinput",      "agent.exe", "agent.cfg"};
  // Offline mode (servicing switched off): both storage drivers planned
  // into the hive, everything staged for the agent.
  auto s = system("6.3", 0x8664, "ServerNT", viostor_override);
  auto facts = get_offline_os_info(s.windows_folder());
  EXPECT_TRUE(inject_virtio_drivers(s, facts, drivers(), agent_source(), cfg, false, true, false));
  EXPECT_FALSE(facts.hive_editor);
  EXPECT_EQ(agent_entries(), all);
  std::string reg = listing();
  EXPECT_NE(reg.find("/ControlSet001/Services/viostor/Start,DWORD,0x00000000,"), std::string::npos) << reg;
  EXPECT_NE(reg.find("/ControlSet001/Services/vioscsi/Start,DWORD,0x00000000,"), std::string::npos) << reg;
  EXPECT_EQ(reg.find("viostor/StartOverride"), std::string::npos);
  EXPECT_EQ(file_text(windows() / "System32" / "drivers" / "viostor.sys"), "MZ driver viostor");
  EXPECT_TRUE(dism_runs().empty());

  // The servicing tool (the image is older than this machine): the storage
  // and other drivers go to it, vioinput and the agent to the agent folder.
  auto d = system("6.3", 0x8664, "ServerNT", viostor_override);
  auto dfacts = get_offline_os_info(d.windows_folder());
  EXPECT_TRUE(inject_virtio_drivers(d, dfacts, drivers(), agent_source(), cfg, false, false, false));
  EXPECT_EQ(agent_entries(), (std::set<std::string>{"vioinput", "agent.exe", "agent.cfg"}));
  EXPECT_EQ(oem_count(), 7u);
  auto runs = dism_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NE(runs[0].find("\t/Add-Driver\t/Driver:" + (root_ / "drivers").string() + "/tmp"), std::string::npos)
      << runs[0];
  // The temporary folder under the drivers folder is gone.
  for (auto& e : fs::directory_iterator(root_ / "drivers"))
    EXPECT_NE(e.path().filename().string().rfind("tmp", 0), 0u) << e.path();
  reg = listing();
  EXPECT_NE(reg.find("/ControlSet001/Services/viostor/Start,DWORD,0x00000000,"), std::string::npos) << reg;
  EXPECT_NE(reg.find("/ControlSet001/Services/viostor/ImagePath,"), std::string::npos) << reg;

  // Both storage drivers now installed and present: staged, no tool run.
  auto again = get_offline_os_info(d.windows_folder());
  EXPECT_TRUE(inject_virtio_drivers(d, again, drivers(), agent_source(), cfg, false, false, false));
  EXPECT_EQ(agent_entries(), all);
  EXPECT_EQ(dism_runs().size(), 1u);

  // Removed first: the matching oemN.inf of each storage driver goes and
  // both come back from a temporary folder.
  auto third = get_offline_os_info(d.windows_folder());
  EXPECT_TRUE(inject_virtio_drivers(d, third, drivers(), agent_source(), "", true, false, false));
  runs = dism_runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_NE(runs[1].find("/Remove-Driver\t/Driver:oem"), std::string::npos) << runs[1];
  EXPECT_EQ(std::count(runs[1].begin(), runs[1].end(), '\t'), 3) << runs[1];  // two names
  EXPECT_NE(runs[2].find("/Add-Driver"), std::string::npos);
  EXPECT_EQ(oem_count(), 7u);
  EXPECT_FALSE(fs::exists(windows() / "agent" / "agent.cfg"));
}

TEST_F(platforms, virtio_variants_and_a_missing_package) {
  // Aliyun takes viostor_aliyun when it is there; the folder keeps its name.
  fs::rename(root_ / "drivers" / "virtio-win" / "viostor", root_ / "drivers" / "virtio-win" / "viostor_aliyun");
  std::ofstream(root_ / "drivers" / "virtio-win" / "viostor_aliyun" / "2k12r2" / "AMD64" / "aliyun.txt") << "a";
  auto s = system("6.3");
  auto facts = get_offline_os_info(s.windows_folder());
  EXPECT_TRUE(inject_virtio_drivers(s, facts, drivers(), agent_source(), cfg, false, true, true));
  EXPECT_TRUE(fs::exists(windows() / "agent" / "viostor" / "aliyun.txt"));
  EXPECT_TRUE(fs::exists(windows() / "agent" / "vioscsi" / "vioscsi.INF"));

  // XP x86: the tool's route; no viorng, no vioinput.
  fs::rename(root_ / "drivers" / "virtio-win" / "viostor_aliyun", root_ / "drivers" / "virtio-win" / "viostor");
  auto xp = system("5.1", 0x14C, "WinNT");
  auto xfacts = get_offline_os_info(xp.windows_folder());
  EXPECT_TRUE(inject_virtio_drivers(xp, xfacts, drivers(), agent_source(), cfg, false, false, false));
  EXPECT_EQ(agent_entries(), (std::set<std::string>{"agent.exe", "agent.cfg"}));
  EXPECT_EQ(file_text(windows() / "agent" / "agent.exe"), "MZ agent w2k3_x86");
  EXPECT_EQ(oem_count(), 6u);  // Balloon, NetKVM, qemupciserial, vioserial, viostor, vioscsi

  // No virtio-win: false, with the start lines already applied.
  auto q = system("6.3", 0x8664, "ServerNT", viostor_override);
  auto qfacts = get_offline_os_info(q.windows_folder());
  EXPECT_FALSE(inject_qemu_drivers(q, qfacts, (root_ / "empty").wstring(), agent_source(), cfg, false, false));
  qfacts.hive_editor.reset();
  std::string reg = listing();
  EXPECT_EQ(reg.find("viostor/StartOverride"), std::string::npos);
  EXPECT_NE(reg.find("/ControlSet001/Services/atapi/Start,DWORD,0x00000000,"), std::string::npos);
}

// The temporary driver folders beside a run's own: one left by a run that
// was killed while it used it goes, one a running conversion holds (by the
// mutex named after the folder's path, as each run holds its own) stays,
// and so does a folder of another name.
TEST_F(platforms, a_run_removes_the_driver_folders_of_killed_runs_and_keeps_those_of_running_ones) {
  const fs::path killed = root_ / "drivers" / "tmp1A2B.tmp", running = root_ / "drivers" / "tmp3C4D.tmp",
                 other = root_ / "drivers" / "tmpnotes";
  for (const auto& f : {killed, running, other}) {
    fs::create_directories(f);
    std::ofstream(f / "viostor.inf") << "x";
  }
  std::uint64_t fnv = 1469598103934665603ull;
  for (wchar_t c : running.wstring()) fnv = (fnv ^ static_cast<std::uint64_t>(c)) * 1099511628211ull;
  wchar_t name[48];
  std::swprintf(name, 48, L"driver_folder_%016llx", static_cast<unsigned long long>(fnv));
  std::promise<bool> taken;
  std::promise<void> done;
  std::thread holder([&] {
    tessel::windows::mutex held(name);
    taken.set_value(held.try_lock());
    done.get_future().wait();
    held.unlock();
  });
  const bool holds = taken.get_future().get();
  auto d = system("6.3", 0x8664, "ServerNT", viostor_override);
  auto facts = get_offline_os_info(d.windows_folder());
  EXPECT_TRUE(inject_virtio_drivers(d, facts, drivers(), agent_source(), cfg, false, false, false));
  done.set_value();
  holder.join();
  ASSERT_TRUE(holds);
  EXPECT_EQ(dism_runs().size(), 1u);
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(running / "viostor.inf"));
  EXPECT_TRUE(fs::exists(other / "viostor.inf"));
}

TEST_F(platforms, xen_aws_hyperv_vmware_and_qemu_by_version) {
  const std::string services =
      "[\\ControlSet001\\Services\\QL2300]\n\"Start\"=dword:00000000\n\n"
      "[\\ControlSet001\\Services\\LSI_SAS\\StartOverride]\n\"0\"=dword:00000003\n\n";
  struct row {
    const char* name;
    const char* version;
    platform::WORD machine;
    const char* product;
    std::function<bool(located_system&, offline_os_info&)> inject;
    std::set<std::string> agent;                 // entries of the agent folder
    std::vector<std::string> present, absent;    // reglookup lines
    std::vector<std::string> restored;           // files of system32\drivers
  };
  auto xen = [&](located_system& s, offline_os_info& f) { return inject_xen_drivers(s, f, drivers(), agent_source(), cfg); };
  auto aws = [&](located_system& s, offline_os_info& f) { return inject_aws_drivers(s, f, drivers(), agent_source(), cfg); };
  auto hyperv = [&](located_system& s, offline_os_info& f) {
    return inject_hyperv_drivers(s, f, drivers(), agent_source(), cfg);
  };
  auto vmware = [&](located_system& s, offline_os_info& f) {
    return inject_vmware_drivers(s, f, drivers(), agent_source(), {}, cfg);
  };
  const std::string ide = "/ControlSet001/Enum/PCIIDE/IDEChannel/4&80d05ed&0&0/";
  const std::string critical = "/ControlSet001/Control/CriticalDeviceDatabase/pci#ven_8086&dev_7010/ClassGUID,SZ,"
                               "{4D36E96A-E325-11CE-BFC1-08002BE10318},";
  const std::string utc = "/ControlSet001/Control/TimeZoneInformation/RealTimeIsUniversal,DWORD,0x00000001,";
  const std::vector<std::string> ide_lines{
      ide + "HardwareID,MULTI_SZ,Intel-PIIX3|Internal_IDE_Channel,",
      ide + "CompatibleIDs,MULTI_SZ,*PNP0600,",
      ide + "Driver,SZ,{4d36e96a-e325-11ce-bfc1-08002be10318}\\0001,",
      "/ControlSet001/Enum/PCIIDE/IDEChannel/4&80d05ed&0&1/Driver,SZ,{4d36e96a-e325-11ce-bfc1-08002be10318}\\0002,",
      "/ControlSet001/Services/pciide/Start,DWORD,0x00000004,",
      "/ControlSet001/Services/MountMgr/NoAutoMount,DWORD,0x00000000,"};
  auto plus = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const row rows[] = {
      {"xen 2003 x86", "5.2", 0x14C, "ServerNT", xen, {"agent.exe", "agent.cfg", "Xen_x86.txt", "Xen_batch.txt"},
       plus(ide_lines, {utc, critical}), {}, {"atapi.sys"}},
      {"aws 2003 x86", "5.2", 0x14C, "ServerNT", aws, {"agent.exe", "agent.cfg", "AWS_x86.txt", "AWS_batch.txt"},
       plus(ide_lines, {utc, critical}), {}, {"atapi.sys"}},
      {"aws 2012r2 x64", "6.3", 0x8664, "ServerNT", aws, {"agent.exe", "agent.cfg", "AWS_aws_pv_drivers.txt"},
       plus(ide_lines, {utc}), {"pci#ven_8086&dev_7010"}, {}},
      {"aws 7 x86", "6.1", 0x14C, "WinNT", aws, {"agent.exe", "agent.cfg", "AWS_x86.txt", "AWS_batch.txt"},
       {utc}, {"pci#ven_8086&dev_7010"}, {}},
      {"aws xp x64", "5.2", 0x8664, "WinNT", aws, {"agent.exe", "agent.cfg", "AWS_aws_pv_drivers.txt"}, {utc},
       {"pci#ven_8086&dev_7010"}, {"atapi.sys"}},
      {"hyperv 2003 x86", "5.2", 0x14C, "ServerNT", hyperv, {"agent.exe", "agent.cfg", "hvstor.inf", "hvstor.sys"},
       ide_lines, {utc},
       {"atapi.sys", "hidusb.sys"}},
      {"vmware xp x64", "5.2", 0x8664, "WinNT", vmware, {"agent.exe", "agent.cfg", "VMWare_amd64.txt"},
       {"/ControlSet001/Services/QL2300/Start,DWORD,0x00000004,", "LSI_SAS/StartOverride"}, {"symmpi", "LSI_SCSI"}, {}},
      {"vmware 2003 x86", "5.2", 0x14C, "ServerNT", vmware, {"agent.exe", "agent.cfg", "VMWare_x86.txt"},
       {"/ControlSet001/Services/symmpi/ImagePath,EXPAND_SZ,system32\\DRIVERS\\symmpi.sys,",
        "/ControlSet001/Services/symmpi/Parameters/PnpInterface/5,DWORD,0x00000001,",
        "/ControlSet001/Control/CriticalDeviceDatabase/pci#ven_1000&dev_0030/Service,SZ,symmpi,"},
       {}, {}},
      {"vmware 10 x64", "10.0", 0x8664, "ServerNT", vmware, {"agent.exe", "agent.cfg", "VMWare_amd64.txt"},
       // LSI_SAS exists (its StartOverride goes), LSI_SCSI does not (not made).
       {"/ControlSet001/Services/QL2300/Start,DWORD,0x00000004,", "/ControlSet001/Services/LSI_SAS/Start,DWORD,0x00000000,"},
       {"LSI_SAS/StartOverride", "Services/LSI_SCSI"}, {}},
  };
  for (const auto& r : rows) {
    auto cached = root_ / "drivers" / "cache";
    auto s = system(r.version, r.machine, r.product, services);
    // The 2003 and XP images keep their IDE drivers in a cabinet.
    fs::path cab = windows() / "Driver Cache" / (r.machine == 0x8664 ? "amd64" : "i386");
    fs::create_directories(cab);
    fs::create_directories(cached);
    for (const char* f : {"atapi.sys", "Intelide.sys", "Pciide.sys", "Pciidex.sys", "hidclass.sys", "hidparse.sys",
                          "hidusb.sys", "symmpi.sys"})
      std::ofstream(cached / f) << "cab " << f;
    velmor_test::sh("cd " + velmor_test::quoted(cached) + " && gcab -c " + velmor_test::quoted(cab / "driver.cab") +
                    " *.sys");
    fs::remove_all(cached);
    auto facts = get_offline_os_info(s.windows_folder());
    EXPECT_TRUE(r.inject(s, facts)) << r.name;
    EXPECT_FALSE(facts.hive_editor) << r.name;
    EXPECT_EQ(agent_entries(), r.agent) << r.name;
    EXPECT_EQ(file_text(windows() / "agent" / "agent.cfg"), cfg) << r.name;
    std::string reg = listing();
    for (const auto& line : r.present) EXPECT_NE(reg.find(line), std::string::npos) << r.name << ": " << line;
    for (const auto& line : r.absent) EXPECT_EQ(reg.find(line), std::string::npos) << r.name << ": " << line;
    for (const auto& f : r.restored) EXPECT_TRUE(fs::exists(windows() / "System32" / "drivers" / f)) << r.name << f;
  }
  // The platform folder missing: false, nothing changed.
  auto s = system("6.3");
  auto facts = get_offline_os_info(s.windows_folder());
  EXPECT_FALSE(inject_xen_drivers(s, facts, (root_ / "empty").wstring(), agent_source(), cfg));
  EXPECT_FALSE(inject_aws_drivers(s, facts, (root_ / "empty").wstring(), agent_source(), cfg));
  EXPECT_TRUE(facts.hive_editor);
  facts.hive_editor.reset();
  EXPECT_EQ(listing().find("IDEChannel"), std::string::npos);
  // QEMU: the IDE lines, then the paravirtual drivers.
  auto q = system("6.3");
  auto qfacts = get_offline_os_info(q.windows_folder());
  EXPECT_TRUE(inject_qemu_drivers(q, qfacts, drivers(), agent_source(), cfg, false, true));
  std::string reg = listing();
  EXPECT_NE(reg.find(ide_lines[0]), std::string::npos);
  EXPECT_NE(reg.find("/ControlSet001/Services/viostor/Start,DWORD,0x00000000,"), std::string::npos);
}

}  // namespace
