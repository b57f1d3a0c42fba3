/*
 * Drives many non-blocking sockets through their proofs on the thread that calls next(), with one
 * epoll set whose events carry ids instead of descriptors. A new socket goes through take_new()
 * and hold() into held_ and its indexes; each event leads to advance(), which takes the step
 * itself or queues it in the pool, and step_taken() then re-arms, drops or moves the connection to
 * ready_, from where next() returns it. The pool shares only its own locked queues, the eventfd
 * done_ and the proof of a busy entry; the holder's maps have no lock and belong to the calling
 * thread.
 */
#include "common/services/unproven_connections.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cstring>
#include <system_error>

#include <thrift/transport/TTransportException.h>

#include "tessel/common/trace_log.hpp"

namespace cloud::quill {

namespace transport = apache::thrift::transport;
using tessel::trace_log;
using clock_type = std::chrono::steady_clock;

namespace {

// These ids share the epoll data field with the connections, whose own ids therefore start at 3.
constexpr std::uint64_t listening_id = 0;
constexpr std::uint64_t wake_id = 1;
constexpr std::uint64_t done_id = 2;
// Costly steps that may wait for the pool, for each of its threads; past
// that the oldest of the /24 that waits with the most is dropped.
constexpr std::size_t waiting_per_thread = 64;
// New connections taken per round, so that those held go on between crowds.
constexpr int accepts_per_round = 64;
// A holder that held this many gives the freed memory back once it is empty.
constexpr std::size_t crowd_size = 64;

// Whether the connections (ids, oldest first) of one address or /24 hold
// more than another's: more of them, or as many with an older oldest one
// (something a peer cannot choose by its address).
bool holds_more(const std::set<std::uint64_t>& a, const std::set<std::uint64_t>& b) {
  // Neither set may be empty, since begin() is read; unindex() keeps that by removing an emptied
  // set. With 3 ids each and the oldest 7 and 9, the one with 7 holds more.
  return a.size() > b.size() || (a.size() == b.size() && *a.begin() < *b.begin());
}

}  // namespace

// Whenever m_ is free, each network in waiting_ has at least one step and exactly one place in
// turns_, and queued_ is the sum of all the queues. Methods that add or take out a step must keep
// the three in line, as loop() looks up the front of turns_ without checking that it is found.
class proof_workers {
 public:
  struct result {
    std::uint64_t id;
    connection_proof::step step;
    bool shed;  // dropped while it waited
  };

  proof_workers(std::size_t threads, int done) : wanted_(threads), most_waiting_(threads * waiting_per_thread), done_(done) {}
  ~proof_workers() {
    {
      std::lock_guard lk(m_);
      stopping_ = true;
    }
    work_.notify_all();
    // A step that runs already is finished before its thread ends; steps still queued are not
    // taken any more.
    for (auto& t : threads_) t.join();
  }

  // Queues a step of the proof (the holder leaves proof and fd alone until
  // it is back); false when there is no thread to take it.
  bool submit(std::uint64_t id, const std::string& network, connection_proof* proof, int fd) {
    {
      std::lock_guard lk(m_);
      // Threads start on demand: with one thread busy and nothing queued, 0 + 1 >= 1 starts a
      // second one, if that many are wanted. When a start fails, the step still goes to the
      // threads there are, and is refused only if there are none.
      if (threads_.size() < wanted_ && queued_ + running_ >= threads_.size()) {
        try {
          threads_.emplace_back([this] { loop(); });
        } catch (const std::system_error&) {
          if (threads_.empty()) return false;
        }
      }
      auto& queue = waiting_[network];
      if (queue.empty()) turns_.push_back(network);
      queue.push_back({id, proof, fd, next_queued_++});
      ++queued_;
      // The new step is counted first, so it can be the one that goes. With 2 threads 128 steps
      // may wait, and the 129th makes one go. The caller still gets true, and learns of the loss
      // through finished().
      if (queued_ > most_waiting_) shed();
    }
    work_.notify_one();
    return true;
  }

