// The GTK view of the dialogs under Xvfb: each dialog is a real window that
// xdotool finds by its title, drawn from its template with the model's
// state; a person's click reaches the model; a refused host name shows its
// box as a GTK message dialog, answered with the keyboard and recorded.
// Screenshots of the whole screen (import) and of each window (cairo) go to
// the build tree's tests/screenshots.
#include <glib-object.h>
#include <glib.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "bmr/dialogs/bmr_dialog.hpp"
#include "bmr/dialogs/device_mgmt_dialog.hpp"
#include "bmr/dialogs/mgmt_dialog.hpp"
#include "bmr/dialogs/net_dialog.hpp"
#include "bmr/dialogs/resource.hpp"
#include "fixture_settings.hpp"
#include "platform/clock.hpp"
#include "platform/ui/driver.hpp"
#include "platform/ui/gtk/gtk_view.hpp"
#include "platform/ui/host.hpp"
#include "platform/utf.hpp"
#include "program_process.hpp"
#include "test_support.hpp"
#include "x_display.hpp"

namespace ui = platform::ui;
using namespace bmr;
using namespace bmr::res;

namespace {

using velmor_test::find_window;
using velmor_test::xvfb;
int sh(const std::string& command, std::string* out = nullptr) { return velmor_test::x_sh(command, out); }

using bmr_test::fixture_settings;

struct fixture_machine : main_environment, network_environment, device_catalog {
  int prompts = 0;
  std::wstring computer_name() override { return L"MININT-1"; }
  int native_architecture() override { return 9; }
  bool services_beside_program() override { return true; }
  bool installed_kit() override { return true; }
  bool is_winpe() override { return false; }
  std::wstring system_tool(const wchar_t* name) override { return name; }
  std::wstring run(const std::wstring&) override { return {}; }
  void suspend_logon_processes() override {}
  std::wstring start_command_prompt() override {
    ++prompts;
    return {};
  }
  void registration_tool(ui::dialog&) override {}
  void network_settings(ui::dialog&) override {}
  void devices_management(ui::dialog&) override {}
  std::vector<adapter_entry> adapters() override {
    adapter_entry a;
    a.physical_adapter = a.net_enabled = true;
    a.net_connection_id = L"Ethernet";
    a.description = L"Intel(R) PRO/1000 MT Network Connection";
    a.mac_address = L"00:0C:29:3A:4B:5C";
    a.config = std::make_shared<adapter_config_entry>();
    a.config->ip_enabled = true;
    a.config->mac_address = a.mac_address;
    a.config->ip_address = {L"192.168.10.20"};
    a.config->ip_subnet = {L"255.255.255.0"};
    a.config->default_ip_gateway = {L"192.168.10.1"};
    return {a};
  }
  std::shared_ptr<adapter_config_entry> read_config(const adapter_entry& a) override { return a.config; }
  bool apply_network_settings(const std::wstring&, const std::wstring&, const std::vector<std::wstring>&,
                              const std::vector<std::wstring>&, const std::vector<std::wstring>&,
                              const std::vector<std::wstring>&, const std::wstring&,
                              const std::vector<std::wstring>&) override {
    return true;
  }
  bool run_command(const std::wstring&) override { return true; }
  void record(const network_record&) override {}
  std::vector<device_class_entry> classes() override {
    return {{L"Net", L"Network adapters", L"{4d36e972-e325-11ce-bfc1-08002be10318}"},
            {L"DiskDrive", L"Disk drives", L"{4d36e967-e325-11ce-bfc1-08002be10318}"},
            {L"SCSIAdapter", L"Storage controllers", L"{4d36e97b-e325-11ce-bfc1-08002be10318}"}};
  }
  std::vector<tessel::windows::hardware_device_ptr> devices() override {
    auto dev = [](std::wstring id, std::wstring desc, std::wstring cls, std::wstring guid, std::uint32_t problem) {
      auto d = std::make_shared<tessel::windows::hardware_device>();
      d->device_instance_id = id;
      d->description = desc;
      d->class_name = cls;
      d->class_guid = guid;
      d->enumerator_name = L"PCI";
      d->hardware_ids = {id};
      if (problem) {
        d->status = 0x400;
        d->problem_number = problem;
      }
      return d;
    };
    return {dev(L"PCI\\VEN_8086&DEV_100F", L"Intel(R) PRO/1000 MT Network Connection", L"Net",
                L"{4d36e972-e325-11ce-bfc1-08002be10318}", 0),
            dev(L"PCI\\VEN_10EC&DEV_8139", L"Realtek RTL8139", L"Net", L"{4d36e972-e325-11ce-bfc1-08002be10318}", 22),
            dev(L"SCSI\\DISK&VEN_VMWARE", L"VMware Virtual disk SCSI Disk Device", L"DiskDrive",
                L"{4d36e967-e325-11ce-bfc1-08002be10318}", 0),
            dev(L"PCI\\VEN_1000&DEV_0030", L"LSI Adapter, Ultra320 SCSI", L"SCSIAdapter",
                L"{4d36e97b-e325-11ce-bfc1-08002be10318}", 28)};
  }
  std::optional<device_driver_entry> driver(const std::wstring&) override {
    return device_driver_entry{L"oem3.inf", L"lsi.cat", L"1.28.3.52", L"4/12/2012", L"PCI\\VEN_1000&DEV_0030",
                               {L"X:\\Windows\\System32\\drivers\\lsi_scsi.sys"}};
  }
  std::uint32_t install_package(const std::wstring&, std::uint32_t) override { return 0; }
  std::wstring install_error_text(std::uint32_t) override { return L""; }
};

// Two adapters whose names are longer than any drop-down list is wide.
struct two_long_adapters : fixture_machine {
  std::vector<adapter_entry> adapters() override {
    auto one = fixture_machine::adapters();
    auto a = one[0];
    a.net_connection_id = L"Ethernet connection of the first port on the main board";
    a.description = L"Intel(R) 82574L Gigabit Network Connection with a very long description #2";
    auto b = a;
    b.net_connection_id = L"Ethernet connection of the second port on the expansion card";
    b.mac_address = L"00:0C:29:3A:4B:5D";
    b.config = std::make_shared<adapter_config_entry>(*a.config);
    b.config->mac_address = b.mac_address;
    return {a, b};
  }
};

std::filesystem::path shots() {
  std::filesystem::path p = SCREENSHOT_FOLDER;
  std::filesystem::create_directories(p);
  return p;
}

// Clicks (real pointer events) in the middle of the window's bottom row.
int click_at_bottom(const std::string& window) {
  std::string geometry;
  if (sh("xdotool getwindowgeometry --shell " + window, &geometry) != 0) return -1;
  int width = 0, height = 0;
  std::sscanf(geometry.c_str() + geometry.find("WIDTH="), "WIDTH=%d", &width);
  std::sscanf(geometry.c_str() + geometry.find("HEIGHT="), "HEIGHT=%d", &height);
  return sh("xdotool mousemove --window " + window + " " + std::to_string(width / 2) + " " + std::to_string(height - 18) +
            " click 1");
}

// One X server and one GTK thread serve every case of the program (GTK
// opens its display once per process).
class view_test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!velmor_test::x_tools_present()) return;
    x = new xvfb;
    if (x->display().empty()) return;
    ::setenv("DISPLAY", x->display().c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    view = new ui::gtk_view;
  }
  static void TearDownTestSuite() {
    delete view;
    view = nullptr;
    delete x;
    x = nullptr;
  }
  void SetUp() override {
    if (!x) GTEST_SKIP() << "Xvfb, xdotool or import missing";
    ASSERT_TRUE(view && view->is_open());
    ui::set_view(view);
    std::error_code ec;
    std::filesystem::remove(ui::boxes_log_path(), ec);
  }
  void TearDown() override {
    // A case's windows are gone before the next case looks for its own by
    // title (a window being destroyed is still found for a moment).
    for (int i = 0; view && i < 200; ++i) {
      const auto tree = view->widget_tree();
      if (std::none_of(tree.begin(), tree.end(), [](const ui::widget_record& w) { return w.depth == 0 && w.drawn; }))
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ui::set_view(nullptr);
  }
  // A screenshot of the screen and one of the window alone.
  void shoot(const std::string& title, const std::string& name) {
    ASSERT_FALSE(find_window(title).empty()) << title;
    view->sync();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto root = shots() / (name + ".png");
    ASSERT_EQ(sh("import -window root '" + root.string() + "'"), 0);
    EXPECT_GT(std::filesystem::file_size(root), 1000u);
    auto own = shots() / (name + "-window.png");
    ASSERT_TRUE(view->capture(platform::utf8_to_wide(title), own));
    EXPECT_GT(std::filesystem::file_size(own), 1000u);
  }
  // The window of the title once it is drawn; empty when it is not found.
  std::string drawn_window(const std::string& title) {
    auto id = find_window(title);
    if (id.empty()) return id;
    view->sync();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return id;
  }
  static inline xvfb* x = nullptr;
  static inline ui::gtk_view* view = nullptr;
  ui::driver drv;
  fixture_settings settings;
  fixture_machine machine;
};

