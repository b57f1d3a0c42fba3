#include "bmr/dialogs/resource.hpp"
#include "bmr/dialogs/templates.hpp"

namespace bmr {

using namespace platform::ui;
using namespace res;

const dialog_template& device_properties_dialog_template() {
  static const dialog_template t = [] {
    dialog_template d;
    d.id = IDD_DEVICE_PROPERTIES;
    d.caption = L"Properties";
    d.cx = 309;
    d.cy = 176;
    d.controls = {
        tree(IDC_PROPERTY_TREE, 7, 7, 295, 140),
        button(IDOK, L"OK", 252, 155, 50, 14, style_default),
    };
    return d;
  }();
  return t;
}

}  // namespace bmr
