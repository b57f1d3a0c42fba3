// One disk sent by the job's workers through the RPC writer into the image
// intake on loopback, replayed from the intake's block files.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <thrift/processor/TMultiplexedProcessor.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "client/replication/replication_task.hpp"
#include "platform/clock.hpp"
#include "common/connections/ssl_socket_factory.hpp"
#include "loopback_listener.hpp"
#include "replication_fixture.hpp"
#include "tls_keys.hpp"
#include "tessel/common/digest.hpp"

namespace client::replication::test {
namespace {

struct replicate_disk_test : ::testing::Test, server::test::folders {
  program_folder program;
  owner me;
  std::shared_ptr<server::test::intake> intake = make();
  server::test::loopback_server server{intake};
  velmor_test::temp_dir disks{"disks"};
  std::string name = server::test::image_name(1);

  std::shared_ptr<file_disk_job> make_job(int workers, bool compress, std::int8_t block_mib = 1) {
    auto job = std::make_shared<file_disk_job>(me, platform::utf8_to_wide(job_guid),
                                               request(repo.path().string(), workers, compress, block_mib));
    job->port = server.port();
    return job;
  }
  client_job_progress_ptr progress_for(client_job& job, std::uint64_t size) {
    auto p = std::make_shared<client_job_progress>();
    p->size = size;
    p->backup = size;
    EXPECT_TRUE(job.get_output_image_info("disk-0", *p));
    job.progress["disk-0"] = p;
    return p;
  }
};

// The sums the server knows of `bytes`, in blocks of `block`.
std::vector<cloud::quill::data_checksum> sums_of(const std::string& bytes, std::uint64_t block) {
  std::vector<cloud::quill::data_checksum> known;
  for (std::uint64_t at = 0; at < bytes.size(); at += block) {
    cloud::quill::data_checksum c;
    c.start = static_cast<std::int64_t>(at);
    c.length = static_cast<std::int64_t>(block);
    c.checksum = tessel::md5_hex(bytes.substr(at, block));
    known.push_back(c);
  }
  return known;
}

// The checksum range of a whole disk.
cloud::quill::data_range whole_range(std::uint64_t size) {
  cloud::quill::data_range whole;
  whole.offset = whole.start = 0;
  whole.length = static_cast<std::int64_t>(size);
  return whole;
}

TEST_F(replicate_disk_test, sends_the_whole_disk_with_every_worker_count_and_compression) {
  const std::uint64_t size = 6 * 1024 * 1024 + 4096;  // a short last block
  const std::string bytes = mixed_bytes(size, 7);
  velmor_test::write_file(disks / "d0.img", bytes);
  struct row {
    int workers;
    bool compress;
  };
  int n = 1;
  for (row r : {row{4, true}, row{1, false}, row{3, false}}) {
    SCOPED_TRACE(testing::Message() << r.workers << " workers, compress " << r.compress);
    auto job = make_job(r.workers, r.compress);
    job->create_client_job.disks["disk-0"].name = server::test::image_name(n);
    job->disks[0] = disks / "d0.img";
    auto p = progress_for(*job, size);
    auto blocks = whole_disk(size, 1 << 20);
    ASSERT_TRUE(job->replicate_disk(0, size, blocks, {}, *p));
    EXPECT_EQ(p->offset, size);
    EXPECT_EQ(p->progress, size);
    EXPECT_TRUE(p->closed);
    EXPECT_TRUE(p->completeds.empty());
    EXPECT_EQ(replay(repo.path(), server::test::image_name(n), size), bytes);
    ASSERT_FALSE(job->messages.empty());
    EXPECT_EQ(job->messages.back()->fmt, "Disk %1% read completed, data size is %2%.");
    EXPECT_EQ(job->messages.back()->desc, "Disk 0 read completed, data size is " + std::to_string(size) + ".");
    // A complete disk returns at once.
    EXPECT_TRUE(job->replicate_disk(0, size, blocks, {}, *p));
    ++n;
  }
}

TEST_F(replicate_disk_test, known_checksums_skip_blocks_and_oversize_blocks_go_alone) {
  const std::uint64_t size = 4 << 20;
  const std::string bytes = mixed_bytes(size, 11);
  velmor_test::write_file(disks / "d0.img", bytes);
  auto job = make_job(2, true);
  job->disks[0] = disks / "d0.img";
  auto p = progress_for(*job, size);
  // A 3 MiB block in 1 MiB batches, then 1 MiB whose checksum the server has.
  std::vector<replication_block_ptr> blocks{std::make_shared<replication_block>(0, 3 << 20, 0),
                                            std::make_shared<replication_block>(3 << 20, 1 << 20, 3 << 20)};
  cloud::quill::data_checksum known;
  known.start = 3 << 20;
  known.length = 1 << 20;
  known.checksum = tessel::md5_hex(bytes.substr(3 << 20));
  ASSERT_TRUE(job->replicate_disk(0, size, blocks, {known}, *p));
  EXPECT_EQ(p->deduplication, 1u << 20);
  EXPECT_EQ(p->backup, 3u << 20);
  EXPECT_EQ(p->progress, 3u << 20);
  std::string expected = bytes;
  std::fill(expected.begin() + (3 << 20), expected.end(), '\0');
  EXPECT_EQ(replay(repo.path(), name, size), expected);
  EXPECT_EQ(job->messages.back()->fmt, "Disk %1% read completed, data size is %2%. (Deduped size %3%)");
}

// A reader that fails at one range of the disk.
class failing_reader : public disk::universal_rw {
 public:
  failing_reader(std::shared_ptr<disk::universal_rw> inner, std::uint64_t bad_from, std::uint64_t bad_to)
      : inner_(std::move(inner)), from_(bad_from), to_(bad_to) {}
  std::wstring path() const override { return inner_->path(); }
  using universal_rw::read;
  using universal_rw::write;
  bool read(std::uint64_t offset, std::uint32_t length, void* buffer, std::uint32_t& got) override {
    if (offset < to_ && offset + length > from_) {
      got = 0;
      return false;
    }
    return inner_->read(offset, length, buffer, got);
  }
  bool write(std::uint64_t, const void*, std::uint32_t, std::uint32_t&) override { return false; }
  bool read_sectors(std::uint64_t, std::uint32_t, void*, std::uint32_t&) override { return false; }
  bool write_sectors(std::uint64_t, const void*, std::uint32_t, std::uint32_t&) override { return false; }
  std::shared_ptr<universal_rw> clone() override {
    return std::make_shared<failing_reader>(inner_->clone(), from_, to_);
  }

