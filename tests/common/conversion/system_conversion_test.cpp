// The system conversion end to end on a GPT replica in the disk table (a
// 2012 R2 x64 system with the journal filter but not its driver, a Xen
// filter, pending renames of the agent, a 64-bit value among the
// services), converted for OpenStack with settings made from a job; read
// back from the volumes' bytes by hivexget, hivexregedit, ntfsls, ntfscat,
// mtype, a Python decoder of NewClient and python3-thrift for agent.cfg.
#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <thread>

#include "boot_store_texts.hpp"
#include "common/conversion/context_conversion.hpp"
#include "common/conversion/partition_tables.hpp"
#include "common/conversion/platform_injection.hpp"
#include "common/conversion/offline_os_info.hpp"
#include "common/services/program_start.hpp"
#include "common/conversion/identity.hpp"
#include "common/conversion/system_conversion.hpp"
#include "common/offline_edit/bcd_edit.hpp"
#include "injection_fixture.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/files/file_layer.hpp"
#include "program_process.hpp"
#include "replica_disks.hpp"
#include "tessel/common/fake_time.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/process.hpp"
#include "tessel/windows/registry.hpp"
#include "tessel/windows/storage/local_storage.hpp"

using namespace convert;
using namespace conversion_test;

namespace {

const std::string identity = "7f3c2a10-5b6d-4e8f-9a0b-1c2d3e4f5a6b";

std::string replica_system_text() {
  const std::string classes = "[\\ControlSet001\\Control\\Class\\";
  return server_2012r2().system +
         classes + "{71a27cdd-812a-11d0-bec7-08002be2092f}]\n\"UpperFilters\"=" + multi_sz({"zkjr"}) + "\n\n" +
         "[\\ControlSet001\\Services\\zkjr]\n\"Start\"=dword:00000000\n\n"
         "[\\ControlSet001\\Control\\WMI\\Autologger\\Trace_cbj]\n\"Start\"=dword:00000001\n\n"
         "[\\ControlSet001\\Services\\xenfilt]\n\"Start\"=dword:00000000\n\n" +
         classes + "{4d36e96a-e325-11ce-bfc1-08002be10318}]\n\"UpperFilters\"=" + multi_sz({"XENFILT", "other"}) +
         "\n\n" + classes + "{4d36e97d-e325-11ce-bfc1-08002be10318}]\n\"UpperFilters\"=" + multi_sz({"XENFILT"}) +
         "\n\n[\\ControlSet001\\Services\\x]\n\"q\"=hex(b):01,02,03,04,05,06,07,08\n\n"
         "[\\ControlSet001\\Services\\viostor\\StartOverride]\n\"0\"=dword:00000003\n\n"
         "[\\ControlSet001\\Control\\Session Manager]\n\"PendingFileRenameOperations\"=hex(7):" +
         hex_bytes(utf16("\\??\\C:\\Windows\\agent\\agent.exe") + std::string(2, '\0') + std::string(2, '\0') +
                   utf16("\\??\\C:\\tmp\\c") + std::string(2, '\0') + utf16("\\??\\C:\\WINDOWS\\Agent\\c") +
                   std::string(2, '\0') + utf16("\\??\\C:\\tmp\\a") + std::string(2, '\0') + utf16("\\??\\C:\\tmp\\b") +
                   std::string(4, '\0')) +
         "\n\n";
}

std::string replica_software_text() {
  return server_2012r2().software +
         "[\\Orvane]\n\"Client\"=\"old-client\"\n\"DigitalId\"=\"d\"\n\"Machine\"=\"m\"\n\"MgmtAddr\"=\"x\"\n\n"
         "[\\Microsoft\\Windows\\CurrentVersion\\Reliability]\n\"LastAliveStamp\"=hex:01,02\n\n";
}

std::string run(const std::string& script) {
  std::string out;
  EXPECT_EQ(velmor_test::sh(script, &out), 0) << script << "\n" << out;
  return out;
}

// The GPT replica as disk n with the system's hives and kernel; its ESP
// and Windows volume lettered.
velmor_test::gpt_replica make_replica(const fs::path& root, platform::DWORD n, const std::wstring& esp,
                                      const std::wstring& windows) {
  auto r = velmor_test::make_gpt_replica(root, n, with_parents(replica_system_text()));
  auto software = root / ("SOFTWARE.conv" + std::to_string(n));
  velmor_test::make_hive(software, with_parents(replica_software_text()));
  std::wstring volume;
  for (const auto& v : platform::disks::list_volumes())
    if (v.disk_number == n && v.offset == r.ntfs_offset) volume = v.name;
  velmor_test::put_ntfs_files(volume,
                              {{L"\\Windows\\System32\\config\\SOFTWARE", file_text(software)},
                               {L"\\Windows\\System32\\NTOSKRNL.EXE", kernel_image(0x8664)}},
                              {L"\\Windows\\System32\\drivers"});
  for (const auto& v : platform::disks::list_volumes()) {
    if (v.disk_number != n) continue;
    if (v.partition_number == 1) {
      EXPECT_TRUE(platform::disks::SetVolumeMountPointW(esp, v.name));
    }
    if (v.partition_number == 3) {
      EXPECT_TRUE(platform::disks::SetVolumeMountPointW(windows, v.name));
    }
  }
  return r;
}

// The job's settings: OpenStack, callbacks, an identity, two adapters, a
// post-script package; the drivers below root.
conversion_options job_options(const fs::path& root) {
  tessel::windows::registry key(tessel::windows::native_editor, tessel::windows::registry::create);
  EXPECT_TRUE(key.open(L"Software\\Orvane"));
  key[L"DrvRoot"] = (root / "drivers").wstring();
  cloud::quill::recovery_job_create_detail job;
  job.target = cloud::quill::target_type::OPENSTACK;
  job.mode = cloud::quill::recovery_mode::MIGRATION_RECOVERY;
  job.replica_id = "replica-0001";
  job.associated_id = encode_new_client(identity, job.replica_id);
  job.callbacks = {"a", "b"};
  for (int i = 0; i < 2; ++i) {
    cloud::quill::network_info n;
    n.adapter_name = "eth" + std::to_string(i);
    n.mac = "52:54:00:00:00:0" + std::to_string(i);
    n.is_dhcp_v4 = i == 1;
    n.dnss = {"10.0.0.53"};
    n.gateways = {"10.0.0.1"};
    cloud::quill::ip_address a;
    a.address = "10.0.0." + std::to_string(10 + i);
    a.subnet_mask = "255.255.255.0";
    n.addresses = {a};
    job.networks.network_infos.push_back(n);
  }
  if (!fs::exists(root / "job.post")) {
    fs::create_directories(root / "post");
    std::ofstream(root / "post" / "run.cmd") << "echo done\r\n";
    run("cd " + velmor_test::quoted(root / "post") + " && zip -q " + velmor_test::quoted(root / "job.post") +
        " run.cmd");
  }
  conversion_options o;
  options_from_job(job, {L"red hat", L"openstack nova", L""}, (root / "job.post").wstring(), o);
  return o;
}

located_system located(platform::DWORD disk, const std::wstring& esp, const std::wstring& windows) {
  located_system s;
  s.system_volume_path = windows;
  s.boot_volume_path = esp;
  s.bcd = std::make_shared<offline_edit::bcd_edit_cli>(esp + L"EFI\\Microsoft\\Boot\\BCD");
  s.boot_entry.windows_directory = L"Windows";
  s.boot_disk = disk;
  return s;
}

// The program folder (agent folders, jobs.hive) and the drivers below root.
void program_and_drivers(const fs::path& root) {
  write_agent_folders(root / "program");
  platform::set_program_folder(root / "program");
  write_driver_tree(root / "drivers");
  fs::create_directories(root / "program" / "jobs");
  std::ofstream(root / "program" / "jobs" / "jobs.hive")
      << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvane\\Jobs]\r\n\"Imported\"=dword:00000001\r\n"
         // Keys outside the offline hives: never this machine's.
         "[HKEY_LOCAL_MACHINE\\HARDWARE\\Planted]\r\n\"x\"=dword:00000001\r\n"
         "[HKEY_CURRENT_USER\\Software\\Planted]\r\n\"x\"=dword:00000001\r\n";
}

