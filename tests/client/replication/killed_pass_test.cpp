// A replication pass killed with SIGKILL at random instants: a new process
// loads the job from its files, merges what the server was last told, and
// finishes the pass. The replica is the disk, and what the new process sends
// again is only what neither the saved status nor the server's detail
// counted, plus the batch each of the killed process's workers had in flight.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "../../disk_images.hpp"
#include "client/snapshots/vss_snapshot.hpp"
#include "client/records/journal_text.hpp"
#include "common/disk/disk_uri.hpp"
#include "replication_fixture.hpp"
#include "tessel/common/digest.hpp"

namespace client::replication::test {
namespace {

constexpr std::uint64_t MiB = 1 << 20;

// The intake keeping the last detail a client reported and handing its
// progress back as the server's view of the job.
class reporting_intake : public server::test::intake {
 public:
  using server::test::intake::intake;
  bool update_client_job_detail(const std::string&, const cloud::quill::client_job_detail& d) override {
    std::lock_guard<std::mutex> g(m_);
    last_ = d;
    return true;
  }
  void get_client_job_create_detail(cloud::quill::create_client_job& out, const std::string&) override {
    std::lock_guard<std::mutex> g(m_);
    out.progress = last_.progress;
  }
  // Each block takes the intake a while, so a pass lasts long enough to be
  // killed in the middle of it.
  int32_t write(const std::string& id, const int64_t start, const std::string& buffer) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(45));
    return server::test::intake::write(id, start, buffer);
  }
  int32_t write2(const std::string& id, const int64_t start, const std::string& buffer, const int32_t n,
                 const bool compressed) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(45));
    return server::test::intake::write2(id, start, buffer, n, compressed);
  }
  // The process killed once the intake has closed its image, before it
  // hears the answer.
  std::atomic<pid_t> kill_on_close{0};
  bool close3(const std::string& id, const bool canceled, const bool checkpoint,
              const std::string& comment) override {
    bool closed = server::test::intake::close3(id, canceled, checkpoint, comment);
    if (pid_t p = kill_on_close.exchange(0)) ::kill(p, SIGKILL);
    return closed;
  }
  cloud::quill::client_job_detail last() {
    std::lock_guard<std::mutex> g(m_);
    return last_;
  }
  void forget() {
    std::lock_guard<std::mutex> g(m_);
    last_ = {};
  }

 private:
  std::mutex m_;
  cloud::quill::client_job_detail last_;
};

// A disk reader that takes its time, so a pass lasts long enough to be
// killed in the middle.
struct slow_reader : disk::universal_rw {
  std::shared_ptr<disk::universal_rw> inner;
  std::wstring path() const override { return inner->path(); }
  using universal_rw::read;
  using universal_rw::write;
  bool read(std::uint64_t o, std::uint32_t l, void* b, std::uint32_t& got) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    return inner->read(o, l, b, got);
  }
  bool write(std::uint64_t, const void*, std::uint32_t, std::uint32_t&) override { return false; }
  bool read_sectors(std::uint64_t s, std::uint32_t c, void* b, std::uint32_t& got) override {
    return inner->read_sectors(s, c, b, got);
  }
  bool write_sectors(std::uint64_t, const void*, std::uint32_t, std::uint32_t&) override { return false; }
  std::shared_ptr<universal_rw> clone() override {
    auto c = std::make_shared<slow_reader>();
    c->inner = inner->clone();
    return c;
  }
};

// An owner that answers the snapshot sets of the machine, as the client
// service does.
struct snapshot_owner : owner {
  void get_all_snapshots(std::map<std::string, std::vector<cloud::quill::snapshot>>& out) override {
    client::vss_snapshot vss;
    for (const auto& r : vss.query_snapshots()) out[r->snapshot_set_id.to_string()].push_back(to_snapshot_record(*r));
  }
};

struct recording_job : file_disk_job {
  using file_disk_job::file_disk_job;
  std::map<std::string, std::vector<replication_block_ptr>> asked;
  std::map<std::string, std::vector<replication_block_ptr>> get_replication_blocks(
      std::shared_ptr<tessel::windows::storage> s,
      const std::map<std::string, tessel::windows::storage::disk_ptr>& disks) override {
    asked = file_disk_job::get_replication_blocks(s, disks);
    return asked;
  }
};

