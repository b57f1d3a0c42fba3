/*
 * Runs the driver, memory and network checks against a made-up machine and judges them by what
 * they return, show and log. The tests save a device tree or a host profile, or install a WMI
 * provider, under a temporary machine root, and then call the bmr functions. Message boxes are
 * read back from a log file under that setup, so a test that makes several calls has to reckon
 * with the boxes of the earlier ones.
 */
#include "bmr/environment/environment_checks.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "../../tessel/common/log_capture.hpp"
#include "platform/errors.hpp"
#include "platform/host/host_profile.hpp"
#include "platform/process_env.hpp"
#include "platform/registry/registry_api.hpp"
#include "platform/setupapi/device_tree.hpp"
#include "platform/ui/host.hpp"
#include "platform/wmi/repository.hpp"
#include "test_support.hpp"

namespace pd = platform::devices;
namespace ui = platform::ui;

namespace {

// The hdc GUID is in upper case and the others in lower case, so the nodes carry both spellings.
const wchar_t* const disk_guid = L"{4d36e967-e325-11ce-bfc1-08002be10318}";
const wchar_t* const hdc_guid = L"{4D36E96A-E325-11CE-BFC1-08002BE10318}";
const wchar_t* const scsi_guid = L"{4d36e97b-e325-11ce-bfc1-08002be10318}";
const wchar_t* const net_guid = L"{4d36e972-e325-11ce-bfc1-08002be10318}";

pd::device_node node(const std::wstring& id, const wchar_t* cls, const wchar_t* guid, const wchar_t* enumerator) {
  pd::device_node n;
  n.instance_id = id;
  n.properties = {{pd::SPDRP_CLASS, 1, cls}, {pd::SPDRP_CLASSGUID, 1, guid}, {pd::SPDRP_ENUMERATOR_NAME, 1, enumerator}};
  return n;
}

// Gives each test a machine root of its own. The stores are reset while that folder still exists:
// root_ is a member and is destroyed only after TearDown has run.
class environment_checks : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_machine_root(root_.path());
    ui::clear_answers();
  }
  void TearDown() override {
    // The repository is process-wide, so a provider that one test installs would answer the next
    // test's queries if it were not reset here.
    platform::wmi::repository::reset();
    platform::registry_store::close_all();
    platform::set_machine_root({});
  }
  velmor_test::temp_dir root_{"envchk"};
};

TEST_F(environment_checks, drivers_for_a_disk_a_controller_and_a_real_adapter) {
  const auto disk = node(L"SCSI\\DISK&VEN_ORV\\1", L"DiskDrive", disk_guid, L"SCSI");
  const auto hdc = node(L"PCI\\VEN_8086&DEV_2922\\1", L"hdc", hdc_guid, L"PCI");
  const auto pci_net = node(L"PCI\\VEN_8086&DEV_100E\\1", L"Net", net_guid, L"PCI");
  const auto swd_net = node(L"SWD\\MSRRAS\\1", L"Net", net_guid, L"SWD");
  const auto sw_net = node(L"SW\\{EEAB7790}\\1", L"Net", net_guid, L"sw");  // case aside
  const auto root_scsi = node(L"ROOT\\SCSIADAPTER\\0000", L"SCSIAdapter", scsi_guid, L"ROOT");
  const auto pci_scsi = node(L"PCI\\VEN_1AF4&DEV_1001\\1", L"SCSIAdapter", scsi_guid, L"PCI");
  struct row {
    const char* what;
    std::vector<pd::device_node> nodes;
    bool passed;
  } rows[] = {
      {"hdc, disk and a PCI adapter", {disk, hdc, pci_net}, true},
      {"storage controller on PCI", {disk, pci_scsi, pci_net}, true},
      {"software adapters only", {disk, hdc, swd_net, sw_net}, false},
      {"a root-enumerated controller only", {disk, root_scsi, pci_net}, false},
      {"no disk", {hdc, pci_net}, false},
      {"no controller", {disk, pci_net}, false},
  };
  // Each save has to replace the whole tree: the last row expects a failure for want of a
  // controller, although the rows before it had saved some.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(pd::save_device_tree(r.nodes));
    EXPECT_EQ(bmr::check_device_drivers(), r.passed);
  }
  // The only adapter in this tree is enumerated by SWD, so net stays false while the other three
  // classes are seen.
  ASSERT_TRUE(pd::save_device_tree({disk, hdc, swd_net, pci_scsi}));
  auto seen = bmr::check_device_classes();
  EXPECT_TRUE(seen.disk_drive);
  EXPECT_TRUE(seen.hdc);
  EXPECT_TRUE(seen.scsi_adapter);
  EXPECT_FALSE(seen.net);
}

