// Registry edits of an offline system, read back from the hive files by
// hivexget, reglookup and hivexregedit after the editor has let them go:
// the domain controller's restore marks (NTDS, FRS, DFSR), the password
// switch, the service start types, the agent's service and the key backups
// with every value type, also when a backup is made twice.
#include <gtest/gtest.h>

#include "common/conversion/registry_edits.hpp"
#include "offline_system.hpp"
#include "platform/process_env.hpp"
#include "platform/registry/registry_api.hpp"

using namespace convert;
using namespace conversion_test;

namespace {

class offline_registry : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_machine_root(root_ / "machine"); }
  void TearDown() override {
    platform::registry_store::close_all();
    platform::set_machine_root({});
  }
  // The facts of a fresh system whose SYSTEM hive holds the extra text.
  offline_os_info facts(const std::string& system_extra, const char* product = "ServerNT", const char* version = "6.3") {
    system_texts t = server_2012r2();
    t.system += system_extra;
    t.system.replace(t.system.find("\"ServerNT\""), 10, std::string("\"") + product + "\"");
    t.software.replace(t.software.find("6.3"), 3, version);
    last_ = make_offline_windows(root_ / ("case" + std::to_string(++n_)), t, kernel_image(0x8664));
    return get_offline_os_info(last_.wstring());
  }
  fs::path system_hive() const { return last_ / "System32" / "config" / "SYSTEM"; }
  std::string get(const std::string& key, const std::string& value) {
    return velmor_test::hivexget(system_hive(), key, value);
  }
  velmor_test::temp_dir root_{"regedits"};
  fs::path last_;
  int n_ = 0;
};

TEST_F(offline_registry, domain_controller_restore_marks) {
  const std::string ntds = "[\\ControlSet001\\Services\\NTDS\\Parameters]\n\n";
  const std::string frs_auto =
      "[\\ControlSet001\\Services\\NtFrs]\n\"Start\"=dword:00000002\n\n"
      "[\\ControlSet001\\Services\\NtFrs\\Parameters\\Backup/Restore\\Process at Startup]\n\n";
  const std::string frs_manual =
      "[\\ControlSet001\\Services\\NtFrs]\n\"Start\"=dword:00000003\n\n"
      "[\\ControlSet001\\Services\\NtFrs\\Parameters\\Backup/Restore\\Process at Startup]\n\n";
  const std::string dfsr =
      "[\\ControlSet001\\Services\\DFSR]\n\"Start\"=dword:00000002\n\n[\\ControlSet001\\Control\\BackupRestore]\n\n";
  const std::string netlogon = "[\\ControlSet001\\Services\\Netlogon\\Parameters]\n\n";
  struct row {
    const char* name;
    std::string text;
    const char* product;
    const char* version;
    bool authoritative;
    const char* ntds_flag;  // "Database restored from backup"
    const char* burflags;
    const char* sysvol;
    bool restore_id;
    const char* password;  // DisablePasswordChange
  };
  const row rows[] = {
      {"member server", ntds + frs_auto + dfsr + netlogon, "ServerNT", "6.3", true, "", "", "", false, "1"},
      {"dc frs", ntds + frs_auto + dfsr + netlogon, "LanmanNT", "6.3", true, "1", "212", "", false, ""},
      {"dc frs non-auth", ntds + frs_auto, "LanmanNT", "6.3", false, "1", "210", "", false, ""},
      {"dc dfsr", ntds + frs_manual + dfsr, "LanmanNT", "6.3", true, "1", "", "authoritative", true, ""},
      {"dc dfsr non-auth", ntds + dfsr, "LanmanNT", "6.1", false, "1", "", "non-authoritative", true, ""},
      {"dc 2003 frs manual", ntds + frs_manual + dfsr, "LanmanNT", "5.2", true, "1", "", "", false, ""},
  };
  for (const auto& r : rows) {
    {
      auto f = facts(r.text, r.product, r.version);
      disable_machine_password_change(f);
      set_dc_restore_flags(f, r.authoritative);
    }
    EXPECT_EQ(get("\\ControlSet001\\Services\\NTDS\\Parameters", "Database restored from backup"), r.ntds_flag)
        << r.name;
    EXPECT_EQ(get("\\ControlSet001\\Services\\NtFrs\\Parameters\\Backup/Restore\\Process at Startup", "BurFlags"),
              r.burflags)
        << r.name;
    EXPECT_EQ(get("\\ControlSet001\\Services\\DFSR\\Restore", "SYSVOL"), r.sysvol) << r.name;
    std::string id = get("\\ControlSet001\\Control\\BackupRestore\\SystemStateRestore", "LastRestoreId");
    EXPECT_EQ(!id.empty(), r.restore_id) << r.name;
    if (!id.empty()) {
      EXPECT_EQ(id.size(), 36u);
      EXPECT_EQ(id.find_first_of("ABCDEF{}"), std::string::npos) << id;
    }
    EXPECT_EQ(get("\\ControlSet001\\Services\\Netlogon\\Parameters", "DisablePasswordChange"), r.password) << r.name;
  }
  // Each run writes a new restore id.
  auto f = facts(ntds + dfsr, "LanmanNT");
  set_dc_restore_flags(f, true);
  f.hive_editor.reset();
  std::string first = get("\\ControlSet001\\Control\\BackupRestore\\SystemStateRestore", "LastRestoreId");
  {
    auto again = get_offline_os_info(last_.wstring());
    set_dc_restore_flags(again, true);
  }
  EXPECT_NE(get("\\ControlSet001\\Control\\BackupRestore\\SystemStateRestore", "LastRestoreId"), first);
}