// Both hives of the replica's Windows volume, out of its bytes.
struct replica_hives {
  fs::path ntfs, system, software;
};
replica_hives read_hives(const velmor_test::gpt_replica& r, const fs::path& folder, const std::string& tag) {
  replica_hives h{folder / ("ntfs" + tag), folder / ("SYSTEM" + tag), folder / ("SOFTWARE" + tag)};
  velmor_test::extract_range(r.image, r.ntfs_offset, r.ntfs_length, h.ntfs);
  run("ntfscat " + velmor_test::quoted(h.ntfs) + " /Windows/System32/config/SYSTEM > " + velmor_test::quoted(h.system));
  run("ntfscat " + velmor_test::quoted(h.ntfs) + " /Windows/System32/config/SOFTWARE > " +
      velmor_test::quoted(h.software));
  return h;
}

class system_conversion : public injection {
 protected:
  void SetUp() override {
    injection::SetUp();
    fs::copy_file(BCDEDIT_PATH, platform::system_folder() / "bcdedit");
    program_and_drivers(root_.path());
    ::unsetenv("DRIVERSROOT");
  }
  void TearDown() override {
    platform::set_program_folder({});
    injection::TearDown();
  }
  std::string tool(const std::string& script) { return run(script); }
  velmor_test::gpt_replica replica(platform::DWORD n, const std::wstring& esp, const std::wstring& windows) {
    return make_replica(root_.path(), n, esp, windows);
  }
  conversion_options options() { return job_options(root_.path()); }
  int released_ = 0;
};

