#include "bmr/dialogs/device_mgmt_dialog.hpp"

#include <algorithm>
#include <cwctype>

#include "bmr/dialogs/resource.hpp"
#include "bmr/dialogs/strings.hpp"
#include "bmr/dialogs/templates.hpp"
#include "platform/process_env.hpp"
#include "tessel/common/guid.hpp"
#include "tessel/windows/devices/device_driver.hpp"
#include "platform/host_path.hpp"

namespace bmr {

using namespace platform::ui;
using namespace res;
using tessel::windows::hardware_device;

namespace {

constexpr std::uint32_t DN_HAS_PROBLEM = 0x400;
constexpr std::uint32_t CM_PROB_DISABLED = 22;
const wchar_t* const computer_class_guid = L"{4D36E966-E325-11CE-BFC1-08002BE10318}";

bool equal_no_case(const std::wstring& a, const std::wstring& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) { return std::towlower(x) == std::towlower(y); });
}

// A class GUID text in one canonical form ("" when it does not read as one).
std::wstring canonical_guid(const std::wstring& text) {
  try {
    tessel::guid_ g;
    g = text;
    return g.to_wstring();
  } catch (const tessel::exception_base&) {
    return {};
  }
}

}  // namespace

bool no_case_less::operator()(const std::wstring& a, const std::wstring& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](wchar_t x, wchar_t y) { return std::towlower(x) < std::towlower(y); });
}

int CDeviceMgmtDlg::class_image(const std::wstring& guid) {
  // One image per class, numbered from the GUID's first group so that every
  // class keeps its picture between fills; the view maps it to a theme icon.
  auto g = canonical_guid(guid);
  if (g.empty()) return 0;
  return static_cast<int>(std::wcstoul(g.substr(0, 8).c_str(), nullptr, 16) & 0x7FFFFFFF);
}

CDeviceMgmtDlg::CDeviceMgmtDlg(device_catalog& catalog, dialog* parent)
    : dialog(device_mgmt_dialog_template(), parent), catalog_(catalog) {
  on_command(IDC_INSTALL_DRIVERS, BN_CLICKED, [this] { OnBnClickedInstallDrivers(); });
  on_notify(IDC_DEVICE_TREE, NM_RCLICK, [this] { return OnNMRClickDeviceTree(); });
  on_command(IDOK, BN_CLICKED, [this] { OnBnClickedOk(); });
}

bool CDeviceMgmtDlg::on_init_dialog() {
  m_computer_name = catalog_.computer_name();
  tree_set_image_list(IDC_DEVICE_TREE, catalog_.has_class_images());
  // The devices left out of the tree: by class, the class or enumerator
  // names that mark a device no one installs a driver for here.
  m_hidden_devices = {{L"LegacyDriver", {L"LegacyDriver"}}, {L"Volume", {L"Volume"}}, {L"System", {L"Root"}},
                      {L"Net", {L"Root", L"SW", L"SWD"}},    {L"SCSIAdapter", {L"Root"}}, {L"Display", {L"Root"}}};
  m_shown_classes.clear();
  for (const wchar_t* c : {L"Processor", L"USBDevice", L"hdc", L"Net", L"DiskDrive", L"SCSIAdapter", L"Unknown"})
    m_shown_classes[c] = false;
  FillDeviceTree();
  return true;
}

void CDeviceMgmtDlg::FillDeviceTree() {
  m_classes = catalog_.classes();
  m_devices = catalog_.devices();
  int computer = class_image(computer_class_guid);
  int root = tree_insert(IDC_DEVICE_TREE, 0, m_computer_name, computer, computer, 0);
  for (const auto& cls : m_classes) {
    auto shown = m_shown_classes.find(cls.name);
    if (shown == m_shown_classes.end()) continue;
    auto hidden_it = m_hidden_devices.find(cls.name);
    const std::vector<std::wstring> no_hidden;
    const auto& hidden = hidden_it == m_hidden_devices.end() ? no_hidden : hidden_it->second;
    auto class_guid = canonical_guid(cls.guid);
    int image = class_image(cls.guid);
    int class_item = 0;
    for (const auto& dev : m_devices) {
      if (dev->class_guid.empty() || canonical_guid(dev->class_guid) != class_guid || class_guid.empty()) continue;
      bool skip = std::any_of(hidden.begin(), hidden.end(), [&](const std::wstring& h) {
        return !h.empty() && (equal_no_case(h, dev->class_name) || equal_no_case(h, dev->enumerator_name));
      });
      if (skip) continue;
      if (!class_item) {
        shown->second = true;
        class_item = tree_insert(IDC_DEVICE_TREE, root, cls.description, image, image, 0);
      }
      int item = tree_insert(IDC_DEVICE_TREE, class_item, dev->description, image, image,
                             reinterpret_cast<std::uintptr_t>(dev.get()));
      if (dev->status & DN_HAS_PROBLEM)
        tree_set_overlay(IDC_DEVICE_TREE, item, dev->problem_number == CM_PROB_DISABLED ? overlay_disabled : overlay_problem);
    }
    if (class_item) tree_expand(IDC_DEVICE_TREE, class_item);
  }
  tree_expand(IDC_DEVICE_TREE, root);
}

