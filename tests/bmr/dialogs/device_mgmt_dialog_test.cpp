// Devices Management and Properties over fixture machines: which devices the
// tree shows and how, when OK lets the dialog close, driver installation and
// the Properties rows.
#include <gtest/gtest.h>

#include <thread>

#include "bmr/dialogs/device_mgmt_dialog.hpp"
#include "bmr/dialogs/resource.hpp"
#include "bmr/dialogs/strings.hpp"
#include "platform/ui/driver.hpp"
#include "platform/ui/host.hpp"

namespace ui = platform::ui;
using namespace bmr;
using tessel::windows::hardware_device;
using tessel::windows::hardware_device_ptr;

namespace {

const wchar_t* const net_guid = L"{4d36e972-e325-11ce-bfc1-08002be10318}";
const wchar_t* const disk_guid = L"{4d36e967-e325-11ce-bfc1-08002be10318}";
const wchar_t* const scsi_guid = L"{4d36e97b-e325-11ce-bfc1-08002be10318}";
const wchar_t* const hdc_guid = L"{4d36e96a-e325-11ce-bfc1-08002be10318}";
const wchar_t* const volume_guid = L"{71a27cdd-812a-11d0-bec7-08002be2092f}";

hardware_device_ptr device(std::wstring id, std::wstring cls, std::wstring guid, std::wstring enumerator,
                           std::uint32_t status = 0, std::uint32_t problem = 0) {
  auto d = std::make_shared<hardware_device>();
  d->device_instance_id = id;
  d->description = L"desc " + id;
  d->class_name = std::move(cls);
  d->class_guid = std::move(guid);
  d->enumerator_name = std::move(enumerator);
  d->status = status;
  d->problem_number = problem;
  d->hardware_ids = {L"HW\\" + id, L"HW2\\" + id};
  d->inf_path = L"oem1.inf";
  return d;
}

// A machine of classes and devices; installing a package gives each
// device its hardware id names a driver.
struct fixture_catalog : device_catalog {
  std::vector<device_class_entry> cls = {
      {L"Volume", L"Storage volumes", volume_guid},   {L"Net", L"Network adapters", net_guid},
      {L"DiskDrive", L"Disk drives", disk_guid},      {L"SCSIAdapter", L"Storage controllers", scsi_guid},
      {L"HDC", L"IDE ATA/ATAPI controllers", hdc_guid},
  };
  std::vector<hardware_device_ptr> devs;
  std::map<std::wstring, std::uint32_t> package_results;  // by INF path
  std::optional<device_driver_entry> drv;
  std::vector<std::wstring> asked;
  std::wstring computer_name() override { return L"WINPE-HOST"; }
  std::vector<device_class_entry> classes() override { return cls; }
  std::vector<hardware_device_ptr> devices() override { return devs; }
  std::optional<device_driver_entry> driver(const std::wstring& id) override {
    asked.push_back(id);
    return drv;
  }
  std::uint32_t install_package(const std::wstring& inf, std::uint32_t flags) override {
    EXPECT_EQ(flags, 0x1Eu);
    auto r = package_results.count(inf) ? package_results[inf] : 2u;
    if (r == 0)
      for (auto& d : devs) d->status = d->problem_number = 0;
    return r;
  }
  std::wstring install_error_text(std::uint32_t r) override {
    return r == 0xE000020B ? L"The driver package was not installed on any device because there are no matching devices "
                             L"in the device tree."
                           : L"";
  }
};

struct shown {
  std::wstring text;
  int overlay;
  std::vector<shown> children;
  bool operator==(const shown&) const = default;
};

std::vector<shown> tree_of(const ui::dialog& d, int id, int item = 0) {
  std::vector<shown> out;
  for (int h : d.tree_children(id, item)) {
    auto t = d.tree_get(id, h);
    out.push_back({t->text, t->overlay, tree_of(d, id, h)});
  }
  return out;
}

struct running_devices {
  fixture_catalog& cat;
  CDeviceMgmtDlg dlg;
  std::atomic<int> result{-100};
  std::thread gui;
  ui::driver drv;
  explicit running_devices(fixture_catalog& c) : cat(c), dlg(c), gui([this] { result = dlg.do_modal(); }) {
    EXPECT_EQ(drv.wait_for(res::IDD_DEVICE_MGMT), &dlg);
  }
  ~running_devices() {
    if (dlg.is_running()) drv.close(dlg);
    gui.join();
  }
  // The handle of the device item with this description.
  int item(const std::wstring& text, int under = 0) {
    for (int h : dlg.tree_children(res::IDC_DEVICE_TREE, under)) {
      if (dlg.tree_get(res::IDC_DEVICE_TREE, h)->text == text) return h;
      if (int found = item(text, h)) return found;
    }
    return 0;
  }
};

void fresh_ui() {
  std::error_code ec;
  std::filesystem::remove(ui::boxes_log_path(), ec);
  ui::clear_answers();
}

}  // namespace

