// Installing this server's registration with a management server: the
// management server's address, and the TLS key pair the listeners serve,
// followed by a restart so that the listeners pick the new pair up.
//
// No listener offers register_service: whoever could call it could replace
// the server's key pair. The operation is reached through the handler
// object only.
#pragma once
#include <filesystem>
#include <string>

#include "register_service.h"

namespace server {

class register_service_handler : public virtual cloud::quill::register_serviceIf {
 public:
  // Checks that the key and the certificate are PEM texts that parse and
  // belong together, and that the settings key exists; only then swaps both
  // files in (the old pair kept aside until both new files are in place,
  // the key readable by its owner only), stores the server's address and
  // starts the restart. False, with nothing written and nothing restarted,
  // when any of this fails.
  bool apply_registration(const std::string& server, const std::string& key, const std::string& certificate) override;

  // Whether the PEM texts hold a private key and a certificate of that key.
  static bool is_matching_pair(const std::string& key, const std::string& certificate);
  // Replaces "server.key" and "server.crt" of the folder by the texts; on
  // failure the old pair stays in place. False when it failed.
  static bool swap_key_pair(const std::filesystem::path& folder, const std::string& key,
                            const std::string& certificate);

 protected:
  // Restarts the machine in Windows PE ("wpeutil reboot"), else the own
  // service ("<program>" --restart); neither is waited for.
  virtual void restart_after_registration(bool in_winpe);
};

}  // namespace server
