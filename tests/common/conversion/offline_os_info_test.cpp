// The facts of an offline Windows read from its kernel and hives: version
// sources, product options, suites, evaluation images, kernels of every
// machine type (and files that only look like one), the primary domain and
// every rule of a pending update.
#include <gtest/gtest.h>

#include <boost/exception/get_error_info.hpp>
#include <cstring>

#include "common/conversion/offline_os_info.hpp"
#include "offline_system.hpp"
#include "platform/process_env.hpp"
#include "platform/registry/registry_api.hpp"
#include "tessel/windows/file_version_info.hpp"

using namespace convert;
using namespace conversion_test;

namespace {

class offline_facts : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_machine_root(root_ / "machine");
    ::setenv("VELMOR_LOCAL_SYSTEM", "1", 1);
  }
  void TearDown() override {
    ::unsetenv("VELMOR_LOCAL_SYSTEM");
    platform::registry_store::close_all();
    platform::set_machine_root({});
  }
  // A fresh offline Windows for each case.
  std::wstring windows(const system_texts& t, const std::string& kernel = kernel_image(0x8664)) {
    auto folder = root_ / ("case" + std::to_string(++n_));
    return make_offline_windows(folder, t, kernel).wstring();
  }
  static std::uint32_t error_of(const boost::exception& e) {
    auto* n = boost::get_error_info<tessel::throw_errorno_>(e);
    return n ? *n : 0;
  }
  velmor_test::temp_dir root_{"osinfo"};
  int n_ = 0;
};

TEST_F(offline_facts, a_2012r2_server) {
  auto info = get_offline_os_info(windows(server_2012r2()));
  EXPECT_EQ(info.major_version, 6u);
  EXPECT_EQ(info.minor_version, 3u);
  EXPECT_EQ(info.current_version, L"6.3");
  EXPECT_EQ(info.product_type, 3);
  EXPECT_EQ(info.suite_mask, 0x0110u);
  EXPECT_EQ(info.pe_machine, 0x8664u);
  EXPECT_EQ(info.architecture, L"amd64");
  EXPECT_EQ(info.computer_name, L"SRV12");
  EXPECT_EQ(info.tcpip_domain, L"example.test");
  EXPECT_EQ(info.time_zone, L"UTC");
  EXPECT_EQ(info.system_root, L"C:\\Windows");
  EXPECT_EQ(info.product_name, L"Windows Server 2012 R2");
  EXPECT_EQ(info.registered_owner, L"ops");
  EXPECT_FALSE(info.update_pending);
  EXPECT_FALSE(info.evaluation);
  EXPECT_EQ(info.driver_subpath(), L"2k12r2\\AMD64");
  ASSERT_TRUE(info.hive_editor);
  auto os = info.to_operating_system();
  EXPECT_EQ(os.version.dwOSVersionInfoSize, 284u);
  EXPECT_EQ(os.version.dwMajorVersion, 6u);
  EXPECT_EQ(os.version.dwPlatformId, 2u);
  EXPECT_EQ(os.version.wProductType, 3);
  EXPECT_EQ(os.version.wSuiteMask, 0x0110);
  EXPECT_EQ(os.system.wProcessorArchitecture, 9);
  EXPECT_EQ(os.name, L"Windows Server 2012 R2");
}

