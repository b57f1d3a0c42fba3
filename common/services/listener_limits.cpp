#include "common/services/listener_limits.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <thrift/TOutput.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

#include "common/connections/ssl_socket_factory.hpp"
#include "common/services/first_call_scan.hpp"
#include "common/services/serving_connections.hpp"
#include "common/services/unproven_connections.hpp"

#include "common/handlers/common_service_handler.hpp"
#include "common/services/connection_watch.hpp"
#include "common/services/worker_pool.hpp"
#include "idl/bounded_protocol.hpp"
#include "idl/connection_activity.hpp"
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

listener_session_limits session_limits(const listener_limits& limits) {
  return {limits.handshake_timeout_ms, limits.idle_timeout_ms, limits.message_timeout_ms};
}

namespace {

using clock_type = std::chrono::steady_clock;

// The connections each peer address, and each IPv4 /24, holds on one
// listener.
class address_shares : public std::enable_shared_from_this<address_shares> {
 public:
  address_shares(std::int64_t most, std::int64_t network_most)
      : most_(std::max<std::int64_t>(most, 1)), network_most_(std::max<std::int64_t>(network_most, most_)) {}
  // A ticket while the address and its /24 hold fewer than their shares,
  // else empty; what is full is said in why.
  std::shared_ptr<void> take(const std::string& address, std::string& why) {
    const std::string network = peer_network(address);
    std::lock_guard lk(m_);
    std::int64_t& n = held_[address];
    std::int64_t& in_network = held_[network];
    const bool own = network == address;
    if (n >= most_ || (!own && in_network >= network_most_)) {
      why = n >= most_ ? address + " holds its share of the connections (" + std::to_string(most_) + ")"
                       : network + " holds its share of the connections (" + std::to_string(network_most_) + ")";
      if (n == 0) held_.erase(address);
      if (in_network == 0) held_.erase(network);
      return {};
    }
    ++n;
    if (!own) ++in_network;
    return std::shared_ptr<void>(this, [self = shared_from_this(), address, network](void*) {
      self->give(address);
      if (network != address) self->give(network);
    });
  }

 private:
  void give(const std::string& key) {
    std::lock_guard lk(m_);
    auto it = held_.find(key);
    if (it != held_.end() && --it->second <= 0) held_.erase(it);
  }
  const std::int64_t most_;
  const std::int64_t network_most_;
  std::mutex m_;
  std::map<std::string, std::int64_t> held_;
};

// The bytes a plain connection may send before it is handed on unproven:
// a first call larger than this has cost its peer as much.
constexpr std::size_t first_bytes_kept = 64 * 1024;

enum class plain_framing { binary, http };

// A plain connection proves itself with its first whole call (or its first
// 64 KiB). It may stay silent for the idle time-out, and once it has begun
// its call may take the message time-out, waiting at most the idle
// time-out between bytes.
class first_call_proof : public connection_proof {
 public:
  first_call_proof(plain_framing framing, int idle_ms, int message_ms)
      : framing_(framing), idle_(idle_ms), message_(message_ms), taken_(clock_type::now()), last_(taken_) {}

  step advance(int fd) override {
    char buffer[16 * 1024];
    for (;;) {
      if (bytes_.size() >= first_bytes_kept) return step::done;
      const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, first_bytes_kept - bytes_.size()), 0);
      if (n > 0) {
        last_ = clock_type::now();
        if (bytes_.empty()) first_ = last_;
        bytes_.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // Closed (or failed): only a whole call is still worth its answer.
      return !bytes_.empty() && whole() ? step::done : step::failed;
    }
    return whole() ? step::done : step::read;
  }

  time_point deadline() const override {
    if (bytes_.empty()) return taken_ + idle_;
    return std::min(first_ + message_, last_ + idle_);
  }

  std::string take_bytes() { return std::move(bytes_); }

