/*
 * Runs the Win32-style host calls and compares their answers with a profile saved under a
 * temporary machine root. Tests fill a host_profile and save it, and the version, name, domain and
 * privilege calls that follow answer from it; with none saved, defaults apply. Enabled privileges
 * belong to a thread and shutdown requests to a shared record, so the restart test depends on the
 * order of its calls. The volume test asks about real mounts instead and sets no root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "platform/errors.hpp"
#include "platform/host/host_identity.hpp"
#include "platform/host/host_profile.hpp"
#include "platform/host/restart.hpp"
#include "platform/host/volumes.hpp"
#include "platform/pe/version_resource.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"
#include "test_support.hpp"

namespace {

using namespace platform;

// GoogleTest builds a new object for each test, so no profile carries over. root_ exists before
// SetUp runs and is destroyed after TearDown, so the machine root is unset while its folder still
// stands.
class Host : public ::testing::Test {
 protected:
  void SetUp() override { set_machine_root(root_.path()); }
  void TearDown() override { set_machine_root({}); }
  velmor_test::temp_dir root_{"host"};
};

std::wstring kernel32_version() {
  std::wstring file = utf8_to_wide((system_folder() / "kernel32.dll").string());
  std::vector<std::uint8_t> block;
  if (!GetFileVersionInfoW(file, GetFileVersionInfoSizeW(file), block)) return L"<none>";
  const std::uint8_t* v;
  UINT n;
  // The path "\" asks for the fixed part. v points into block, so block has to outlive f.
  if (!VerQueryValueW(block, L"\\", &v, &n)) return L"<none>";
  const auto* f = reinterpret_cast<const VS_FIXEDFILEINFO*>(v);
  // Each DWORD packs two 16-bit parts, the higher one first: 5.2.3790.4455 is stored as 0x00050002
  // and 0x0ECE1167.
  return std::to_wstring(f->dwFileVersionMS >> 16) + L"." + std::to_wstring(f->dwFileVersionMS & 0xFFFF) + L"." +
         std::to_wstring(f->dwFileVersionLS >> 16) + L"." + std::to_wstring(f->dwFileVersionLS & 0xFFFF);
}

// GetVersionExW says 6.2 while kernel32.dll says 10.0.20348.1. Both are expected: Windows also
// reports 6.2 to programs that do not declare support for later versions, and the file shows the
// real build.
TEST_F(Host, WithoutProfileTheMachineIsA64BitWindowsServer) {
  OSVERSIONINFOEXW v{};
  v.dwOSVersionInfoSize = sizeof v;
  ASSERT_TRUE(GetVersionExW(v));
  EXPECT_EQ(v.dwPlatformId, 2u);
  EXPECT_EQ(v.dwMajorVersion, 6u);
  EXPECT_EQ(v.dwMinorVersion, 2u);
  EXPECT_EQ(v.wProductType, VER_NT_SERVER);
  SYSTEM_INFO s;
  GetNativeSystemInfo(s);
  EXPECT_EQ(s.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
  EXPECT_GE(s.dwNumberOfProcessors, 1u);
  EXPECT_EQ(kernel32_version(), L"10.0.20348.1");
  EXPECT_EQ(GetSystemMetrics(SM_SERVERR2), 0);
  // The size field tells the call which structure it was given; 100 fits neither the plain nor the
  // extended one, so the call has to fail.
  v.dwOSVersionInfoSize = 100;
  EXPECT_FALSE(GetVersionExW(v));
}

TEST_F(Host, ProfileRoundTripsAndCarriesItsKernelVersion) {
  host_profile p;
  p.major = 5;
  p.minor = 2;
  p.build = 3790;
  p.service_pack = L"Service Pack 2";
  p.service_pack_major = 2;
  p.suite_mask = 0x4002;
  p.product_type = VER_NT_DOMAIN_CONTROLLER;
  p.architecture = PROCESSOR_ARCHITECTURE_INTEL;
  p.product = 0;
  p.server_r2 = true;
  // Kept apart from major, minor and build: the file's last part, 4455, appears in no other field.
  p.kernel32_version = {5, 2, 3790, 4455};
  p.domain = L"CORP";
  p.dns_domain = L"corp.example.com";
  // An optional list, so a profile that names no privileges differs from one with an empty list.
  p.privileges = std::vector<std::wstring>{L"SeBackupPrivilege"};
  ASSERT_TRUE(save_host_profile(p));
  host_profile q = load_host_profile();
  EXPECT_EQ(q.build, 3790u);
  EXPECT_EQ(q.service_pack, L"Service Pack 2");
  EXPECT_EQ(q.suite_mask, 0x4002);
  EXPECT_EQ(q.product_type, VER_NT_DOMAIN_CONTROLLER);
  EXPECT_EQ(q.architecture, PROCESSOR_ARCHITECTURE_INTEL);
  EXPECT_TRUE(q.server_r2);
  EXPECT_EQ(q.domain, L"CORP");
  ASSERT_TRUE(q.privileges.has_value());
  EXPECT_EQ(*q.privileges, std::vector<std::wstring>{L"SeBackupPrivilege"});
  EXPECT_EQ(kernel32_version(), L"5.2.3790.4455");
  // Preset to 99 so that the zero checked below must have been written by the failing call.
  DWORD product = 99;
  EXPECT_FALSE(GetProductInfo(5, 2, 0, 0, &product));
  EXPECT_EQ(product, 0u);
  OSVERSIONINFOEXW v{};
  v.dwOSVersionInfoSize = sizeof v;
  GetVersionExW(v);
  EXPECT_EQ(utf16_to_wide(v.szCSDVersion), L"Service Pack 2");

  // The reset has to bring back both the default build and the default kernel32.dll, not just one
  // of them.
  reset_host_profile();
  EXPECT_EQ(load_host_profile().build, 9200u);
  EXPECT_EQ(kernel32_version(), L"10.0.20348.1");
}

TEST_F(Host, NamesComeFromTheHostNameAndTheProfile) {
  // Zero-filled, and the call is given one byte less, so the name stays terminated even when it is
  // cut.
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  std::wstring host = utf8_to_wide(buf);
  // Without a dot find gives npos, and substr then takes the whole name.
  std::wstring label = host.substr(0, host.find(L'.'));
  std::wstring netbios;
  ASSERT_TRUE(get_computer_name(ComputerNameNetBIOS, netbios));
  EXPECT_LE(netbios.size(), 15u);
  // The real host name is unknown here, so just its length is checked: a label of 9 characters
  // stays 9, one of 27 becomes 15.
  EXPECT_EQ(netbios.size(), std::min<std::size_t>(label.size(), 15));

  host_profile p;
  p.computer_name = L"fileserver-with-a-long-name";
  p.dns_domain = L"corp.example.com";
  save_host_profile(p);
  std::wstring name;
  ASSERT_TRUE(get_computer_name(ComputerNameNetBIOS, name));
  // The first 15 of the 27 characters, in upper case.
  EXPECT_EQ(name, L"FILESERVER-WITH");
  ASSERT_TRUE(get_computer_name(ComputerNameDnsHostname, name));
  EXPECT_EQ(name, L"fileserver-with-a-long-name");
  ASSERT_TRUE(get_computer_name(ComputerNameDnsFullyQualified, name));
  EXPECT_EQ(name, L"fileserver-with-a-long-name.corp.example.com");
  EXPECT_FALSE(get_computer_name(ComputerNameMax, name));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // A DNS domain alone does not make the machine a member; without p.domain it stays in WORKGROUP
  // and has no SID.
  EXPECT_EQ(query_primary_domain().name, L"WORKGROUP");
  EXPECT_FALSE(query_primary_domain().has_sid);
  p.domain = L"CORP";
  save_host_profile(p);
  EXPECT_EQ(query_primary_domain().name, L"CORP");
  EXPECT_TRUE(query_primary_domain().has_sid);
}

TEST_F(Host, PrivilegesAreEnabledOnlyWhenHeld) {
  host_profile p;
  p.privileges = std::vector<std::wstring>{L"SeShutdownPrivilege"};
  save_host_profile(p);
  EXPECT_EQ(enable_thread_privilege(L"SeNoSuchPrivilege"), ERROR_NO_SUCH_PRIVILEGE);
  // SeDebugPrivilege is a known name but not in the profile's list, hence a different error from
  // the unknown name above.
  EXPECT_EQ(enable_thread_privilege(L"SeDebugPrivilege"), ERROR_NOT_ALL_ASSIGNED);
  EXPECT_FALSE(thread_privilege_enabled(L"SeDebugPrivilege"));
  // Enabled in lower case and queried in mixed case, so names have to match regardless of case.
  EXPECT_EQ(enable_thread_privilege(L"seshutdownprivilege"), ERROR_SUCCESS);
  EXPECT_TRUE(thread_privilege_enabled(L"SeShutdownPrivilege"));
  // Effective user 0 stands for LocalSystem, so the test holds both as root and as an ordinary
  // user.
  EXPECT_EQ(token_is_local_system(), ::geteuid() == 0);
}

TEST_F(Host, RestartIsRecordedNeverDone) {
  clear_shutdown_record();
  // Joined at once, so this refused request is the first one in the record.
  std::thread([] {  // a thread without the privilege enabled
    EXPECT_FALSE(InitiateSystemShutdownW(L"no privilege", 0, true, true));
    EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
  }).join();
  ASSERT_EQ(enable_thread_privilege(L"SeShutdownPrivilege"), ERROR_SUCCESS);
  // One scripted result serves one call: "first" fails with it and "second" succeeds again.
  script_shutdown_results({ERROR_NOT_READY});
  EXPECT_FALSE(InitiateSystemShutdownW(L"first", 0, true, true));
  EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
  EXPECT_TRUE(InitiateSystemShutdownW(L"second", 30, true, true));
  auto requests = recorded_shutdown_requests();
  // The refused request counts too: index 0 is the one without the privilege, 1 is "first", 2 is
  // "second".
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].message, L"second");
  EXPECT_EQ(requests[2].timeout_seconds, 30u);
  EXPECT_EQ(requests[1].result, ERROR_NOT_READY);
  std::string log = velmor_test::read_file(root_.path() / "host" / "restart.log");
  EXPECT_NE(log.find("timeout=30\tresult=0\tsecond"), std::string::npos) << log;
  clear_shutdown_record();
}

TEST(Volumes, MountPointOfAPathAndItsVolumeName) {
  velmor_test::temp_dir dir("vol");
  std::wstring mount;
  ASSERT_TRUE(GetVolumePathNameW(utf8_to_wide(dir.path().string()), mount));
  ASSERT_FALSE(mount.empty());
  EXPECT_EQ(mount.back(), L'/');
  std::string m = wide_to_utf8(mount);
  // rfind with position 0 is a starts-with test. The trailing slash is dropped except for the root
  // itself, so "/tmp/" is compared as "/tmp".
  EXPECT_EQ(std::filesystem::canonical(dir.path()).string().rfind(m == "/" ? m : m.substr(0, m.size() - 1), 0), 0u);
  struct stat a, b;
  ASSERT_EQ(::stat(m.c_str(), &a), 0);
  ASSERT_EQ(::stat(dir.path().c_str(), &b), 0);
  // Equal device numbers show that the mount point and the folder lie on the same file system.
  EXPECT_EQ(a.st_dev, b.st_dev);

  ASSERT_TRUE(GetVolumePathNameW(L"/proc/self/status", mount));
  EXPECT_EQ(mount, L"/proc/");
  std::wstring first, second;
  // Asked twice because the name must be stable between calls; "/" must then give a different one.
  ASSERT_TRUE(GetVolumeNameForVolumeMountPointW(L"/proc/", first));
  ASSERT_TRUE(GetVolumeNameForVolumeMountPointW(L"/proc/", second));
  EXPECT_EQ(first, second);
  EXPECT_TRUE(std::regex_match(wide_to_utf8(first), std::regex(R"(\\\\\?\\Volume\{[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}\}\\)")))
      << wide_to_utf8(first);
  ASSERT_TRUE(GetVolumeNameForVolumeMountPointW(L"/", second));
  EXPECT_NE(first, second);

  // The trailing slash is required. With it, an existing folder that is no mount point and a
  // missing folder give two different errors.
  EXPECT_FALSE(GetVolumeNameForVolumeMountPointW(L"/proc", first));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  EXPECT_FALSE(GetVolumeNameForVolumeMountPointW(utf8_to_wide(dir.path().string()) + L"/", first));
  EXPECT_EQ(GetLastError(), ERROR_NOT_A_REPARSE_POINT);
  EXPECT_FALSE(GetVolumeNameForVolumeMountPointW(utf8_to_wide(dir.path().string()) + L"/missing/", first));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
