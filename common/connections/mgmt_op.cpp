#include "common/connections/mgmt_op.hpp"

#include <chrono>
#include <thread>

#include "idl/bounded_protocol.hpp"
#include "idl/transport_configuration.hpp"
#include "platform/clock.hpp"
#include "quill_constants.h"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace cloud::quill {

using apache::thrift::TException;
using apache::thrift::transport::TCurlClient;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;

namespace http_detail {

chain make_chain(const std::string& host, const std::string& path, std::int32_t port, std::int32_t timeout,
                 std::int32_t send_limit) {
  chain c;
  c.curl = std::make_shared<TCurlClient>("https://" + host + path, port, timeout);
  c.curl->set_send_limit(static_cast<std::uint32_t>(send_limit));
  c.transport = make_bounded_transport(c.curl);
  c.protocol = make_bounded_protocol(c.transport);
  return c;
}

void log_busy(int counter, const char* text) {
  trace_log_located(counter == 0 ? tessel::TRACE_LOG_LEVEL_WARNING : tessel::TRACE_LOG_LEVEL_INFO, L"%S", text);
}

void log_failed_host(const char* text) {
  trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"TExceptioin: %S", text);
}

}  // namespace http_detail

// --- mgmt_op ---------------------------------------------------------------

mgmt_op::mgmt_op(const std::vector<std::string>& hosts, const std::string& host, std::int32_t port)
    : http_op_base<management_serviceClient>(hosts, this->host, port, g_quill_constants.management_path),
      host(host) {
  timeout = 300;
}

mgmt_op::mgmt_op(const std::vector<std::string>& hosts, std::reference_wrapper<std::string> current_host,
                 std::int32_t port)
    : http_op_base<management_serviceClient>(hosts, current_host.get(), port, g_quill_constants.management_path) {
  timeout = 300;
}

mgmt_op::~mgmt_op() = default;

void mgmt_op::update_hosts(const std::vector<std::string>& new_hosts, std::int32_t new_port, bool new_use_curl) {
  tessel::windows::auto_lock held(hosts_lock);
  // hosts and port are written by open under this lock: compare under it.
  bool unchanged = new_hosts == hosts && new_port == port && new_use_curl == use_curl;
  if (unchanged || new_hosts.empty()) {
    pending = false;
    pending_hosts.clear();
    return;
  }
  pending = true;
  pending_hosts = new_hosts;
}

bool mgmt_op::open() {
  {
    tessel::windows::auto_lock held(hosts_lock);
    if (pending) {
      close();
      pending = false;
      hosts = pending_hosts;
    }
  }
  return http_op_base<management_serviceClient>::open();
}

// --- Relay connections -----------------------------------------------------

rpc_reverse_transport_op::rpc_reverse_transport_op(const std::string& host, bool require_tls)
    : thrift_connect<exchange_serviceClient>(g_quill_constants.exchange_port, host, 35), require_tls(require_tls) {}

rpc_reverse_transport_op::~rpc_reverse_transport_op() { close_quietly(); }

bool rpc_reverse_transport_op::open() {
  bool opened = thrift_connect<exchange_serviceClient>::open(std::string("exchange"));
  if (opened && require_tls && (!tls_socket || plain_socket)) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%S:%d - the relay was not reached over TLS", hosts, port);
    close();
    return false;
  }
  return opened;
}

http_reverse_transport_op::http_reverse_transport_op(const std::string& mgmt_addr)
    : http_op_base<exchange_serviceClient>({mgmt_addr}, this->host, g_quill_constants.exchange_path), host(mgmt_addr) {
  timeout = 35;
}

http_reverse_transport_op::~http_reverse_transport_op() = default;

// --- TReverseSocketTransport ----------------------------------------------

TReverseSocketTransport::TReverseSocketTransport(std::shared_ptr<reverse_link> link, const reverse_message& message)
    : TVirtualTransport(transport_configuration()),
      id(message.id),
      command_from(message.command_from),
      link(std::move(link)),
      reply(transport_configuration()),
      request(transport_configuration()) {
  ++this->link->live_transports;
  request.write(reinterpret_cast<const uint8_t*>(message.data.data()), static_cast<uint32_t>(message.data.size()));
}

TReverseSocketTransport::~TReverseSocketTransport() { --link->live_transports; }

uint32_t TReverseSocketTransport::read(uint8_t* buf, uint32_t len) {
  return apache::thrift::transport::read_available(request, buf, len);
}

uint32_t TReverseSocketTransport::readEnd() {
  request.resetBuffer();
  return 0;
}

void TReverseSocketTransport::write(const uint8_t* buf, uint32_t len) { reply.write(buf, len); }

void TReverseSocketTransport::flush() {
  auto& op = *link->response_op;
  std::lock_guard held(op.mutex);
  for (int attempt = 0; attempt < 3 && reply.available_read() > 0; ++attempt) {
    try {
      if (!op.open()) continue;
      reverse_message m;
      m.id = id;
      m.data = reply.getBufferAsString();
      m.__set_command_from(command_from);
      op.client()->response(link->session, link->machine_id, m);
      reply.resetBuffer();
      return;
    } catch (const TException& e) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%S", e.what());
    } catch (...) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Unknown exception");
    }
    op.disconnect();
  }
  if (reply.available_read() == 0) return;  // nothing to send (a one-way call)
  reply.resetBuffer();
  trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Message Id = %llu: the reply could not be delivered",
                    static_cast<unsigned long long>(id));
  throw TTransportException(TTransportException::UNKNOWN, "the reply could not be delivered to the relay");
}