 private:
  std::shared_ptr<disk::universal_rw> inner_;
  std::uint64_t from_, to_;
};

TEST_F(replicate_disk_test, a_read_error_discards_the_image_and_keeps_the_confirmed_prefix) {
  const std::uint64_t size = 4 << 20;
  velmor_test::write_file(disks / "d0.img", mixed_bytes(size, 3));
  auto job = make_job(1, false);
  job->disks[0] = disks / "d0.img";
  job->make_reader = [](const fs::path& p) {
    return std::make_shared<failing_reader>(disk::direct_io_rw::open(p.wstring(), true), 2 << 20, (2 << 20) + 512);
  };
  auto p = progress_for(*job, size);
  auto blocks = whole_disk(size, 1 << 20);
  EXPECT_FALSE(job->replicate_disk(0, size, blocks, {}, *p));
  // The two blocks before the bad one were confirmed: each is below the
  // offset or kept among the completed blocks (the next batch, read while
  // the last confirmed one was on its way, may hold the offset back at its
  // start); nothing from the bad block on counts as sent.
  std::set<std::uint64_t> completed;
  for (const auto& b : p->completeds) completed.insert(static_cast<std::uint64_t>(b->offset));
  EXPECT_LE(p->offset, 2u << 20);
  for (std::uint64_t at = 0; at < (2u << 20); at += 1 << 20)
    EXPECT_TRUE(at + (1 << 20) <= p->offset || completed.count(at)) << at;
  EXPECT_TRUE(completed.lower_bound(2u << 20) == completed.end());
  EXPECT_NE(job->state & job_state_discard, 0u);
  EXPECT_EQ(job->messages.back()->desc, "Failed to read data from disk 0.");
  EXPECT_TRUE(p->closed);
}

TEST_F(replicate_disk_test, an_unopenable_disk_ends_after_bounded_attempts) {
  platform::fake_clock clock;
  platform::scoped_clock use(clock);
  auto job = make_job(1, false);  // no disk 0 in its table
  auto p = progress_for(*job, 1 << 20);
  auto blocks = whole_disk(1 << 20, 1 << 20);
  std::atomic<bool> done{false};
  bool result = true;
  std::thread t([&] {
    result = job->replicate_disk(0, 1 << 20, blocks, {}, *p);
    done = true;
  });
  while (!done) {
    clock.wait_for_blocked(1, std::chrono::milliseconds(200));
    clock.advance(std::chrono::seconds(1));
  }
  t.join();
  EXPECT_FALSE(result);
  EXPECT_NE(job->state & job_state_error, 0u);
  int failures = 0;
  for (const auto& m : job->messages) failures += m->fmt == "Failed to protect disk %1%.";
  // Repeated messages of the same text are kept once in a row.
  EXPECT_EQ(failures, 1);
}

TEST_F(replicate_disk_test, a_non_positive_block_size_fails_the_job) {
  velmor_test::write_file(disks / "d0.img", std::string(1 << 20, 'x'));
  auto job = make_job(1, false, 0);
  job->disks[0] = disks / "d0.img";
  EXPECT_EQ(job->block_size, 0);
  auto p = progress_for(*job, 1 << 20);
  auto blocks = whole_disk(1 << 20, 1 << 20);
  EXPECT_FALSE(job->replicate_disk(0, 1 << 20, blocks, {}, *p));
  EXPECT_NE(job->state & job_state_error, 0u);
  EXPECT_EQ(p->offset, 0u);
}

// Reads and read announcements of the disk, in the order they came, by
// offset (shared by the clones of the workers).
class announcing_reader : public disk::universal_rw {
 public:
  struct shared {
    std::mutex m;
    std::vector<std::pair<char, std::uint64_t>> events;  // 'a'nnounced or 'r'ead, offset
    std::map<std::uint64_t, std::uint32_t> announced;    // offset -> length
  };
  announcing_reader(std::shared_ptr<disk::universal_rw> inner, std::shared_ptr<shared> s)
      : inner_(std::move(inner)), s_(std::move(s)) {}
  std::wstring path() const override { return inner_->path(); }
  using universal_rw::read;
  using universal_rw::write;
  bool read(std::uint64_t offset, std::uint32_t length, void* buffer, std::uint32_t& got) override {
    {
      std::lock_guard g(s_->m);
      s_->events.emplace_back('r', offset);
    }
    return inner_->read(offset, length, buffer, got);
  }
  void will_read(std::uint64_t offset, std::uint32_t length) override {
    std::lock_guard g(s_->m);
    s_->events.emplace_back('a', offset);
    s_->announced[offset] = length;
  }
  bool write(std::uint64_t, const void*, std::uint32_t, std::uint32_t&) override { return false; }
  bool read_sectors(std::uint64_t, std::uint32_t, void*, std::uint32_t&) override { return false; }
  bool write_sectors(std::uint64_t, const void*, std::uint32_t, std::uint32_t&) override { return false; }
  std::shared_ptr<universal_rw> clone() override { return std::make_shared<announcing_reader>(inner_->clone(), s_); }

