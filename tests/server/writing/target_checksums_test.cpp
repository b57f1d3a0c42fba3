// The target checksum pass: a request in the job's repository is answered
// with the MD5 of each block as the target holds it, in the request's form;
// with servers below this one in the cascade the request is forwarded to
// each, and the answer keeps only what every one of them confirms.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "file_target.hpp"
#include "platform/clock.hpp"
#include "writing_fixtures.hpp"
#include "idl/t_serialize_transport.hpp"
#include "job_test_support.hpp"
#include "server/image_store/repository/connection_op.hpp"
#include "server/jobs/job_records.hpp"
#include "server/writing/writing_job.hpp"
#include "../../disk_images.hpp"
#include "tessel/common/digest.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace quill = cloud::quill;
using writing_test::key;

constexpr std::uint64_t KiB = 1024, MiB = 1024 * 1024;
const char* const job_id = "3e4f5a6b-7c8d-4e9f-a0b1-c2d3e4f5a6b7";
const std::string snapshot = "snap-1";

quill::data_checksum block(std::int64_t start, std::int32_t length, std::string checksum = {}) {
  quill::data_checksum c;
  c.start = start;
  c.length = length;
  c.checksum = std::move(checksum);
  return c;
}

class target_checksums_test : public ::testing::Test {
 protected:
  void SetUp() override {
    writing_test::register_file_writer(quill::detect_type::OPENSTACK_DISK, target);
    for (const auto& f : {repo_dir, child_a, child_b}) fs::create_directories(f);
    target.file = dir / "target.img";
    content = velmor_test::noise(4 * MiB, 17);
    velmor_test::write_file(target.file, content);
    repo = server::connection_op::get_local_op(repo_dir.string());
    job = std::make_shared<server::writing_job>(&owner, job_id, jobs_test::detail_of(quill::job_type::writing_job));
    job->checksum_round_ms = 10;
    job->checksum_retry_ms = 10;
    job->set_writing_detail(detail());
    writer = server::disk_writer::create(*job, detail());
    ASSERT_TRUE(writer);
  }
  void TearDown() override { writing_test::settings = nullptr; }

  quill::writing_job_create_detail detail() {
    quill::writing_job_create_detail d;
    d.detect_type = quill::detect_type::OPENSTACK_DISK;
    d.disks = {key};
    d.conn.type = quill::folder_type::LOCAL_FOLDER;
    d.conn.detail.local.path = repo_dir.string();
    return d;
  }
  // This server (machine-1) with the given children below it.
  quill::writing_job_create_detail with_children(const std::vector<std::pair<std::string, fs::path>>& kids) {
    auto d = detail();
    quill::cascading here;
    here.level = 1;
    here.machine_id = "machine-1";
    here.conn.id = "repo-1";
    int n = 0;
    for (const auto& [machine, folder] : kids) {
      quill::cascading child;
      child.level = 2;
      child.machine_id = machine;
      child.conn.type = quill::folder_type::LOCAL_FOLDER;
      child.conn.detail.local.path = folder.string();
      here.branches["branch-" + std::to_string(n++)] = child;
    }
    d.cascadings.branches[job_id] = here;
    return d;
  }

  std::string md5_of(std::uint64_t start, std::uint64_t length) { return tessel::md5_hex(content.substr(start, length)); }
  fs::path request() const { return repo_dir / (std::string(job_id) + snapshot + ".chk"); }
  fs::path result() const { return repo_dir / (std::string(job_id) + snapshot + ".chk.result"); }

  quill::disks_checksums request_of(const std::vector<quill::data_checksum>& blocks) {
    quill::disks_checksums r;
    r.checksums[key] = blocks;
    return r;
  }
  static quill::disks_checksums read_answer(const fs::path& file, bool* packed = nullptr) {
    return server::disks_checksums_from_string(velmor_test::read_file(file), packed);
  }

  velmor_test::temp_dir dir{"checksums"};
  fs::path repo_dir = dir / "repo";
  fs::path child_a = dir / "child-a";
  fs::path child_b = dir / "child-b";
  jobs_test::program_folder folder;
  jobs_test::fake_owner owner;
  writing_test::target_settings target;
  std::string content;
  std::shared_ptr<server::connection_op> repo;
  std::shared_ptr<server::writing_job> job;
  std::shared_ptr<server::disk_writer> writer;
};

