// What the intake's write path keeps through a restart, a kill -9 and a
// power cut while several writers stream into one image: every block it
// acknowledged is there and equal, and the count read at the restart never
// covers a block that is not.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "common/image_format/counted_blocks.hpp"
#include "image_operation_service.h"
#include "intake_fixture.hpp"
#include "loopback_intake.hpp"
#include "platform/durable_file.hpp"
#include "platform/power_cut.hpp"
#include "tessel/common/strings.hpp"

namespace server::test {
namespace {

namespace fs = std::filesystem;

std::string block_suffix(std::uint64_t n) {
  char s[32];
  std::snprintf(s, sizeof s, "-%08llu", static_cast<unsigned long long>(n));
  return s;
}

// The content the source has at a block's start (4 KiB blocks, or as many
// bytes as asked).
std::string source_at(std::uint64_t start, std::size_t size = 4096) {
  std::string out(size, '\0');
  std::uint64_t x = start * 2654435761u + 1;
  for (std::size_t i = 0; i < out.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    for (int k = 0; k < 8; ++k) out[i + k] = static_cast<char>(x >> (8 * k));
  }
  return out;
}

// What a second process reads as the db folder's count (all ones when it
// cannot rebuild the image).
std::uint64_t counted_by_another_process(const fs::path& db, const std::string& name) {
  int p[2];
  if (::pipe(p) != 0) return 0;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(p[0]);
    std::uint64_t c = counted_in_db(db, name);
    ::_exit(::write(p[1], &c, sizeof c) == sizeof c ? 0 : 1);
  }
  ::close(p[1]);
  std::uint64_t c = 0;
  if (::read(p[0], &c, sizeof c) != sizeof c) c = 0;
  ::close(p[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return c;
}

fs::path record_of(const fs::path& db, const std::string& name) { return db / job / (name + ".journal.count"); }

void append_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << bytes;
}

// The restart counts exactly the whole entries of the counted-blocks
// record: a torn tail counts nothing and is cut before the next entry, a
// damaged entry counts nothing from itself on, and a tag folds the record
// into the whole copy.
TEST(intake_counted_record, a_restart_reads_the_record_exactly) {
  folders f;
  std::string name = image_name(70), id;
  {
    auto h = f.make();
    h->create(id, f.info(name));
    ASSERT_FALSE(id.empty());
    for (std::uint64_t i = 0; i < 5; ++i) ASSERT_EQ(h->write2(id, i * 4096, source_at(i * 4096), 4096, false), 4096);
  }
  const fs::path record = record_of(f.db.path(), name);
  ASSERT_EQ(fs::file_size(record), 5 * counted_entry_size);  // one flushed entry per block written alone
  EXPECT_EQ(counted_by_another_process(f.db.path(), name), 5u);

  // A kill in the middle of an append: seven bytes of the entry for 9.
  append_bytes(record, counted_entry(9).substr(0, 7));
  EXPECT_EQ(counted_by_another_process(f.db.path(), name), 5u);
  {
    auto h = f.make();
    ASSERT_EQ(h->write2(id, 5 * 4096, source_at(5 * 4096), 4096, false), 4096);
    EXPECT_TRUE(fs::exists(f.repo / (name + block_suffix(5))));
    EXPECT_FALSE(fs::exists(f.repo / (name + block_suffix(6))));
  }
  EXPECT_EQ(fs::file_size(record), 6 * counted_entry_size);  // the torn bytes went first
  EXPECT_EQ(counted_by_another_process(f.db.path(), name), 6u);

  // A damaged fourth entry: the count is the third's, and the next block
  // takes number 3 again.
  {
    std::fstream io(record, std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(3 * counted_entry_size + 5);
    io.put('\x7F');
  }
  EXPECT_EQ(counted_by_another_process(f.db.path(), name), 3u);
  {
    auto h = f.make();
    ASSERT_EQ(h->write2(id, 77 * 4096, source_at(77 * 4096), 4096, false), 4096);
    image_block b;
    std::stringstream s(velmor_test::read_file(f.repo / (name + block_suffix(3))));
    ASSERT_TRUE(b.load(s));
    EXPECT_EQ(b.start, 77u * 4096);
    EXPECT_EQ(counted_by_another_process(f.db.path(), name), 4u);
    // A tag writes the whole copy, which counts what the record did.
    EXPECT_TRUE(h->tag(id));
    EXPECT_EQ(fs::file_size(record), 0u);
    EXPECT_EQ(counted_by_another_process(f.db.path(), name), 4u);
    ASSERT_EQ(h->write2(id, 78 * 4096, source_at(78 * 4096), 4096, false), 4096);
  }
  EXPECT_EQ(counted_by_another_process(f.db.path(), name), 5u);
  auto h = f.make();
  ASSERT_TRUE(h->close(id, false));
  EXPECT_FALSE(fs::exists(record));
}

// The content the source has at a block's start when its blocks take
// turns being noise and text (which LZ4 makes much smaller).
std::string mixed_source_at(std::uint64_t start, std::size_t size) {
  if (start / 4096 % 2 == 0) return source_at(start, size);
  std::string out(size, '\0');
  const std::string text = "block " + std::to_string(start) + " of text; ";
  for (std::size_t i = 0; i < size; ++i) out[i] = text[i % text.size()];
  return out;
}

using source_of = std::string (*)(std::uint64_t start, std::size_t size);

// Checks the image after a restart: every counted block file loads and is
// the source at its start, every acknowledged start is among them, the
// count is the one the restart reads, and no file under a block's name is
// torn (a block file is named only once it is whole on disk).
void expect_every_acknowledged_block(const folders& f, const std::string& name, const std::set<std::uint64_t>& acked,
                                     std::uint64_t& counted, source_of source = nullptr) {
  const auto expected = [&](std::uint64_t start, std::size_t size) {
    return source ? source(start, size) : source_at(start, size);
  };
  counted = counted_in_db(f.db.path(), name);
  ASSERT_NE(counted, ~0ull);
  std::set<std::uint64_t> present;
  for (std::uint64_t k = 0; k < counted; ++k) {
    fs::path p = f.repo / (name + block_suffix(k));
    ASSERT_TRUE(fs::exists(p)) << "block " << k << " of " << counted << " is counted and missing";
    image_block b;
    std::stringstream s(velmor_test::read_file(p));
    ASSERT_TRUE(b.load(s)) << k;
    ASSERT_EQ(b.expand(), expected(b.start, b.length)) << "block " << k << " differs from the source";
    present.insert(b.start);
  }
  for (std::uint64_t start : acked) ASSERT_TRUE(present.count(start)) << "acknowledged block at " << start << " lost";
  for (std::uint64_t k = counted; fs::exists(f.repo / (name + block_suffix(k))); ++k) {
    image_block b;
    std::stringstream s(velmor_test::read_file(f.repo / (name + block_suffix(k))));
    ASSERT_TRUE(b.load(s)) << "block file " << k << " past the count is torn";
  }
}

// A server killed (kill -9) at random instants while four writers stream
// into one image: after each restart every acknowledged block is present
// and equal, and the writers go on from there.
TEST(intake_crash, kill_during_four_writers_loses_no_acknowledged_block) {
  folders f;
  std::string name = image_name(71), id;
  f.make()->create(id, f.info(name));
  ASSERT_FALSE(id.empty());
  std::mt19937 rng(3401);
  std::set<std::uint64_t> acked;
  std::uint64_t next_start = 0;
  constexpr int writers = 4;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);
  int rounds = 0;
  for (; rounds < 12 && std::chrono::steady_clock::now() < deadline; ++rounds) {
    SCOPED_TRACE(rounds);
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    const std::uint64_t base = next_start;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(acks[0]);
      auto h = f.make();
      std::string reopened;
      h->open(reopened, f.info(name).connections, job, name);
      if (reopened != id) ::_exit(2);
      std::mutex pipe_lock;
      std::vector<std::thread> pool;
      for (int t = 0; t < writers; ++t)
        pool.emplace_back([&, t] {
          for (std::uint64_t i = 0;; ++i) {
            std::uint64_t start = (base + i * writers + static_cast<std::uint64_t>(t)) * 4096;
            if (h->write2(id, static_cast<std::int64_t>(start), source_at(start), 4096, false) != 4096) ::_exit(3);
            std::lock_guard g(pipe_lock);
            if (::write(acks[1], &start, sizeof start) != sizeof start) ::_exit(4);
          }
        });
      for (auto& t : pool) t.join();
      ::_exit(0);
    }
    ::close(acks[1]);
    // Killed after a random time; acknowledgements already sent are read
    // to the end.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 250));
    ::kill(child, SIGKILL);
    std::uint64_t start = 0;
    std::size_t got = 0;
    while (::read(acks[0], &start, sizeof start) == sizeof start) {
      acked.insert(start);
      ++got;
    }
    ::close(acks[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writers stopped on their own: " << status;
    std::uint64_t counted = 0;
    expect_every_acknowledged_block(f, name, acked, counted);
    if (HasFatalFailure()) return;
    EXPECT_GE(counted, acked.size());
    // The next round writes past everything this one may have sent.
    next_start = base + (got + 64) * writers + 1024;
  }
  EXPECT_GE(rounds, 3);
  EXPECT_GT(acked.size(), 0u);
  // The image closes after the restarts with a journal counting them all.
  auto h = f.make();
  EXPECT_TRUE(h->close(id, false));
  image_journal j;
  std::stringstream s(velmor_test::read_file(f.repo / (name + ".journal")));
  ASSERT_TRUE(j.load(s));
  EXPECT_GE(j.block_count, acked.size());
}

// A block whose file cannot be written leaves a number the count cannot
// pass: the blocks in flight beside it fail too (none is acknowledged
// uncounted), numbering starts again at the count once they have ended,
// and the writers go on from there when the obstacle is gone.
TEST(intake_failures, a_failed_block_fails_the_blocks_beside_it_and_numbering_resumes) {
  folders f;
  std::string name = image_name(73), id;
  auto h = f.make();
  h->create(id, f.info(name));
  ASSERT_FALSE(id.empty());
  for (std::uint64_t i = 0; i < 3; ++i) ASSERT_EQ(h->write2(id, i * 4096, source_at(i * 4096), 4096, false), 4096);
  // A folder where block 3 goes: its file cannot be renamed there.
  fs::create_directories(f.repo / (name + block_suffix(3)) / "in-the-way");
  std::mutex m;
  std::set<std::uint64_t> acked;
  std::atomic<int> refused{0};
  auto stream = [&](std::uint64_t from, int writers, int each) {
    std::vector<std::thread> pool;
    for (int t = 0; t < writers; ++t)
      pool.emplace_back([&, t] {
        for (int i = 0; i < each; ++i) {
          std::uint64_t start = (from + static_cast<std::uint64_t>(i * writers + t)) * 4096;
          if (h->write2(id, static_cast<std::int64_t>(start), source_at(start), 4096, false) == 4096) {
            std::lock_guard g(m);
            acked.insert(start);
          } else {
            ++refused;
          }
        }
      });
    for (auto& t : pool) t.join();
  };
  stream(100, 4, 6);
  // Whatever took number 3 failed, and so did every block that waited on
  // it: nothing was acknowledged past the count.
  EXPECT_TRUE(acked.empty());
  EXPECT_EQ(refused.load(), 24);
  EXPECT_EQ(counted_in_db(f.db.path(), name), 3u);
  fs::remove_all(f.repo / (name + block_suffix(3)));
  stream(200, 4, 6);
  EXPECT_EQ(acked.size(), 24u);
  EXPECT_EQ(h->get_instances(id)->counted.load(), 27u);
  std::uint64_t counted = 0;
  h.reset();
  expect_every_acknowledged_block(f, name, acked, counted);
  EXPECT_EQ(counted, 27u);
}

// A power cut (every write a file has not flushed, and every folder entry
// not flushed, undone) at a random point after an acknowledgement, while
// four writers stream, one of them a large block now and then: nothing
// acknowledged is lost.
TEST(intake_power_cut, a_cut_after_any_acknowledgement_loses_nothing_acknowledged) {
  std::mt19937 rng(1812);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    folders f;
    std::string name = image_name(72), id;
    auto h = f.make();
    h->create(id, f.info(name));
    ASSERT_FALSE(id.empty());
    const std::size_t cut_after = 1 + rng() % 40;
    std::mutex m;
    std::set<std::uint64_t> acked;
    std::atomic<bool> cut{false};
    platform::power_cut::arm();
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t)
      pool.emplace_back([&, t] {
        for (std::uint64_t i = 0; i < 200 && !cut; ++i) {
          std::uint64_t start = (i * 4 + static_cast<std::uint64_t>(t)) * 4096;
          const std::size_t size = t == 0 && i % 3 == 0 ? (9u << 20) + 4096 : 4096;
          std::int32_t r = 0;
          try {
            r = h->write2(id, static_cast<std::int64_t>(start), source_at(start, size), static_cast<std::int32_t>(size),
                          false);
          } catch (const cloud::quill::out_of_space&) {
          }
          if (r != static_cast<std::int32_t>(size)) continue;
          std::lock_guard g(m);
          acked.insert(start);
          if (acked.size() == cut_after && !cut.exchange(true)) platform::power_cut::cut();
        }
      });
    for (auto& t : pool) t.join();
    if (!cut.exchange(true)) platform::power_cut::cut();
    h.reset();
    platform::power_cut::disarm();
    // Leftovers of the cut writers (temporary files) are not blocks.
    std::uint64_t counted = 0;
    expect_every_acknowledged_block(f, name, acked, counted);
    if (HasFatalFailure()) return;
    // The restarted intake goes on after what it counts.
    auto again = f.make();
    ASSERT_EQ(again->write2(id, 999 * 4096, source_at(999 * 4096), 4096, false), 4096);
    EXPECT_EQ(counted_in_db(f.db.path(), name), counted + 1);
  }
}

// A writer of the image over the intake's listener, as a client's disk
// worker writes: its blocks, of a few MiB, arrive in steps and are written
// while they do. Every second block goes by write (the intake compresses
// it), the others by write2.
struct listener_writer {
  std::shared_ptr<apache::thrift::transport::TTransport> transport;
  std::unique_ptr<cloud::quill::image_operation_serviceClient> client;
  explicit listener_writer(int port) {
    auto socket = std::make_shared<apache::thrift::transport::TSocket>("127.0.0.1", port);
    socket->setRecvTimeout(20000);
    transport = std::make_shared<apache::thrift::transport::TBufferedTransport>(socket);
    client = std::make_unique<cloud::quill::image_operation_serviceClient>(
        std::make_shared<apache::thrift::protocol::TBinaryProtocol>(transport));
    transport->open();
  }
  // True when the block was acknowledged whole.
  bool write(const std::string& id, std::uint64_t start, const std::string& data) {
    const auto n = static_cast<std::int32_t>(data.size());
    if (start / 4096 % 4 < 2) return client->write(id, static_cast<std::int64_t>(start), data) == n;
    return client->write2(id, static_cast<std::int64_t>(start), data, n, false) == n;
  }
};

// Sizes that arrive in several steps (taken as they come), now and then one
// that comes whole.
std::size_t arriving_size(std::uint64_t i) { return i % 5 == 4 ? 8192 : (1u << 20) + 4096 * (i % 7); }

// The writes the server makes while blocks arrive, each by the step it is
// at and the file it is for: "<step> <folder> <kind>", where the folder is
// "repo" or "db" and the kind "block", "journal", "count" or "other".
std::string write_key(platform::replace_step step, const fs::path& target, const std::string& repo) {
  static const char* const steps[] = {"written", "flushed", "backup_kept", "swapped", "appending"};
  const std::string name = target.filename().string();
  const auto ends = [&](const std::string& tail) {
    return name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
  };
  std::string kind = "other";
  if (ends(".journal.count"))
    kind = "count";
  else if (ends(".journal"))
    kind = "journal";
  else if (ends("-staged") || (name.size() > 9 && name[name.size() - 9] == '-' &&
                                name.find_first_not_of("0123456789", name.size() - 8) == std::string::npos))
    kind = "block";  // (written and flushed before it is named)
  return std::string(steps[static_cast<int>(step)]) + " " +
         (target.parent_path().string() == repo ? "repo" : "db") + " " + kind;
}

// In the server's process: the write to stop at (its key, and how many of
// that key pass first), and where to say that it was reached.
std::string stop_key, stop_repo;
int stop_after = 0, stop_said = -1;
std::mutex stop_m;
std::map<std::string, int> stop_seen;
void kill_at_write(platform::replace_step step, const fs::path& target) {
  const std::string key = write_key(step, target, stop_repo);
  std::lock_guard g(stop_m);
  if (key != stop_key || stop_seen[key]++ != stop_after) return;
  const char reached = 1;
  if (::write(stop_said, &reached, 1) != 1) ::_exit(5);
  ::kill(::getpid(), SIGKILL);
}

// A server killed (kill -9) while four writers stream blocks into one image
// over its listener: first before each of its writes in turn (a block file's
// flush and its naming, a count's append, each step of the repository
// journal's replacement), each after a few of its kind passed; then at a
// random instant. After each restart a
// second process reads the count, every acknowledged block is present and
// equal, and no block file is torn.
TEST(intake_crash, a_kill_while_blocks_arrive_loses_no_acknowledged_block) {
  folders f;
  std::string name = image_name(74), id;
  f.make()->create(id, f.info(name));
  ASSERT_FALSE(id.empty());
  const std::vector<std::string> stops = {
      "written repo block",   "flushed repo block",     "swapped repo block",   "appending db count",
      "written repo journal", "flushed repo journal", "backup_kept repo journal", "swapped repo journal"};
  const std::size_t random_rounds = 4;
  std::mt19937 rng(7401);
  std::set<std::uint64_t> acked;
  std::set<std::string> reached;
  std::uint64_t next = 0;
  for (std::size_t round = 0; round < stops.size() + random_rounds; ++round) {
    const std::string stop = round < stops.size() ? stops[round] : "a random instant";
    SCOPED_TRACE(stop);
    int port_pipe[2], said[2];
    ASSERT_EQ(::pipe(port_pipe), 0);
    ASSERT_EQ(::pipe(said), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(port_pipe[0]);
      ::close(said[0]);
      auto h = f.make();
      std::string reopened;
      h->open(reopened, f.info(name).connections, job, name);
      if (reopened != id) ::_exit(2);
      loopback_server server(h);
      if (round < stops.size()) {
        stop_key = stop;
        stop_repo = f.repo.path().string();
        stop_after = 1 + static_cast<int>(round % 3);
        stop_said = said[1];
        platform::set_replace_observer(kill_at_write);
      }
      const int port = server.port();
      if (::write(port_pipe[1], &port, sizeof port) != sizeof port) ::_exit(4);
      for (;;) ::pause();
    }
    ::close(port_pipe[1]);
    ::close(said[1]);
    int port = 0;
    ASSERT_EQ(::read(port_pipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ::close(port_pipe[0]);
    std::mutex m;
    const std::uint64_t base = next;
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t)
      pool.emplace_back([&, t] {
        try {
          listener_writer w(port);
          for (std::uint64_t i = 0; i < 40; ++i) {
            const std::uint64_t start = (base + i * 4 + static_cast<std::uint64_t>(t)) * 4096;
            if (!w.write(id, start, mixed_source_at(start, arriving_size(i)))) return;
            std::lock_guard g(m);
            acked.insert(start);
          }
        } catch (const std::exception&) {
          // the server is gone
        }
      });
    if (round >= stops.size()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30 + rng() % 300));
      ::kill(child, SIGKILL);
    }
    for (auto& t : pool) t.join();
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the server ended on its own: " << status;
    char c = 0;
    if (::read(said[0], &c, 1) == 1) reached.insert(stop);
    ::close(said[0]);
    std::uint64_t counted = 0;
    expect_every_acknowledged_block(f, name, acked, counted, mixed_source_at);
    if (HasFatalFailure()) return;
    EXPECT_GE(counted, acked.size());
    next = base + 4 * 40 + 64;
  }
  EXPECT_GT(acked.size(), 0u);
  // The writes every pass makes were each reached (and the kill there lost
  // nothing acknowledged).
  std::string all;
  for (const auto& r : reached) all += " [" + r + "]";
  for (const auto& must : stops)
    EXPECT_TRUE(reached.count(must)) << "no kill came before the write \"" << must << "\"; reached:" << all;
  auto h = f.make();
  EXPECT_TRUE(h->close(id, false));
}

