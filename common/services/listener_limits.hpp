// The bounds of the programs' RPC listeners, from registry values under
// "Software\Orvane" of the local machine:
//
// | value            | meaning                                               | default |
// |------------------|-------------------------------------------------------|---------|
// | MaxConnections   | connections served at once by one listener; more wait | 1000    |
// |                  | in the port's queue                                   |         |
// | MaxConnectionsPerAddress | connections one peer address may hold on one  | a quarter of |
// |                  | listener; one more is closed at once                  | MaxConnections |
// | IdleTimeout      | seconds a read may wait on a port without login       | 300     |
// | MessageTimeout   | seconds a message may take on a port without login,   | 600     |
// |                  | from its first byte, and a reply to be taken          |         |
// | HandshakeTimeout | seconds a TLS handshake may take, from the connection  | 30      |
// | ReadMemoryLimit  | MiB that the messages being read may hold together:   | a quarter of the |
// |                  | on one TLS listener's connections; on both ports      | machine's memory |
// |                  | without login together                                | (an eighth for them) |
// | ListenAddress    | (REG_SZ) the one address the server's listeners bind; | every address |
// |                  | lets several servers share one machine's fixed ports  |         |
// | PlainListenAddress | (REG_SZ) the one address the ports without login    | ListenAddress |
// |                  | (20000, 20002) bind                                   |         |
// | PlainPeerAddresses | (REG_SZ) the peer addresses the ports without login | every address |
// |                  | serve, separated by spaces, commas or semicolons; any |         |
// |                  | other peer is closed at once                          |         |
// | DisablePlainListeners | 1: the ports without login are not opened (every | 0      |
// |                  | client and cascade uses the TLS port)                 |         |
//
// A value that is missing, not a REG_DWORD or 0 leaves the default; an
// empty or missing address value binds (or serves) every address.
//
// The share of an address is also the share of its IPv4 /24 in a larger
// measure: the connections of one /24 on one listener are at most half of
// MaxConnections (or the address's share, when that is larger).
//
// A connection counts against these bounds only once it has proved itself:
// on a TLS port its handshake done (the peer's certificate verified), on a
// port without login its first whole call or HTTP request arrived (or 64
// KiB of it: one that only announces more proves nothing by that).
// Until then the listener holds it without a thread of its own, at most
// max_unproven of them, a quarter from one address and half from one /24;
// a new connection past these drops the oldest unproven one of its address,
// its /24 or the listener (unproven_connections), whose few threads make
// the TLS handshakes a /24 at a time in turn. An unproven TLS peer has
// HandshakeTimeout to prove itself; a silent plain one IdleTimeout, one that
// has begun its call MessageTimeout from its first byte.
//
// At MaxConnections a listener goes on taking connections: one that has
// proved itself takes the place of the oldest connection that waits on its
// peer (connection_activity) of the /24 that holds the most such, which is
// cut, whatever busy connections other /24s hold; only a /24 other than the
// newcomer's that holds more connections than the newcomer's gives way, and
// of /24s with as many waiting the one whose oldest waiting connection came
// first. With none such the newcomer waits without a thread until one ends.
//
// The listener sockets made here survive what a crowd of peers does to the
// process: an accept that fails for want of descriptors or memory is logged
// and retried after a pause instead of ending the listener.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <thrift/server/TThreadPoolServer.h>
#include <thrift/transport/TSSLServerSocket.h>
#include <thrift/transport/TServerSocket.h>

#include "idl/decoded_budget.hpp"

namespace cloud::quill {

struct listener_limits {
  std::int64_t max_connections = 1000;
  // 0: a quarter of max_connections (at least one).
  std::int64_t max_per_address = 0;
  // Connections that have proved nothing yet held by one listener.
  std::int64_t max_unproven = 1024;
  int idle_timeout_ms = 300'000;
  int message_timeout_ms = 600'000;
  int handshake_timeout_ms = 30'000;
  std::int64_t read_memory_ceiling = default_read_memory_ceiling();
  std::int64_t plain_read_memory_ceiling = default_read_memory_ceiling() / 2;
  // Empty: every address.
  std::string listen_address;
  // The ports without login: their own address (empty: listen_address),
  // the peers they serve (empty: every one), and whether they are opened.
  std::string plain_listen_address;
  std::vector<std::string> plain_peers;
  bool plain_disabled = false;
};

listener_limits read_listener_limits();

// The bounds of a TLS listener's connections from them: every program's
// TLS port holds a connection past its handshake to the idle and message
// time-outs of the ports without login.
struct listener_session_limits session_limits(const listener_limits& limits);

// A plain port (no login): keep-alive; a read that waits longer than the
// idle time-out, a message not read whole within the message time-out from
// its first byte, or a reply not taken within it ends the connection. An
// empty address listens on all. On both kinds of port a peer address holds
// at most its share of the connections.
// A connection proves itself with its first call in the binary protocol, or
// with its first HTTP request when http.
std::shared_ptr<apache::thrift::transport::TServerSocket> plain_listener_socket(const std::string& address, int port,
                                                                                const listener_limits& limits,
                                                                                bool http = false);
// A TLS port: keep-alive; the factory, made by make_listener_ssl_factory,
// gives the handshake time-out.
std::shared_ptr<apache::thrift::transport::TServerSocket> tls_listener_socket(
    const std::string& address, int port, std::shared_ptr<apache::thrift::transport::TSSLSocketFactory> factory,
    const listener_limits& limits);

class worker_pool;

// A listener whose connections run on the shared worker pool, every call
// read through the answering processor around the given one. (The bound of
// connections served at once is the socket's.)
std::shared_ptr<apache::thrift::server::TThreadPoolServer> pooled_listener(
    std::shared_ptr<apache::thrift::TProcessor> processor,
    std::shared_ptr<apache::thrift::transport::TServerTransport> socket,
    std::shared_ptr<apache::thrift::transport::TTransportFactory> transports,
    std::shared_ptr<apache::thrift::protocol::TProtocolFactory> protocols, std::shared_ptr<worker_pool> pool);

}  // namespace cloud::quill