// --- TServerReverseSocket ---------------------------------------------------

namespace {

std::string host_part(const std::string& addr) { return addr.substr(0, addr.find(':')); }

}  // namespace

TServerReverseSocket::TServerReverseSocket(std::string mgmt_addr, std::string session, std::string machine_id,
                                           std::string computer_name, std::uint32_t mode)
    : mgmt_addr(std::move(mgmt_addr)), computer_name(std::move(computer_name)), link(std::make_shared<reverse_link>()) {
  link->session = std::move(session);
  link->machine_id = std::move(machine_id);
  if (mode > 1) {
    // Each connection keeps its own copy of the address.
    receive_op = std::make_shared<http_reverse_transport_op>(this->mgmt_addr);
    link->response_op = std::make_shared<http_reverse_transport_op>(this->mgmt_addr);
    return;
  }
  const bool tls = mode == 1;
  if (tls && !connection_impl::ssl_factory(connection_impl::program_folder())) {
    usable_ = false;
    unusable_reason = "Pulling mode needs the TLS key pair in the program folder to reach the relay over TLS.";
    trace_log_located(tessel::TRACE_LOG_LEVEL_ALWAYS, L"%S", unusable_reason);
  }
  receive_op = std::make_shared<rpc_reverse_transport_op>(host_part(this->mgmt_addr), tls);
  link->response_op = std::make_shared<rpc_reverse_transport_op>(host_part(this->mgmt_addr), tls);
}

TServerReverseSocket::~TServerReverseSocket() = default;

void TServerReverseSocket::set_connections(std::shared_ptr<op_base<exchange_serviceClient>> receive,
                                           std::shared_ptr<op_base<exchange_serviceClient>> response) {
  receive_op = std::move(receive);
  link->response_op = std::move(response);
  usable_ = true;
}

void TServerReverseSocket::listen() {
  if (!usable_) throw TTransportException(TTransportException::NOT_OPEN, unusable_reason);
}

void TServerReverseSocket::close() {
  running = false;
  // A waiting accept holds accept_mutex only between its test of running
  // and the start of its wait; take it briefly so that the wake-up cannot
  // fall into that gap. An accept inside receive holds it for the whole
  // call: do not wait for that one, it sees running when the call returns.
  for (int i = 0; i < 50; ++i) {
    std::unique_lock lk(accept_mutex, std::try_to_lock);
    if (lk.owns_lock()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  wakeup.notify_all();
}

void TServerReverseSocket::wait_seconds(std::unique_lock<std::mutex>& lk, std::uint64_t seconds) {
  platform::current_clock().wait_for(lk, wakeup, seconds * 1000, [this] { return !running; });
}

void TServerReverseSocket::back_off(std::unique_lock<std::mutex>& lk, int& retries) {
  std::uint64_t delay = 1;
  if (retries > 65) {
    delay = 15;
  } else {
    if (retries > 5) delay = 5;
    ++retries;
  }
  wait_seconds(lk, delay);
}

std::shared_ptr<TTransport> TServerReverseSocket::acceptImpl() {
  int retries = 0;
  int empty_polls = 0;
  auto recovered = [&retries] {
    if (retries == 0) return;
    retries = 0;
    trace_log_located(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Session Recovery.");
  };
  for (;;) {
    if (!running || !usable_) return nullptr;
    std::unique_lock lk(accept_mutex);
    bool opened = false;
    try {
      opened = receive_op->open();
    } catch (const TException& e) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%S", e.what());
    } catch (...) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Unknown exception");
    }
    if (!opened) {
      back_off(lk, retries);
      continue;
    }
    try {
      reverse_message message;
      receive_op->client()->receive(message, link->session, link->machine_id, computer_name);
      recovered();
      trace_log_located(tessel::TRACE_LOG_LEVEL_INFO, L"Message Id = %llu (%llu)",
                        static_cast<unsigned long long>(message.id),
                        static_cast<unsigned long long>(message.data.size()));
      return std::make_shared<TReverseSocketTransport>(link, message);
    } catch (const command_empty&) {
      if (++empty_polls == 3 && link->live_transports.load() == 0) {
        std::lock_guard held(link->response_op->mutex);
        link->response_op->disconnect();
        empty_polls = 0;
      }
      recovered();
      continue;
    } catch (const invalid_session&) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Invalid Session.");
      wait_seconds(lk, 5);
      continue;
    } catch (const invalid_operation&) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Invalid Operation.");
      wait_seconds(lk, 5);
      continue;
    } catch (const TTransportException& e) {
      if (e.getType() == TTransportException::TIMED_OUT) {
        // The late answer would be read as the answer to the next poll:
        // start the next poll on a fresh stream.
        receive_op->close_transport();
        continue;
      }
      receive_op->disconnect();
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%S", e.what());
    } catch (const TException& e) {
      receive_op->disconnect();
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%S", e.what());
    } catch (...) {
      receive_op->disconnect();
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Unknown exception");
    }
    back_off(lk, retries);
  }
}

}  // namespace cloud::quill
