// HTTPS connections of the RPC services, the management console connection
// and the pulling mode.
//
// http_op_base<Client>: a connection whose transport chain is a TCurlClient
// for "https://" + host + path under a buffered transport and the binary
// protocol. open tries the current host first, then the fallback hosts in
// order, and tries a host up to four times while it answers that it is busy.
//
// mgmt_op: the management console's management_service on "/mgmt/", with a
// fallback host list that other threads may replace while the connection is
// in use; the new list takes effect at the next open.
//
// Pulling mode: a program that cannot be reached directly opens connections
// to the console's exchange relay and asks it for the next call addressed to
// this machine. TServerReverseSocket is a server transport whose accept waits
// for that call; any library server runs on it unchanged, serving each call
// through a TReverseSocketTransport whose flush sends the reply back through
// the relay.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <thrift/server/TServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerTransport.h>
#include <thrift/transport/TVirtualTransport.h>

#include "common/connections/service_op.hpp"
#include "common/connections/t_curl_client.hpp"
#include "exchange_service.h"
#include "management_service.h"
#include "tessel/windows/critical_section.hpp"

namespace cloud::quill {

namespace http_detail {
// Builds the chain TCurlClient > buffered transport > binary protocol.
struct chain {
  std::shared_ptr<apache::thrift::transport::TCurlClient> curl;
  std::shared_ptr<apache::thrift::transport::TTransport> transport;
  std::shared_ptr<apache::thrift::protocol::TProtocol> protocol;
};
chain make_chain(const std::string& host, const std::string& path, std::int32_t port, std::int32_t timeout,
                 std::int32_t send_limit);
void log_busy(int counter, const char* text);
void log_failed_host(const char* text);
}  // namespace http_detail

template <class Client>
class http_op_base : public op_base<Client> {
 public:
  // current_host must outlive the connection; open writes to it the host
  // that answered when it had to fall back to the list.
  http_op_base(std::vector<std::string> hosts, std::string& current_host, std::string path)
      : http_op_base(std::move(hosts), current_host, 0, std::move(path)) {}
  http_op_base(std::vector<std::string> hosts, std::string& current_host, std::int32_t port, std::string path)
      : op_base<Client>(30), current_host(current_host), path(std::move(path)), hosts(std::move(hosts)), port(port) {}
  ~http_op_base() override { this->close_quietly(); }

  // True when a chain is built and a host answered get_service_info; false
  // when every host failed. With a transport already present it only runs
  // connect.
  bool open() override;

  void close() override {
    VELMOR_CONNECTION_SCOPE("http_op_base", "close");
    this->release();
    curl_transport.reset();
  }

  // Takes effect for the transports that later opens build.
  virtual void set_send_limit(std::int32_t limit) { send_limit = limit; }

  std::string& current_host;
  std::string path;
  std::vector<std::string> hosts;
  bool use_curl = true;
  std::int32_t port = 0;
  std::shared_ptr<apache::thrift::transport::TCurlClient> curl_transport;
  std::int32_t send_limit = 0;
  // Why the last host tried by open failed (the transport's text: the host
  // did not resolve, refused the connection, failed the TLS check...).
  std::string last_error;

 private:
  bool try_host(const std::string& host);
};

template <class Client>
bool http_op_base<Client>::open() {
  VELMOR_CONNECTION_SCOPE("http_op_base", "open");
  if (this->transport_) return this->connect();
  if (!current_host.empty() && try_host(current_host)) return true;
  for (const auto& host : hosts) {
    if (host.empty()) continue;
    if (try_host(host)) {
      current_host = host;
      return true;
    }
  }
  return false;
}

template <class Client>
bool http_op_base<Client>::try_host(const std::string& host) {
  // The client program tries each host once, and a busy answer is a
  // failure like any other.
  const bool client_program = client_program_connect();
  auto give_up = [this](const char* text) {
    http_detail::log_failed_host(text);
    last_error = text;
    close();
    return false;
  };
  for (int counter = client_program ? 0 : 3; counter >= 0;) {
    auto chain = http_detail::make_chain(host, path, port, this->timeout, send_limit);
    curl_transport = chain.curl;
    this->transport_ = chain.transport;
    this->protocol_ = chain.protocol;
    this->client_ = std::make_shared<Client>(chain.protocol);
    try {
      this->transport_->open();
      this->client_->get_service_info(this->service_info);
      return true;
    } catch (const apache::thrift::transport::TTransportRetryAfterException& e) {
      if (client_program) return give_up(e.what());
      http_detail::log_busy(counter, e.what());
      if (e.delay() > 0) connection_impl::pause_seconds(static_cast<std::uint32_t>(e.delay()));
      --counter;
    } catch (const apache::thrift::TException& e) {
      return give_up(e.what());
    }
  }
  last_error = "the server stayed busy";
  return false;
}

class mgmt_op : public virtual http_op_base<management_serviceClient> {
 public:
  // The connection keeps its current host in its own member `host`.
  mgmt_op(const std::vector<std::string>& hosts, const std::string& host, std::int32_t port);
  // The caller's string is the current host; it must outlive the connection
  // and shows the host that answered.
  mgmt_op(const std::vector<std::string>& hosts, std::reference_wrapper<std::string> current_host, std::int32_t port);
  ~mgmt_op() override;

