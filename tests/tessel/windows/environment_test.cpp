#include "tessel/windows/environment.hpp"

#include "platform/wmi/repository.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/errors.hpp"
#include "platform/process_env.hpp"
#include "platform/registry/registry_api.hpp"
#include "platform/utf.hpp"
#include "tessel/common/digest.hpp"
#include "tessel/windows/file_version_info.hpp"
#include "tessel/common/log_capture.hpp"
#include "test_support.hpp"

namespace {

using namespace tessel::windows;
using platform::BYTE;
using platform::DWORD;
using platform::host_profile;
using platform::WORD;

// Each test gets its own machine root, so the machine profile is its own.
class Environment : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_machine_root(root_.path()); }
  void TearDown() override {
    set_machine_identity_source(nullptr);
    set_winpe_key_probe(nullptr);
    platform::set_machine_root({});
  }
  velmor_test::temp_dir root_{"env"};
};

struct os_case {
  const char* what;
  host_profile profile;
  std::wstring name;
};

host_profile make(DWORD major, DWORD minor, DWORD build, BYTE type, WORD arch, DWORD product,
                  std::array<WORD, 4> kernel = {10, 0, 20348, 1}, std::wstring sp = L"", WORD suite = 0x100,
                  bool r2 = false) {
  host_profile p;
  p.major = major;
  p.minor = minor;
  p.build = build;
  p.product_type = type;
  p.architecture = arch;
  p.product = product;
  p.kernel32_version = kernel;
  p.service_pack = sp;
  p.suite_mask = suite;
  p.server_r2 = r2;
  return p;
}

constexpr BYTE ws = platform::VER_NT_WORKSTATION, srv = platform::VER_NT_SERVER;
constexpr WORD x86 = 0, ia64 = 6, x64 = 9;

