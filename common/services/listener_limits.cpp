#include "common/services/listener_limits.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <thrift/TOutput.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

#include "common/connections/ssl_socket_factory.hpp"
#include "common/services/unproven_connections.hpp"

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

// Whether the first bytes of a connection hold a whole call of the binary
// protocol: its header, then its arguments to their end. Malformed bytes
// end the proof too, and so does a call that announces more than the first
// `room` bytes can hold: the worker reads it within its bounds, or refuses
// it with its reason.
class binary_call_scan {
 public:
  enum class result { more, whole, malformed, beyond };
  binary_call_scan(const std::string& bytes, std::size_t room)
      : p_(reinterpret_cast<const std::uint8_t*>(bytes.data())), n_(bytes.size()), room_(room) {}

  result scan() {
    std::int32_t first;
    if (!i32(first)) return out();
    if (first < 0) {
      if ((static_cast<std::uint32_t>(first) & 0xffff0000u) != 0x80010000u) return result::malformed;
      if (!skip_string() || !skip(4)) return out();
    } else {
      if (!skip(static_cast<std::uint32_t>(first)) || !skip(1) || !skip(4)) return out();
    }
    if (!skip_value(12, 0)) return out();
    return result::whole;
  }

 private:
  static constexpr int deepest = 64;
  result out() const { return malformed_ ? result::malformed : beyond_ ? result::beyond : result::more; }
  bool skip(std::uint64_t k) {
    if (!fits(k)) return false;
    if (n_ - at_ < k) return false;
    at_ += k;
    return true;
  }
  // Whether k more bytes (at least) fit in the room.
  bool fits(std::uint64_t k) {
    if (k <= room_ - std::min(at_, room_)) return true;
    beyond_ = true;
    return false;
  }
  // The fewest bytes an element of the type takes.
  static std::uint64_t least_size(std::uint8_t type) {
    if (const int size = fixed_size(type)) return static_cast<std::uint64_t>(size);
    return type == 12 ? 1 : type == 13 ? 6 : 4;  // a struct's stop, a map's head, a count
  }
  bool byte(std::uint8_t& b) {
    if (at_ >= n_) return false;
    b = p_[at_++];
    return true;
  }
  bool i32(std::int32_t& v) {
    if (n_ - at_ < 4) return false;
    v = static_cast<std::int32_t>((std::uint32_t(p_[at_]) << 24) | (std::uint32_t(p_[at_ + 1]) << 16) |
                                  (std::uint32_t(p_[at_ + 2]) << 8) | std::uint32_t(p_[at_ + 3]));
    at_ += 4;
    return true;
  }
  bool count(std::int32_t& v) {
    if (!i32(v)) return false;
    if (v < 0) return bad();
    return true;
  }
  bool bad() {
    malformed_ = true;
    return false;
  }
  bool skip_string() {
    std::int32_t length;
    return count(length) && skip(static_cast<std::uint32_t>(length));
  }
  static int fixed_size(std::uint8_t type) {
    switch (type) {
      case 2: case 3: return 1;   // bool, byte
      case 6: return 2;           // i16
      case 8: return 4;           // i32
      case 4: case 10: return 8;  // double, i64
      default: return 0;
    }
  }
  bool skip_value(std::uint8_t type, int depth) {
    if (depth > deepest) return bad();
    if (const int size = fixed_size(type)) return skip(size);
    switch (type) {
      case 11:  // string, binary
        return skip_string();
      case 12:  // struct: fields to the stop
        for (;;) {
          std::uint8_t field;
          if (!byte(field)) return false;
          if (field == 0) return true;
          if (!skip(2) || !skip_value(field, depth + 1)) return false;
        }
      case 13: {  // map
        std::uint8_t key, value;
        std::int32_t n;
        if (!byte(key) || !byte(value) || !count(n)) return false;
        if (n > 0 && (!known(key) || !known(value))) return bad();
        if (!fits(static_cast<std::uint64_t>(n) * (least_size(key) + least_size(value)))) return false;
        for (std::int32_t i = 0; i < n; ++i)
          if (!skip_value(key, depth + 1) || !skip_value(value, depth + 1)) return false;
        return true;
      }
      case 14:
      case 15: {  // set, list
        std::uint8_t element;
        std::int32_t n;
        if (!byte(element) || !count(n)) return false;
        if (n > 0 && !known(element)) return bad();
        if (!fits(static_cast<std::uint64_t>(n) * least_size(element))) return false;
        if (const int size = fixed_size(element))
          return skip(static_cast<std::uint64_t>(size) * static_cast<std::uint64_t>(n));
        for (std::int32_t i = 0; i < n; ++i)
          if (!skip_value(element, depth + 1)) return false;
        return true;
      }
      default:
        return bad();
    }
  }
  static bool known(std::uint8_t type) { return fixed_size(type) != 0 || (type >= 11 && type <= 15); }
  const std::uint8_t* p_;
  const std::size_t n_;
  std::size_t at_ = 0;
  const std::size_t room_;
  bool malformed_ = false;
  bool beyond_ = false;
};

