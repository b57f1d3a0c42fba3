#include "client/replication/image_writer.hpp"

#include "client/replication/image_operation_rpc_rw.hpp"
#include "tessel/common/trace_log.hpp"

namespace client::replication {

namespace {

// A new writer for the transport, connected; empty when the transport is
// none the factory knows or no candidate answers.
std::shared_ptr<image_operation_rpc_rw> make_connected(const connect_parameters& p) {
  std::shared_ptr<image_operation_rpc_rw> writer;
  switch (p.transport) {
    case cloud::quill::transport_type::RPC:
      writer = std::make_shared<image_operation_rpc_rw>(p.server_addresses, false, std::string(), p.rpc_port);
      break;
    case cloud::quill::transport_type::RPC_SSL:
      writer = std::make_shared<image_operation_rpc_rw>(p.server_addresses, true, std::string(), p.rpc_port);
      break;
    default:
      // The HTTPS writer is not built in this tree yet.
      return nullptr;
  }
  if (writer->connect()) return writer;
  return nullptr;
}

}  // namespace

std::shared_ptr<connect_operation> connect_operation::connect(const connect_parameters& parameters) {
  tessel::plain_trace_scope trace(L"connect_operation::connect");
  return make_connected(parameters);
}

std::shared_ptr<image_operation_rw> image_operation_rw::connect(const connect_parameters& parameters) {
  tessel::plain_trace_scope trace(L"image_operation_rw::connect");
  return make_connected(parameters);
}

}  // namespace client::replication