// Plain and zipped requests are answered in their own form with the MD5 of
// each block; a block whose length no request may ask (not positive, above
// 32 MiB, past the disk) is answered empty; the request goes, the answer
// stays; a request without blocks is answered with the same empty lists.
TEST_F(target_checksums_test, a_request_is_answered_in_its_form_with_the_targets_md5s) {
  struct form_case {
    const char* name;
    bool zipped;
    std::int32_t threads;
  };
  for (const form_case& c : {form_case{"plain", false, 3}, form_case{"zipped", true, 0}}) {
    SCOPED_TRACE(c.name);
    auto d = detail();
    d.worker_thread_number = c.threads;
    job->set_writing_detail(d);
    std::vector<quill::data_checksum> blocks;
    for (int i = 0; i < 40; ++i) blocks.push_back(block(i * 64 * KiB, 64 * KiB));
    blocks.push_back(block(3 * MiB, 1 << 20));
    blocks.push_back(block(0, 0));
    blocks.push_back(block(MiB, -4096));
    blocks.push_back(block(0, 64 * 1024 * 1024));
    auto r = request_of(blocks);
    velmor_test::write_file(request(), c.zipped ? server::disks_checksums_to_string(r) : ::serialize_to_string(r));
    job->check_target_checksums(snapshot, *writer, repo);
    ASSERT_TRUE(fs::exists(result()));
    EXPECT_FALSE(fs::exists(request()));
    bool packed = false;
    auto answer = read_answer(result(), &packed);
    EXPECT_EQ(packed, c.zipped);
    ASSERT_EQ(answer.checksums[key].size(), blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const auto& a = answer.checksums[key][i];
      EXPECT_EQ(a.start, blocks[i].start);
      EXPECT_EQ(a.length, blocks[i].length);
      if (i <= 40)
        EXPECT_EQ(a.checksum, md5_of(a.start, a.length)) << i;
      else
        EXPECT_EQ(a.checksum, "") << "block " << i << " of length " << a.length;
    }
    EXPECT_TRUE(job->get_target_checksums().checksums.empty());
    // The same as md5sum says of the target's bytes, read by dd.
    for (std::size_t i : {std::size_t{0}, std::size_t{17}, std::size_t{40}}) {
      const auto& a = answer.checksums[key][i];
      std::string out;
      ASSERT_EQ(velmor_test::sh("dd if=" + velmor_test::quoted(target.file) + " bs=4096 skip=" +
                                    std::to_string(a.start / 4096) + " count=" + std::to_string(a.length / 4096) +
                                    " status=none | md5sum | cut -c1-32",
                                &out),
                0);
      EXPECT_EQ(a.checksum + "\n", out) << i;
    }
    fs::remove(result());
  }
  // A block past the target's end cannot be read: no answer, the request
  // stays for the next call, and the console hears why.
  velmor_test::write_file(request(), ::serialize_to_string(request_of({block(0, 4096), block(4 * MiB - 4096, 8192)})));
  job->check_target_checksums(snapshot, *writer, repo);
  EXPECT_FALSE(fs::exists(result()));
  EXPECT_TRUE(fs::exists(request()));
  bool said = false;
  for (const auto& m : job->get_messages()) said = said || m.desc.find("Failed to read data from disk") != std::string::npos;
  EXPECT_TRUE(said);
  fs::remove(request());
  job->check_target_checksums(snapshot, *writer, repo);  // the vanished request clears the record
  EXPECT_TRUE(job->get_target_checksums().checksums.empty());

  // No blocks: the same empty lists come back.
  quill::disks_checksums empty;
  empty.checksums[key] = {};
  velmor_test::write_file(request(), ::serialize_to_string(empty));
  job->check_target_checksums(snapshot, *writer, repo);
  ASSERT_TRUE(fs::exists(result()));
  EXPECT_EQ(read_answer(result()), empty);
  // A result already there: nothing is read, the pass clears its record.
  velmor_test::write_file(request(), ::serialize_to_string(request_of({block(0, 4096)})));
  job->check_target_checksums(snapshot, *writer, repo);
  EXPECT_TRUE(fs::exists(request()));
  EXPECT_EQ(read_answer(result()), empty);
}

