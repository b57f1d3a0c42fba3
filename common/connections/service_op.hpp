// Connection objects of the RPC services.
//
// op_base<Client> owns a generated client with the protocol and transport
// under it, re-establishes a dropped transport, and runs calls through the
// retry wrappers (invoke...). Its open is left to the derived classes:
// thrift_connect<Client> (TCP or TLS sockets, below) and the HTTP connections.
//
// Usage:
//   thrift_connect<image_operation_serviceClient> c(20000, "host-a, host-b");
//   if (!c.open("image_operation")) ...;
//   std::string id;
//   bool ok = c.invoke(std::bind(&image_operation_serviceClient::create, c.client(), std::ref(id), info));
//
// A stream is never reused once a call on it failed: every failure of the
// transport, of the protocol or of the peer drops whatever the buffered
// transport holds and closes the socket, so that a late reply or a half-sent
// message can never be taken for part of the next call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/signals2/signal.hpp>
#include <thrift/Thrift.h>
#include <thrift/transport/TTransport.h>
#include <thrift/transport/TTransportException.h>

#include "common/connections/retry_after.hpp"
#include "common/connections/t_socket2.hpp"
#include "quill_types.h"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/file_lock.hpp"

namespace cloud::quill {

namespace connection_impl {

// "<kind><class <client type>>::<operation>", the name under which an
// operation traces its entry and exit.
std::wstring scope_name(const char* kind, const std::type_info& client, const char* operation);
void pause_seconds(std::uint32_t seconds);
// Logs an exception's text (or "Unknown exception") with the caller's
// location at the level.
void log_failure(int level, const char* file, int line, const char* text);
// Closes the transport; a buffered transport of the system first drops
// whatever it holds. Throws what the transport's close throws.
void drop_stream(apache::thrift::transport::TTransport& transport);

}  // namespace connection_impl

#define VELMOR_CONNECTION_SCOPE(kind, operation)                                                              \
  static const std::wstring scope_name_ = ::cloud::quill::connection_impl::scope_name(kind, typeid(Client), \
                                                                                        operation);           \
  ::tessel::plain_trace_scope scope_(scope_name_.c_str())

template <class Client>
class op_base {
 public:
  using stop_signal_type = boost::signals2::signal<bool(), tessel::_or<bool>>;

  explicit op_base(std::int32_t timeout_seconds) : timeout(timeout_seconds) {}
  virtual ~op_base() = default;
  op_base(const op_base&) = delete;
  op_base& operator=(const op_base&) = delete;

  // The generated client; null before open.
  virtual Client* client() { return client_.get(); }

