#include "bmr/dialogs/resource.hpp"
#include "bmr/dialogs/templates.hpp"

namespace bmr {

using namespace platform::ui;
using namespace res;

const dialog_template& bmr_dialog_template() {
  static const dialog_template t = [] {
    dialog_template d;
    d.id = IDD_BMR_DIALOG;
    d.caption = L"Ready for Replication";
    d.cx = 343;
    d.cy = 147;
    d.controls = {
        group_box(L"Information", 7, 7, 329, 100),
        label(L"Host Name:", 15, 22, 70, 8),
        edit(IDC_HOST_NAME, 90, 20, 150, 14),
        button(IDC_SAVE_HOST_NAME, L"Save...", 246, 20, 50, 14),
        label(L"Language:", 15, 40, 70, 8),
        combo_box(IDC_LANGUAGE, 90, 38, 150, 60),
        label(L"Connected Network:", 15, 58, 70, 8),
        combo_box(IDC_NETWORK, 90, 56, 238, 60),
        label(L"Address:", 15, 76, 70, 8),
        ip_address(IDC_ADDRESS, 90, 74, 100, 14),
        label(L"Status:", 15, 93, 70, 8),
        label(L"", 90, 93, 150, 8, IDC_STATUS),
        link(IDC_COMMAND_PROMPT, L"Command Prompt", 7, 112, 70, 10),
        check_box(IDC_KEEP_SETTINGS, L"Keep Settings", 90, 112, 70, 10, style_hidden),
        button(IDC_REGISTRATION_TOOL, L"Registration Tool", 7, 126, 75, 14),
        button(IDC_NETWORK_SETTINGS, L"Network Settings", 86, 126, 75, 14),
        button(IDC_DEVICES_MANAGEMENT, L"Devices Management", 165, 126, 80, 14),
        button(IDOK, L"Reboot", 286, 126, 50, 14, style_default | style_disabled),
    };
    return d;
  }();
  return t;
}

}  // namespace bmr
