// The dialog templates of bmr (ids, texts, sizes in dialog units, control
// order). One source file per dialog.
#pragma once
#include "platform/ui/dialog_template.hpp"
#include "platform/ui/ui_types.hpp"

namespace bmr {

const platform::ui::dialog_template& bmr_dialog_template();                // 102, main dialog
const platform::ui::dialog_template& progress_dialog_template();           // 103, kit disk preparation
const platform::ui::dialog_template& device_mgmt_dialog_template();        // 129
const platform::ui::dialog_template& device_properties_dialog_template();  // 130
const platform::ui::dialog_template& mgmt_dialog_template();               // 131, Registration Tool
const platform::ui::dialog_template& net_dialog_template();                // 132, Network Settings

}  // namespace bmr
