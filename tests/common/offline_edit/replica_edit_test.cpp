// The offline editors on replicas in the disk table, by drive letter: the
// hives, the boot store and boot.ini change on the volumes' own bytes, read
// back by ntfscat, mtype and the hive tools, and the file systems and the
// partition table stay sound.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>

#include "common/offline_edit/bcd_edit.hpp"
#include "common/offline_edit/boot_ini_edit.hpp"
#include "common/offline_edit/reg_edit_ex.hpp"
#include "common/offline_edit/reg_hive_edit.hpp"
#include "offline_edit_fixture.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/files/file_attributes.hpp"
#include "platform/files/file_layer.hpp"
#include "platform/host/host_identity.hpp"
#include "platform/registry/hive_template.hpp"
#include "replica_disks.hpp"
#include "tessel/windows/com_init.hpp"

using namespace platform;
using offline_edit::reg_edit_ex;
using offline_edit::reg_hive_edit;
namespace fs = std::filesystem;

namespace {

class replica_edit : public ::testing::Test {
 protected:
  void SetUp() override {
    // bcdedit runs as a program of its own: it finds the machine through the environment.
    if (const char* old = std::getenv("VELMOR_MACHINE_ROOT")) old_root_ = old;
    ::setenv("VELMOR_MACHINE_ROOT", (root_ / "machine").c_str(), 1);
    set_machine_root(root_ / "machine");
    fs::create_directories(machine_root() / "Windows" / "System32");
    fs::copy_file(BCDEDIT_PATH, machine_root() / "Windows" / "System32" / "bcdedit");
  }
  void TearDown() override {
    registry_store::close_all();
    set_machine_root({});
    if (old_root_.empty())
      ::unsetenv("VELMOR_MACHINE_ROOT");
    else
      ::setenv("VELMOR_MACHINE_ROOT", old_root_.c_str(), 1);
  }
  // Gives the replica's ESP and NTFS volume their letters.
  void letters(DWORD disk, const std::wstring& esp, const std::wstring& system) {
    for (const auto& v : disks::list_volumes()) {
      if (v.disk_number != disk) continue;
      if (v.partition_number == 1) {
        ASSERT_TRUE(disks::SetVolumeMountPointW(esp.c_str(), v.name));
      }
      if (v.partition_number == 3) {
        ASSERT_TRUE(disks::SetVolumeMountPointW(system.c_str(), v.name));
      }
    }
  }
  std::string tool(const std::string& script) {
    std::string out;
    EXPECT_EQ(velmor_test::sh(script, &out), 0) << script << "\n" << out;
    return out;
  }
  // The store of a replica, out of its ESP by mtype, as registry text.
  std::string store_text(const velmor_test::gpt_replica& r) {
    auto out = root_ / "store.out";
    tool("MTOOLS_SKIP_CHECK=1 mtype -i " + velmor_test::quoted(r.image) + "@@" + std::to_string(r.esp_offset) +
         " ::/EFI/Microsoft/Boot/BCD > " + velmor_test::quoted(out));
    return velmor_test::export_hive(out);
  }
  static std::string element(const std::string& text, const std::string& object, const std::string& type) {
    std::string head = "[\\Objects\\" + object + "\\Elements\\" + type + "]\n";
    auto at = text.find(head);
    if (at == std::string::npos) return "<none>";
    auto end = text.find("\n\n", at);
    return text.substr(at + head.size(), end == std::string::npos ? std::string::npos : end - at - head.size());
  }
  static std::string hex(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
      char b[4];
      std::snprintf(b, sizeof b, "%02x", c);
      out += (out.empty() ? "" : ",") + std::string(b);
    }
    return out;
  }
  // The partition device element of the replica's NTFS volume, from sgdisk's GUIDs.
  std::string partition_frame(const velmor_test::gpt_replica& r) {
    std::string out = tool("sgdisk -i 3 " + velmor_test::quoted(r.image) +
                           " | sed -n 's/^Partition unique GUID: //p'; sgdisk -p " + velmor_test::quoted(r.image) +
                           " | sed -n 's/^Disk identifier (GUID): //p'");
    auto nl = out.find('\n');
    GUID part = disks::parse_guid(out.substr(0, nl));
    GUID disk = disks::parse_guid(out.substr(nl + 1, out.find('\n', nl + 1) - nl - 1));
    std::string frame(88, '\0');
    frame[16] = 6;
    frame[24] = 72;
    std::memcpy(&frame[32], &part, 16);
    std::memcpy(&frame[56], &disk, 16);
    return "\"Element\"=hex(3):" + hex(frame);
  }
  // ntfsfix, fsck.fat and sgdisk find nothing to mend.
  void sound(const velmor_test::gpt_replica& r) {
    auto ntfs = root_ / "ntfs.part", esp = root_ / "esp.part";
    velmor_test::extract_range(r.image, r.ntfs_offset, r.ntfs_length, ntfs);
    velmor_test::extract_range(r.image, r.esp_offset, r.esp_length, esp);
    tool("ntfsfix -n " + velmor_test::quoted(ntfs));
    tool("fsck.fat -n " + velmor_test::quoted(esp));
    std::string v = tool("sgdisk -v " + velmor_test::quoted(r.image));
    EXPECT_NE(v.find("No problems found"), std::string::npos) << v;
  }