// A power cut at a random point after an acknowledgement while four
// writers stream blocks over the listener, each written while it arrives:
// nothing acknowledged is lost, and nothing torn is named.
TEST(intake_power_cut, a_cut_while_blocks_arrive_loses_nothing_acknowledged) {
  std::mt19937 rng(1813);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    folders f;
    std::string name = image_name(75), id;
    auto h = f.make();
    h->create(id, f.info(name));
    ASSERT_FALSE(id.empty());
    auto server = std::make_unique<loopback_server>(h);
    const std::size_t cut_after = 1 + rng() % 24;
    std::mutex m;
    std::set<std::uint64_t> acked;
    std::atomic<bool> cut{false};
    platform::power_cut::arm();
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t)
      pool.emplace_back([&, t] {
        try {
          listener_writer w(server->port());
          for (std::uint64_t i = 0; i < 30 && !cut; ++i) {
            const std::uint64_t start = (i * 4 + static_cast<std::uint64_t>(t)) * 4096;
            bool ok = false;
            try {
              ok = w.write(id, start, mixed_source_at(start, arriving_size(i)));
            } catch (const cloud::quill::out_of_space&) {
            }
            if (!ok) continue;
            std::lock_guard g(m);
            acked.insert(start);
            if (acked.size() == cut_after && !cut.exchange(true)) platform::power_cut::cut();
          }
        } catch (const std::exception&) {
        }
      });
    for (auto& t : pool) t.join();
    if (!cut.exchange(true)) platform::power_cut::cut();
    server.reset();
    h.reset();
    platform::power_cut::disarm();
    std::uint64_t counted = 0;
    expect_every_acknowledged_block(f, name, acked, counted, mixed_source_at);
    if (HasFatalFailure()) return;
    auto again = f.make();
    ASSERT_EQ(again->write2(id, 999 * 4096, source_at(999 * 4096), 4096, false), 4096);
    EXPECT_EQ(counted_in_db(f.db.path(), name), counted + 1);
  }
}

