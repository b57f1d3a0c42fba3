// Whole transfers on a connected stream socket: every byte or failure.
#pragma once
#include <cstddef>

namespace platform {

// Sends all `length` bytes (no SIGPIPE); false once the peer is gone.
bool send_all(int fd, const void* data, std::size_t length);
// Reads exactly `length` bytes; false at the peer's end or an error.
bool recv_all(int fd, void* data, std::size_t length);

}  // namespace platform
