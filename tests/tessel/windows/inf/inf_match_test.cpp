#include <gtest/gtest.h>

#include "platform/process_env.hpp"
#include "platform/setupapi/inf_signature.hpp"
#include "platform/utf.hpp"
#include "test_support.hpp"
#include "tessel/windows/inf/setup_inf_file.hpp"

using namespace tessel::windows;

namespace {

// A target system: version, processor architecture (0 x86, 9 amd64) and
// product type (1 workstation, 3 server).
operating_system target(unsigned major, unsigned minor, unsigned arch = 9, unsigned product = 1, unsigned suite = 0) {
  platform::OSVERSIONINFOEXW v{};
  v.dwOSVersionInfoSize = sizeof v;
  v.dwMajorVersion = major;
  v.dwMinorVersion = minor;
  v.dwPlatformId = 2;
  v.wProductType = static_cast<platform::BYTE>(product);
  v.wSuiteMask = static_cast<platform::WORD>(suite);
  platform::SYSTEM_INFO s{};
  s.wProcessorArchitecture = static_cast<platform::WORD>(arch);
  return operating_system(v, s, 0, L"target");
}

class inf_match : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_machine_root(root_.path()); }
  void TearDown() override { platform::set_machine_root({}); }
  setup_inf_file& load(const std::string& body) {
    auto file = root_ / "pkg.inf";
    velmor_test::write_file(file, "[Version]\nSignature=\"$Windows NT$\"\nDriverVer=01/02/2020,1.2.3.4\n" + body);
    inf_ = setup_inf_file();
    EXPECT_TRUE(inf_.load(platform::utf8_to_wide(file.string())));
    return inf_;
  }
  void sign(unsigned verdict) {
    ASSERT_TRUE(platform::set_inf_signature(inf_.path, verdict, L"Acme Publisher", 0x0D000005));
  }
  velmor_test::temp_dir root_{"machine"};
  setup_inf_file inf_;
};

TEST_F(inf_match, decorations_choose_the_models_section) {
  struct row {
    const char* decorations;
    operating_system os;
    const wchar_t* section;
  } rows[] = {
      {"NTx86,NTamd64,NTamd64.6.1", target(6, 1), L"Models.NTamd64.6.1"},
      {"NTx86,NTamd64,NTamd64.6.1", target(6, 0), L"Models.NTamd64"},
      {"NT,NTamd64", target(6, 1), L"Models.NTamd64"},
      {"NT,NTamd64", target(6, 1, 0), L"Models.NT"},
      {"NT", target(6, 1), L""},
      {"NTamd64.6.0.1,NTamd64.6.0", target(6, 0, 9, 3), L"Models.NTamd64.6.0"},
      {"NTamd64.6.0,NTamd64.6.0.1", target(6, 0, 9, 1), L"Models.NTamd64.6.0.1"},
      {"NTamd64.6.1.1.0.7600", target(6, 1, 9, 1), L"Models.NTamd64.6.1.1.0.7600"},
      // A suite mask must equal the target's: one bit in common is not enough.
      {"NTamd64.6.1.1.0x10,NTamd64", target(6, 1, 9, 1, 0x110), L"Models.NTamd64"},
      {"NTamd64.6.1.1.0x110,NTamd64", target(6, 1, 9, 1, 0x110), L"Models.NTamd64.6.1.1.0x110"},
      {"", target(10, 0), L"Models"},
  };
  for (const auto& r : rows) {
    std::string line = std::string("Acme = Models") + (*r.decorations ? std::string(",") + r.decorations : "");
    auto& inf = load("[Manufacturer]\n" + line + "\n");
    auto m = inf.get_manufacturers(r.os);
    ASSERT_EQ(m.size(), 1u) << r.decorations;
    EXPECT_EQ(m[0].get_models_section(), r.section) << r.decorations;
  }
  auto d = parse_os_decoration(L"ntAMD64.6.1.0x3.0x10.7600");
  EXPECT_EQ(d.architecture, L"AMD64");
  EXPECT_EQ(d.product_type, 3u);
  EXPECT_EQ(d.suite_mask, 0x10u);
}