TEST_F(Environment, OperatingSystemNamesOverMachineProfiles) {
  const os_case cases[] = {
      {"default", host_profile{}, L"Microsoft Windows Server 2022 Standard Edition (build 20348), 64-bit"},
      {"2019", make(6, 2, 9200, srv, x64, 7, {10, 0, 17763, 1}),
       L"Microsoft Windows Server 2019 Standard Edition (build 17763), 64-bit"},
      {"2016 edge", make(6, 2, 9200, srv, x64, 8, {10, 0, 17676, 1}),
       L"Microsoft Windows Server 2016 Datacenter Edition (build 17676), 64-bit"},
      {"2025", make(6, 2, 9200, srv, x64, 13, {10, 0, 26100, 1}),
       L"Microsoft Windows Server 2025 Standard Edition (core installation) (build 26100), 64-bit"},
      {"7 SP1", make(6, 1, 7601, ws, x64, 1, {}, L"Service Pack 1"),
       L"Microsoft Windows 7 Ultimate Edition Service Pack 1 (build 7601), 64-bit"},
      {"2008 R2", make(6, 1, 7601, srv, x64, 10, {}, L"Service Pack 1"),
       L"Microsoft Windows Server 2008 R2 Enterprise Edition Service Pack 1 (build 7601), 64-bit"},
      {"Vista", make(6, 0, 6000, ws, x86, 6), L"Microsoft Windows Vista Business Edition (build 6000), 32-bit"},
      {"XP SP3", make(5, 1, 2600, ws, x86, 0, {}, L"Service Pack 3"),
       L"Microsoft Windows XP Professional Service Pack 3 (build 2600)"},
      {"XP Home", make(5, 1, 2600, ws, x86, 0, {}, L"", 0x300), L"Microsoft Windows XP Home Edition (build 2600)"},
      {"11", make(6, 2, 9200, ws, x64, 48, {10, 0, 22000, 1}), L"Microsoft Windows 11 Professional (build 22000), 64-bit"},
      {"10", make(6, 2, 9200, ws, x64, 48, {10, 0, 21999, 1}), L"Microsoft Windows 10 Professional (build 21999), 64-bit"},
      {"8.1", make(6, 2, 9200, ws, x86, 4, {6, 3, 9600, 1}), L"Microsoft Windows 8.1 Enterprise Edition (build 9600), 32-bit"},
      {"2012", make(6, 2, 9200, srv, x64, 8, {6, 2, 9200, 1}),
       L"Microsoft Windows Server 2012 Datacenter Edition (build 9200), 64-bit"},
      {"10.1", make(6, 2, 9200, srv, x64, 7, {10, 1, 30000, 1}), L"Microsoft UNKNOWN Standard Edition (build 30000), 64-bit"},
      {"unknown edition", make(6, 2, 9200, srv, x64, 121, {10, 0, 20348, 1}),
       L"Microsoft Windows Server 2022  (build 20348), 64-bit"},
      {"other architecture", make(6, 1, 7600, ws, 12, 1), L"Microsoft Windows 7 Ultimate Edition (build 7600)"},
      {"2003 R2", make(5, 2, 3790, srv, x64, 0, {}, L"Service Pack 2", 0x2, true),
       L"Microsoft Windows Server 2003 R2, Enterprise x64 Edition Service Pack 2 (build 3790)"},
      {"2003 web", make(5, 2, 3790, srv, x86, 0, {}, L"", 0x400), L"Microsoft Windows Server 2003, Web Edition (build 3790)"},
      {"2003 cluster", make(5, 2, 3790, srv, x86, 0, {}, L"", 0x4080),
       L"Microsoft Windows Server 2003, Compute Cluster Edition (build 3790)"},
      {"2003 itanium", make(5, 2, 3790, srv, ia64, 0, {}, L"", 0x82),
       L"Microsoft Windows Server 2003, Datacenter Edition for Itanium-based Systems (build 3790)"},
      {"storage server", make(5, 2, 3790, srv, x86, 0, {}, L"", 0x2000),
       L"Microsoft Windows Storage Server 2003Standard Edition (build 3790)"},
      {"XP x64", make(5, 2, 3790, ws, x64, 0, {}, L"Service Pack 2"),
       L"Microsoft Windows XP Professional x64 Edition Service Pack 2 (build 3790)"},
      {"2000 advanced", make(5, 0, 2195, srv, x86, 0, {}, L"", 0x2), L"Microsoft Windows 2000 Advanced Server (build 2195)"},
      {"2000 pro", make(5, 0, 2195, ws, x86, 0), L"Microsoft Windows 2000 Professional (build 2195)"},
      {"NT 4", make(4, 0, 1381, srv, x86, 0), L""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::save_host_profile(c.profile));
    operating_system os;
    EXPECT_EQ(os.name, c.name) << c.what;
  }
}

TEST_F(Environment, VersionRecordAndPredicates) {
  platform::save_host_profile(make(6, 2, 9200, srv, x64, 7, {10, 0, 17763, 1}));
  operating_system os;
  EXPECT_EQ(os.version.dwMajorVersion, 10u);
  EXPECT_EQ(os.version.dwMinorVersion, 0u);
  EXPECT_EQ(os.version.dwBuildNumber, 17763u);
  EXPECT_EQ(os.product, 7u);
  EXPECT_TRUE(os.is_vista_or_later());
  EXPECT_TRUE(os.is_win8_or_later());
  EXPECT_FALSE(os.is_x86());
  EXPECT_EQ(os.get_architecture(), L"amd64");
  EXPECT_TRUE(is_windows_version_or_greater(6, 1, 0));
  EXPECT_FALSE(is_windows_version_or_greater(10, 1, 0));

  operating_system copy = os;
  operating_system other(platform::OSVERSIONINFOEXW{}, platform::SYSTEM_INFO{}, 0, L"offline");
  EXPECT_EQ(other.get_architecture(), L"x86");
  other = copy;
  EXPECT_EQ(other.name, os.name);
  EXPECT_EQ(other.version.dwBuildNumber, 17763u);

  platform::save_host_profile(make(5, 2, 3790, srv, x86, 0, {}, L"", 0x2, true));
  EXPECT_FALSE(operating_system().is_server_2003());  // R2
  platform::save_host_profile(make(5, 2, 3790, srv, ia64, 0));
  EXPECT_TRUE(operating_system().is_server_2003());
  EXPECT_EQ(operating_system().get_architecture(), L"ia64");
  platform::save_host_profile(make(5, 0, 2195, ws, x86, 0));
  EXPECT_TRUE(operating_system().is_windows_2000());
  EXPECT_TRUE(operating_system().is_x86());
  EXPECT_FALSE(operating_system().is_vista_or_later());
}