// Runs a dialog on a GUI thread of its own.
template <class D>
struct on_thread {
  D& dlg;
  std::thread gui;
  explicit on_thread(D& d) : dlg(d), gui([this] { dlg.do_modal(); }) {}
  ~on_thread() {
    if (dlg.is_running()) ui::driver().close(dlg);
    gui.join();
  }
};

}  // namespace

TEST_F(view_test, main_dialog_a_click_of_a_person_and_the_host_name_box) {
  platform::fake_clock clock;
  platform::scoped_clock use(clock);
  {
    CbmrDlg dlg(settings, machine, machine);
    on_thread<CbmrDlg> run(dlg);
    ASSERT_EQ(drv.wait_for(IDD_BMR_DIALOG), &dlg);
    shoot("Ready for Replication", "main-dialog");
    // A refused name: the box is a GTK message dialog; Return answers it.
    ASSERT_TRUE(drv.set_text(dlg, IDC_HOST_NAME, L"1abc"));
    shoot("bmr_dialogs_view_tests", "box-151");
    // A person clicks its OK button, at the middle of the box's bottom.
    auto box = find_window("bmr_dialogs_view_tests");
    ASSERT_EQ(click_at_bottom(box), 0);
    for (int i = 0; i < 200 && ui::read_boxes_log().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    auto boxes = ui::read_boxes_log();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, L"The first character of the new host name \"1abc\" is invalid.");
    EXPECT_EQ(boxes[0].answer, ui::IDOK);
    ASSERT_TRUE(drv.run(dlg, [] {}));
    EXPECT_EQ(dlg.text(IDC_HOST_NAME), L"MININT-1");
  }
}