 private:
  // A call that announces more than the first bytes can hold proves
  // nothing by that: it proves itself once they have come. (The scans go
  // on where they stopped as bytes come.)
  bool whole() {
    if (bytes_.empty()) return false;
    if (framing_ == plain_framing::http) return http_.whole(bytes_);
    const auto scanned = binary_.scan(bytes_);
    return scanned == call_scan::whole || scanned == call_scan::malformed;
  }
  const plain_framing framing_;
  const std::chrono::milliseconds idle_, message_;
  const time_point taken_;
  time_point first_{}, last_;
  std::string bytes_;
  binary_call_scanner binary_{first_bytes_kept};
  http_request_scanner http_;
};

// A TLS connection proves itself with a finished handshake, its peer's
// certificate verified, within the handshake time-out.
class handshake_proof : public connection_proof {
 public:
  handshake_proof(listener_handshakes& handshakes, int fd)
      : session_(handshakes.new_session(fd)),
        deadline_(clock_type::now() + std::chrono::milliseconds(handshakes.handshake_ms())) {}
  ~handshake_proof() override {
    if (session_) SSL_free(session_);
  }
  step advance(int) override {
    ERR_clear_error();
    const int rc = SSL_accept(session_);
    if (rc == 1) return step::done;
    const int error = SSL_get_error(session_, rc);
    if (error == SSL_ERROR_WANT_READ) return step::read;
    if (error == SSL_ERROR_WANT_WRITE) return step::write;
    // As the library notes a handshake that failed on a thread of its own.
    char reason[256] = "the peer closed the connection";
    if (const unsigned long e = ERR_get_error()) ERR_error_string_n(e, reason, sizeof reason);
    ERR_clear_error();
    apache::thrift::GlobalOutput.printf("SSL_accept: %s", reason);
    return step::failed;
  }
  time_point deadline() const override { return deadline_; }
  bool costly() const override { return true; }
  SSL* take_session() { return std::exchange(session_, nullptr); }

 private:
  SSL* session_;
  const time_point deadline_;
};

// A connection of a plain port: a message being read has a deadline from
// its first byte to its end, a reply one for being taken whole; the bytes of
// the message being read that have arrived are counted. What arrived while
// the connection proved itself is read first.
class deadline_socket : public transport::TSocket, public message_boundary, public wire_meter, public activity_source {
 public:
  deadline_socket(THRIFT_SOCKET fd, std::shared_ptr<THRIFT_SOCKET> interrupt, int message_ms, std::string first)
      : TSocket(fd, std::move(interrupt)), message_ms_(message_ms), first_(std::move(first)) {}
  uint32_t read(uint8_t* buf, uint32_t len) override {
    uint32_t n;
    if (first_at_ < first_.size()) {
      n = static_cast<uint32_t>(std::min<std::size_t>(len, first_.size() - first_at_));
      std::memcpy(buf, first_.data() + first_at_, n);
      first_at_ += n;
      if (first_at_ == first_.size()) {
        std::string().swap(first_);
        first_at_ = 0;
      }
    } else {
      n = TSocket::read(buf, len);
    }
    if (n > 0 && !reading_) {
      reading_ = true;
      arrived_ = 0;
      message_ = connection_watch::arm(socket_, std::chrono::milliseconds(message_ms_));
    }
    arrived_ += n;
    if (n > 0) activity_->arrived(n);
    return n;
  }
  bool peek() override { return first_at_ < first_.size() || TSocket::peek(); }
  std::int64_t message_bytes_arrived() const override { return arrived_; }
  void write(const uint8_t* buf, uint32_t len) override {
    auto sending = connection_watch::arm(socket_, std::chrono::milliseconds(message_ms_));
    TSocket::write(buf, len);
    activity_->idle();
  }
  void message_read() override {
    reading_ = false;
    arrived_ = 0;
    message_.reset();
    activity_->answering();
  }
  std::shared_ptr<const connection_activity> activity() const override { return activity_; }

 private:
  const int message_ms_;
  std::string first_;
  std::size_t first_at_ = 0;
  bool reading_ = false;
  std::int64_t arrived_ = 0;
  std::shared_ptr<void> message_;
  const std::shared_ptr<connection_activity> activity_ = std::make_shared<connection_activity>();
};