  // Opens the transport when needed and asks the peer for its service
  // information: true on success; false after the last failed attempt or
  // without a transport. Never throws.
  virtual bool connect() {
    VELMOR_CONNECTION_SCOPE("op_base", "connect");
    const bool client_program = client_program_connect();
    int retries = client_program ? 1 : connect_retries;
    while (transport_ && retries >= 0) {
      try {
        if (!transport_->isOpen()) transport_->open();
        client_->get_service_info(service_info);
        return true;
      } catch (const TTransportRetryAfterException& e) {
        if (client_program) {
          failed_attempt(retries, e.what());
        } else {
          connection_impl::log_failure(retries > 0 ? tessel::TRACE_LOG_LEVEL_ERROR : tessel::TRACE_LOG_LEVEL_INFO,
                                         __FILE__, __LINE__, e.what());
          if (e.delay() > 0) connection_impl::pause_seconds(e.delay());
          --retries;
          continue;
        }
      } catch (const apache::thrift::TException& e) {
        failed_attempt(retries, e.what());
      } catch (...) {
        failed_attempt(retries, nullptr);
      }
      if (--retries < 0) return false;
      // The client program names the attempt it gave up (1), the others
      // the retries still left.
      trace_log_located(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Retry count (%d)", client_program ? retries + 1 : retries);
      connection_impl::pause_seconds(1);
    }
    return false;
  }

  // Closes the transport and keeps the objects, so that connect or
  // ensure_open reopen the same peer. True when the transport is closed
  // afterwards. Never throws.
  virtual bool disconnect() {
    VELMOR_CONNECTION_SCOPE("op_base", "disconnect");
    for (int attempt = 1; transport_ && attempt <= 2; ++attempt) {
      const int level = attempt == 2 ? tessel::TRACE_LOG_LEVEL_ERROR : tessel::TRACE_LOG_LEVEL_INFO;
      try {
        if (transport_->isOpen()) connection_impl::drop_stream(*transport_);
        return !transport_->isOpen();
      } catch (const apache::thrift::TException& e) {
        connection_impl::log_failure(level, __FILE__, __LINE__, e.what());
      } catch (...) {
        connection_impl::log_failure(level, __FILE__, __LINE__, nullptr);
      }
      if (attempt < 2) connection_impl::pause_seconds(1);
    }
    return false;
  }

  // Closes the transport if open and releases client, transport and
  // protocol. Failures other than the library's pass to the caller.
  virtual void close() {
    VELMOR_CONNECTION_SCOPE("op_base", "close");
    release();
  }

  virtual bool open() = 0;

  // Opens the transport when it is not open. Without a transport (open never
  // succeeded, or close) it throws TTransportException NOT_OPEN.
  virtual void ensure_open() {
    if (!transport_)
      throw apache::thrift::transport::TTransportException(apache::thrift::transport::TTransportException::NOT_OPEN,
                                                           "the connection has no transport");
    if (!transport_->isOpen()) transport_->open();
  }

  // Drops the stream and closes the transport; logs every failure, throws
  // nothing. Harmless without a transport.
  virtual void close_transport() noexcept {
    if (!transport_) return;
    try {
      connection_impl::drop_stream(*transport_);
    } catch (const apache::thrift::TException& e) {
      connection_impl::log_failure(tessel::TRACE_LOG_LEVEL_ERROR, __FILE__, __LINE__, e.what());
    } catch (...) {
      connection_impl::log_failure(tessel::TRACE_LOG_LEVEL_ERROR, __FILE__, __LINE__, nullptr);
    }
  }

  // Connects a condition to the stop signal for the life of the connection.
  void add_stop_condition(std::function<bool()> condition) { stop_signal.connect(std::move(condition)); }

  // Retrying calls. Each attempt opens the transport when needed and runs
  // the bound call once. An invalid_operation ends the loop at once (the
  // stream stays usable); any other failure drops the stream, pauses one
  // second and tries again until the attempts are spent or the stop signal
  // answers true. The errors of the last attempt are handed back in the
  // slots; nothing is thrown.
  template <class Call>
  bool invoke_with_retry(Call call, invalid_operation& ouch, apache::thrift::transport::TTransportException& error,
                         int attempts = 2) {
    return retry_loop<false>(call, ouch, error, attempts);
  }
  template <class Call>
  bool invoke_bool_with_retry(Call call, invalid_operation& ouch,
                              apache::thrift::transport::TTransportException& error, int attempts = 2) {
    return retry_loop<true>(call, ouch, error, attempts);
  }
  template <class Call>
  bool invoke(Call call, int attempts = 2) {
    invalid_operation ouch;
    apache::thrift::transport::TTransportException error;
    return retry_loop<false>(call, ouch, error, attempts);
  }
  template <class Call>
  bool invoke(Call call, invalid_operation& ouch, int attempts = 2) {
    apache::thrift::transport::TTransportException error;
    return retry_loop<false>(call, ouch, error, attempts);
  }
  template <class Call>
  bool invoke_bool(Call call, int attempts = 2) {
    invalid_operation ouch;
    apache::thrift::transport::TTransportException error;
    return retry_loop<true>(call, ouch, error, attempts);
  }
  template <class Call>
  bool invoke_bool(Call call, apache::thrift::transport::TTransportException& error, int attempts = 2) {
    invalid_operation ouch;
    return retry_loop<true>(call, ouch, error, attempts);
  }

  // For callers that share one connection between threads; no operation of
  // the connection takes it.
  std::mutex mutex;
  ::cloud::quill::service_info service_info;
  std::int32_t timeout;
  stop_signal_type stop_signal;

  std::shared_ptr<apache::thrift::transport::TTransport> transport() const { return transport_; }

 protected:
  // Attempts of connect after the first (the client program makes one
  // whatever this holds).
  int connect_retries = 2;

  std::shared_ptr<Client> client_;
  std::shared_ptr<apache::thrift::transport::TTransport> transport_;
  std::shared_ptr<apache::thrift::protocol::TProtocol> protocol_;

  // Closes an open transport (the library's failures are logged) and
  // releases client, transport and protocol.
  void release() {
    if (transport_) {
      try {
        if (transport_->isOpen()) connection_impl::drop_stream(*transport_);
      } catch (const apache::thrift::TException& e) {
        trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"TExceptioin: %S", e.what());
      }
    }
    client_.reset();
    transport_.reset();
    protocol_.reset();
  }