TEST_F(view_test, registration_network_devices_and_properties) {
  {
    CMgmtDlg dlg(settings);
    on_thread<CMgmtDlg> run(dlg);
    ASSERT_EQ(drv.wait_for(IDD_MGMT), &dlg);
    shoot("Registration Tool", "registration-tool");
  }
  {
    CNetDlg dlg(machine);
    on_thread<CNetDlg> run(dlg);
    ASSERT_EQ(drv.wait_for(IDD_NET), &dlg);
    shoot("Network Settings", "network-settings");
  }
  {
    CDeviceMgmtDlg dlg(machine);
    on_thread<CDeviceMgmtDlg> run(dlg);
    ASSERT_EQ(drv.wait_for(IDD_DEVICE_MGMT), &dlg);
    shoot("Devices Management", "devices-management");
    auto devices = machine.devices();
    CDevicePropertiesDlg props(*devices[3], machine.driver(L""), &dlg);
    std::thread pt([&] { props.do_modal(); });
    ASSERT_EQ(drv.wait_for(IDD_DEVICE_PROPERTIES), &props);
    shoot("Properties", "properties");
    ASSERT_TRUE(drv.click(props, ui::IDOK));
    pt.join();
  }
}

TEST_F(view_test, a_click_in_the_window_reaches_the_model) {
  // The devices dialog's OK button sits at the bottom right: a real click
  // there runs its handler, which closes the dialog (every class present).
  CDeviceMgmtDlg dlg(machine);
  std::atomic<int> result{-1};
  std::thread gui([&] { result = dlg.do_modal(); });
  ASSERT_EQ(drv.wait_for(IDD_DEVICE_MGMT), &dlg);
  auto id = find_window("Devices Management");
  ASSERT_FALSE(id.empty());
  view->sync();
  std::string geometry;
  ASSERT_EQ(sh("xdotool getwindowgeometry --shell " + id, &geometry), 0);
  int width = 0, height = 0;
  std::sscanf(geometry.c_str() + geometry.find("WIDTH="), "WIDTH=%d", &width);
  std::sscanf(geometry.c_str() + geometry.find("HEIGHT="), "HEIGHT=%d", &height);
  // OK: 252..302 of 309 units across, 156..170 of 177 down. A window that
  // is still being laid out under load may miss the first click: up to
  // three clicks, each followed by a wait.
  ui::driver quick(std::chrono::seconds(2));
  bool closed = false;
  for (int attempt = 0; attempt < 3 && !closed; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(sh("xdotool mousemove --window " + id + " " + std::to_string(width * 277 / 309) + " " +
                 std::to_string(height * 163 / 177) + " click 1"),
              0);
    closed = quick.wait_closed(IDD_DEVICE_MGMT);
  }
  EXPECT_TRUE(closed);
  if (dlg.is_running()) drv.close(dlg);
  gui.join();
  EXPECT_EQ(result, ui::IDOK);
}

