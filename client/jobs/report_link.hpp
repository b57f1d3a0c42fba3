// Where a client job's report goes: the console (its management addresses
// and port, through mgmt_op) when it opens, else the server_service over TLS
// of the first listed server that opens. The iSCSI set-up and the
// monitoring uploads report this way.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/connections/mgmt_op.hpp"
#include "common/connections/service_op.hpp"
#include "server_service.h"

namespace client {

class report_link {
 public:
  // The server port is 20001; tests may give another.
  report_link(std::vector<std::string> consoles, std::int32_t console_port, std::vector<std::string> servers,
              int server_port = 20001);

  // Opens the console, else the first server that opens; false when none.
  bool open();
  // After open: the console, or the server (the other is null).
  cloud::quill::mgmt_op* console() { return console_.get(); }
  cloud::quill::thrift_connect<cloud::quill::server_serviceClient>* server() { return server_.get(); }

  const std::vector<std::string>& consoles() const { return consoles_; }
  std::int32_t console_port() const { return console_port_; }

  // A comma-separated list as its items.
  static std::vector<std::string> listed(const std::string& field);

 private:
  std::vector<std::string> consoles_, servers_;
  std::int32_t console_port_;
  int server_port_;
  std::unique_ptr<cloud::quill::mgmt_op> console_;
  std::unique_ptr<cloud::quill::thrift_connect<cloud::quill::server_serviceClient>> server_;
};

}  // namespace client