std::size_t block_files(const fs::path& repo, const std::string& name) {
  std::size_t n = 0;
  for (;; ++n) {
    char tail[32];
    std::snprintf(tail, sizeof tail, "-%08zu", n);
    if (!fs::exists(repo / (name + tail))) break;
  }
  return n;
}

// The bytes the block files of the image from number `from` on carry.
std::uint64_t bytes_from(const fs::path& repo, const std::string& name, std::size_t from) {
  std::uint64_t n = 0;
  for (std::size_t i = from;; ++i) {
    char tail[32];
    std::snprintf(tail, sizeof tail, "-%08zu", i);
    const fs::path file = repo / (name + tail);
    if (!fs::exists(file)) break;
    server::image_block block;
    std::stringstream s(velmor_test::read_file(file));
    EXPECT_TRUE(block.load(s)) << file;
    const std::string content = block.expand();
    if (block.start == server::packed_list_start) {
      for (const auto& r : server::read_packed_block_list(content)) n += r.data.size();
    } else {
      n += content.size();
    }
  }
  return n;
}

// The bytes of [0, size) that a progress counts as sent: below its offset
// and its completed blocks.
void mark(std::vector<bool>& covered, std::uint64_t offset,
          const std::vector<std::pair<std::uint64_t, std::uint64_t>>& completed) {
  for (std::uint64_t i = 0; i < std::min<std::uint64_t>(offset, covered.size()); ++i) covered[i] = true;
  for (const auto& [at, length] : completed)
    for (std::uint64_t i = at; i < std::min<std::uint64_t>(at + length, covered.size()); ++i) covered[i] = true;
}

// The threads the sanitizer's runtime may keep beside the test's own (it
// starts one of its own at some point after the first thread, and takes
// care of it at a fork).
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t runtime_threads = 1;
#else
constexpr std::size_t runtime_threads = 0;
#endif

// The threads of this process, and their names.
std::size_t threads_running() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}
std::string thread_names() {
  std::string out;
  for (const auto& e : fs::directory_iterator("/proc/self/task"))
    out += e.path().filename().string() + " " + velmor_test::read_file(e.path() / "comm");
  return out;
}

struct killed_pass : ::testing::Test, server::test::folders {
  velmor_test::temp_dir root{"machine"};
  program_folder program;
  snapshot_owner me;
  cloud::quill::snapshot snapshot;
  std::shared_ptr<reporting_intake> intake = std::make_shared<reporting_intake>(db_op(), repo_op());
  // Started after each fork: see fork_pass.
  std::optional<server::test::loopback_server> server;
  velmor_test::temp_dir images{"images"};
  fs::path image = images.path() / "disk0.img";
  std::string key;

  void SetUp() override { platform::set_machine_root(root.path()); }
  void TearDown() override { platform::set_machine_root({}); }

  // A GPT disk with one NTFS volume holding a file of random bytes.
  std::string make_disk() {
    velmor_test::make_gpt_image(image, 40 * MiB, "-n 1:2048:+36M -t 1:0700");
    const fs::path file = images.path() / "data.bin";
    velmor_test::write_file(file, mixed_bytes(24 * MiB, 17));
    velmor_test::format_range(image, 2048 * 512, 36 * MiB,
                              "mkntfs -F -Q -L DATA {} && ntfscp -f {} " + velmor_test::quoted(file) + " data.bin");
    const std::string bytes = velmor_test::read_file(image);
    velmor_test::add_image_disk(0, image);
    auto disk = tessel::windows::storage::get_local()->get_disk(0);
    EXPECT_TRUE(disk);
    if (disk) key = disk::disk_uri(*disk).to_string();
    auto volumes = platform::disks::list_volumes();
    EXPECT_EQ(volumes.size(), 1u);
    if (volumes.size() == 1) {
      client::vss_snapshot vss;
      auto taken = vss.take_snapshot({volumes[0].name});
      EXPECT_EQ(taken.size(), 1u);
      if (taken.size() == 1) snapshot = to_snapshot_record(*taken[0]);
    }
    return bytes;
  }

