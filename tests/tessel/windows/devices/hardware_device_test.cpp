#include "tessel/windows/devices/hardware_device.hpp"

#include <gtest/gtest.h>

#include "platform/disks/disk_table.hpp"
#include "platform/errors.hpp"
#include "platform/host/host_profile.hpp"
#include "platform/process_env.hpp"
#include "platform/registry/registry_api.hpp"
#include "platform/setupapi/device_tree.hpp"
#include "platform/utf.hpp"
#include "test_support.hpp"

using namespace tessel::windows;
namespace pd = platform::devices;

namespace {

const wchar_t* const scsi_guid = L"{4D36E97B-E325-11CE-BFC1-08002BE10318}";

class devices : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_machine_root(root_.path());
    pd::device_node pci;
    pci.instance_id = L"PCI\\VEN_1AF4&DEV_1001\\3&13C0B0C5&0&20";
    pci.parent = L"HTREE\\ROOT\\0";
    pci.storage_port_interface = L"\\\\?\\pci#ven_1af4&dev_1001#3&13c0b0c5&0&20#{2accfe60-c130-11d2-b082-00a0c91efb8b}";
    pci.properties = {{pd::SPDRP_CLASS, 1, L"SCSIAdapter"},
                      {pd::SPDRP_CLASSGUID, 1, scsi_guid},
                      {pd::SPDRP_DEVICEDESC, 1, L"Block storage controller"},
                      {pd::SPDRP_FRIENDLYNAME, 1, std::wstring(700, L'F')},  // longer than the first buffer
                      {pd::SPDRP_HARDWAREID, 7, L"PCI\\VEN_1AF4&DEV_1001&SUBSYS_00021AF4|PCI\\VEN_1AF4&DEV_1001"},
                      {pd::SPDRP_COMPATIBLEIDS, 7, L"PCI\\CC_010000|PCI\\CC_0100"},
                      {pd::SPDRP_UI_NUMBER, 4, L"32"},
                      {pd::SPDRP_DEVTYPE, 4, L"7"},
                      {pd::SPDRP_SERVICE, 1, L"vstor"},
                      {pd::SPDRP_LOCATION_PATHS, 7, L"PCIROOT(0)#PCI(0400)|ACPI(_SB_)"},
                      {pd::SPDRP_MFG, 7, std::wstring(700, L'M')}};  // long, and not a text
    pd::device_node child;
    child.instance_id = L"SCSI\\DISK&VEN_ORV\\1&0";
    child.parent = pci.instance_id;
    child.properties = {{pd::SPDRP_DEVICEDESC, 1, L"Unclassified"}, {pd::SPDRP_HARDWAREID, 7, L"SCSI\\DiskORV"},
                        {pd::SPDRP_SERVICE, 1, L"hidden"}};
    pd::device_node gone;
    gone.instance_id = L"PCI\\VEN_DEAD\\0";
    gone.present = false;
    gone.properties = {{pd::SPDRP_CLASS, 1, L"SCSIAdapter"}, {pd::SPDRP_CLASSGUID, 1, scsi_guid},
                       {pd::SPDRP_HARDWAREID, 7, L"PCI\\VEN_DEAD"}};
    ASSERT_TRUE(pd::save_device_tree({pci, child, gone}));
  }
  void TearDown() override {
    platform::registry_store::close_all();
    platform::set_machine_root({});
  }
  std::wstring write_inf(const std::string& name) {
    auto path = root_ / name;
    velmor_test::write_file(path, "[Version]\nSignature=\"$Windows NT$\"\nClass=SCSIAdapter\nClassGuid=" +
                                      platform::wide_to_utf8(scsi_guid) + "\n");
    return platform::utf8_to_wide(path.string());
  }
  velmor_test::temp_dir root_{"machine"};
};

TEST_F(devices, lists_present_devices_with_their_properties) {
  auto all = get_devices(L"", L"");
  ASSERT_EQ(all.size(), 2u);
  auto scsi = get_devices(L"", L"scsiadapter");
  EXPECT_EQ(platform::GetLastError(), 0u);
  ASSERT_EQ(scsi.size(), 1u);
  const auto& d = *scsi[0];
  EXPECT_EQ(d.class_guid, scsi_guid);
  EXPECT_EQ(d.description, std::wstring(700, L'F'));
  EXPECT_EQ(d.hardware_ids.size(), 2u);
  EXPECT_EQ(d.compatible_ids, (std::vector<std::wstring>{L"PCI\\CC_010000", L"PCI\\CC_0100"}));
  EXPECT_EQ(d.ui_number, 32u);
  EXPECT_EQ(d.device_type, L"7");
  EXPECT_EQ(d.location_path, L"PCIROOT(0)#PCI(0400)");
  EXPECT_EQ(d.manufacturer, L"");  // too long for the first buffer and not a text
  EXPECT_EQ(d.parent_instance_id, L"HTREE\\ROOT\\0");
  EXPECT_EQ(d.children, std::vector<std::wstring>{L"SCSI\\DISK&VEN_ORV\\1&0"});
  // A device without a setup class keeps the class-bound fields empty.
  const auto& c = *all[1];
  EXPECT_EQ(c.description, L"Unclassified");
  EXPECT_EQ(c.service_name, L"");
  EXPECT_EQ(c.ui_number, 0xFFFFFFFFu);
  EXPECT_EQ(c.parent_instance_id, d.device_instance_id);
  EXPECT_TRUE(get_devices(L"", L"NoSuchClass").empty());
  EXPECT_TRUE(get_devices(L"\\\\elsewhere", L"").empty());
  EXPECT_EQ(platform::GetLastError(), pd::ERROR_INVALID_MACHINENAME);
}