  // Takes a step out of the queue; false when a thread runs it already.
  bool cancel(std::uint64_t id) {
    std::lock_guard lk(m_);
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      auto& queue = it->second;
      for (auto j = queue.begin(); j != queue.end(); ++j) {
        if (j->id != id) continue;
        queue.erase(j);
        --queued_;
        if (queue.empty()) forget_network(it);
        return true;
      }
    }
    // The step may also have run already, with its result not yet fetched; in both cases a result
    // for this id is still to come.
    return false;
  }

  std::vector<result> finished() {
    std::lock_guard lk(m_);
    return std::exchange(finished_, {});
  }

  // Drops the waiting steps and what came back, once no step runs any more.
  void drain() {
    std::unique_lock lk(m_);
    waiting_.clear();
    turns_.clear();
    queued_ = 0;
    // The wait gives up the lock, so running steps can put their results in finished_, which is
    // cleared only afterwards. The threads stay, and the pool can be used again.
    idle_.wait(lk, [this] { return running_ == 0; });
    finished_.clear();
  }

 private:
  struct job {
    std::uint64_t id;
    connection_proof* proof;
    int fd;
    std::uint64_t queued;  // the order in which the steps came
  };

  void loop() {
    std::unique_lock lk(m_);
    for (;;) {
      work_.wait(lk, [this] { return stopping_ || queued_ > 0; });
      if (stopping_) return;
      // The /24s take their turns.
      auto it = waiting_.find(turns_.front());
      // The network leaves the front and, if it has more steps, joins the back. With A holding 3
      // steps and B holding 1, the order is A, B, A, A.
      turns_.pop_front();
      const job j = it->second.front();
      it->second.pop_front();
      --queued_;
      if (it->second.empty())
        waiting_.erase(it);
      else
        turns_.push_back(it->first);
      ++running_;
      // The step runs without the lock, so others can queue and cancel meanwhile. Its proof and
      // descriptor stay valid because drop() puts off the end of a running connection and drain()
      // waits for it.
      lk.unlock();
      connection_proof::step step;
      try {
        step = j.proof->advance(j.fd);
      } catch (const std::exception& e) {
        trace_log(3, L"A connection failed before it proved itself: %S", e.what());
        step = connection_proof::step::failed;
      }
      lk.lock();
      --running_;
      // The result is stored before done_ is written, so the holder finds it when it wakes.
      finished_.push_back({j.id, step, false});
      ::eventfd_write(done_, 1);
      if (running_ == 0) idle_.notify_all();
    }
  }

  // The oldest waiting step of the /24 that waits with the most goes (of
  // /24s that wait with as many, the one whose oldest step came first).
  void shed() {
    auto most = waiting_.begin();
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it)
      if (it->second.size() > most->second.size() ||
          (it->second.size() == most->second.size() && it->second.front().queued < most->second.front().queued))
        most = it;
    // A shed step comes back as a result like one that ran, because the connection itself may be
    // touched only on the holder's thread.
    finished_.push_back({most->second.front().id, connection_proof::step::failed, true});
    most->second.pop_front();
    --queued_;
    if (most->second.empty()) forget_network(most);
    ::eventfd_write(done_, 1);
  }

  void forget_network(std::map<std::string, std::deque<job>>::iterator it) {
    // The name is a key inside the map, so the turn goes first, while the iterator is still valid.
    turns_.erase(std::find(turns_.begin(), turns_.end(), it->first));
    waiting_.erase(it);
  }

  const std::size_t wanted_, most_waiting_;
  const int done_;
  std::mutex m_;
  std::condition_variable work_, idle_;
  std::map<std::string, std::deque<job>> waiting_;
  std::deque<std::string> turns_;  // the /24s with waiting steps, in turn
  std::size_t queued_ = 0, running_ = 0;
  std::uint64_t next_queued_ = 0;
  std::vector<result> finished_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

