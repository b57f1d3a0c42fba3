// Whole replication passes: a partitioned disk of the machine's disk table
// found by its identity, its ranges worked out by the disk analysis, sent by
// the workers into the image intake on loopback and closed; the intake's
// block files replayed over zeros give the disk back.
#include <gtest/gtest.h>

#include "../../disk_images.hpp"
#include "../../tessel/common/log_capture.hpp"
#include "client/records/journal_text.hpp"
#include "common/disk/disk_uri.hpp"
#include "pass_fixture.hpp"
#include "platform/process_env.hpp"
#include "tessel/windows/registry.hpp"

namespace client::replication::test {
namespace {

constexpr std::uint64_t MiB = 1 << 20;

struct replication_pass : pass_machine<> {
  // The disk of the tests and its identity text.
  fs::path image = images.path() / "disk0.img";
  std::string key;

  // A GPT disk of 24 MiB with one partition of random bytes and no file
  // system, entered as disk 0; the bytes of the whole disk.
  std::string make_disk() {
    velmor_test::make_gpt_image(image, 24 * MiB, "-n 1:2048:+16M -t 1:8300");
    auto table = velmor_test::read_sfdisk_json(image);
    EXPECT_EQ(table.partitions.size(), 1u);
    const auto& p = table.partitions.at(0);
    std::string bytes = velmor_test::read_file(image);
    const std::string data = mixed_bytes(p.size * 512, 5);
    bytes.replace(p.start * 512, data.size(), data);
    velmor_test::write_file(image, bytes);
    velmor_test::add_image_disk(0, image);
    auto disk = tessel::windows::storage::get_local()->get_disk(0);
    EXPECT_TRUE(disk);
    if (disk) key = disk::disk_uri(*disk).to_string();
    return bytes;
  }

  // A job that keeps the ranges the analysis gave.
  struct recording_job : file_disk_job {
    using file_disk_job::file_disk_job;
    std::map<std::string, std::vector<replication_block_ptr>> asked;
    // Where the test interrupts the pass: "analysis" or "sent" (after the
    // workers sent the disk, before the closing).
    std::string interrupt_at;
    std::map<std::string, std::vector<replication_block_ptr>> get_replication_blocks(
        std::shared_ptr<tessel::windows::storage> s,
        const std::map<std::string, tessel::windows::storage::disk_ptr>& disks) override {
      asked = file_disk_job::get_replication_blocks(s, disks);
      if (interrupt_at == "analysis") interrupt();
      return asked;
    }
    bool replicate_disk(std::uint32_t n, std::uint64_t size, std::vector<replication_block_ptr>& blocks,
                        const std::vector<cloud::quill::data_checksum>& sums, client_job_progress& p) override {
      const bool sent = file_disk_job::replicate_disk(n, size, blocks, sums, p);
      if (interrupt_at == "sent") interrupt();
      return sent;
    }
  };

  // A journal whose answers the test gives per call.
  struct test_journal : live_journal {
    std::function<disk_blocks(int)> answer;
    int calls = 0;
    disk_blocks get_changeds(const std::map<std::string, tessel::windows::storage::disk_ptr>&,
                             const journal_positions&, const journal_positions&) override {
      return answer(calls++);
    }
    journal_positions journals() const override { return {}; }
    bool quiescent() const override { return true; }
  };
  struct live_job : recording_job {
    using recording_job::recording_job;
    std::function<disk_blocks(int)> journal;
    std::unique_ptr<live_journal> open_live_journal(bool*) override {
      auto j = std::make_unique<test_journal>();
      j->answer = journal;
      return j;
    }
  };

