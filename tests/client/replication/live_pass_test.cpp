// Replication passes on the fake clock with a scripted journal, scripted
// disk workers, report writer and image writers: the cycles of the live
// passes (continuous data replication, VSS disabled with the snapshot
// scripts, continuous protection), the retry count, a cancel at every step,
// a missing disk and the retries of the closing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "../../disk_images.hpp"
#include "common/disk/disk_uri.hpp"
#include "platform/clock.hpp"
#include "platform/process_env.hpp"
#include "replication_fixture.hpp"
#include "tessel/windows/registry.hpp"

namespace client::replication::test {
namespace {

constexpr std::uint64_t MiB = 1 << 20;
const std::string q_true = "{\"quiescent\":true}";
const std::string q_false = "{\"quiescent\":false}";

using range = std::pair<std::int64_t, std::int64_t>;  // start, length
using ranges = std::vector<range>;

std::vector<replication_block_ptr> blocks_of(const ranges& list) {
  std::vector<replication_block_ptr> out;
  for (const auto& [start, length] : list) out.push_back(std::make_shared<replication_block>(start, length, start));
  return out;
}

// What the pass did, in order, as one line per event.
struct events {
  std::mutex lock;
  std::vector<std::string> lines;
  void add(const std::string& line) {
    std::lock_guard g(lock);
    lines.push_back(line);
  }
  int count(const std::string& prefix) {
    std::lock_guard g(lock);
    int n = 0;
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
  }
};

struct scripted_job;

// The journal: each call of get_changeds answers the next change list of
// the script (empty when the script has run out).
struct scripted_journal : live_journal {
  scripted_job& job;
  explicit scripted_journal(scripted_job& j) : job(j) {}
  disk_blocks get_changeds(const std::map<std::string, tessel::windows::storage::disk_ptr>& disks,
                           const journal_positions& previous, const journal_positions& current) override;
  journal_positions journals() const override {
    cloud::quill::change_block_tracking_journal j;
    j.__set_id(1);
    j.__set_latest_key(calls);
    return {{1, j}};
  }
  bool quiescent() const override;
  int calls = 0;
};

struct image_writer_stub : stub_image_writer {
  scripted_job& job;
  explicit image_writer_stub(scripted_job& j) : job(j) {}
  bool close(bool canceled, bool checkpoint, const std::string& comment) override;
};

struct reporter_stub : connect_operation {
  scripted_job& job;
  explicit reporter_stub(scripted_job& j) : job(j) {}
  bool connect() override { return true; }
  bool update_client_job_detail(const std::string&, const cloud::quill::client_job_detail&) override { return true; }
  bool get_client_job_create_detail(cloud::quill::create_client_job&, const std::string&) override { return false; }
  bool update_client_job_processing_journal(const std::string&, const std::string&, const std::string&) override;
  bool update_client_job_complete_journal(const std::string&, const std::string&) override;
  bool take_checkpoint(const std::string&, const std::string& comment) override;
};

// A job whose disk workers, writers and journal follow a script. `stop_at`
// names the event at which the job is interrupted ("send#2": at the second
// send), as the server's cancel would.
struct scripted_job : client_job {
  using client_job::client_job;
  events log;
  std::vector<ranges> changes;   // per get_changeds call
  std::vector<bool> quiet;       // per get_changeds call; true when missing
  ranges first;                  // the ranges of the analysis
  bool with_reporter = true;
  bool checkpoint_ok = true;
  int close_failures = 0;        // closes that fail before one succeeds
  std::string stop_at;
  std::map<std::string, int> seen;

  void event(const std::string& name, const std::string& detail = {}) {
    const int n = ++seen[name];
    log.add(name + (detail.empty() ? "" : " " + detail));
    if (stop_at == name + "#" + std::to_string(n)) interrupt();
  }