std::string peer_address_text(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    if (::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text)) return text;
  } else if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      if (::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text)) return text;
    } else if (::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text)) {
      return text;
    }
  }
  return {};
}

std::string peer_network(const std::string& address) {
  if (address.find(':') != std::string::npos) return address;
  const auto dot = address.rfind('.');
  if (dot == std::string::npos) return address;
  return address.substr(0, dot) + ".*";
}

// A bound of 100 gives 25 per address and 50 per network. Each is at least 1, so a bound of 3
// gives 1 and 1 where the division alone would give 0.
unproven_connections::unproven_connections(int port, std::size_t most, prove_fn prove, admit_fn admit,
                                           std::size_t threads)
    : port_(port),
      most_(std::max<std::size_t>(most, 1)),
      per_address_(std::max<std::size_t>(most_ / 4, 1)),
      per_network_(std::max<std::size_t>(most_ / 2, 1)),
      prove_(std::move(prove)),
      admit_(std::move(admit)) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  done_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ < 0 || wake_ < 0 || done_ < 0) {
    // Kept before the descriptors are closed, as close() may change errno.
    const int error = errno;
    for (int fd : {epoll_, wake_, done_})
      if (fd >= 0) ::close(fd);
    throw transport::TTransportException(transport::TTransportException::UNKNOWN,
                                         std::string("cannot watch connections: ") + std::strerror(error));
  }
  for (auto [fd, id] : {std::pair{wake_, wake_id}, std::pair{done_, done_id}}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
  }
  if (threads > 0) workers_ = std::make_unique<proof_workers>(threads, done_);
}

unproven_connections::~unproven_connections() {
  // The order matters: clear() waits for running steps before their proofs go, and the threads are
  // joined before done_, which they write to, is closed.
  clear();
  workers_.reset();
  ::close(epoll_);
  ::close(wake_);
  ::close(done_);
}

void unproven_connections::interrupt() { ::eventfd_write(wake_, 1); }

void unproven_connections::poke() {
  // Set before the write, so that the woken thread finds the flag when it comes round its loop.
  poked_ = true;
  ::eventfd_write(done_, 1);
}

void unproven_connections::clear() {
  // (no step of a held connection runs in the pool from here on)
  if (workers_) workers_->drain();
  // After the drain no result can come back for a doomed entry, so these are closed here with the
  // rest and their count starts again at zero.
  doomed_ = 0;
  for (auto& [id, e] : held_) {
    e.shown.reset();
    ::close(e.fd);
  }
  held_.clear();
  by_address_.clear();
  by_network_.clear();
  deadlines_.clear();
  for (auto& p : ready_) {
    p.shown.reset();
    ::close(p.fd);
  }
  ready_.clear();
  if (listening_watched_) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, listening_, nullptr);
  listening_watched_ = false;
  // With no listening socket remembered, the following next() sets up the one it is given afresh,
  // even if it has the same number.
  listening_ = -1;
}

