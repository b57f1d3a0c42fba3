// Deadlines on whole exchanges of a connection (a TLS handshake, a message
// being read, a reply being sent), where the socket's own time-outs bound
// each wait only: a peer that trickles a byte now and then never lets one
// of them pass. One watcher thread of the process shuts a socket down in
// both directions when its deadline passes, so the read or write waiting on
// it returns at once and the connection ends.
#pragma once

#include <chrono>
#include <memory>

namespace cloud::quill {

class connection_watch {
 public:
  // While the returned ticket lives, the socket is cut when the time is up.
  // The watcher keeps a duplicate of the descriptor, so a socket closed
  // (and its number reused) before the ticket goes is never touched. An
  // empty ticket when within is not positive.
  static std::shared_ptr<void> arm(int fd, std::chrono::milliseconds within);
};

}  // namespace cloud::quill
