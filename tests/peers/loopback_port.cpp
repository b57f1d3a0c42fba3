/*
 * Finds a loopback port for a child server, probes it with a real TCP connection, and polls the
 * child until it serves or ends.
 */
#include "peers/loopback_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>

namespace velmor_test::peers {

int free_port(const std::string& address) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  socklen_t len = sizeof a;
  // The port in a is still 0, so bind lets the system choose one and getsockname writes it back
  // into a. The port is not reserved once the socket closes.
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (s >= 0) ::close(s);
    throw std::runtime_error("no free loopback port");
  }
  ::close(s);
  return ntohs(a.sin_port);
}

bool accepts(int port, const std::string& address) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (s >= 0) ::close(s);
  return ok;
}

bool wait_until_serving(pid_t& pid, int polls, const std::function<bool()>& serving) {
  for (int i = 0; i < polls; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // The child is reaped, so its number may be reused; -1 keeps the caller from signalling a
      // stranger.
      pid = -1;
      return false;
    }
    if (serving()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace velmor_test::peers