TEST_F(system_conversion, a_2012r2_replica_converted_for_openstack) {
  auto r = replica(0, L"S:\\", L"W:\\");
  auto o = options();
  ASSERT_EQ(o.new_client_id, identity);
  ASSERT_EQ(o.kind, conversion_kind::openstack);
  // The replica's store names the Windows partition by its GUIDs; the
  // system is located from it.
  const auto part_guid = conversion::guid_from_text(velmor_test::wide(velmor_test::sgdisk_field(r.image, 3, "Partition unique GUID")));
  std::string disk_text;
  ASSERT_EQ(velmor_test::sh("sgdisk -p " + velmor_test::quoted(r.image) + " | sed -n 's/^Disk identifier (GUID): //p'",
                            &disk_text),
            0);
  disk_text.pop_back();
  velmor_test::make_hive(root_ / "located_store",
                         velmor_test::store_text(velmor_test::os_device(
                             true, part_guid, conversion::guid_from_text(velmor_test::wide(disk_text)), 0, 0)));
  tool("export MTOOLS_SKIP_CHECK=1; mcopy -o -i " + velmor_test::quoted(r.image.string() + "@@" + std::to_string(r.esp_offset)) +
       " " + velmor_test::quoted(root_ / "located_store") + " ::/EFI/Microsoft/Boot/BCD");
  fs::copy_file(CHKDSK_PATH, platform::system_folder() / "chkdsk.exe", fs::copy_options::overwrite_existing);
  cloud::quill::install_storage_back_ends();
  tessel::windows::com_init com;
  conversion::conversion_context context;
  {
    velmor_test::fake_time time;
    velmor_test::clock_driver driver(time);
    ASSERT_TRUE(context.find_system(0));
  }
  EXPECT_EQ(context.system_volume_path, L"W:\\");
  ASSERT_TRUE(context.bcd);
  ASSERT_TRUE(context.boot_disk);
  located_system::disk_steps repairs;
  repairs.release_disks = [this] { ++released_; };
  ASSERT_TRUE(convert_system(context, o, repairs));
  EXPECT_EQ(context.computer_name, L"SRV12");
  EXPECT_FALSE(context.update_pending);
  EXPECT_EQ(context.os.version.dwMajorVersion, 6u);
  EXPECT_EQ(context.os.version.dwMinorVersion, 3u);
  EXPECT_EQ(released_, 1);
  EXPECT_FALSE(context.bcd);
  // The disk table says the boot disk is offline.
  auto entry = platform::disks::find_disk(0);
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->offline);

  // The volume's own bytes.
  auto ntfs = root_ / "ntfs.part";
  velmor_test::extract_range(r.image, r.ntfs_offset, r.ntfs_length, ntfs);
  auto system = root_ / "SYSTEM.out", software = root_ / "SOFTWARE.out";
  tool("ntfscat " + velmor_test::quoted(ntfs) + " /Windows/System32/config/SYSTEM > " + velmor_test::quoted(system));
  tool("ntfscat " + velmor_test::quoted(ntfs) + " /Windows/System32/config/SOFTWARE > " +
       velmor_test::quoted(software));
  auto get = [](const fs::path& hive, const std::string& key, const std::string& value) {
    return velmor_test::hivexget(hive, key, value);
  };
  const std::string agent = "\\ControlSet001\\Services\\VelmorAgent";
  EXPECT_EQ(get(system, agent, "DisplayName"), "VelmorAgent");
  EXPECT_EQ(get(system, agent, "ObjectName"), "LocalSystem");
  EXPECT_EQ(get(system, agent, "ErrorControl"), "1");
  EXPECT_EQ(get(system, agent, "Start"), "2");
  EXPECT_EQ(get(system, agent, "Type"), "16");
  EXPECT_EQ(get(system, agent, "ImagePath"), "%SystemRoot%\\agent\\agent.exe");
  EXPECT_EQ(get(system, "\\ControlSet001\\Control\\SafeBoot\\Network\\VelmorAgent", ""), "Service");

  // The backups hold the sources' values, the agent's included.
  const std::string text = velmor_test::export_hive(system);
  auto section = [&](const std::string& key) {
    auto at = text.find("[" + key + "]\n");
    if (at == std::string::npos) return std::string("<none>");
    auto start = text.find('\n', at) + 1;
    return text.substr(start, text.find("\n\n", at) - start);
  };
  EXPECT_EQ(section("\\ControlSet001\\Services_\\x"), "\"q\"=hex(b):01,02,03,04,05,06,07,08");
  EXPECT_EQ(section("\\ControlSet001\\Services_\\VelmorAgent"), section("\\ControlSet001\\Services\\VelmorAgent"));
  EXPECT_EQ(section("\\ControlSet001\\Control\\SafeBoot_\\Network\\VelmorAgent"),
            section("\\ControlSet001\\Control\\SafeBoot\\Network\\VelmorAgent"));
  EXPECT_EQ(section("\\ControlSet001\\Control\\SafeBoot_\\Network\\Tcpip"),
            section("\\ControlSet001\\Control\\SafeBoot\\Network\\Tcpip"));
  EXPECT_NE(section("\\ControlSet001\\Control\\SafeBoot_\\Minimal\\disk"), "<none>");
  EXPECT_EQ(section("\\MountedDevices_"), section("\\MountedDevices"));
  EXPECT_NE(section("\\MountedDevices_"), "<none>");
  EXPECT_EQ(section("\\ControlSet001\\Services_\\viostor\\StartOverride"), "<none>");  // depth 1

  // The journal filter is gone; the Xen filter left the class keys.
  EXPECT_EQ(text.find("zkjr"), std::string::npos);
  EXPECT_EQ(text.find("Trace_cbj"), std::string::npos);
  EXPECT_EQ(get(system, "\\ControlSet001\\Control\\Class\\{4d36e96a-e325-11ce-bfc1-08002be10318}", "UpperFilters"),
            "other");
  // The agent's pending renames went with their partners (a deletion of
  // the agent's file, a file moved into the agent's folder); the other pair
  // stays.
  EXPECT_EQ(section("\\ControlSet001\\Control\\Session Manager"),
            "\"PendingFileRenameOperations\"=hex(7):" +
                hex_bytes(utf16("\\??\\C:\\tmp\\a") + std::string(2, '\0') + utf16("\\??\\C:\\tmp\\b") +
                          std::string(4, '\0')));

  // The paravirtual storage drivers: boot start, no override, installed by dism.
  EXPECT_EQ(get(system, "\\ControlSet001\\Services\\viostor", "Start"), "0");
  EXPECT_EQ(get(system, "\\ControlSet001\\Services\\vioscsi", "Start"), "0");
  EXPECT_EQ(section("\\ControlSet001\\Services\\viostor\\StartOverride"), "<none>");
  EXPECT_EQ(get(system, "\\ControlSet001\\Services\\viostor", "ImagePath"), "\\SystemRoot\\System32\\Drivers\\viostor.sys");
  EXPECT_EQ(tool("ntfscat " + velmor_test::quoted(ntfs) + " /Windows/System32/drivers/viostor.sys"),
            "MZ driver viostor");
  const std::string store = tool("ntfsls -R " + velmor_test::quoted(ntfs) + " -p /Windows/System32/DriverStore");
  EXPECT_NE(store.find("viostor.inf_"), std::string::npos) << store;
  const std::string viostor_inf =
      file_text(root_ / "drivers" / "virtio-win" / "viostor" / "2k12r2" / "AMD64" / "VIOSTOR.INF");
  bool in_inf = false;
  for (int k = 1; k <= 7; ++k) {
    std::string out;
    velmor_test::sh("ntfscat " + velmor_test::quoted(ntfs) + " /Windows/inf/oem" + std::to_string(k) + ".inf", &out);
    in_inf |= out == viostor_inf;
  }
  EXPECT_TRUE(in_inf);

  // The agent's values.
  const std::string orvane = "\\Orvane";
  EXPECT_EQ(get(software, orvane, "ForceNormalBoot"), "0");
  EXPECT_EQ(get(software, orvane, "CallBackTimeOut"), "30");
  EXPECT_EQ(get(software, orvane, "Client"), "");
  EXPECT_EQ(get(software, orvane, "Machine"), "");
  EXPECT_EQ(get(software, orvane, "MgmtAddr"), "");
  EXPECT_EQ(get(software, "\\Orvane\\Jobs", "Imported"), "1");
  for (const auto& [root, key] : {std::pair{platform::HKEY_LOCAL_MACHINE, L"HARDWARE\\Planted"},
                                  std::pair{platform::HKEY_CURRENT_USER, L"Software\\Planted"}}) {
    tessel::windows::registry live(tessel::windows::native_editor, tessel::windows::registry::read_only);
    EXPECT_FALSE(live.open(key, root)) << "jobs.hive reached this machine's registry";
  }
  EXPECT_EQ(get(software, "\\Microsoft\\Windows\\CurrentVersion\\Reliability", "LastAliveStamp"), "");
  const std::string soft_text = velmor_test::export_hive(software);
  EXPECT_NE(soft_text.find("\"CallBacks\"=hex(7):" + hex_bytes(utf16("a") + std::string(2, '\0') + utf16("b") +
                                                                 std::string(4, '\0'))),
            std::string::npos)
      << soft_text;
  const std::string value = get(software, orvane, "NewClient");
  ASSERT_EQ(value.size(), 58u);
  EXPECT_EQ(tool("/usr/bin/python3 " + std::string(CONVERSION_READER) + " newclient " + value + " '" +
                 identity_alphabet + "' '" + identity_key + "' 3f0e5c1e-8d2b-4c61-9a7a-0d6b3e2f4a11"),
            identity);

  // The agent folder: the agent, vioinput and the post script; dism got the rest.
  const std::string listing = tool("ntfsls " + velmor_test::quoted(ntfs) + " -p /Windows/agent");
  for (const char* name : {"agent.exe", "agent.cfg", "vioinput", "PostScript"})
    EXPECT_NE(listing.find(name), std::string::npos) << listing;
  EXPECT_EQ(listing.find("Balloon"), std::string::npos) << listing;
  EXPECT_EQ(tool("ntfscat " + velmor_test::quoted(ntfs) + " /Windows/agent/PostScript/run.cmd"), "echo done\r\n");
  auto runs = dism_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].rfind("/Image:W:\\\t/Add-Driver\t/Driver:", 0), 0u) << runs[0];
  auto cfg = root_ / "agent.cfg";
  tool("ntfscat " + velmor_test::quoted(ntfs) + " /Windows/agent/agent.cfg > " + velmor_test::quoted(cfg));
  EXPECT_EQ(tool("/usr/bin/python3 " + std::string(CONVERSION_READER) + " agentcfg " + velmor_test::quoted(cfg) +
                 " " + GENERATED_PY),
            "mtu=1400\n"
            "adapter=eth0 mac=52:54:00:00:00:00 dhcp=False dns=10.0.0.53 gw=10.0.0.1 addr=10.0.0.10/255.255.255.0\n"
            "adapter=eth1 mac=52:54:00:00:00:01 dhcp=True dns=10.0.0.53 gw=10.0.0.1 addr=10.0.0.11/255.255.255.0\n");

  // The store: safe mode with networking, boot status policy; the default
  // entry still boots the Windows partition's winload.
  auto bcd = root_ / "BCD.out";
  tool("MTOOLS_SKIP_CHECK=1 mtype -i " + velmor_test::quoted(r.image) + "@@" + std::to_string(r.esp_offset) +
       " ::/EFI/Microsoft/Boot/BCD > " + velmor_test::quoted(bcd));
  const std::string store_text = velmor_test::export_hive(bcd);
  auto element = [&](const std::string& type) {
    std::string head = "[\\Objects\\{e1}\\Elements\\" + type + "]\n";
    auto at = store_text.find(head);
    if (at == std::string::npos) return std::string("<none>");
    return store_text.substr(at + head.size(), store_text.find("\n\n", at) - at - head.size());
  };
  EXPECT_EQ(element("25000080"), "\"Element\"=hex(3):01,00,00,00,00,00,00,00");
  EXPECT_EQ(element("250000E0"), "\"Element\"=hex(3):02,00,00,00,00,00,00,00");
  EXPECT_NE(element("12000002").find(hex_bytes(utf16("\\Windows\\system32\\winload.efi"))), std::string::npos);
  tool("ntfscat " + velmor_test::quoted(ntfs) + " /Windows/System32/winload.efi");

  // The file systems and the partition table are sound.
  auto esp = root_ / "esp.part";
  velmor_test::extract_range(r.image, r.esp_offset, r.esp_length, esp);
  tool("ntfsfix -n " + velmor_test::quoted(ntfs));
  tool("fsck.fat -n " + velmor_test::quoted(esp));
  EXPECT_NE(tool("sgdisk -v " + velmor_test::quoted(r.image)).find("No problems found"), std::string::npos);
}

}  // namespace

