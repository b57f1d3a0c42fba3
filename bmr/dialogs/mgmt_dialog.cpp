#include "bmr/dialogs/mgmt_dialog.hpp"

#include "bmr/dialogs/resource.hpp"
#include "bmr/dialogs/strings.hpp"
#include "bmr/dialogs/templates.hpp"
#include "platform/utf.hpp"

namespace bmr {

using namespace platform::ui;
using namespace res;

CMgmtDlg::CMgmtDlg(dialog_settings& settings, dialog* parent)
    : dialog(mgmt_dialog_template(), parent), m_settings(settings), m_registration(settings) {
  on_command(IDOK, BN_CLICKED, [this] { OnConnect(); });
  on_notify(IDC_MGMT_RESET, NM_CLICK, [this] { return OnReset(); });
}

bool CMgmtDlg::on_init_dialog() {
  auto management = m_settings.management();
  if (!m_settings.session_id().empty() && !management.empty()) {
    set_text(IDC_MGMT_ADDRESS, platform::utf8_to_wide(management));
    enable(IDC_MGMT_ADDRESS, false);
    enable(IDC_MGMT_CODE, false);
    set_text(IDC_MGMT_STATUS, load_string(IDS_CONNECTED));
    enable(IDOK, false);
  }
  return true;
}

void CMgmtDlg::OnConnect() {
  bool registered = false;
  const std::wstring before = text(IDC_MGMT_STATUS);
  auto address = text(IDC_MGMT_ADDRESS);
  auto code = text(IDC_MGMT_CODE);
  // A required field left empty is named before anything is sent.
  if (address.empty() || code.empty()) {
    message_box(load_string(address.empty() ? IDS_MGMT_ADDRESS_REQUIRED : IDS_MGMT_CODE_REQUIRED), MB_OK | MB_ICONWARNING);
    return;
  }
  {
    wait_cursor busy(*this);
    set_text(IDC_MGMT_STATUS, load_string(IDS_CONNECTING));
    std::string unused;
    registered = m_registration.register_to_management(
        platform::wide_to_utf8(address), platform::wide_to_utf8(code), unused,
        [this](const std::string& message) { message_box(platform::utf8_to_wide(message), MB_OK); });
  }
  if (registered) {
    end_dialog(IDOK);
    return;
  }
  // Not registered: "Connecting" ends, and a server that could not be
  // reached is named with the cause, in the box a refusal gets.
  set_text(IDC_MGMT_STATUS, before);
  if (!m_registration.failure().empty()) message_box(m_registration.failure(), MB_OK);
}

long CMgmtDlg::OnReset() {
  set_text(IDC_MGMT_ADDRESS, L"");
  set_text(IDC_MGMT_CODE, L"");
  enable(IDC_MGMT_ADDRESS, true);
  enable(IDC_MGMT_CODE, true);
  m_registration.reset();
  set_text(IDC_MGMT_STATUS, load_string(IDS_DISCONNECTED));
  enable(IDOK, true);
  return 0;
}

}  // namespace bmr
