#include "common/services/listener_limits.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

#include "common/handlers/common_service_handler.hpp"
#include "common/services/connection_watch.hpp"
#include "common/services/worker_pool.hpp"
#include "idl/bounded_protocol.hpp"
#include "idl/message_boundary.hpp"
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
  auto seconds = [](std::int64_t n) { return static_cast<int>(std::min<std::int64_t>(n, 86'400) * 1000); };
  if (auto n = value(L"MaxConnections")) limits.max_connections = n;
  if (auto n = value(L"MaxConnectionsPerAddress")) limits.max_per_address = n;
  if (auto n = value(L"IdleTimeout")) limits.idle_timeout_ms = seconds(n);
  if (auto n = value(L"MessageTimeout")) limits.message_timeout_ms = seconds(n);
  if (auto n = value(L"HandshakeTimeout")) limits.handshake_timeout_ms = seconds(n);
  if (auto n = value(L"ReadMemoryLimit")) limits.read_memory_ceiling = limits.plain_read_memory_ceiling = n << 20;
  auto text = [&](const wchar_t* name) -> std::string {
    auto& v = key[name];
    return v.exists() && v.is_string() ? tessel::to_utf8(v) : std::string();
  };
  limits.listen_address = text(L"ListenAddress");
  limits.plain_listen_address = text(L"PlainListenAddress");
  const std::string peers = text(L"PlainPeerAddresses");
  for (std::size_t at = 0; at < peers.size();) {
    const std::size_t end = std::min(peers.find_first_of(" ,;\t", at), peers.size());
    if (end > at) limits.plain_peers.push_back(peers.substr(at, end - at));
    at = end + 1;
  }
  limits.plain_disabled = value(L"DisablePlainListeners") != 0;
  return limits;
}

namespace {

// A peer's address as text; an IPv4 peer of a listener on both families
// reads as its IPv4 address.
std::string peer_address(transport::TSocket& socket) {
  std::string address = socket.getPeerAddress();
  const std::string mapped = "::ffff:";
  if (address.rfind(mapped, 0) == 0 && address.find('.') != std::string::npos) address.erase(0, mapped.size());
  return address;
}

// The connections each peer address holds on one listener.
class address_shares : public std::enable_shared_from_this<address_shares> {
 public:
  explicit address_shares(std::int64_t most) : most_(std::max<std::int64_t>(most, 1)) {}
  // A ticket while the address holds fewer than its share, else empty.
  std::shared_ptr<void> take(const std::string& address) {
    std::lock_guard lk(m_);
    std::int64_t& n = held_[address];
    if (n >= most_) return {};
    ++n;
    return std::shared_ptr<void>(this, [self = shared_from_this(), address](void*) { self->give(address); });
  }
  std::int64_t most() const { return most_; }

 private:
  void give(const std::string& address) {
    std::lock_guard lk(m_);
    auto it = held_.find(address);
    if (it != held_.end() && --it->second <= 0) held_.erase(it);
  }
  const std::int64_t most_;
  std::mutex m_;
  std::map<std::string, std::int64_t> held_;
};

// Accepts that fail for a reason of the moment (no descriptor, no memory, a
// peer gone before its connection was taken) count as a time-out of the
// accept, which the library's serve loop answers by accepting again. A
// connection past its address's share is closed at once the same way.
template <class Base>
class resilient_listener : public Base {
 public:
  template <class... Args>
  explicit resilient_listener(const listener_limits& limits, Args&&... args)
      : Base(std::forward<Args>(args)...),
        shares_(std::make_shared<address_shares>(limits.max_per_address > 0
                                                     ? limits.max_per_address
                                                     : std::max<std::int64_t>(limits.max_connections / 4, 1))) {}

  // Only these peer addresses are served (empty: every one).
  void serve_only(std::vector<std::string> peers) { peers_ = std::move(peers); }

 protected:
  std::shared_ptr<transport::TTransport> acceptImpl() override {
    std::shared_ptr<transport::TTransport> client;
    try {
      client = Base::acceptImpl();
    } catch (const transport::TTransportException& e) {
      if (e.getType() != transport::TTransportException::UNKNOWN) throw;
      if (log_now()) trace_log(1, L"Cannot take a connection on port %d: %S", this->getPort(), e.what());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      throw transport::TTransportException(transport::TTransportException::TIMED_OUT, e.what());
    }
    auto* socket = dynamic_cast<transport::TSocket*>(client.get());
    const std::string address = socket ? peer_address(*socket) : std::string();
    if (!peers_.empty() && std::find(peers_.begin(), peers_.end(), address) == peers_.end()) {
      if (log_now()) trace_log(1, L"Port %d: %S is not a peer it serves.", this->getPort(), address.c_str());
      client->close();
      throw transport::TTransportException(transport::TTransportException::TIMED_OUT, "not a peer served here");
    }
    std::shared_ptr<void> ticket = shares_->take(address);
    if (!ticket) {
      if (log_now())
        trace_log(1, L"Port %d: %S holds its share of the connections (%lld); one more is closed.", this->getPort(),
                  address.c_str(), static_cast<long long>(shares_->most()));
      client->close();
      throw transport::TTransportException(transport::TTransportException::TIMED_OUT, "past the address's share");
    }
    // The share is given back when the last holder lets the connection go.
    return std::shared_ptr<transport::TTransport>(client.get(),
                                                  [client, ticket](transport::TTransport*) mutable {
                                                    client.reset();
                                                    ticket.reset();
                                                  });
  }

 private:
  bool log_now() {
    auto now = std::chrono::steady_clock::now();
    if (now - last_logged_ <= std::chrono::seconds(10)) return false;
    last_logged_ = now;
    return true;
  }
  std::shared_ptr<address_shares> shares_;
  std::vector<std::string> peers_;
  std::chrono::steady_clock::time_point last_logged_{};
};

// A connection of a plain port: a message being read has a deadline from
// its first byte to its end, a reply one for being taken whole; the bytes of
// the message being read that have arrived are counted.
class deadline_socket : public transport::TSocket, public message_boundary, public wire_meter {
 public:
  deadline_socket(THRIFT_SOCKET fd, std::shared_ptr<THRIFT_SOCKET> interrupt, int message_ms)
      : TSocket(fd, std::move(interrupt)), message_ms_(message_ms) {}
  uint32_t read(uint8_t* buf, uint32_t len) override {
    const uint32_t n = TSocket::read(buf, len);
    if (n > 0 && !reading_) {
      reading_ = true;
      arrived_ = 0;
      message_ = connection_watch::arm(socket_, std::chrono::milliseconds(message_ms_));
    }
    arrived_ += n;
    return n;
  }
  std::int64_t message_bytes_arrived() const override { return arrived_; }
  void write(const uint8_t* buf, uint32_t len) override {
    auto sending = connection_watch::arm(socket_, std::chrono::milliseconds(message_ms_));
    TSocket::write(buf, len);
  }
  void message_read() override {
    reading_ = false;
    arrived_ = 0;
    message_.reset();
  }

 private:
  const int message_ms_;
  bool reading_ = false;
  std::int64_t arrived_ = 0;
  std::shared_ptr<void> message_;
};

class plain_listener : public resilient_listener<transport::TServerSocket> {
 public:
  template <class... Args>
  explicit plain_listener(const listener_limits& limits, Args&&... args)
      : resilient_listener(limits, std::forward<Args>(args)...), message_ms_(limits.message_timeout_ms) {}

 protected:
  std::shared_ptr<transport::TSocket> createSocket(THRIFT_SOCKET client) override {
    return std::make_shared<deadline_socket>(client, interruptableChildren_ ? pChildInterruptSockReader_ : nullptr,
                                             message_ms_);
  }

 private:
  const int message_ms_;
};

}  // namespace

std::shared_ptr<transport::TServerSocket> plain_listener_socket(const std::string& address, int port,
                                                                const listener_limits& limits) {
  std::shared_ptr<plain_listener> socket =
      address.empty() ? std::make_shared<plain_listener>(limits, port)
                      : std::make_shared<plain_listener>(limits, address, port);
  socket->serve_only(limits.plain_peers);
  socket->setKeepAlive(true);
  socket->setRecvTimeout(limits.idle_timeout_ms);
  return socket;
}

std::shared_ptr<transport::TServerSocket> tls_listener_socket(const std::string& address, int port,
                                                              std::shared_ptr<transport::TSSLSocketFactory> factory,
                                                              const listener_limits& limits) {
  using tls_listener = resilient_listener<transport::TSSLServerSocket>;
  std::shared_ptr<transport::TServerSocket> socket =
      address.empty() ? std::make_shared<tls_listener>(limits, port, std::move(factory))
                      : std::make_shared<tls_listener>(limits, address, port, std::move(factory));
  socket->setKeepAlive(true);
  return socket;
}

std::shared_ptr<apache::thrift::server::TThreadPoolServer> pooled_listener(
    std::shared_ptr<apache::thrift::TProcessor> processor, std::shared_ptr<transport::TServerTransport> socket,
    std::shared_ptr<transport::TTransportFactory> transports,
    std::shared_ptr<apache::thrift::protocol::TProtocolFactory> protocols, std::shared_ptr<worker_pool> pool,
    const listener_limits& limits) {
  // A refused call is logged with its reason (once a second at most: a crowd
  // of refused peers does not fill the log).
  auto refused = [last = std::make_shared<std::atomic<std::int64_t>>(0),
                  quiet = std::make_shared<std::atomic<std::int64_t>>(0)](const std::string& call,
                                                                           const std::string& why) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    std::int64_t then = last->load();
    if (now - then < 1000 || !last->compare_exchange_strong(then, now)) {
      ++*quiet;
      return;
    }
    trace_log(1, L"The call %S was refused while it was read (%S); its connection is closed (%lld more since).",
              call.c_str(), why.c_str(), static_cast<long long>(quiet->exchange(0)));
  };
  auto server = std::make_shared<pooled_server>(
      std::make_shared<answering_processor>(std::move(processor), std::move(refused)), std::move(socket),
      std::move(transports), std::move(protocols), std::move(pool));
  server->setConcurrentClientLimit(std::max<std::int64_t>(limits.max_connections, 1));
  return server;
}

}  // namespace cloud::quill
