// The transport's answer that the peer is busy and asks to be called again
// after a delay: the HTTPS transport raises it for HTTP 429, and the
// connection objects wait the delay and try the same peer again.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include <thrift/transport/TTransportException.h>

namespace apache::thrift::transport {

// Its transport exception type is INTERNAL_ERROR; copies keep text, type
// and delay.
class TTransportRetryAfterException : public TTransportException {
 public:
  // retry_after: the delay in seconds as decimal text.
  TTransportRetryAfterException(const std::string& retry_after, const std::string& message)
      : TTransportException(INTERNAL_ERROR, message),
        delay_(static_cast<std::int32_t>(std::strtol(retry_after.c_str(), nullptr, 10))) {}
  // The same with the delay as a number.
  TTransportRetryAfterException(const std::string& message, std::uint32_t delay_seconds)
      : TTransportException(INTERNAL_ERROR, message), delay_(static_cast<std::int32_t>(delay_seconds)) {}
  ~TTransportRetryAfterException() noexcept override = default;
  const char* what() const noexcept override { return TTransportException::what(); }
  // Seconds to wait before the next attempt; 0 for none.
  virtual std::int32_t delay() const { return delay_; }

 private:
  std::int32_t delay_;
};

}  // namespace apache::thrift::transport

namespace cloud::quill {
using apache::thrift::transport::TTransportRetryAfterException;
}

namespace cloud::quill {

// The client program's form of the connections: connect makes two attempts,
// the HTTPS connection tries each host once, and its transport has no
// per-address gate and knows no busy answer (429 is a failure like any
// other). Set once at start-up, before any connection is made.
void set_client_program_connect(bool on);
bool client_program_connect();

}  // namespace cloud::quill
