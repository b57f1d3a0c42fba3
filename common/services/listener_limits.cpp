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

#ifdef __GLIBC__
#include <malloc.h>
#endif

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
  // A size past the reader's own bounds is refused by the worker at once:
  // it ends the proof as malformed bytes do.
  bool skip_string() {
    std::int32_t length;
    if (!count(length)) return false;
    if (length > max_string_size) return bad();
    return skip(static_cast<std::uint32_t>(length));
  }
  bool elements(std::int32_t n) { return n <= max_message_elements || bad(); }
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
        if (!byte(key) || !byte(value) || !count(n) || !elements(n)) return false;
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
        if (!byte(element) || !count(n) || !elements(n)) return false;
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

// Whether the chunks of a body from `at` on end within the bytes: the last
// chunk (of size 0) and the trailers' end have come. A chunk head that
// cannot be read, or a chunk larger than a request may be, ends the proof
// too (the worker refuses the request).
bool chunks_whole(const std::string& bytes, std::size_t at) {
  for (;;) {
    const auto line_end = bytes.find("\r\n", at);
    if (line_end == std::string::npos) return false;
    std::uint64_t size = 0;
    std::size_t digits = 0;
    for (; at < line_end && std::isxdigit(static_cast<unsigned char>(bytes[at])); ++at, ++digits) {
      const int c = std::tolower(static_cast<unsigned char>(bytes[at]));
      size = size * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
      if (size > static_cast<std::uint64_t>(max_message_memory)) return true;  // (refused by the worker)
    }
    if (size > bytes.size()) return false;  // (more than has come: not whole)
    if (digits == 0) return true;
    if (size == 0) return bytes.find("\r\n\r\n", line_end) != std::string::npos;
    at = line_end + 2 + size;
    if (bytes.size() < at + 2) return false;
    at += 2;
  }
}

// Whether the first bytes of an HTTP connection hold a whole request: its
// head and a body of the length it gives, or chunks to the last. A head
// without a length or chunks (nothing follows it), one that cannot be read,
// or a body larger than a request may be ends the proof too (the worker
// refuses it with its status); a body that announces more than has come,
// within that, does not.
bool http_request_whole(const std::string& bytes) {
  const auto head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  std::string head = bytes.substr(0, head_end + 2);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::size_t body = head_end + 4;
  if (head.find("\r\ntransfer-encoding:") != std::string::npos) return chunks_whole(bytes, body);
  const auto length_at = head.find("\r\ncontent-length:");
  if (length_at == std::string::npos) return true;
  std::size_t at = length_at + 17;
  while (at < head.size() && head[at] == ' ') ++at;
  std::uint64_t length = 0;
  bool digits = false;
  for (; at < head.size() && std::isdigit(static_cast<unsigned char>(head[at])); ++at, digits = true) {
    length = length * 10 + static_cast<std::uint64_t>(head[at] - '0');
    if (length > static_cast<std::uint64_t>(max_message_memory)) return true;  // (refused by the worker)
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
  // A call that announces more than the first bytes can hold proves
  // nothing by that: it proves itself once they have come.
  bool whole() const {
    if (bytes_.empty()) return false;
    if (framing_ == plain_framing::http) return http_request_whole(bytes_);
    const auto scanned = binary_call_scan(bytes_, first_bytes_kept).scan();
    return scanned == binary_call_scan::result::whole || scanned == binary_call_scan::result::malformed;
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

// The connections a listener serves, at most its bound at once. Past it a
// connection that has proved itself takes the place of one that waits on
// its peer (connection_activity): the oldest such of the /24 that holds the
// most, when that is not the newcomer's own (nor one that holds no more than
// it); the connection given up is cut, and the newcomer served at once.
// Else the newcomer waits, without a thread, until a connection ends.
class serving_connections : public std::enable_shared_from_this<serving_connections> {
 public:
  serving_connections(std::int64_t most, std::function<void()> room)
      : most_(std::max<std::int64_t>(most, 1)), room_(std::move(room)) {}

  // Whether one more may be served (those cut and not yet ended do not count).
  bool room() {
    std::lock_guard lk(m_);
    return static_cast<std::int64_t>(live_.size()) - cutting_ < most_;
  }

  // Cuts a connection for a newcomer of the network; false when none gives way.
  bool give_way(const std::string& network) {
    std::lock_guard lk(m_);
    auto busiest = per_network_.end();
    for (auto it = per_network_.begin(); it != per_network_.end(); ++it)
      if (busiest == per_network_.end() || it->second > busiest->second) busiest = it;
    if (busiest == per_network_.end() || busiest->first == network) return false;
    auto own = per_network_.find(network);
    if (own != per_network_.end() && own->second >= busiest->second) return false;
    for (auto& [id, c] : live_) {
      if (c.cut || c.network != busiest->first || !c.activity || !c.activity->slow()) continue;
      ::shutdown(c.fd, SHUT_RDWR);
      c.cut = true;
      ++cutting_;
      --busiest->second;
      ++given_way_;
      return true;
    }
    return false;
  }

  // The connection counts until the returned ticket goes. Its socket is cut
  // through a copy of the descriptor: the socket may close its own first.
  std::shared_ptr<void> enter(int fd, const std::string& network, std::shared_ptr<const connection_activity> activity) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    std::uint64_t id;
    {
      std::lock_guard lk(m_);
      id = next_++;
      live_[id] = {copy, network, std::move(activity), false};
      ++per_network_[network];
      peak_ = std::max(peak_, live_.size());
    }
    return std::shared_ptr<void>(nullptr, [self = shared_from_this(), id](void*) { self->leave(id); });
  }

  // The listener is gone: a connection that ends tells nobody.
  void detach() {
    std::lock_guard lk(m_);
    room_ = nullptr;
  }

  long long take_given_way() {
    std::lock_guard lk(m_);
    return std::exchange(given_way_, 0);
  }

 private:
  struct connection {
    int fd;
    std::string network;
    std::shared_ptr<const connection_activity> activity;
    bool cut;
  };
  void leave(std::uint64_t id) {
    bool trim = false;
    {
      std::lock_guard lk(m_);
      auto it = live_.find(id);
      if (it == live_.end()) return;
      if (it->second.fd >= 0) ::close(it->second.fd);
      if (it->second.cut) {
        --cutting_;
      } else {
        auto n = per_network_.find(it->second.network);
        if (n != per_network_.end() && --n->second <= 0) per_network_.erase(n);
      }
      live_.erase(it);
      if (live_.empty() && peak_ >= 64) {
        peak_ = 0;
        trim = true;
      }
      if (room_) room_();
    }
    // A crowd has gone: what its connections took goes back to the system.
#ifdef __GLIBC__
    if (trim) ::malloc_trim(0);
#endif
  }
  const std::int64_t most_;
  std::function<void()> room_;  // under m_
  std::mutex m_;
  std::map<std::uint64_t, connection> live_;  // oldest first
  std::map<std::string, std::int64_t> per_network_;  // those not cut
  std::int64_t cutting_ = 0;
  std::uint64_t next_ = 1;
  std::size_t peak_ = 0;
  long long given_way_ = 0;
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