TEST_F(offline_facts, versions_products_and_editions) {
  auto digital_id = [](const std::string& third, std::size_t size) {
    std::string id(size, '\0');
    auto put = [&](std::size_t at, const std::string& text) {
      std::string u = utf16(text);
      if (at + u.size() <= id.size()) std::memcpy(&id[at], u.data(), u.size());
    };
    put(0x118, "Retail");
    put(0x3F8, "Volume");
    put(0x478, third);
    return "\"DigitalProductId4\"=hex:" + hex_bytes(id) + "\n";
  };
  struct row {
    const char* name;
    std::string version_lines;  // replaces CurrentVersion
    std::string product_type;
    std::string extra_software;
    std::uint32_t major, minor;
    std::int32_t product;
    bool evaluation;
    const wchar_t* subpath;
  };
  const row rows[] = {
      {"numbers win", "\"CurrentMajorVersionNumber\"=dword:0000000a\n\"CurrentMinorVersionNumber\"=dword:00000000\n"
                      "\"CurrentVersion\"=\"6.3\"\n",
       "WinNT", "", 10, 0, 1, false, L"w10\\AMD64"},
      {"one part", "\"CurrentVersion\"=\"6\"\n", "ServerNT", "", 0, 0, 3, false, L"AMD64"},
      {"dc in lower case", "\"CurrentVersion\"=\"6.1\"\n", "lanmannt", "", 6, 1, 2, false, L"2k8r2\\AMD64"},
      {"other product", "\"CurrentVersion\"=\"5.2\"\n", "Professional", "", 5, 2, 0, false, L"2k3\\AMD64"},
      {"eval", "\"CurrentVersion\"=\"6.3\"\n", "ServerNT", digital_id("eval", 0x500), 6, 3, 3, true, L"2k12r2\\AMD64"},
      {"retail", "\"CurrentVersion\"=\"6.2\"\n", "WinNT", digital_id("RTL", 0x500), 6, 2, 1, false, L"w8\\AMD64"},
      // Shorter than the third field: read no further than the data.
      {"short id", "\"CurrentVersion\"=\"6.0\"\n", "WinNT", digital_id("EVAL", 0x47A), 6, 0, 1, false, L"w7\\AMD64"},
  };
  for (const auto& r : rows) {
    system_texts t = server_2012r2();
    auto at = t.software.find("\"CurrentVersion\"=\"6.3\"\n");
    t.software.replace(at, std::strlen("\"CurrentVersion\"=\"6.3\"\n"), r.version_lines + r.extra_software);
    auto pt = t.system.find("\"ServerNT\"");
    t.system.replace(pt, std::strlen("\"ServerNT\""), "\"" + r.product_type + "\"");
    auto info = get_offline_os_info(windows(t));
    EXPECT_EQ(info.major_version, r.major) << r.name;
    EXPECT_EQ(info.minor_version, r.minor) << r.name;
    EXPECT_EQ(info.product_type, r.product) << r.name;
    EXPECT_EQ(info.evaluation, r.evaluation) << r.name;
    EXPECT_EQ(info.driver_subpath(), r.subpath) << r.name;
    if (r.version_lines.find("Major") != std::string::npos) {
      EXPECT_EQ(info.current_version, L"") << r.name;
    }
  }
}

TEST_F(offline_facts, kernels_of_every_machine_and_broken_ones) {
  auto x86 = get_offline_os_info(windows(server_2012r2(), kernel_image(0x14C)));
  EXPECT_EQ(x86.architecture, L"x86");
  EXPECT_EQ(x86.driver_subpath(), L"2k12r2\\X86");
  auto arm = get_offline_os_info(windows(server_2012r2(), kernel_image(0xAA64)));
  EXPECT_EQ(arm.pe_machine, 0xAA64u);
  EXPECT_EQ(arm.architecture, L"");
  EXPECT_EQ(arm.driver_subpath(), L"2k12r2");
  try {
    get_offline_os_info(windows(server_2012r2(), kernel_image(0x200)));
    ADD_FAILURE() << "an Itanium kernel was accepted";
  } catch (const convert::exception& e) {
    EXPECT_EQ(error_of(e), 0xE0000233u);
  }
  // The header offset points past the file's end: not a PE image.
  std::string cut = kernel_image(0x8664);
  offline_os_info probe;
  auto file = root_ / "cut.exe";
  std::string beyond = cut;
  beyond[0x3C] = '\xF0';
  beyond[0x3D] = '\xFF';
  beyond[0x3E] = '\x0F';
  std::ofstream(file, std::ios::binary) << beyond;
  EXPECT_EQ(get_pe_machine_type(file.wstring(), probe), 87u);
  std::ofstream(file, std::ios::binary) << cut.substr(0, 0x3E);
  EXPECT_EQ(get_pe_machine_type(file.wstring(), probe), 87u);
  EXPECT_EQ(get_pe_machine_type(L"", probe), 87u);
  EXPECT_EQ(get_pe_machine_type((root_ / "none.exe").wstring(), probe), 2u);
  EXPECT_EQ(probe.pe_machine, 0u);
  // A kernel without version information: the reader's exception.
  EXPECT_THROW(get_offline_os_info(windows(server_2012r2(), "MZ not much")),
               tessel::windows::file_version_info_exception);
  // The version key or the product options missing.
  system_texts no_version = server_2012r2();
  no_version.software = "[\\Microsoft]\n\n";
  try {
    get_offline_os_info(windows(no_version));
    ADD_FAILURE();
  } catch (const convert::exception& e) {
    EXPECT_EQ(error_of(e), 0xE0000233u);
  }
  system_texts no_options = server_2012r2();
  no_options.system = "[\\Select]\n\"Default\"=dword:00000001\n\n[\\ControlSet001\\Control]\n\n";
  EXPECT_THROW(get_offline_os_info(windows(no_options)), convert::exception);
}