  // For destructors: close, and never let anything out.
  void close_quietly() noexcept {
    try {
      close();
    } catch (...) {
    }
  }

 private:
  void failed_attempt(int retries, const char* text) {
    connection_impl::log_failure(retries == 0 ? tessel::TRACE_LOG_LEVEL_ERROR : tessel::TRACE_LOG_LEVEL_INFO,
                                   __FILE__, __LINE__, text);
    close_transport();
  }

  template <bool Boolean, class Call>
  bool retry_loop(Call& call, invalid_operation& ouch, apache::thrift::transport::TTransportException& error,
                  int attempts) {
    using apache::thrift::transport::TTransportException;
    for (int remaining = attempts;;) {
      error = TTransportException();
      ouch = invalid_operation();
      const int level = remaining == 1 ? tessel::TRACE_LOG_LEVEL_ERROR : tessel::TRACE_LOG_LEVEL_INFO;
      try {
        ensure_open();
        if constexpr (Boolean) {
          return call();
        } else {
          call();
          return true;
        }
      } catch (const invalid_operation& e) {
        trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s", tessel::from_utf8(e.why));
        ouch = e;
        return false;
      } catch (const TTransportException& e) {
        // A time-out too: the late reply may still arrive on this stream.
        close_transport();
        connection_impl::log_failure(level, __FILE__, __LINE__, e.what());
        error = TTransportException(e.getType(), e.what());
      } catch (const apache::thrift::TException& e) {
        connection_impl::log_failure(level, __FILE__, __LINE__, e.what());
        close_transport();
      } catch (...) {
        connection_impl::log_failure(level, __FILE__, __LINE__, nullptr);
        close_transport();
      }
      connection_impl::pause_seconds(1);
      if (--remaining <= 0) return false;
      if (stop_signal()) return false;
    }
  }
};

// Ports on which the peers listen over TLS only: a connection to them is
// never made in plain text.
bool is_tls_port(int port);

template <class Client>
class thrift_connect : public op_base<Client> {
 public:
  thrift_connect(int port, std::string hosts, std::int32_t timeout_seconds = 600)
      : op_base<Client>(timeout_seconds), hosts(std::move(hosts)), port(port) {}
  ~thrift_connect() override { this->close_quietly(); }

  bool open() override { return open(std::wstring(), std::string(), true, true); }
  virtual bool open(std::string service) { return open(std::wstring(), std::move(service), true, true); }
  // Tries the hosts in list order: TLS when the certificate folder holds the
  // key pair, plain TCP otherwise (never to a TLS port). True when a host
  // answered; the connection then keeps its socket, transport, protocol and
  // client. A connection that already holds a transport only reconnects.
  virtual bool open(std::wstring folder, std::string service, bool query_info) {
    return open(std::move(folder), std::move(service), query_info, false);
  }

