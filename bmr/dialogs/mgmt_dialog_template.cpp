#include "bmr/dialogs/resource.hpp"
#include "bmr/dialogs/templates.hpp"

namespace bmr {

using namespace platform::ui;
using namespace res;

const dialog_template& mgmt_dialog_template() {
  static const dialog_template t = [] {
    dialog_template d;
    d.id = IDD_MGMT;
    d.caption = L"Registration Tool";
    d.cx = 309;
    d.cy = 146;
    d.controls = {
        group_box(L"Management Server", 7, 7, 295, 105),
        label(L"Address :", 15, 25, 60, 8),
        edit(IDC_MGMT_ADDRESS, 80, 23, 160, 14),
        link(IDC_MGMT_RESET, L"Reset", 250, 25, 40, 10),
        label(L"Security Code :", 15, 49, 60, 8),
        edit(IDC_MGMT_CODE, 80, 47, 160, 14, style_password),
        label(L"Status :", 15, 73, 60, 8),
        label(L"Disconnected", 80, 73, 160, 8, IDC_MGMT_STATUS),
        button(IDOK, L"Connect", 198, 125, 50, 14, style_default),
        button(IDCANCEL, L"Cancel", 252, 125, 50, 14),
    };
    return d;
  }();
  return t;
}

}  // namespace bmr
