// The connections a listener has taken that have proved nothing yet: no
// TLS handshake done on a TLS port, no whole first message on a port without
// login. They are cheap to hold and quick to drop: the listener's own thread
// holds them on non-blocking sockets watched by one epoll set, without a
// thread each, and hands only a connection that has proved itself on to the
// workers.
//
// Their number on one listener is bounded apart from the working
// connections: at most `most` in all, a quarter of them from one peer
// address, half from one IPv4 /24. A new connection past one of these bounds
// makes room by dropping an older unproven one, never queued behind them:
// the oldest of its own address when that is full, else, when its /24 is
// full, the oldest of the address there that holds the most, else the
// oldest of the /24 that holds the most (of those that hold as many, the
// one whose oldest connection came first: no peer picks by its address
// whose turn it is). So a crowd gives up its own connections first, and a
// peer of few connections among it is not pushed out before it could prove
// itself. One still unproven at its deadline is dropped too.
//
// A proof whose steps cost much (the signature of a TLS handshake) goes on
// in a small pool of threads instead of the listener's own: the steps wait
// in a queue per /24 and the threads take from each /24 in turn, so that a
// crowd of one /24, or of several, takes its share of the signing time and
// no more. While more steps wait than the threads can take soon, the
// oldest waiting step of the /24 that waits with the most (on a tie, whose
// oldest step came first) is dropped with its connection: a flood of hellos
// gives up its own first.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace cloud::quill {

// A peer's address as text (an IPv4 peer of a listener on both families
// reads as its IPv4 address), and the neighbourhood it is counted in: its
// /24 for IPv4 ("a.b.c.*"), the address itself otherwise.
std::string peer_address_text(const sockaddr_storage& peer);
std::string peer_network(const std::string& address);

// What a connection has to show before a worker takes it.
class connection_proof {
 public:
  enum class step { read, write, done, failed };
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~connection_proof() = default;
  // Goes on as far as the (non-blocking) socket lets it: what it waits for
  // next, or done / failed.
  virtual step advance(int fd) = 0;
  // When the connection must have proved itself; it may move as it goes on.
  virtual time_point deadline() const = 0;
  // Whether its steps cost enough to be taken in the pool of proof threads.
  virtual bool costly() const { return false; }
};

// The threads that take the costly proof steps of one listener, a /24 at a
// time in turn (see above).
class proof_workers;

class unproven_connections {
 public:
  // A connection that proved itself. Its descriptor is the taker's to close.
  struct proven {
    int fd = -1;
    sockaddr_storage peer{};
    socklen_t peer_size = 0;
    std::string address;
    std::unique_ptr<connection_proof> shown;
  };
  // Whether a peer address is served at all (a refused one is closed at once).
  using admit_fn = std::function<bool(const std::string& address)>;
  using prove_fn = std::function<std::unique_ptr<connection_proof>(int fd)>;

  // port only names the listener in the log; threads: those of the pool of
  // costly steps (0: every step on the listener's thread).
  unproven_connections(int port, std::size_t most, prove_fn prove, admit_fn admit, std::size_t threads = 0);
  ~unproven_connections();
  unproven_connections(const unproven_connections&) = delete;
  unproven_connections& operator=(const unproven_connections&) = delete;

  // Takes connections from the listening socket and drives the unproven
  // ones until one has proved itself, and returns it. Throws the RPC
  // library's INTERRUPTED once interrupt() was called (again at each call
  // until the next interrupt is consumed: one interrupt, one throw).
  // With a time to return by, a connection with no descriptor (fd -1) is
  // returned then if none proved itself before.
  proven next(int listening, std::chrono::steady_clock::time_point return_by = {});
  // From any thread: the waiting (or the next) call of next() throws.
  void interrupt();
  // From any thread: the waiting (or the next) call of next() returns a
  // connection with no descriptor (fd -1), so that its caller looks again at
  // what it waits for.
  void poke();
  // Drops every held connection (on the thread that calls next()).
  void clear();

  std::size_t held() const { return held_.size() - doomed_; }

 private:
  struct entry {
    int fd;
    sockaddr_storage peer;
    socklen_t peer_size;
    std::string address, network;
    std::unique_ptr<connection_proof> shown;
    connection_proof::time_point deadline;
    bool busy = false;    // a step of it is in the pool
    bool doomed = false;  // dropped while busy: it goes when the step is back
  };
  void take_new(int listening);
  void step_taken(std::uint64_t id, connection_proof::step step);
  void take_finished();
  void hold(int fd, const sockaddr_storage& peer, socklen_t size);
  void advance(std::uint64_t id);
  void drop(std::uint64_t id, bool counted);
  void make_room(const std::string& address, const std::string& network);
  // Out of the indexes (it no longer counts), then out of the holder.
  void unindex(std::map<std::uint64_t, entry>::iterator it);
  void erase(std::map<std::uint64_t, entry>::iterator it);
  void note_drops();

  const int port_;
  const std::size_t most_, per_address_, per_network_;
  prove_fn prove_;
  admit_fn admit_;
  int epoll_ = -1;
  int wake_ = -1;
  int done_ = -1;  // steps back from the pool, and pokes
  std::atomic<bool> poked_{false};
  std::unique_ptr<proof_workers> workers_;
  std::size_t doomed_ = 0;
  int listening_ = -1;
  bool listening_watched_ = false;
  std::chrono::steady_clock::time_point listen_again_{};
  std::uint64_t next_id_ = 3;  // 0: the listening socket, 1: the wake-up, 2: done
  std::map<std::uint64_t, entry> held_;  // oldest first
  std::map<std::string, std::set<std::uint64_t>> by_address_, by_network_;
  std::set<std::pair<connection_proof::time_point, std::uint64_t>> deadlines_;
  std::deque<proven> ready_;
  std::size_t peak_ = 0;
  long long dropped_for_room_ = 0;
  std::chrono::steady_clock::time_point last_noted_{};
};

}  // namespace cloud::quill
