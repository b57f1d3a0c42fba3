#include "platform/socket_io.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace platform {

bool send_all(int fd, const void* data, std::size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length) {
    ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

bool recv_all(int fd, void* data, std::size_t length) {
  char* p = static_cast<char*>(data);
  while (length) {
    ssize_t n = ::recv(fd, p, length, MSG_WAITALL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace platform
