// The journal-disable buffers against Python's struct layout, the client
// identity reset with and without MachineGuid, and safe mode taken out of
// the boot store or boot.ini.
#include <cstdio>

#include "agent/system_cleanup.hpp"
#include "agent_fixture.hpp"
#include "common/conversion/identity.hpp"
#include "common/services/program_start.hpp"
#include "platform/process_env.hpp"
#include "platform/disks/device_io.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/journal_driver/journal_driver.hpp"
#include "replica_disks.hpp"
#include "stepping_clock.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/windows/protected_data.hpp"

namespace agent_test {
namespace {

std::string python(const std::string& code) {
  std::string out;
  FILE* p = ::popen(("python3 -c '" + code + "'").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(journal_disable, buffers_for_three_volumes_match_the_packed_layout) {
  const char* texts[] = {"3f2504e0-4f89-11d3-9a0c-0305e82c3301", "00112233-4455-6677-8899-aabbccddeeff",
                         "deadbeef-0001-0002-0304-050607080910"};
  std::vector<tessel::guid_> ids;
  for (const char* t : texts) {
    tessel::guid_ g;
    g = std::string(t);
    ids.push_back(g);
  }
  auto b = agent::make_journal_disable_buffers(ids);
  EXPECT_EQ(b.in.size(), 84u);
  EXPECT_EQ(b.out.size(), 168u);
  EXPECT_EQ(b.out, std::string(168, '\0'));
  std::string code = "import struct,uuid,sys; ids=[";
  for (const char* t : texts) code += "\"" + std::string(t) + "\",";
  code += "]; b=struct.pack(\"<I\",len(ids))+b\"\".join(uuid.UUID(i).bytes_le+struct.pack(\"<I\",0) for i in ids)"
          "+bytes(20); sys.stdout.write(b.hex())";
  const std::string expected = python(code);
  ASSERT_FALSE(expected.empty());
  std::string hex;
  char two[3];
  for (unsigned char c : b.in) {
    std::snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  EXPECT_EQ(hex, expected);
  EXPECT_EQ(agent::make_journal_disable_buffers({}).in.size(), 24u);
}

// The journal driver's answer for each volume to one request of the code
// (enable, disable or ask), all volumes of the list at once.
std::vector<std::uint32_t> journal_request(const std::vector<std::wstring>& names, platform::DWORD code) {
  namespace pd = platform::disks;
  namespace jd = platform::journal_driver;
  std::vector<std::uint8_t> in(4 + 20 * names.size(), 0), out(8 + sizeof(jd::volume_result) * names.size(), 0);
  const std::uint32_t n = static_cast<std::uint32_t>(names.size());
  std::memcpy(in.data(), &n, 4);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto open = names[i].find(L'{'), close = names[i].find(L'}');
    const platform::GUID g = pd::parse_guid(platform::wide_to_utf8(names[i].substr(open + 1, close - open - 1)));
    std::memcpy(in.data() + 4 + 20 * i, &g, 16);
    const std::uint32_t megabytes = 1;
    std::memcpy(in.data() + 4 + 20 * i + 16, &megabytes, 4);
  }
  auto h = pd::CreateFileW(L"\\\\.\\ZKJR", 0, 3, pd::OPEN_EXISTING);
  EXPECT_NE(h, pd::INVALID_HANDLE_VALUE);
  platform::DWORD returned = 0;
  EXPECT_TRUE(pd::DeviceIoControl(h, code, in.data(), static_cast<platform::DWORD>(in.size()), out.data(),
                                  static_cast<platform::DWORD>(out.size()), &returned));
  pd::CloseHandle(h);
  std::vector<std::uint32_t> values;
  for (std::size_t i = 0; i < names.size(); ++i) {
    jd::volume_result r;
    std::memcpy(&r, out.data() + 8 + sizeof r * i, sizeof r);
    values.push_back(r.value);
  }
  return values;
}

// A disk image of `count` NTFS volumes as disk 0 of the machine; their names.
std::vector<std::wstring> ntfs_volumes(const fs::path& image, int count) {
  std::string table = "label: dos\n";
  for (int i = 0; i < count; ++i)
    table += "start=" + std::to_string(2048 + 32768 * i) + ", size=32768, type=7\n";
  velmor_test::make_mbr_image(image, (8 + 16 * count) << 20, table);
  for (int i = 0; i < count; ++i)
    velmor_test::format_range(image, (2048 + 32768 * i) * 512ull, 32768 * 512ull, "mkntfs -q -F -Q {}");
  velmor_test::add_image_disk(0, image);
  std::vector<std::wstring> names;
  for (const auto& v : platform::disks::list_volumes()) names.push_back(v.name);
  return names;
}

// The journals of the volumes that have a drive letter or a mount folder
// are turned off through the driver in one request, on a machine whose
// storage comes from the storage classes (Server 2022) and on one where it
// comes from the disk service (Windows 7). Both list a volume's own GUID
// path among its access paths: a volume reached only by it keeps its
// journal, and when no volume has a letter or mount folder no request is
// sent at all. Without the driver nothing is asked.
TEST_F(agent_folder_test, the_journals_of_the_lettered_and_mounted_volumes_are_turned_off_through_the_driver) {
  namespace pd = platform::disks;
  namespace jd = platform::journal_driver;
  velmor_test::temp_dir machine("machine");
  platform::set_machine_root(machine.path());
  cloud::quill::install_storage_back_ends();
  agent::disable_volume_journals();
  EXPECT_NE(log_text().find("Failed to CreateFileW(\\\\.\\ZKJR)"), std::string::npos) << log_text();

  const auto names = ntfs_volumes(machine.path() / "disk.img", 3);
  ASSERT_EQ(names.size(), 3u);
  jd::install();
  struct row {
    unsigned major, minor, build;
    std::vector<std::pair<std::wstring, int>> paths;  // access path, volume
    std::vector<std::uint32_t> after;
    bool asked;
  } rows[] = {
      {10, 0, 20348, {{L"E:\\", 0}, {L"E:\\mnt\\data\\", 2}}, {0, 1, 0}, true},
      {10, 0, 20348, {}, {1, 1, 1}, false},
      {6, 1, 7601, {{L"E:\\", 0}, {L"E:\\mnt\\data\\", 2}}, {0, 1, 0}, true},
      {6, 1, 7601, {{L"F:\\", 1}}, {1, 0, 1}, true},
      {6, 1, 7601, {}, {1, 1, 1}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.major) + "." + std::to_string(r.minor) + ", " + std::to_string(r.paths.size()) +
                 " access paths");
    auto profile = platform::load_host_profile();
    profile.major = r.major;
    profile.minor = r.minor;
    profile.build = r.build;
    profile.kernel32_version = {static_cast<platform::WORD>(r.major), static_cast<platform::WORD>(r.minor),
                                static_cast<platform::WORD>(r.build), 1};
    ASSERT_TRUE(platform::save_host_profile(profile));
    for (const auto& [path, volume] : r.paths) ASSERT_TRUE(pd::add_mount_point(path, names[volume]));
    journal_request(names, jd::IOCTL_ZKJR_ENABLE);
    ASSERT_EQ(journal_request(names, jd::IOCTL_ZKJR_IS_ENABLE), (std::vector<std::uint32_t>{1, 1, 1}));
    // (a line of its own first: the log folds a line that repeats the last)
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Row of %d access paths", static_cast<int>(r.paths.size()));
    const std::size_t before = log_text().size();
    agent::disable_volume_journals();
    EXPECT_EQ(journal_request(names, jd::IOCTL_ZKJR_IS_ENABLE), r.after);
    const std::string written = log_text().substr(before);
    EXPECT_EQ(written.find("Succeeded to disable volume journals.") != std::string::npos, r.asked) << written;
    EXPECT_EQ(written.find("IOCTL_ZKJR_DISABLE"), std::string::npos) << written;
    for (const auto& [path, volume] : r.paths) ASSERT_TRUE(pd::remove_mount_point(path));
  }
  pd::remove_disk(0);
  platform::set_machine_root({});
}

class identity_test : public agent_folder_test {
 protected:
  void set(const wchar_t* key_path, const wchar_t* name, const std::wstring& text) {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(key_path));
    key[name].set_string(text.c_str());
  }
  std::wstring client() {
    tessel::windows::registry key;
    key.open(L"Software\\Orvane");
    return key[L"Client"];
  }
  std::string digital_id() {
    tessel::windows::registry key;
    key.open(L"Software\\Orvane");
    std::wstring description;
    auto plain = tessel::windows::protected_data::unprotect(key[L"DigitalId"].get_binary(), true, description);
    return std::string(plain.begin(), plain.end());
  }
};

TEST_F(identity_test, new_client_decodes_with_the_machine_guid_else_the_computer_name) {
  const std::string identity = "6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
  const std::string other = "11111111-2222-4333-8444-555555555555";
  const std::string name = tessel::to_utf8(tessel::windows::get_computer_name());
  {
    tessel::windows::registry crypto;
    if (crypto.open(L"SOFTWARE\\Microsoft\\Cryptography")) crypto.delete_key();
  }
  // Without MachineGuid: the computer name.
  set(L"Software\\Orvane", L"NewClient", tessel::from_utf8(convert::encode_new_client(identity, name)));
  agent::reset_client_identity();
  EXPECT_EQ(client(), tessel::from_utf8(identity));
  EXPECT_EQ(digital_id(), identity);
  EXPECT_FALSE(orvane_has(L"NewClient"));
  // A later run without NewClient leaves the identity alone.
  agent::reset_client_identity();
  EXPECT_EQ(client(), tessel::from_utf8(identity));

  // With MachineGuid: the GUID, never the name.
  const std::wstring machine_guid = L"0f0e0d0c-0b0a-0908-0706-050403020100";
  set(L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid", machine_guid);
  set(L"Software\\Orvane", L"NewClient", tessel::from_utf8(convert::encode_new_client(other, name)));
  agent::reset_client_identity();
  // Encoded with the name: it does not decode, the old identity stays.
  EXPECT_EQ(client(), tessel::from_utf8(identity));
  EXPECT_EQ(digital_id(), identity);
  EXPECT_FALSE(orvane_has(L"NewClient"));
  EXPECT_NE(log_text().find("does not decode"), std::string::npos);

  set(L"Software\\Orvane", L"NewClient",
      tessel::from_utf8(convert::encode_new_client(other, tessel::to_utf8(machine_guid))));
  agent::reset_client_identity();
  EXPECT_EQ(client(), tessel::from_utf8(other));
  EXPECT_EQ(digital_id(), other);
  // Identity texts never reach the log.
  EXPECT_EQ(log_text().find(other), std::string::npos);
}

// Windows Vista and later: the default entry of the machine's store loses
// its safe-boot and boot-status elements; other entries keep theirs.
TEST_F(agent_folder_test, safe_mode_leaves_the_default_entry_of_the_store) {
  const fs::path store = platform::machine_root() / "Boot" / "BCD";
  fs::create_directories(store.parent_path());
  fs::remove(store);
  const std::string other = "[\\Objects\\{e2}";
  velmor_test::make_hive(store, velmor_test::replica_store_text() +
                                    "[\\Objects\\{e1}\\Elements\\25000080]\n\"Element\"=hex(3):01,00,00,00,00,00,00,00\n\n"
                                    "[\\Objects\\{e1}\\Elements\\250000e0]\n\"Element\"=hex(3):01,00,00,00,00,00,00,00\n\n" +
                                    other + "]\n\n" + other + "\\Description]\n\"Type\"=dword:10200003\n\n" + other +
                                    "\\Elements]\n\n" + other +
                                    "\\Elements\\25000080]\n\"Element\"=hex(3):01,00,00,00,00,00,00,00\n\n");
  auto profile = platform::load_host_profile();
  profile.major = 10;
  profile.minor = 0;
  ASSERT_TRUE(platform::save_host_profile(profile));
  tessel::windows::operating_system system;
  EXPECT_TRUE(agent::remove_safe_boot(system)) << log_text();
  const std::string text = velmor_test::export_hive(store);
  const std::size_t e2 = text.find("[\\Objects\\{e2}");
  ASSERT_NE(e2, std::string::npos) << text;
  for (const char* element : {"{e1}\\Elements\\25000080]", "{e1}\\Elements\\250000e0]", "{e1}\\Elements\\250000E0]"})
    EXPECT_EQ(text.find(element), std::string::npos) << element << "\n" << text;
  EXPECT_NE(text.find("{e2}\\Elements\\25000080]"), std::string::npos) << text;
  fs::remove(store);
}

// Windows Server 2003: boot.ini on the active partition of an MBR disk,
// three attempts, and a restart when none succeeds.
TEST_F(agent_folder_test, safe_mode_leaves_boot_ini_or_three_failures_restart) {
  cloud::quill::install_storage_back_ends();
  velmor_test::temp_dir dir("legacy");
  const std::string entry = "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Windows Server 2003\" /fastdetect";
  const std::string head = "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n"
                           "[operating systems]\r\n";
  auto image = velmor_test::make_legacy_replica(dir.path(), 2, head + entry + " /safeboot:network /sos /bootlog /noguiboot\r\n");
  for (const auto& v : platform::disks::list_volumes())
    if (v.disk_number == 2) {
      ASSERT_TRUE(platform::disks::SetVolumeMountPointW(L"C:\\", v.name));
    }
  auto profile = platform::load_host_profile();
  profile.major = 5;
  profile.minor = 2;
  profile.build = 3790;
  ASSERT_TRUE(platform::save_host_profile(profile));
  tessel::windows::operating_system system;
  stepping_clock clock;
  platform::scoped_clock use(clock);
  EXPECT_TRUE(agent::remove_safe_boot(system)) << log_text();
  const fs::path part = dir / "legacy.part";
  velmor_test::extract_range(image, velmor_test::replica_mib, 23 * velmor_test::replica_mib, part);
  std::string text;
  ASSERT_EQ(velmor_test::sh("ntfscat " + velmor_test::quoted(part) + " /boot.ini", &text), 0);
  EXPECT_EQ(text, head + entry + "\r\n");
  EXPECT_TRUE(clock.sleeps.empty());

  // No boot.ini: three attempts 10 s apart, then a restart of 15 s.
  {
    platform::DWORD error = 0;
    std::wstring name;
    for (const auto& v : platform::disks::list_volumes())
      if (v.disk_number == 2) name = v.name;
    auto v = platform::disks::volume_files::open_for_writing(name, error);
    ASSERT_TRUE(v);
    ASSERT_EQ(v->set_attributes(L"\\boot.ini", 0x80), 0u);
    ASSERT_EQ(v->remove(L"\\boot.ini"), 0u);
  }
  const fs::path restarts = platform::machine_root() / "host" / "restart.log";
  fs::remove(restarts);
  EXPECT_FALSE(agent::remove_safe_boot(system));
  EXPECT_EQ(clock.sleeps, std::vector<std::uint64_t>(3, 10000));
  const std::string restart = velmor_test::read_file(restarts);
  EXPECT_NE(restart.find("agent - auto system reboot."), std::string::npos) << restart;
  EXPECT_NE(restart.find("timeout=15\t"), std::string::npos) << restart;
  platform::disks::DeleteVolumeMountPointW(L"C:\\");
  platform::disks::remove_disk(2);
}

}  // namespace
}  // namespace agent_test
