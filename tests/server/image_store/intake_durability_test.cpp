// What the intake's write path keeps through a restart, a kill -9 and a
// power cut while several writers stream into one image: every block it
// acknowledged is there and equal, and the count read at the restart never
// covers a block that is not.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "common/image_format/counted_blocks.hpp"
#include "intake_fixture.hpp"
#include "platform/power_cut.hpp"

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

// Checks the image after a restart: every counted block file loads and is
// the source at its start, every acknowledged start is among them, and
// the count is the one the restart reads.
void expect_every_acknowledged_block(const folders& f, const std::string& name, const std::set<std::uint64_t>& acked,
                                     std::uint64_t& counted) {
  counted = counted_in_db(f.db.path(), name);
  ASSERT_NE(counted, ~0ull);
  std::set<std::uint64_t> present;
  for (std::uint64_t k = 0; k < counted; ++k) {
    fs::path p = f.repo / (name + block_suffix(k));
    ASSERT_TRUE(fs::exists(p)) << "block " << k << " of " << counted << " is counted and missing";
    image_block b;
    std::stringstream s(velmor_test::read_file(p));
    ASSERT_TRUE(b.load(s)) << k;
    ASSERT_EQ(b.expand(), source_at(b.start, b.length)) << "block " << k << " differs from the source";
    present.insert(b.start);
  }
  for (std::uint64_t start : acked) ASSERT_TRUE(present.count(start)) << "acknowledged block at " << start << " lost";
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

}  // namespace
}  // namespace server::test
