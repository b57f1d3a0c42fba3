// A small HTTPS/1.1 server for tests, on 127.0.0.1 only: keep-alive
// connections, request bodies with Content-Length or chunked encoding, one
// thread per connection, every request answered by a handler.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peers/connection_acceptor.hpp"
#include "peers/test_certificates.hpp"

namespace velmor_test::peers {

struct http_request {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool chunked = false;  // the body came with chunked transfer encoding
};

struct http_response {
  int status = 200;
  std::string body;
  std::string content_type = "application/x-thrift";
};

class https_server {
 public:
  using handler = std::function<http_response(const http_request&)>;

  // Listens on 127.0.0.1 at an ephemeral port (or the given one).
  https_server(const certificate_files& certificates, handler h, int port = 0);
  ~https_server();
  https_server(const https_server&) = delete;
  https_server& operator=(const https_server&) = delete;

  int port() const { return listener_.port(); }
  // "127.0.0.1:<port>", as a connection's host text.
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  // Closes the listener and every connection, and waits for their threads.
  void stop();
  // Requests answered so far.
  std::uint64_t requests() const { return requests_.load(); }

 private:
  void serve(int fd);

  handler handler_;
  void* ctx_ = nullptr;
  std::atomic<std::uint64_t> requests_{0};
  connection_acceptor listener_;
};

}  // namespace velmor_test::peers