TEST_F(Environment, UnreadableKernelLeavesTheConstructor) {
  platform::save_host_profile(host_profile{});
  velmor_test::write_file(platform::system_folder() / "kernel32.dll", "not a library");
  EXPECT_THROW(operating_system(), file_version_info_exception);
}

class fake_identity : public machine_identity_source {
 public:
  fake_identity(std::wstring serial, std::wstring uuid, bool uuid_fails = false)
      : serial_(std::move(serial)), uuid_(std::move(uuid)), uuid_fails_(uuid_fails) {}
  std::wstring identifying_number() override { return serial_; }
  std::wstring uuid() override {
    ++uuid_reads;
    if (uuid_fails_) throw std::runtime_error("no UUID property");
    return uuid_;
  }
  int uuid_reads = 0;

 private:
  std::wstring serial_, uuid_;
  bool uuid_fails_;
};

TEST_F(Environment, MachineUuidFromTheProductRecord) {
  struct {
    const char* what;
    std::wstring serial, uuid, expected;
  } cases[] = {
      {"vmware", L"VMware-56 4d 1a 2b 3c 4d 5e 6f-70 81 92 a3 b4 C5 d6 e7", L"ignored",
       L"564d1a2b-3c4d-5e6f-7081-92a3b4c5d6e7"},
      {"plain uuid", L"SN-0001", L"4C4C4544-0042-3510-8058-B3C04F4A3532", L"4c4c4544-0042-3510-8058-b3c04f4a3532"},
      {"all zero", L"SN-0001", L"00000000-0000-0000-0000-000000000000", L""},
      {"no uuid, short serial", L"1234567890", L"Not Available", L""},
      {"braced uuid, short serial", L"SN", L"{4C4C4544-0042-3510-8058-B3C04F4A3532}",
       L"4c4c4544-0042-3510-8058-b3c04f4a3532"},
      // md5("ABCDEFGHIJK") = 0d2b6f5e5a7e4b4c... cut into 8-4-4-4-12
      {"no uuid, long serial", L"ABCDEFGHIJK", L"", L""},
      // Fewer than 16 parts: the UUID property instead of reading past the parts.
      {"short vmware serial", L"VMware-56 4d 1a", L"11111111-2222-3333-4444-555555555555",
       L"11111111-2222-3333-4444-555555555555"},
      {"vmware serial, non-hex parts", L"VMware-zz 4d 1a 2b 3c 4d 5e 6f-70 81 92 a3 b4 c5 d6 e7", L"", L""},
  };
  for (const auto& c : cases) {
    set_machine_identity_source(std::make_shared<fake_identity>(c.serial, c.uuid));
    std::wstring expected = c.expected;
    if (std::string(c.what) == "no uuid, long serial") {
      std::string d = tessel::md5_hex("ABCDEFGHIJK");
      expected = std::wstring(d.begin(), d.end());
      expected = expected.substr(0, 8) + L"-" + expected.substr(8, 4) + L"-" + expected.substr(12, 4) + L"-" +
                 expected.substr(16, 4) + L"-" + expected.substr(20);
    }
    EXPECT_EQ(get_machine_uuid(), expected) << c.what;
  }
  auto failing = std::make_shared<fake_identity>(L"SN-1", L"", true);
  set_machine_identity_source(failing);
  EXPECT_EQ(get_machine_uuid(), L"");
  EXPECT_EQ(failing->uuid_reads, 1);
}