 private:
  std::shared_ptr<disk::universal_rw> inner_;
  std::shared_ptr<shared> s_;
};

// Scattered small blocks (the changes a journal recorded), in batches of
// 1 MiB: before the first batch reads its first block, the blocks that batch
// takes are announced to the disk's reader, and none of a later batch (with
// more workers, one read ahead meanwhile needs no announcement); no block is
// announced twice, each with its length; what reaches the image is the
// disk's.
TEST_F(replicate_disk_test, a_batch_announces_the_blocks_it_takes_before_it_reads_them) {
  const std::uint64_t size = 6 << 20, block = 64 << 10;
  const std::string bytes = mixed_bytes(size, 71);
  velmor_test::write_file(disks / "d0.img", bytes);
  for (int workers : {1, 4}) {
    SCOPED_TRACE(workers);
    auto job = make_job(workers, false);
    job->disks[0] = disks / "d0.img";
    auto seen = std::make_shared<announcing_reader::shared>();
    job->make_reader = [seen](const fs::path& p) {
      return std::make_shared<announcing_reader>(disk::direct_io_rw::open(p.wstring(), true), seen);
    };
    auto p = progress_for(*job, size);
    // Every other block: 48 blocks, 16 of them to a batch.
    std::vector<replication_block_ptr> blocks;
    for (std::uint64_t at = 0; at < size; at += 2 * block)
      blocks.push_back(std::make_shared<replication_block>(at, block, at));
    const std::size_t per_batch = (1 << 20) / block;
    std::set<std::uint64_t> first_batch;
    for (std::size_t i = 0; i < per_batch; ++i) first_batch.insert(blocks[i]->start);
    ASSERT_TRUE(job->replicate_disk(0, size, blocks, {}, *p));
    std::string expected(size, '\0');
    for (std::uint64_t at = 0; at < size; at += 2 * block) expected.replace(at, block, bytes, at, block);
    EXPECT_TRUE(replay(repo.path(), name, size) == expected);
    std::set<std::uint64_t> before_first_read, announced;
    bool read_yet = false;
    int twice = 0;
    for (const auto& [what, at] : seen->events) {
      if (what == 'r') {
        read_yet = true;
        continue;
      }
      twice += !announced.insert(at).second;
      if (!read_yet) before_first_read.insert(at);
    }
    if (workers == 1)
      EXPECT_EQ(before_first_read, first_batch);
    else
      EXPECT_TRUE(std::includes(first_batch.begin(), first_batch.end(), before_first_read.begin(),
                                before_first_read.end()));
    EXPECT_FALSE(before_first_read.empty());
    EXPECT_EQ(twice, 0);
    for (const auto& [at, length] : seen->announced) EXPECT_EQ(length, block) << at;
  }
}

}  // namespace
}  // namespace client::replication::test