unproven_connections::proven unproven_connections::next(int listening, clock_type::time_point return_by) {
  if (listening != listening_) {
    if (listening_watched_) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, listening_, nullptr);
    listening_ = listening;
    listening_watched_ = false;
    const int flags = ::fcntl(listening, F_GETFL, 0);
    // take_new() accepts until nothing is left, so on a blocking socket its last accept would hold
    // up every connection here.
    if (flags >= 0) ::fcntl(listening, F_SETFL, flags | O_NONBLOCK);
    listen_again_ = {};
  }
  for (;;) {
    // Several connections can prove themselves in one round; the others are returned by the
    // following calls without a wait. This comes before the poke, which then stays pending for a
    // later call.
    if (!ready_.empty()) {
      proven p = std::move(ready_.front());
      ready_.pop_front();
      return p;
    }
    if (poked_.exchange(false)) return {};
    auto now = clock_type::now();
    if (return_by != clock_type::time_point{} && now >= return_by) return {};
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) drop(deadlines_.begin()->second, false);
    if (!listening_watched_ && now >= listen_again_) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = listening_id;
      if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, listening_, &ev) != 0 && errno != EEXIST)
        throw transport::TTransportException(transport::TTransportException::INTERRUPTED,
                                             std::string("the listening socket is gone: ") + std::strerror(errno));
      listening_watched_ = true;
    }
    int timeout = -1;
    auto wait_until = [&](clock_type::time_point t) {
      // Rounded up: with 0.4 ms left the wait is 1 ms, where 0 would make the loop spin until the
      // time is reached. A wait cut to 60 seconds does no harm, since each round works out its
      // timeout again. Without any time to wait for, the timeout stays -1 and epoll waits for an
      // event.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
      const int bounded = static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
      timeout = timeout < 0 ? bounded : std::min(timeout, bounded);
    };
    if (!deadlines_.empty()) wait_until(deadlines_.begin()->first);
    if (return_by != clock_type::time_point{}) wait_until(return_by);
    if (!listening_watched_) wait_until(listen_again_);
    epoll_event events[128];
    const int n = ::epoll_wait(epoll_, events, 128, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw transport::TTransportException(transport::TTransportException::UNKNOWN,
                                           std::string("epoll_wait: ") + std::strerror(errno));
    }
    bool incoming = false, woken = false;
    // The connections held go on first; new ones are taken after them.
    for (int i = 0; i < n; ++i) {
      const std::uint64_t id = events[i].data.u64;
      if (id == listening_id)
        incoming = true;
      else if (id == wake_id)
        woken = true;
      else if (id == done_id)
        take_finished();
      else if (held_.count(id))
        advance(id);
    }
    if (woken) {
      // The read sets the counter back to zero, so interrupts that came before it end in a single
      // throw. New connections are left for the next call, as epoll reports the listening socket
      // again while any wait.
      eventfd_t value;
      ::eventfd_read(wake_, &value);
      throw transport::TTransportException(transport::TTransportException::INTERRUPTED);
    }
    if (incoming) take_new(listening_);
  }
}

void unproven_connections::take_new(int listening) {
  // Those beyond the 64 stay in the backlog and are reported again in the next round.
  for (int i = 0; i < accepts_per_round; ++i) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    const int fd = ::accept4(listening, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      hold(fd, peer, size);
      continue;
    }
    const int error = errno;
    switch (error) {
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
        return;
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
      case EPERM:
        continue;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        // Out of descriptors or memory: an unproven connection gives its
        // own up first; with none held, the port waits a moment.
        if (clock_type::now() - last_noted_ > std::chrono::seconds(10)) {
          last_noted_ = clock_type::now();
          trace_log(1, L"Cannot take a connection on port %d: %S", port_, std::strerror(error));
        }
        if (held() > 0) {
          // Doomed entries are passed over, as they are dropped already; held() does not count
          // them, so one that is not doomed is surely found. If the accept fails again, the next
          // oldest goes.
          auto oldest = std::find_if(held_.begin(), held_.end(), [](const auto& e) { return !e.second.doomed; });
          drop(oldest->first, true);
          continue;
        }
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, listening, nullptr);
        // While connections wait, a watched listening socket would wake epoll at once each time;
        // next() watches it again after the 100 ms.
        listening_watched_ = false;
        listen_again_ = clock_type::now() + std::chrono::milliseconds(100);
        return;
      default:
        throw transport::TTransportException(transport::TTransportException::UNKNOWN,
                                             std::string("accept(): ") + std::strerror(error));
    }
  }
}

