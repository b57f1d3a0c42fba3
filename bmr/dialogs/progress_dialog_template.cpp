#include "bmr/dialogs/resource.hpp"
#include "bmr/dialogs/templates.hpp"

namespace bmr {

using namespace platform::ui;
using namespace res;

// A caption-less pop-up holding one progress bar.
const dialog_template& progress_dialog_template() {
  static const dialog_template t = [] {
    dialog_template d;
    d.id = IDD_PROGRESS;
    d.cx = 330;
    d.cy = 27;
    d.controls = {progress(IDC_PROGRESS, 7, 7, 316, 13)};
    return d;
  }();
  return t;
}

}  // namespace bmr