namespace client::replication::test {
namespace {

std::vector<std::string> block_files(const fs::path& repo, const std::string& name) {
  std::vector<std::string> out;
  for (int i = 0;; ++i) {
    char tail[32];
    std::snprintf(tail, sizeof tail, "-%08d", i);
    if (!fs::exists(repo / (name + tail))) break;
    out.push_back(name + tail);
  }
  return out;
}

TEST_F(replicate_disk_test, kill_9_at_random_instants_then_a_new_process_finishes) {
  const std::uint64_t size = 24 << 20;
  const std::string bytes = mixed_bytes(size, 21);
  velmor_test::write_file(disks / "d0.img", bytes);
  std::mt19937 rng(99);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string image = server::test::image_name(10 + round);
    fs::remove_all(program.dir.path() / "jobs");
    pid_t child = fork();
    if (child == 0) {
      auto job = make_job(4, round != 1);
      job->create_client_job.disks["disk-0"].name = image;
      job->disks[0] = disks / "d0.img";
      auto p = progress_for(*job, size);
      auto blocks = whole_disk(size, 1 << 20);
      job->replicate_disk(0, size, blocks, {}, *p);
      _exit(0);
    }
    ::usleep(static_cast<useconds_t>(1050000 + rng() % 900000));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    // A new job reads the status the killed one left.
    auto job = make_job(4, round != 1);
    job->create_client_job.disks["disk-0"].name = image;
    job->disks[0] = disks / "d0.img";
    job->load_status(job->status_path);
    client_job_progress_ptr p;
    if (job->progress.count("disk-0")) {
      p = job->progress["disk-0"];
    } else {
      p = progress_for(*job, size);
    }
    // Every block the status counts as sent is stored.
    const std::string stored = replay(repo.path(), image, size);
    EXPECT_EQ(stored.substr(0, p->offset), bytes.substr(0, p->offset));
    std::uint64_t counted = p->offset;
    for (const auto& c : p->completeds) {
      EXPECT_EQ(stored.substr(c->offset, c->length), bytes.substr(c->offset, c->length));
      counted += c->length;
    }
    const auto before = block_files(repo.path(), image).size();
    auto blocks = whole_disk(size, 1 << 20);
    ASSERT_TRUE(job->replicate_disk(0, size, blocks, {}, *p));
    EXPECT_EQ(replay(repo.path(), image, size), bytes);
    // Only what the status did not count was sent again (the intake may
    // still store the batches of the killed process's four workers).
    const auto sent = block_files(repo.path(), image).size() - before;
    EXPECT_LE(sent, ((size - std::min(counted, size) + (1 << 20) - 1) >> 20) + 4);
  }
}

TEST(replicate_disk_tls, a_disk_over_mutual_tls_into_the_intake) {
  program_folder program;
  server::test::folders store;
  auto intake = store.make();
  velmor_test::temp_dir server_keys{"srv"};
  velmor_test::tls_key_pair pair;
  pair.write(server_keys.path());
  pair.write(program.dir.path());
  auto mux = std::make_shared<apache::thrift::TMultiplexedProcessor>();
  mux->registerProcessor("image_operation", std::make_shared<cloud::quill::image_operation_serviceProcessor>(intake));
  velmor_test::loopback_listener l(
      mux, cloud::quill::make_listener_ssl_factory(platform::utf8_to_wide(server_keys.path().string())));
  velmor_test::temp_dir disks{"disks"};
  const std::uint64_t size = 3 << 20;
  const std::string bytes = mixed_bytes(size, 5);
  velmor_test::write_file(disks / "d0.img", bytes);
  owner me;
  auto r = request(store.repo.path().string(), 2, true);
  r.transmit_type = cloud::quill::transport_type::RPC_SSL;
  auto job = std::make_shared<file_disk_job>(me, platform::utf8_to_wide(job_guid), r);
  job->port = l.port();
  job->disks[0] = disks / "d0.img";
  auto p = std::make_shared<client_job_progress>();
  p->size = size;
  ASSERT_TRUE(job->get_output_image_info("disk-0", *p));
  job->progress["disk-0"] = p;
  auto blocks = whole_disk(size, 1 << 20);
  ASSERT_TRUE(job->replicate_disk(0, size, blocks, {}, *p));
  EXPECT_EQ(replay(store.repo.path(), server::test::image_name(1), size), bytes);
}

}  // namespace
}  // namespace client::replication::test