TEST_F(devices, disk_table_disks_are_disk_drives) {
  platform::disks::disk_entry disk;
  disk.number = 0;
  disk.backing = root_ / "disk0.img";
  velmor_test::write_file(disk.backing, std::string(4096, '\0'));
  disk.instance_id = L"SCSI\\DISK&VEN_VELMOR\\5&1&0&000000";
  disk.ui_number = 3;
  ASSERT_TRUE(platform::disks::save_disk(disk));
  auto disks = get_devices(L"", L"DiskDrive");
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0]->device_instance_id, disk.instance_id);
  EXPECT_EQ(disks[0]->ui_number, 3u);
}

TEST_F(devices, interfaces_and_removal) {
  EXPECT_EQ(get_device_interface_path(L"", L"PCI\\VEN_1AF4&DEV_1001\\3&13C0B0C5&0&20").substr(0, 8), L"\\\\?\\pci#");
  EXPECT_EQ(get_device_interface_path(L"", L"SCSI\\DISK&VEN_ORV\\1&0"), L"");
  bool restart = false;
  EXPECT_TRUE(remove_device(L"", L"SCSI\\DISK&VEN_ORV\\1&0", restart));
  EXPECT_FALSE(restart);
  EXPECT_FALSE(remove_device(L"", L"SCSI\\DISK&VEN_ORV\\1&0", restart));
  EXPECT_EQ(platform::GetLastError(), pd::ERROR_NO_SUCH_DEVINST);
  EXPECT_EQ(get_devices(L"", L"").size(), 1u);
  // A removal that needs no restart leaves the caller's flag as it was.
  bool already = true;
  EXPECT_TRUE(remove_device(L"", L"PCI\\VEN_1AF4&DEV_1001\\3&13C0B0C5&0&20", already));
  EXPECT_TRUE(already);
  EXPECT_TRUE(get_devices(L"", L"").empty());
}

TEST_F(devices, driver_update_and_root_devices) {
  auto inf = write_inf("vstor.inf");
  EXPECT_FALSE(update_driver(L"\\\\elsewhere", inf, L"PCI\\VEN_1AF4&DEV_1001"));
  EXPECT_FALSE(update_driver(L"", inf, L""));
  EXPECT_FALSE(install_root_device(L"\\\\elsewhere", inf, L"ROOT\\VSTOR"));
  EXPECT_FALSE(install_root_device(L"", inf, std::wstring(256, L'x')));
  // The update module is taken only by its full path in the system folder.
  EXPECT_EQ(pd::load_library(L"newdev.dll"), nullptr);
  EXPECT_NE(pd::load_library(platform::utf8_to_wide((platform::system_folder() / "newdev.dll").string())), nullptr);

  ASSERT_TRUE(update_driver(L"", inf, L"pci\\ven_1af4&dev_1001"));
  auto scsi = get_devices(L"", L"SCSIAdapter");
  ASSERT_EQ(scsi.size(), 1u);
  EXPECT_EQ(scsi[0]->inf_path, L"vstor.inf");
  EXPECT_EQ(scsi[0]->problem_number, 0u);
  EXPECT_FALSE(update_driver(L"", inf, L"PCI\\VEN_NONE"));

  // A root device with a driver stays; the installed driver is recorded.
  ASSERT_TRUE(install_root_device(L"", inf, L"ROOT\\VSTOR"));
  auto after = get_devices(L"", L"SCSIAdapter");
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1]->device_instance_id, L"ROOT\\SCSIADAPTER\\0000");
  EXPECT_EQ(after[1]->hardware_ids, std::vector<std::wstring>{L"ROOT\\VSTOR"});
  EXPECT_EQ(after[1]->inf_path, L"vstor.inf");
  EXPECT_NE(after[1]->driver_key, scsi[0]->driver_key);
  // One whose driver cannot be installed is removed again.
  velmor_test::write_file(root_ / "broken.inf", "[Version]\nSignature=x\n");
  EXPECT_FALSE(install_root_device(L"", platform::utf8_to_wide((root_ / "broken.inf").string()), L"ROOT\\X"));
  EXPECT_EQ(get_devices(L"", L"").size(), 3u);
}

}  // namespace
