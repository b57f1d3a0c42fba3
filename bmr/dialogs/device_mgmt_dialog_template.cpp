#include "bmr/dialogs/resource.hpp"
#include "bmr/dialogs/templates.hpp"

namespace bmr {

using namespace platform::ui;
using namespace res;

const dialog_template& device_mgmt_dialog_template() {
  static const dialog_template t = [] {
    dialog_template d;
    d.id = IDD_DEVICE_MGMT;
    d.caption = L"Devices Management";
    d.cx = 309;
    d.cy = 177;
    d.controls = {
        tree(IDC_DEVICE_TREE, 7, 7, 295, 140),
        button(IDC_INSTALL_DRIVERS, L"Install Drivers", 7, 156, 70, 14),
        button(IDOK, L"OK", 252, 156, 50, 14, style_default),
    };
    return d;
  }();
  return t;
}

}  // namespace bmr