TEST_F(inf_match, first_match_wins_and_rankings_follow_the_ids) {
  const std::string body =
      "[Manufacturer]\n%Acme% = Acme,NTamd64\nOther = Plain\n"
      "[Acme.NTamd64]\n\"First\" = inst1, PCI\\VEN_1&DEV_1\n%Disk% = inst2, PCI\\VEN_1&DEV_2, PCI\\CC_01, PCI\\CC_0100\n"
      "[Plain]\nAny = inst3, PCI\\VEN_1&DEV_1\nThird = inst4, PCI\\VEN_9\n"
      "[Strings]\nAcme = \"Acme Corp\"\nDisk = \"Acme Disk\"\n";
  auto& inf = load(body);
  inf.allow_unsigned = true;
  struct row {
    std::vector<std::wstring> hardware, compatible;
    const wchar_t* install;
    std::uint32_t ranking;
    bool compatible_match;
  } rows[] = {
      {{L"x", L"pci\\ven_1&dev_2", L"PCI\\VEN_1&DEV_1"}, {}, L"inst1", 0x8002, false},
      {{L"PCI\\VEN_1&DEV_2"}, {}, L"inst2", 0x8000, false},
      {{L"nothing"}, {L"PCI\\CC_0100"}, L"inst2", 0x8000 + 0x3000 + 0x100, true},
      {{}, {L"zz", L"PCI\\CC_01"}, L"inst2", 0x8000 + 0x2000 + 1, true},
      {{L"a", L"b", L"PCI\\VEN_9"}, {}, L"inst4", 0xC002, false},
  };
  for (const auto& r : rows) {
    auto info = inf.get_install_info(target(6, 1), r.hardware, r.compatible);
    ASSERT_TRUE(info) << platform::wide_to_utf8(r.install);
    ASSERT_EQ(info->models.size(), 1u);
    EXPECT_EQ(info->models[0].install_section, r.install);
    EXPECT_EQ(info->match_ranking, r.ranking) << platform::wide_to_utf8(r.install);
    EXPECT_EQ(info->compatible_match, r.compatible_match);
    EXPECT_EQ(info->architecture, L"amd64");
    EXPECT_EQ(info->driver_version_text, L"1.2.3.4");
  }
  auto all = inf.get_install_info(target(6, 1), {}, {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->manufacturer, L"Acme Corp");
  EXPECT_EQ(all->models.size(), 2u);
  EXPECT_EQ(all->models[1].description, L"Acme Disk");
  EXPECT_FALSE(inf.get_install_info(target(6, 1), {L"none"}, {}));
  EXPECT_FALSE(inf.get_install_info(target(5, 1), {L"PCI\\VEN_1&DEV_1"}, {}));
  EXPECT_FALSE(all->uses_driver_database);
  EXPECT_TRUE(inf.get_install_info(target(6, 2), {}, {})->uses_driver_database);
}

TEST_F(inf_match, only_a_trusted_signature_counts) {
  auto& inf = load("[Manufacturer]\nAcme = Models\n[Models]\nDisk = inst, PCI\\VEN_1\n");
  const std::vector<std::wstring> ids{L"PCI\\VEN_1"};
  // Unsigned: refused unless the setting allows it.
  EXPECT_FALSE(inf.get_install_info(target(6, 1), ids, {}));
  struct row {
    unsigned verdict;
    bool matched;
  } rows[] = {{0, true}, {platform::ERROR_AUTHENTICODE_TRUSTED_PUBLISHER, true},
              {platform::ERROR_AUTHENTICODE_TRUST_NOT_ESTABLISHED, false}, {0x800B0100, false}};
  for (const auto& r : rows) {
    sign(r.verdict);
    inf.allow_unsigned = false;
    auto info = inf.get_install_info(target(6, 1), ids, {});
    EXPECT_EQ(bool(info), r.matched) << std::hex << r.verdict;
    if (info) {
      EXPECT_TRUE(info->is_signed);
      EXPECT_EQ(info->signer_name, L"Acme Publisher");
      EXPECT_EQ(info->match_ranking, 0u);
    }
    inf.allow_unsigned = true;
    info = inf.get_install_info(target(6, 1), ids, {});
    ASSERT_TRUE(info);
    EXPECT_EQ(info->is_signed, r.matched);
    EXPECT_EQ(info->match_ranking, r.matched ? 0u : 0xC000u);
  }
}

}  // namespace
