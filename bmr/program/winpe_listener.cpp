#include "bmr/program/winpe_listener.hpp"

#include <algorithm>

#include <thrift/server/TThreadedServer.h>

#include "bmr/program/winpe_service_handler.hpp"
#include "common/connections/ssl_socket_factory.hpp"
#include "common/services/listener_limits.hpp"
#include "idl/bounded_protocol.hpp"
#include "tessel/common/trace_log.hpp"

namespace bmr {

using tessel::trace_log;

std::shared_ptr<apache::thrift::transport::TSSLSocketFactory> create_ssl_socket_factory(const std::wstring& folder) {
  return cloud::quill::get_server_ssl_factory(folder);
}

winpe_listener::winpe_listener(std::shared_ptr<winpe_service_handler> handler, std::wstring key_folder, int port)
    : handler_(std::move(handler)), key_folder_(std::move(key_folder)), port_(port) {}

winpe_listener::~winpe_listener() { stop(); }

bool winpe_listener::start() {
  if (!cloud::quill::has_key_pair(key_folder_)) {
    trace_log(1, L"No key pair in (%s): winpe_service is not served.", key_folder_.c_str());
    return false;
  }
  try {
    const auto limits = cloud::quill::read_listener_limits();
    // The listener's factory is its own: the process-wide one stays the
    // client factory of the outgoing connections.
    auto outgoing = cloud::quill::server_ssl_factory;
    std::shared_ptr<apache::thrift::transport::TSSLSocketFactory> tls;
    try {
      tls = cloud::quill::make_listener_ssl_factory(key_folder_, cloud::quill::session_limits(limits));
    } catch (...) {
      cloud::quill::server_ssl_factory = outgoing;
      throw;
    }
    cloud::quill::server_ssl_factory = outgoing;
    // A verified peer is admitted when its certificate names a host, refused
    // when its first name is an address.
    tls->access(std::make_shared<cloud::quill::MyAccessManager>());
    auto socket = cloud::quill::tls_listener_socket("", port_, tls, limits);
    auto processor = std::make_shared<cloud::quill::answering_processor>(
        std::make_shared<cloud::quill::winpe_serviceProcessor>(handler_));
    auto protocols = std::make_shared<cloud::quill::bounded_binary_protocol_factory>(
        std::make_shared<cloud::quill::read_memory_pool>(limits.read_memory_ceiling));
    auto server = std::make_shared<apache::thrift::server::TThreadedServer>(
        processor, socket, std::make_shared<cloud::quill::bounded_buffered_transport_factory>(), protocols);
    // (the socket serves at most MaxConnections peers at once, a thread
    // each, and makes the others wait without one)
    cloud::quill::server_group::server_map servers{{"winpe_service", server}};
    thread_ = std::thread([this, servers] { servers_.serve_all(L"Server", servers); });
    return true;
  } catch (const std::exception& e) {
    trace_log(1, L"Unable enable SSL : %S.", e.what());
    return false;
  }
}

void winpe_listener::stop() {
  if (!thread_.joinable()) return;
  if (!servers_.stop(std::chrono::seconds(10))) trace_log(1, L"The winpe_service listener did not end in time.");
  thread_.join();
}

}  // namespace bmr
