// The transport's answer that the peer is busy and asks to be called again
// after a delay (an HTTP 503 with a Retry-After header, for example).
#pragma once

#include <cstdint>
#include <string>

#include <thrift/transport/TTransportException.h>

namespace cloud::quill {

class TTransportRetryAfterException : public apache::thrift::transport::TTransportException {
 public:
  TTransportRetryAfterException(const std::string& message, std::uint32_t delay_seconds)
      : TTransportException(TTransportException::UNKNOWN, message), delay_(delay_seconds) {}
  // Seconds to wait before the next attempt; 0 for none.
  std::uint32_t delay() const { return delay_; }

 private:
  std::uint32_t delay_;
};

}  // namespace cloud::quill
