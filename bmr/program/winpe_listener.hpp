// The winpe_service listener: TLS 1.2 or later on port 20007 with the key
// pair of the program folder, a client certificate that "server.crt"
// validates required, one thread per connection; and the process-wide client
// factory of the program's outgoing TLS connections.
#pragma once
#include <memory>
#include <string>
#include <thread>

#include <thrift/transport/TSSLSocket.h>

#include "common/services/serving.hpp"

namespace bmr {

class winpe_service_handler;

constexpr int winpe_port = 20007;

// The process-wide client factory from the folder's key pair (the same as the
// connection layer's); empty for an empty or missing folder, or one without
// the pair.
std::shared_ptr<apache::thrift::transport::TSSLSocketFactory> create_ssl_socket_factory(const std::wstring& folder);

class winpe_listener {
 public:
  winpe_listener(std::shared_ptr<winpe_service_handler> handler, std::wstring key_folder, int port = winpe_port);
  ~winpe_listener();
  winpe_listener(const winpe_listener&) = delete;
  winpe_listener& operator=(const winpe_listener&) = delete;

  // Starts serving on a thread of its own; false (logged) without the key
  // pair or when the TLS factory cannot be made.
  bool start();
  // Stops serving and waits for the thread.
  void stop();

 private:
  std::shared_ptr<winpe_service_handler> handler_;
  std::wstring key_folder_;
  int port_;
  cloud::quill::server_group servers_;
  std::thread thread_;
};

}  // namespace bmr
