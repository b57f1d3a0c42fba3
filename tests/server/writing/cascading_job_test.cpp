// The cascading job in this process: the images of a snapshot stored in
// this server's repository (reached through an image intake) are copied to
// the target's repository, a local folder here, by the job's own run; the
// target holds an exact copy and this server keeps what another consumer
// still needs.
#include <gtest/gtest.h>

#include <condition_variable>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "../image_store/intake_stub.hpp"
#include "job_test_support.hpp"
#include "server/image_store/read_imagex.hpp"
#include "server/image_store/repository/connection_op.hpp"
#include "server/image_store/repository/local_connection_op.hpp"
#include "server/jobs/job_factory.hpp"
#include "platform/clock.hpp"
#include "server/writing/cascading_job.hpp"
#include "server/writing/writing_task.hpp"
#include "tessel/common/log_capture.hpp"
#include "tessel/windows/registry.hpp"
#include "test_support.hpp"
#include "writing_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace quill = cloud::quill;
using writing_test::range;
using writing_test::files_named;
using writing_test::source_disk;

constexpr std::uint64_t KiB = 1024, MiB = 1024 * 1024;
const char* const writing_id = "1f2e3d4c-5b6a-4978-8695-a4b3c2d1e0f9";
const char* const branch_id = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";
const std::string key = "disk-a";
const std::string img = "{1f2e3d4c-5b6a-4978-8695-a4b3c2d1e0f9}_7c9e6679-7425-40de-944b-e07fc1f90001";

using writing_test::other_server_folder;

// Such a folder on a disk that refuses one file.
class refusing_folder : public other_server_folder {
 public:
  refusing_folder(const quill::connection& settings, std::wstring root, std::wstring refused)
      : connection_op(settings), other_server_folder(settings, std::move(root)), refused_(std::move(refused)) {}
  using other_server_folder::write_file;
  bool write_file(const std::wstring& path, std::istream& in) override {
    return path != refused_ && other_server_folder::write_file(path, in);
  }

 private:
  std::wstring refused_;
};

// A cascading job whose targets are such folders.
class folder_cascading_job : public server::cascading_job {
 public:
  folder_cascading_job(server::job_owner* owner, const std::string& id, const quill::create_job_detail& detail)
      : cascading_job(owner, id, detail) {
    set_management_link(owner->get_management_link(get_group(), std::string(), get_create_detail()));
  }
  std::int32_t slots() { return cascading_gate_size(); }
  std::wstring refused;  // a file the targets' disks refuse
  bool own_repository = false;  // the target's repository is this server's, as the server reaches it

 protected:
  std::shared_ptr<server::connection_op> target_connection(const quill::connection& conn, std::int32_t threads) override {
    if (own_repository) return cascading_job::target_connection(conn, threads);
    if (!refused.empty()) return std::make_shared<refusing_folder>(conn, tessel::from_utf8(conn.detail.local.path), refused);
    return std::make_shared<other_server_folder>(conn, tessel::from_utf8(conn.detail.local.path));
  }
};

class cascading_job_test : public ::testing::Test {
 protected:
  void SetUp() override {
    server::register_writing_kinds();
    for (const auto& f : {here_dir, there_dir, db_dir}) fs::create_directories(f);
    here = server::connection_op::get_local_op(here_dir.string());
    quill::connection c;
    c.type = quill::folder_type::LOCAL_FOLDER;
    there = std::make_shared<other_server_folder>(c, there_dir.wstring());
    intake = std::make_shared<server::test::intake>(server::connection_op::get_local_op(db_dir.string()), here);
    console = std::make_shared<writing_test::writing_console>();
    // The snapshot is ready (for the console) once the target holds the
    // closed image.
    console->ready = [this](const std::string&) {
      server::image_file image;
      std::int32_t bytes = 0;
      return there->exists(tessel::from_utf8(img)) && there->read_file(tessel::from_utf8(img), image, bytes, nullptr) &&
             image.closed;
    };
    owner.console = console;
  }