// A listener whose new connections prove themselves on its own thread
// (unproven_connections) before they are handed on, at most max_connections
// of them served at once (serving_connections); one past the bound that no
// connection gives way to waits here, without a thread, for one to end.
// Accepts that fail for a reason of the moment count as a time-out of the
// accept, which the library's serve loop answers by accepting again; so
// does a proven connection past its address's (or its /24's) share, which
// is closed at once.
template <class Base>
class resilient_listener : public Base {
 public:
  template <class... Args>
  explicit resilient_listener(const listener_limits& limits, int port, std::size_t proof_threads, Args&&... args)
      : Base(std::forward<Args>(args)...),
        shares_(std::make_shared<address_shares>(share_of(limits), std::max<std::int64_t>(limits.max_connections / 2, 1))),
        waiting_shares_(
            std::make_shared<address_shares>(share_of(limits), std::max<std::int64_t>(limits.max_connections / 2, 1))),
        most_waiting_(static_cast<std::size_t>(std::max<std::int64_t>(limits.max_unproven, 1))),
        held_(port, most_waiting_, [this](int fd) { return prove(fd); },
              [this](const std::string& address) { return admitted(address); }, proof_threads),
        serving_(std::make_shared<serving_connections>(limits.max_connections, [this] { held_.poke(); })) {}
  ~resilient_listener() override { serving_->detach(); }

  // Only these peer addresses are served (empty: every one).
  void serve_only(std::vector<std::string> peers) { peers_ = std::move(peers); }

  void interrupt() override {
    held_.interrupt();
    Base::interrupt();
  }
  void close() override {
    held_.clear();
    for (auto& w : waiting_) close_proven(w.got);
    waiting_.clear();
    Base::close();
  }

 protected:
  virtual std::unique_ptr<connection_proof> prove(int fd) = 0;
  // The transport of a connection that proved itself; it owns the
  // descriptor from here on (closed when it cannot be made: then it throws).
  virtual std::shared_ptr<transport::TSocket> connection(unproven_connections::proven& p,
                                                         std::shared_ptr<THRIFT_SOCKET> interrupt) = 0;