std::uint64_t journal_count_in(const fs::path& file) {
  image_journal j;
  std::stringstream s(velmor_test::read_file(file));
  return j.load(s) ? j.block_count : 0;
}

// A repository whose journal takes its time to be written, as a busy disk
// makes it: every write of a ".journal" waits first (for the time given, or
// until the gate opens).
class slow_journal_repository : public local_connection_op {
 public:
  slow_journal_repository(const fs::path& root, std::chrono::milliseconds wait)
      : connection_op(settings_of(root)),
        local_connection_op(settings_of(root), tessel::from_utf8(root.string())),
        wait_(wait) {}
  bool write_file(const std::wstring& path, imagex_base& record) override {
    if (path.size() > 8 && path.compare(path.size() - 8, 8, L".journal") == 0) {
      std::unique_lock l(m_);
      if (gated_) {
        ++held_;
        cv_.notify_all();
        // (opens by itself in the end, so that a test that fails ends)
        cv_.wait_for(l, std::chrono::seconds(10), [&] { return !gated_; });
      } else {
        l.unlock();
        std::this_thread::sleep_for(wait_);
      }
    }
    return local_connection_op::write_file(path, record);
  }
  using local_connection_op::write_file;
  void close_gate() {
    std::lock_guard l(m_);
    gated_ = true;
  }
  void open_gate() {
    {
      std::lock_guard l(m_);
      gated_ = false;
    }
    cv_.notify_all();
  }
  // Journal writes that came to the closed gate.
  int held() {
    std::lock_guard l(m_);
    return held_;
  }

