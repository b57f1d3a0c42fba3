// A Thrift service served over HTTPS on one path, as the management console
// serves its services: each POST body is one call message, the response body
// its reply. Tests can make the peer answer the next requests with another
// status (429 busy, 500, ...) and read back what was asked of it.
#pragma once
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <thrift/TProcessor.h>

#include "peers/https_server.hpp"

namespace velmor_test::peers {

class https_thrift_peer {
 public:
  https_thrift_peer(const certificate_files& certificates, std::string path,
                    std::shared_ptr<apache::thrift::TProcessor> processor);
  virtual ~https_thrift_peer();

  std::string host() const { return server_.host(); }
  int port() const { return server_.port(); }
  const std::string& path() const { return path_; }
  // The next count requests are answered with status and an empty body.
  void answer_status(int status, int count = 1);
  // Every request so far (path, headers, body).
  std::vector<http_request> requests() const;
  void stop() { server_.stop(); }

 private:
  http_response handle(const http_request& req);

  std::string path_;
  std::shared_ptr<apache::thrift::TProcessor> processor_;
  mutable std::mutex lock_;
  std::deque<int> statuses_;
  std::vector<http_request> requests_;
  https_server server_;
};

// Runs one call message through a processor and returns the reply bytes
// (empty for a one-way call).
std::string process_message(apache::thrift::TProcessor& processor, const std::string& call);

}  // namespace velmor_test::peers