  void close() override {
    VELMOR_CONNECTION_SCOPE("thrift_connect", "close");
    this->release();
    plain_socket.reset();
    tls_socket.reset();
  }

  // Limits the sockets held now; a later open starts without a limit.
  virtual void set_send_limit(std::uint32_t limit) {
    if (plain_socket) plain_socket->set_send_limit(limit);
    if (tls_socket) tls_socket->set_send_limit(limit);
  }

  std::string hosts;
  int port;
  std::shared_ptr<TSocket2> plain_socket;
  std::shared_ptr<TSSLSocket2> tls_socket;

 private:
  bool open(std::wstring folder, std::string service, bool query_info, bool program_folder);

  // One host: the socket and the chain over it, opened and, when asked,
  // queried. Throws what fails.
  void open_host(const std::string& host, TSSLSocketFactory2* factory, const std::string& service, bool query_info);
};

namespace connection_impl {
std::wstring program_folder();
std::vector<std::string> split_hosts(const std::string& hosts);
std::shared_ptr<apache::thrift::transport::TTransport> make_transport(
    const std::shared_ptr<apache::thrift::transport::TTransport>& socket);
std::shared_ptr<apache::thrift::protocol::TProtocol> make_protocol(
    const std::shared_ptr<apache::thrift::transport::TTransport>& transport, const std::string& service);
std::shared_ptr<TSSLSocketFactory2> ssl_factory(const std::wstring& folder);
void log_host(const std::string& host, int port, const char* text);
void set_timeouts(apache::thrift::transport::TSocket& socket, std::int32_t timeout_seconds);
}  // namespace connection_impl

template <class Client>
bool thrift_connect<Client>::open(std::wstring folder, std::string service, bool query_info, bool program_folder) {
  VELMOR_CONNECTION_SCOPE("thrift_connect", "open");
  if (this->transport_) return this->connect();
  try {
    if (program_folder) folder = connection_impl::program_folder();
    const auto list = connection_impl::split_hosts(hosts);
    if (list.empty()) return false;
    auto factory = connection_impl::ssl_factory(folder);
    if (!factory && is_tls_port(port)) {
      connection_impl::log_host(hosts, port, "no TLS key pair: a TLS port is not reached in plain text");
      return false;
    }
    for (const auto& host : list) {
      try {
        open_host(host, factory.get(), service, query_info);
        return true;
      } catch (const apache::thrift::TException& e) {
        if (this->transport_) {
          try {
            connection_impl::drop_stream(*this->transport_);
          } catch (...) {
          }
        }
        connection_impl::log_host(host, port, e.what());
      } catch (...) {
        trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"unknow exception");
      }
      this->transport_.reset();
    }
  } catch (const apache::thrift::TException& e) {
    connection_impl::log_host(hosts, port, e.what());
  } catch (...) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Unknown exception");
  }
  return false;
}

template <class Client>
void thrift_connect<Client>::open_host(const std::string& host, TSSLSocketFactory2* factory,
                                       const std::string& service, bool query_info) {
  if (factory) {
    try {
      tls_socket = factory->create_socket2(host, port);
      connection_impl::set_timeouts(*tls_socket, this->timeout);
      this->transport_ = connection_impl::make_transport(tls_socket);
    } catch (const apache::thrift::TException& e) {
      // Plain text only where the peer is plain by design.
      if (is_tls_port(port)) throw;
      connection_impl::log_host(host, port, e.what());
    }
  }
  if (!this->transport_) {
    plain_socket = std::make_shared<TSocket2>(host, port);
    connection_impl::set_timeouts(*plain_socket, this->timeout);
    this->transport_ = connection_impl::make_transport(plain_socket);
  }
  this->protocol_ = connection_impl::make_protocol(this->transport_, service);
  this->client_ = std::make_shared<Client>(this->protocol_);
  this->transport_->open();
  if (query_info) this->client_->get_service_info(this->service_info);
}

}  // namespace cloud::quill