  std::shared_ptr<recording_job> make_job(const std::string& key) {
    auto r = request(repo.path().string(), 2, true);
    auto info = r.disks.at("disk-0");
    r.disks.clear();
    r.disks[key] = info;
    // The pass reads through the job's snapshot, which the machine still has.
    const auto snap = snapshot_record("a1b2c3d4-0000-4000-8000-000000000001", "\\\\?\\Volume{elsewhere}\\",
                                      "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1");
    r.snapshots = {snap};
    me.sets[snap.snapshot_set_id] = {snap};
    auto job = std::make_shared<live_job>(me, platform::utf8_to_wide(job_guid), r);
    job->port = server.port();
    job->disks[0] = image;
    return job;
  }
};

TEST_F(replication_pass, a_pass_sends_every_range_of_the_disk_closes_it_and_finishes) {
  const std::string bytes = make_disk();
  ASSERT_FALSE(key.empty());
  auto job = make_job(key);
  // The journals the server hands back after a finished pass: the packed
  // form in Base64.
  cloud::quill::journals_status before;
  cloud::quill::change_block_tracking_journal j;
  j.__set_id(7);
  j.__set_latest_key(42);
  before.journals[7] = j;
  before.__isset.journals = true;
  job->create_client_job.previous_journals = journals_status_to_base64(before);

  job->execute();

  EXPECT_EQ(job->state.load(), static_cast<std::uint32_t>(cloud::quill::job_state::job_state_finished));
  EXPECT_EQ(job->previous_journals.journals.count(7), 1u);
  ASSERT_EQ(job->progress.count(key), 1u);
  const auto& p = *job->progress.at(key);
  EXPECT_EQ(p.size, bytes.size());
  EXPECT_TRUE(p.complete());
  EXPECT_TRUE(p.closed);
  // The replica holds the disk's bytes on every range the analysis gave,
  // zeros elsewhere.
  ASSERT_EQ(job->asked.count(key), 1u);
  std::string expected(bytes.size(), '\0');
  std::uint64_t sent = 0;
  for (const auto& b : job->asked.at(key)) {
    ASSERT_LE(static_cast<std::uint64_t>(b->offset + b->length), bytes.size());
    expected.replace(b->offset, b->length, bytes, b->offset, b->length);
    sent += static_cast<std::uint64_t>(b->length);
  }
  EXPECT_GE(sent, 1 * MiB);  // at least the area before the partition
  EXPECT_EQ(p.backup, sent);
  const std::string replica = replay(repo.path(), server::test::image_name(1), bytes.size());
  EXPECT_TRUE(replica == expected);
  EXPECT_EQ(replica.compare(0, 2048 * 512, bytes, 0, 2048 * 512), 0);

  // A finished job does nothing when started again.
  const auto status = fs::path(job->status_path);
  fs::remove(status);
  job->execute();
  EXPECT_FALSE(fs::exists(status));
}

TEST_F(replication_pass, a_live_pass_sends_again_only_what_changed_while_it_sent) {
  std::string bytes = make_disk();
  ASSERT_FALSE(key.empty());
  auto job = std::static_pointer_cast<live_job>(make_job(key));
  job->create_client_job.snapshots = {snapshot_record("", "cdr", "cdr")};
  // The first answer is the whole disk; after the first sending a tenth of
  // it changes, in pieces spread over the disk; then nothing more.
  std::uint64_t after_first = 0, changed = 0;
  job->journal = [&](int call) {
    disk_blocks out;
    if (call == 0) {
      out[key] = whole_disk(bytes.size(), 1 * MiB);
    } else if (call == 1) {
      after_first = job->progress.at(key)->progress;
      constexpr std::uint64_t piece = 256 << 10;
      for (std::uint64_t at = 1 * MiB; changed < bytes.size() / 10; at += 2 * MiB + 4096) {
        const std::string fresh = mixed_bytes(piece, static_cast<unsigned>(at));
        bytes.replace(at, piece, fresh);
        out[key].push_back(std::make_shared<replication_block>(at, piece, at));
        changed += piece;
      }
      velmor_test::write_file(image, bytes);
    }
    return out;
  };

  job->execute();

  EXPECT_EQ(job->state.load(), static_cast<std::uint32_t>(cloud::quill::job_state::job_state_finished));
  const auto& p = *job->progress.at(key);
  EXPECT_EQ(after_first, bytes.size());
  // The second cycle sent the changed pieces, and only them.
  EXPECT_EQ(p.progress - after_first, changed);
  EXPECT_EQ(p.backup, bytes.size() + changed);
  EXPECT_TRUE(p.closed);
  // The replica is the disk as it stands after the change.
  EXPECT_TRUE(replay(repo.path(), server::test::image_name(1), bytes.size()) == bytes);
}

// A live run resumed by a new process after a kill: the offset and the
// completed blocks its files and the server's detail kept may come from an
// earlier cycle of the run (a cycle's progress is saved rarely, and the
// server keeps the highest offset it was told), so they do not say which of
// the ranges the resumed run works out were sent. Every range is sent again
// into the image still open: one below the kept offset, and one equal to a
// block another cycle completed (the journal's own clusters are such a
// block, rewritten by every change).
TEST_F(replication_pass, a_resumed_live_pass_sends_all_its_first_ranges_whatever_offset_its_files_kept) {
  std::string bytes = make_disk();
  ASSERT_FALSE(key.empty());
  auto first = std::static_pointer_cast<live_job>(make_job(key));
  first->create_client_job.snapshots = {snapshot_record("", "cdr", "cdr")};
  first->journal = [&](int call) {
    disk_blocks out;
    if (call == 0) out[key] = whole_disk(bytes.size(), 1 * MiB);
    return out;
  };
  // Killed after its first cycle: the image stays open.
  first->interrupt_at = "sent";
  first->execute();
  ASSERT_EQ(first->state.load() & cloud::quill::job_state::job_state_finished, 0u);
  ASSERT_TRUE(first->progress.at(key)->complete());

  constexpr std::uint64_t piece = 64 << 10;
  const std::uint64_t below = 2 * MiB, completed = 16 * MiB;
  for (std::uint64_t at : {below, completed}) bytes.replace(at, piece, mixed_bytes(piece, static_cast<unsigned>(at)));
  velmor_test::write_file(image, bytes);

  auto resumed = std::static_pointer_cast<live_job>(make_job(key));
  resumed->create_client_job.snapshots = {snapshot_record("", "cdr", "cdr")};
  ASSERT_TRUE(resumed->load_status(first->status_path));
  {
    auto& P = *resumed->progress.at(key);
    tessel::windows::auto_lock g(P.lock);
    P.offset = 8 * MiB;
    P.completeds = {std::make_shared<replication_block>(completed, piece, completed)};
  }
  resumed->journal = [&](int call) {
    disk_blocks out;
    if (call == 0)
      for (std::uint64_t at : {below, completed}) out[key].push_back(std::make_shared<replication_block>(at, piece, at));
    return out;
  };
  resumed->execute();
  EXPECT_EQ(resumed->state.load(), static_cast<std::uint32_t>(cloud::quill::job_state::job_state_finished));
  EXPECT_TRUE(resumed->progress.at(key)->closed);
  const std::string replica = replay(repo.path(), server::test::image_name(1), bytes.size());
  EXPECT_EQ(replica.compare(below, piece, bytes, below, piece), 0) << "the range below the kept offset was not sent";
  EXPECT_EQ(replica.compare(completed, piece, bytes, completed, piece), 0)
      << "the range another cycle completed was not sent";
  EXPECT_TRUE(replica == bytes);
}

TEST_F(replication_pass, an_analysis_is_cached_for_the_next_job_on_the_same_snapshot_set) {
  const std::string bytes = make_disk();
  ASSERT_FALSE(key.empty());
  {
    tessel::windows::registry reg(tessel::windows::registry::create);
    ASSERT_TRUE(reg.open(L"Software\\Orvane"));
    reg[L"EnableCache"] = static_cast<platform::DWORD>(1);
  }
  auto first = make_job(key);
  first->execute();
  ASSERT_EQ(first->state.load(), static_cast<std::uint32_t>(cloud::quill::job_state::job_state_finished));
  const auto cache = changed_areas_cache_path(snapshot_set_guid);
  ASSERT_TRUE(fs::exists(cache));
  const auto written = fs::last_write_time(cache);

  // Another job on the same snapshot set: the cache gives the same blocks
  // and the job reports the sizes the analysis would have.
  auto second = make_job(key);
  second->create_client_job.disks[key].name = server::test::image_name(2);
  second->execute();
  ASSERT_EQ(second->state.load(), static_cast<std::uint32_t>(cloud::quill::job_state::job_state_finished));
  // A miss would have analysed again and written the cache anew.
  EXPECT_EQ(fs::last_write_time(cache), written);
  ASSERT_EQ(second->asked.count(key), 1u);
  ASSERT_EQ(second->asked.at(key).size(), first->asked.at(key).size());
  for (std::size_t i = 0; i < first->asked.at(key).size(); ++i) {
    EXPECT_EQ(second->asked.at(key)[i]->start, first->asked.at(key)[i]->start);
    EXPECT_EQ(second->asked.at(key)[i]->length, first->asked.at(key)[i]->length);
  }
  const auto& p = *second->progress.at(key);
  EXPECT_EQ(p.backup, first->progress.at(key)->backup);
  std::vector<std::string> texts;
  for (const auto& m : second->messages) texts.push_back(m->desc);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Calculating replication size of disk 0."), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Protection size of disk 0 is " + std::to_string(p.backup) + "."),
            texts.end());
  EXPECT_TRUE(replay(repo.path(), server::test::image_name(2), bytes.size()) ==
              replay(repo.path(), server::test::image_name(1), bytes.size()));
}

