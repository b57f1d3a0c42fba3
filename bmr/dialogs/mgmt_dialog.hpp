// The "Registration Tool" dialog: the management server's address and the
// security code; Connect registers through `registration`, Reset forgets
// the registration.
#pragma once
#include "bmr/dialogs/dialog_settings.hpp"
#include "bmr/dialogs/registration.hpp"
#include "platform/ui/dialog.hpp"

namespace bmr {

class CMgmtDlg : public platform::ui::dialog {
 public:
  CMgmtDlg(dialog_settings& settings, platform::ui::dialog* parent = nullptr);

 protected:
  bool on_init_dialog() override;

 private:
  void OnConnect();
  long OnReset();

  dialog_settings& m_settings;
  registration m_registration;
};

}  // namespace bmr