TEST_F(offline_facts, pending_updates_by_version) {
  struct row {
    const char* name;
    const char* version;
    std::string session_manager;  // values of Session Manager
    std::string software_key;     // an extra SOFTWARE key
    bool pending_xml;
    bool pending;
  };
  const std::string renames = "\"PendingFileRenameOperations\"=" + multi_sz({"\\??\\C:\\x", "!\\??\\C:\\y"}) + "\n";
  const std::string empty_renames = "\"PendingFileRenameOperations\"=" + multi_sz({}) + "\n";
  const row rows[] = {
      {"2003 renames", "5.2", renames, "", false, true},
      {"2003 empty renames", "5.2", empty_renames, "", false, false},
      {"2003 none", "5.2", "", "", false, false},
      {"2003 reboot required", "5.2", "",
       "[\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update\\RebootRequired]\n\n", false, true},
      {"2008r2 pending.xml", "6.1", "", "", true, true},
      {"2008r2 renames only", "6.1", renames, "", false, false},
      {"2008r2 reboot pending", "6.1", "",
       "[\\Microsoft\\Windows\\CurrentVersion\\Component Based Servicing\\RebootPending]\n\n", false, true},
  };
  for (const auto& r : rows) {
    system_texts t = server_2012r2();
    t.software.replace(t.software.find("6.3"), 3, r.version);
    t.software += r.software_key;
    t.system.replace(t.system.find("[\\ControlSet001\\Control\\Session Manager]\n"),
                     std::strlen("[\\ControlSet001\\Control\\Session Manager]\n"),
                     "[\\ControlSet001\\Control\\Session Manager]\n" + r.session_manager);
    auto w = windows(t);
    if (r.pending_xml) {
      fs::create_directories(fs::path(w) / "Winsxs");
      std::ofstream(fs::path(w) / "Winsxs" / "pending.xml") << "<x/>";
    }
    EXPECT_EQ(get_offline_os_info(w).update_pending, r.pending) << r.name;
  }
}

TEST_F(offline_facts, primary_domain_only_for_an_administrator) {
  auto policy = [](std::size_t size, const std::string& name) {
    std::string data(size, '\0');
    std::string u = utf16(name) + std::string(2, '\0');
    if (8 + u.size() <= size) std::memcpy(&data[8], u.data(), u.size());
    return "[\\Policy\\PolPrDmN]\n@=hex(0):" + hex_bytes(data) + "\n\n";
  };
  system_texts t = server_2012r2();
  t.security = policy(40, "CORP");
  auto w = windows(t);
  EXPECT_EQ(get_offline_os_info(w).primary_domain, L"CORP");
  ::setenv("VELMOR_LOCAL_SYSTEM", "0", 1);
  EXPECT_EQ(get_offline_os_info(w).primary_domain, L"");
  ::setenv("VELMOR_LOCAL_SYSTEM", "1", 1);
  system_texts s = server_2012r2();
  s.security = policy(6, "");
  EXPECT_EQ(get_offline_os_info(windows(s)).primary_domain, L"");
  // An image without a SECURITY hive: no domain, no failure.
  auto bare = windows(server_2012r2());
  fs::remove(fs::path(bare) / "System32" / "config" / "SECURITY");
  EXPECT_EQ(get_offline_os_info(bare).primary_domain, L"");
}

TEST(driver_subpaths, by_version_and_product) {
  struct row {
    std::uint32_t major, minor;
    std::int32_t product;
    std::uint32_t machine;
    const wchar_t* subpath;
  };
  for (const auto& r : {row{10, 0, 3, 0x8664, L"2k16\\AMD64"}, row{6, 0, 3, 0x14C, L"2k8\\X86"},
                        row{6, 1, 1, 0x14C, L"w7\\X86"}, row{6, 0, 1, 0x14C, L"w7\\X86"},
                        row{6, 2, 3, 0x8664, L"2k12\\AMD64"}, row{6, 3, 1, 0x8664, L"w8.1\\AMD64"},
                        row{6, 4, 3, 0x8664, L"2k12r2\\AMD64"}, row{5, 1, 1, 0x14C, L"xp\\X86"},
                        row{5, 1, 3, 0x14C, L"xp\\X86"}, row{5, 2, 1, 0x8664, L"2k3\\AMD64"},
                        row{5, 0, 1, 0x14C, L"X86"}, row{4, 0, 1, 0x200, L""}}) {
    offline_os_info info;
    info.major_version = r.major;
    info.minor_version = r.minor;
    info.product_type = r.product;
    info.pe_machine = r.machine;
    EXPECT_EQ(info.driver_subpath(), r.subpath) << r.major << "." << r.minor << " " << r.product;
  }
  EXPECT_EQ(conversion_kind_name(conversion_kind::aliyun), L"aliyun");
  EXPECT_EQ(conversion_kind_name(static_cast<conversion_kind>(9)), L"unknown");
}

}  // namespace
