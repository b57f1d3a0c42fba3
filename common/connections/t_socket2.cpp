#include "common/connections/t_socket2.hpp"

#include <csignal>
#include <cerrno>
#include <mutex>
#include <system_error>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <thrift/transport/TTransportException.h>

#include "idl/transport_configuration.hpp"
#include "platform/clock.hpp"

namespace cloud::quill {

using apache::thrift::transport::AccessManager;
using apache::thrift::transport::DefaultClientAccessManager;
using apache::thrift::transport::SSLContext;
using apache::thrift::transport::SSLProtocol;
using apache::thrift::transport::TSSLException;
using apache::thrift::transport::TTransportException;

void ignore_broken_pipes() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

send_throttle::send_throttle(std::uint32_t limit) : limit_(limit), start_(platform::current_clock().utc_now()) {}

void send_throttle::sent(std::uint32_t bytes) {
  count_ += bytes;
  if (limit_ == 0 || count_ < limit_) return;
  auto& clock = platform::current_clock();
  const auto expected = static_cast<std::uint32_t>(count_ / limit_);
  // A clock set back gives a negative time, which as an unsigned number is
  // larger than any expected duration: no pause then.
  const auto elapsed = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.utc_now() - start_).count());
  if (expected > elapsed) clock.sleep_ms(expected - elapsed);
}

TSocket2::TSocket2(const std::string& host, int port) : TSocket(host, port, transport_configuration()) {
  setKeepAlive(true);
}

void TSocket2::write(const uint8_t* buf, uint32_t len) {
  if (len == 0) return;
  send_throttle throttle(send_limit_);
  uint32_t sent = 0;
  while (sent < len) {
    const uint32_t n = write_partial(buf + sent, len - sent);
    if (n == 0) throw TTransportException(TTransportException::TIMED_OUT, "send timeout expired");
    sent += n;
    throttle.sent(n);
  }
}

TSSLSocket2::TSSLSocket2(std::shared_ptr<SSLContext> ctx, const std::string& host, int port)
    : TSSLSocket(std::move(ctx), host, port, transport_configuration()) {
  ignore_broken_pipes();
  setKeepAlive(true);
}

bool TSSLSocket2::isOpen() const { return ssl_ ? TSSLSocket::isOpen() : TSocket::isOpen(); }

void quiet_close(SSL*& ssl) {
  if (!ssl) return;
  // A handshake that never agreed on a cipher has nothing to close: the
  // session goes as the library's close lets it go, without SSL_shutdown
  // (which a session in its handshake refuses, "shutdown while in init").
  if (SSL_in_init(ssl) && !SSL_get_current_cipher(ssl)) {
    SSL_free(ssl);
    ssl = nullptr;
    return;
  }
  if (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) SSL_set_quiet_shutdown(ssl, 1);
}

TSSLSocket2::~TSSLSocket2() { close(); }

void TSSLSocket2::close() {
  quiet_close(ssl_);
  TSSLSocket::close();
}


void TSSLSocket2::write(const uint8_t* buf, uint32_t len) {
  initializeHandshake();
  // Incomplete only in the library's event mode.
  if (!checkHandshake()) return;
  if (len == 0) return;
  send_throttle throttle(send_limit_);
  uint32_t sent = 0;
  while (sent < len) {
    ERR_clear_error();
    const int n = SSL_write(ssl_, buf + sent, static_cast<int>(len - sent));
    if (n > 0) {
      sent += static_cast<uint32_t>(n);
      throttle.sent(static_cast<uint32_t>(n));
      continue;
    }
    const int socket_error = errno;
    const int error = SSL_get_error(ssl_, n);
    const bool again = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ||
                       (error == SSL_ERROR_SYSCALL && (socket_error == EINTR || socket_error == EAGAIN));
    if (!again) throw TSSLException("SSL_write: " + ssl_error_text(socket_error, error));
    if (isLibeventSafe()) return;
    waitForEvent(error == SSL_ERROR_WANT_READ);
  }
}

std::string ssl_error_text(int socket_error, int ssl_error) {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    if (!text.empty()) text += "; ";
    const char* reason = ERR_reason_error_string(code);
    if (reason) {
      text += reason;
    } else {
      text += "SSL error # " + std::to_string(code);
    }
  }
  if (text.empty() && socket_error != 0) text = std::system_category().message(socket_error);
  if (text.empty()) text = "error code: " + std::to_string(socket_error);
  if (ssl_error != 0) {
    text += " (SSL_error_code = " + std::to_string(ssl_error) + ")";
    if (ssl_error == SSL_ERROR_SYSCALL) {
      char buffer[256];
      while (unsigned long code = ERR_get_error()) {
        ERR_error_string_n(code, buffer, sizeof(buffer));
        text += " ";
        text += buffer;
      }
    }
  }
  return text;
}

TSSLSocketFactory2::TSSLSocketFactory2(SSLProtocol protocol) : TSSLSocketFactory(protocol) { ignore_broken_pipes(); }

TSSLSocketFactory2::~TSSLSocketFactory2() { access_manager_.reset(); }

void TSSLSocketFactory2::access(std::shared_ptr<AccessManager> manager) { access_manager_ = std::move(manager); }

std::shared_ptr<TSSLSocket2> TSSLSocketFactory2::create_socket2(const std::string& host, int port) {
  return std::static_pointer_cast<TSSLSocket2>(createSocket(host, port));
}

std::shared_ptr<apache::thrift::transport::TSSLSocket> TSSLSocketFactory2::createSocket(const std::string& host,
                                                                                       int port) {
  auto socket = std::make_shared<TSSLSocket2>(ctx_, host, port);
  socket->server(server());
  if (!access_manager_ && !server()) {
    socket->access(std::make_shared<DefaultClientAccessManager>());
  } else if (access_manager_) {
    socket->access(access_manager_);
  }
  return socket;
}

}  // namespace cloud::quill