TEST(DevicesManagement, TreeShowsNeededClassesWithoutSoftwareAdaptersAndMarksProblems) {
  fresh_ui();
  fixture_catalog cat;
  cat.devs = {
      device(L"SWD\\NET\\1", L"Net", net_guid, L"SWD"),
      device(L"PCI\\NET\\DISABLED", L"Net", net_guid, L"PCI", 0x400, 22),
      device(L"PCI\\NET\\NODRIVER", L"Net", net_guid, L"PCI", 0x400, 28),
      device(L"ROOT\\SCSI\\1", L"SCSIAdapter", L"{4D36E97B-E325-11CE-BFC1-08002BE10318}", L"Root"),
      device(L"PCI\\HDC\\1", L"hdc", L"{4D36E96A-E325-11CE-BFC1-08002BE10318}", L"pci"),
      device(L"STORAGE\\VOLUME\\1", L"Volume", volume_guid, L"STORAGE"),
      device(L"NOCLASS\\1", L"Net", L"", L"PCI"),
      device(L"SCSI\\DISK\\1", L"DiskDrive", disk_guid, L"SCSI"),
  };
  running_devices r(cat);
  // Classes in the system's order, only those recovery needs (the class
  // name "HDC" is found as "hdc"), software and root-enumerated adapters
  // and devices without a class left out.
  std::vector<shown> expected = {{L"WINPE-HOST", 0,
                                  {
                                      {L"Network adapters", 0,
                                       {{L"desc PCI\\NET\\DISABLED", 2, {}}, {L"desc PCI\\NET\\NODRIVER", 1, {}}}},
                                      {L"Disk drives", 0, {{L"desc SCSI\\DISK\\1", 0, {}}}},
                                      {L"IDE ATA/ATAPI controllers", 0, {{L"desc PCI\\HDC\\1", 0, {}}}},
                                  }}};
  EXPECT_EQ(tree_of(r.dlg, res::IDC_DEVICE_TREE), expected);
  int root = r.dlg.tree_children(res::IDC_DEVICE_TREE, 0)[0];
  EXPECT_TRUE(r.dlg.tree_get(res::IDC_DEVICE_TREE, root)->expanded);
  for (int cls : r.dlg.tree_children(res::IDC_DEVICE_TREE, root)) {
    auto c = r.dlg.tree_get(res::IDC_DEVICE_TREE, cls);
    EXPECT_TRUE(c->expanded);
    EXPECT_EQ(c->data, 0u);
  }
  auto dev = r.dlg.tree_get(res::IDC_DEVICE_TREE, r.item(L"desc SCSI\\DISK\\1"));
  EXPECT_EQ(reinterpret_cast<const hardware_device*>(dev->data), cat.devs.back().get());
  EXPECT_EQ(dev->image, CDeviceMgmtDlg::class_image(disk_guid));
  ASSERT_TRUE(r.drv.click(r.dlg, ui::IDOK));
  ASSERT_TRUE(r.drv.wait_closed(res::IDD_DEVICE_MGMT));
  EXPECT_TRUE(ui::read_boxes_log().empty());
}

TEST(DevicesManagement, OkClosesOnlyWithDiskStorageAndNetwork) {
  struct row {
    std::vector<int> present;  // 0 SWD net, 1 PCI net, 2 disk, 3 root SCSI, 4 PCI SCSI, 5 hdc
    int box;                   // 0: the dialog closes with OK
  } rows[] = {
      {{0, 2, 5}, res::IDS_NO_NETWORK_ADAPTER},
      {{1, 3, 2}, res::IDS_NO_STORAGE_ADAPTER},
      {{1, 4}, res::IDS_NO_DISK},
      {{}, res::IDS_NO_NETWORK_ADAPTER},
      {{1, 2, 4}, 0},
      {{1, 2, 5}, 0},
  };
  for (const auto& row : rows) {
    fresh_ui();
    fixture_catalog cat;
    std::vector<hardware_device_ptr> all = {
        device(L"SWD\\NET", L"Net", net_guid, L"SWD"),          device(L"PCI\\NET", L"Net", net_guid, L"PCI"),
        device(L"SCSI\\DISK", L"DiskDrive", disk_guid, L"SCSI"), device(L"ROOT\\SCSI", L"SCSIAdapter", scsi_guid, L"ROOT"),
        device(L"PCI\\SCSI", L"SCSIAdapter", scsi_guid, L"PCI"), device(L"PCI\\HDC", L"hdc", hdc_guid, L"PCI"),
    };
    for (int i : row.present) cat.devs.push_back(all[i]);
    running_devices r(cat);
    ASSERT_TRUE(r.drv.click(r.dlg, ui::IDOK));
    auto boxes = ui::read_boxes_log();
    if (row.box == 0) {
      EXPECT_TRUE(r.drv.wait_closed(res::IDD_DEVICE_MGMT));
      r.gui.join();
      r.gui = std::thread([] {});
      EXPECT_EQ(r.result.load(), ui::IDOK);
      EXPECT_TRUE(boxes.empty());
    } else {
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].text, load_string(row.box));
      EXPECT_EQ(boxes[0].type, ui::MB_OK | ui::MB_ICONERROR);
      EXPECT_TRUE(r.dlg.is_running());
    }
  }
}

