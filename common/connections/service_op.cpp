#include "common/connections/service_op.hpp"

#include <atomic>

#include <boost/core/demangle.hpp>
#include <thrift/protocol/TMultiplexedProtocol.h>

#include "common/connections/ssl_socket_factory.hpp"
#include "idl/bounded_protocol.hpp"
#include "platform/clock.hpp"
#include "quill_constants.h"
#include "tessel/common/strings.hpp"
#include "tessel/windows/environment.hpp"

namespace cloud::quill {

using apache::thrift::protocol::TMultiplexedProtocol;
using apache::thrift::protocol::TProtocol;
using apache::thrift::transport::TTransport;

bool is_tls_port(int port) {
  const auto& c = g_quill_constants;
  return port == c.ssl_port || port == c.client_port || port == c.winpe_port;
}

namespace {
std::atomic<bool> client_program_connect_{false};
}  // namespace

void set_client_program_connect(bool on) { client_program_connect_ = on; }
bool client_program_connect() { return client_program_connect_; }

namespace connection_impl {

std::wstring scope_name(const char* kind, const std::type_info& client, const char* operation) {
  return tessel::from_utf8(std::string(kind) + "<class " + boost::core::demangle(client.name()) + ">::" + operation);
}

void pause_seconds(std::uint32_t seconds) { platform::current_clock().sleep_ms(std::uint64_t{seconds} * 1000); }

void log_failure(int level, const char* file, int line, const char* text) {
  if (!tessel::trace_log_enabled(level)) return;
  if (text) {
    tessel::trace_log_at(level, file, line, L"%S", text);
  } else {
    tessel::trace_log_at(level, file, line, L"Unknown exception");
  }
}

void drop_stream(TTransport& transport) {
  if (auto* buffered = dynamic_cast<bounded_buffered_transport*>(&transport)) {
    buffered->discard();
  } else {
    transport.close();
  }
}

std::wstring program_folder() { return tessel::windows::get_module_folder(); }

std::vector<std::string> split_hosts(const std::string& hosts) {
  std::vector<std::string> list;
  for (auto& host : tessel::split(hosts, ","))
    if (!host.empty()) list.push_back(std::move(host));
  return list;
}

std::shared_ptr<TTransport> make_transport(const std::shared_ptr<TTransport>& socket) {
  return make_bounded_transport(socket);
}

std::shared_ptr<TProtocol> make_protocol(const std::shared_ptr<TTransport>& transport, const std::string& service) {
  auto protocol = make_bounded_protocol(transport);
  if (service.empty()) return protocol;
  return std::make_shared<TMultiplexedProtocol>(protocol, service);
}

std::shared_ptr<TSSLSocketFactory2> ssl_factory(const std::wstring& folder) { return make_ssl_socket_factory(folder); }

void log_host(const std::string& host, int port, const char* text) {
  trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%S:%d - %S", host, port, text);
}

void set_timeouts(apache::thrift::transport::TSocket& socket, std::int32_t timeout_seconds) {
  socket.setConnTimeout(30000);
  socket.setSendTimeout(timeout_seconds * 1000);
  socket.setRecvTimeout(timeout_seconds * 1000);
}

}  // namespace connection_impl
}  // namespace cloud::quill
