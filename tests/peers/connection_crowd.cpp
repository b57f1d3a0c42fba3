#include "peers/connection_crowd.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace velmor_test {

namespace {

using clock_type = std::chrono::steady_clock;

// A handshake record announcing a 512-byte ClientHello, and its start only.
std::string unfinished_hello() {
  std::string record = {22, 3, 1, 2, 0, 1, 0, 1, static_cast<char>(252), 3, 3};
  record.append(32 + 100, '\0');
  return record;
}

// A ping call's head (strict binary protocol: version and kind, the name,
// the sequence number) without its arguments' end.
std::string unfinished_call() {
  return std::string("\x80\x01\x00\x01\x00\x00\x00\x04ping\x00\x00\x00\x01", 16);
}

// A whole ping call (its arguments: none), which the program answers.
std::string ping_call() { return unfinished_call() + std::string(1, '\0'); }

// The time between one ping's answer and the next ping of a busy peer.
constexpr auto ping_every = std::chrono::milliseconds(400);

// A whole ClientHello of TLS 1.2 and later, as a client of the library makes
// it: the program answers it with its signed key exchange.
std::string whole_hello() {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  std::unique_ptr<SSL, decltype(&SSL_free)> session(SSL_new(context.get()), SSL_free);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(session.get(), in, out);
  SSL_connect(session.get());
  char* data = nullptr;
  const long n = BIO_get_mem_data(out, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// The head of a write call announcing a 200 MiB buffer.
std::string write_call_head() {
  std::string call("\x80\x01\x00\x01\x00\x00\x00\x05write\x00\x00\x00\x00", 17);
  call += std::string("\x0b\x00\x01\x00\x00\x00\x02id", 9);
  call += std::string("\x0a\x00\x02", 3) + std::string(8, '\0');
  const std::uint32_t size = 200u << 20;
  call += std::string("\x0b\x00\x03", 3);
  for (int shift = 24; shift >= 0; shift -= 8) call += static_cast<char>((size >> shift) & 0xff);
  return call;
}

constexpr std::size_t write_buffer_size = 200u << 20;

// An HTTP upload in chunks whose first chunk is that head.
std::string chunked_upload_head(const char* encoding = "Transfer-Encoding: chunked") {
  const std::string call = write_call_head();
  char length[16];
  std::snprintf(length, sizeof length, "%zx\r\n", call.size());
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-thrift\r\n" + std::string(encoding) +
         "\r\n\r\n" + std::string(length) + call + "\r\n";
}

// The same upload by length, with the first 64 KiB of the buffer.
std::string length_upload_start() {
  const std::string call = write_call_head();
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-thrift\r\nContent-Length: " +
         std::to_string(call.size() + write_buffer_size + 1) + "\r\n\r\n" + call + std::string(64 * 1024, '\x01');
}

// An upload by a length under 64 KiB, of which only the head and the call's
// first bytes come.
std::string short_length_upload_start() {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-thrift\r\nContent-Length: 32768\r\n\r\n" +
         write_call_head();
}

// One byte of the upload's buffer in a chunk of its own (or alone).
const std::string trickled_chunk = "1\r\n\x01\r\n";
const std::string trickled_byte = "\x01";
constexpr auto trickle_every = std::chrono::seconds(2);

struct peer {
  int fd = -1;
  std::size_t source = 0;
  bool connecting = false;
  SSL* tls = nullptr;
  bool shaking = false;
  clock_type::time_point shaken{}, next_trickle{};
  bool awaiting = false;  // a ping's answer
  clock_type::time_point next_ping{};
};

long long since_ms(clock_type::time_point from, clock_type::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

}  // namespace

std::vector<std::string> loopback_sources(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("127.0.0." + std::to_string(i + 2));
  return out;
}

std::vector<std::string> network_sources(int networks, int n) {
  std::vector<std::string> out;
  for (int net = 0; net < networks; ++net)
    for (int i = 0; i < n; ++i) out.push_back("127.0." + std::to_string(net + 2) + "." + std::to_string(i + 2));
  return out;
}

connection_crowd::connection_crowd(int port, std::vector<std::string> sources, int per_source, kind what,
                                   bool reconnect, key_pair keys)
    : port_(port),
      sources_(std::move(sources)),
      per_source_(per_source),
      what_(what),
      reconnect_(reconnect),
      keys_(std::move(keys)) {
  thread_ = std::thread([this] { run(); });
}

connection_crowd::~connection_crowd() { stop(); }

void connection_crowd::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

double connection_crowd::first_cut_after() const {
  const long long ms = shortest_cut_ms_;
  return ms < 0 ? -1 : static_cast<double>(ms) / 1000;
}

double connection_crowd::last_cut_after() const {
  const long long ms = longest_cut_ms_;
  return ms < 0 ? -1 : static_cast<double>(ms) / 1000;
}

void connection_crowd::run() {
  // (the TLS library writes on sockets that the program may have closed)
  ::signal(SIGPIPE, SIG_IGN);
  const std::string hello = what_ == kind::unfinished_hello  ? unfinished_hello()
                            : what_ == kind::unfinished_call ? unfinished_call()
                            : what_ == kind::stalled_hello   ? whole_hello()
                            : what_ == kind::chunked_trickle ? chunked_upload_head()
                            : what_ == kind::spaced_chunked_trickle ? chunked_upload_head("Transfer-Encoding : chunked")
                            : what_ == kind::length_trickle  ? length_upload_start()
                            : what_ == kind::short_length_trickle ? short_length_upload_start()
                            : what_ == kind::answered_idle || what_ == kind::pinging ? ping_call()
                                                             : std::string();
  const bool pings = what_ == kind::pinging || what_ == kind::keyed_pinging;
  const bool answers = pings || what_ == kind::answered_idle;
  const std::string call = ping_call();
  const bool chunks = what_ == kind::chunked_trickle || what_ == kind::spaced_chunked_trickle;
  const bool trickles = chunks || what_ == kind::length_trickle || what_ == kind::short_length_trickle;
  const std::string& trickled = chunks ? trickled_chunk : trickled_byte;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> keyed(nullptr, SSL_CTX_free);
  if (what_ == kind::keyed_idle || what_ == kind::keyed_pinging) {
    keyed.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_min_proto_version(keyed.get(), TLS1_2_VERSION);
    SSL_CTX_use_certificate_file(keyed.get(), keys_.certificate.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(keyed.get(), keys_.key.c_str(), SSL_FILETYPE_PEM);
  }
  std::vector<peer> peers;
  for (std::size_t s = 0; s < sources_.size(); ++s)
    for (int i = 0; i < per_source_; ++i) peers.push_back({-1, s});
  auto connect = [&](peer& p) {
    p.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (p.fd < 0) return;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, sources_[p.source].c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port_));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(p.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(p.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
      ::close(p.fd);
      p.fd = -1;
      return;
    }
    p.connecting = true;
    ++connects_;
  };
  auto close = [&](peer& p, bool by_program) {
    if (p.tls) SSL_free(p.tls);
    p.tls = nullptr;
    ::close(p.fd);
    p.fd = -1;
    if (!p.connecting) --open_;
    if (by_program) ++cut_;
    if (by_program && p.shaken != clock_type::time_point{}) {
      const long long ms = since_ms(p.shaken, clock_type::now());
      long long shortest = shortest_cut_ms_;
      while ((shortest < 0 || ms < shortest) && !shortest_cut_ms_.compare_exchange_weak(shortest, ms)) {
      }
      long long longest = longest_cut_ms_;
      while (ms > longest && !longest_cut_ms_.compare_exchange_weak(longest, ms)) {
      }
    }
    p.shaken = {};
    p.awaiting = false;
    p.next_ping = {};
  };
  // An answer read: a busy peer pings again after a while.
  auto answer = [&](peer& p) {
    ++answered_;
    p.awaiting = false;
    p.next_ping = clock_type::now() + ping_every;
  };
  // A step of a keyed peer's handshake: what it waits for, or 0 when done
  // or failed (then closed).
  auto shake = [&](peer& p) -> short {
    ERR_clear_error();
    const int rc = SSL_connect(p.tls);
    if (rc == 1) {
      p.shaking = false;
      p.shaken = clock_type::now();
      ++shaken_;
      return POLLIN;
    }
    const int error = SSL_get_error(p.tls, rc);
    if (error == SSL_ERROR_WANT_READ) return POLLIN;
    if (error == SSL_ERROR_WANT_WRITE) return POLLOUT;
    close(p, true);
    return 0;
  };
  for (auto& p : peers) connect(p);
  std::vector<pollfd> fds;
  std::vector<peer*> of;
  while (!stopping_) {
    fds.clear();
    of.clear();
    const auto now = clock_type::now();
    for (auto& p : peers) {
      if (p.fd < 0) {
        if (reconnect_) connect(p);
        if (p.fd < 0) continue;
      }
      if (pings && p.tls && !p.shaking && !p.awaiting && now >= p.next_ping) {
        ERR_clear_error();
        const int n = SSL_write(p.tls, call.data(), static_cast<int>(call.size()));
        if (n > 0) {
          p.awaiting = true;
        } else if (const int error = SSL_get_error(p.tls, n);
                   error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
          close(p, true);
          continue;
        }
      } else if (pings && !keyed && !p.connecting && !p.awaiting && now >= p.next_ping) {
        ::send(p.fd, call.data(), call.size(), MSG_NOSIGNAL);
        p.awaiting = true;
      }
      if (trickles && !p.connecting && now >= p.next_trickle) {
        ::send(p.fd, trickled.data(), trickled.size(), MSG_NOSIGNAL);
        p.next_trickle = now + trickle_every;
      }
      short events = p.connecting ? POLLOUT : POLLIN;
      if (p.shaking && p.tls && SSL_want_write(p.tls)) events = POLLOUT;
      fds.push_back({p.fd, events, 0});
      of.push_back(&p);
    }
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      peer& p = *of[i];
      if (!fds[i].revents || p.fd != fds[i].fd) continue;
      if (p.connecting) {
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) {
          close(p, false);
          continue;
        }
        p.connecting = false;
        ++open_;
        if (keyed) {
          p.tls = SSL_new(keyed.get());
          SSL_set_fd(p.tls, p.fd);
          p.shaking = true;
          shake(p);
          continue;
        }
        if (!hello.empty()) ::send(p.fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        p.awaiting = answers;
        p.next_trickle = clock_type::now() + trickle_every;
        continue;
      }
      if (p.tls) {
        if (p.shaking) {
          shake(p);
          continue;
        }
        char buffer[4096];
        ERR_clear_error();
        const int n = SSL_read(p.tls, buffer, sizeof buffer);
        if (n > 0 && p.awaiting)
          answer(p);
        else if (n <= 0 && SSL_get_error(p.tls, n) != SSL_ERROR_WANT_READ)
          close(p, true);
        continue;
      }
      char buffer[4096];
      const ssize_t n = ::recv(p.fd, buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        close(p, true);
      } else if (n > 0 && p.awaiting) {
        answer(p);
      } else if (n > 0 && what_ == kind::stalled_hello && reconnect_) {
        // The program has signed its answer: a new hello on a new connection.
        ++answered_;
        close(p, false);
      }
    }
  }
  for (auto& p : peers)
    if (p.fd >= 0) close(p, false);
}

}  // namespace velmor_test