// A record that gives no identity says what it held, at warning level,
// unless it holds nothing at all: a machine whose firmware names no product
// (a virtual machine without firmware tables) is said at a lower level.
TEST_F(Environment, NoMachineUuidSaysWhatTheRecordHeld) {
  class unreadable : public machine_identity_source {
   public:
    std::wstring identifying_number() override { throw std::runtime_error("no product record here"); }
    std::wstring uuid() override { return L""; }
  };
  struct {
    const char* what;
    std::shared_ptr<machine_identity_source> source;
    const wchar_t* level;  // the line's level letter
    std::wstring said;
  } cases[] = {
      {"empty record", std::make_shared<fake_identity>(L"", L""), L"|N|",
       L"holds no IdentifyingNumber and no UUID, as on a machine whose firmware names no product"},
      {"empty serial, no UUID property", std::make_shared<fake_identity>(L"", L"", true), L"|N|",
       L"holds no IdentifyingNumber and no UUID, as on a machine whose firmware names no product (a virtual machine "
       L"without firmware tables, say): no UUID property"},
      {"unusable UUID", std::make_shared<fake_identity>(L"1234567890", L"Not Available"), L"|W|",
       L"holds IdentifyingNumber \"1234567890\" and UUID \"Not Available\", which give no GUID"},
      {"UUID unreadable", std::make_shared<fake_identity>(L"SN-1", L"", true), L"|W|",
       L"holds IdentifyingNumber \"SN-1\", and its UUID cannot be read (no UUID property)"},
      {"record unreadable", std::make_shared<unreadable>(), L"|W|",
       L"Win32_ComputerSystemProduct cannot be read (no product record here)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_machine_identity_source(c.source);
    {
      // At the programs' default level only the warnings are written.
      velmor_test::log_capture log(2);
      EXPECT_EQ(get_machine_uuid(), L"");
      EXPECT_EQ(log.count(L"Cannot get computer system product uuid"), std::wstring(c.level) == L"|W|" ? 1u : 0u);
    }
    velmor_test::log_capture log(3);
    EXPECT_EQ(get_machine_uuid(), L"");
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(L"Cannot get computer system product uuid: "), std::wstring::npos)
        << platform::wide_to_utf8(lines[0]);
    EXPECT_NE(lines[0].find(c.level), std::wstring::npos) << platform::wide_to_utf8(lines[0]);
    EXPECT_NE(lines[0].find(c.said), std::wstring::npos) << platform::wide_to_utf8(lines[0]);
  }
}

TEST_F(Environment, MachineUuidComesFromWmiByDefault) {
  set_machine_identity_source(nullptr);
  auto& cimv2 = platform::wmi::repository::local().ns(L"root\\cimv2");
  cimv2.set_provider(L"Win32_ComputerSystemProduct",
                     [](platform::wmi::cim_namespace& ns, std::vector<platform::com_ptr<platform::wmi::cim_object>>& out) {
                       auto product = ns.new_instance(L"Win32_ComputerSystemProduct");
                       product->set(L"IdentifyingNumber", L"VMware-56 4d 1a 2b 3c 4d 5e 6f-70 81 92 a3 b4 c5 d6 e7")
                           .set(L"Name", L"VMware Virtual Platform")
                           .set(L"Version", L"None");
                       out.push_back(product);
                     });
  EXPECT_EQ(get_machine_uuid(), L"564d1a2b-3c4d-5e6f-7081-92a3b4c5d6e7");
  platform::wmi::repository::reset();
}

TEST_F(Environment, WinpeUnlessTheKeyIsNotThere) {
  set_winpe_key_probe([] { return 2L; });  // ERROR_FILE_NOT_FOUND
  EXPECT_FALSE(is_winpe());
  for (long status : {0L, 5L, 1009L}) {
    set_winpe_key_probe([status] { return status; });
    EXPECT_TRUE(is_winpe()) << status;
  }

  set_winpe_key_probe(nullptr);  // the registry of this machine root
  EXPECT_FALSE(is_winpe());
  platform::HKEY key = nullptr;
  ASSERT_EQ(platform::RegCreateKeyExW(platform::HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows NT\\CurrentVersion\\WinPE",
                                      0, nullptr, 0, platform::KEY_ALL_ACCESS, nullptr, &key, nullptr),
            0);
  platform::RegCloseKey(key);
  EXPECT_TRUE(is_winpe());
}

