// The WebDAV lock against Apache: exclusion rests on MKCOL, every holder
// leaves a mark of its own, an empty lock is taken over and a marked one is
// not, and two processes never hold one lock at once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

#include "platform/clock.hpp"
#include "tessel/common/exception.hpp"
#include "tessel/common/strings.hpp"
#include "webdav_fixture.hpp"

namespace common::test {
namespace {

namespace fs = std::filesystem;

using webdav_lock = webdav_suite;

std::vector<std::string> members(const fs::path& folder) {
  std::vector<std::string> names;
  if (fs::is_directory(folder))
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  return names;
}

std::string message(const tessel::windows::lock_able::exception& e) {
  return tessel::to_utf8(tessel::get_diagnostic_message(&e));
}

TEST_F(webdav_lock, a_free_lock_is_taken_with_one_mark_and_released) {
  auto dav = fresh();
  ASSERT_TRUE(dav);
  {
    webdav::lock_ex lock(L"image.journal", dav, "writer-of-a-long-owner-text");
    ASSERT_TRUE(lock.lock());
    EXPECT_TRUE(lock.held());
    auto marks = members(fresh_files() / "image.journal.lock");
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0].rfind("g-owner-text.", 0), 0u) << marks[0];  // the owner's last 12 characters
    EXPECT_TRUE(lock.lock());  // held already
  }
  EXPECT_FALSE(fs::exists(fresh_files() / "image.journal.lock"));  // released at destruction

  ASSERT_TRUE(dav->create_directory("job"));
  webdav::lock_ex nested(L"job\\image", dav, "c");  // a repository path with the other separator
  ASSERT_TRUE(nested.try_lock());
  EXPECT_TRUE(fs::is_directory(fresh_files() / "job" / "image.lock"));
}

TEST_F(webdav_lock, holders_with_the_same_owner_text_exclude_each_other) {
  auto dav = fresh();
  ASSERT_TRUE(dav);
  webdav::lock_ex first(L"f", dav, "c");
  webdav::lock_ex second(L"f", dav, "c");
  ASSERT_TRUE(first.try_lock());
  EXPECT_FALSE(second.try_lock());
  second.retry_count = 1;
  EXPECT_THROW(second.lock(), tessel::windows::lock_able::exception);  // the mark is not its own
  // Only the holder's unlock removes the lock.
  EXPECT_TRUE(second.unlock());
  EXPECT_TRUE(fs::exists(fresh_files() / "f.lock"));
  EXPECT_TRUE(first.unlock());
  EXPECT_FALSE(fs::exists(fresh_files() / "f.lock"));
  EXPECT_TRUE(second.try_lock());
}

TEST_F(webdav_lock, an_empty_lock_is_taken_over_after_the_waiting_and_a_marked_one_is_not) {
  auto dav = fresh();
  ASSERT_TRUE(dav);
  ASSERT_TRUE(dav->create_directory("stale.lock"));  // a holder that went away before its mark
  webdav::lock_ex waiter(L"stale", dav, "c");
  EXPECT_FALSE(waiter.try_lock());  // never takes over
  waiter.retry_count = 2;
  ASSERT_TRUE(waiter.lock());
  EXPECT_EQ(members(fresh_files() / "stale.lock").size(), 1u);

  webdav::lock_ex other(L"stale", dav, "");
  other.retry_count = 0;
  try {
    other.lock();
    ADD_FAILURE() << "took a held lock";
  } catch (const tessel::windows::lock_able::exception& e) {
    EXPECT_NE(message(e).find("Lock file (stale.lock) time out."), std::string::npos) << message(e);
  }
  EXPECT_TRUE(waiter.held());
}

TEST_F(webdav_lock, a_stop_ends_the_waiting) {
  auto dav = fresh();
  ASSERT_TRUE(dav);
  webdav::lock_ex holder(L"x", dav, "a");
  ASSERT_TRUE(holder.lock());
  webdav::lock_ex waiter(L"x", dav, "b");
  waiter.retry_count = 3;  // a stop that went unheard ends in a time-out, not in a long wait
  waiter.cancel_signal.connect([] { return true; });
  try {
    waiter.lock();
    ADD_FAILURE() << "took a held lock";
  } catch (const tessel::windows::lock_able::exception& e) {
    EXPECT_NE(message(e).find("Cancelled lock file (x.lock)."), std::string::npos) << message(e);
  }
  EXPECT_FALSE(waiter.held());
}