  bool check_snapshots() override {
    event("snapshots");
    return client_job::check_snapshots();
  }
  std::map<std::string, std::vector<replication_block_ptr>> get_replication_blocks(
      std::shared_ptr<tessel::windows::storage>,
      const std::map<std::string, tessel::windows::storage::disk_ptr>& disks) override {
    event("analysis");
    std::map<std::string, std::vector<replication_block_ptr>> out;
    for (const auto& [key, d] : disks) out[key] = blocks_of(first);
    return out;
  }
  std::unique_ptr<live_journal> open_live_journal(bool*) override {
    return std::make_unique<scripted_journal>(*this);
  }
  void optimize_journal(bool flag) override { log.add(std::string("optimize ") + (flag ? "on" : "off")); }
  void flush_volumes(std::shared_ptr<tessel::windows::storage>,
                     const std::map<std::string, tessel::windows::storage::disk_ptr>&) override {
    log.add("flush");
  }
  std::shared_ptr<connect_operation> connect_reporter() override {
    event("reporter");
    if (!with_reporter) return nullptr;
    return std::make_shared<reporter_stub>(*this);
  }
  bool replicate_disk(std::uint32_t, std::uint64_t, std::vector<replication_block_ptr>& blocks,
                      const std::vector<cloud::quill::data_checksum>&, client_job_progress& p) override {
    std::string list;
    for (const auto& b : blocks) list += std::to_string(b->start / MiB) + "M+" + std::to_string(b->length) + ",";
    event("send", list);
    tessel::windows::auto_lock g(p.lock);
    p.offset = p.size;
    return true;
  }
  image_operation_rw_ptr connect_disk_image(std::uint32_t, client_job_progress&, bool& failed) override {
    failed = false;
    return std::make_shared<image_writer_stub>(*this);
  }
};

disk_blocks scripted_journal::get_changeds(const std::map<std::string, tessel::windows::storage::disk_ptr>& disks,
                                           const journal_positions&, const journal_positions&) {
  const int n = calls++;
  job.event("changeds");
  disk_blocks out;
  if (n < static_cast<int>(job.changes.size()))
    for (const auto& [key, d] : disks) out[key] = blocks_of(job.changes[n]);
  return out;
}

bool scripted_journal::quiescent() const {
  const int n = calls - 1;
  return n < 0 || n >= static_cast<int>(job.quiet.size()) || job.quiet[n];
}

bool image_writer_stub::close(bool canceled, bool checkpoint, const std::string& comment) {
  job.event("close", std::string(canceled ? "canceled " : "") + (checkpoint ? "checkpoint " : "") + comment);
  if (job.close_failures > 0) {
    --job.close_failures;
    return false;
  }
  return true;
}

bool reporter_stub::update_client_job_processing_journal(const std::string&, const std::string&,
                                                         const std::string&) {
  job.event("processing");
  return true;
}
bool reporter_stub::update_client_job_complete_journal(const std::string&, const std::string&) {
  job.event("complete");
  return true;
}
bool reporter_stub::take_checkpoint(const std::string&, const std::string& comment) {
  job.event("take_checkpoint", comment);
  return job.checkpoint_ok;
}

struct live_pass : ::testing::Test {
  velmor_test::temp_dir root{"machine"};
  program_folder program;
  owner me;
  velmor_test::temp_dir images{"images"};
  platform::fake_clock clock;
  std::string key;

  void SetUp() override {
    platform::set_machine_root(root.path());
    platform::set_clock(&clock);
    const auto image = images.path() / "disk0.img";
    std::ofstream(image).close();
    fs::resize_file(image, 8 * MiB);
    velmor_test::add_image_disk(0, image);
    auto disk = tessel::windows::storage::get_local()->get_disk(0);
    ASSERT_TRUE(disk);
    key = disk::disk_uri(*disk).to_string();
  }
  void TearDown() override {
    platform::set_clock(nullptr);
    platform::set_machine_root({});
  }

  // mode: "vss", "cdr" or "vss_disabled".
  std::shared_ptr<scripted_job> make_job(const std::string& mode, bool cdp = false) {
    auto r = request("/nonexistent", 1, false);
    auto info = r.disks.at("disk-0");
    r.disks.clear();
    r.disks[key] = info;
    r.cdp = cdp;
    if (mode == "vss") {
      const auto snap = snapshot_record("a1b2c3d4-0000-4000-8000-000000000001", "\\\\?\\Volume{x}\\", "\\\\?\\shadow1");
      r.snapshots = {snap};
      me.sets[snap.snapshot_set_id] = {snap};
    } else {
      r.snapshots = {snapshot_record("", mode, mode)};
    }
    auto job = std::make_shared<scripted_job>(me, platform::utf8_to_wide(job_guid), r);
    job->first = {{1 * MiB, 65536}};
    return job;
  }