// Whether the first bytes of an HTTP connection hold a whole request: its
// head and a body of the length it gives. A head without a length, one
// whose body would not fit in the room, a chunked one, or one that cannot
// be read ends the proof too.
bool http_request_whole(const std::string& bytes, std::size_t room) {
  const auto head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  std::string head = bytes.substr(0, head_end + 2);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::size_t body = head_end + 4;
  // (a chunked body, or one larger than the room: the worker reads it within its bounds)
  if (head.find("\r\ntransfer-encoding:") != std::string::npos) return true;
  const auto length_at = head.find("\r\ncontent-length:");
  if (length_at == std::string::npos) return true;
  std::size_t at = length_at + 17;
  while (at < head.size() && head[at] == ' ') ++at;
  std::uint64_t length = 0;
  bool digits = false;
  for (; at < head.size() && std::isdigit(static_cast<unsigned char>(head[at])); ++at, digits = true) {
    length = length * 10 + static_cast<std::uint64_t>(head[at] - '0');
    if (length > room) return true;
  }
  return !digits || bytes.size() - body >= length;
}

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
  bool whole() const {
    if (bytes_.empty()) return false;
    if (framing_ == plain_framing::http) return http_request_whole(bytes_, first_bytes_kept);
    return binary_call_scan(bytes_, first_bytes_kept).scan() != binary_call_scan::result::more;
  }
  const plain_framing framing_;
  const std::chrono::milliseconds idle_, message_;
  const time_point taken_;
  time_point first_{}, last_;
  std::string bytes_;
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
  SSL* take_session() { return std::exchange(session_, nullptr); }

 private:
  SSL* session_;
  const time_point deadline_;
};

// A connection of a plain port: a message being read has a deadline from
// its first byte to its end, a reply one for being taken whole; the bytes of
// the message being read that have arrived are counted. What arrived while
// the connection proved itself is read first.
class deadline_socket : public transport::TSocket, public message_boundary, public wire_meter {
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
    return n;
  }
  bool peek() override { return first_at_ < first_.size() || TSocket::peek(); }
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
  std::string first_;
  std::size_t first_at_ = 0;
  bool reading_ = false;
  std::int64_t arrived_ = 0;
  std::shared_ptr<void> message_;
};

// A listener whose new connections prove themselves on its own thread
// (unproven_connections) before they are handed on. Accepts that fail for a
// reason of the moment count as a time-out of the accept, which the
// library's serve loop answers by accepting again; so does a proven
// connection past its address's (or its /24's) share, which is closed at
// once.
template <class Base>
class resilient_listener : public Base {
 public:
  template <class... Args>
  explicit resilient_listener(const listener_limits& limits, int port, Args&&... args)
      : Base(std::forward<Args>(args)...),
        shares_(std::make_shared<address_shares>(share_of(limits), std::max<std::int64_t>(limits.max_connections / 2, 1))),
        held_(port, static_cast<std::size_t>(std::max<std::int64_t>(limits.max_unproven, 1)),
              [this](int fd) { return prove(fd); },
              [this](const std::string& address) { return admitted(address); }) {}

  // Only these peer addresses are served (empty: every one).
  void serve_only(std::vector<std::string> peers) { peers_ = std::move(peers); }

  void interrupt() override {
    held_.interrupt();
    Base::interrupt();
  }
  void close() override {
    held_.clear();
    Base::close();
  }

 protected:
  virtual std::unique_ptr<connection_proof> prove(int fd) = 0;
  // The transport of a connection that proved itself; it owns the
  // descriptor from here on (closed when it cannot be made: then it throws).
  virtual std::shared_ptr<transport::TSocket> connection(unproven_connections::proven& p,
                                                         std::shared_ptr<THRIFT_SOCKET> interrupt) = 0;

  std::shared_ptr<transport::TTransport> acceptImpl() override {
    unproven_connections::proven got;
    try {
      got = held_.next(this->getSocketFD());
    } catch (const transport::TTransportException& e) {
      if (e.getType() != transport::TTransportException::UNKNOWN) throw;
      if (log_now()) trace_log(1, L"Cannot take a connection on port %d: %S", this->getPort(), e.what());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      throw transport::TTransportException(transport::TTransportException::TIMED_OUT, e.what());
    }
    std::string why;
    std::shared_ptr<void> ticket = shares_->take(got.address, why);
    if (!ticket) {
      if (log_now()) trace_log(1, L"Port %d: %S; one more is closed.", this->getPort(), why.c_str());
      got.shown.reset();
      ::close(got.fd);
      throw transport::TTransportException(transport::TTransportException::TIMED_OUT, "past the address's share");
    }
    std::shared_ptr<transport::TSocket> client;
    try {
      client = connection(got, this->interruptableChildren_ ? this->pChildInterruptSockReader_ : nullptr);
    } catch (const std::exception& e) {
      trace_log(3, L"Port %d: the connection of %S is refused: %S", this->getPort(), got.address.c_str(), e.what());
      throw transport::TTransportException(transport::TTransportException::TIMED_OUT, e.what());
    }
    client->setKeepAlive(true);
    client->setCachedAddress(reinterpret_cast<sockaddr*>(&got.peer), got.peer_size);
    // The share is given back when the last holder lets the connection go.
    return std::shared_ptr<transport::TTransport>(client.get(),
                                                  [client, ticket](transport::TTransport*) mutable {
                                                    client.reset();
                                                    ticket.reset();
                                                  });
  }

 private:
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
  std::shared_ptr<address_shares> shares_;
  std::vector<std::string> peers_;
  std::chrono::steady_clock::time_point last_logged_{};
  unproven_connections held_;
};

class plain_listener : public resilient_listener<transport::TServerSocket> {
 public:
  template <class... Args>
  explicit plain_listener(const listener_limits& limits, plain_framing framing, int port, Args&&... args)
      : resilient_listener(limits, port, std::forward<Args>(args)...),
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

class tls_listener : public resilient_listener<transport::TSSLServerSocket> {
 public:
  template <class... Args>
  explicit tls_listener(const listener_limits& limits, listener_handshakes& handshakes, int port, Args&&... args)
      : resilient_listener(limits, port, std::forward<Args>(args)...), handshakes_(handshakes) {}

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