  std::string old_root_;
  velmor_test::temp_dir root_{"replica"};
};

TEST_F(replica_edit, hives_store_and_boot_ini_change_on_the_volumes_bytes) {
  auto r = velmor_test::make_gpt_replica(root_.path(), 0, offline_edit_test::system_hive_text());
  letters(0, L"S:\\", L"W:\\");

  // The hives through the letters: 19.122's service start and a numbered class key.
  {
    reg_hive_edit editor(L"W:\\Windows\\System32\\config");
    std::wstring cls = L"{4D36E97B-E325-11CE-BFC1-08002BE10318}";
    EXPECT_EQ(reg_edit_ex(editor).apply(
                  L"[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\viostor]\n"
                  L"\"Start\"=dword:00000000\n"
                  L"\"Group\"=\"SCSI miniport\"\n"
                  L"[*HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\" + cls + L"\\0000]\n"
                  L"\"DriverDesc\"=\"Red Hat VirtIO SCSI controller\"\n"
                  L"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\n"
                  L"\"ProductName\"=\"Windows Server\"\n"),
              0);
  }
  auto ntfs = root_ / "ntfs.part";
  velmor_test::extract_range(r.image, r.ntfs_offset, r.ntfs_length, ntfs);
  auto system = root_ / "SYSTEM.out", software = root_ / "SOFTWARE.out";
  tool("ntfscat " + velmor_test::quoted(ntfs) + " /Windows/System32/config/SYSTEM > " + velmor_test::quoted(system));
  tool("ntfscat " + velmor_test::quoted(ntfs) + " /Windows/System32/config/SOFTWARE > " +
       velmor_test::quoted(software));
  // CurrentControlSet is the ControlSet00N that Select\Default names.
  EXPECT_EQ(velmor_test::hivexget(system, "\\ControlSet001\\Services\\viostor", "Start"), "0");
  EXPECT_EQ(velmor_test::hivexget(system, "\\ControlSet001\\Services\\viostor", "Group"), "SCSI miniport");
  EXPECT_EQ(velmor_test::hivexget(system,
                                  "\\ControlSet001\\Control\\Class\\{4D36E97B-E325-11CE-BFC1-08002BE10318}\\0005",
                                  "DriverDesc"),
            "Red Hat VirtIO SCSI controller");
  EXPECT_EQ(velmor_test::hivexget(software, "\\Microsoft\\Windows NT\\CurrentVersion", "ProductName"),
            "Windows Server");
  std::string listing = tool("reglookup " + velmor_test::quoted(system));
  EXPECT_NE(listing.find("/ControlSet001/Services/viostor/Start,DWORD,0x00000000"), std::string::npos) << listing;
  // Nothing was left beside the hives.
  std::vector<files::file_status> config;
  ASSERT_EQ(files::list(L"W:\\Windows\\System32\\config", config), 0u);
  EXPECT_EQ(config.size(), 3u);

  // The store on the ESP, through the WMI boot store provider.
  {
    tessel::windows::com_init com;
    offline_edit::bcd_edit editor(L"S:\\EFI\\Microsoft\\Boot\\BCD");
    EXPECT_TRUE(editor.set_safe_mode(true, false));
    EXPECT_TRUE(editor.set_boot_status_policy_option(true, 2));
    EXPECT_TRUE(editor.set_detect_hal_option(true));
    EXPECT_TRUE(editor.set_boot_system_device(L"W:\\", false));
  }
  std::string store = store_text(r);
  EXPECT_EQ(element(store, "{e1}", "25000080"), "\"Element\"=hex(3):01,00,00,00,00,00,00,00");
  EXPECT_EQ(element(store, "{e1}", "250000E0"), "\"Element\"=hex(3):02,00,00,00,00,00,00,00");
  EXPECT_EQ(element(store, "{e1}", "26000010"), "\"Element\"=hex(3):01");
  EXPECT_EQ(element(store, "{e1}", "11000001"), partition_frame(r));
  EXPECT_EQ(element(store, "{e1}", "21000001"), partition_frame(r));
  std::string path16;
  for (char c : std::string("\\Windows\\system32\\winload.exe")) path16 += std::string{c, '\0'};
  EXPECT_EQ(element(store, "{e1}", "12000002"), "\"Element\"=hex(1):" + hex(path16 + std::string(2, '\0')));
  files::file_status loader;
  EXPECT_EQ(files::status(L"W:\\Windows\\System32\\winload.exe", loader), 0u);
  sound(r);

  // A second replica through bcdedit command lines: the same store, and
  // bcdedit's argument vectors.
  auto r2 = velmor_test::make_gpt_replica(root_.path(), 2, offline_edit_test::system_hive_text());
  letters(2, L"T:\\", L"V:\\");
  {
    offline_edit::bcd_edit_cli editor(L"T:\\EFI\\Microsoft\\Boot\\BCD");
    EXPECT_TRUE(editor.set_safe_mode(true, false));
    EXPECT_TRUE(editor.set_boot_status_policy_option(true, 2));
    EXPECT_TRUE(editor.set_detect_hal_option(true));
    EXPECT_TRUE(editor.set_boot_system_device(L"V:\\", false));
  }
  auto volumes = disks::list_volumes();
  std::size_t place = 0;
  for (std::size_t i = 0; i < volumes.size(); ++i)
    if (volumes[i].disk_number == 2 && volumes[i].partition_number == 3) place = i + 1;
  const std::string device = "partition=\\Device\\HarddiskVolume" + std::to_string(place);
  const std::string s = "/store\tT:\\EFI\\Microsoft\\Boot\\BCD";
  std::vector<std::string> log;
  std::ifstream in(machine_root() / "logs" / "bcdedit.args");
  for (std::string line; std::getline(in, line);) log.push_back(line);
  EXPECT_EQ(log, (std::vector<std::string>{
                     s + "\t/set\t{default}\tsafeboot\tnetwork",
                     s + "\t/set\t{default}\tbootstatuspolicy\tignoreshutdownfailures",
                     s + "\t/set\t{default}\tdetecthal\tyes",
                     s + "\t/deletevalue\t{bootmgr}\tpath",
                     s + "\t/set\t{bootmgr}\tdevice\tboot",
                     s + "\t/set\t{default}\tdevice\t" + device,
                     s + "\t/set\t{default}\tosdevice\t" + device,
                     s + "\t/set\t{default}\tpath\t\\Windows\\system32\\winload.exe",
                 }));
  std::string store2 = store_text(r2);
  EXPECT_EQ(element(store2, "{e1}", "25000080"), "\"Element\"=hex(3):01,00,00,00,00,00,00,00");
  EXPECT_EQ(element(store2, "{e1}", "11000001"), partition_frame(r2));
  EXPECT_EQ(element(store2, "{e1}", "21000001"), partition_frame(r2));
  EXPECT_EQ(element(store2, "{e1}", "12000002"), element(store, "{e1}", "12000002"));
  sound(r2);

  // boot.ini of the legacy replica: safe mode, attributes kept.
  auto legacy = velmor_test::make_legacy_replica(
      root_.path(), 1,
      "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n"
      "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"XP\" /fastdetect\r\n");
  for (const auto& v : disks::list_volumes())
    if (v.disk_number == 1) {
      ASSERT_TRUE(disks::SetVolumeMountPointW(L"L:\\", v.name));
    }
  EXPECT_TRUE(offline_edit::set_boot_ini_safe_mode(L"L:\\boot.ini", true, false));
  auto part = root_ / "legacy.part";
  velmor_test::extract_range(legacy, velmor_test::replica_mib, 23 * velmor_test::replica_mib, part);
  EXPECT_EQ(tool("ntfscat " + velmor_test::quoted(part) + " /boot.ini"),
            "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n"
            "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"XP\" /fastdetect "
            "/safeboot:network /sos /bootlog /noguiboot\r\n");
  std::string info = tool("ntfsinfo -F /boot.ini " + velmor_test::quoted(part));
  for (const char* flag : {"READONLY", "HIDDEN", "SYSTEM"}) EXPECT_NE(info.find(flag), std::string::npos) << info;
  tool("ntfsfix -n " + velmor_test::quoted(part));
}