  std::shared_ptr<transport::TTransport> acceptImpl() override {
    for (;;) {
      // The oldest that waits, and whose address has a share left, goes
      // first, as soon as there is room or a connection gives way to it
      // (looked at again every quarter second); one of a network that no
      // connection gives way to lets those of other networks behind it go.
      std::set<std::string> refused;
      for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        std::string why;
        if (!it->ticket) it->ticket = shares_->take(it->got.address, why);
        if (!it->ticket) continue;
        const std::string network = peer_network(it->got.address);
        if (!serving_->room() && (refused.count(network) || !serving_->give_way(network))) {
          refused.insert(network);
          continue;
        }
        waiting w = std::move(*it);
        waiting_.erase(it);
        note_given_way();
        return serve(w.got, std::move(w.ticket));
      }
      unproven_connections::proven got;
      try {
        got = held_.next(this->getSocketFD(), waiting_.empty()
                                                  ? std::chrono::steady_clock::time_point{}
                                                  : std::chrono::steady_clock::now() + std::chrono::milliseconds(250));
      } catch (const transport::TTransportException& e) {
        if (e.getType() != transport::TTransportException::UNKNOWN) throw;
        if (log_now()) trace_log(1, L"Cannot take a connection on port %d: %S", this->getPort(), e.what());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        throw transport::TTransportException(transport::TTransportException::TIMED_OUT, e.what());
      }
      if (got.fd < 0) continue;  // (a connection ended: room for one that waits)
      std::string why;
      std::shared_ptr<void> ticket = shares_->take(got.address, why);
      const bool room = waiting_.empty() && serving_->room();
      if (!ticket && room) {
        if (log_now()) trace_log(1, L"Port %d: %S; one more is closed.", this->getPort(), why.c_str());
        close_proven(got);
        continue;
      }
      if (room) return serve(got, std::move(ticket));
      if (ticket && waiting_.empty() && serving_->give_way(peer_network(got.address))) {
        note_given_way();
        return serve(got, std::move(ticket));
      }
      // It waits, within its address's share of those that wait (its share
      // of those served is taken when it is served, if it has none yet).
      std::shared_ptr<void> place = waiting_shares_->take(got.address, why);
      if (!place || waiting_.size() >= most_waiting_) {
        if (log_now())
          trace_log(1, L"Port %d serves its bound of connections and %zu more wait; one more is closed.",
                    this->getPort(), waiting_.size());
        close_proven(got);
        continue;
      }
      waiting_.push_back({std::move(got), std::move(ticket), std::move(place)});
    }
  }

 private:
  struct waiting {
    unproven_connections::proven got;
    std::shared_ptr<void> ticket;  // its share of those served, once it has one
    std::shared_ptr<void> place;   // its share of those that wait
  };
  static void close_proven(unproven_connections::proven& got) {
    got.shown.reset();
    ::close(got.fd);
    got.fd = -1;
  }
  std::shared_ptr<transport::TTransport> serve(unproven_connections::proven& got, std::shared_ptr<void> ticket) {
    const int fd = got.fd;
    std::shared_ptr<transport::TSocket> client;
    try {
      client = connection(got, this->interruptableChildren_ ? this->pChildInterruptSockReader_ : nullptr);
    } catch (const std::exception& e) {
      trace_log(3, L"Port %d: the connection of %S is refused: %S", this->getPort(), got.address.c_str(), e.what());
      throw transport::TTransportException(transport::TTransportException::TIMED_OUT, e.what());
    }
    client->setKeepAlive(true);
    client->setCachedAddress(reinterpret_cast<sockaddr*>(&got.peer), got.peer_size);
    auto* source = dynamic_cast<activity_source*>(client.get());
    std::shared_ptr<void> served =
        serving_->enter(fd, peer_network(got.address), source ? source->activity() : nullptr);
    // The share and the place among those served are given back when the
    // last holder lets the connection go.
    return std::shared_ptr<transport::TTransport>(client.get(),
                                                  [client, ticket, served](transport::TTransport*) mutable {
                                                    served.reset();
                                                    ticket.reset();
                                                    client.reset();
                                                  });
  }
  void note_given_way() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_given_way_noted_ <= std::chrono::seconds(10)) return;
    const long long given = serving_->take_given_way();
    if (given == 0) return;
    last_given_way_noted_ = now;
    trace_log(1, L"Port %d serves its bound of connections: %lld that waited on their peers gave way to peers of "
                 L"other networks.",
              this->getPort(), given);
  }
  static std::int64_t share_of(const listener_limits& limits) {
    return limits.max_per_address > 0 ? limits.max_per_address
                                      : std::max<std::int64_t>(limits.max_connections / 4, 1);
  }
  bool admitted(const std::string& address) {
    if (peers_.empty() || std::find(peers_.begin(), peers_.end(), address) != peers_.end()) return true;
    if (log_now()) trace_log(1, L"Port %d: %S is not a peer it serves.", this->getPort(), address.c_str());
    return false;
  }
  bool log_now() {
    auto now = std::chrono::steady_clock::now();
    if (now - last_logged_ <= std::chrono::seconds(10)) return false;
    last_logged_ = now;
    return true;
  }
  std::shared_ptr<address_shares> shares_, waiting_shares_;
  std::vector<std::string> peers_;
  std::chrono::steady_clock::time_point last_logged_{}, last_given_way_noted_{};
  const std::size_t most_waiting_;
  unproven_connections held_;
  std::shared_ptr<serving_connections> serving_;
  std::deque<waiting> waiting_;
};

class plain_listener : public resilient_listener<transport::TServerSocket> {
 public:
  template <class... Args>
  explicit plain_listener(const listener_limits& limits, plain_framing framing, int port, Args&&... args)
      : resilient_listener(limits, port, 0, std::forward<Args>(args)...),
        framing_(framing),
        idle_ms_(limits.idle_timeout_ms),
        message_ms_(limits.message_timeout_ms) {}

