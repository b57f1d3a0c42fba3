#include "peers/connection_crowd.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace velmor_test {

namespace {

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

struct peer {
  int fd = -1;
  std::size_t source = 0;
  bool connecting = false;
};

}  // namespace

std::vector<std::string> loopback_sources(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("127.0.0." + std::to_string(i + 2));
  return out;
}

connection_crowd::connection_crowd(int port, std::vector<std::string> sources, int per_source, kind what,
                                   bool reconnect)
    : port_(port), sources_(std::move(sources)), per_source_(per_source), what_(what), reconnect_(reconnect) {
  thread_ = std::thread([this] { run(); });
}

connection_crowd::~connection_crowd() { stop(); }

void connection_crowd::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void connection_crowd::run() {
  const std::string hello = what_ == kind::unfinished_hello  ? unfinished_hello()
                            : what_ == kind::unfinished_call ? unfinished_call()
                                                             : std::string();
  std::vector<peer> peers;
  for (std::size_t s = 0; s < sources_.size(); ++s)
    for (int i = 0; i < per_source_; ++i) peers.push_back({-1, s, false});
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
    ::close(p.fd);
    p.fd = -1;
    if (!p.connecting) --open_;
    if (by_program) ++cut_;
  };
  for (auto& p : peers) connect(p);
  std::vector<pollfd> fds;
  std::vector<peer*> of;
  while (!stopping_) {
    fds.clear();
    of.clear();
    for (auto& p : peers) {
      if (p.fd < 0) {
        if (reconnect_) connect(p);
        if (p.fd < 0) continue;
      }
      fds.push_back({p.fd, static_cast<short>(p.connecting ? POLLOUT : POLLIN), 0});
      of.push_back(&p);
    }
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      peer& p = *of[i];
      if (!fds[i].revents) continue;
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
        if (!hello.empty()) ::send(p.fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        continue;
      }
      char buffer[4096];
      const ssize_t n = ::recv(p.fd, buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) close(p, true);
    }
  }
  for (auto& p : peers)
    if (p.fd >= 0) close(p, false);
}

}  // namespace velmor_test