  // Announces a new fallback list. The list counts as changed when it, the
  // port or the transport flag differ from the connection's; the next open
  // then rebuilds the chain with the new list (the connection keeps its port
  // and transport). An unchanged or empty list withdraws an earlier
  // announcement.
  virtual void update_hosts(const std::vector<std::string>& hosts, std::int32_t port, bool use_curl);
  // Applies an announced list (closing the chain), then opens.
  bool open() override;

  std::string host;

 private:
  bool pending = false;
  std::vector<std::string> pending_hosts;
  tessel::windows::critical_section hosts_lock;
};

// ---------------------------------------------------------------------------
// Pulling mode.

// RPC to the relay on port 20010 under the service name "exchange", with
// 35 s send and receive time-outs. With require_tls, a connection that is
// not TLS with the relay's certificate verified is refused.
class rpc_reverse_transport_op : public virtual thrift_connect<exchange_serviceClient> {
 public:
  rpc_reverse_transport_op(const std::string& host, bool require_tls);
  ~rpc_reverse_transport_op() override;
  bool open() override;

 private:
  bool require_tls;
};

// HTTPS to the relay at "https://" + host + "/exchange", 35 s time-out. The
// connection keeps its own copy of the host.
class http_reverse_transport_op : public virtual http_op_base<exchange_serviceClient> {
 public:
  explicit http_reverse_transport_op(const std::string& mgmt_addr);
  ~http_reverse_transport_op() override;

  std::string host;
};

class TServerReverseSocket;

// What the server and its transports share; the transports hold it, so
// they may outlive the server.
struct reverse_link {
  std::shared_ptr<op_base<exchange_serviceClient>> response_op;
  std::string session;
  std::string machine_id;
  std::atomic<std::int32_t> live_transports{0};
};

class TReverseSocketTransport : public apache::thrift::transport::TVirtualTransport<TReverseSocketTransport> {
 public:
  TReverseSocketTransport(std::shared_ptr<reverse_link> link, const reverse_message& message);
  ~TReverseSocketTransport() override;

  bool isOpen() const override { return true; }
  bool peek() override { return true; }
  void open() override {}
  void close() override {}
  uint32_t read(uint8_t* buf, uint32_t len);
  uint32_t readEnd() override;
  void write(const uint8_t* buf, uint32_t len);
  uint32_t writeEnd() override { return 0; }
  // Sends the reply through the relay: up to three attempts; when all fail
  // the reply is lost and a transport error ends the connection.
  void flush() override;
  const uint8_t* borrow(uint8_t*, uint32_t*) { return nullptr; }

  std::int64_t id;
  std::string command_from;

 private:
  std::shared_ptr<reverse_link> link;
  apache::thrift::transport::TMemoryBuffer reply;
  apache::thrift::transport::TMemoryBuffer request;
};

class TServerReverseSocket : public apache::thrift::transport::TServerTransport {
 public:
  // mode: 0 RPC (plain), 1 RPC_SSL (TLS with the relay verified), 2 and
  // above HTTPS. A TLS mode that cannot be honoured leaves the server
  // unusable: listen throws and accept returns nothing.
  TServerReverseSocket(std::string mgmt_addr, std::string session, std::string machine_id,
                       std::string computer_name, std::uint32_t mode);
  ~TServerReverseSocket() override;

  void listen() override;
  // A server's stop: ends accepting as close does.
  void interrupt() override { close(); }
  void interruptChildren() override {}
  THRIFT_SOCKET getSocketFD() override { return -1; }
  // Ends accepting; wakes a waiting accept. Any thread.
  void close() override;

  std::int32_t live_transports() const { return link->live_transports.load(); }
  bool usable() const { return usable_; }

  // For tests: replace the connection objects.
  void set_connections(std::shared_ptr<op_base<exchange_serviceClient>> receive,
                       std::shared_ptr<op_base<exchange_serviceClient>> response);

 protected:
  std::shared_ptr<apache::thrift::transport::TTransport> acceptImpl() override;

 private:
  void back_off(std::unique_lock<std::mutex>& lk, int& retries);
  void wait_seconds(std::unique_lock<std::mutex>& lk, std::uint64_t seconds);

  std::atomic<bool> running{true};
  std::string mgmt_addr;
  std::string computer_name;
  std::shared_ptr<reverse_link> link;
  std::shared_ptr<op_base<exchange_serviceClient>> receive_op;
  std::mutex accept_mutex;
  std::condition_variable wakeup;
  bool usable_ = true;
  std::string unusable_reason;
};

}  // namespace cloud::quill