// A person types into IP address controls key by key: every digit stays,
// "." and the third digit move on to the next part, so does Right at the
// end of a part; the model holds what was typed.
TEST_F(view_test, typing_into_an_ip_address_control_key_by_key) {
  CNetDlg dlg(machine);
  on_thread<CNetDlg> run(dlg);
  ASSERT_EQ(drv.wait_for(IDD_NET), &dlg);
  const auto id = drawn_window("Network Settings");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(dlg.is_enabled(IDC_NET_DNS1));
  // The preferred DNS server at 130,195 (100 by 14 of 309 by 267 units).
  velmor_test::focus_window(id);
  ASSERT_EQ(velmor_test::click_in_window(id, 140, 202, 309, 267), 0);
  ASSERT_EQ(velmor_test::x_type("172.16.5.20"), 0);
  ASSERT_EQ(velmor_test::click_in_window(id, 140, 218, 309, 267), 0);
  ASSERT_EQ(velmor_test::x_type("10"), 0);
  ASSERT_EQ(velmor_test::x_key("Right"), 0);
  ASSERT_EQ(velmor_test::x_type("0"), 0);
  ASSERT_EQ(velmor_test::x_key("Right"), 0);
  ASSERT_EQ(velmor_test::x_type("0"), 0);
  ASSERT_EQ(velmor_test::x_key("Right"), 0);
  ASSERT_EQ(velmor_test::x_type("153"), 0);
  view->sync();
  ASSERT_TRUE(drv.run(dlg, [] {}));
  shoot("Network Settings", "network-settings-typed");
  EXPECT_EQ(dlg.ip_get_fields(IDC_NET_DNS1), ui::make_ip(172, 16, 5, 20));
  EXPECT_EQ(dlg.ip_get_fields(IDC_NET_DNS2), ui::make_ip(10, 0, 0, 153));
  // A change the program makes is drawn; the address the person did not
  // touch is as shown at the start.
  EXPECT_EQ(dlg.ip_get_fields(IDC_NET_IP), ui::make_ip(192, 168, 10, 20));
}

// A person switches the adapter to a fixed address and types one key by
// key: the mask stays blank while the address is incomplete and takes
// 255.255.255.0 once its last part is typed.
TEST_F(view_test, typing_a_whole_address_fills_the_blank_mask) {
  CNetDlg dlg(machine);
  on_thread<CNetDlg> run(dlg);
  ASSERT_EQ(drv.wait_for(IDD_NET), &dlg);
  const auto id = drawn_window("Network Settings");
  ASSERT_FALSE(id.empty());
  velmor_test::focus_window(id);
  // "Obtain an IP address automatically" at 15,82 clears the fields; "Use
  // the following IP address" at 15,96 enables them again, blank.
  ASSERT_EQ(velmor_test::click_in_window(id, 20, 87, 309, 267), 0);
  ASSERT_EQ(velmor_test::click_in_window(id, 20, 101, 309, 267), 0);
  view->sync();
  ASSERT_TRUE(drv.run(dlg, [] {}));
  ASSERT_TRUE(dlg.is_enabled(IDC_NET_IP));
  ASSERT_TRUE(dlg.ip_is_blank(IDC_NET_IP));
  ASSERT_TRUE(dlg.ip_is_blank(IDC_NET_MASK));
  // The IP address at 130,111 (100 by 14).
  ASSERT_EQ(velmor_test::click_in_window(id, 140, 118, 309, 267), 0);
  ASSERT_EQ(velmor_test::x_type("10.1.2."), 0);
  view->sync();
  ASSERT_TRUE(drv.run(dlg, [] {}));
  EXPECT_EQ(dlg.ip_get_fields(IDC_NET_IP), ui::make_ip(10, 1, 2, -1));
  EXPECT_TRUE(dlg.ip_is_blank(IDC_NET_MASK)) << "the mask was filled before the address was whole";
  ASSERT_EQ(velmor_test::x_type("3"), 0);
  view->sync();
  ASSERT_TRUE(drv.run(dlg, [] {}));
  shoot("Network Settings", "network-settings-default-mask");
  EXPECT_EQ(dlg.ip_get_fields(IDC_NET_IP), ui::make_ip(10, 1, 2, 3));
  EXPECT_EQ(dlg.ip_get_fields(IDC_NET_MASK), ui::make_ip(255, 255, 255, 0));
}

