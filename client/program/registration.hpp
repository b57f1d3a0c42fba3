// Registration of this machine with the management console: the console
// call, the stored session, and the restart of the installed service that
// makes the service run registered. The command line's "--connect" and the
// remote register_https share it and keep their own outcomes.
#pragma once
#include <functional>
#include <string>

#include "common/connections/code_json.hpp"
#include "quill_types.h"

namespace client {

class client_service_handler;

using cloud::quill::code_json;

// Calls register_client on the console at mgmt (HTTPS, "/mgmt/") with this
// machine's service and host records. False when the console cannot be
// reached; the console's errors pass to the caller.
bool call_console(client_service_handler& handler, const std::string& mgmt, const std::string& code,
                  const std::string& server, cloud::quill::registration_return& answer);

// Stores a registration under "Software\Orvane" (made when missing):
// MgmtAddr, Mode and, when given, DisableListenPort, then SessionId last,
// so that a registration interrupted half-way counts as none for the
// command and the service alike. False when the key cannot be written.
bool store_registration(const std::string& mgmt, const std::string& session, std::int32_t mode,
                        bool reset_listen_port);

// Starts the program itself with "--restart" (tests replace it).
extern std::function<void()> start_restart;

// The "--connect" command; its exit code.
int register_command(const std::string& connect, const std::string& code, const std::string& server);

}  // namespace client