void unproven_connections::hold(int fd, const sockaddr_storage& peer, socklen_t size) {
  std::string address = peer_address_text(peer);
  if (admit_ && !admit_(address)) {
    ::close(fd);
    return;
  }
  std::string network = peer_network(address);
  // Runs before the newcomer is indexed, so it cannot be chosen as its own victim.
  make_room(address, network);
  std::unique_ptr<connection_proof> shown;
  try {
    shown = prove_(fd);
  } catch (const std::exception& e) {
    trace_log(3, L"Port %d: a connection of %S cannot be set up: %S", port_, address.c_str(), e.what());
  }
  const std::uint64_t id = next_id_++;
  // (one event at a time: the next is asked for once its step is taken)
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = id;
  if (!shown || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    // The proof goes before the descriptor it was made for is closed.
    shown.reset();
    ::close(fd);
    return;
  }
  const auto deadline = shown->deadline();
  // The entry keeps its own copy of the deadline, as that value is part of the key needed to find
  // it in deadlines_ later.
  held_.emplace(id, entry{fd, peer, size, address, network, std::move(shown), deadline});
  by_address_[address].insert(id);
  by_network_[network].insert(id);
  deadlines_.emplace(deadline, id);
  peak_ = std::max(peak_, held_.size());
}

void unproven_connections::advance(std::uint64_t id) {
  auto it = held_.find(id);
  entry& e = it->second;
  if (e.busy) return;
  // When the pool cannot take the step, it runs here on the listener's thread. Otherwise the
  // one-shot event stays spent, so no further event comes for this socket until step_taken() asks
  // for one.
  if (workers_ && e.shown->costly() && workers_->submit(id, e.network, e.shown.get(), e.fd)) {
    e.busy = true;
    return;
  }
  connection_proof::step step;
  try {
    step = e.shown->advance(e.fd);
  } catch (const std::exception& ex) {
    trace_log(3, L"Port %d: a connection of %S failed before it proved itself: %S", port_, e.address.c_str(),
              ex.what());
    step = connection_proof::step::failed;
  }
  step_taken(id, step);
}

void unproven_connections::take_finished() {
  // Read before the results are fetched: one that arrives in between writes done_ again and causes
  // another wake-up, so none is left behind. A poke also ends up here, perhaps with no results.
  eventfd_t value;
  ::eventfd_read(done_, &value);
  if (!workers_) return;
  for (const auto& r : workers_->finished()) {
    auto it = held_.find(r.id);
    if (it == held_.end()) continue;
    it->second.busy = false;
    // drop() has taken it out of the indexes already; only the descriptor and the entry remain,
    // whatever the step's outcome was.
    if (it->second.doomed) {
      --doomed_;
      it->second.shown.reset();
      ::close(it->second.fd);
      erase(it);
    } else if (r.shed) {
      drop(r.id, true);
      note_drops();
    } else {
      step_taken(r.id, r.step);
    }
  }
}

void unproven_connections::step_taken(std::uint64_t id, connection_proof::step step) {
  auto it = held_.find(id);
  entry& e = it->second;
  switch (step) {
    case connection_proof::step::failed:
      drop(id, false);
      // The entry may be gone after the drop, so e must not be used any more; the same holds after
      // erase() below.
      return;
    case connection_proof::step::done: {
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, e.fd, nullptr);
      proven p;
      p.fd = e.fd;
      p.peer = e.peer;
      p.peer_size = e.peer_size;
      p.address = e.address;
      p.shown = std::move(e.shown);
      ready_.push_back(std::move(p));
      // The address and deadline are copied or left in the entry above, not moved, because
      // unindex() needs them as keys.
      unindex(it);
      erase(it);
      return;
    }
    case connection_proof::step::read:
    case connection_proof::step::write: {
      epoll_event ev{};
      // Setting the event again also checks the socket's present state, so data that came during
      // the step is reported at once.
      ev.events = (step == connection_proof::step::read ? EPOLLIN : EPOLLOUT) | EPOLLONESHOT;
      ev.data.u64 = id;
      ::epoll_ctl(epoll_, EPOLL_CTL_MOD, e.fd, &ev);
      break;
    }
  }
  const auto deadline = e.shown->deadline();
  // The set is ordered by deadline, so a moved one has to be taken out under its old value and put
  // in under the new.
  if (deadline != e.deadline) {
    deadlines_.erase({e.deadline, id});
    e.deadline = deadline;
    deadlines_.emplace(deadline, id);
  }
}