// With two adapters of long names every control of every dialog gets its
// template rectangle, in pixels of the dialog's font, as its allocation;
// the windows keep their template sizes; no two controls overlap.
TEST_F(view_test, every_control_keeps_its_template_rectangle) {
  two_long_adapters wide;
  auto check = [&](const std::string& title) {
    SCOPED_TRACE(title);
    view->sync();
    auto layout = view->layout(platform::utf8_to_wide(title));
    ASSERT_FALSE(layout.empty());
    EXPECT_EQ(layout[0].got, layout[0].want) << "client area " << layout[0].got.width << "x" << layout[0].got.height
                                             << " for " << layout[0].want.width << "x" << layout[0].want.height;
    const int group = static_cast<int>(ui::control_kind::group_box);
    for (std::size_t i = 1; i < layout.size(); ++i) {
      const auto& l = layout[i];
      if (!l.visible) continue;
      EXPECT_EQ(l.got, l.want) << "control " << l.id << ": " << l.got.x << "," << l.got.y << " " << l.got.width << "x"
                               << l.got.height << " for " << l.want.x << "," << l.want.y << " " << l.want.width << "x"
                               << l.want.height;
      for (std::size_t j = i + 1; j < layout.size(); ++j) {
        const auto& o = layout[j];
        if (!o.visible || l.kind == group || o.kind == group) continue;
        const bool apart = l.got.x + l.got.width <= o.got.x || o.got.x + o.got.width <= l.got.x ||
                           l.got.y + l.got.height <= o.got.y || o.got.y + o.got.height <= l.got.y;
        EXPECT_TRUE(apart) << "controls " << l.id << " and " << o.id << " overlap";
      }
    }
  };
  {
    CbmrDlg dlg(settings, wide, wide);
    on_thread<CbmrDlg> run(dlg);
    ASSERT_EQ(drv.wait_for(IDD_BMR_DIALOG), &dlg);
    ASSERT_TRUE(drv.run(dlg, [] {}));
    ASSERT_EQ(dlg.count(IDC_NETWORK), 2);
    shoot("Ready for Replication", "main-dialog-two-adapters");
    check("Ready for Replication");
  }
  {
    CNetDlg dlg(wide);
    on_thread<CNetDlg> run(dlg);
    ASSERT_EQ(drv.wait_for(IDD_NET), &dlg);
    ASSERT_TRUE(drv.run(dlg, [] {}));
    shoot("Network Settings", "network-settings-two-adapters");
    check("Network Settings");
  }
  {
    CMgmtDlg dlg(settings);
    on_thread<CMgmtDlg> run(dlg);
    ASSERT_EQ(drv.wait_for(IDD_MGMT), &dlg);
    check("Registration Tool");
  }
  {
    CDeviceMgmtDlg dlg(wide);
    on_thread<CDeviceMgmtDlg> run(dlg);
    ASSERT_EQ(drv.wait_for(IDD_DEVICE_MGMT), &dlg);
    check("Devices Management");
  }
}