  // Runs the pass on its own thread while the fake clock moves on in steps
  // of half a second.
  void run(client_job& job) {
    std::atomic<bool> done{false};
    std::thread pass([&] {
      job.execute();
      done = true;
    });
    while (!done) {
      clock.advance(std::chrono::milliseconds(500));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    pass.join();
  }

  void write_script(const char* name, const std::string& word) {
    const fs::path path = platform::program_folder() / name;
    std::ofstream(path) << "#!/bin/sh\necho " << word << "\necho " << word << " >> \"$(dirname \"$0\")/script.log\"\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  std::string script_log() {
    std::ifstream in(platform::program_folder() / "script.log");
    std::string all, line;
    while (std::getline(in, line)) all += line + ";";
    return all;
  }
};

bool finished(const client_job& job) {
  return (job.state.load() & cloud::quill::job_state::job_state_finished) != 0;
}

void set_try_count(std::uint32_t n) {
  tessel::windows::registry key(tessel::windows::registry::create);
  ASSERT_TRUE(key.open(L"Software\\Orvane"));
  key[L"TryCount"] = static_cast<platform::DWORD>(n);
}

TEST_F(live_pass, cycles_of_continuous_data_replication_until_a_consistent_checkpoint) {
  const ranges sent = {{1 * MiB, 65536}};
  const ranges inside = {{1 * MiB + 4096, 4096}};   // starts in a range just sent
  const ranges outside = {{6 * MiB, 4096}};
  struct row {
    const char* name;
    std::uint32_t try_count;  // 0: not set (10)
    std::vector<ranges> changes;
    std::vector<bool> quiet;
    int sends;
    std::string close;
  };
  std::vector<ranges> keeps_changing(12, inside);
  keeps_changing[0] = sent;
  const row rows[] = {
      // No change while sending: the first verification takes the checkpoint.
      {"quiet", 0, {sent, {}}, {}, 1, "close checkpoint " + q_true},
      // A journal found inconsistent: its volume was sent whole, the pass
      // closes with the quiescent-false comment and is no checkpoint.
      {"not quiescent", 0, {sent, {}}, {true, false}, 1, "close " + q_false},
      // A change outside what was sent is sent after the checkpoint by the next pass.
      {"outside", 0, {sent, outside}, {}, 1, "close checkpoint " + q_true},
      // One overlap, then a clean cycle.
      {"overlap once", 0, {sent, inside, {}}, {}, 2, "close checkpoint " + q_true},
      // TryCount 1: the first overlap takes the checkpoint, not quiescent.
      {"try count 1", 1, {sent, inside, inside}, {}, 1, "close checkpoint " + q_false},
      // TryCount 10: ten cycles that keep overlapping, then the checkpoint.
      {"try count 10", 10, keeps_changing, {}, 10, "close checkpoint " + q_false},
      {"try count unset", 0, keeps_changing, {}, 10, "close checkpoint " + q_false},
      // A change where a sent range ends is outside it.
      {"at a range's end", 0, {sent, {{1 * MiB + 65536, 4096}}}, {}, 1, "close checkpoint " + q_true},
      // Inside a long range that a shorter one starting later does not reach.
      {"inside a long range", 0, {{{1 * MiB, 1 * MiB}, {1 * MiB + 4096, 4096}}, {{1 * MiB + 512 * 1024, 4096}}, {}},
       {}, 2, "close checkpoint " + q_true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.try_count) set_try_count(r.try_count);
    auto job = make_job("cdr");
    job->changes = r.changes;
    job->quiet = r.quiet;
    run(*job);
    EXPECT_TRUE(finished(*job));
    EXPECT_EQ(job->log.count("send"), r.sends);
    EXPECT_EQ(job->log.count("close"), 1);
    EXPECT_EQ(job->log.lines.at(job->log.lines.size() - 2), r.close);
    EXPECT_EQ(job->log.lines.back(), "optimize on");
    EXPECT_EQ(job->log.lines.at(0), "snapshots");
    EXPECT_EQ(job->log.count("optimize off"), 1);
    EXPECT_EQ(job->log.count("analysis"), 0);  // the journal gives the ranges
    const auto& P = *job->progress.at(key);
    std::uint64_t first_bytes = 0;
    for (const auto& [start, length] : r.changes.at(0)) first_bytes += static_cast<std::uint64_t>(length);
    EXPECT_EQ(P.backup, first_bytes + (r.sends - 1) * 4096u);
    tessel::windows::registry reg(tessel::windows::registry::create);
    if (reg.open(L"Software\\Orvane")) reg[L"TryCount"].remove();
  }
}

TEST_F(live_pass, vss_disabled_runs_the_pre_script_after_a_consistent_cycle_and_the_post_script_at_the_checkpoint) {
  for (bool scripts : {true, false}) {
    SCOPED_TRACE(scripts);
    fs::remove(platform::program_folder() / "pre_script.cmd");
    fs::remove(platform::program_folder() / "post_script.cmd");
    fs::remove(platform::program_folder() / "script.log");
    if (scripts) {
      write_script("pre_script.cmd", "pre");
      write_script("post_script.cmd", "post");
    }
    auto job = make_job("vss_disabled");
    const ranges inside = {{1 * MiB + 4096, 4096}};
    // First verification overlaps, the second is clean (the pre-script runs),
    // the third is clean again (the post-script runs at the checkpoint).
    job->changes = {inside, {}, {}};
    run(*job);
    EXPECT_TRUE(finished(*job));
    EXPECT_EQ(job->log.count("analysis"), 1);
    // Sent: the analysis's ranges, then the overlapping change; the clean
    // cycle after the script has nothing to send.
    EXPECT_EQ(job->log.count("send"), 2);
    EXPECT_EQ(job->log.count("changeds"), 3);
    // Closed without a checkpoint, whatever the verification found.
    EXPECT_EQ(job->log.count("close " + q_true), 1);
    EXPECT_EQ(job->log.count("close checkpoint"), 0);
    EXPECT_EQ(script_log(), scripts ? "pre;post;" : "");
  }
}

TEST_F(live_pass, continuous_protection_takes_checkpoints_until_it_is_interrupted) {
  const ranges sent = {{1 * MiB, 65536}};
  const ranges outside = {{6 * MiB, 4096}};
  // After the first checkpoint the journal stays empty for three polls, then
  // shows a change; the job is interrupted while it waits after the second.
  auto job = make_job("cdr", true);
  job->changes = {sent, {}, {}, {}, {}, outside, {}};
  job->stop_at = "changeds#9";
  run(*job);
  EXPECT_FALSE(finished(*job));
  EXPECT_EQ(job->log.count("take_checkpoint"), 2);
  EXPECT_EQ(job->log.count("complete"), 2);
  EXPECT_EQ(job->log.count("send"), 2);
  EXPECT_EQ(job->log.count("close"), 0);
  // The CDP pass flushes no volumes at each checkpoint: only at its start.
  EXPECT_EQ(job->log.count("flush"), 1);

  // A checkpoint the server refuses ends the cycles; the images are closed
  // with the checkpoint and the job finishes.
  auto refused = make_job("cdr", true);
  refused->changes = {sent, {}};
  refused->checkpoint_ok = false;
  run(*refused);
  EXPECT_TRUE(finished(*refused));
  EXPECT_EQ(refused->log.count("close checkpoint " + q_true), 1);

  // Without a report writer no checkpoint is taken: the pass keeps sending
  // what changes until it is interrupted.
  auto alone = make_job("cdr", true);
  alone->with_reporter = false;
  alone->changes = {sent, {}, outside, {}};
  alone->stop_at = "changeds#5";
  run(*alone);
  EXPECT_FALSE(finished(*alone));
  EXPECT_EQ(alone->log.count("take_checkpoint"), 0);
  EXPECT_EQ(alone->log.count("close"), 0);
}

TEST_F(live_pass, a_cancel_at_any_step_never_finishes_the_job) {
  struct row {
    const char* mode;
    std::vector<std::string> steps;
  };
  const row rows[] = {
      {"vss", {"snapshots#1", "reporter#1", "analysis#1", "send#1", "close#1"}},
      {"cdr", {"reporter#1", "changeds#1", "processing#1", "send#1", "changeds#2", "processing#2", "send#2",
               "changeds#3", "close#1"}},
      {"vss_disabled", {"analysis#1", "send#1", "changeds#1", "changeds#2", "close#1"}},
  };
  for (const auto& r : rows) {
    for (const auto& step : r.steps) {
      SCOPED_TRACE(std::string(r.mode) + " " + step);
      auto job = make_job(r.mode);
      job->changes = {{{1 * MiB, 65536}}, {{1 * MiB, 4096}}, {}, {}};
      job->close_failures = 1;  // so that a cancel at the first close is seen by a second attempt
      job->stop_at = step;
      run(*job);
      // The step was reached, and the job was not finished after it.
      const auto hash = step.find('#');
      EXPECT_GE(job->seen[step.substr(0, hash)], std::stoi(step.substr(hash + 1)));
      EXPECT_FALSE(finished(*job));
      // After the cancel nothing more is closed.
      EXPECT_LE(job->log.count("close"), 1);
    }
  }
}

TEST_F(live_pass, the_closing_retries_every_five_seconds_up_to_thirty_times) {
  struct row {
    int failures;
    int closes;
    bool finished;
  };
  for (const auto& r : {row{0, 1, true}, row{2, 3, true}, row{29, 30, true}, row{30, 30, false}}) {
    SCOPED_TRACE(r.failures);
    auto job = make_job("vss");
    job->close_failures = r.failures;
    const auto begun = clock.tick_ms();
    run(*job);
    EXPECT_EQ(finished(*job), r.finished);
    EXPECT_EQ(job->log.count("close"), r.closes);
    EXPECT_GE(clock.tick_ms() - begun, static_cast<std::uint64_t>(r.closes - 1) * 5000);
    // A VSS pass closes without checkpoint or comment.
    EXPECT_EQ(job->log.count("close "), 0);
  }
}

TEST_F(live_pass, a_missing_disk_is_reported_and_the_others_are_still_sent) {
  auto job = make_job("vss");
  disk::disk_uri other(key);
  other.serial_number = "VLM9999";
  other.unique_id = "elsewhere";
  const std::string missing = other.to_string();
  // Keys sort by text: put the missing disk first, then after the present one.
  job->create_client_job.disks[missing] = job->create_client_job.disks.at(key);
  run(*job);
  EXPECT_FALSE(finished(*job));
  EXPECT_NE(job->state.load() & job_state_error, 0u);
  EXPECT_EQ(job->log.count("send"), 1);
  bool told = false;
  for (const auto& m : job->messages) told = told || m->desc == "Failed to protect disk " + missing + ".";
  EXPECT_TRUE(told);
}

TEST_F(live_pass, snapshots_gone_from_the_machine_end_a_vss_pass_before_it_reads) {
  auto job = make_job("vss");
  me.sets.clear();
  run(*job);
  EXPECT_FALSE(finished(*job));
  EXPECT_EQ(job->state.load() & (job_state_error | job_state_discard), job_state_error | job_state_discard);
  EXPECT_EQ(job->log.count("analysis"), 0);
  ASSERT_FALSE(job->messages.empty());
  EXPECT_EQ(job->messages.back()->desc, "Failed to retrieve snapshot information.");

  // A set without the job's snapshot: missing, and the disk still has data
  // to read, but no volume of the disk is the snapshot's: the pass goes on.
  auto other = make_job("vss");
  auto snap = other->create_client_job.snapshots.at(0);
  snap.snapshot_id = "another";
  me.sets[snap.snapshot_set_id] = {snap};
  run(*other);
  EXPECT_TRUE(finished(*other));
}

}  // namespace
}  // namespace client::replication::test