// An owner killed while it held the lock, run again: its new run takes the
// lock back after one failed attempt; another owner, and a live holder of
// the same owner, still wait for it.
TEST_F(webdav_lock, an_owner_run_again_takes_back_the_lock_its_killed_run_left) {
  auto dav = fresh();
  ASSERT_TRUE(dav);
  const std::string url = server->url() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto mine = open(url);
    auto held = mine ? new webdav::lock_ex(L"journal", mine, "writer-7") : nullptr;  // never released
    ::_exit(held && held->lock() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(members(fresh_files() / "journal.lock").size(), 1u);

  webdav::lock_ex other(L"journal", dav, "reader-1");
  other.retry_count = 1;
  EXPECT_THROW(other.lock(), tessel::windows::lock_able::exception) << "another owner's mark is not its own";

  webdav::lock_ex again(L"journal", dav, "writer-7");
  again.retry_count = 1000;  // a wait would outlast the test
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(again.lock());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  const auto marks = members(fresh_files() / "journal.lock");
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(again.subitem_path(), "journal.lock/" + marks[0]) << "the stale mark was replaced";

  // The live holder keeps the lock from its own owner's other holders.
  webdav::lock_ex second(L"journal", dav, "writer-7");
  second.retry_count = 1;
  EXPECT_THROW(second.lock(), tessel::windows::lock_able::exception);
  EXPECT_TRUE(again.held());
}

// Two processes add one to a counter file under the lock, many times over;
// a lost update would show that both held it at once.
TEST_F(webdav_lock, two_processes_never_hold_one_lock_at_once) {
  auto dav = fresh();
  ASSERT_TRUE(dav);
  std::stringstream zero("0");
  ASSERT_TRUE(dav->write("counter", zero));
  const std::string url = server->url() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  constexpr int rounds = 6;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int failures = 0;
      auto mine = open(url);
      for (int i = 0; mine && i < rounds; ++i) {
        webdav::lock_ex lock(L"counter", mine, "c");
        try {
          lock.lock();
        } catch (...) {
          ++failures;
          continue;
        }
        std::stringstream value;
        if (!mine->read("counter", value)) ++failures;
        int n = std::stoi(value.str().empty() ? "0" : value.str());
        platform::current_clock().sleep_ms(30);  // widen the window a second holder would need
        std::stringstream next(std::to_string(n + 1));
        if (!mine->write("counter", next)) ++failures;
        if (!lock.unlock()) ++failures;
      }
      ::_exit(mine ? failures : 99);
    }
    children.push_back(child);
  }
  for (pid_t c : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(c, &status, 0), c);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::stringstream value;
  ASSERT_TRUE(dav->read("counter", value));
  EXPECT_EQ(value.str(), std::to_string(2 * rounds));
}

// Two processes that find the same lock collection empty at the same
// moment both add their mark: the one that sees its mark alone holds the
// lock, the other steps back. Each holder takes a file of its own with
// O_EXCL while it holds the lock; a second holder would find it there.
TEST_F(webdav_lock, two_processes_taking_over_one_empty_lock_at_once_never_both_hold_it) {
  auto dav = fresh();
  ASSERT_TRUE(dav);
  const std::string url = server->url() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  const fs::path files = fresh_files();
  constexpr int rounds = 5;
  for (int round = 0; round < rounds; ++round) {
    const std::string name = "empty" + std::to_string(round);
    ASSERT_TRUE(dav->create_directory(name + ".lock"));  // a holder that went away before its mark
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::alarm(60);  // a claim that never ends fails the round, it does not hang it
        ::close(start[1]);
        auto mine = open(url);
        if (!mine) ::_exit(99);
        webdav::lock_ex lock(tessel::from_utf8(name), mine, "c");
        lock.retry_count = 0;
        char go;
        if (::read(start[0], &go, 1) != 1) ::_exit(98);
        try {
          lock.lock();
        } catch (...) {
          ::_exit(2);
        }
        const fs::path held = files / (name + ".held");
        const int fd = ::open(held.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        if (fd < 0) ::_exit(3);  // the other holds it too
        platform::current_clock().sleep_ms(300);
        ::close(fd);
        ::unlink(held.c_str());
        ::_exit(lock.unlock() ? 0 : 4);
      }
      children.push_back(child);
    }
    ::close(start[0]);
    ASSERT_EQ(::write(start[1], "gg", 2), 2);
    ::close(start[1]);
    // 0: held it alone; 2: found the other's mark alone, so the lock held
    // (no waiting is left), which is losing too.
    int held = 0;
    for (pid_t c : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(c, &status, 0), c);
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      EXPECT_TRUE(code == 0 || code == 2) << "round " << round << ": exit " << code;
      held += code == 0;
    }
    EXPECT_GE(held, 1) << "round " << round << ": neither took the empty lock";
    if (HasFailure()) break;
  }
}