TEST_F(offline_registry, start_types_and_the_agent_service) {
  {
    auto f = facts("[\\ControlSet001\\Services\\VMTools]\n\"Start\"=dword:00000002\n\n");
    set_service_start_types(f, {{L"VMTools", 4}, {L"viostor", 0}, {L"absent", 2}});
    EXPECT_TRUE(add_service(f, L"VelmorAgent", L"VelmorAgent", L"%SystemRoot%\\agent\\agent.exe"));
  }
  EXPECT_EQ(get("\\ControlSet001\\Services\\VMTools", "Start"), "4");
  EXPECT_EQ(get("\\ControlSet001\\Services\\viostor", "Start"), "0");
  std::string all = velmor_test::export_hive(system_hive());
  EXPECT_EQ(all.find("Services\\absent"), std::string::npos);
  const std::string agent = "\\ControlSet001\\Services\\VelmorAgent";
  EXPECT_EQ(get(agent, "DisplayName"), "VelmorAgent");
  EXPECT_EQ(get(agent, "ObjectName"), "LocalSystem");
  EXPECT_EQ(get(agent, "ErrorControl"), "1");
  EXPECT_EQ(get(agent, "Start"), "2");
  EXPECT_EQ(get(agent, "Type"), "16");
  EXPECT_EQ(get(agent, "ImagePath"), "%SystemRoot%\\agent\\agent.exe");
  EXPECT_EQ(get("\\ControlSet001\\Control\\SafeBoot\\Network\\VelmorAgent", ""), "Service");
  std::string listing;
  ASSERT_EQ(velmor_test::sh("reglookup " + velmor_test::quoted(system_hive()), &listing), 0);
  EXPECT_NE(listing.find("/ControlSet001/Services/VelmorAgent/ImagePath,EXPAND_SZ,%25SystemRoot%25\\agent\\agent.exe,"),
            std::string::npos)
      << listing;
}

TEST_F(offline_registry, backups_keep_every_value_and_a_second_copy_changes_nothing) {
  const std::string values =
      "[\\ControlSet001\\Services\\x]\n\"q\"=hex(b):01,02,03,04,05,06,07,08\n\"n\"=hex(0):aa\n"
      "\"be\"=hex(5):00,00,00,01\n\"l\"=hex(6):41,00\n\"e\"=hex:\n\"m\"=" +
      multi_sz({"one", "two"}) + "\n\"s\"=\"text\"\n\"x\"=hex(2):25,00,00,00\n\n"
      "[\\ControlSet001\\Services\\x\\Deeper]\n\"d\"=dword:00000007\n\n";
  for (int round = 0; round < 2; ++round) {
    auto f = round == 0 ? facts(values) : get_offline_os_info(last_.wstring());
    auto& e = *f.hive_editor;
    EXPECT_TRUE(copy_registry_key(e, platform::HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\SafeBoot",
                                  L"SYSTEM\\CurrentControlSet\\Control\\SafeBoot_", 2));
    EXPECT_TRUE(copy_registry_key(e, platform::HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services",
                                  L"SYSTEM\\CurrentControlSet\\Services_", 1));
    EXPECT_TRUE(copy_registry_key(e, platform::HKEY_LOCAL_MACHINE, L"SYSTEM\\MountedDevices",
                                  L"SYSTEM\\MountedDevices_", 0));
    EXPECT_FALSE(copy_registry_key(e, platform::HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Nothing",
                                   L"SYSTEM\\CurrentControlSet\\Nothing_", 1));
  }
  // The backups hold the sources' values byte for byte, to their depths.
  std::string text = velmor_test::export_hive(system_hive());
  auto section = [&](const std::string& key) {
    auto at = text.find("[" + key + "]\n");
    if (at == std::string::npos) return std::string("<none>");
    auto end = text.find("\n\n", at);
    return text.substr(text.find('\n', at) + 1, end - text.find('\n', at) - 1);
  };
  EXPECT_EQ(section("\\ControlSet001\\Services_\\x"), section("\\ControlSet001\\Services\\x"));
  EXPECT_NE(section("\\ControlSet001\\Services_\\x").find("\"q\"=hex(b):01,02,03,04,05,06,07,08"), std::string::npos)
      << text;
  EXPECT_NE(section("\\ControlSet001\\Services_\\x").find("\"e\"=hex(3):\n"), std::string::npos) << text;
  EXPECT_EQ(section("\\ControlSet001\\Services_\\x\\Deeper"), "<none>");  // depth 1
  EXPECT_EQ(section("\\ControlSet001\\Control\\SafeBoot_\\Network\\Tcpip"),
            section("\\ControlSet001\\Control\\SafeBoot\\Network\\Tcpip"));
  EXPECT_EQ(section("\\MountedDevices_"), section("\\MountedDevices"));
  EXPECT_EQ(get("\\ControlSet001\\Services_\\x", "m"), "one\ntwo") << "items doubled by the second copy";
}

}  // namespace
