// The bounds of the programs' RPC listeners, from registry values under
// "Software\Orvane" of the local machine:
//
// | value            | meaning                                               | default |
// |------------------|-------------------------------------------------------|---------|
// | MaxConnections   | connections served at once by one listener; more wait | 1000    |
// |                  | in the port's queue                                   |         |
// | IdleTimeout      | seconds a read may wait on a port without login       | 300     |
// | HandshakeTimeout | seconds a TLS handshake may wait for the peer's next | 30      |
// |                  | bytes (each wait; a silent peer is dropped after two)  |         |
// | ReadMemoryLimit  | MiB that the messages being read on one listener's    | a quarter of the |
// |                  | connections may hold together                         | machine's memory |
// | ListenAddress    | (REG_SZ) the one address the server's listeners bind; | every address |
// |                  | lets several servers share one machine's fixed ports  |         |
//
// A value that is missing, not a REG_DWORD or 0 leaves the default; an
// empty or missing ListenAddress binds every address.
//
// The listener sockets made here survive what a crowd of peers does to the
// process: an accept that fails for want of descriptors or memory is logged
// and retried after a pause instead of ending the listener.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <thrift/server/TThreadPoolServer.h>
#include <thrift/transport/TSSLServerSocket.h>
#include <thrift/transport/TServerSocket.h>

#include "idl/decoded_budget.hpp"

namespace cloud::quill {

struct listener_limits {
  std::int64_t max_connections = 1000;
  int idle_timeout_ms = 300'000;
  int handshake_timeout_ms = 30'000;
  std::int64_t read_memory_ceiling = default_read_memory_ceiling();
  // Empty: every address.
  std::string listen_address;
};

listener_limits read_listener_limits();

// A plain port (no login): keep-alive, and a read that waits longer than the
// idle time-out ends the connection. An empty address listens on all.
std::shared_ptr<apache::thrift::transport::TServerSocket> plain_listener_socket(const std::string& address, int port,
                                                                                const listener_limits& limits);
// A TLS port: keep-alive; the handshake time-out is the factory's.
std::shared_ptr<apache::thrift::transport::TServerSocket> tls_listener_socket(
    const std::string& address, int port, std::shared_ptr<apache::thrift::transport::TSSLSocketFactory> factory);

class worker_pool;

// A listener whose connections run on the shared worker pool, with the
// connection bound applied and every call read through the answering
// processor around the given one.
std::shared_ptr<apache::thrift::server::TThreadPoolServer> pooled_listener(
    std::shared_ptr<apache::thrift::TProcessor> processor,
    std::shared_ptr<apache::thrift::transport::TServerTransport> socket,
    std::shared_ptr<apache::thrift::transport::TTransportFactory> transports,
    std::shared_ptr<apache::thrift::protocol::TProtocolFactory> protocols, std::shared_ptr<worker_pool> pool,
    const listener_limits& limits);

}  // namespace cloud::quill
