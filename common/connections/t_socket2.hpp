// The TCP and TLS sockets of every connection: the library's sockets with TCP
// keep-alive on from the start and a send-rate limit, and the TLS socket
// factory that hands out such sockets.
//
// The limit L is in bytes per millisecond (0: none) and is measured within
// one write call: once a call has sent L bytes or more, it is slowed so that
// the call as a whole proceeds at no more than L bytes per millisecond. Each
// call starts afresh, so separate small writes are never slowed against each
// other. The throttle reads the wall clock of the platform clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <thrift/transport/TSSLSocket.h>
#include <thrift/transport/TSocket.h>

namespace cloud::quill {

// TLS writes go through OpenSSL's own socket calls, which raise SIGPIPE when
// the peer has gone; the failure must come back as an error instead. Called
// by every TLS socket and factory; harmless to call again.
void ignore_broken_pipes();

// The pacing of one write call.
class send_throttle {
 public:
  // Reads the clock once.
  explicit send_throttle(std::uint32_t limit);
  // Counts bytes just sent; sleeps when the call is ahead of the limit.
  void sent(std::uint32_t bytes);

 private:
  std::uint32_t limit_;
  std::uint64_t count_ = 0;
  std::chrono::system_clock::time_point start_;
};

class TSocket2 : public apache::thrift::transport::TSocket {
 public:
  TSocket2(const std::string& host, int port);
  // Sends all bytes or throws; a send that times out throws TIMED_OUT
  // "send timeout expired".
  void write(const uint8_t* buf, uint32_t len) override;
  virtual void set_send_limit(std::uint32_t limit) { send_limit_ = limit; }
  std::uint32_t send_limit() const { return send_limit_; }

 private:
  std::uint32_t send_limit_ = 0;
};

class TSSLSocket2 : public apache::thrift::transport::TSSLSocket {
 public:
  TSSLSocket2(std::shared_ptr<apache::thrift::transport::SSLContext> ctx, const std::string& host, int port);
  // Open once the TCP connection stands, also before the handshake (which
  // comes with the first message). The library's socket reports a connected
  // socket without a handshake as closed, so that a check-then-open made a
  // second connection and left the first one hanging at the peer.
  bool isOpen() const override;
  // Completes the handshake first (also for 0 bytes), then sends all bytes or
  // throws TSSLException "SSL_write: ...".
  void write(const uint8_t* buf, uint32_t len) override;
  virtual void set_send_limit(std::uint32_t limit) { send_limit_ = limit; }
  std::uint32_t send_limit() const { return send_limit_; }
  // Closes quietly where the peer has closed already (see quiet_close).
  ~TSSLSocket2() override;
  void close() override;

 private:
  std::uint32_t send_limit_ = 0;
};

// Before a TLS socket closes: a peer that has already closed its side (its
// close_notify came), or one that left before the handshake ended, is sent
// no close_notify of ours, which would only fail on the closed connection
// ("SSL_shutdown: Broken pipe", "shutdown while in init" in the output).
// (A session that never finished its handshake is freed here, the pointer
// set to null, as the library's close leaves it.)
void quiet_close(SSL*& ssl);

// The text of a TLS failure: the reasons queued by OpenSSL, else the system's
// message for the socket error, else "error code: N"; then the SSL error code.
std::string ssl_error_text(int socket_error, int ssl_error);

class TSSLSocketFactory2 : public apache::thrift::transport::TSSLSocketFactory {
 public:
  explicit TSSLSocketFactory2(apache::thrift::transport::SSLProtocol protocol = apache::thrift::transport::SSLTLS);
  ~TSSLSocketFactory2() override;

  // Keeps the manager for the sockets created afterwards (the library's own
  // member stays empty).
  void access(std::shared_ptr<apache::thrift::transport::AccessManager> manager) override;
  std::shared_ptr<apache::thrift::transport::AccessManager> access_manager() const { return access_manager_; }

  // A send-limited TLS socket (a TSSLSocket2) on this factory's context, in
  // the factory's server or client mode, with the factory's access manager
  // (in client mode without one: the library's, which matches host names).
  // It keeps the library's signature, so every caller of the library gets
  // the same socket; create_socket2 gives it with its own type.
  std::shared_ptr<apache::thrift::transport::TSSLSocket> createSocket(const std::string& host, int port) override;
  std::shared_ptr<TSSLSocket2> create_socket2(const std::string& host, int port);

  SSL_CTX* context() { return ctx_->get(); }

 private:
  std::shared_ptr<apache::thrift::transport::AccessManager> access_manager_;
};

}  // namespace cloud::quill
