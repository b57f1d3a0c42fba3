// What runs inside the client's service: the service body makes the one
// handler of the process, then decides how the machine is reached (a TLS
// listener on 20005 on every address, the same on the loopback addresses
// only, calls relayed by the management console, or a mix) and serves each
// chosen server on a thread of its own.
#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <thrift/server/TServer.h>

#include "common/services/serving.hpp"

namespace client {

class client_service_handler;

// The port of client_service.
constexpr int client_port = 20005;

// Set when the calls of the management console arrive through its relay;
// written once before any server thread starts.
extern std::atomic<bool> pulling_mode;

// The registration settings the service body reads.
struct service_settings {
  std::wstring session_id, machine, mgmt_addr;
  int mode = 2;
  std::wstring key_folder;
  bool listen_disabled = false;
  bool registered() const { return !session_id.empty() && !machine.empty() && !mgmt_addr.empty(); }
};

// Reads "Software\Orvane" (checking and, when absent, recording the adapter
// address the registration belongs to).
service_settings read_service_settings(client_service_handler& handler);

class client_app {
 public:
  // foreground: the "--service" run (the listener on every address when the
  // program folder holds the key pair; no registry, no relay).
  client_app(std::vector<std::wstring> args, bool foreground) : args_(std::move(args)), foreground_(foreground) {}

  // Starts the body on a thread of its own and waits for the stop request; 0.
  int run_service();
  void service_body();
  bool on_service_stop();
  bool on_service_pause();
  bool on_service_resume();
  // Stops the servers, waiting a bounded time for their threads.
  void shutdown();

 private:
  using server_map = cloud::quill::server_group::server_map;
  void run_servers(server_map& servers, std::shared_ptr<cloud::quill::worker_pool> pool = nullptr);

  std::vector<std::wstring> args_;
  bool foreground_;
  std::shared_ptr<client_service_handler> handler_;
  std::atomic<bool> handler_ready_{false};
  cloud::quill::server_group servers_;
};

}  // namespace client
