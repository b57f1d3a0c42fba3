// The connections a listener serves (see listener_limits.hpp), and which of
// them gives way to a newcomer once the listener serves its bound.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "idl/connection_activity.hpp"

namespace cloud::quill {

// The connections a listener serves, at most its bound at once. Past it a
// connection that has proved itself takes the place of one that waits on
// its peer (connection_activity): the oldest such of the /24 that holds the
// most of them, among the /24s other than the newcomer's own that hold more
// connections than it does, however busy the rest of any /24 is; of /24s
// that hold as many waiting ones, the one whose oldest waiting connection
// came first. The connection given up is cut, and the newcomer served at
// once. Else the newcomer waits, without a thread, until a connection ends.
class serving_connections : public std::enable_shared_from_this<serving_connections> {
 public:
  // room: told (under the lock) whenever a connection has ended.
  serving_connections(std::int64_t most, std::function<void()> room);

  // Whether one more may be served (those cut and not yet ended do not count).
  bool room();

  // Cuts a connection for a newcomer of the network; false when none gives way.
  bool give_way(const std::string& network);

  // The connection counts until the returned ticket goes. Its socket is cut
  // through a copy of the descriptor: the socket may close its own first.
  std::shared_ptr<void> enter(int fd, const std::string& network, std::shared_ptr<const connection_activity> activity);

  // The listener is gone: a connection that ends tells nobody.
  void detach();

  // The connections given up since the last call.
  long long take_given_way();

 private:
  struct connection {
    int fd;
    std::string network;
    std::shared_ptr<const connection_activity> activity;
    bool cut;
  };
  void leave(std::uint64_t id);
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

}  // namespace cloud::quill