TEST_F(environment_checks, memory_below_the_threshold_shows_its_message) {
  // The banks are summed in MiB and the limit itself passes. 1024 + 1023 = 2047 is below 2048 and
  // brings the box, 1024 + 1024 is not; with the kit flag set the limit is 1024, so 1023 brings
  // the box.
  struct row {
    std::vector<std::uint64_t> banks;
    bool kit;
    const wchar_t* message;  // null: no box
  } rows[] = {
      {{1024ull << 20, 1023ull << 20}, false, L"Memory on this machine is less than 2GB"},
      {{1024ull << 20, 1024ull << 20}, false, nullptr},
      {{1023ull << 20}, true, L"Memory on this machine is less than 1GB"},
      {{1024ull << 20}, true, nullptr},
      {{0, 0}, false, L"less than 2GB"},  // banks without capacity
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.banks.size());
    platform::host_profile p;
    p.memory_banks = r.banks;
    p.total_physical_memory = 64ull << 30;  // not used while there are banks
    ASSERT_TRUE(platform::save_host_profile(p));
    std::error_code ec;
    // The log outlives a row, so it goes before each check and the count below covers this row's
    // box alone. The error code keeps a failed removal from throwing.
    std::filesystem::remove(ui::boxes_log_path(), ec);
    bmr::check_memory(r.kit);
    auto boxes = ui::read_boxes_log();
    if (!r.message) {
      EXPECT_TRUE(boxes.empty());
    } else {
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_NE(boxes[0].text.find(r.message), std::wstring::npos);
    }
  }
  // No banks: the computer system's total counts.
  platform::host_profile p;
  p.memory_banks = std::vector<std::uint64_t>{};
  // One MiB short of the 2048 limit, so the total must come back exactly and still count as low.
  p.total_physical_memory = 2047ull << 20;
  ASSERT_TRUE(platform::save_host_profile(p));
  auto m = bmr::measure_memory(false);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->total_mib, 2047u);
  EXPECT_TRUE(m->low());
}

TEST_F(environment_checks, a_failing_wmi_is_logged_and_start_up_goes_on) {
  // The provider throws in place of adding objects. The measurement must then come back empty, and
  // check_memory must show no box, as an unknown size is not a low one.
  platform::wmi::repository::local().ns(L"root\\cimv2").set_provider(
      L"Win32_PhysicalMemory",
      [](platform::wmi::cim_namespace&, std::vector<platform::com_ptr<platform::wmi::cim_object>>&) {
        throw std::runtime_error("the provider is gone");
      });
  velmor_test::log_capture log(1);
  EXPECT_FALSE(bmr::measure_memory(false));
  bmr::check_memory(false);
  EXPECT_TRUE(ui::read_boxes_log().empty());
  EXPECT_FALSE(log.lines().empty());
}

TEST_F(environment_checks, initialize_network_reports_a_failure_in_a_box) {
  int calls = 0;
  std::wstring command_line = L"x";
  int show = 0;
  auto ok = [&](void* w, void* i, const wchar_t* c, int s) -> std::uint32_t {
    ++calls;
    EXPECT_EQ(w, nullptr);
    EXPECT_EQ(i, nullptr);
    command_line = c;
    show = s;
    return 0;
  };
  EXPECT_EQ(bmr::initialize_network(ok), 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(command_line, L"");
  EXPECT_EQ(show, 5);
  EXPECT_TRUE(ui::read_boxes_log().empty());

  // The code has its top bit set, so it comes back as a negative int, while the box shows it as
  // unsigned hex. The successful call above left the log empty, hence exactly one box.
  EXPECT_EQ(bmr::initialize_network([](void*, void*, const wchar_t*, int) -> std::uint32_t { return 0x80070005; }),
            static_cast<int>(0x80070005));
  auto boxes = ui::read_boxes_log();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, L"Initialize failed: 0x80070005");

  // With no function to call, the last error becomes the result, so it is set directly before the
  // call.
  platform::SetLastError(126);
  EXPECT_EQ(bmr::initialize_network(nullptr), 126);
}

}  // namespace