namespace client::replication::test {
namespace {

TEST_F(replicate_disk_test, a_second_run_with_the_finished_journal_sends_only_changed_blocks) {
  const std::uint64_t size = 8 << 20;
  std::string bytes = mixed_bytes(size, 31);
  velmor_test::write_file(disks / "d0.img", bytes);
  auto first = make_job(2, true);
  first->disks[0] = disks / "d0.img";
  auto p = progress_for(*first, size);
  const cloud::quill::data_range whole = whole_range(size);
  first->checksum_ranges[p->uri] = {whole};
  auto blocks = whole_disk(size, 1 << 20);
  ASSERT_TRUE(first->replicate_disk(0, size, blocks, {}, *p));
  EXPECT_EQ(p->checksums.size(), 8u);
  first->state = cloud::quill::job_state::job_state_finished;
  const std::string journal = first->get_client_job_detail().journal;
  ASSERT_FALSE(journal.empty());

  // Two blocks change.
  for (std::size_t at : {std::size_t{1} << 20, std::size_t{6} << 20}) bytes[at + 17] ^= 0x5a;
  velmor_test::write_file(disks / "d0.img", bytes);
  const std::string second_image = server::test::image_name(2);
  auto second = make_job(2, true);
  second->create_client_job.disks["disk-0"].name = second_image;
  second->disks[0] = disks / "d0.img";
  second->previous_journals = journals_status_from_text(journal);
  auto q = progress_for(*second, size);
  auto again = whole_disk(size, 1 << 20);
  ASSERT_TRUE(second->replicate_disk(0, size, again, {}, *q));
  EXPECT_EQ(q->deduplication, 6u << 20);
  EXPECT_EQ(q->progress, 2u << 20);
  // The second image holds the two changed blocks only; over the first it
  // gives the new disk.
  std::string replica = replay(repo.path(), name, size);
  const std::string changes = replay(repo.path(), second_image, size);
  for (std::size_t at : {std::size_t{1} << 20, std::size_t{6} << 20})
    replica.replace(at, 1 << 20, changes.substr(at, 1 << 20));
  EXPECT_EQ(replica, bytes);
  std::string untouched = changes;
  for (std::size_t at : {std::size_t{1} << 20, std::size_t{6} << 20}) std::fill_n(untouched.begin() + at, 1 << 20, '\0');
  EXPECT_EQ(untouched, std::string(size, '\0'));
}

}  // namespace
}  // namespace client::replication::test