// A popup menu is drawn with the items it is given, a disabled one drawn
// but not to be chosen: the view's widget tree, as SIGUSR1 has it written
// for a test of the program, holds both with their states and places; a
// click on the disabled item chooses nothing, one on the other chooses it.
TEST_F(view_test, a_popup_menu_is_drawn_with_its_items_and_their_states) {
  CDeviceMgmtDlg dlg(machine);
  on_thread<CDeviceMgmtDlg> run(dlg);
  ASSERT_EQ(drv.wait_for(IDD_DEVICE_MGMT), &dlg);
  const auto id = find_window("Devices Management");
  ASSERT_FALSE(id.empty());
  view->sync();
  ASSERT_EQ(sh("xdotool mousemove --window " + id + " 120 90"), 0);
  std::atomic<int> chosen{-1};
  dlg.post([&] { chosen = dlg.track_popup_menu({{1, L"&Properties", true}, {2, L"&Remove", false}}); });
  const auto menu = find_window("Devices Management menu", 20);
  ASSERT_FALSE(menu.empty());
  const auto read_items = [] {
    std::vector<ui::widget_record> items;
    std::error_code ec;
    std::filesystem::remove(ui::widget_tree_path(), ec);
    ::kill(::getpid(), SIGUSR1);
    for (int i = 0; i < 400 && !std::filesystem::exists(ui::widget_tree_path()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    bool in_menu = false;
    for (const auto& w : ui::read_widget_tree()) {
      if (w.depth == 0) in_menu = w.text == L"Devices Management menu";
      if (in_menu && w.type == L"GtkMenuItem") items.push_back(w);
    }
    return items;
  };
  const auto items = read_items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].text, L"Properties");
  EXPECT_TRUE(items[0].sensitive);
  EXPECT_EQ(items[1].text, L"Remove");
  EXPECT_FALSE(items[1].sensitive);
  for (const auto& item : items) EXPECT_TRUE(item.drawn) << platform::wide_to_utf8(item.text);
  EXPECT_GE(items[1].y, items[0].y + items[0].height) << "the items overlap";
  // The same tree, asked for in the process.
  const auto tree = view->widget_tree();
  EXPECT_NE(std::find_if(tree.begin(), tree.end(), [](const ui::widget_record& w) { return w.text == L"Remove"; }),
            tree.end());
  const auto centre = [](const ui::widget_record& w) {
    return std::to_string(w.x + w.width / 2) + " " + std::to_string(w.y + w.height / 2);
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(sh("xdotool mousemove " + centre(items[1]) + " click 1"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(chosen, -1) << "a disabled item was chosen";
  EXPECT_FALSE(find_window("Devices Management menu", 1).empty()) << "the menu closed on a disabled item";
  ASSERT_EQ(sh("xdotool mousemove " + centre(items[0]) + " click 1"), 0);
  for (int i = 0; i < 400 && chosen == -1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(chosen, 1);
}

// GLib's and GObject's own calls into the C library go unchecked in a thread
// sanitizer's build (their threads hand memory over through locks the
// sanitizer cannot see); a race of this system's code on memory they made
// is still found.
TEST(glib_memory_child, DISABLED_two_threads_write_a_string_glib_made) {
  char* text = g_strdup("glib");
  std::thread other([text] { text[0] = 'x'; });
  text[0] = 'y';
  other.join();
  g_free(text);
}

// An object type of the test's own: GObject makes its instances (and copies
// its class from the parent's), this code writes its field.
namespace {
struct test_cell {
  GObject parent;
  int value;
};
struct test_cell_class {
  GObjectClass parent;
};
GType test_cell_type() {
  static const GType type = g_type_register_static_simple(G_TYPE_OBJECT, "VelmorTestCell", sizeof(test_cell_class),
                                                          nullptr, sizeof(test_cell), nullptr, GTypeFlags(0));
  return type;
}
}  // namespace

TEST(glib_memory_child, DISABLED_two_threads_write_a_field_of_an_object_gobject_made) {
  auto* cell = static_cast<test_cell*>(g_object_new(test_cell_type(), nullptr));
  std::thread other([cell] { cell->value = 1; });
  cell->value = 2;
  other.join();
  g_object_unref(cell);
}

TEST(glib_memory, a_race_of_ours_on_memory_glib_made_is_still_reported) {
  velmor_test::temp_dir dir("glibrace");
  for (const char* child : {"glib_memory_child.DISABLED_two_threads_write_a_string_glib_made",
                            "glib_memory_child.DISABLED_two_threads_write_a_field_of_an_object_gobject_made"}) {
    SCOPED_TRACE(child);
    const auto run = [&] { return velmor_test::run_own_test(child, dir / "child.txt", dir.path(), {}); };
#if defined(__SANITIZE_THREAD__)
    EXPECT_NONFATAL_FAILURE(run(), "ThreadSanitizer: data race");
#else
    EXPECT_EQ(run(), 0) << "without the thread sanitizer the child ends well";
#endif
  }
}