TEST_F(Environment, WorkgroupAndDomain) {
  host_profile p;
  p.computer_name = L"corpdb";
  p.workgroup = L"WORKGROUP";
  platform::save_host_profile(p);
  EXPECT_FALSE(is_domain_member());
  EXPECT_EQ(get_workgroup_name(), L"WORKGROUP");
  EXPECT_EQ(get_netbios_domain_name(), L"");
  EXPECT_EQ(get_domain_name(), L"");

  struct {
    std::wstring host, domain, dns, expected;
  } cases[] = {
      {L"corpdb", L"CORP", L"Corp.Example.com", L"corp.example.com"},
      {L"corpdb", L"CORP", L"ad.corp.example.com", L"corp.example.com"},
      {L"corpdb", L"CORP", L"corporate.example.com", L""},  // not at a label's end
      {L"corpdb", L"CORP", L"example.com", L""},            // only the host label holds it
      {L"web01", L"SALES", L"hq.example.com", L""},
  };
  for (const auto& c : cases) {
    p.computer_name = c.host;
    p.domain = c.domain;
    p.dns_domain = c.dns;
    platform::save_host_profile(p);
    EXPECT_TRUE(is_domain_member());
    EXPECT_EQ(get_workgroup_name(), L"");
    EXPECT_EQ(get_netbios_domain_name(), c.domain);
    EXPECT_EQ(get_domain_name(), c.expected) << std::string(c.dns.begin(), c.dns.end());
  }
  EXPECT_EQ(get_computer_name(), L"WEB01");
  EXPECT_EQ(get_computer_name_ex(platform::ComputerNameDnsFullyQualified), L"web01.hq.example.com");
}

TEST_F(Environment, HostFacts) {
  EXPECT_EQ(is_local_system(), ::geteuid() == 0);
  host_profile p;
  p.privileges = std::vector<std::wstring>{L"SeBackupPrivilege"};
  platform::save_host_profile(p);
  EXPECT_TRUE(enable_privilege(L"SeBackupPrivilege"));
  EXPECT_FALSE(enable_privilege(L"SeShutdownPrivilege"));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_NOT_ALL_ASSIGNED);

  EXPECT_EQ(get_error_message(5), L"Access is denied.");
  EXPECT_EQ(get_error_message(0x7FFF1234), L"");
#if defined(__x86_64__) || defined(__i386__)
  EXPECT_FALSE(get_cpu_name().empty());
#endif
  std::wstring temp = get_temp_folder();
  ASSERT_FALSE(temp.empty());
  EXPECT_NE(temp.back(), L'/');
  EXPECT_TRUE(std::filesystem::is_directory(std::string(temp.begin(), temp.end())));

  EXPECT_EQ(get_module_path(), platform::utf8_to_wide(platform::program_path().string()));
  EXPECT_FALSE(get_module_folder().empty());
  EXPECT_EQ(get_windows_folder(), platform::utf8_to_wide((root_.path() / "Windows").string()));
  EXPECT_EQ(get_system_folder(), platform::utf8_to_wide((root_.path() / "Windows" / "System32").string()));

  ::setenv("VELMOR_ENV_TEST", "value \xc3\xa9", 1);
  EXPECT_EQ(get_environment_variable(L"VELMOR_ENV_TEST"), L"value \u00e9");
  ::unsetenv("VELMOR_ENV_TEST");
  EXPECT_EQ(get_environment_variable(L"VELMOR_ENV_TEST"), L"");
  EXPECT_EQ(get_environment_variable(L"A=B"), L"");
}

}  // namespace