 protected:
  std::unique_ptr<connection_proof> prove(int) override {
    return std::make_unique<first_call_proof>(framing_, idle_ms_, message_ms_);
  }
  std::shared_ptr<transport::TSocket> connection(unproven_connections::proven& p,
                                                 std::shared_ptr<THRIFT_SOCKET> interrupt) override {
    auto& shown = static_cast<first_call_proof&>(*p.shown);
    // The workers read and write with the socket's own time-outs.
    const int flags = ::fcntl(p.fd, F_GETFL, 0);
    if (flags >= 0) ::fcntl(p.fd, F_SETFL, flags & ~O_NONBLOCK);
    auto socket = std::make_shared<deadline_socket>(p.fd, std::move(interrupt), message_ms_, shown.take_bytes());
    socket->setRecvTimeout(idle_ms_);
    return socket;
  }

 private:
  const plain_framing framing_;
  const int idle_ms_;
  const int message_ms_;
};

// The threads of one TLS listener that make its handshakes' costly steps:
// a few, beside the processors the workers need.
std::size_t handshake_threads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 4, 2, 4);
}

class tls_listener : public resilient_listener<transport::TSSLServerSocket> {
 public:
  template <class... Args>
  explicit tls_listener(const listener_limits& limits, listener_handshakes& handshakes, int port, Args&&... args)
      : resilient_listener(limits, port, handshake_threads(), std::forward<Args>(args)...), handshakes_(handshakes) {}

 protected:
  std::unique_ptr<connection_proof> prove(int fd) override { return std::make_unique<handshake_proof>(handshakes_, fd); }
  std::shared_ptr<transport::TSocket> connection(unproven_connections::proven& p,
                                                 std::shared_ptr<THRIFT_SOCKET> interrupt) override {
    auto& shown = static_cast<handshake_proof&>(*p.shown);
    return handshakes_.adopt(p.fd, shown.take_session(), std::move(interrupt));
  }

 private:
  // (the factory, which the listener's base holds, outlives it)
  listener_handshakes& handshakes_;
};

}  // namespace

std::shared_ptr<transport::TServerSocket> plain_listener_socket(const std::string& address, int port,
                                                                const listener_limits& limits, bool http) {
  const auto framing = http ? plain_framing::http : plain_framing::binary;
  std::shared_ptr<plain_listener> socket =
      address.empty() ? std::make_shared<plain_listener>(limits, framing, port, port)
                      : std::make_shared<plain_listener>(limits, framing, port, address, port);
  socket->serve_only(limits.plain_peers);
  return socket;
}

std::shared_ptr<transport::TServerSocket> tls_listener_socket(const std::string& address, int port,
                                                              std::shared_ptr<transport::TSSLSocketFactory> factory,
                                                              const listener_limits& limits) {
  auto* handshakes = dynamic_cast<listener_handshakes*>(factory.get());
  if (!handshakes)
    throw transport::TTransportException(transport::TTransportException::UNKNOWN,
                                         "a TLS listener needs the listeners' socket factory");
  std::shared_ptr<transport::TServerSocket> socket =
      address.empty() ? std::make_shared<tls_listener>(limits, *handshakes, port, port, std::move(factory))
                      : std::make_shared<tls_listener>(limits, *handshakes, port, address, port, std::move(factory));
  return socket;
}

std::shared_ptr<apache::thrift::server::TThreadPoolServer> pooled_listener(
    std::shared_ptr<apache::thrift::TProcessor> processor, std::shared_ptr<transport::TServerTransport> socket,
    std::shared_ptr<transport::TTransportFactory> transports,
    std::shared_ptr<apache::thrift::protocol::TProtocolFactory> protocols, std::shared_ptr<worker_pool> pool) {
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
  // (the listener's socket serves at most MaxConnections at once: more
  // wait there without a thread, where the library's own bound would stop
  // taking connections at all)
  return server;
}

}  // namespace cloud::quill