TEST(DevicesManagement, InstallDriversRefillsOnSuccessAndShowsTheInstallerText) {
  fresh_ui();
  fixture_catalog cat;
  cat.devs = {device(L"PCI\\SCSI", L"SCSIAdapter", scsi_guid, L"PCI", 0x400, 28)};
  cat.package_results = {{L"/kit/absent.inf", 0xE000020B}, {L"/kit/miniport.inf", 0}};
  running_devices r(cat);
  auto before = tree_of(r.dlg, res::IDC_DEVICE_TREE);
  EXPECT_EQ(before[0].children[0].children[0].overlay, 1);
  // No matching device: the installer's text in a warning box, the tree as it was.
  ui::push_answer(L"/kit/absent.inf");
  ASSERT_TRUE(r.drv.click(r.dlg, res::IDC_INSTALL_DRIVERS));
  EXPECT_EQ(tree_of(r.dlg, res::IDC_DEVICE_TREE), before);
  // The file dialog cancelled: nothing.
  ui::push_answer(L"");
  ASSERT_TRUE(r.drv.click(r.dlg, res::IDC_INSTALL_DRIVERS));
  // A package for the present controller: the tree is filled again, the driver in place.
  ui::push_answer(L"/kit/miniport.inf");
  ASSERT_TRUE(r.drv.click(r.dlg, res::IDC_INSTALL_DRIVERS));
  auto after = tree_of(r.dlg, res::IDC_DEVICE_TREE);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].children[0].children[0].overlay, 0);
  auto boxes = ui::read_boxes_log();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, cat.install_error_text(0xE000020B));
  EXPECT_EQ(boxes[0].type, ui::MB_OK | ui::MB_ICONWARNING);
}