  // This server (machine-1) with its repository, and below it the branch
  // of the job: the target machine-B with its folder; with a sibling, the
  // branch of machine-C as another consumer of this server's images.
  quill::writing_job_create_detail detail(bool sibling) {
    quill::writing_job_create_detail d;
    d.detect_type = quill::detect_type::LOCAL_DISK;
    d.disks = {key};
    d.snapshots = {"s1"};
    d.snapshot_mapping["s1"][key] = img;
    d.conn.type = quill::folder_type::LOCAL_FOLDER;
    d.conn.detail.local.path = here_dir.string();
    d.worker_thread_number = 3;
    quill::cascading node, target;
    node.level = 1;
    node.machine_id = "machine-1";
    target.level = 2;
    target.machine_id = "machine-B";
    target.conn.type = quill::folder_type::LOCAL_FOLDER;
    target.conn.detail.local.path = there_dir.string();
    target.conn.id = "repo-B";
    node.branches[branch_id] = target;
    if (sibling) {
      quill::cascading other = target;
      other.machine_id = "machine-C";
      other.conn.detail.local.path = (dir / "elsewhere").string();
      node.branches["0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e"] = other;
    }
    d.cascadings.branches[writing_id] = node;
    return d;
  }

  std::shared_ptr<server::cascading_job> make_job(const std::wstring& refused = {}, bool own_repository = false) {
    auto create = jobs_test::detail_of(quill::job_type::cascading_job);
    create.machine_id = "machine-B";
    // The factory makes this kind from its type.
    if (!std::dynamic_pointer_cast<server::cascading_job>(server::server_job::create(&owner, branch_id, create)))
      return nullptr;
    auto job = writing_test::without_pauses(std::make_shared<folder_cascading_job>(&owner, branch_id, create));
    job->refused = refused;
    job->own_repository = own_repository;
    job->set_image_intake(intake.get());
    return job;
  }

  // The name of block file i of the image.
  std::string block_name(std::size_t i) const {
    char n[32];
    std::snprintf(n, sizeof n, "%08zu", i);
    return img + "-" + n;
  }
  // Both repositories and the jobs folder empty again, for the next case.
  void start_afresh() {
    for (const auto& f : {here_dir, there_dir}) {
      fs::remove_all(f);
      fs::create_directories(f);
    }
    fs::remove_all(folder.jobs());
    fs::create_directories(folder.jobs());
  }
  // A consumer's position in the image's journal here (closed: its closed
  // marker too).
  void position_of(const std::wstring& consumer, std::size_t blocks, bool closed) {
    server::image_journal taken;
    taken.name = tessel::from_utf8(img + ".journal");
    taken.block_count = blocks;
    taken.closed = closed ? 1 : 0;
    ASSERT_TRUE(here->write_file(tessel::from_utf8(img) + L"." + consumer, taken));
    if (!closed) return;
    taken.name = tessel::from_utf8(img + ".journal.close");
    ASSERT_TRUE(here->write_file(tessel::from_utf8(img) + L".close." + consumer, taken));
  }

  jobs_test::program_folder folder;
  velmor_test::temp_dir dir{"cascade"};
  fs::path here_dir = dir / "here", there_dir = dir / "there", db_dir = dir / "db";
  std::shared_ptr<server::connection_op> here, there;
  std::shared_ptr<server::test::intake> intake;
  std::shared_ptr<writing_test::writing_console> console;
  jobs_test::fake_owner owner;
};

