// A TCP listener on 127.0.0.1 for the test peers: accepts until stopped and
// serves each connection on a thread of its own. The listener owns the
// connections' sockets: it shuts them down when it stops and closes each
// when its serving function has returned.
#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmor_test::peers {

class connection_acceptor {
 public:
  // port 0: an ephemeral port. Throws std::runtime_error when it cannot listen.
  connection_acceptor(std::function<void(int fd)> serve, int port = 0);
  ~connection_acceptor();
  connection_acceptor(const connection_acceptor&) = delete;
  connection_acceptor& operator=(const connection_acceptor&) = delete;

  int port() const { return port_; }
  bool stopping() const { return stopping_.load(); }
  // Stops accepting, shuts every connection down and waits for the threads.
  void stop();

 private:
  std::function<void(int)> serve_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
};

}  // namespace velmor_test::peers
