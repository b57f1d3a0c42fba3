#include "idl/t_serialize_transport.hpp"

#include <vector>

#include <thrift/protocol/TDebugProtocol.h>
#include <thrift/protocol/TVirtualProtocol.h>

#include "idl/secret_string.hpp"

using apache::thrift::protocol::TDebugProtocol;
using apache::thrift::protocol::TJSONProtocol;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TType;
using apache::thrift::protocol::TVirtualProtocol;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TTransport;

TSerializeTransport::TSerializeTransport(std::string& bound)
    : TTransport(cloud::quill::transport_configuration()),
      bound_(&bound),
      output_(cloud::quill::transport_configuration()),
      input_(cloud::quill::transport_configuration()) {
  if (!bound.empty()) input_.write(reinterpret_cast<const uint8_t*>(bound.data()), static_cast<uint32_t>(bound.size()));
}

uint32_t TSerializeTransport::read_virt(uint8_t* buf, uint32_t len) {
  uint32_t available = input_.available_read();
  if (len > available) len = available;
  if (len == 0) return 0;
  return input_.read(buf, len);
}

uint32_t TSerializeTransport::readEnd() {
  input_.resetBuffer();
  return 0;
}

void TSerializeTransport::write_virt(const uint8_t* buf, uint32_t len) { output_.write(buf, len); }

void TSerializeTransport::flush() {
  if (output_.available_read() == 0) return;
  *bound_ = output_.getBufferAsString();
  output_.resetBuffer();
}

namespace {

// Thrift's debug protocol with the secret fields of the interface definition
// printed as the mask. It follows the record and field being written, so a
// string is masked when the field that holds it is a secret one.
class masking_debug_protocol : public TVirtualProtocol<masking_debug_protocol, TDebugProtocol> {
 public:
  explicit masking_debug_protocol(std::shared_ptr<TTransport> transport)
      : TVirtualProtocol<masking_debug_protocol, TDebugProtocol>(std::move(transport)) {}

  uint32_t writeStructBegin(const char* name) {
    scopes_.push_back({name, {}});
    return TDebugProtocol::writeStructBegin(name);
  }
  uint32_t writeStructEnd() {
    if (!scopes_.empty()) scopes_.pop_back();
    return TDebugProtocol::writeStructEnd();
  }
  uint32_t writeFieldBegin(const char* name, const TType type, const int16_t id) {
    if (!scopes_.empty()) scopes_.back().field = name;
    return TDebugProtocol::writeFieldBegin(name, type, id);
  }
  uint32_t writeFieldEnd() {
    if (!scopes_.empty()) scopes_.back().field.clear();
    return TDebugProtocol::writeFieldEnd();
  }
  uint32_t writeString(const std::string& value) {
    if (!scopes_.empty() && cloud::quill::is_secret_field(scopes_.back().record, scopes_.back().field)) {
      return TDebugProtocol::writeString(cloud::quill::secret_mask);
    }
    return TDebugProtocol::writeString(value);
  }

 private:
  struct scope {
    std::string record;
    std::string field;
  };
  std::vector<scope> scopes_;
};

template <typename Protocol>
std::string write_with(const apache::thrift::TBase& record) {
  std::string text;
  auto transport = std::make_shared<TSerializeTransport>(text);
  auto buffered = std::make_shared<TBufferedTransport>(transport, cloud::quill::transport_configuration());
  Protocol protocol(buffered);
  buffered->open();
  record.write(&protocol);
  buffered->close();
  return text;
}

}  // namespace

std::string serialize_to_string(const apache::thrift::TBase& record) { return write_with<TJSONProtocol>(record); }

std::string serialize_to_debug_string(const apache::thrift::TBase& record) {
  return write_with<masking_debug_protocol>(record);
}