TEST_F(replica_edit, an_mbr_store_gets_the_partition_by_offset_and_signature) {
  auto image = velmor_test::make_mbr_replica(root_.path(), 0);
  ASSERT_TRUE(disks::SetVolumeMountPointW(L"M:\\", disks::list_volumes().at(0).name));
  {
    tessel::windows::com_init com;
    offline_edit::bcd_edit editor(L"M:\\Boot\\BCD");
    EXPECT_TRUE(editor.set_boot_system_device(L"M:\\", false));
  }
  auto part = root_ / "mbr.part", store = root_ / "BCD.out";
  velmor_test::extract_range(image, velmor_test::replica_mib, 31 * velmor_test::replica_mib, part);
  tool("ntfscat " + velmor_test::quoted(part) + " /Boot/BCD > " + velmor_test::quoted(store));
  std::string text = velmor_test::export_hive(store);
  std::string frame(88, '\0');
  frame[16] = 6;
  frame[24] = 72;
  frame[34] = 0x10;                                  // 1 MiB, little-endian
  frame[52] = 1;                                     // MBR
  std::memcpy(&frame[56], "\x31\x52\x42\x4d", 4);  // the disk signature
  EXPECT_EQ(element(text, "{e1}", "11000001"), "\"Element\"=hex(3):" + hex(frame));
  EXPECT_EQ(element(text, "{e1}", "21000001"), "\"Element\"=hex(3):" + hex(frame));
  tool("ntfsfix -n " + velmor_test::quoted(part));
}