// Passes the lock's requests to the server, and once the server has answered
// the MKCOL of a mark in `collection`, makes another holder's mark there
// before that answer goes on: the other holder marked the empty collection
// at the same moment, so the listing that follows holds both marks.
class marking_relay {
 public:
  marking_relay(int server_port, fs::path folder, std::string collection)
      : server_port_(server_port), folder_(std::move(folder)), collection_(std::move(collection)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      return;
    port_ = ntohs(a.sin_port);
    if (::pipe(stop_) != 0) return;
    thread_ = std::thread([this] { serve(); });
  }
  ~marking_relay() {
    if (thread_.joinable()) {
      ::close(stop_[1]);
      thread_.join();
      ::close(stop_[0]);
    }
    ::close(listener_);
  }
  int port() const { return port_; }
  // The other holder's mark, once made.
  std::string other_mark() const {
    std::lock_guard g(lock_);
    return other_;
  }

 private:
  void serve() {
    for (;;) {
      pollfd p[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 || p[1].revents) return;
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(server_port_));
      if (::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) relay(client, upstream);
      ::close(upstream);
      ::close(client);
    }
  }
  // Until either side closes, or the relay is stopped.
  void relay(int client, int upstream) {
    std::string asked;
    bool armed = false;
    char buffer[16 * 1024];
    for (;;) {
      pollfd p[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 3, -1) < 0 || p[2].revents) return;
      if (p[0].revents) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0 || ::send(upstream, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
        asked.append(buffer, static_cast<std::size_t>(n));
        // "MKCOL http://host/.../<collection>/<mark> HTTP/1.1"
        for (std::size_t at; (at = asked.find("MKCOL ")) != std::string::npos;) {
          const auto end = asked.find(' ', at + 6);
          if (end == std::string::npos) break;
          const std::string target = asked.substr(at + 6, end - at - 6);
          const auto inside = target.find("/" + collection_ + "/");
          if (inside != std::string::npos && inside + collection_.size() + 2 < target.size()) armed = true;
          asked.erase(0, end);
        }
        if (asked.size() > 4096) asked.erase(0, asked.size() - 64);
      }
      if (p[1].revents) {
        const ssize_t n = ::recv(upstream, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        if (armed) {
          armed = false;
          unsigned char r[8];
          std::random_device random;
          for (auto& c : r) c = static_cast<unsigned char>(random());
          char hex[17];
          for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", r[i]);
          const std::string mark = std::string("other.") + hex;
          std::error_code ec;
          fs::create_directory(folder_ / collection_ / mark, ec);
          std::lock_guard g(lock_);
          other_ = mark;
        }
        if (::send(client, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }
  const int server_port_;
  const fs::path folder_;
  const std::string collection_;
  int listener_ = -1, port_ = 0, stop_[2] = {-1, -1};
  mutable std::mutex lock_;
  std::string other_;
  std::thread thread_;
};

// A claim whose listing shows another holder's mark beside its own loses,
// whichever of the two the server lists first: its own mark goes and the
// other's stays. (The listing's order is the server's folder order, which
// differs from mark to mark: several rounds meet both.)
TEST_F(webdav_lock, a_claim_that_finds_another_mark_beside_its_own_loses_whichever_comes_first) {
  auto dav = fresh();
  ASSERT_TRUE(dav);
  const std::string url = server->url() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  const auto colon = url.rfind(':'), slash = url.find('/', colon);
  ASSERT_NE(colon, std::string::npos);
  ASSERT_EQ(url.compare(0, 7, "http://"), 0) << url;
  const int server_port = std::stoi(url.substr(colon + 1, slash - colon - 1));
  for (int round = 0; round < 8; ++round) {
    const std::string name = "met" + std::to_string(round);
    ASSERT_TRUE(dav->create_directory(name + ".lock"));  // a holder that went away before its mark
    marking_relay relay(server_port, fresh_files(), name + ".lock");
    ASSERT_GT(relay.port(), 0);
    const auto& o = server->options();
    auto proxied = webdav::connect(url, o.user, o.password, 0, "127.0.0.1", relay.port(), "", "", 60, true, true);
    ASSERT_TRUE(proxied);
    webdav::lock_ex lock(tessel::from_utf8(name), proxied, "c");
    lock.retry_count = 0;
    bool took = false;
    try {
      took = lock.lock();
    } catch (const tessel::windows::lock_able::exception&) {
    }
    const std::string other = relay.other_mark();
    ASSERT_FALSE(other.empty()) << "round " << round << ": the claim made no mark";
    EXPECT_FALSE(took) << "round " << round << ": held beside " << other;
    EXPECT_FALSE(lock.held()) << "round " << round;
    EXPECT_EQ(members(fresh_files() / (name + ".lock")), std::vector<std::string>{other}) << "round " << round;
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace common::test