namespace client::replication::test {
namespace {

// The record offsets of each block file of the image, in file order.
std::vector<std::vector<std::uint64_t>> batches_of(const fs::path& repo, const std::string& name) {
  std::vector<std::vector<std::uint64_t>> out;
  for (int i = 0;; ++i) {
    char tail[32];
    std::snprintf(tail, sizeof tail, "-%08d", i);
    const fs::path file = repo / (name + tail);
    if (!fs::exists(file)) break;
    server::image_block block;
    std::stringstream s(velmor_test::read_file(file));
    EXPECT_TRUE(block.load(s)) << file;
    std::vector<std::uint64_t> offsets;
    if (block.start == server::packed_list_start)
      for (const auto& r : server::read_packed_block_list(block.expand())) offsets.push_back(r.start);
    else
      offsets.push_back(block.start);
    out.push_back(offsets);
  }
  return out;
}

// Blocks whose sums the server knows, most unchanged, read from the disk or
// from a source file (a snapshot's copy of the volume): however many workers
// read and sum them (those that wait for the lock sum later blocks ahead),
// the batches are those one worker makes, every changed block is sent with
// its new sum kept, and every unchanged one is counted and not sent.
TEST_F(replicate_disk_test, known_checksums_give_the_same_batches_with_any_number_of_workers) {
  const std::uint64_t size = 8 << 20, block = 128 << 10;
  const std::string before = mixed_bytes(size, 41);
  std::string bytes = before;
  const std::set<std::uint64_t> changed{0, 1, 2, 9, 20, 21, 33, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 60, 63};
  for (std::uint64_t n : changed) bytes[n * block + 5] ^= 0x33;
  const fs::path snapshot = disks / "snapshot.img";
  velmor_test::write_file(snapshot, bytes);
  const auto known = sums_of(before, block);
  const cloud::quill::data_range whole = whole_range(size);
  std::vector<std::vector<std::uint64_t>> one_worker;
  int n = 1;
  for (bool from_file : {false, true})
  for (int workers : {1, 4, 8}) {
    SCOPED_TRACE(testing::Message() << workers << " workers" << (from_file ? ", from a source file" : ""));
    // Read from the source file, the disk holds other bytes.
    velmor_test::write_file(disks / "d0.img", from_file ? before : bytes);
    const std::string image = server::test::image_name(n++);
    auto job = make_job(workers, true);
    job->create_client_job.disks["disk-0"].name = image;
    job->disks[0] = disks / "d0.img";
    auto p = progress_for(*job, size);
    job->checksum_ranges[p->uri] = {whole};
    auto blocks = whole_disk(size, block);
    if (from_file) {
      auto path = std::make_shared<std::string>(snapshot.string());
      for (auto& b : blocks) b->source_path = path;
    }
    ASSERT_TRUE(job->replicate_disk(0, size, blocks, known, *p));
    EXPECT_EQ(p->deduplication, (size / block - changed.size()) * block);
    EXPECT_EQ(p->progress, changed.size() * block);
    std::string expected(size, '\0');
    for (std::uint64_t c : changed) expected.replace(c * block, block, bytes.substr(c * block, block));
    EXPECT_EQ(replay(repo.path(), image, size), expected);
    // The sums kept are those of the bytes sent.
    ASSERT_EQ(p->checksums.size(), size / block);
    for (const auto& b : p->checksums)
      EXPECT_EQ(b->checksum, tessel::md5_hex(bytes.substr(static_cast<std::size_t>(b->offset), block))) << b->offset;
    auto batches = batches_of(repo.path(), image);
    std::sort(batches.begin(), batches.end());
    if (workers == 1 && !from_file) {
      one_worker = batches;
      // Batches of at most 1 MiB of data, each ended by its tenth unchanged
      // block: the record offsets in 128 KiB blocks.
      const std::vector<std::vector<std::uint64_t>> expected_blocks{
          {0, 1, 2, 9}, {20, 21}, {33}, {40, 41, 42, 43, 44, 45, 46, 47}, {48, 49}, {60, 63}};
      std::vector<std::vector<std::uint64_t>> expected_batches;
      for (const auto& list : expected_blocks) {
        expected_batches.emplace_back();
        for (std::uint64_t n : list) expected_batches.back().push_back(n * block);
      }
      EXPECT_EQ(batches, expected_batches);
    } else
      EXPECT_EQ(batches, one_worker);
  }
}

// Reads of the disk, counted by offset; the read of the first block waits,
// so that the worker holding the lock keeps it while the others sum ahead.
class slow_first_reader : public disk::universal_rw {
 public:
  struct shared {
    std::mutex m;
    std::map<std::uint64_t, int> reads;
    std::map<std::uint64_t, std::thread::id> reader_of;  // the last thread to read each
    int others_while_first = -1;  // reads of other blocks while the first waited
    bool hold_first = true;
  };
  slow_first_reader(std::shared_ptr<disk::universal_rw> inner, std::shared_ptr<shared> s)
      : inner_(std::move(inner)), s_(std::move(s)) {}
  std::wstring path() const override { return inner_->path(); }
  using universal_rw::read;
  using universal_rw::write;
  bool read(std::uint64_t offset, std::uint32_t length, void* buffer, std::uint32_t& got) override {
    if (offset == 0 && s_->hold_first) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    {
      std::lock_guard g(s_->m);
      ++s_->reads[offset];
      s_->reader_of[offset] = std::this_thread::get_id();
      if (offset == 0) {
        s_->others_while_first = 0;
        for (const auto& [at, n] : s_->reads) s_->others_while_first += at != 0 ? n : 0;
      }
    }
    return inner_->read(offset, length, buffer, got);
  }
  bool write(std::uint64_t, const void*, std::uint32_t, std::uint32_t&) override { return false; }
  bool read_sectors(std::uint64_t, std::uint32_t, void*, std::uint32_t&) override { return false; }
  bool write_sectors(std::uint64_t, const void*, std::uint32_t, std::uint32_t&) override { return false; }
  std::shared_ptr<universal_rw> clone() override { return std::make_shared<slow_first_reader>(inner_->clone(), s_); }

