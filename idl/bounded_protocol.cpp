#include "idl/bounded_protocol.hpp"

#include <thrift/protocol/TProtocolException.h>

#include "idl/transport_configuration.hpp"

namespace cloud::quill {

using apache::thrift::protocol::TProtocolException;
using apache::thrift::transport::TTransport;

void element_budget::charge(std::uint32_t elements) {
  if (static_cast<std::int64_t>(elements) > limit_ - used_)
    throw TProtocolException(TProtocolException::SIZE_LIMIT, "too many container elements in one message");
  used_ += elements;
}

bounded_buffered_transport::bounded_buffered_transport(std::shared_ptr<TTransport> transport,
                                                       std::shared_ptr<apache::thrift::TConfiguration> config)
    : TBufferedTransport(std::move(transport), config ? config : transport_configuration()) {}

uint32_t bounded_buffered_transport::readEnd() {
  auto n = TBufferedTransport::readEnd();
  resetConsumedMessageSize();
  return n;
}

void bounded_buffered_transport::discard() {
  initPointers();
  resetConsumedMessageSize();
  transport_->close();
}

std::shared_ptr<TTransport> bounded_buffered_transport_factory::getTransport(std::shared_ptr<TTransport> transport) {
  return std::make_shared<bounded_buffered_transport>(std::move(transport));
}

std::shared_ptr<apache::thrift::protocol::TProtocol> bounded_binary_protocol_factory::getProtocol(
    std::shared_ptr<TTransport> transport) {
  return std::make_shared<bounded_binary_protocol>(std::move(transport));
}

std::shared_ptr<bounded_buffered_transport> make_bounded_transport(std::shared_ptr<TTransport> socket) {
  return std::make_shared<bounded_buffered_transport>(std::move(socket));
}

std::shared_ptr<apache::thrift::protocol::TProtocol> make_bounded_protocol(std::shared_ptr<TTransport> transport) {
  return std::make_shared<bounded_binary_protocol>(std::move(transport));
}

}  // namespace cloud::quill