void unproven_connections::drop(std::uint64_t id, bool for_room) {
  auto it = held_.find(id);
  if (it == held_.end() || it->second.doomed) return;
  if (for_room) ++dropped_for_room_;
  // Done even if the entry must stay for a running step: it then no longer counts towards its
  // address or network, and its deadline cannot drop it twice.
  unindex(it);
  if (it->second.busy && !workers_->cancel(id)) {
    // A thread takes its step now: it goes once the step is back.
    it->second.doomed = true;
    ++doomed_;
    return;
  }
  it->second.busy = false;
  it->second.shown.reset();
  ::close(it->second.fd);  // (which takes it out of the epoll set)
  erase(it);
}

void unproven_connections::unindex(std::map<std::uint64_t, entry>::iterator it) {
  const std::uint64_t id = it->first;
  auto unindex = [id](std::map<std::string, std::set<std::uint64_t>>& index, const std::string& key) {
    auto at = index.find(key);
    if (at == index.end()) return;
    at->second.erase(id);
    if (at->second.empty()) index.erase(at);
  };
  unindex(by_address_, it->second.address);
  unindex(by_network_, it->second.network);
  deadlines_.erase({it->second.deadline, id});
}

void unproven_connections::erase(std::map<std::uint64_t, entry>::iterator it) {
  held_.erase(it);
  // Uses held_.size(), so doomed entries delay this until their steps are back.
  if (held_.empty() && peak_ >= crowd_size) {
    // A crowd has gone: what its handshakes took goes back to the system.
    peak_ = 0;
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
  }
}

void unproven_connections::make_room(const std::string& address, const std::string& network) {
  auto a = by_address_.find(address);
  auto n = by_network_.find(network);
  std::uint64_t victim;
  // Tested before the network, which matters for IPv6: there both keys are the same text, and the
  // bound per address is never the larger, so the branch below is reached for IPv4 networks only.
  if (a != by_address_.end() && a->second.size() >= per_address_) {
    victim = *a->second.begin();
  } else if (n != by_network_.end() && n->second.size() >= per_network_) {
    // The /24 is full: its address that holds the most gives up its oldest.
    const std::string prefix = network.substr(0, network.size() - 1);
    auto most = by_address_.end();
    for (auto it = by_address_.lower_bound(prefix); it != by_address_.end() && it->first.rfind(prefix, 0) == 0; ++it)
      if (most == by_address_.end() || holds_more(it->second, most->second)) most = it;
    victim = most != by_address_.end() ? *most->second.begin() : *n->second.begin();
  } else if (held() >= most_) {
    // The listener is full: the /24 that holds the most gives up its oldest.
    auto most = by_network_.begin();
    for (auto it = by_network_.begin(); it != by_network_.end(); ++it)
      if (holds_more(it->second, most->second)) most = it;
    // The bound is at least 1, so at least one connection is indexed here and the map is not
    // empty.
    victim = *most->second.begin();
  } else {
    return;
  }
  drop(victim, true);
  note_drops();
}

void unproven_connections::note_drops() {
  const auto now = clock_type::now();
  // The count is kept when nothing is logged, and goes into a later line. The time is shared with
  // the accept failures in take_new(), so a line about those also holds this one back for 10
  // seconds.
  if (now - last_noted_ <= std::chrono::seconds(10)) return;
  last_noted_ = now;
  trace_log(1, L"Port %d: %lld connections that had proved nothing were dropped for newer ones (%zu held).", port_,
            dropped_for_room_, held_.size());
  dropped_for_room_ = 0;
}

}  // namespace cloud::quill
