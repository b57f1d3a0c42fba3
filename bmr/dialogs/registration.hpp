// Registration of this machine with a management server: the local service
// (the server program's, else the client program's) describes the machine,
// the server takes the description and the security code over HTTPS and
// answers with a session, which goes into the settings object and the
// registry; the local service is then restarted to work with it. The
// Registration Tool dialog and the winpe_service method share this; only
// the dialog shows boxes.
#pragma once
#include <functional>
#include <string>

#include "bmr/dialogs/dialog_settings.hpp"
#include "quill_types.h"

namespace bmr {

class registration {
 public:
  explicit registration(dialog_settings& settings) : settings_(settings) {}

  // Asks the local service for its information and its description of the
  // host (the language set from the interface language). False when no
  // local service answers.
  bool connect_local_server(cloud::quill::service_info& info, cloud::quill::machine& host);
  // Whether the server program's service "Velmor" exists.
  static bool is_server_installed();
  // Stops and starts "Velmor", else "Ferrow".
  static void restart_local_service();
  // True when the management server returned a session. The server's
  // message goes to show when given (a box), else into result. The
  // management server's certificate is checked: a server that fails the
  // check is one that could not be reached.
  bool register_to_management(const std::string& address, const std::string& code, std::string& result,
                              const std::function<void(const std::string&)>& show = {});
  // Empties the registration in memory and its registry values, and
  // restarts the local service.
  void reset();
  // After register_to_management returned false without a server's answer:
  // what could not be reached and why, for the person at the dialog (empty
  // when the server answered).
  const std::wstring& failure() const { return failure_; }

 private:
  dialog_settings& settings_;
  std::wstring failure_;
};

}  // namespace bmr