 private:
  std::shared_ptr<disk::universal_rw> inner_;
  std::shared_ptr<shared> s_;
};

// A disk of `size` bytes whose every block of `block` changed since its known
// sum, sent by `workers` workers whose reads are counted (the first block's
// held 500 ms when `hold_first`); the image and the sums kept are checked to
// be the disk's. The counts are returned.
std::shared_ptr<slow_first_reader::shared> every_block_changed(replicate_disk_test& t, std::uint64_t size,
                                                               std::uint64_t block, int workers, bool hold_first,
                                                               bool sums_known = true) {
  const std::string before = mixed_bytes(size, 43);
  std::string bytes = before;
  for (std::uint64_t at = 0; at < size; at += block) bytes[at + 9] ^= 0x5a;
  velmor_test::write_file(t.disks / "d0.img", bytes);
  auto job = t.make_job(workers, true);
  job->disks[0] = t.disks / "d0.img";
  auto counts = std::make_shared<slow_first_reader::shared>();
  counts->hold_first = hold_first;
  job->make_reader = [counts](const fs::path& p) {
    return std::make_shared<slow_first_reader>(disk::direct_io_rw::open(p.wstring(), true), counts);
  };
  auto p = t.progress_for(*job, size);
  job->checksum_ranges[p->uri] = {whole_range(size)};
  auto blocks = whole_disk(size, block);
  const auto known = sums_known ? sums_of(before, block) : std::vector<cloud::quill::data_checksum>{};
  EXPECT_TRUE(job->replicate_disk(0, size, blocks, known, *p));
  EXPECT_EQ(replay(t.repo.path(), t.name, size), bytes);
  EXPECT_EQ(p->checksums.size(), size / block);
  for (const auto& b : p->checksums)
    EXPECT_EQ(b->checksum, tessel::md5_hex(bytes.substr(static_cast<std::size_t>(b->offset), block))) << b->offset;
  return counts;
}

// Every block changed since its known sum: while one worker reads the first
// block under the lock, the others sum the later ones ahead, as many as may
// be kept, and stop; their bytes are sent by their batches
// without a second read, and so are those of the blocks summed after them.
// What is sent and the sums kept are those of the disk.
// The room of copied kept bytes goes back to the next sums: given rooms
// come back as they were (size and bytes), empty ones are not kept, and no
// more are kept than sums may run at once.
TEST(replication_context_spares, rooms_come_back_and_are_bounded) {
  client_job_progress progress;
  replication_context ctx(progress, 1 << 20, false);
  const std::size_t none = std::string().capacity();
  EXPECT_EQ(ctx.take_spare().capacity(), none);
  ctx.give_spare(std::string());
  EXPECT_EQ(ctx.take_spare().capacity(), none);
  std::string room(1 << 20, 'r');
  const char* where = room.data();
  ctx.give_spare(std::move(room));
  std::string back = ctx.take_spare();
  EXPECT_EQ(back.data(), where);
  EXPECT_EQ(back, std::string(1 << 20, 'r'));
  for (int i = 0; i < 3 * replication_context::ahead_keep; ++i) ctx.give_spare(std::string(4096 + i, 'x'));
  int kept = 0;
  while (ctx.take_spare().capacity() > none && kept <= 3 * replication_context::ahead_keep) ++kept;
  EXPECT_EQ(kept, replication_context::ahead_keep);
}

TEST_F(replicate_disk_test, a_changed_block_summed_ahead_is_sent_without_a_second_read) {
  const std::uint64_t size = 1 << 20, block = 32 << 10;
  const auto counts = every_block_changed(*this, size, block, 4, true);
  std::string counted, once;
  for (std::uint64_t at = block; at < size; at += block) {
    counted += std::to_string(counts->reads[at]) + " ";
    once += "1 ";
  }
  EXPECT_EQ(counted, once) << "reads of the blocks after the first";
  // (the first block may be taken ahead too, by a worker that came before
  // the lock holder reached it: its room is then one of those)
  EXPECT_LE(counts->others_while_first, replication_context::ahead_keep);
  EXPECT_GE(counts->others_while_first, replication_context::ahead_keep - 1);
}

// One worker, every block changed since its known sum: while a batch is on
// its way, the worker's companion sums the next blocks ahead (a worker alone
// has no other worker's lock to wait for), and their batches send the bytes
// it kept without reading them again.
// The same in a first pass, where no sum is known: each block is read once,
// by the batch that sends it (taken while the batch before it is on its way;
// see the generations test of the next batch).
TEST_F(replicate_disk_test, a_lone_worker_sums_the_next_blocks_while_its_batch_is_sent) {
  const std::uint64_t size = 8 << 20, block = 1 << 20;
  for (bool sums_known : {true, false}) {
    SCOPED_TRACE(sums_known ? "sums known" : "a first pass");
    const auto counts = every_block_changed(*this, size, block, 1, false, sums_known);
    for (std::uint64_t at = 0; at < size; at += block) EXPECT_EQ(counts->reads[at], 1) << at;
  }
}

}  // namespace
}  // namespace client::replication::test