TEST(DevicesManagement, RightClickOpensPropertiesOnlyForDevices) {
  fresh_ui();
  fixture_catalog cat;
  auto disk = device(L"SCSI\\DISK", L"DiskDrive", disk_guid, L"SCSI");
  disk->manufacturer = L"Maker";
  cat.devs = {disk};
  struct row {
    std::optional<device_driver_entry> driver;
    std::vector<std::wstring> headings;
  } rows[] = {
      {std::nullopt,
       {L"Device Description", L"Device Instance Id", L"Hardware IDs", L"Compatible IDs", L"Class", L"Class Guid",
        L"Manufacture", L"Enumeter", L"Inf Name"}},
      {device_driver_entry{L"disk.inf", L"", L"1.0", L"6/21/2006", L"GenDisk", {}},
       {L"Device Description", L"Device Instance Id", L"Hardware IDs", L"Compatible IDs", L"Class", L"Class Guid",
        L"Manufacture", L"Enumeter", L"Inf Name", L"Original Inf Name", L"Driver Version", L"Driver Date",
        L"Matching Device Id"}},
      {device_driver_entry{L"disk.inf", L"disk.cat", L"1.0", L"", L"GenDisk", {L"C:\\a.sys", L"C:\\b.sys"}},
       {L"Device Description", L"Device Instance Id", L"Hardware IDs", L"Compatible IDs", L"Class", L"Class Guid",
        L"Manufacture", L"Enumeter", L"Inf Name", L"Original Inf Name", L"Catalog File", L"Driver Version",
        L"Driver Date", L"Matching Device Id", L"Driver Files"}},
  };
  for (const auto& row : rows) {
    cat.drv = row.driver;
    running_devices r(cat);
    int cls = r.item(L"Disk drives");
    int dev = r.item(L"desc SCSI\\DISK");
    // A class item, or empty space with a class item selected: no menu (the scripted choice stays unused).
    ui::push_answer(L"1");
    ASSERT_TRUE(r.drv.tree_rclick(r.dlg, res::IDC_DEVICE_TREE, cls));
    ASSERT_TRUE(r.drv.tree_rclick(r.dlg, res::IDC_DEVICE_TREE, 0));
    EXPECT_TRUE(cat.asked.empty());
    ASSERT_TRUE(r.drv.tree_rclick(r.dlg, res::IDC_DEVICE_TREE, dev));
    EXPECT_EQ(r.dlg.tree_selected(res::IDC_DEVICE_TREE), dev);
    auto* props = r.drv.wait_for(res::IDD_DEVICE_PROPERTIES);
    ASSERT_NE(props, nullptr);
    auto rows_shown = tree_of(*props, res::IDC_PROPERTY_TREE);
    std::vector<std::wstring> headings;
    for (const auto& h : rows_shown) headings.push_back(h.text);
    EXPECT_EQ(headings, row.headings);
    EXPECT_EQ(rows_shown[2].children.size(), 2u);  // two hardware ids
    EXPECT_TRUE(rows_shown[3].children.empty());   // no compatible id: no value item
    EXPECT_EQ(rows_shown[6].children.at(0).text, L"Maker");
    if (row.driver && !row.driver->file_targets.empty()) {
      EXPECT_EQ(rows_shown.back().children.size(), 2u);
    }
    if (row.driver) {
      EXPECT_EQ(rows_shown[11].children.size(), 1u);  // an empty date still has its item
    }
    EXPECT_EQ(props->control(res::IDC_PROPERTY_TREE)->tree_visible, props->tree_children(res::IDC_PROPERTY_TREE, 0)[0]);
    ASSERT_TRUE(r.drv.click(*props, ui::IDOK));
    ASSERT_TRUE(r.drv.wait_closed(res::IDD_DEVICE_PROPERTIES));
    EXPECT_EQ(cat.asked, std::vector<std::wstring>{L"SCSI\\DISK"});
    cat.asked.clear();
  }
}

// The machine's own installer and device tree: a package for the present
// controller gives it its driver and the refilled tree shows it without a
// problem; a package that matches no present device changes nothing.
#include "bmr/dialogs/system_device_catalog.hpp"
#include "driver_package.hpp"
#include "platform/crypt/cert_store.hpp"
#include "platform/setupapi/device_tree.hpp"
#include "platform/utf.hpp"

TEST(DevicesManagement, InstallDriversWithTheMachinesInstaller) {
  fresh_ui();
  namespace pd = platform::devices;
  velmor_test::temp_dir keys("keys"), pkgs("pkgs");
  ASSERT_TRUE(velmor_test::make_signed_catalog(keys.path()));
  auto store = platform::crypt::system_store::open(L"TrustedPublisher");
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->add_new(velmor_test::read_file(keys / "signer.der")));
  auto make_package = [&](const std::string& folder, const std::string& id) {
    std::filesystem::create_directories(pkgs / folder);
    std::string inf = velmor_test::adapter_inf_text("package.cat");
    inf.replace(inf.find("root\\nimbusport"), std::string("root\\nimbusport").size(), id);
    velmor_test::write_file(pkgs / folder / "miniport.inf", inf);
    velmor_test::write_file(pkgs / folder / "nimbusport.sys", "driver");
    velmor_test::write_file(pkgs / folder / "package.cat", velmor_test::read_file(keys / "package.cat"));
    return (pkgs / folder / "miniport.inf").wstring();
  };
  auto matching = make_package("present", "PCI\\VEN_1AF4&DEV_1001");
  auto absent = make_package("absent", "PCI\\VEN_DEAD&DEV_BEEF");
  pd::device_node controller;
  controller.instance_id = L"PCI\\VEN_1AF4&DEV_1001\\3&2411E6FE&0&20";
  controller.status = pd::DN_HAS_PROBLEM;
  controller.problem = pd::CM_PROB_FAILED_INSTALL;
  controller.properties = {{pd::SPDRP_DEVICEDESC, 1, L"Storage controller"},
                           {pd::SPDRP_CLASS, 1, L"SCSIAdapter"},
                           {pd::SPDRP_CLASSGUID, 1, L"{4D36E97B-E325-11CE-BFC1-08002BE10318}"},
                           {pd::SPDRP_ENUMERATOR_NAME, 1, L"PCI"},
                           {pd::SPDRP_HARDWAREID, 7, L"PCI\\VEN_1AF4&DEV_1001"}};
  auto nodes = pd::load_device_tree();
  nodes.push_back(controller);
  ASSERT_TRUE(pd::save_device_tree(nodes));

  system_device_catalog cat;
  CDeviceMgmtDlg dlg(cat);
  std::thread gui([&] { dlg.do_modal(); });
  ui::driver drv;
  ASSERT_EQ(drv.wait_for(res::IDD_DEVICE_MGMT), &dlg);
  auto overlay = [&] {
    auto t = tree_of(dlg, res::IDC_DEVICE_TREE);
    return t.at(0).children.at(0).children.at(0).overlay;
  };
  EXPECT_EQ(overlay(), 1);
  ui::push_answer(absent);
  ASSERT_TRUE(drv.click(dlg, res::IDC_INSTALL_DRIVERS));
  EXPECT_EQ(overlay(), 1);
  ui::push_answer(matching);
  ASSERT_TRUE(drv.click(dlg, res::IDC_INSTALL_DRIVERS));
  EXPECT_EQ(overlay(), 0);
  ASSERT_TRUE(drv.close(dlg));
  gui.join();
  auto boxes = ui::read_boxes_log();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, L"The driver package was not installed on any device because there are no matching devices in "
                           L"the device tree.");
  for (const auto& n : pd::load_device_tree())
    if (n.instance_id == controller.instance_id) {
      EXPECT_EQ(n.problem, 0u);
    }
}