// The job spaces its messages a second apart, but saying one holds no
// worker: the 512 blocks' checksum steps (one message per percent, said by
// whichever of the three workers reached it) pass in less of the clock than
// one second per step; the clock moves only while the pass waits for it.
// The steps are said once each, ascending, and the answer holds every
// block's MD5.
TEST_F(target_checksums_test, the_other_workers_read_on_while_a_checksum_step_is_said) {
  platform::fake_clock clock;
  platform::scoped_clock installed(clock);
  auto d = detail();
  d.worker_thread_number = 3;
  job->set_writing_detail(d);
  std::vector<quill::data_checksum> blocks;
  for (int i = 0; i < 512; ++i) blocks.push_back(block(i * 4 * KiB, 4 * KiB));
  velmor_test::write_file(request(), ::serialize_to_string(request_of(blocks)));
  const auto began = clock.tick_ms();
  auto pass = std::async(std::launch::async, [&] { job->check_target_checksums(snapshot, *writer, repo); });
  while (pass.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
    if (clock.blocked() > 0) clock.advance(std::chrono::milliseconds(100));
  pass.get();
  const auto took_ms = clock.tick_ms() - began;
  // Waiting out a second per step takes over 100 s; without it, 12-17 s
  // (the clock moves on while the workers run, more on a loaded machine).
  EXPECT_LT(took_ms, 60u * 1000) << "the workers waited for the steps' messages";

  ASSERT_TRUE(fs::exists(result()));
  auto answer = read_answer(result());
  ASSERT_EQ(answer.checksums[key].size(), blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i)
    EXPECT_EQ(answer.checksums[key][i].checksum, md5_of(blocks[i].start, blocks[i].length)) << i;
  int last = -1;
  for (const auto& m : job->get_messages()) {
    const std::string head = "Checksum generation progress : ";
    if (m.desc.rfind(head, 0) != 0) continue;
    const int p = std::stoi(m.desc.substr(head.size()));
    EXPECT_GT(p, last) << m.desc;
    last = p;
  }
  EXPECT_EQ(last, 100);
}

// A request that vanishes while its blocks are read (the source gave up
// the pass) ends the pass and drops what it read: the next request, of
// other blocks, is read and answered as it is, not with the blocks of the
// one that went.
TEST_F(target_checksums_test, a_request_that_vanishes_while_it_is_read_leaves_nothing_for_the_next) {
  platform::fake_clock clock;
  platform::scoped_clock installed(clock);
  auto d = detail();
  d.worker_thread_number = 1;
  job->set_writing_detail(d);
  std::vector<quill::data_checksum> first;
  for (int i = 0; i < 100; ++i) first.push_back(block(i * 4 * KiB, 4 * KiB));
  velmor_test::write_file(request(), ::serialize_to_string(request_of(first)));
  auto pass = std::async(std::launch::async, [&] { job->check_target_checksums(snapshot, *writer, repo); });
  // The worker says its first step (after it looked for the request) and
  // waits for the clock: the request goes meanwhile.
  for (int i = 0; i < 20000 && clock.blocked() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(clock.blocked(), 0u);
  fs::remove(request());
  while (pass.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
    if (clock.blocked() > 0) clock.advance(std::chrono::milliseconds(100));
  pass.get();
  EXPECT_FALSE(fs::exists(result())) << "a vanished request is not answered";
  EXPECT_TRUE(job->get_target_checksums().checksums.empty()) << "the pass's blocks outlived its request";

  std::vector<quill::data_checksum> next{block(MiB, 8 * KiB), block(2 * MiB, 4 * KiB)};
  velmor_test::write_file(request(), ::serialize_to_string(request_of(next)));
  auto again = std::async(std::launch::async, [&] { job->check_target_checksums(snapshot, *writer, repo); });
  while (again.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
    if (clock.blocked() > 0) clock.advance(std::chrono::milliseconds(100));
  again.get();
  ASSERT_TRUE(fs::exists(result()));
  auto answer = read_answer(result());
  ASSERT_EQ(answer.checksums[key].size(), next.size());
  for (std::size_t i = 0; i < next.size(); ++i) {
    EXPECT_EQ(answer.checksums[key][i].start, next[i].start) << i;
    EXPECT_EQ(answer.checksums[key][i].checksum, md5_of(next[i].start, next[i].length)) << i;
  }
}

// With two servers below, one answering at once and one late: the request
// reaches both, the answer waits for both, and a block one of them answers
// otherwise, or does not answer, comes back empty.
TEST_F(target_checksums_test, servers_below_are_all_heard_and_what_one_does_not_confirm_comes_back_empty) {
  job->set_writing_detail(with_children({{"machine-2", child_a}, {"machine-3", child_b}}));
  std::vector<quill::data_checksum> blocks;
  for (int i = 0; i < 10; ++i) blocks.push_back(block(i * 128 * KiB, 128 * KiB));
  const std::string request_name = std::string(job_id) + snapshot + ".chk";
  velmor_test::write_file(request(), ::serialize_to_string(request_of(blocks)));

  std::atomic<bool> late_may_answer{false}, stop{false};
  // A server below: waits for the request in its folder, then answers it
  // with the true checksums, changed as told.
  auto below = [&](fs::path folder, std::string machine, std::function<void(quill::disks_checksums&)> change,
                   std::atomic<bool>* gate) {
    while (!stop && !fs::exists(folder / request_name)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    while (!stop && gate && !*gate) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (stop) return;
    quill::disks_checksums r;
    for (;;) {  // (the file may be read while it is being written)
      try {
        r = server::disks_checksums_from_string(velmor_test::read_file(folder / request_name));
        if (!r.checksums.empty()) break;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto& b : r.checksums[key]) b.checksum = md5_of(b.start, b.length);
    change(r);
    velmor_test::write_file(folder / (request_name + ".result." + machine), ::serialize_to_string(r));
  };
  std::thread quick(below, child_a, "machine-2",
                    [](quill::disks_checksums& r) { r.checksums[key][3].checksum = std::string(32, '0'); }, nullptr);
  std::thread late(below, child_b, "machine-3",
                   [](quill::disks_checksums& r) { r.checksums[key].erase(r.checksums[key].begin() + 7); },
                   &late_may_answer);
  std::thread pass([&] { job->check_target_checksums(snapshot, *writer, repo); });
  // The quick one has answered; the pass goes on waiting for the late one.
  while (!fs::exists(child_a / (request_name + ".result.machine-2")))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(result())) << "answered before every server below was heard";
  late_may_answer = true;
  pass.join();
  stop = true;
  quick.join();
  late.join();
  ASSERT_TRUE(fs::exists(result()));
  auto answer = read_answer(result());
  ASSERT_EQ(answer.checksums[key].size(), blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto& a = answer.checksums[key][i];
    if (i == 3 || i == 7)
      EXPECT_EQ(a.checksum, "") << i;
    else
      EXPECT_EQ(a.checksum, md5_of(a.start, a.length)) << i;
  }
  // The children's files are cleaned up.
  for (const auto& f : {child_a, child_b}) EXPECT_TRUE(fs::is_empty(f)) << f;
}

// Merging: a block is kept only when the other answer has it with the same
// start, length and checksum.
TEST_F(target_checksums_test, a_downstream_answer_confirms_only_equal_blocks) {
  struct merge_case {
    const char* name;
    std::vector<quill::data_checksum> other;
    bool kept;
  };
  const std::string sum(32, 'a');
  const merge_case cases[] = {
      {"same", {block(4096, 4096, sum)}, true},
      {"other checksum", {block(4096, 4096, std::string(32, 'b'))}, false},
      {"empty checksum", {block(4096, 4096)}, false},
      {"other length", {block(4096, 8192, sum)}, false},
      {"missing block", {block(0, 4096, sum)}, false},
      {"found among others, out of order", {block(8192, 4096, sum), block(0, 4096, sum), block(4096, 4096, sum)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quill::disks_checksums own = request_of({block(4096, 4096, sum)}), other = request_of(c.other);
    server::keep_confirmed_checksums(own, other);
    EXPECT_EQ(own.checksums[key][0].checksum, c.kept ? sum : "");
  }
  quill::disks_checksums own = request_of({block(0, 4096, sum)}), other;
  server::keep_confirmed_checksums(own, other);
  EXPECT_EQ(own.checksums[key][0].checksum, "") << "a disk the other answer lacks";
}

// The cascade's tree is asked of the console again while the pass waits:
// after 120 s of forwarding the request, after 60 s of collecting answers
// (since the last time it was asked), never sooner. A child that no
// connection reaches gets the request once the refreshed tree names its
// folder; a child that the refreshed tree drops is no longer waited for.
TEST_F(target_checksums_test, the_tree_is_asked_again_after_120_s_of_forwarding_and_60_s_of_collecting) {
  platform::fake_clock clock;
  platform::scoped_clock installed(clock);
  struct counting_console : writing_test::writing_console {
    void get_writing_job_create_detail(quill::writing_job_create_detail& r, const std::string& a,
                                       const std::string& b) override {
      ++asked;
      writing_console::get_writing_job_create_detail(r, a, b);
    }
    std::atomic<int> asked{0};
  };
  auto console = std::make_shared<counting_console>();
  owner.console = console;
  // A job of the fixture's kind that asks this console.
  struct linked_job : server::writing_job {
    using writing_job::writing_job;
    using writing_job::set_management_link;
  };
  auto linked = std::make_shared<linked_job>(&owner, job_id, jobs_test::detail_of(quill::job_type::writing_job));
  linked->set_management_link(owner.get_management_link(linked->get_group(), std::string(), linked->get_create_detail()));
  job = linked;
  writer = server::disk_writer::create(*job, detail());
  ASSERT_TRUE(writer);
  job->checksum_round_ms = 1000;
  job->checksum_retry_ms = 1000;
  // The job starts with a child its connection cannot reach (no kind of
  // repository answers for it); the console's tree names the child's folder.
  auto unreachable = with_children({{"machine-2", child_a}});
  unreachable.cascadings.branches[job_id].branches.begin()->second.conn.type = quill::folder_type::S3_BUCKET;
  job->set_writing_detail(unreachable);
  {
    std::lock_guard g(console->m);
    console->writing = with_children({{"machine-2", child_a}});
  }
  const std::string request_name = std::string(job_id) + snapshot + ".chk";
  velmor_test::write_file(request(), ::serialize_to_string(request_of({block(0, 64 * KiB), block(64 * KiB, 64 * KiB)})));
  std::thread pass([&] { job->check_target_checksums(snapshot, *writer, repo); });

  // Moves the fake time to `seconds` after the pass began, a second at a
  // time, each step once the pass sleeps again.
  std::int64_t now = 0;
  auto advance_to = [&](std::int64_t seconds) {
    for (; now < seconds; ++now) {
      ASSERT_TRUE(clock.wait_for_blocked(1));
      const auto started = clock.waits_started();
      clock.advance(std::chrono::seconds(1));
      ASSERT_TRUE(clock.wait_for_waits_started(started + 1) || !clock.blocked());
    }
  };
  struct step {
    const char* phase;
    std::int64_t at;  // seconds after the pass began
    int asked;        // times the console was asked by then
    bool forwarded;   // the child holds the request
    bool answered;    // this server's answer is written
  };
  const step steps[] = {
      {"forwarding, before 120 s", 120, 0, false, false},
      {"forwarding, past 120 s", 122, 1, true, false},
      {"collecting, 60 s after the refresh", 181, 1, true, false},
      {"collecting, past 60 s", 182, 2, true, false},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.phase);
    advance_to(st.at);
    EXPECT_EQ(console->asked.load(), st.asked);
    EXPECT_EQ(fs::exists(child_a / request_name), st.forwarded);
    EXPECT_EQ(fs::exists(result()), st.answered);
  }
  // The refreshed tree drops the child: past 60 s since the last refresh,
  // the pass no longer waits for it and answers with its own checksums.
  {
    std::lock_guard g(console->m);
    console->writing = detail();
  }
  advance_to(242);
  EXPECT_FALSE(fs::exists(result())) << "the tree was asked again sooner than 60 s";
  EXPECT_EQ(console->asked.load(), 2);
  advance_to(243);  // asked again: the pass now waits only to write its answer
  ASSERT_TRUE(clock.wait_for_blocked(1));
  clock.advance(std::chrono::seconds(1));
  pass.join();
  EXPECT_EQ(console->asked.load(), 3);
  ASSERT_TRUE(fs::exists(result()));
  auto answer = read_answer(result());
  ASSERT_EQ(answer.checksums[key].size(), 2u);
  EXPECT_EQ(answer.checksums[key][0].checksum, md5_of(0, 64 * KiB));
}

// Servers of one level under a remote parent agree through partial
// answers beside the answer: each writes its own partial while it waits for
// its siblings'; the one that finds every sibling's partial merges them
// into the answer (a block a sibling does not confirm comes back empty) and
// clears the partials and the request; one that finds the answer already
// written leaves it as it is. Time here is a fake clock's.
TEST_F(target_checksums_test, siblings_under_a_remote_parent_agree_through_partial_answers) {
  platform::fake_clock clock;
  platform::scoped_clock installed(clock);
  job->checksum_round_ms = 1000;
  job->checksum_retry_ms = 1000;
  auto d = detail();
  d.conn.type = quill::folder_type::WEBDAV;
  quill::cascading parent, self, sibling;
  parent.level = 1;
  parent.machine_id = "machine-0";
  parent.conn.id = "repo-0";
  self.level = sibling.level = 2;
  self.machine_id = "machine-1";
  sibling.machine_id = "machine-2";
  parent.branches[job_id] = self;
  parent.branches["0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e"] = sibling;
  d.cascadings.branches["upstream"] = parent;
  job->set_writing_detail(d);
  quill::connection c;
  c.type = quill::folder_type::WEBDAV;
  auto remote = std::make_shared<writing_test::other_server_folder>(c, repo_dir.wstring());
  std::vector<quill::data_checksum> blocks;
  for (int i = 0; i < 4; ++i) blocks.push_back(block(i * 64 * KiB, 64 * KiB));
  const fs::path own_partial = result().string() + ".machine-1", sibling_partial = result().string() + ".machine-2";
  auto listing = [&] {
    std::string l;
    for (const auto& e : fs::recursive_directory_iterator(repo_dir)) l += e.path().filename().string() + "\n";
    return l;
  };

  struct sibling_case {
    const char* name;
    bool answer_first;  // the sibling writes the answer itself
  };
  for (const sibling_case& sc : {sibling_case{"the sibling's partial arrives", false},
                                 sibling_case{"the sibling answers first", true}}) {
    SCOPED_TRACE(sc.name);
    velmor_test::write_file(request(), ::serialize_to_string(request_of(blocks)));
    std::thread pass([&] { job->check_target_checksums(snapshot, *writer, remote); });
    // Waiting for the sibling, round after round: the own partial is there,
    // no answer.
    for (int round = 0; round < 8; ++round) {
      const auto began = clock.waits_started();
      ASSERT_TRUE(clock.wait_for_blocked(1));
      clock.advance(std::chrono::seconds(1));
      ASSERT_TRUE(clock.wait_for_waits_started(began + 1));
    }
    EXPECT_TRUE(fs::exists(own_partial)) << listing();
    EXPECT_FALSE(fs::exists(result()));
    auto partial = read_answer(own_partial);
    ASSERT_EQ(partial.checksums[key].size(), blocks.size());
    EXPECT_EQ(partial.checksums[key][2].checksum, md5_of(2 * 64 * KiB, 64 * KiB));
    quill::disks_checksums theirs = request_of(blocks);
    for (auto& b : theirs.checksums[key]) b.checksum = md5_of(b.start, b.length);
    theirs.checksums[key][1].checksum = std::string(32, 'f');  // their target differs there
    if (sc.answer_first)
      velmor_test::write_file(result(), ::serialize_to_string(theirs));
    else
      velmor_test::write_file(sibling_partial, ::serialize_to_string(theirs));
    for (int i = 0; i < 5 && clock.wait_for_blocked(1, std::chrono::milliseconds(500)); ++i)
      clock.advance(std::chrono::seconds(1));
    pass.join();
    ASSERT_TRUE(fs::exists(result()));
    auto answer = read_answer(result());
    ASSERT_EQ(answer.checksums[key].size(), blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i)
      EXPECT_EQ(answer.checksums[key][i].checksum,
                i == 1 ? (sc.answer_first ? std::string(32, 'f') : std::string()) : md5_of(i * 64 * KiB, 64 * KiB))
          << i;
    EXPECT_FALSE(fs::exists(sibling_partial));
    if (!sc.answer_first) {
      EXPECT_FALSE(fs::exists(own_partial));
      EXPECT_FALSE(fs::exists(request()));
    }
    EXPECT_TRUE(job->get_target_checksums().checksums.empty());
    for (const auto& f : {result(), own_partial, request()}) fs::remove(f);
  }
}

}  // namespace