namespace {

// What a finished conversion leaves in the replica's hives and agent
// folder, one text to compare between runs.
std::string conversion_summary(const replica_hives& h) {
  const std::string system = velmor_test::export_hive(h.system), software = velmor_test::export_hive(h.software);
  auto section = [](const std::string& text, const std::string& key) {
    auto at = text.find("[" + key + "]\n");
    if (at == std::string::npos) return std::string("<none>\n");
    return text.substr(at, text.find("\n\n", at) - at) + "\n";
  };
  std::string out;
  for (const char* key :
       {"\\ControlSet001\\Services\\VelmorAgent", "\\ControlSet001\\Services_\\VelmorAgent",
        "\\ControlSet001\\Services_\\x", "\\ControlSet001\\Services_\\viostor",
        "\\ControlSet001\\Control\\SafeBoot_\\Network\\VelmorAgent", "\\ControlSet001\\Control\\Session Manager",
        "\\ControlSet001\\Control\\Class\\{4d36e96a-e325-11ce-bfc1-08002be10318}",
        "\\ControlSet001\\Control\\Class\\{71a27cdd-812a-11d0-bec7-08002be2092f}", "\\ControlSet001\\Services\\viostor",
        "\\MountedDevices_"})
    out += section(system, key);
  for (const char* key : {"\\Orvane", "\\Orvane\\Jobs"}) out += section(software, key);
  out += run("ntfsls -R " + velmor_test::quoted(h.ntfs) + " -p /Windows/agent");
  return out;
}

}  // namespace