TEST_F(replication_pass, a_job_disk_missing_from_the_machine_is_an_error_and_never_finishes) {
  make_disk();
  ASSERT_FALSE(key.empty());
  auto job = make_job(key);
  disk::disk_uri other(key);
  other.serial_number = "VLM9999";
  other.unique_id = "elsewhere";
  const std::string missing = other.to_string();
  job->create_client_job.disks[missing] = job->create_client_job.disks.at(key);
  job->create_client_job.disks[missing].name = server::test::image_name(2);

  job->execute();

  EXPECT_EQ(job->state.load() & cloud::quill::job_state::job_state_finished, 0u);
  EXPECT_NE(job->state.load() & job_state_error, 0u);
  bool told = false;
  for (const auto& m : job->messages) told = told || m->desc == "Failed to protect disk " + missing + ".";
  EXPECT_TRUE(told);
}

TEST_F(replication_pass, an_interrupted_pass_is_never_finished) {
  make_disk();
  ASSERT_FALSE(key.empty());
  auto job = make_job(key);
  job->interrupted = true;

  job->execute();

  EXPECT_EQ(job->state.load() & cloud::quill::job_state::job_state_finished, 0u);
  EXPECT_FALSE(fs::exists(repo.path() / (server::test::image_name(1) + "-00000000")));

  // Interrupted during the analysis or after the sending: never finished.
  int n = 2;
  for (const char* at : {"analysis", "sent"}) {
    SCOPED_TRACE(at);
    auto again = make_job(key);
    again->create_client_job.disks[key].name = server::test::image_name(n++);
    again->interrupt_at = at;
    again->execute();
    EXPECT_EQ(again->state.load() & cloud::quill::job_state::job_state_finished, 0u);
    EXPECT_EQ(again->state.load() & cloud::quill::job_state::job_state_replicating,
              static_cast<std::uint32_t>(cloud::quill::job_state::job_state_replicating));
  }
}

