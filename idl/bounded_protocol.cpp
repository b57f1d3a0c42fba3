#include "idl/bounded_protocol.hpp"

#include <thrift/protocol/TProtocolException.h>

#include "idl/transport_configuration.hpp"

namespace cloud::quill {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TJSONProtocol;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TTransport;

void element_budget::charge(std::uint32_t elements) {
  if (static_cast<std::int64_t>(elements) > limit_ - used_)
    throw TProtocolException(TProtocolException::SIZE_LIMIT, "too many container elements in one message");
  used_ += elements;
}

bounded_binary_protocol::bounded_binary_protocol(std::shared_ptr<TTransport> transport, std::int32_t string_limit,
                                                 std::int64_t element_limit)
    : TBinaryProtocol(std::move(transport), string_limit, 0, false, true), budget_(element_limit) {}

uint32_t bounded_binary_protocol::readMessageBegin_virt(std::string& name, TMessageType& type, int32_t& seqid) {
  budget_.reset();
  return TBinaryProtocol::readMessageBegin(name, type, seqid);
}

uint32_t bounded_binary_protocol::readMapBegin_virt(TType& key_type, TType& value_type, uint32_t& size) {
  auto n = TBinaryProtocol::readMapBegin(key_type, value_type, size);
  budget_.charge(size);
  return n;
}

uint32_t bounded_binary_protocol::readListBegin_virt(TType& element_type, uint32_t& size) {
  auto n = TBinaryProtocol::readListBegin(element_type, size);
  budget_.charge(size);
  return n;
}

uint32_t bounded_binary_protocol::readSetBegin_virt(TType& element_type, uint32_t& size) {
  auto n = TBinaryProtocol::readSetBegin(element_type, size);
  budget_.charge(size);
  return n;
}

bounded_json_protocol::bounded_json_protocol(std::shared_ptr<TTransport> transport, std::int64_t element_limit)
    : TJSONProtocol(std::move(transport)), budget_(element_limit) {}

uint32_t bounded_json_protocol::readMessageBegin_virt(std::string& name, TMessageType& type, int32_t& seqid) {
  budget_.reset();
  return TJSONProtocol::readMessageBegin(name, type, seqid);
}

uint32_t bounded_json_protocol::readMapBegin_virt(TType& key_type, TType& value_type, uint32_t& size) {
  auto n = TJSONProtocol::readMapBegin(key_type, value_type, size);
  budget_.charge(size);
  return n;
}

uint32_t bounded_json_protocol::readListBegin_virt(TType& element_type, uint32_t& size) {
  auto n = TJSONProtocol::readListBegin(element_type, size);
  budget_.charge(size);
  return n;
}

uint32_t bounded_json_protocol::readSetBegin_virt(TType& element_type, uint32_t& size) {
  auto n = TJSONProtocol::readSetBegin(element_type, size);
  budget_.charge(size);
  return n;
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
