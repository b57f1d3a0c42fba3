// A time server on 127.0.0.1 for tests: it answers each request with the
// datagrams a function of the test makes of it; reply() makes a well-formed
// server answer of a chosen shape.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmor_test {

// A time server on 127.0.0.1 that answers each request with the datagrams
// the test's function makes of it.
class responder {
 public:
  using answer_fn = std::function<std::vector<std::string>(const std::string& request)>;

  explicit responder(answer_fn answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
      throw std::runtime_error("cannot bind the test responder");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~responder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string service() const { return std::to_string(port_); }
  int answered() const { return answered_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[512];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n <= 0) continue;
      for (const auto& d : answer_(std::string(buf, static_cast<std::size_t>(n))))
        ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
      ++answered_;
    }
  }

  answer_fn answer_;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

inline void put32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

struct reply_shape {
  std::uint32_t seconds = 3913056000u;  // 2024-01-01 00:00:00
  std::uint32_t fraction = 0x80000000u;  // one half
  int mode = 4;
  int stratum = 2;
  bool echo = true;  // the request's transmit time as originate time
  std::size_t length = 48;
  int leap = 0;
};

inline std::string reply(const std::string& request, const reply_shape& r) {
  std::string d(48, '\0');
  d[0] = static_cast<char>((r.leap << 6) | (3 << 3) | r.mode);
  d[1] = static_cast<char>(r.stratum);
  if (r.echo && request.size() >= 48) d.replace(24, 8, request.substr(40, 8));
  else d.replace(24, 8, "\x01\x02\x03\x04\x05\x06\x07\x08");
  put32(d, 40, r.seconds);
  put32(d, 44, r.fraction);
  d.resize(r.length);
  return d;
}

}  // namespace velmor_test