TEST_F(replica_edit, the_file_layer_on_ntfs_and_fat_volumes) {
  auto r = velmor_test::make_gpt_replica(root_.path(), 0, "[\\Select]\n\"Default\"=dword:00000001\n\n");
  letters(0, L"S:\\", L"W:\\");
  std::wstring esp_name;
  for (const auto& v : disks::list_volumes())
    if (v.partition_number == 1) esp_name = v.name;
  // The same calls by letter on NTFS, and by volume name on FAT.
  for (const std::wstring& folder : {std::wstring(L"W:\\Boot"), esp_name + L"EFI"}) {
    SCOPED_TRACE(wide_to_utf8(folder));
    const std::wstring file = folder + L"\\Notes.txt";
    std::string big(300000, 'x');
    EXPECT_EQ(files::replace_file(file, "one"), 0u);
    EXPECT_EQ(files::replace_file(file, big), 0u);
    std::string back;
    EXPECT_EQ(files::read_file(folder + L"\\NOTES.TXT", back), 0u);  // names match ignoring case
    EXPECT_EQ(back, big);
    EXPECT_EQ(files::read_file(file, back, 1000), 223u);  // ERROR_FILE_TOO_LARGE
    EXPECT_EQ(files::set_attributes(file, file_attribute::readonly | file_attribute::hidden), 0u);
    DWORD attributes = 0;
    EXPECT_EQ(files::get_attributes(file, attributes), 0u);
    EXPECT_EQ(attributes & 0x7, file_attribute::readonly | file_attribute::hidden);
    EXPECT_EQ(GetFileAttributesW(file.c_str()) & 0x7, file_attribute::readonly | file_attribute::hidden);
    EXPECT_EQ(files::copy_file(file, folder + L"\\Copy.txt"), 0u);
    EXPECT_EQ(files::rename(folder + L"\\Copy.txt", folder + L"\\Moved.txt"), 0u);
    files::file_status s;
    EXPECT_EQ(files::status(folder + L"\\Copy.txt", s), 2u);
    EXPECT_EQ(files::status(folder + L"\\nowhere\\x", s) == 2u || files::status(folder + L"\\nowhere\\x", s) == 3u,
              true);
    EXPECT_EQ(files::rename(folder + L"\\Moved.txt", L"/tmp/elsewhere"), 17u);  // ERROR_NOT_SAME_DEVICE
    std::vector<files::file_status> entries;
    EXPECT_EQ(files::list(folder, entries), 0u);
    std::set<std::wstring> names;
    for (auto& e : entries) names.insert(e.name);
    EXPECT_TRUE(names.count(L"Notes.txt") && names.count(L"Moved.txt")) << entries.size();
    // A folder is not replaced by a file (nor does the file land inside it).
    EXPECT_EQ(files::replace_file(folder, "not a folder"), 5u);  // ERROR_ACCESS_DENIED
    std::vector<files::file_status> again;
    EXPECT_EQ(files::list(folder, again), 0u);
    EXPECT_EQ(again.size(), entries.size());
    EXPECT_EQ(files::remove_tree(file), 0u);
    EXPECT_EQ(files::status(file, s), 2u);
  }
  // Hives on the volume whose newest changes sit in their logs are refused and left as they are.
  {
    auto clean = root_ / "clean.hive";
    ASSERT_TRUE(hive_template::write(clean));
    std::string hive = velmor_test::read_file(clean);
    auto with_sequence = [](std::string bytes, std::uint32_t primary, std::uint32_t secondary) {
      std::memcpy(&bytes[4], &primary, 4);
      std::memcpy(&bytes[8], &secondary, 4);
      std::uint32_t sum = hive_template::base_block_checksum(reinterpret_cast<const unsigned char*>(bytes.data()));
      std::memcpy(&bytes[0x1FC], &sum, 4);
      return bytes;
    };
    enable_thread_privilege(L"SeRestorePrivilege");
    enable_thread_privilege(L"SeBackupPrivilege");
    const std::string torn = with_sequence(hive, 7, 2);
    ASSERT_EQ(files::replace_file(L"W:\\Boot\\TORN", torn), 0u);
    EXPECT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, L"torn", L"W:\\Boot\\TORN"), ERROR_REGISTRY_CORRUPT);
    ASSERT_EQ(files::replace_file(L"S:\\EFI\\LOGGED", with_sequence(hive, 3, 3)), 0u);
    ASSERT_EQ(files::replace_file(L"S:\\EFI\\LOGGED.LOG1", with_sequence(hive, 5, 5).substr(0, 4096)), 0u);
    EXPECT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, L"logged", L"S:\\EFI\\LOGGED"), ERROR_REGISTRY_CORRUPT);
    std::string back;
    ASSERT_EQ(files::read_file(L"W:\\Boot\\TORN", back), 0u);
    EXPECT_EQ(back, torn);
    ASSERT_EQ(files::read_file(L"S:\\EFI\\LOGGED", back), 0u);
    EXPECT_EQ(back, with_sequence(hive, 3, 3));
  }
  EXPECT_EQ(files::remove_tree(L"W:\\Boot"), 0u);
  files::file_status s;
  EXPECT_EQ(files::status(L"W:\\Boot\\PCAT\\bootmgr", s), 3u);
  std::string none;
  EXPECT_EQ(files::read_file(L"Q:\\x", none), 3u);  // no volume has the letter
  sound(r);
}

}  // namespace