// A conversion killed (-9) at random instants, then run again on the same
// replica: after each kill the hives read through the file layer (as the
// next conversion reads them) open; the reruns end as reruns on a twin
// replica end (a second run finds the storage drivers installed by the
// first and stages them all): the same hive values, no doubled items, the
// agent folder rebuilt.
// One kind's injection on the replica's volume rather than a native folder:
// AWS on the 2012 R2 x64 system, read back from the volume's bytes.
TEST_F(system_conversion, aws_drivers_land_on_the_replica_volume) {
  auto r = replica(0, L"S:\\", L"W:\\");
  auto s = located(0, L"S:\\", L"W:\\");
  auto facts = get_offline_os_info(s.windows_folder());
  ASSERT_TRUE(inject_aws_drivers(s, facts, (root_ / "drivers").wstring(), (root_ / "program").wstring(),
                                 "{\"1\":{\"str\":\"1400\"},\"2\":{\"lst\":[\"rec\",0]}}"));
  facts.hive_editor.reset();
  auto h = read_hives(r, root_.path(), "aws");
  std::string reg;
  ASSERT_EQ(velmor_test::sh("reglookup " + velmor_test::quoted(h.system), &reg), 0);
  for (const char* line : {"/ControlSet001/Control/TimeZoneInformation/RealTimeIsUniversal,DWORD,0x00000001,",
                           "/ControlSet001/Enum/PCIIDE/IDEChannel/4&80d05ed&0&0/CompatibleIDs,MULTI_SZ,*PNP0600,",
                           "/ControlSet001/Services/pciide/Start,DWORD,0x00000004,"})
    EXPECT_NE(reg.find(line), std::string::npos) << line;
  EXPECT_EQ(reg.find("pci#ven_8086&dev_7010"), std::string::npos);
  std::string agent;
  ASSERT_EQ(velmor_test::sh("ntfsls " + velmor_test::quoted(h.ntfs) + " -p /Windows/agent", &agent), 0);
  for (const char* name : {"agent.exe\n", "agent.cfg\n", "AWS_aws_pv_drivers.txt\n"})
    EXPECT_NE(agent.find(name), std::string::npos) << agent;
}

