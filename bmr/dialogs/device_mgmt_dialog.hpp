// The "Devices Management" dialog: the present devices by setup class,
// limited to the classes recovery needs; driver installation from an INF;
// the Properties dialog of one device. OK closes only when a disk, a storage
// controller and a network adapter are present.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bmr/dialogs/device_catalog.hpp"
#include "platform/ui/dialog.hpp"

namespace bmr {

// Case-insensitive order of class names.
struct no_case_less {
  bool operator()(const std::wstring& a, const std::wstring& b) const;
};

class CDeviceMgmtDlg : public platform::ui::dialog {
 public:
  explicit CDeviceMgmtDlg(device_catalog& catalog, platform::ui::dialog* parent = nullptr);

  // Tree images: the class image of a GUID, and the Computer class's.
  static int class_image(const std::wstring& guid);
  // Overlay images of device items.
  static constexpr int overlay_problem = 1;
  static constexpr int overlay_disabled = 2;

  void FillDeviceTree();
  bool install_driver_from_inf(const std::wstring& inf_path);
  // The flags of the shown classes (for tests and start-up's second check).
  bool class_shown(const std::wstring& name) const;

 protected:
  bool on_init_dialog() override;

 private:
  void OnBnClickedInstallDrivers();
  long OnNMRClickDeviceTree();
  void OnBnClickedOk();

  device_catalog& catalog_;
  std::wstring m_computer_name;
  std::vector<device_class_entry> m_classes;
  std::vector<tessel::windows::hardware_device_ptr> m_devices;
  std::map<std::wstring, bool, no_case_less> m_shown_classes;
  std::map<std::wstring, std::vector<std::wstring>, no_case_less> m_hidden_devices;
};

// The "Properties" dialog of one device.
class CDevicePropertiesDlg : public platform::ui::dialog {
 public:
  CDevicePropertiesDlg(const tessel::windows::hardware_device& device, std::optional<device_driver_entry> driver,
                       platform::ui::dialog* parent = nullptr);

 protected:
  bool on_init_dialog() override;

 private:
  const tessel::windows::hardware_device& m_device;
  std::optional<device_driver_entry> m_driver;
};

}  // namespace bmr
