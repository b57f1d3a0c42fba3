#include <openssl/rand.h>

#include <cctype>
#include <cstdio>

#include "common/webdav/webdav.hpp"
#include "platform/clock.hpp"
#include "platform/durable_file.hpp"
#include "tessel/common/exception.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace common {

namespace {

// The last 12 characters of the owner text, reduced to characters that
// stand in a URL as they are.
std::string owner_tail(const std::string& owner) {
  std::string tail = owner.size() > 12 ? owner.substr(owner.size() - 12) : owner;
  for (char& c : tail)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
  return tail;
}

// The owner's tail, the tag of this process (so that the owner, restarted,
// knows a mark its earlier run left), then a token no other holder has.
std::string make_mark(const std::string& owner) {
  unsigned char random[8];
  if (RAND_bytes(random, sizeof random) != 1) throw std::runtime_error("no random bytes for a lock mark");
  char hex[17];
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", random[i]);
  return owner_tail(owner) + "." + platform::process_writer_tag() + "." + hex;
}

// Whether a mark is one the same owner left in a run of this machine that
// is gone: "<tail>.<process tag>.<token>" with this owner's tail.
bool own_stale_mark(const std::string& mark, const std::string& owner) {
  const std::string tail = owner_tail(owner) + ".";
  if (mark.compare(0, tail.size(), tail) != 0) return false;
  const std::size_t token = mark.rfind('.');
  if (token == std::string::npos || token < tail.size()) return false;
  return platform::writer_tag_gone(mark.substr(tail.size(), token - tail.size()));
}

void pause_one_second() { platform::current_clock().sleep_ms(1000); }

// After a claim lost to a holder that marked the collection at the same
// moment: between half a second and a second and a half, so that two
// waiters that keep meeting there do not meet again and again.
void pause_after_a_lost_claim() {
  unsigned char r = 0;
  if (RAND_bytes(&r, 1) != 1) r = 128;
  platform::current_clock().sleep_ms(500 + r * 1000 / 255);
}

}  // namespace

webdav::lock_ex::lock_ex(const std::wstring& path, std::shared_ptr<webdav> connection, const std::string& owner)
    : lock_path_(tessel::to_utf8(path) + ".lock"), connection_(std::move(connection)), owner_(owner) {
  // A repository path may use either separator; a URL path has "/".
  for (char& c : lock_path_)
    if (c == '\\') c = '/';
  subitem_path_ = lock_path_ + "/" + make_mark(owner);
}

webdav::lock_ex::~lock_ex() {
  try {
    unlock();
  } catch (...) {
  }
}

bool webdav::lock_ex::claim() {
  subitem_held_ = connection_->create_directory(subitem_path_);
  if (!subitem_held_) return false;
  std::list<std::shared_ptr<item>> members;
  const std::string mark = subitem_path_.substr(lock_path_.size() + 1);
  if (connection_->list_items(lock_path_, members) && members.size() == 1 && members.front()->name == mark)
    return true;
  // Another holder's mark is there too: neither may go on; the one that saw
  // its mark alone first holds the lock.
  connection_->remove_directory(subitem_path_);
  subitem_held_ = false;
  return false;
}

bool webdav::lock_ex::try_lock() {
  if (locked_) return true;
  locked_ = connection_->create_directory(lock_path_) && claim();
  return locked_;
}

bool webdav::lock_ex::take_back_stale_mark() {
  std::list<std::shared_ptr<item>> members;
  if (!connection_->list_items(lock_path_, members) || members.size() != 1 ||
      !own_stale_mark(members.front()->name, owner_))
    return false;
  if (!connection_->remove_directory(lock_path_ + "/" + members.front()->name)) return false;
  if (!claim()) return false;
  trace_log_located(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Took back the lock left by an earlier run: %S/%S", lock_path_,
                    members.front()->name);
  return true;
}

bool webdav::lock_ex::lock() {
  if (locked_) return true;
  std::int32_t n = retry_count;
  bool own_mark_looked_for = false;
  const std::wstring path = tessel::from_utf8(lock_path_);
  for (;;) {
    if (connection_->create_directory(lock_path_) && claim()) {
      locked_ = true;
      return true;
    }
    // After the first failed attempt: the lock may be this owner's, left by
    // a run of it that is gone.
    if (!own_mark_looked_for) {
      own_mark_looked_for = true;
      if (take_back_stale_mark()) {
        locked_ = true;
        return true;
      }
    }
    if (cancel_signal()) throw_located(lock_able::exception, tessel::wformat(L"Cancelled lock file (%s).", path));
    if (n > 0) {
      pause_one_second();
      --n;
      continue;
    }
    // Examined for a holder that went away: a lock collection with a member
    // is held, however old it is.
    std::list<std::shared_ptr<item>> members;
    if (!connection_->list_items(lock_path_, members) || !members.empty()) {
      for (const auto& m : members)
        trace_log_located(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Subitem: %S/%S", lock_path_, m->name);
      throw_located(lock_able::exception, tessel::wformat(L"Lock file (%s) time out.", path));
    }
    if (claim()) {
      locked_ = true;
      trace_log_located(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Recovery from deadlock: %S", lock_path_);
      return true;
    }
    pause_after_a_lost_claim();
  }
}

bool webdav::lock_ex::unlock() {
  if (!locked_) return true;
  bool removed = connection_->remove_directory(lock_path_);
  locked_ = subitem_held_ = !removed;
  return removed;
}

}  // namespace common