TEST_F(system_conversion, killed_at_random_instants_then_run_again_ends_as_reruns_do) {
  auto twin = replica(1, L"T:\\", L"V:\\");
  for (int run = 0; run < 2; ++run) {
    auto reference = located(1, L"T:\\", L"V:\\");
    ASSERT_TRUE(convert_system(reference, options()));
  }
  const std::string wanted = conversion_summary(read_hives(twin, root_.path(), "twin"));

  auto r = replica(0, L"S:\\", L"W:\\");
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::cout << "seed " << seed << "\n";
  const std::vector<std::pair<std::string, std::string>> env{{"VELMOR_CONVERSION_CHILD", root_.path().string()}};
  const std::string child = "system_conversion_child.DISABLED_converts_the_parent_s_replica";
  int killed = 0;
  for (int round = 0; round < 5; ++round) {
    const int after = std::uniform_int_distribution<int>(20, 900)(random);
    const int rc = velmor_test::run_own_test(child, root_ / "child.txt", root_ / "machine", env, after);
    std::cout << "round " << round << ": killed after " << after << " ms, exit " << rc << "\n";
    ASSERT_TRUE(rc == 0 || rc == 128 + SIGKILL) << velmor_test::read_file(root_ / "child.txt");
    killed += rc != 0;
    // The killed conversion's tools (dism, bcdedit) run on to their end, as
    // they would on Windows; the rerun comes after them.
    for (int wait = 0; wait < 600; ++wait) {
      if (!tessel::windows::process::find_by_executable_path((platform::system_folder() / "dism").wstring()) &&
          !tessel::windows::process::find_by_executable_path((platform::system_folder() / "bcdedit").wstring()))
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (const wchar_t* hive : {L"W:\\Windows\\System32\\config\\SYSTEM", L"W:\\Windows\\System32\\config\\SOFTWARE"}) {
      std::string bytes, out;
      ASSERT_EQ(platform::files::read_file(hive, bytes), 0u) << "round " << round;
      const fs::path copy = root_ / "hive.copy";
      std::ofstream(copy, std::ios::binary) << bytes;
      EXPECT_EQ(velmor_test::sh("hivexregedit --export " + velmor_test::quoted(copy) + " '\\' > /dev/null", &out), 0)
          << "round " << round << " " << out;
    }
  }
  EXPECT_GT(killed, 0);
  for (int run = 0; run < 2; ++run)
    ASSERT_EQ(velmor_test::run_own_test(child, root_ / "child.txt", root_ / "machine", env), 0)
        << velmor_test::read_file(root_ / "child.txt");
  auto h = read_hives(r, root_.path(), "final");
  EXPECT_EQ(conversion_summary(h), wanted);
  tool("ntfsfix -n " + velmor_test::quoted(h.ntfs));
}

// Two replicas converted at once on two threads of one process.
TEST_F(system_conversion, two_replicas_converted_on_two_threads) {
  auto a = replica(2, L"E:\\", L"F:\\");
  auto b = replica(3, L"G:\\", L"H:\\");
  const auto o = options();
  bool ok_a = false, ok_b = false;
  std::thread one([&] {
    auto s = located(2, L"E:\\", L"F:\\");
    ok_a = convert_system(s, o);
  });
  std::thread two([&] {
    auto s = located(3, L"G:\\", L"H:\\");
    ok_b = convert_system(s, o);
  });
  one.join();
  two.join();
  EXPECT_TRUE(ok_a);
  EXPECT_TRUE(ok_b);
  EXPECT_EQ(conversion_summary(read_hives(a, root_.path(), "a")), conversion_summary(read_hives(b, root_.path(), "b")));
}

// The child of the kill case: the parent's replica (disk 0, S: and W:)
// converted with the parent's program folder and drivers.
TEST(system_conversion_child, DISABLED_converts_the_parent_s_replica) {
  const char* parent = std::getenv("VELMOR_CONVERSION_CHILD");
  if (!parent) GTEST_SKIP() << "run by the kill case only";
  // The parent's machine (its disk table, letters and registry), also for
  // the tools the conversion runs.
  const fs::path machine = fs::path(parent) / "machine";
  ::setenv("VELMOR_MACHINE_ROOT", machine.c_str(), 1);
  platform::set_machine_root(machine);
  platform::set_program_folder(fs::path(parent) / "program");
  tessel::windows::set_winpe_key_probe([] { return 2L; });
  auto s = located(0, L"S:\\", L"W:\\");
  EXPECT_TRUE(convert_system(s, job_options(parent)));
}

namespace {

// A system on a native folder that starts through boot.ini.
struct folder_system {
  located_system located;
  fs::path volume;
};

folder_system boot_ini_system(const fs::path& root, const std::string& name, const system_texts& t) {
  folder_system f;
  f.volume = root / name;
  make_offline_windows(f.volume, t, kernel_image(0x8664));
  std::ofstream(f.volume / "boot.ini") << "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)"
                                          "\\WINDOWS\r\n[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(1)"
                                          "\\WINDOWS=\"Windows\" /fastdetect\r\n";
  f.located.system_volume_path = f.volume.wstring();
  f.located.boot_volume_path = f.volume.wstring();
  f.located.uses_boot_ini = true;
  f.located.boot_config_path = (f.volume / "boot.ini").wstring();
  f.located.boot_entry.windows_directory = L"Windows";
  return f;
}

}  // namespace

// The conversion's rules on systems in native folders, one case a row:
// normal boot for evaluation and template images, the journal filter kept
// when its driver is there, the client identity kept or replaced (keyed by
// the computer name without a MachineGuid), callbacks removed, the Xen
// filter for a Xen target, the agent staged when injection is skipped, and
// a post-script package whose names leave its folder refused.
TEST_F(system_conversion, rules_on_boot_ini_systems) {
  const std::string zkjr_text = "[\\ControlSet001\\Control\\Class\\{71a27cdd-812a-11d0-bec7-08002be2092f}]\n"
                                "\"UpperFilters\"=" + multi_sz({"zkjr"}) + "\n\n"
                                "[\\ControlSet001\\Services\\zkjr]\n\"Start\"=dword:00000000\n\n"
                                "[\\ControlSet001\\Services\\xenfilt]\n\"Start\"=dword:00000000\n\n"
                                "[\\ControlSet001\\Control\\Class\\{4d36e96a-e325-11ce-bfc1-08002be10318}]\n"
                                "\"UpperFilters\"=" + multi_sz({"XENFILT", "other"}) + "\n\n";
  // A package with an entry that climbs out of its folder.
  tool("cd " + velmor_test::quoted(root_.path()) +
       " && /usr/bin/python3 -c \"import zipfile; z = zipfile.ZipFile('slip.zip', 'w'); "
       "z.writestr('ok.txt', 'ok'); z.writestr('../../evil.txt', 'evil'); z.close()\"");
  struct row {
    const char* name;
    std::function<void(system_texts&, folder_system&)> prepare;  // before the conversion
    std::function<void(conversion_options&)> settings;
    std::function<void(folder_system&)> check;
  };
  auto hive = [](folder_system& f, const char* which) { return f.volume / "Windows" / "System32" / "config" / which; };
  const row rows[] = {
      {"evaluation image", [](system_texts& t, folder_system&) {
         std::string id(0x500, '\0');
         std::string eval = utf16("EVAL");
         std::copy(eval.begin(), eval.end(), id.begin() + 0x478);
         t.software += "[\\Microsoft\\Windows NT\\CurrentVersion]\n\"DigitalProductId4\"=hex:" + hex_bytes(id) + "\n\n";
       },
       [](conversion_options&) {},
       [&](folder_system& f) {
         EXPECT_EQ(velmor_test::hivexget(hive(f, "SOFTWARE"), "\\Orvane", "ForceNormalBoot"), "1");
         EXPECT_EQ(file_text(f.volume / "boot.ini").find("/safeboot"), std::string::npos);
       }},
      {"template image", [](system_texts&, folder_system& f) { f.located.boot_entry.locate_device = true; },
       [](conversion_options&) {},
       [&](folder_system& f) {
         EXPECT_EQ(velmor_test::hivexget(hive(f, "SOFTWARE"), "\\Orvane", "ForceNormalBoot"), "1");
         EXPECT_EQ(velmor_test::export_hive(hive(f, "SYSTEM")).find("MountedDevices_"), std::string::npos);
       }},
      {"journal driver present, same client, xen",
       [&](system_texts& t, folder_system& f) {
         t.system += zkjr_text;
         t.software += "[\\Orvane]\n\"Client\"=\"" + identity + "\"\n\"DigitalId\"=\"d\"\n\"CallBacks\"=" +
                       multi_sz({"old"}) + "\n\"CallBackTimeOut\"=dword:00000005\n\n";
         fs::create_directories(f.volume / "Windows" / "System32" / "drivers");
         std::ofstream(f.volume / "Windows" / "System32" / "drivers" / "zkjr.sys") << "MZ";
       },
       [](conversion_options& o) {
         o.kind = conversion_kind::xen;
         o.callbacks.clear();
       },
       [&](folder_system& f) {
         const auto system = hive(f, "SYSTEM"), software = hive(f, "SOFTWARE");
         EXPECT_EQ(velmor_test::hivexget(system, "\\ControlSet001\\Services\\zkjr", "Start"), "0");
         EXPECT_EQ(velmor_test::hivexget(system,
                                         "\\ControlSet001\\Control\\Class\\{71a27cdd-812a-11d0-bec7-08002be2092f}",
                                         "UpperFilters"),
                   "zkjr");
         EXPECT_EQ(velmor_test::hivexget(system,
                                         "\\ControlSet001\\Control\\Class\\{4d36e96a-e325-11ce-bfc1-08002be10318}",
                                         "UpperFilters"),
                   "other\nXENFILT");
         EXPECT_EQ(velmor_test::hivexget(software, "\\Orvane", "Client"), identity);
         EXPECT_EQ(velmor_test::hivexget(software, "\\Orvane", "DigitalId"), "d");
         EXPECT_EQ(velmor_test::hivexget(software, "\\Orvane", "NewClient"), "");
         EXPECT_EQ(velmor_test::hivexget(software, "\\Orvane", "CallBacks"), "");
         EXPECT_EQ(velmor_test::hivexget(software, "\\Orvane", "CallBackTimeOut"), "");
         EXPECT_NE(file_text(f.volume / "boot.ini").find("/safeboot:network"), std::string::npos);
       }},
      {"no machine guid, injection skipped, a climbing post script",
       [&](system_texts& t, folder_system&) {
         t.software.erase(t.software.find("[\\Microsoft\\Cryptography]"));
         t.system += zkjr_text;
       },
       [&](conversion_options& o) {
         o.skip_driver_injection = true;
         o.post_script_path = (root_ / "slip.zip").string();
       },
       [&](folder_system& f) {
         const auto system = hive(f, "SYSTEM"), software = hive(f, "SOFTWARE");
         const std::string value = velmor_test::hivexget(software, "\\Orvane", "NewClient");
         EXPECT_EQ(tool("/usr/bin/python3 " + std::string(CONVERSION_READER) + " newclient " + value + " '" +
                        identity_alphabet + "' '" + identity_key + "' SRV12"),
                   identity);
         EXPECT_EQ(velmor_test::export_hive(system).find("zkjr"), std::string::npos);
         EXPECT_EQ(velmor_test::hivexget(system,
                                         "\\ControlSet001\\Control\\Class\\{4d36e96a-e325-11ce-bfc1-08002be10318}",
                                         "UpperFilters"),
                   "other");
         EXPECT_TRUE(fs::exists(f.volume / "Windows" / "agent" / "agent.cfg"));
         EXPECT_FALSE(fs::exists(f.volume / "Windows" / "agent" / "viostor"));
         EXPECT_FALSE(fs::exists(f.volume / "Windows" / "agent" / "PostScript"));
         EXPECT_FALSE(fs::exists(f.volume / "Windows" / "evil.txt"));
         EXPECT_FALSE(fs::exists(f.volume / "evil.txt"));
       }},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    system_texts t = server_2012r2();
    folder_system f = boot_ini_system(root_.path(), "folder" + std::to_string(n++), t);
    r.prepare(t, f);
    // The hives again with what the row added.
    fs::remove_all(f.volume / "Windows" / "System32" / "config");
    fs::create_directories(f.volume / "Windows" / "System32" / "config");
    velmor_test::make_hive(hive(f, "SYSTEM"), with_parents(t.system));
    velmor_test::make_hive(hive(f, "SOFTWARE"), with_parents(t.software));
    velmor_test::make_hive(hive(f, "SECURITY"), with_parents(t.security));
    auto o = options();
    r.settings(o);
    EXPECT_TRUE(convert_system(f.located, o));
    r.check(f);
  }
  // No boot configuration: false, nothing read.
  located_system none;
  none.system_volume_path = (root_ / "folder0").wstring();
  EXPECT_FALSE(convert_system(none, options()));
}