  // Forks the process of a pass while this one runs no other thread: a
  // child of a process with threads inherits the locks those threads held
  // at the fork, and the sanitizer refuses the threads such a child starts.
  // The intake's server starts after the fork; the child, given the server's
  // port through a pipe, runs body(port) and ends. told, when given, holds
  // the child's id before the child goes on.
  pid_t fork_pass(const std::function<void(int)>& body, std::atomic<pid_t>* told = nullptr) {
    server.reset();
    // (Under the thread sanitizer a child forked beside other threads dies
    // as it starts its own.)
    EXPECT_LE(threads_running(), 1u + runtime_threads) << "threads run at the fork (thread id and name): " << thread_names();
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
      ::close(fds[1]);
      int port = 0;
      if (::read(fds[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) _exit(2);
      body(port);
      _exit(0);
    }
    ::close(fds[0]);
    server.emplace(intake);
    if (told) *told = child;
    int port = server->port();
    bool sent = ::write(fds[1], &port, sizeof port) == static_cast<ssize_t>(sizeof port);
    ::close(fds[1]);
    EXPECT_TRUE(child < 0 || sent);
    return child;
  }

  // The job as a new process has it: loaded from its configuration and
  // status files, reading the disk image and sending to the intake's
  // server. Empty (with the failure reported) when either file does not load.
  std::shared_ptr<recording_job> reloaded_job() {
    auto config = program.dir.path() / "jobs" / (job_guid + ".src");
    EXPECT_TRUE(fs::exists(config));
    cloud::quill::create_client_job stored;
    std::string id;
    if (!load_own_config(me, config.wstring(), config.wstring() + L".status", stored, id)) {
      ADD_FAILURE() << "the job's configuration does not load";
      return nullptr;
    }
    auto job = std::make_shared<recording_job>(me, platform::utf8_to_wide(id), stored);
    job->port = server->port();
    job->disks[0] = image;
    if (!job->load_status(job->status_path)) {
      ADD_FAILURE() << "the job's status does not load";
      return nullptr;
    }
    return job;
  }

  cloud::quill::create_client_job make_request(const std::string& name) {
    auto r = request(repo.path().string(), 2, true);
    auto info = r.disks.at("disk-0");
    info.name = name;
    r.disks.clear();
    r.disks[key] = info;
    r.snapshots = {snapshot};
    return r;
  }

  // The job of a forked pass, reading the disk slowly, its files saved.
  std::shared_ptr<file_disk_job> make_slow_job(int port, const cloud::quill::create_client_job& r) {
    auto job = std::make_shared<file_disk_job>(me, platform::utf8_to_wide(job_guid), r);
    job->port = port;
    job->disks[0] = image;
    job->make_reader = [](const fs::path& p) -> std::shared_ptr<disk::universal_rw> {
      auto s = std::make_shared<slow_reader>();
      s->inner = disk::direct_io_rw::open(p.wstring(), true);
      return s->inner ? s : nullptr;
    };
    job->save_config();
    return job;
  }
};

TEST_F(killed_pass, kill_9_mid_pass_then_a_new_process_loads_the_job_merges_and_finishes) {
  const std::string bytes = make_disk();
  ASSERT_FALSE(key.empty());
  const int workers = 2;
  std::mt19937 rng(4242);
  const std::string names[] = {server::test::image_name(20), server::test::image_name(21),
                               server::test::image_name(22)};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string name = names[round];
    fs::remove_all(program.dir.path() / "jobs");
    // A fresh intake over the same store, as a restarted server has: the
    // last round's one ends its journal writer with it (at the next fork),
    // so that this process forks with no other thread.
    intake = std::make_shared<reporting_intake>(db_op(), repo_op());
    const auto r = make_request(name);
    pid_t child = fork_pass([&](int port) {
      auto job = make_slow_job(port, r);
      job->execute();
    });
    ASSERT_GE(child, 0);
    // Killed at a random instant once the intake holds some of the disk.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (block_files(repo.path(), name) < 2 && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the pass ended before it was killed";

    // A new process: the job from its two files.
    auto job = reloaded_job();
    ASSERT_TRUE(job);

    // What the saved status and the server's last detail count as sent.
    std::vector<bool> covered(bytes.size(), false);
    if (auto it = job->progress.find(key); it != job->progress.end()) {
      std::vector<std::pair<std::uint64_t, std::uint64_t>> c;
      for (const auto& b : it->second->completeds)
        c.emplace_back(static_cast<std::uint64_t>(b->offset), static_cast<std::uint64_t>(b->length));
      mark(covered, it->second->offset, c);
    }
    const auto detail = intake->last();
    if (auto it = detail.progress.find(key); it != detail.progress.end()) {
      std::vector<std::pair<std::uint64_t, std::uint64_t>> c;
      for (const auto& b : it->second.completed_blocks)
        c.emplace_back(static_cast<std::uint64_t>(b.offset), static_cast<std::uint64_t>(b.length));
      mark(covered, static_cast<std::uint64_t>(std::max<std::int64_t>(0, it->second.offset)), c);
    }
    const std::size_t before = block_files(repo.path(), name);

    job->execute();

    ASSERT_EQ(job->state.load(), static_cast<std::uint32_t>(cloud::quill::job_state::job_state_finished));
    ASSERT_EQ(job->progress.count(key), 1u);
    EXPECT_TRUE(job->progress.at(key)->closed);
    // The replica: the disk on every range of the pass, zeros elsewhere.
    ASSERT_EQ(job->asked.count(key), 1u);
    std::string expected(bytes.size(), '\0');
    std::uint64_t uncovered = 0, total = 0;
    for (const auto& b : job->asked.at(key)) {
      expected.replace(b->offset, b->length, bytes, b->offset, b->length);
      for (std::int64_t i = b->offset; i < b->offset + b->length; ++i) uncovered += !covered[i];
      total += static_cast<std::uint64_t>(b->length);
    }
    EXPECT_TRUE(replay(repo.path(), name, bytes.size()) == expected);
    // Sent again: what nothing counted, in blocks of the job's size, and
    // a batch per worker.
    const std::uint64_t resent = bytes_from(repo.path(), name, before);
    EXPECT_GT(uncovered, 0u);
    EXPECT_LE(resent, uncovered + workers * MiB) << "uncovered " << uncovered;
    std::printf("round %d: %zu block files before the restart, %llu of %llu bytes uncovered, %llu resent\n", round,
                before, static_cast<unsigned long long>(uncovered), static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(resent));
  }
}