bool CDeviceMgmtDlg::class_shown(const std::wstring& name) const {
  auto it = m_shown_classes.find(name);
  return it != m_shown_classes.end() && it->second;
}

void CDeviceMgmtDlg::OnBnClickedInstallDrivers() {
  auto file = open_file_dialog(L"Inf File(*.inf)|*.inf||", platform::wide_name(platform::program_folder()));
  if (!file) return;
  if (install_driver_from_inf(*file)) {
    tree_delete_all(IDC_DEVICE_TREE);
    FillDeviceTree();
  }
}

bool CDeviceMgmtDlg::install_driver_from_inf(const std::wstring& inf_path) {
  auto result = catalog_.install_package(inf_path, DRIVER_PACKAGE_SILENT | DRIVER_PACKAGE_FORCE |
                                                       DRIVER_PACKAGE_ONLY_IF_DEVICE_PRESENT | DRIVER_PACKAGE_LEGACY_MODE);
  if (result == 0) return true;
  message_box(catalog_.install_error_text(result), MB_OK | MB_ICONWARNING);
  return false;
}

long CDeviceMgmtDlg::OnNMRClickDeviceTree() {
  int item = tree_hit_test(IDC_DEVICE_TREE);
  if (item)
    tree_select(IDC_DEVICE_TREE, item);
  else
    item = tree_selected(IDC_DEVICE_TREE);
  auto entry = tree_get(IDC_DEVICE_TREE, item);
  if (!entry || entry->data == 0) return 0;
  auto* device = reinterpret_cast<const hardware_device*>(entry->data);
  if (track_popup_menu({{1, load_string(IDS_PROPERTIES)}}) == 1) {
    CDevicePropertiesDlg props(*device, catalog_.driver(device->device_instance_id), this);
    props.do_modal();
  }
  return 0;
}

void CDeviceMgmtDlg::OnBnClickedOk() {
  bool net = class_shown(L"Net");
  bool storage = class_shown(L"hdc") || class_shown(L"SCSIAdapter");
  bool disk = class_shown(L"DiskDrive");
  if (disk && net && storage) {
    end_dialog(IDOK);
    return;
  }
  int text = !net ? IDS_NO_NETWORK_ADAPTER : !storage ? IDS_NO_STORAGE_ADAPTER : IDS_NO_DISK;
  message_box(load_string(text), MB_OK | MB_ICONERROR);
}

CDevicePropertiesDlg::CDevicePropertiesDlg(const hardware_device& device, std::optional<device_driver_entry> driver,
                                           dialog* parent)
    : dialog(device_properties_dialog_template(), parent), m_device(device), m_driver(std::move(driver)) {}

bool CDevicePropertiesDlg::on_init_dialog() {
  int first = 0;
  auto heading = [&](const wchar_t* name, const std::vector<std::wstring>& values) {
    int h = tree_insert(IDC_PROPERTY_TREE, 0, name, -1, -1, 0);
    if (!first) first = h;
    for (const auto& v : values) tree_insert(IDC_PROPERTY_TREE, h, v, -1, -1, 0);
    tree_expand(IDC_PROPERTY_TREE, h);
  };
  heading(L"Device Description", {m_device.description});
  heading(L"Device Instance Id", {m_device.device_instance_id});
  heading(L"Hardware IDs", m_device.hardware_ids);
  heading(L"Compatible IDs", m_device.compatible_ids);
  heading(L"Class", {m_device.class_name});
  heading(L"Class Guid", {m_device.class_guid});
  heading(L"Manufacture", {m_device.manufacturer});
  heading(L"Enumeter", {m_device.enumerator_name});
  heading(L"Inf Name", {m_device.inf_path});
  if (m_driver) {
    heading(L"Original Inf Name", {m_driver->original_inf_name});
    if (!m_driver->original_catalog_name.empty()) heading(L"Catalog File", {m_driver->original_catalog_name});
    heading(L"Driver Version", {m_driver->driver_version});
    heading(L"Driver Date", {m_driver->driver_date});
    heading(L"Matching Device Id", {m_driver->matching_device_id});
    if (!m_driver->file_targets.empty()) heading(L"Driver Files", m_driver->file_targets);
  }
  tree_ensure_visible(IDC_PROPERTY_TREE, first);
  return true;
}

}  // namespace bmr
