#include "tessel/windows/devices/device_driver.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/host/host_profile.hpp"
#include "platform/process_env.hpp"
#include "platform/registry/registry_api.hpp"
#include "platform/setupapi/device_tree.hpp"
#include "platform/setupapi/inf_signature.hpp"
#include "platform/utf.hpp"
#include "test_support.hpp"
#include "tessel/windows/registry.hpp"

using namespace tessel::windows;
namespace pd = platform::devices;
namespace fs = std::filesystem;

namespace {

const wchar_t* const scsi_guid = L"{4d36e97b-e325-11ce-bfc1-08002be10318}";
const wchar_t* const device_id = L"PCI\\VEN_1AF4&DEV_1001\\3&13C0B0C5&0&20";

class device_driver_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_machine_root(root_.path());
    // The storage miniport installed as oem4.inf, its driver key naming it.
    fs::create_directories(platform::windows_folder() / "INF");
    inf_ = platform::windows_folder() / "INF" / "oem4.inf";
    fs::copy_file(velmor_test::fixtures_folder() / "inf" / "miniport" / "vstor.inf", inf_);
    pd::device_node pci;
    pci.instance_id = device_id;
    pci.properties = {{pd::SPDRP_CLASS, 1, L"SCSIAdapter"},
                      {pd::SPDRP_CLASSGUID, 1, scsi_guid},
                      {pd::SPDRP_SERVICE, 1, L"vstor"},
                      {pd::SPDRP_DRIVER, 1, std::wstring(scsi_guid) + L"\\0004"}};
    pd::device_node bare;
    bare.instance_id = L"PCI\\VEN_0000\\0";
    bare.properties = {{pd::SPDRP_CLASS, 1, L"SCSIAdapter"}, {pd::SPDRP_CLASSGUID, 1, scsi_guid}};
    ASSERT_TRUE(pd::save_device_tree({pci, bare}));
    registry key(registry::create);
    ASSERT_TRUE(key.open(std::wstring(L"SYSTEM\\CurrentControlSet\\Control\\Class\\") + scsi_guid + L"\\0004"));
    key[L"InfPath"] = std::wstring(L"oem4.inf");
    key[L"InfSection"] = std::wstring(L"vstor_inst");
    key[L"DriverVersion"] = std::wstring(L"6.1.7600.16385");
    key[L"DriverDate"] = std::wstring(L"6-21-2006");
    key[L"MatchingDeviceId"] = std::wstring(L"pci\\ven_1af4&dev_1001");
  }
  void TearDown() override {
    platform::registry_store::close_all();
    platform::set_machine_root({});
  }
  velmor_test::temp_dir root_{"devdrv"};
  fs::path inf_;
};

TEST_F(device_driver_fixture, classes_come_from_the_standard_table_and_the_machine) {
  velmor_test::write_file(root_ / "setupapi" / "classes",
                          "{11111111-2222-3333-4444-555555555555}\tVelmorBus\tVelmor bus devices\n"
                          "{11111111-2222-3333-4444-666666666666}\tNoText\t\n"
                          "not a line\n"
                          "{4D36E97B-E325-11CE-BFC1-08002BE10318}\tSCSIAdapter\tStorage controllers (machine)\n");
  auto classes = get_device_classes(L"");
  EXPECT_EQ(platform::GetLastError(), 0u);
  auto find = [&](const std::wstring& name) -> device_class_ptr {
    for (auto& c : classes)
      if (c->name == name) return c;
    return nullptr;
  };
  ASSERT_TRUE(find(L"DiskDrive"));
  ASSERT_TRUE(find(L"hdc"));
  ASSERT_TRUE(find(L"Net"));
  ASSERT_TRUE(find(L"VelmorBus"));
  EXPECT_EQ(find(L"VelmorBus")->description, L"Velmor bus devices");
  EXPECT_FALSE(find(L"NoText"));  // no description: skipped
  EXPECT_EQ(find(L"SCSIAdapter")->description, L"Storage controllers (machine)");

  EXPECT_TRUE(get_device_classes(L"\\\\elsewhere").empty());
  EXPECT_EQ(platform::GetLastError(), pd::ERROR_INVALID_MACHINENAME);
}

TEST_F(device_driver_fixture, the_driver_key_names_the_inf_its_section_and_files) {
  platform::set_inf_signature(platform::utf8_to_wide(inf_.string()), 0, L"Velmor Test Signer", 0x0D000005);
  auto info = get_device_driver(L"", device_id);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->service, L"vstor");
  EXPECT_EQ(info->inf_path, L"oem4.inf");
  EXPECT_EQ(info->driver_version, L"6.1.7600.16385");
  EXPECT_EQ(info->matching_device_id, L"pci\\ven_1af4&dev_1001");
  EXPECT_EQ(info->inf_file, platform::utf8_to_wide(inf_.string()));
  EXPECT_EQ(info->inf_section, L"vstor_inst");
  EXPECT_EQ(info->original_catalog_name, L"vstor.cat");
  EXPECT_EQ(info->digital_signer, L"Velmor Test Signer");
  ASSERT_EQ(info->files.size(), 1u);
  EXPECT_EQ(fs::path(platform::wide_to_utf8(info->files[0]->target)).filename(), "vstor.sys");
  EXPECT_NE(info->files[0]->target.find(L"System32/Drivers/"), std::wstring::npos) << platform::wide_to_utf8(info->files[0]->target);
  EXPECT_EQ(fs::path(platform::wide_to_utf8(info->files[0]->source)).filename(), "vstor.sys");
  EXPECT_FALSE(fs::exists(platform::wide_to_utf8(info->files[0]->target)));  // nothing copied

  // Another machine: the INF and section, but no files.
  driver_info remote;
  EXPECT_FALSE(DumpDeviceDriverFiles(L"\\\\elsewhere", device_id, remote));
  EXPECT_TRUE(remote.files.empty());
}

TEST_F(device_driver_fixture, unsigned_inf_and_driverless_device) {
  // Not listed in the signature verdicts: no signer fields.
  auto info = get_device_driver(L"", device_id);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->digital_signer.empty());
  EXPECT_TRUE(info->signer_catalog.empty());
  EXPECT_TRUE(info->signer_version.empty());

  auto bare = get_device_driver(L"", L"PCI\\VEN_0000\\0");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->driver.empty());
  EXPECT_TRUE(bare->inf_file.empty());
  EXPECT_TRUE(bare->files.empty());
  EXPECT_FALSE(get_device_driver(L"", L"PCI\\NO_SUCH\\0"));
}

TEST(device_exclusions, names_match_without_regard_to_case) {
  struct {
    const wchar_t *cls, *class_name, *enumerator;
    bool excluded;
  } rows[] = {{L"Net", L"Net", L"SWD", true},          {L"Net", L"Net", L"swd", true},
              {L"net", L"Net", L"Root", true},         {L"Net", L"Net", L"PCI", false},
              {L"SCSIAdapter", L"SCSIAdapter", L"ROOT", true}, {L"SCSIAdapter", L"root", L"PCI", true},
              {L"hdc", L"hdc", L"Root", false},        {L"DiskDrive", L"DiskDrive", L"SW", false}};
  for (auto& r : rows) EXPECT_EQ(is_excluded_device(r.cls, r.class_name, r.enumerator), r.excluded) << r.enumerator;
}

}  // namespace
