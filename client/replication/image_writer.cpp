#include "client/replication/image_writer.hpp"

#include "client/replication/image_operation_https_rw.hpp"
#include "client/replication/image_operation_rpc_rw.hpp"
#include "tessel/common/trace_log.hpp"

namespace client::replication {

namespace {

template <class Writer>
std::shared_ptr<Writer> connected(std::shared_ptr<Writer> writer) {
  return writer->connect() ? writer : nullptr;
}

// A new writer for the transport, connected, as the interface; empty when
// the transport is none of the three or no candidate answers.
template <class Interface>
std::shared_ptr<Interface> make_connected(const connect_parameters& p) {
  switch (p.transport) {
    case cloud::quill::transport_type::RPC:
    case cloud::quill::transport_type::RPC_SSL:
      return connected(std::make_shared<image_operation_rpc_rw>(
          p.server_addresses, p.transport == cloud::quill::transport_type::RPC_SSL, std::string(), p.rpc_port));
    case cloud::quill::transport_type::HTTPS:
      return connected(std::make_shared<image_operation_https_rw>(p.server_addresses, p.preferred_address,
                                                                  p.https_port, std::string()));
    default:
      return nullptr;
  }
}

}  // namespace

std::shared_ptr<connect_operation> connect_operation::connect(const connect_parameters& parameters) {
  tessel::plain_trace_scope trace(L"connect_operation::connect");
  return make_connected<connect_operation>(parameters);
}

std::shared_ptr<image_operation_rw> image_operation_rw::connect(const connect_parameters& parameters) {
  tessel::plain_trace_scope trace(L"image_operation_rw::connect");
  return make_connected<image_operation_rw>(parameters);
}

}  // namespace client::replication
