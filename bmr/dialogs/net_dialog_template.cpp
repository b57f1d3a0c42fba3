#include "bmr/dialogs/resource.hpp"
#include "bmr/dialogs/templates.hpp"

namespace bmr {

using namespace platform::ui;
using namespace res;

// Every label starts a group: 1013 with 1014 and 1015 with 1016 are two
// separate groups of radio buttons.
const dialog_template& net_dialog_template() {
  static const dialog_template t = [] {
    dialog_template d;
    d.id = IDD_NET;
    d.caption = L"Network Settings";
    d.cx = 309;
    d.cy = 267;
    d.controls = {
        group_box(L"", 7, 7, 295, 62),
        group_box(L"", 7, 73, 295, 166),
        label(L"Connected Network:", 15, 19, 80, 8),
        combo_box(IDC_NET_ADAPTER, 100, 17, 195, 60),
        label(L"Physical Address:", 15, 35, 80, 8),
        edit(IDC_NET_MAC, 100, 33, 195, 14, style_read_only),
        label(L"Speed Duplex:", 15, 51, 80, 8),
        combo_box(IDC_NET_SPEED_DUPLEX, 100, 49, 195, 60),
        radio_button(IDC_NET_AUTO_IP, L"&Obtain an IP address automatically", 15, 82, 200, 10),
        radio_button(IDC_NET_STATIC_IP, L"U&se the following IP address:", 15, 96, 200, 10),
        label(L"&IP Address:", 27, 113, 90, 8),
        ip_address(IDC_NET_IP, 130, 111, 100, 14),
        label(L"S&ubnet mask:", 27, 129, 90, 8),
        ip_address(IDC_NET_MASK, 130, 127, 100, 14),
        label(L"&Default gateway:", 27, 145, 90, 8),
        ip_address(IDC_NET_GATEWAY, 130, 143, 100, 14),
        radio_button(IDC_NET_AUTO_DNS, L"O&btain DNS server address automatically", 15, 166, 200, 10),
        radio_button(IDC_NET_STATIC_DNS, L"Us&e the following DNS server address:", 15, 180, 200, 10),
        label(L"&Preferred DNS server:", 27, 197, 90, 8),
        ip_address(IDC_NET_DNS1, 130, 195, 100, 14),
        label(L"&Alternate DNS server:", 27, 213, 90, 8),
        ip_address(IDC_NET_DNS2, 130, 211, 100, 14),
        button(IDOK, L"OK", 198, 246, 50, 14, style_default),
        button(IDCANCEL, L"Cancel", 252, 246, 50, 14),
    };
    return d;
  }();
  return t;
}

}  // namespace bmr