// The only consumer: the target receives the image record, every block file
// byte for byte, the journal and the closed record; this server then holds
// nothing of the image.
TEST_F(cascading_job_test, a_lone_consumer_leaves_an_exact_copy_there_and_nothing_here) {
  source_disk source(4 * MiB);
  std::vector<range> ranges;
  for (int i = 0; i < 45; ++i) ranges.push_back(source.change(i * 64 * KiB, 16 * KiB + i * 64, 300 + i));
  writing_test::store_image(*here, img, key, 4 * MiB, ranges, {20, 40});
  std::vector<std::string> blocks;
  for (std::size_t i = 0; i < ranges.size(); ++i)
    blocks.push_back(velmor_test::read_file(here_dir / (img + "-" + [&] {
                                              char n[32];
                                              std::snprintf(n, sizeof n, "%08zu", i);
                                              return std::string(n);
                                            }())));
  ASSERT_FALSE(blocks.front().empty()) << "the block files are named otherwise";
  {
    std::lock_guard g(console->m);
    console->writing = detail(false);
  }
  auto job = make_job();
  ASSERT_TRUE(job) << "no cascading kind";
  velmor_test::log_capture log(4);
  job->execute();
  // Its own trace texts, not the writing job's.
  EXPECT_EQ(log.count(L"Replicating snapshot ("), 1u);
  EXPECT_EQ(log.count(L"Synchronized all snapshot ("), 1u);
  EXPECT_EQ(log.count(L"Writing snapshot ("), 0u);
  EXPECT_EQ(log.count(L"Writing all "), 0u);
  // There: the closed image, its journal, every block file as it was.
  server::image_file image;
  std::int32_t bytes = 0;
  ASSERT_TRUE(there->read_file(tessel::from_utf8(img), image, bytes, nullptr));
  EXPECT_TRUE(image.closed);
  server::image_journal journal;
  ASSERT_TRUE(there->read_file(tessel::from_utf8(img + ".journal"), journal, bytes, nullptr));
  EXPECT_EQ(journal.block_count, ranges.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    char n[32];
    std::snprintf(n, sizeof n, "%08zu", i);
    EXPECT_TRUE(velmor_test::read_file(there_dir / (img + "-" + std::string(n))) == blocks[i]) << i;
  }
  // Another server's repository keeps no consumer's position: that stays
  // here with the image.
  EXPECT_FALSE(fs::exists(there_dir / (img + ".machine-B")));
  // Here: nothing of the image.
  EXPECT_EQ(files_named(here_dir, img), 0u);
  EXPECT_EQ(job->get_state() & 0x7FFFFFFF, quill::job_state::job_state_finished);
  // What crossed is counted as the block files' bytes; nothing was written
  // to a disk, and the progress is the image's size.
  std::uint64_t copied = 0;
  for (const auto& b : blocks) copied += b.size();
  auto disks = job->get_progress();
  ASSERT_TRUE(disks.count(key));
  EXPECT_EQ(disks[key]->transport, copied);
  EXPECT_EQ(disks[key]->data, 0u);
  EXPECT_EQ(disks[key]->progress, 4 * MiB);
  // The console heard the run through the cascading kind's own report, the
  // target's machine id as session.
  EXPECT_GE(console->count("update_cascading_job_state"), 1u);
  EXPECT_EQ(console->count("update_writing_job_state"), 0u);
}

// A block file the target's disk refuses fails the copy: the target gets no
// closed image, this server keeps the image, and the job does not finish.
TEST_F(cascading_job_test, a_block_file_the_target_refuses_is_not_counted_as_copied) {
  source_disk source(4 * MiB);
  std::vector<range> ranges;
  for (int i = 0; i < 12; ++i) ranges.push_back(source.change(i * 64 * KiB, 16 * KiB, 500 + i));
  writing_test::store_image(*here, img, key, 4 * MiB, ranges, {6});
  {
    std::lock_guard g(console->m);
    console->writing = detail(false);
  }
  auto job = make_job(tessel::from_utf8(block_name(5)));
  ASSERT_TRUE(job);
  job->execute();
  server::image_file image;
  std::int32_t bytes = 0;
  EXPECT_FALSE(there->read_file(tessel::from_utf8(img), image, bytes, nullptr) && image.closed);
  EXPECT_TRUE(fs::exists(here_dir / block_name(5)));
  EXPECT_NE(job->get_state() & 0x7FFFFFFF, quill::job_state::job_state_finished);
}

// The number of cascading slots: a number, or text read as one; none or 0
// leaves the hardware's figure.
TEST_F(cascading_job_test, the_slot_count_setting_is_read_as_a_number_or_as_text) {
  auto job = make_job();
  ASSERT_TRUE(job);
  const std::int32_t hardware = std::static_pointer_cast<folder_cascading_job>(job)->slots();
  tessel::windows::registry key(tessel::windows::registry::create);
  ASSERT_TRUE(key.open(L"Software\\Orvane"));
  key[L"ConcurrentCascadingJobNumber"] = std::wstring(L"3");
  EXPECT_EQ(std::static_pointer_cast<folder_cascading_job>(job)->slots(), 3);
  key[L"ConcurrentCascadingJobNumber"] = platform::DWORD{5};
  EXPECT_EQ(std::static_pointer_cast<folder_cascading_job>(job)->slots(), 5);
  key[L"ConcurrentCascadingJobNumber"] = std::wstring(L"0");
  EXPECT_EQ(std::static_pointer_cast<folder_cascading_job>(job)->slots(), hardware);
  key[L"ConcurrentCascadingJobNumber"].remove();
}