 private:
  static cloud::quill::connection settings_of(const fs::path& root) {
    cloud::quill::connection c;
    c.type = cloud::quill::folder_type::LOCAL_FOLDER;
    c.detail.local.path = root.string();
    return c;
  }
  std::chrono::milliseconds wait_;
  std::mutex m_;
  std::condition_variable cv_;
  bool gated_ = false;
  int held_ = 0;
};

// The repository journal is written apart from the replies: the block whose
// count asks for it is answered while it is still being written, and so is
// every block it is not needed for; the first block that it must cover (the
// journal would fall more than five blocks behind) waits for it.
TEST(intake_journal, a_reply_waits_for_the_repository_journal_only_when_it_must) {
  folders f;
  auto repository = std::make_shared<slow_journal_repository>(f.repo.path(), std::chrono::milliseconds(0));
  auto h = f.make(repository);
  std::string name = image_name(78), id;
  h->create(id, f.info(name));
  ASSERT_FALSE(id.empty());
  const fs::path journal = f.repo / (name + ".journal");
  repository->close_gate();
  // Blocks 1 to 5: the third asks for the journal, which waits at the gate.
  for (std::uint64_t i = 0; i < 5; ++i)
    ASSERT_EQ(h->write2(id, static_cast<std::int64_t>(i * 4096), source_at(i * 4096), 4096, false), 4096);
  EXPECT_FALSE(fs::exists(journal)) << "a reply waited for the journal it asked for";
  EXPECT_EQ(repository->held(), 1);
  // The sixth would leave the journal six blocks behind.
  std::atomic<bool> answered{false};
  std::thread sixth([&] {
    EXPECT_EQ(h->write2(id, 5 * 4096, source_at(5 * 4096), 4096, false), 4096);
    answered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(answered.load()) << "the sixth block was answered with the journal still at nothing";
  repository->open_gate();
  sixth.join();
  EXPECT_TRUE(answered.load());
  EXPECT_GE(journal_count_in(journal), 3u);
}

// The repository journal, which readers follow, is written apart from the
// replies, and yet never counts more than five blocks fewer than have been
// acknowledged: when it is slow, the replies wait for it. Four writers; the
// journal read after every acknowledgement (the last time by another
// process).
TEST(intake_journal, the_repository_journal_is_never_more_than_five_acknowledged_blocks_behind) {
  folders f;
  auto h = f.make(std::make_shared<slow_journal_repository>(f.repo.path(), std::chrono::milliseconds(40)));
  std::string name = image_name(76), id;
  h->create(id, f.info(name));
  ASSERT_FALSE(id.empty());
  const fs::path journal = f.repo / (name + ".journal");
  std::atomic<std::uint64_t> acknowledged{0};
  std::atomic<std::uint64_t> worst{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < 4; ++t)
    pool.emplace_back([&, t] {
      for (std::uint64_t i = 0; i < 15; ++i) {
        std::uint64_t start = (i * 4 + static_cast<std::uint64_t>(t)) * 4096;
        if (h->write2(id, static_cast<std::int64_t>(start), source_at(start), 4096, false) != 4096) return;
        const std::uint64_t a = ++acknowledged;
        const std::uint64_t r = journal_count_in(journal);
        std::uint64_t behind = a > r ? a - r : 0, seen = worst.load();
        while (behind > seen && !worst.compare_exchange_weak(seen, behind)) {
        }
      }
    });
  for (auto& t : pool) t.join();
  EXPECT_EQ(acknowledged.load(), 60u);
  EXPECT_LE(worst.load(), 5u) << "the repository journal fell further behind the acknowledged blocks";
  settle_journal(h->get_instances(id));
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t child = ::fork();
  if (child == 0) {
    std::uint64_t c = journal_count_in(journal);
    ::_exit(::write(p[1], &c, sizeof c) == sizeof c ? 0 : 1);
  }
  ::close(p[1]);
  std::uint64_t in_repository = 0;
  ASSERT_EQ(::read(p[0], &in_repository, sizeof in_repository), static_cast<ssize_t>(sizeof in_repository));
  ::close(p[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_GE(in_repository, 60u - 5u);
}

// Once an image is closed, or its header deleted by its reader with all its
// files, no journal write asked before lands after: the closed journal
// stays the one the close wrote, and a deleted one stays deleted.
TEST(intake_journal, no_journal_is_written_after_the_image_is_closed_or_removed) {
  for (const bool close : {true, false}) {
    SCOPED_TRACE(close ? "closed" : "removed");
    folders f;
    auto h = f.make(std::make_shared<slow_journal_repository>(f.repo.path(), std::chrono::milliseconds(60)));
    std::string name = image_name(77), id;
    h->create(id, f.info(name));
    ASSERT_FALSE(id.empty());
    // The third block asks for the journal, which is slow to come.
    for (std::uint64_t i = 0; i < 3; ++i)
      ASSERT_EQ(h->write2(id, static_cast<std::int64_t>(i * 4096), source_at(i * 4096), 4096, false), 4096);
    const fs::path journal = f.repo / (name + ".journal");
    if (close) {
      ASSERT_TRUE(h->close(id, false));
      ASSERT_EQ(journal_count_in(journal), 3u);
      struct stat before{};
      ASSERT_EQ(::stat(journal.c_str(), &before), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      struct stat after{};
      ASSERT_EQ(::stat(journal.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino) << "the journal was written again after the close";
    } else {
      ASSERT_TRUE(h->delete_file(name));
      EXPECT_FALSE(fs::exists(journal));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_FALSE(fs::exists(journal)) << "the journal of a removed image came back";
    }
  }
}

}  // namespace
}  // namespace server::test
