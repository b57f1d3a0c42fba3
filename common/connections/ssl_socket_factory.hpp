// The TLS socket factories built from a key folder, and the access decision
// on peer certificates.
//
// A folder holds one key pair: "server.key" (the private key) and
// "server.crt" (the certificate), both PEM. The certificate is the program's
// own and its only trusted one, so two programs trust each other when their
// certificates verify against each other's "server.crt".
//
// - make_ssl_socket_factory: the client factory of every outgoing TLS
//   connection, one per key folder, made again when its files change;
// - get_server_ssl_factory: the factory of the command-line actions, made
//   once per process;
// - make_listener_ssl_factory: the factory of the TLS listeners (TLS 1.2,
//   client certificate required), which replaces server_ssl_factory.
//
// Every factory accepts TLS 1.2 or later only.
#pragma once

#include <memory>
#include <string>

#include <thrift/transport/TSSLSocket.h>

#include "common/connections/t_socket2.hpp"

namespace cloud::quill {

// Accepts a peer whose verified certificate names a host (a DNS name or a
// common name); refuses one whose first name is an IP address. The peer's
// address decides nothing.
class MyAccessManager : public apache::thrift::transport::AccessManager {
 public:
  Decision verify(const sockaddr_storage& address) noexcept override;
  Decision verify(const std::string& host, const char* name, int size) noexcept override;
  Decision verify(const sockaddr_storage& address, const char* data, int size) noexcept override;
};

// The process-wide factory of the listeners and command-line actions; empty
// until one of the two functions below sets it.
extern std::shared_ptr<apache::thrift::transport::TSSLSocketFactory> server_ssl_factory;

// True when the folder name is not empty and the folder holds both files.
bool has_key_pair(const std::wstring& folder);

// The client factory of the folder's key pair, shared by the connections
// made with it (a factory is only read once made), or an empty pointer when
// the folder lacks the key pair (silently) or the factory cannot be
// configured (logged at level 1). A key pair whose files changed since gets a
// new factory; a failure is not remembered.
std::shared_ptr<TSSLSocketFactory2> make_ssl_socket_factory(std::wstring folder);

// The factory of the command-line actions: made on the first call whose
// folder holds the key pair, then the same on every call. Empty for an empty
// or missing folder, a folder without the key pair, or a factory that could
// not be configured (logged at level 1).
std::shared_ptr<apache::thrift::transport::TSSLSocketFactory> get_server_ssl_factory(std::wstring folder);

// The bounds of a listener's TLS connections, in milliseconds (0: none): the
// handshake from the connection on; then each read's wait (idle), and a
// message from its first byte to its end, or a reply being taken. The
// defaults are those of the registry's listener bounds.
struct listener_session_limits {
  int handshake_ms = 30'000;
  int idle_ms = 300'000;
  int message_ms = 600'000;
};


// The listeners' factory's side of handshakes that a listener makes itself,
// on non-blocking sockets and without a thread each: a server session for a
// new connection, to be driven with SSL_accept; and, once its handshake is
// done, the connection itself, authorised by the factory's access manager.
class listener_handshakes {
 public:
  virtual SSL* new_session(int fd) = 0;
  // The connection owns fd and session from here on, whatever happens; a
  // peer its access manager refuses throws the library's exception.
  virtual std::shared_ptr<apache::thrift::transport::TSSLSocket> adopt(int fd, SSL* session,
                                                                       std::shared_ptr<THRIFT_SOCKET> interrupt) = 0;
  virtual int handshake_ms() const = 0;

 protected:
  ~listener_handshakes() = default;
};

// The listeners' factory from the key folder, stored in server_ssl_factory,
// with those bounds on its connections. Failures of the TLS library pass to
// the caller as the library's exceptions; server_ssl_factory is then left as
// it was.
std::shared_ptr<apache::thrift::transport::TSSLSocketFactory> make_listener_ssl_factory(
    const std::wstring& key_folder, const listener_session_limits& limits = {});

}  // namespace cloud::quill