// Another consumer of this server's images: while its position file is
// missing no block file is deleted here; at position 12 only the blocks
// below 12 go. The image stays until it closes too; once it has, removal
// of the job clears up.
TEST_F(cascading_job_test, another_consumer_keeps_the_blocks_it_has_not_taken) {
  for (const int position : {-1, 12}) {
    SCOPED_TRACE(position < 0 ? "no position file" : "at block 12");
    start_afresh();
    source_disk source(2 * MiB);
    std::vector<range> ranges;
    for (int i = 0; i < 30; ++i) ranges.push_back(source.change(i * 64 * KiB, 8 * KiB, 700 + i));
    writing_test::store_image(*here, img, key, 2 * MiB, ranges, {});
    if (position >= 0) position_of(L"machine-C", position, false);
    {
      std::lock_guard g(console->m);
      console->writing = detail(true);
    }
    auto job = make_job();
    ASSERT_TRUE(job);
    job->execute();
    EXPECT_EQ(files_named(there_dir, img + "-"), ranges.size());
    const std::size_t kept = ranges.size() - static_cast<std::size_t>(std::max(position, 0));
    EXPECT_EQ(files_named(here_dir, img + "-"), kept) << "the blocks machine-C has not taken";
    for (std::size_t i = ranges.size() - kept; i < ranges.size(); ++i)
      EXPECT_TRUE(fs::exists(here_dir / block_name(i))) << i;
    EXPECT_TRUE(fs::exists(here_dir / img));
    EXPECT_TRUE(fs::exists(here_dir / (img + ".close.machine-B"))) << "the target's closed marker";

    // machine-C took everything and closed: removal of the job clears up.
    position_of(L"machine-C", ranges.size(), true);
    EXPECT_TRUE(job->prepare_for_job_removing());
    EXPECT_EQ(files_named(here_dir, img), 0u);
  }
}

