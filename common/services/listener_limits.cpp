#include "common/services/listener_limits.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <thrift/transport/TTransportException.h>

#include "common/handlers/common_service_handler.hpp"
#include "common/services/worker_pool.hpp"
#include "idl/bounded_protocol.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/registry.hpp"

namespace cloud::quill {

namespace transport = apache::thrift::transport;
using tessel::trace_log;

listener_limits read_listener_limits() {
  listener_limits limits;
  tessel::windows::registry key;
  if (!key.open(server::settings_key)) return limits;
  auto value = [&](const wchar_t* name) -> std::int64_t {
    auto& v = key[name];
    if (!v.exists() || !v.is_dword()) return 0;
    return static_cast<std::int64_t>(v.to_dword());
  };
  if (auto n = value(L"MaxConnections")) limits.max_connections = n;
  if (auto n = value(L"IdleTimeout")) limits.idle_timeout_ms = static_cast<int>(std::min<std::int64_t>(n, 86'400) * 1000);
  if (auto n = value(L"HandshakeTimeout"))
    limits.handshake_timeout_ms = static_cast<int>(std::min<std::int64_t>(n, 86'400) * 1000);
  if (auto n = value(L"ReadMemoryLimit")) limits.read_memory_ceiling = n << 20;
  auto& address = key[L"ListenAddress"];
  if (address.exists() && address.is_string()) limits.listen_address = tessel::to_utf8(address);
  return limits;
}

namespace {

// Accepts that fail for a reason of the moment (no descriptor, no memory, a
// peer gone before its connection was taken) count as a time-out of the
// accept, which the library's serve loop answers by accepting again.
template <class Base>
class resilient_listener : public Base {
 public:
  using Base::Base;

 protected:
  std::shared_ptr<transport::TTransport> acceptImpl() override {
    try {
      return Base::acceptImpl();
    } catch (const transport::TTransportException& e) {
      if (e.getType() != transport::TTransportException::UNKNOWN) throw;
      auto now = std::chrono::steady_clock::now();
      if (now - last_logged_ > std::chrono::seconds(10)) {
        last_logged_ = now;
        trace_log(1, L"Cannot take a connection on port %d: %S", this->getPort(), e.what());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      throw transport::TTransportException(transport::TTransportException::TIMED_OUT, e.what());
    }
  }

 private:
  std::chrono::steady_clock::time_point last_logged_{};
};

}  // namespace

std::shared_ptr<transport::TServerSocket> plain_listener_socket(const std::string& address, int port,
                                                                const listener_limits& limits) {
  std::shared_ptr<transport::TServerSocket> socket =
      address.empty() ? std::make_shared<resilient_listener<transport::TServerSocket>>(port)
                      : std::make_shared<resilient_listener<transport::TServerSocket>>(address, port);
  socket->setKeepAlive(true);
  socket->setRecvTimeout(limits.idle_timeout_ms);
  return socket;
}

std::shared_ptr<transport::TServerSocket> tls_listener_socket(const std::string& address, int port,
                                                              std::shared_ptr<transport::TSSLSocketFactory> factory) {
  std::shared_ptr<transport::TServerSocket> socket =
      address.empty()
          ? std::make_shared<resilient_listener<transport::TSSLServerSocket>>(port, std::move(factory))
          : std::make_shared<resilient_listener<transport::TSSLServerSocket>>(address, port, std::move(factory));
  socket->setKeepAlive(true);
  return socket;
}

std::shared_ptr<apache::thrift::server::TThreadPoolServer> pooled_listener(
    std::shared_ptr<apache::thrift::TProcessor> processor, std::shared_ptr<transport::TServerTransport> socket,
    std::shared_ptr<transport::TTransportFactory> transports,
    std::shared_ptr<apache::thrift::protocol::TProtocolFactory> protocols, std::shared_ptr<worker_pool> pool,
    const listener_limits& limits) {
  auto server = std::make_shared<pooled_server>(
      std::make_shared<answering_processor>(std::move(processor)), std::move(socket), std::move(transports),
      std::move(protocols), std::move(pool));
  server->setConcurrentClientLimit(std::max<std::int64_t>(limits.max_connections, 1));
  return server;
}

}  // namespace cloud::quill