// A pass killed once the server was told that a good part of the disk is
// sent, after its status file was last saved: the new process has that
// offset from the server alone, and no sums of the blocks below it. Still
// the finished pass hands the next one a sum of every block of the volume,
// each that of the replica: the next pass, over a disk of which 256 KiB
// changed, sends the changed pieces and the disk's first block (which has
// no sum), not again what the killed process sent.
TEST_F(killed_pass, the_next_pass_has_the_sums_of_what_a_killed_process_sent) {
  const std::string bytes = make_disk();
  ASSERT_FALSE(key.empty());
  const std::string first = server::test::image_name(30), second = server::test::image_name(31);
  fs::remove_all(program.dir.path() / "jobs");
  intake->forget();
  const fs::path told = images.path() / "told";
  const std::uint64_t kill_at = 16 * MiB;
  const auto r = make_request(first);
  pid_t child = fork_pass([&](int port) {
    auto job = make_slow_job(port, r);
    // The offset the server learns from its polls of the job's detail.
    std::thread poll([job, &told, this] {
      for (;;) {
        const auto d = job->get_client_job_detail();
        if (auto it = d.progress.find(key); it != d.progress.end()) {
          velmor_test::write_file(images.path() / "told.tmp", std::to_string(it->second.offset));
          fs::rename(images.path() / "told.tmp", told);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    poll.detach();
    job->execute();
  });
  ASSERT_GE(child, 0);
  std::uint64_t offset = 0;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (offset < kill_at && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::string text = fs::exists(told) ? velmor_test::read_file(told) : std::string();
    if (!text.empty()) offset = std::stoull(text);
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the pass ended before it was killed";
  ASSERT_GE(offset, kill_at);
  {
    cloud::quill::client_job_detail d;
    d.progress[key].offset = static_cast<std::int64_t>(offset);
    intake->update_client_job_detail(job_guid, d);
  }

  auto job = reloaded_job();
  ASSERT_TRUE(job);
  if (auto it = job->progress.find(key); it != job->progress.end()) {
    ASSERT_LT(it->second->offset, offset) << "the status was saved since: nothing to take again";
  }
  job->execute();
  ASSERT_EQ(job->state.load(), static_cast<std::uint32_t>(cloud::quill::job_state::job_state_finished));
  const std::string replica = replay(repo.path(), first, bytes.size());
  ASSERT_TRUE(replica == bytes);
  const std::string journals = job->get_client_job_detail().journal;
  ASSERT_FALSE(journals.empty());
  {
    const auto handed = journals_status_from_text(journals);
    ASSERT_EQ(handed.checksums.count(server::test::job), 1u);
    std::uint64_t below = 0;
    for (const auto& c : handed.checksums.at(server::test::job)) {
      ASSERT_LE(static_cast<std::uint64_t>(c.start + c.length), replica.size());
      EXPECT_EQ(c.checksum, tessel::md5_hex(replica.substr(c.start, c.length))) << "the sum at " << c.start;
      if (static_cast<std::uint64_t>(c.start) < offset) ++below;
    }
    EXPECT_GT(below, 0u) << "no sum below the offset the server was told";
  }

  // 256 KiB of the file change in place; the next pass reads a new snapshot.
  const std::string data = mixed_bytes(24 * MiB, 17);
  const auto at = bytes.find(data.substr(8 * MiB, 65536));
  ASSERT_NE(at, std::string::npos);
  {
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    const std::string changed(256 * 1024, 'c');
    f.write(changed.data(), static_cast<std::streamsize>(changed.size()));
  }
  const std::string now = velmor_test::read_file(image);
  auto volumes = platform::disks::list_volumes();
  ASSERT_EQ(volumes.size(), 1u);
  client::vss_snapshot vss;
  auto taken = vss.take_snapshot({volumes[0].name});
  ASSERT_EQ(taken.size(), 1u);
  fs::remove_all(program.dir.path() / "jobs");
  intake->forget();
  auto next_request = make_request(second);
  next_request.snapshots = {to_snapshot_record(*taken[0])};
  next_request.previous_journals = journals;
  auto next = std::make_shared<file_disk_job>(me, platform::utf8_to_wide(job_guid), next_request);
  next->port = server->port();
  next->disks[0] = image;
  next->execute();
  ASSERT_EQ(next->state.load(), static_cast<std::uint32_t>(cloud::quill::job_state::job_state_finished));
  EXPECT_TRUE(replay(repo.path(), second, now.size(), &replica) == now);
  const auto sent = next->progress.at(key)->progress;
  std::printf("killed at %llu of the first pass; the next pass sent %llu bytes\n",
              static_cast<unsigned long long>(offset), static_cast<unsigned long long>(sent));
  EXPECT_LE(sent, 3 * MiB) << "the next pass sent again what the killed process had sent";
}

// A job killed after its image was closed, before it saved "closed": the
// restarted job opens the closed image, closes it again and finishes at
// once, instead of retrying the open for minutes.
TEST_F(killed_pass, killed_after_the_close_the_restarted_job_closes_at_once) {
  const std::string bytes = make_disk();
  ASSERT_FALSE(key.empty());
  const std::string name = server::test::image_name(24);
  fs::remove_all(program.dir.path() / "jobs");
  const auto r = make_request(name);
  pid_t child = fork_pass(
      [&](int port) {
        auto job = std::make_shared<file_disk_job>(me, platform::utf8_to_wide(job_guid), r);
        job->port = port;
        job->disks[0] = image;
        job->save_config();
        job->execute();
      },
      &intake->kill_on_close);
  ASSERT_GE(child, 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the pass was not killed at its close";

  auto job = reloaded_job();
  ASSERT_TRUE(job);
  const auto started = std::chrono::steady_clock::now();
  job->execute();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(job->state.load(), static_cast<std::uint32_t>(cloud::quill::job_state::job_state_finished));
  EXPECT_TRUE(job->progress.at(key)->closed);
  EXPECT_LT(took, std::chrono::seconds(30));
}

}  // namespace
}  // namespace client::replication::test