// An owner that keeps the throttling rules asked of it.
struct throttling_owner : owner {
  std::vector<std::string> calls;
  bool grant = true;
  bool add_network_throttling(const std::vector<std::string>& servers, std::int32_t port,
                              std::int32_t limit) override {
    calls.push_back("add " + servers.at(0) + " " + std::to_string(port) + " " + std::to_string(limit));
    return grant;
  }
  bool remove_network_throttling(const std::vector<std::string>& servers, std::int32_t port) override {
    calls.push_back("remove " + servers.at(0) + " " + std::to_string(port));
    return true;
  }
};

TEST(pass_throttling, a_limit_is_added_for_the_pass_and_removed_after_it) {
  program_folder program;
  struct row {
    std::int32_t kbps;
    cloud::quill::transport_type::type transport;
    bool grant;
    std::vector<std::string> calls;
  };
  const row rows[] = {
      {0, cloud::quill::transport_type::RPC, true, {}},
      {100, cloud::quill::transport_type::RPC, true, {"add 127.0.0.1 20000 102400", "remove 127.0.0.1 20000"}},
      {100, cloud::quill::transport_type::RPC_SSL, false, {"add 127.0.0.1 20001 102400", "remove 127.0.0.1 20001"}},
      // Beyond 32 bits in bytes per second: the largest limit, not a wrapped one.
      {3000000, cloud::quill::transport_type::RPC, true,
       {"add 127.0.0.1 20000 2147483647", "remove 127.0.0.1 20000"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.kbps);
    throttling_owner me;
    me.grant = r.grant;
    auto request_ = request("/nonexistent", 1, false);
    request_.transmit_type = r.transport;
    request_.__set_network_throughput_throttling(r.kbps);
    file_disk_job job(me, platform::utf8_to_wide(job_guid), request_);
    job.interrupted = true;  // the pass ends before it reads a disk
    job.execute();
    EXPECT_EQ(me.calls, r.calls);
  }
}

// A report writer that answers with the server's copy of the job.
struct server_copy : connect_operation {
  cloud::quill::create_client_job job;
  bool answer = true;
  bool connect() override { return true; }
  bool update_client_job_detail(const std::string&, const cloud::quill::client_job_detail&) override { return true; }
  bool get_client_job_create_detail(cloud::quill::create_client_job& out, const std::string&) override {
    out = job;
    return answer;
  }
  bool update_client_job_processing_journal(const std::string&, const std::string&, const std::string&) override {
    return true;
  }
  bool update_client_job_complete_journal(const std::string&, const std::string&) override { return true; }
  bool take_checkpoint(const std::string&, const std::string&) override { return true; }
};

TEST(merge_server_progress, takes_the_larger_progress_the_server_blocks_in_order_and_its_journal_texts) {
  program_folder program;
  owner me;
  file_disk_job job(me, platform::utf8_to_wide(job_guid), request("/nonexistent", 1, false));
  auto local = std::make_shared<client_job_progress>();
  local->size = 100 << 20;
  local->offset = 8 << 20;
  local->progress = 3 << 20;
  local->completeds.push_back(std::make_shared<replication_block>(20 << 20, 1 << 20, 20 << 20));
  job.progress["disk-0"] = local;

  auto server = std::make_shared<server_copy>();
  cloud::quill::client_progress c;
  c.offset = 4 << 20;
  c.progress = 5 << 20;
  c.backup_size = 77;
  for (std::int64_t at : {30, 10}) {
    cloud::quill::data_range r;
    r.offset = r.start = at << 20;
    r.length = 1 << 20;
    c.completed_blocks.push_back(r);
  }
  server->job.progress["disk-0"] = c;
  server->job.progress["disk-9"] = c;  // not a disk of this job
  server->job.previous_journals = "prev";
  server->job.cdr_journals = "cdr";
  job.create_client_job.initial_journals = "mine";

  ASSERT_TRUE(job.merge_server_progress(server));
  EXPECT_EQ(local->offset, 8u << 20);
  EXPECT_EQ(local->progress, 5u << 20);
  EXPECT_EQ(local->backup, 77u);
  ASSERT_EQ(local->completeds.size(), 3u);
  EXPECT_EQ(local->completeds[0]->offset, 10 << 20);
  EXPECT_EQ(local->completeds[1]->offset, 20 << 20);
  EXPECT_EQ(local->completeds[2]->offset, 30 << 20);
  EXPECT_EQ(job.progress.count("disk-9"), 0u);
  EXPECT_EQ(job.create_client_job.previous_journals, "prev");
  EXPECT_EQ(job.create_client_job.cdr_journals, "cdr");
  EXPECT_EQ(job.create_client_job.initial_journals, "mine");

  server->answer = false;
  EXPECT_FALSE(job.merge_server_progress(server));
  EXPECT_EQ(local->completeds.size(), 3u);
}

// A server that holds no progress of the job: nothing is wrong when the
// pass has sent nothing yet (its first pass), and the line stays below the
// programs' default level; a pass that resumes after sending is warned of,
// with the reason.
TEST(merge_server_progress, no_progress_on_the_server_is_a_warning_only_for_a_pass_that_resumes) {
  program_folder program;
  owner me;
  struct {
    const char* what;
    std::uint64_t offset;
    bool completed;
    bool warned;
  } cases[] = {
      {"nothing sent yet", 0, false, false},
      {"resumed at an offset", 8 << 20, false, true},
      {"resumed with a completed block", 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    file_disk_job job(me, platform::utf8_to_wide(job_guid), request("/nonexistent", 1, false));
    auto local = std::make_shared<client_job_progress>();
    local->size = 100 << 20;
    local->offset = c.offset;
    if (c.completed) local->completeds.push_back(std::make_shared<replication_block>(20 << 20, 1 << 20, 20 << 20));
    job.progress["disk-0"] = local;
    velmor_test::log_capture log(tessel::TRACE_LOG_LEVEL_INFO);
    ASSERT_TRUE(job.merge_server_progress(std::make_shared<server_copy>()));
    EXPECT_EQ(log.count(L"Cannot merge progress from server (" + platform::utf8_to_wide(job_guid) + L")"), 1u);
    EXPECT_EQ(log.count(L"|W|"), c.warned ? 1u : 0u);
    EXPECT_EQ(log.count(L"the server holds no progress of this job, while the pass resumes after data sent"),
              c.warned ? 1u : 0u);
  }
}

}  // namespace
}  // namespace client::replication::test
