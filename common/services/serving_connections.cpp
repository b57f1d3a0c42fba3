/*
 * Keeps the served connections in a map ordered by arrival, and beside it a count per network of
 * those not cut, all under one mutex. A connection is recorded by enter(), which checks no bound
 * itself, so a caller asks room() or give_way() before it. The ticket that enter() returns runs
 * leave() when its last copy goes, and only there does an entry end, even one that give_way() has
 * cut.
 */
#include "common/services/serving_connections.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace cloud::quill {

serving_connections::serving_connections(std::int64_t most, std::function<void()> room)
    : most_(std::max<std::int64_t>(most, 1)), room_(std::move(room)) {}

bool serving_connections::room() {
  std::lock_guard lk(m_);
  // With a bound of 100, 100 entries of which one is cut count as 99, so a newcomer may enter
  // before the cut one has ended.
  return static_cast<std::int64_t>(live_.size()) - cutting_ < most_;
}

bool serving_connections::give_way(const std::string& network) {
  std::lock_guard lk(m_);
  const auto own = per_network_.find(network);
  const std::int64_t own_held = own != per_network_.end() ? own->second : 0;
  // The waiting connections of each /24 that may give way, and the oldest
  // of them (live_ is oldest first).
  struct tally {
    bool may_give = false;
    std::int64_t waiting = 0;
    std::uint64_t oldest = 0;
  };
  std::unordered_map<std::string_view, tally> tallies;
  for (const auto& [id, c] : live_) {
    if (c.cut || !c.activity) continue;
    auto [at, first] = tallies.try_emplace(c.network);
    tally& t = at->second;
    if (first) {
      const auto held = per_network_.find(c.network);
      // Decided once per network: if the newcomer's holds 2, one that holds 3 may give way and one
      // that holds 2 may not.
      t.may_give = c.network != network && held != per_network_.end() && held->second > own_held;
    }
    if (!t.may_give || !c.activity->slow()) continue;
    if (t.waiting++ == 0) t.oldest = id;
  }
  const tally* chosen = nullptr;
  for (const auto& [name, t] : tallies)
    if (t.waiting > 0 &&
        (!chosen || t.waiting > chosen->waiting || (t.waiting == chosen->waiting && t.oldest < chosen->oldest)))
      chosen = &t;
  if (!chosen) return false;
  connection& c = live_.at(chosen->oldest);
  ::shutdown(c.fd, SHUT_RDWR);
  // The entry stays until its ticket goes; the network's count falls now, so leave() must lower
  // only cutting_ for it.
  c.cut = true;
  ++cutting_;
  auto held = per_network_.find(c.network);
  if (--held->second <= 0) per_network_.erase(held);
  ++given_way_;
  return true;
}

std::shared_ptr<void> serving_connections::enter(int fd, const std::string& network,
                                                 std::shared_ptr<const connection_activity> activity) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  std::uint64_t id;
  {
    std::lock_guard lk(m_);
    id = next_++;
    live_[id] = {copy, network, std::move(activity), false};
    ++per_network_[network];
    peak_ = std::max(peak_, live_.size());
  }
  // A shared_ptr made from a null pointer with a deleter still runs the deleter, and the captured
  // self keeps this object alive until then.
  return std::shared_ptr<void>(nullptr, [self = shared_from_this(), id](void*) { self->leave(id); });
}

void serving_connections::detach() {
  std::lock_guard lk(m_);
  room_ = nullptr;
}

long long serving_connections::take_given_way() {
  std::lock_guard lk(m_);
  return std::exchange(given_way_, 0);
}

void serving_connections::leave(std::uint64_t id) {
  bool trim = false;
  {
    std::lock_guard lk(m_);
    auto it = live_.find(id);
    if (it == live_.end()) return;
    if (it->second.fd >= 0) ::close(it->second.fd);
    if (it->second.cut) {
      --cutting_;
    } else {
      auto n = per_network_.find(it->second.network);
      if (n != per_network_.end() && --n->second <= 0) per_network_.erase(n);
    }
    live_.erase(it);
    if (live_.empty() && peak_ >= 64) {
      peak_ = 0;
      trim = true;
    }
    // The callback runs with m_ held, so it must not call back into this object; in turn, once
    // detach() has returned, no callback runs or starts.
    if (room_) room_();
  }
  // A crowd has gone: what its connections took goes back to the system.
#ifdef __GLIBC__
  if (trim) ::malloc_trim(0);
#endif
}

}  // namespace cloud::quill
