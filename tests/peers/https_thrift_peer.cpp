/*
 * Answers HTTPS requests by running each POST body through a Thrift processor in memory. The
 * server's connection threads enter at handle(), which records the request, then uses up a queued
 * status if there is one, and otherwise checks method and path before calling process_message().
 * The lock guards the queue and the record, which the test's thread also uses.
 */
#include "peers/https_thrift_peer.hpp"

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "idl/transport_configuration.hpp"

namespace velmor_test::peers {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;

std::string process_message(apache::thrift::TProcessor& processor, const std::string& call) {
  auto config = cloud::quill::transport_configuration();
  auto in = std::make_shared<TMemoryBuffer>(
      reinterpret_cast<uint8_t*>(const_cast<char*>(call.data())), static_cast<uint32_t>(call.size()),
      TMemoryBuffer::COPY, config);
  auto out = std::make_shared<TMemoryBuffer>(config);
  auto pin = std::make_shared<TBinaryProtocol>(in);
  auto pout = std::make_shared<TBinaryProtocol>(out);
  processor.process(pin, pout, nullptr);
  return out->getBufferAsString();
}

https_thrift_peer::https_thrift_peer(const certificate_files& certificates, std::string path,
                                     std::shared_ptr<apache::thrift::TProcessor> processor)
    : path_(std::move(path)),
      processor_(std::move(processor)),
      server_(certificates, [this](const http_request& r) { return handle(r); }) {}

// Connection threads call handle() on this object, so they must end before its members go.
https_thrift_peer::~https_thrift_peer() { server_.stop(); }

void https_thrift_peer::answer_status(int status, int count) {
  std::lock_guard g(lock_);
  for (int i = 0; i < count; ++i) statuses_.push_back(status);
}

std::vector<http_request> https_thrift_peer::requests() const {
  std::lock_guard g(lock_);
  return requests_;
}

http_response https_thrift_peer::handle(const http_request& req) {
  {
    std::lock_guard g(lock_);
    requests_.push_back(req);
    // Queued statuses go out in order, whatever the path: answer_status(429, 2) then
    // answer_status(500) gives 429, 429, 500.
    if (!statuses_.empty()) {
      http_response busy;
      busy.status = statuses_.front();
      statuses_.pop_front();
      return busy;
    }
  }
  http_response res;
  if (req.method != "POST" || req.path != path_) {
    res.status = 404;
    return res;
  }
  // Runs without the lock, so a slow call does not hold up other connections or requests().
  res.body = process_message(*processor_, req.body);
  return res;
}

}  // namespace velmor_test::peers