// A target whose repository is this server's own (a local folder
// connection, reached through this server's intake as the server reaches
// it), beside another consumer of this server's images: the pass leaves
// the target's position and closed marker beside the image; the image, its
// journal and every block the other consumer has not taken stay, byte for
// byte, for as long as that consumer has not closed the image (with its
// position missing, or part way); once it closed, removal of the job clears
// up. The console takes the snapshot as ready once the target's closed
// marker is there. Each run is waited for a minute on its own thread, so
// that a run that hangs fails the test instead of holding it.
TEST_F(cascading_job_test, a_target_in_this_servers_repository_leaves_the_image_to_the_consumers_still_reading_it) {
  const std::size_t blocks = 14;
  for (const int position : {-1, 6}) {
    SCOPED_TRACE(position < 0 ? "no position file" : "at block 6");
    start_afresh();
    source_disk source(2 * MiB);
    std::vector<range> ranges;
    for (std::size_t i = 0; i < blocks; ++i)
      ranges.push_back(source.change(i * 64 * KiB, 8 * KiB, static_cast<std::uint32_t>(900 + i)));
    writing_test::store_image(*here, img, key, 2 * MiB, ranges, {});
    std::vector<std::string> stored;
    for (std::size_t i = 0; i < blocks; ++i) stored.push_back(velmor_test::read_file(here_dir / block_name(i)));
    if (position >= 0) position_of(L"machine-C", position, false);
    auto d = detail(true);
    d.cascadings.branches[writing_id].branches[branch_id].conn.detail.local.path = here_dir.string();
    {
      std::lock_guard g(console->m);
      console->writing = d;
    }
    // (Or once the image is gone: the run then ends, and the test says so.)
    console->ready = [this](const std::string&) {
      return fs::exists(here_dir / (img + ".close.machine-B")) || !fs::exists(here_dir / img);
    };
    auto job = make_job({}, true);
    ASSERT_TRUE(job);
    auto ended = std::make_shared<std::promise<void>>();
    auto end = ended->get_future();
    std::thread([job, ended] {
      job->execute();
      ended->set_value();
    }).detach();
    ASSERT_EQ(end.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the run did not end";
    EXPECT_EQ(job->get_state() & 0x7FFFFFFF, quill::job_state::job_state_finished);

    // machine-C still reads the image.
    ASSERT_TRUE(fs::exists(here_dir / img)) << "the image went while machine-C still reads it";
    EXPECT_TRUE(fs::exists(here_dir / (img + ".journal")));
    server::image_journal taken;
    std::int32_t bytes = 0;
    ASSERT_TRUE(here->read_file(tessel::from_utf8(img + ".machine-B"), taken, bytes, nullptr))
        << "the target's position";
    EXPECT_EQ(taken.block_count, blocks);
    EXPECT_TRUE(fs::exists(here_dir / (img + ".close.machine-B")));
    const std::size_t kept = blocks - static_cast<std::size_t>(std::max(position, 0));
    EXPECT_EQ(files_named(here_dir, img + "-"), kept) << "the blocks machine-C has not taken";
    for (std::size_t i = blocks - kept; i < blocks; ++i)
      EXPECT_TRUE(velmor_test::read_file(here_dir / block_name(i)) == stored[i]) << i;
    if (position >= 0) {
      EXPECT_TRUE(fs::exists(here_dir / (img + ".machine-C"))) << "machine-C's position";
    }

    // machine-C took everything and closed: removal of the job clears up.
    position_of(L"machine-C", blocks, true);
    EXPECT_TRUE(job->prepare_for_job_removing());
    EXPECT_EQ(files_named(here_dir, img), 0u);
  }
}

// Removal of a job that forwarded nothing (paused), as the consumers of
// this server's images stand: the target's position files go; with no
// other consumer every block and the image go; another consumer keeps
// every block at or above its position (all of them while its position
// file is missing) and the image, which gets the target's closed marker;
// once the other consumer closed, nothing is left. The target's folder is
// left alone.
TEST_F(cascading_job_test, removal_releases_what_only_this_target_held) {
  struct removal_case {
    const char* name;
    bool sibling;
    int position;  // of machine-C; -1: no file
    bool closed;   // machine-C closed its journal
    std::size_t kept;
  };
  const std::size_t blocks = 24;
  const removal_case cases[] = {
      {"no other consumer", false, -1, false, 0},
      {"another consumer without its position", true, -1, false, blocks},
      {"another consumer at block 9", true, 9, false, blocks - 9},
      {"another consumer that closed", true, static_cast<int>(blocks), true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh();
    source_disk source(2 * MiB);
    std::vector<range> ranges;
    for (std::size_t i = 0; i < blocks; ++i)
      ranges.push_back(source.change(i * 64 * KiB, 4 * KiB, static_cast<int>(100 + i)));
    writing_test::store_image(*here, img, key, 2 * MiB, ranges, {});
    position_of(L"machine-B", 5, false);
    if (c.position >= 0) position_of(L"machine-C", c.position, c.closed);
    velmor_test::write_file(there_dir / "kept-by-the-target", "x");
    {
      std::lock_guard g(console->m);
      console->writing = detail(c.sibling);
      console->writing.is_paused = true;
    }
    auto job = make_job();
    ASSERT_TRUE(job);
    job->execute();  // takes its detail, forwards nothing
    ASSERT_EQ(files_named(here_dir, img + "-"), blocks);
    EXPECT_TRUE(job->prepare_for_job_removing());
    EXPECT_FALSE(fs::exists(here_dir / (img + ".machine-B"))) << "the target's position";
    EXPECT_EQ(files_named(here_dir, img + "-"), c.kept);
    for (std::size_t i = blocks - c.kept; i < blocks; ++i) EXPECT_TRUE(fs::exists(here_dir / block_name(i))) << i;
    if (c.kept) {
      EXPECT_TRUE(fs::exists(here_dir / img));
      EXPECT_TRUE(fs::exists(here_dir / (img + ".close.machine-B")));
    } else {
      EXPECT_EQ(files_named(here_dir, img), 0u);
    }
    EXPECT_TRUE(fs::exists(there_dir / "kept-by-the-target"));
    EXPECT_EQ(files_named(there_dir, img), 0u);
  }
}

// Removal while the job runs: false (the run holds the job lock), and the
// run, told to stop, forwards nothing more; once it ended, true, and this
// server holds nothing of the image.
TEST_F(cascading_job_test, removal_while_running_is_refused_then_done) {
  source_disk source(2 * MiB);
  std::vector<range> ranges;
  for (int i = 0; i < 16; ++i) ranges.push_back(source.change(i * 64 * KiB, 4 * KiB, 40 + i));
  writing_test::store_image(*here, img, key, 2 * MiB, ranges, {});
  std::mutex m;
  std::condition_variable cv;
  bool asked = false, release = false;
  console->ready = [&](const std::string&) {
    std::unique_lock l(m);
    asked = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    return false;
  };
  {
    std::lock_guard g(console->m);
    console->writing = detail(false);
  }
  auto job = make_job();
  ASSERT_TRUE(job);
  std::thread scheduler([&] {
    std::lock_guard<boost::recursive_mutex> g(job->run_lock);
    job->execute();
  });
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return asked; }));
  }
  EXPECT_FALSE(job->prepare_for_job_removing()) << "removed under a running pass";
  {
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  scheduler.join();
  EXPECT_EQ(files_named(there_dir, img + "-"), 0u) << "the stopped pass forwarded on";
  EXPECT_TRUE(job->prepare_for_job_removing());
  EXPECT_EQ(files_named(here_dir, img), 0u);
}