// The machine's device tree with a processor beside software and
// root-enumerated adapters: the processor is shown under its class, the
// software adapters and the root controller are not; the hidden names of
// the start-up check do not hide it here.
TEST(DevicesManagement, AProcessorOfTheMachinesTreeIsShownUnderItsClass) {
  fresh_ui();
  namespace pd = platform::devices;
  auto node = [](const std::wstring& id, const std::wstring& cls, const std::wstring& guid, const std::wstring& enumerator,
                 const std::wstring& description) {
    pd::device_node n;
    n.instance_id = id;
    n.properties = {{pd::SPDRP_DEVICEDESC, 1, description},
                    {pd::SPDRP_CLASS, 1, cls},
                    {pd::SPDRP_CLASSGUID, 1, guid},
                    {pd::SPDRP_ENUMERATOR_NAME, 1, enumerator},
                    {pd::SPDRP_HARDWAREID, 7, id}};
    return n;
  };
  const std::wstring processor_guid = L"{50127DC3-0F36-415E-A6CC-4CB3BE910B65}";
  const auto before = pd::load_device_tree();
  auto nodes = before;
  nodes.push_back(node(L"ACPI\\GENUINEINTEL_-_INTEL64\\_0", L"Processor", processor_guid, L"ACPI", L"Intel Processor"));
  // A processor the system names by its class: still a processor to show.
  nodes.push_back(node(L"PROCESSOR\\CPU1", L"Processor", processor_guid, L"Processor", L"Second Processor"));
  nodes.push_back(node(L"SWD\\MSRRAS\\MS_NDISWANIP", L"Net", L"{4D36E972-E325-11CE-BFC1-08002BE10318}", L"SWD",
                       L"WAN Miniport (IP)"));
  nodes.push_back(node(L"ROOT\\SCSIADAPTER\\0000", L"SCSIAdapter", L"{4D36E97B-E325-11CE-BFC1-08002BE10318}", L"ROOT",
                       L"Virtual controller"));
  ASSERT_TRUE(pd::save_device_tree(nodes));

  system_device_catalog cat;
  CDeviceMgmtDlg dlg(cat);
  std::thread gui([&] { dlg.do_modal(); });
  ui::driver drv;
  ASSERT_EQ(drv.wait_for(res::IDD_DEVICE_MGMT), &dlg);
  auto tree = tree_of(dlg, res::IDC_DEVICE_TREE);
  ASSERT_TRUE(drv.close(dlg));
  gui.join();
  EXPECT_TRUE(pd::save_device_tree(before));
  ASSERT_EQ(tree.size(), 1u);
  std::vector<std::wstring> processors, everything;
  for (const auto& c : tree[0].children) {
    for (const auto& d : c.children) everything.push_back(d.text);
    if (c.text == L"Processors")
      for (const auto& d : c.children) processors.push_back(d.text);
  }
  EXPECT_EQ(processors, (std::vector<std::wstring>{L"Intel Processor", L"Second Processor"}));
  for (const auto& text : everything) {
    EXPECT_NE(text, L"WAN Miniport (IP)");
    EXPECT_NE(text, L"Virtual controller");
  }
  EXPECT_TRUE(dlg.class_shown(L"Processor"));
}
