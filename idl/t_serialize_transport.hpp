// TSerializeTransport binds a caller's string as the source and the sink of a
// Thrift protocol, so that any record of the interface definition can be kept
// as text in a job file, a settings file or a log, and read back.
//
// The helpers build the whole chain (this transport, a buffered transport and
// a protocol) so that callers never do:
// - serialize_to_string: the record as Thrift JSON protocol text, the stored
//   form of job and settings files; nothing else is added to the text;
// - serialize_to_debug_string: Thrift's indented debug text, for people only,
//   with every secret field masked;
// - deserialize_from_string: the record of the given type read from JSON
//   protocol text; only the first record of the text is read.
// Failures of the protocol (malformed text, or containers announcing more
// elements than a message may hold) and of the transport (text that ends too
// early: "No more data to read.") reach the caller unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <thrift/TBase.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TTransport.h>

#include "idl/bounded_protocol.hpp"
#include "idl/transport_configuration.hpp"

class TSerializeTransport : public apache::thrift::transport::TTransport {
 public:
  // Copies the current content of `bound` as the data to read; `bound`
  // receives the written bytes at each flush and must outlive the transport.
  explicit TSerializeTransport(std::string& bound);

  bool isOpen() const override { return true; }
  bool peek() override { return true; }
  void open() override {}
  void close() override {}

  // Up to `len` bytes of the input; fewer, down to 0, once it is used up.
  uint32_t read_virt(uint8_t* buf, uint32_t len) override;
  // Drops what is left of the input.
  uint32_t readEnd() override;
  void write_virt(const uint8_t* buf, uint32_t len) override;
  // Replaces the bound string by everything written since the last flush;
  // with nothing written, leaves it as it is.
  void flush() override;

 private:
  std::string* bound_;
  apache::thrift::transport::TMemoryBuffer output_;
  apache::thrift::transport::TMemoryBuffer input_;
};

std::string serialize_to_string(const apache::thrift::TBase& record);
std::string serialize_to_debug_string(const apache::thrift::TBase& record);

template <typename Record>
Record deserialize_from_string(const std::string& text) {
  Record record;
  std::string source = text;
  auto transport = std::make_shared<TSerializeTransport>(source);
  auto buffered =
      std::make_shared<apache::thrift::transport::TBufferedTransport>(transport, cloud::quill::transport_configuration());
  cloud::quill::bounded_json_protocol protocol(buffered);
  buffered->open();
  record.read(&protocol);
  buffered->close();
  return record;
}