// A copying task of a cascade, its copy of one block reached directly.
class copying_task : public server::writing_task {
 public:
  using writing_task::writing_task;
  bool copy(const server::block_file_ptr& block, server::read_imagex& reader) { return copy_block(block, reader); }
};

// The copy of a block waits while it is more than 20 blocks ahead of the
// oldest block still in progress: a block 20 ahead is copied at once; one
// 21 ahead waits, wakes every 30 s and waits again; once waiting it goes on
// only when the distance falls below 20, or when the pass stops (copied
// anyway). Time here is a fake clock's.
TEST_F(cascading_job_test, a_copy_more_than_20_blocks_ahead_of_the_oldest_in_progress_waits) {
  source_disk source(4 * MiB);
  std::vector<range> ranges;
  for (int i = 0; i < 45; ++i) ranges.push_back(source.change(i * 64 * KiB, 4 * KiB, 50 + i));
  writing_test::store_image(*here, img, key, 4 * MiB, ranges, {});
  platform::fake_clock clock;
  platform::scoped_clock installed(clock);
  server::writing_disk disk(key);
  auto image = std::make_shared<server::image_file>();
  image->name = tessel::from_utf8(img);
  server::writing_context context(disk, image, L"machine-B", {}, {});
  auto block = [&](std::uint64_t index) {
    auto b = std::make_shared<server::block_file>();
    b->index = index;
    b->name = image->get_block_name(index);
    return b;
  };
  auto oldest_in_progress = [&](std::uint64_t index) {
    tessel::windows::auto_lock pass(context.pass_lock);
    context.in_progress.clear();
    context.in_progress.push_back(block(index));
  };
  auto copied = [&](std::uint64_t index) { return fs::exists(there_dir / tessel::to_utf8(image->get_block_name(index))); };
  copying_task task(here, nullptr, context, 0, there);
  server::read_imagex reader(here, image->name, there, L"machine-B", {}, {});
  oldest_in_progress(0);

  // 20 ahead: at once, no wait begun.
  const auto waits = clock.waits_started();
  EXPECT_TRUE(task.copy(block(20), reader));
  EXPECT_TRUE(copied(20));
  EXPECT_EQ(clock.waits_started(), waits);

  struct release_case {
    const char* name;
    std::uint64_t index;                 // of the block copied
    std::function<void()> release;       // what lets it go on
  };
  const release_case cases[] = {
      {"the oldest block moves on", 21, [&] { oldest_in_progress(2); }},
      {"the pass stops", 40,
       [&] {
         tessel::windows::auto_lock pass(context.pass_lock);
         context.stop = true;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    oldest_in_progress(0);
    const auto began = clock.waits_started();
    bool result = false;
    std::thread copying([&] { result = task.copy(block(c.index), reader); });
    ASSERT_TRUE(clock.wait_for_waits_started(began + 1));
    EXPECT_FALSE(copied(c.index));
    // Every 30 s the task wakes, finds itself still too far ahead and waits
    // again.
    clock.advance(std::chrono::seconds(29));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(clock.waits_started(), began + 1);
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(clock.wait_for_waits_started(began + 2));
    EXPECT_FALSE(copied(c.index));
    // Exactly 20 ahead while waiting: still waiting.
    oldest_in_progress(c.index - 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(copied(c.index));
    EXPECT_EQ(clock.blocked(), 1);
    if (c.index == 40) oldest_in_progress(0);
    c.release();
    copying.join();
    EXPECT_TRUE(result);
    EXPECT_TRUE(copied(c.index));
    EXPECT_TRUE(velmor_test::read_file(there_dir / tessel::to_utf8(image->get_block_name(c.index))) ==
                velmor_test::read_file(here_dir / tessel::to_utf8(image->get_block_name(c.index))));
  }
}

}  // namespace

namespace {

// The consumers of this server's images besides the job's own target: the
// sibling branches, and this server's node when it is a cascading target
// with a repository itself (never a node of level 0).
TEST_F(cascading_job_test, the_other_consumers_are_the_siblings_and_an_active_parent_with_a_repository) {
  auto job = make_job();
  ASSERT_TRUE(job);
  const struct {
    const char* name;
    std::int32_t parent_level;
    const char* parent_repository;
    bool target_known;
    std::list<std::wstring> others;
  } rows[] = {
      {"siblings only", 1, "", true, {L"machine-C"}},
      {"an active parent with a repository", 1, "repo-1", true, {L"machine-C", L"machine-1"}},
      {"a parent of level 0", 0, "repo-1", true, {L"machine-C"}},
      {"no branch for the target", 1, "repo-1", false, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto d = detail(true);
    auto& node = d.cascadings.branches[writing_id];
    node.level = r.parent_level;
    node.conn.id = r.parent_repository;
    if (!r.target_known) node.branches[branch_id].machine_id = "machine-X";
    std::shared_ptr<server::connection_op> local, target;
    std::list<std::wstring> others;
    job->find_cascading_target(d.cascadings, 3, local, target, others);
    EXPECT_EQ(static_cast<bool>(local), r.target_known);
    EXPECT_EQ(static_cast<bool>(target), r.target_known);
    if (r.target_known) {
      EXPECT_EQ(others, r.others);
    }
  }
}

}  // namespace

namespace {

// A run that finds no target for this server (the tree names another
// machine, as while the target's peer is being set up again) ends: it keeps
// its leave time and saves its status, and the next run goes ahead. The run
// is waited for a minute on its own thread, so that a run that hangs fails
// the test instead of holding it.
TEST_F(cascading_job_test, a_run_that_finds_no_target_ends_with_its_leave_time_saved) {
  auto d = detail(false);
  d.cascadings.branches[writing_id].branches[branch_id].machine_id = "machine-X";
  {
    std::lock_guard g(console->m);
    console->writing = d;
  }
  auto job = make_job();
  ASSERT_TRUE(job);
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    auto ended = std::make_shared<std::promise<void>>();
    auto end = ended->get_future();
    std::thread([job, ended] {
      job->execute();
      ended->set_value();
    }).detach();
    ASSERT_EQ(end.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the run did not end";
    EXPECT_FALSE(job->get_latest_leave_time().is_not_a_date_time());
    EXPECT_EQ(files_named(there_dir, img), 0u);
  }
}

// A run that cannot fetch its first detail says so and forwards nothing; a
// list whose snapshots all answer ready chooses none.
TEST_F(cascading_job_test, a_first_fetch_that_fails_and_a_list_of_ready_snapshots_forward_nothing) {
  // The console's retries pause on this clock.
  platform::fake_clock clock;
  platform::scoped_clock use_clock{clock};
  jobs_test::clock_pump pump{clock};
  auto job = make_job();
  ASSERT_TRUE(job);
  auto said = [&](const std::string& text) {
    for (const auto& m : job->get_messages())
      if (m.desc == text) return true;
    return false;
  };
  {
    std::lock_guard g(console->m);
    console->writing = detail(false);
    console->fail_fetches = true;
  }
  job->execute();
  EXPECT_TRUE(said("Initializing cascading protection."));
  EXPECT_TRUE(said("Failed to initialize Cascading Protection."));
  EXPECT_EQ(job->get_state() & 0x7FFFFFFF, quill::job_state::job_state_none);
  {
    std::lock_guard g(console->m);
    console->fail_fetches = false;
  }
  console->ready = [](const std::string&) { return true; };
  job->execute();
  EXPECT_TRUE(said("No snapshot of the job's settings is left to write; the job waits for the next one."))
      << "every snapshot is ready: none is chosen";
  EXPECT_TRUE(fs::is_empty(there_dir)) << "nothing was forwarded";
}

}  // namespace
