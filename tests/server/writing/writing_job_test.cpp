// The writing job in this process: images stored in a local repository
// folder are written onto a disk image of the machine's disk table by the
// job's own runs, with a console in this process that hands out the create
// detail and keeps the target snapshots. The replica is compared byte for
// byte; the repository must hold nothing of a written image afterwards.
#include <gtest/gtest.h>

#include "server/cloud/cloud_op.hpp"
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include "tessel/common/json_parser.hpp"
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <mutex>
#include <thread>
#include <tuple>

#include "../../disk_images.hpp"
#include "../../two_volume_disk.hpp"
#include "job_test_support.hpp"
#include "file_target.hpp"
#include "writing_fixtures.hpp"
#include "platform/durable_file.hpp"
#include "platform/raw_io.hpp"
#include "platform/utf.hpp"
#include "program_process.hpp"
#include "server/image_store/repository/connection_op.hpp"
#include "server/jobs/job_files.hpp"
#include "server/writing/local_disk_writer.hpp"
#include "server/writing/writing_job.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/mutex.hpp"
#include "tessel/windows/registry.hpp"
#include "tessel/common/trace_log.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace quill = cloud::quill;
using jobs_test::fake_owner;

constexpr std::uint64_t KiB = 1024, MiB = 1024 * 1024;
const char* const job_id = "7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
using namespace writing_test;

// The names of those files, for a failure's message.
std::string names_of(const fs::path& folder, const std::string& prefix) {
  std::string out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().rfind(prefix, 0) == 0) {
      out += e.path().filename().string() + " ";
      if (e.is_directory())
        for (const auto& inside : fs::directory_iterator(e.path())) out += "(holds " + inside.path().filename().string() + ") ";
    }
  return out;
}

class writing_job_test : public ::testing::Test {
 protected:
  void SetUp() override {
    server::register_writing_kinds();
    fs::create_directories(repo_dir);
    repo = server::connection_op::get_local_op(repo_dir.string());
    ASSERT_TRUE(repo);
    console = std::make_shared<writing_console>();
    owner.console = console;
  }

  // A blank target of the size as disk 1 of the disk table.
  void make_target(std::uint64_t size) {
    std::ofstream(target_path).close();
    fs::resize_file(target_path, size);
    velmor_test::add_image_disk(1, target_path);
  }

  quill::writing_job_create_detail detail(const std::vector<std::string>& snapshots, std::int32_t threads = 3) {
    quill::writing_job_create_detail d;
    d.detect_type = quill::detect_type::LOCAL_DISK;
    d.disks = {key};
    d.lun_mapping[key] = R"({"serial_number":"VLM1001"})";
    d.size_of_disks[key] = static_cast<std::int64_t>(disk_size);
    d.snapshots = snapshots;
    for (const auto& s : snapshots) d.snapshot_mapping[s][key] = "img-" + s;
    d.conn.type = quill::folder_type::LOCAL_FOLDER;
    d.conn.detail.local.path = repo_dir.string();
    d.worker_thread_number = threads;
    return d;
  }

  std::shared_ptr<server::writing_job> make_job() { return writing_test::create_writing_job(&owner, job_id); }

  std::shared_ptr<server::writing_job> reload_job() {
    return reload_job_from(folder.jobs() / (std::string(job_id) + ".wrt"));
  }
  std::shared_ptr<server::writing_job> reload_job_from(const fs::path& config) {
    return writing_test::load_writing_job(&owner, config);
  }

  std::string target_bytes() { return velmor_test::read_file(target_path); }

  platform::fake_clock clock;
  platform::scoped_clock use_clock{clock};
  jobs_test::clock_pump pump{clock};
  jobs_test::program_folder folder;
  velmor_test::temp_dir dir{"writing"};
  fs::path repo_dir = dir / "repo";
  fs::path target_path = dir / "target.img";
  std::shared_ptr<server::connection_op> repo;
  std::shared_ptr<writing_console> console;
  fake_owner owner;
  std::uint64_t disk_size = 4 * MiB;
};

// Two snapshots, each stored as an image with tags; the job writes both and
// ends with the disk as at the second snapshot; the images are gone.
TEST_F(writing_job_test, two_snapshots_become_an_exact_replica_and_leave_no_image_behind) {
  make_target(disk_size);
  source_disk source(disk_size);
  std::vector<range> first;
  for (int i = 0; i < 25; ++i) first.push_back(source.change(i * 128 * KiB, 64 * KiB + (i % 3) * 4 * KiB, 100 + i));
  store_image(*repo, "img-s1", key, disk_size, first, {10, 20});
  std::vector<range> second;
  for (int i = 0; i < 7; ++i) second.push_back(source.change(i * 512 * KiB + 8 * KiB, 16 * KiB, 900 + i));
  store_image(*repo, "img-s2", key, disk_size, second, {});
  {
    std::lock_guard g(console->m);
    console->writing = detail({"s1", "s2"});
  }

  auto job = make_job();
  job->execute();
  EXPECT_EQ(target_bytes(), source.bytes);
  EXPECT_EQ(job->get_state() & 0x7FFFFFFF, quill::job_state::job_state_finished);
  EXPECT_EQ(console->taken, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(files_named(repo_dir, "img-"), 0u);
  std::vector<std::string> texts;
  for (const auto& m : job->get_messages()) texts.push_back(m.desc);
  // (A snapshot switch clears the list: these are the second snapshot's.)
  for (const char* wanted : {"Writing data from disk source disk 0 to target disk.", "Synchronized snapshot data.",
                             "Target snapshot created."})
    EXPECT_NE(std::find(texts.begin(), texts.end(), wanted), texts.end()) << wanted;
  EXPECT_FALSE(fs::exists(job->get_progress_file()));
}

// The console resumes a running writing job when it has a snapshot for it:
// the job's wait between iterations (30 seconds) ends then, and the next
// snapshot is written without waiting out the rest of it; the resume of a
// job that is busy writing ends its next wait. Times are the job's clock.
TEST_F(writing_job_test, a_resume_ends_the_wait_between_snapshots_at_once) {
  for (bool while_writing : {false, true}) {
    SCOPED_TRACE(while_writing ? "resumed while writing" : "resumed while waiting");
    fs::remove_all(folder.jobs());
    fs::remove_all(repo_dir);
    fs::create_directories(repo_dir);
    make_target(disk_size);
    source_disk source(disk_size);
    store_image(*repo, "img-s1", key, disk_size, {source.change(0, 64 * KiB, 1)}, {});
    store_image(*repo, "img-s2", key, disk_size, {source.change(512 * KiB, 64 * KiB, 2)}, {});
    {
      std::lock_guard g(console->m);
      console->writing = detail({"s1"});
      console->taken.clear();
    }
    auto job = make_job();
    // An hour: a wait left to run out stands far apart from the seconds the
    // passes take, however much the clock moves while a loaded machine keeps
    // the job's threads from running.
    job->iteration_wait_seconds = 3600;
    auto taken = [&](const std::string& s) {
      std::lock_guard g(console->m);
      return std::find(console->taken.begin(), console->taken.end(), s) != console->taken.end();
    };
    auto writes = [&] {
      for (const auto& m : job->get_messages())
        if (m.desc.rfind("Writing data from disk", 0) == 0) return true;
      return false;
    };
    std::thread run([&] { job->execute(); });
    // Resumed as soon as s1's data are being written, or once s1 is taken.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(while_writing ? writes() : taken("s1")) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
      std::lock_guard g(console->m);
      console->writing = detail({"s1", "s2"});
    }
    const std::uint64_t resumed = clock.tick_ms();
    job->resume();
    while (!taken("s2") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::uint64_t second = clock.tick_ms();
    job->interrupt();
    run.join();
    ASSERT_TRUE(taken("s2"));
    // The passes' own messages (a second apart) and checks take some
    // seconds, the rest of s1's pass too when resumed while writing; a
    // wait left to run out adds its hour to them.
    EXPECT_LT(second - resumed, 3600000u);
    EXPECT_EQ(target_bytes(), source.bytes);
  }
}

// What a console reads of a pass while it writes: the job's detail, taken
// at every fourth write of the target (the writes' own thread asks, as a
// console polling get_job would between two writes).
namespace live {
std::mutex m;
std::string target;
server::writing_job* job = nullptr;
std::atomic<int> writes{0};
std::vector<std::pair<std::int64_t, std::int64_t>> seen;  // total, progress
void observe(const std::string& path, std::uint64_t, platform::DWORD) {
  if (path != target || ++writes % 4 != 0) return;
  quill::job_detail d;
  job->get_job_detail(d, {});
  auto it = d.w.progress.find(key);
  std::lock_guard g(m);
  if (it != d.w.progress.end()) seen.emplace_back(it->second.total, it->second.progress);
}
}  // namespace live

// The progress moves with the writes, not with the merges (which come every
// 64 blocks here, the clock standing still): read at every fourth write of
// a pass of 160 blocks, the bytes written and the progress rise at nearly
// every reading and never fall. The pass ends saying the bytes it wrote to
// the target, not the (smaller, compressed) bytes it read from the
// repository.
TEST_F(writing_job_test, the_progress_moves_with_the_writes_and_the_size_is_what_was_written) {
  make_target(disk_size);
  source_disk source(disk_size);
  std::vector<range> ranges;
  std::uint64_t written = 0;
  for (int i = 0; i < 160; ++i) {
    const std::uint64_t at = static_cast<std::uint64_t>(i) * 24 * KiB, length = 16 * KiB;
    // Every other block compresses well: the repository holds less than
    // the target gets.
    if (i % 2) {
      source.bytes.replace(at, length, std::string(length, static_cast<char>('a' + i % 26)));
      ranges.push_back({at, source.bytes.substr(at, length)});
    } else {
      ranges.push_back(source.change(at, length, 300 + i));
    }
    written += length;
  }
  store_image(*repo, "img-s1", key, disk_size, ranges, {});
  {
    std::lock_guard g(console->m);
    console->writing = detail({"s1"}, 2);
  }
  auto job = make_job();
  live::target = target_path.string();
  live::job = job.get();
  live::writes = 0;
  live::seen.clear();
  platform::power_cut::arm(live::observe);
  job->execute();
  platform::power_cut::disarm();
  EXPECT_TRUE(target_bytes() == source.bytes);
  std::lock_guard g(live::m);
  ASSERT_GE(live::seen.size(), 30u);
  int moved = 0;
  for (std::size_t i = 1; i < live::seen.size(); ++i) {
    EXPECT_GE(live::seen[i].first, live::seen[i - 1].first) << "the bytes written fell at reading " << i;
    EXPECT_GE(live::seen[i].second, live::seen[i - 1].second) << "the progress fell at reading " << i;
    if (live::seen[i].first > live::seen[i - 1].first && live::seen[i].second > live::seen[i - 1].second) ++moved;
  }
  EXPECT_GE(moved, static_cast<int>(live::seen.size()) * 3 / 4) << "the progress stood still between merges";
  std::vector<std::string> texts;
  for (const auto& msg : job->get_messages()) texts.push_back(msg.desc);
  const std::string done =
      "Completed writing data from disk source disk 0 to target disk, size: " + std::to_string(written) + ".";
  EXPECT_NE(std::find(texts.begin(), texts.end(), done), texts.end()) << ::testing::PrintToString(texts);
}

// Two snapshots of one disk as the tests below store them: 25 ranges with
// tags at 10 and 20, then 9 ranges over them with a tag at 4. The disk as
// at the second snapshot.
std::string store_two_snapshots(server::connection_op& repo, std::uint64_t disk_size, std::uint32_t seed) {
  source_disk source(disk_size);
  std::vector<range> first, second;
  for (int i = 0; i < 25; ++i) first.push_back(source.change(i * 96 * KiB, 32 * KiB, seed + i));
  store_image(repo, "img-s1", key, disk_size, first, {10, 20});
  for (int i = 0; i < 9; ++i) second.push_back(source.change(i * 400 * KiB + 16 * KiB, 24 * KiB, seed + 50 + i));
  store_image(repo, "img-s2", key, disk_size, second, {4});
  return source.bytes;
}

// A power cut at chosen instants: every write not flushed is undone, and the
// job object is lost. A job loaded from its files then ends with an exact
// replica; with two snapshots, cuts land before, at and after the switch
// (the first snapshot's writes are 1 to 25).
TEST_F(writing_job_test, power_cuts_at_any_write_end_in_an_exact_replica_after_reload) {
  static std::atomic<int> writes{0};
  static std::atomic<int> cut_at{0};
  struct cut_case {
    std::vector<std::string> snapshots;
    std::vector<int> cuts;
  };
  const cut_case cases[] = {{{"s1"}, {1, 2, 5, 9, 14, 22}}, {{"s1", "s2"}, {21, 25, 26, 27, 31, 34}}};
  for (const auto& c : cases)
    for (int cut : c.cuts) {
      SCOPED_TRACE(std::to_string(c.snapshots.size()) + " snapshots, cut at write " + std::to_string(cut));
      fs::remove_all(repo_dir);
      fs::create_directories(repo_dir);
      fs::remove_all(folder.jobs());
      make_target(disk_size);
      std::string wanted;
      if (c.snapshots.size() == 1) {
        source_disk source(disk_size);
        std::vector<range> ranges;
        for (int i = 0; i < 25; ++i) ranges.push_back(source.change(i * 96 * KiB, 32 * KiB, 7 * cut + i));
        store_image(*repo, "img-s1", key, disk_size, ranges, {10, 20});
        wanted = source.bytes;
      } else {
        wanted = store_two_snapshots(*repo, disk_size, 7 * cut);
      }
      {
        std::lock_guard g(console->m);
        console->writing = detail(c.snapshots);
        console->taken.clear();
      }
      writes = 0;
      cut_at = cut;
      platform::power_cut::arm([](const std::string&, std::uint64_t, platform::DWORD) {
        if (++writes == cut_at) platform::power_cut::cut();
      });
      {
        auto job = make_job();
        job->execute();
      }
      platform::power_cut::disarm();
      EXPECT_GE(writes.load(), cut) << "the cut never came";
      auto job = reload_job();
      ASSERT_TRUE(job);
      for (int run = 0; run < 3 && job->get_current_snapshot() != c.snapshots.back(); ++run) job->execute();
      if ((job->get_state() & 0x7FFFFFFF) != quill::job_state::job_state_finished) job->execute();
      EXPECT_EQ(job->get_current_snapshot(), c.snapshots.back());
      EXPECT_EQ(job->get_state() & 0x7FFFFFFF, quill::job_state::job_state_finished);
      EXPECT_TRUE(target_bytes() == wanted) << "the replica differs from the disk";
      EXPECT_EQ(files_named(repo_dir, "img-"), 0u);
    }
}

// A power cut right after a merge has flushed the target and before its
// progress is saved: the save fails, so the merged blocks' files must stay
// in the repository (a restart writes those blocks again from them). The
// cut comes at the first flush, at the first tag; the job loaded from its
// files afterwards ends with an exact replica and no image left.
TEST_F(writing_job_test, a_progress_that_cannot_be_saved_keeps_the_block_files) {
  target_settings target;
  target.file = dir / "file-target.img";
  target.size = disk_size;
  register_file_writer(quill::detect_type::OPENSTACK_DISK, target);
  velmor_test::write_file(target.file, std::string(disk_size, '\0'));
  const std::string wanted = store_two_snapshots(*repo, disk_size, 5);
  auto d = detail({"s1", "s2"});
  d.detect_type = quill::detect_type::OPENSTACK_DISK;
  {
    std::lock_guard g(console->m);
    console->writing = d;
  }
  std::atomic<int> flushes{0};
  target.after_flush = [&] {
    if (++flushes == 1) platform::power_cut::cut();
  };
  platform::power_cut::arm();
  make_job()->execute();
  platform::power_cut::disarm();
  {
    std::lock_guard g(target.m);
    target.after_flush = nullptr;
  }
  ASSERT_GE(flushes.load(), 1);
  EXPECT_EQ(files_named(repo_dir, "img-s1-"), 25u) << "block files went with a progress that was not saved";
  auto job = reload_job();
  ASSERT_TRUE(job);
  for (int run = 0; run < 3 && (job->get_current_snapshot() != "s2" ||
                                (job->get_state() & 0x7FFFFFFF) != quill::job_state::job_state_finished);
       ++run)
    job->execute();
  EXPECT_EQ(job->get_current_snapshot(), "s2");
  EXPECT_EQ(job->get_state() & 0x7FFFFFFF, quill::job_state::job_state_finished);
  EXPECT_TRUE(velmor_test::read_file(target.file) == wanted) << "the replica differs from the disk";
  EXPECT_EQ(files_named(repo_dir, "img-"), 0u) << names_of(repo_dir, "img-");
  settings = nullptr;
}

// The job in a process of its own (this program again, running the child
// case below on the same folders), killed with SIGKILL: some processes kill
// themselves as they are about to make a chosen write to the target, others
// are killed from here after a random delay (in a merge, a purge, a status
// save, the snapshot switch). Each next process loads the job from its
// files; the last one, left alone, ends with an exact replica of the second
// snapshot and nothing of either image in the repository.
TEST_F(writing_job_test, a_process_killed_at_random_instants_ends_with_an_exact_replica_across_a_snapshot_switch) {
  make_target(disk_size);
  const std::string wanted = store_two_snapshots(*repo, disk_size, 11);
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::cout << "seed " << seed << "\n";
  auto run_child = [&](int kill_at_write, int kill_after_ms) {
    // The child's own temporary folders (its machine root among them) go
    // with this test's folder, killed or not.
    fs::create_directories(dir / "child-tmp");
    std::vector<std::pair<std::string, std::string>> env{{"TMPDIR", (dir / "child-tmp").string()},
                                                         {"VELMOR_WRITING_CHILD", dir.path().string()},
                                                         {"VELMOR_WRITING_PROGRAM", folder.path().string()},
                                                         {"VELMOR_WRITING_KILL_AT", std::to_string(kill_at_write)}};
    return velmor_test::run_own_test("writing_job_test.DISABLED_child_runs_the_job_of_its_parent",
                                     dir / "child.txt", dir / "child-machine", env, kill_after_ms);
  };
  int killed = 0;
  for (int round = 0; round < 8; ++round) {
    const bool from_here = round % 2 == 1;
    const int at = from_here ? 0 : std::uniform_int_distribution<int>(1, 12)(random);
    const int after = from_here ? std::uniform_int_distribution<int>(0, 250)(random) : -1;
    const int rc = run_child(at, after);
    std::cout << "round " << round << ": " << (from_here ? "killed after " + std::to_string(after) + " ms"
                                                        : "kill at write " + std::to_string(at))
              << ", exit " << rc << "\n";
    ASSERT_TRUE(rc == 0 || rc == 128 + SIGKILL) << velmor_test::read_file(dir / "child.txt") << names_of(repo_dir, "img-");
    if (rc != 0) ++killed;
  }
  EXPECT_GT(killed, 0) << "no process was killed";
  EXPECT_EQ(run_child(0, -1), 0) << velmor_test::read_file(dir / "child.txt") << names_of(repo_dir, "img-");
  EXPECT_TRUE(target_bytes() == wanted) << "the replica differs from the disk";
  EXPECT_EQ(files_named(repo_dir, "img-"), 0u) << names_of(repo_dir, "img-");
}

// The child of the case above: the writing job of the parent's folders, run
// until the second snapshot is written. Each write to the target takes a
// little while, so that a pass lasts long enough to be killed in.
TEST_F(writing_job_test, DISABLED_child_runs_the_job_of_its_parent) {
  const char* shared = std::getenv("VELMOR_WRITING_CHILD");
  const char* program = std::getenv("VELMOR_WRITING_PROGRAM");
  if (!shared || !program) GTEST_SKIP() << "run by the killed-process case only";
  static std::atomic<int> writes{0};
  static int kill_at = 0;
  kill_at = std::atoi(std::getenv("VELMOR_WRITING_KILL_AT") ? std::getenv("VELMOR_WRITING_KILL_AT") : "0");
  const fs::path base = shared;
  platform::set_program_folder(program);
  repo_dir = base / "repo";
  target_path = base / "target.img";
  velmor_test::add_image_disk(1, target_path);
  {
    std::lock_guard g(console->m);
    console->record = base / "taken.txt";
    console->writing = detail({"s1", "s2"});
  }
  platform::power_cut::arm([](const std::string&, std::uint64_t, platform::DWORD) {
    if (++writes == kill_at) ::raise(SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  });
  const fs::path config = fs::path(program) / "jobs" / (std::string(job_id) + ".wrt");
  auto job = fs::exists(config) ? reload_job_from(config) : make_job();
  ASSERT_TRUE(job);
  for (int run = 0; run < 4; ++run) {
    if (job->get_current_snapshot() == "s2" &&
        (job->get_state() & 0x7FFFFFFF) == quill::job_state::job_state_finished)
      break;
    job->execute();
  }
  platform::power_cut::disarm();
  EXPECT_EQ(job->get_current_snapshot(), "s2");
  EXPECT_EQ(job->get_state() & 0x7FFFFFFF, quill::job_state::job_state_finished);
  if (HasFailure())
    for (const auto& m : job->get_messages()) std::cout << "message: " << m.desc << "\n";
}

// A chain of three images of one disk, each written over the one before
// it ("img-a" the first, whole): the disk as each leaves it.
std::vector<std::string> store_chain(server::connection_op& repo, std::uint64_t disk_size, std::uint32_t seed) {
  source_disk source(disk_size);
  std::vector<std::string> disk;
  const char* names[] = {"img-a", "img-b", "img-c"};
  for (int n = 0; n < 3; ++n) {
    std::vector<range> ranges;
    for (int i = 0; i < (n ? 6 : 20); ++i)
      ranges.push_back(source.change((i * 192 + n * 40) * KiB, 24 * KiB, seed + 10 * static_cast<std::uint32_t>(n) + i));
    store_image(repo, names[n], key, disk_size, ranges, n ? std::vector<std::uint64_t>{3} : std::vector<std::uint64_t>{8},
                true, n ? names[n - 1] : "");
    disk.push_back(source.bytes);
  }
  return disk;
}

// Each image of a chain is written over its parent. A job given an image
// whose parents the blank target does not hold writes them first, from
// the repository, and ends with the disk as that image gives it, every
// image written gone; one given the images one after another writes each
// over the one before; when a parent, or the image itself, is in neither
// the target nor the repository nothing is written and nothing removed,
// and the job says why.
TEST_F(writing_job_test, an_image_is_written_over_its_parents_or_not_at_all) {
  struct chain_case {
    const char* what;
    std::vector<std::vector<std::string>> snapshots;  // images of each snapshot, in turn
    std::vector<std::string> removed_first;           // taken out of the repository before the job runs
    int disk_at;                                      // the disk the target ends as (-1: untouched)
    std::vector<std::string> left;                    // images left in the repository
    const char* reason = "";                          // of a job that writes nothing
  };
  const chain_case cases[] = {
      {"the last image alone", {{"img-c"}}, {}, 2, {}},
      {"the middle image alone", {{"img-b"}}, {}, 1, {"img-c"}},
      {"the images in turn", {{"img-a"}, {"img-b"}, {"img-c"}}, {}, 2, {}},
      {"the first, then the last", {{"img-a"}, {"img-c"}}, {}, 2, {}},
      {"a parent missing", {{"img-c"}}, {"img-a"}, -1, {"img-b", "img-c"},
       "which the target does not hold and the repository does not have"},
      {"the image itself missing", {{"img-b"}}, {"img-b"}, -1, {"img-a", "img-c"},
       "Image img-b is not in the repository and the target does not hold it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(repo_dir);
    fs::create_directories(repo_dir);
    fs::remove_all(folder.jobs());
    make_target(disk_size);
    const auto disks = store_chain(*repo, disk_size, 300);
    for (const auto& name : c.removed_first)
      for (const auto& e : fs::directory_iterator(repo_dir))
        if (e.path().filename().string().rfind(name, 0) == 0) fs::remove(e.path());
    quill::writing_job_create_detail d = detail({});
    for (std::size_t i = 0; i < c.snapshots.size(); ++i) {
      const std::string snapshot = "s" + std::to_string(i + 1);
      d.snapshots.push_back(snapshot);
      d.snapshot_mapping[snapshot][key] = c.snapshots[i].front();
    }
    {
      std::lock_guard g(console->m);
      console->writing = d;
      console->taken.clear();
    }
    auto job = make_job();
    for (int run = 0; run < 4 && !(job->get_state() & server::writing_job::error_bit) &&
                      !(job->get_current_snapshot() == d.snapshots.back() &&
                        (job->get_state() & 0x7FFFFFFF) == quill::job_state::job_state_finished);
         ++run)
      job->execute();
    if (c.disk_at < 0) {
      EXPECT_TRUE(job->get_state() & server::writing_job::error_bit) << "a write over what the target lacks went on";
      EXPECT_TRUE(target_bytes() == std::string(disk_size, '\0')) << "the target was written";
      bool said = false;
      for (const auto& m : job->get_messages()) said = said || m.desc.find(c.reason) != std::string::npos;
      EXPECT_TRUE(said) << "the job did not say why it wrote nothing";
    } else {
      EXPECT_EQ(job->get_state() & 0x7FFFFFFF, quill::job_state::job_state_finished);
      EXPECT_TRUE(target_bytes() == disks[static_cast<std::size_t>(c.disk_at)]) << "the target is not the disk";
    }
    std::vector<std::string> left;
    for (const char* name : {"img-a", "img-b", "img-c"})
      if (fs::exists(repo_dir / name)) left.push_back(name);
    EXPECT_EQ(left, c.left) << names_of(repo_dir, "img-");
  }
}

// The same chain, the last image given alone, written by a job in a
// process of its own that is killed (SIGKILL) as it is about to save its
// status or progress for the n-th time (on a fresh target and repository
// each time); a next process loads the job from its files and ends with
// the disk as the last image gives it and nothing of the chain left. The
// first saves and every third after them; every save with
// VELMOR_KILL_SWEEP=all.
TEST_F(writing_job_test, a_chain_written_by_a_process_killed_before_each_save_ends_with_its_disk) {
  const char* sweep = std::getenv("VELMOR_KILL_SWEEP");
  const int stride = sweep && std::string(sweep) == "all" ? 1 : 3;
  const fs::path shared = dir.path();
  auto run_child = [&](int kill_at_save) {
    fs::create_directories(dir / "child-tmp");
    std::vector<std::pair<std::string, std::string>> env{{"TMPDIR", (dir / "child-tmp").string()},
                                                         {"VELMOR_WRITING_CHILD", shared.string()},
                                                         {"VELMOR_WRITING_PROGRAM", folder.path().string()},
                                                         {"VELMOR_WRITING_KILL_AT_SAVE", std::to_string(kill_at_save)}};
    return velmor_test::run_own_test("writing_job_test.DISABLED_child_writes_a_chain_for_its_parent", dir / "child.txt",
                                     dir / "child-machine", env, -1);
  };
  int killed = 0;
  for (int n = 1;; n += n < 4 ? 1 : stride) {
    SCOPED_TRACE("killed before save " + std::to_string(n));
    ASSERT_LT(n, 80) << "the saves never ended";
    fs::remove_all(repo_dir);
    fs::create_directories(repo_dir);
    fs::remove_all(folder.jobs());
    fs::remove(dir / "taken.txt");
    make_target(disk_size);
    const auto disks = store_chain(*repo, disk_size, 500 + static_cast<std::uint32_t>(n));
    const int rc = run_child(n);
    ASSERT_TRUE(rc == 0 || rc == 128 + SIGKILL) << velmor_test::read_file(dir / "child.txt");
    if (rc == 0) break;  // (no n-th save: every save was tried)
    ++killed;
    ASSERT_EQ(run_child(0), 0) << velmor_test::read_file(dir / "child.txt") << names_of(repo_dir, "img-");
    EXPECT_TRUE(target_bytes() == disks[2]) << "the replica differs from the disk";
    EXPECT_EQ(files_named(repo_dir, "img-"), 0u) << names_of(repo_dir, "img-");
  }
  EXPECT_GT(killed, 3) << "too few saves were cut";
}

// The child of the case above: the job of the parent's folders, given
// "img-c" of its chain, run until that snapshot is written.
TEST_F(writing_job_test, DISABLED_child_writes_a_chain_for_its_parent) {
  const char* shared = std::getenv("VELMOR_WRITING_CHILD");
  const char* program = std::getenv("VELMOR_WRITING_PROGRAM");
  if (!shared || !program) GTEST_SKIP() << "run by the killed-process case only";
  static std::atomic<int> saves{0};
  static int kill_at = 0;
  const char* at = std::getenv("VELMOR_WRITING_KILL_AT_SAVE");
  kill_at = std::atoi(at ? at : "0");
  const fs::path base = shared;
  platform::set_program_folder(program);
  repo_dir = base / "repo";
  target_path = base / "target.img";
  velmor_test::add_image_disk(1, target_path);
  quill::writing_job_create_detail d = detail({});
  d.snapshots = {"s1"};
  d.snapshot_mapping["s1"][key] = "img-c";
  {
    std::lock_guard g(console->m);
    console->record = base / "taken.txt";
    console->writing = d;
  }
  const fs::path config = fs::path(program) / "jobs" / (std::string(job_id) + ".wrt");
  const bool loaded = fs::exists(config);
  platform::set_replace_observer([](platform::replace_step step, const fs::path& target) {
    const std::string name = target.filename().string();
    const bool ours = name.find(".status") != std::string::npos || name.find(".progress") != std::string::npos;
    if (ours && step == platform::replace_step::written && ++saves == kill_at) ::raise(SIGKILL);
  });
  auto job = loaded ? reload_job_from(config) : make_job();
  ASSERT_TRUE(job);
  for (int run = 0; run < 4; ++run) {
    if (job->get_current_snapshot() == "s1" &&
        (job->get_state() & 0x7FFFFFFF) == quill::job_state::job_state_finished)
      break;
    job->execute();
  }
  platform::set_replace_observer(nullptr);
  EXPECT_EQ(job->get_current_snapshot(), "s1");
  EXPECT_EQ(job->get_state() & 0x7FFFFFFF, quill::job_state::job_state_finished);
  if (HasFailure())
    for (const auto& m : job->get_messages()) std::cout << "message: " << m.desc << "\n";
}

// The pieces of a disk's bytes that differ from the disk before (all
// zeros for a first snapshot), as a protection pass would store them.
std::vector<range> changed_pieces(const std::string& before, const std::string& now, std::uint64_t piece) {
  std::vector<range> out;
  for (std::uint64_t at = 0; at < now.size(); at += piece)
    if (now.compare(at, piece, before, at, piece) != 0) out.emplace_back(at, now.substr(at, piece));
  return out;
}

// A GPT disk with an ext4 volume made by mkfs.ext4 -d and an NTFS volume
// filled with ntfscp, stored as two snapshots (the used pieces of the disk,
// then the pieces that files changed on both volumes), is written onto a
// blank target of the same size. After each snapshot the target equals the
// disk, its table passes sgdisk -v, the ext4 volume e2fsck -fn and the NTFS
// volume ntfsfix -n, and every file read back from either volume has the
// sha256 of the file put there; the repository holds nothing of the images.
TEST_F(writing_job_test, a_gpt_disk_with_ext4_and_ntfs_volumes_is_written_file_for_file) {
  velmor_test::two_volume_disk source(dir.path());
  disk_size = source.disk_bytes;
  make_target(disk_size);
  auto check_target = [&](const std::string& wanted) {
    const std::string written = target_bytes();
    EXPECT_TRUE(written == wanted) << "the target differs from the disk";
    source.check(target_path, written);
    EXPECT_EQ(files_named(repo_dir, "img-"), 0u) << names_of(repo_dir, "img-");
  };

  const std::string first = velmor_test::read_file(source.image);
  auto pieces = changed_pieces(std::string(first.size(), '\0'), first, 256 * KiB);
  store_image(*repo, "img-s1", key, disk_size, pieces, {pieces.size() / 2});
  {
    std::lock_guard g(console->m);
    console->writing = detail({"s1"});
  }
  auto job = make_job();
  job->execute();
  EXPECT_EQ(job->get_state() & 0x7FFFFFFF, quill::job_state::job_state_finished);
  check_target(first);

  source.change();
  const std::string second = velmor_test::read_file(source.image);
  store_image(*repo, "img-s2", key, disk_size, changed_pieces(first, second, 64 * KiB), {});
  {
    std::lock_guard g(console->m);
    console->writing = detail({"s1", "s2"});
  }
  job->execute();
  EXPECT_EQ(job->get_current_snapshot(), "s2");
  EXPECT_EQ(job->get_state() & 0x7FFFFFFF, quill::job_state::job_state_finished);
  check_target(second);
}

// The blocks of an image are written in segments that end at the journal's
// tags: with tags at 10 and 20 of 25 blocks, every block below a tag reaches
// the target before any block at or past it, whatever the pool's size.
TEST_F(writing_job_test, segments_end_at_the_journal_tags) {
  static std::mutex m;
  static std::vector<std::uint64_t> offsets;
  for (std::int32_t threads : {1, 3, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    fs::remove_all(repo_dir);
    fs::create_directories(repo_dir);
    fs::remove_all(folder.jobs());
    make_target(disk_size);
    source_disk source(disk_size);
    std::vector<range> ranges;
    for (int i = 0; i < 25; ++i) ranges.push_back(source.change(i * 128 * KiB, 16 * KiB, 60 + i));
    store_image(*repo, "img-s1", key, disk_size, ranges, {10, 20});
    {
      std::lock_guard g(console->m);
      console->writing = detail({"s1"}, threads);
      console->taken.clear();
    }
    {
      std::lock_guard g(m);
      offsets.clear();
    }
    platform::power_cut::arm([](const std::string&, std::uint64_t offset, platform::DWORD) {
      std::lock_guard g(m);
      offsets.push_back(offset);
    });
    auto job = make_job();
    job->execute();
    platform::power_cut::disarm();
    EXPECT_TRUE(target_bytes() == source.bytes);
    std::lock_guard g(m);
    ASSERT_EQ(offsets.size(), 25u);
    const std::pair<std::size_t, std::size_t> segments[] = {{0, 10}, {10, 20}, {20, 25}};
    for (const auto& [from, to] : segments) {
      std::set<std::uint64_t> blocks;
      for (std::size_t i = from; i < to; ++i) blocks.insert(offsets[i] / (128 * KiB));
      EXPECT_EQ(blocks.size(), to - from);
      EXPECT_EQ(*blocks.begin(), from) << "a block of a later segment came first";
      EXPECT_EQ(*blocks.rbegin(), to - 1) << "a block of a later segment came first";
    }
  }
}

// A round's writes to the target wait (at most 10 s) until the round has
// failed: the tasks that did not take the failing block cannot empty the
// queue before the failure stops the round, however the threads are
// scheduled, so the next round still has more blocks than tasks. The failing
// write itself (at or past `failing_offset`) goes through.
std::atomic<server::writing_job*> held_job{nullptr};
std::atomic<std::uint64_t> failing_offset{0};
void hold_until_the_round_fails(const std::string&, std::uint64_t offset, platform::DWORD) {
  server::writing_job* job = held_job.load();
  if (!job || offset >= failing_offset.load()) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(job->get_state() & server::writing_job::error_bit) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A failed write ends the round of tasks; the next round has one task less,
// down to one: 4, 3, 2, 1 for the default pool (or the set count, down to
// one), whatever makes the block fail, and then the pass fails with the
// error mark and keeps the image. The failing block is the first of the
// queue, so every round's first task takes it.
TEST_F(writing_job_test, the_pool_shrinks_by_one_after_each_failed_round) {
  struct pool_case {
    const char* name;
    std::int32_t threads;
    bool past_the_end;  // else: an unreadable block file
    std::vector<int> rounds;
  };
  const pool_case cases[] = {{"default pool, a write past the end", 0, true, {4, 3, 2, 1}},
                             {"four, an unreadable block", 4, false, {4, 3, 2, 1}},
                             {"two, a write past the end", 2, true, {2, 1}}};
  const std::wstring previous_log = tessel::trace_log_get_file();
  const fs::path log = dir / "pool.log";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(repo_dir);
    fs::create_directories(repo_dir);
    fs::remove_all(folder.jobs());
    make_target(disk_size);
    source_disk source(disk_size + 64 * KiB);
    std::vector<range> ranges;
    for (int i = 0; i < 24; ++i) ranges.push_back(source.change(i * 128 * KiB, 16 * KiB, 80 + i));
    if (c.past_the_end) ranges[0] = source.change(disk_size - 4 * KiB, 16 * KiB, 99);
    store_image(*repo, "img-s1", key, disk_size, ranges, {});
    if (!c.past_the_end) velmor_test::write_file(repo_dir / "img-s1-00000000", "not a block");
    {
      std::lock_guard g(console->m);
      console->writing = detail({"s1"}, c.threads);
      console->taken.clear();
    }
    fs::remove(log);
    tessel::trace_log_set_file(log.wstring());
    auto job = make_job();
    failing_offset = c.past_the_end ? disk_size - 4 * KiB : ~std::uint64_t(0);
    held_job = job.get();
    platform::power_cut::arm(hold_until_the_round_fails);
    job->execute();
    platform::power_cut::disarm();
    held_job = nullptr;
    tessel::trace_log_set_file(previous_log);
    std::vector<int> rounds;
    std::istringstream lines(velmor_test::read_file(log));
    for (std::string line; std::getline(lines, line);) {
      auto at = line.find("- Threads : ");
      if (at != std::string::npos) rounds.push_back(std::stoi(line.substr(at + 12)));
    }
    EXPECT_EQ(rounds, c.rounds);
    EXPECT_NE(job->get_state() & server::writing_job::error_bit, 0);
    EXPECT_NE(job->get_state() & 0x7FFFFFFF, quill::job_state::job_state_finished);
    EXPECT_EQ(fs::file_size(target_path), disk_size) << "a write past the end grew the target";
    EXPECT_TRUE(fs::exists(repo_dir / "img-s1-00000000")) << "the failed block's file is gone";
    EXPECT_TRUE(fs::exists(repo_dir / "img-s1.journal"));
  }
}

// The files of merged blocks go in batches, only below the lowest position
// the image's other consumers have reached (a consumer whose position file
// is missing counts as position 0: nothing goes), and only once more than
// two are waiting.
TEST(writing_task, purge_takes_the_merged_blocks_below_the_lowest_consumer_position) {
  struct purge_case {
    std::vector<std::uint64_t> merged;
    std::uint64_t lowest;
    std::vector<std::uint64_t> purged;
  };
  const purge_case cases[] = {
      {{0, 1}, ~0ull, {}},                    // two waiting: not yet
      {{2, 0, 1}, ~0ull, {0, 1, 2}},          // no consumer below
      {{3, 4, 5, 6}, 5, {3, 4}},              // a consumer at 5
      {{3, 4, 5, 6}, 0, {}},                  // a position file missing
      {{7, 8, 9}, 7, {}},                     // a consumer at the first
  };
  for (const auto& c : cases) {
    std::vector<server::block_file_ptr> merged;
    for (auto n : c.merged) {
      auto b = std::make_shared<server::block_file>();
      b->index = n;
      merged.push_back(b);
    }
    std::vector<std::uint64_t> purged;
    for (const auto& b : server::writing_task::purge_candidates(merged, c.lowest)) purged.push_back(b->index);
    EXPECT_EQ(purged, c.purged) << "lowest " << c.lowest;
  }
}

// The job with its state and snapshot end within reach of the tables below.
class state_job : public server::writing_job {
 public:
  explicit state_job(server::job_owner* owner)
      : writing_job(owner, job_id, jobs_test::detail_of(quill::job_type::writing_job)) {
    set_management_link(owner->get_management_link(get_group(), std::string(), get_create_detail()));
    iteration_wait_seconds = 0;
    ready_wait_seconds = 0;
    retry_pause_ms = 10;
  }
  using writing_job::finish_snapshot;
  void set_state(std::int32_t s) { state = s; }
};

// Which snapshot a run makes current, by the job's state, its current
// snapshot, the detail's list and the snapshots the console has ready. (No
// snapshot here has images: the run stops right after choosing.)
TEST_F(writing_job_test, a_run_chooses_its_snapshot_by_state_and_readiness) {
  struct selection_case {
    const char* name;
    std::int32_t state;
    std::string current;
    std::vector<std::string> list;
    std::vector<std::string> ready;
    std::string chosen;
  };
  const std::int32_t finished = quill::job_state::job_state_finished,
                     replicating = quill::job_state::job_state_replicating,
                     initialed = quill::job_state::job_state_initialed;
  const selection_case cases[] = {
      {"finished: the one after the current", finished, "s1", {"s1", "s2", "s3"}, {"s1"}, "s2"},
      {"finished: repeats count once", finished, "s1", {"s1", "s1", "s2"}, {"s1"}, "s2"},
      {"finished at the last: stays", finished, "s2", {"s1", "s2"}, {"s1", "s2"}, "s2"},
      {"finished without one: the first", finished, "", {"s1", "s2"}, {}, "s1"},
      {"finished at one no longer listed: the first", finished, "s0", {"s1", "s2"}, {"s0"}, "s1"},
      {"replicating: keeps its own", replicating, "s1", {"s1", "s2"}, {}, "s1"},
      {"replicating one no longer listed and ready: the first not ready", replicating, "s0", {"s1", "s2"},
       {"s0", "s1"}, "s2"},
      {"replicating one no longer listed, not ready: keeps it", replicating, "s0", {"s1", "s2"}, {}, "s0"},
      {"initialed without one: the first not ready", initialed, "", {"s1", "s2", "s3"}, {"s1"}, "s2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder.jobs());
    make_target(disk_size);
    {
      std::lock_guard g(console->m);
      console->writing = detail(c.list);
      console->writing.snapshot_mapping.clear();
      console->taken = c.ready;
    }
    auto job = std::make_shared<state_job>(&owner);
    ASSERT_TRUE(job->refresh_create_detail());
    ASSERT_TRUE(job->prepare());
    if (!c.current.empty()) job->start_snapshot(c.current);
    job->set_state(c.state);
    job->execute();
    EXPECT_EQ(job->get_current_snapshot(), c.chosen);
  }
}

// How a snapshot ends on the target side, by the state its data pass left
// and what the console answers: the state after, the error mark and the
// last message.
TEST_F(writing_job_test, a_snapshot_ends_by_its_state_and_the_consoles_answer) {
  struct finish_case {
    const char* name;
    std::int32_t state;
    bool refused;
    std::int32_t after;
    bool error;
    std::string message;
  };
  const std::int32_t replicated = quill::job_state::job_state_replicated,
                     created = quill::job_state::job_state_snapshot_created,
                     discard = quill::job_state::job_state_discard, finished = quill::job_state::job_state_finished,
                     checkpoint = server::job_state_checkpoint_synchronized,
                     creating = server::job_state_checkpoint_creating, cdr = server::job_state_cdr_synchronized,
                     replicating = quill::job_state::job_state_replicating;
  const finish_case cases[] = {
      {"replicated, taken", replicated, false, finished, false, "Target snapshot created."},
      {"replicated, refused", replicated, true, created, true, "Failed to create target snapshot."},
      {"snapshot made before, taken", created, false, finished, false, "Target snapshot created."},
      {"discard, discarded", discard, false, finished, false, "Snapshot discarded."},
      {"discard, refused", discard, true, discard, true, "Failed to discard snapshot."},
      {"checkpoint, closed", checkpoint, false, finished, false, "Target checkpoint snapshot created."},
      {"checkpoint, refused", checkpoint, true, creating, true, "Failed to create target checkpoint snapshot."},
      {"checkpoint being made, closed", creating, false, finished, false, "Target checkpoint snapshot created."},
      {"continuous data, committed", cdr, false, finished, false, ""},
      {"continuous data, refused", cdr, true, cdr, true, ""},
      {"still replicating: nothing", replicating, false, replicating, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder.jobs());
    {
      std::lock_guard g(console->m);
      console->writing = detail({"s1"});
      console->taken.clear();
      console->take_answers = c.refused ? std::deque<bool>{false} : std::deque<bool>{};
      console->refuse_ends = c.refused;
    }
    auto job = std::make_shared<state_job>(&owner);
    ASSERT_TRUE(job->refresh_create_detail());
    ASSERT_TRUE(job->prepare());
    job->start_snapshot("s1");
    job->set_state(c.state);
    const std::size_t before = job->get_messages().size();
    server::local_disk_writer writer(*job, job->get_writing_detail());
    job->finish_snapshot(writer, "checkpoint text");
    EXPECT_EQ(job->get_state() & 0x7FFFFFFF, c.after);
    EXPECT_EQ((job->get_state() & server::writing_job::error_bit) != 0, c.error);
    auto messages = job->get_messages();
    EXPECT_EQ(messages.size() > before ? messages.back().desc : std::string(), c.message);
  }
  std::lock_guard g(console->m);
  console->refuse_ends = false;
}

// A negative thread count would run no task and ask again at once: the
// disk's pass fails with the error mark instead, and returns.
TEST_F(writing_job_test, a_negative_thread_count_fails_the_pass) {
  make_target(disk_size);
  source_disk source(disk_size);
  store_image(*repo, "img-s1", key, disk_size, {source.change(0, 64 * KiB, 3)}, {});
  {
    std::lock_guard g(console->m);
    console->writing = detail({"s1"}, -2);
  }
  auto job = make_job();
  job->execute();
  EXPECT_NE(job->get_state() & server::writing_job::error_bit, 0);
  EXPECT_EQ(files_named(repo_dir, "img-s1"), 3u);
}

// A new snapshot made current from outside a run drops the previous
// snapshot's progress file, which would otherwise override the new disk of
// the same key after a restart.
TEST_F(writing_job_test, a_snapshot_switch_drops_the_previous_progress_file) {
  auto job = make_job();
  server::writing_disk old(key);
  old.journal_id = 7;
  job->save_progress(old);
  ASSERT_TRUE(fs::exists(job->get_progress_file()));
  // The file holds one disk object of strings.
  auto text = server::job_files::extract_entry(job->get_progress_file(), ".txt", dir / "x.tmp");
  ASSERT_TRUE(text);
  auto tree = server::job_files::from_json(*text);
  EXPECT_EQ(tree.get<std::string>("id"), key);
  EXPECT_EQ(tree.get<std::string>("journal_id"), "7");
  EXPECT_EQ(tree.get<std::string>("purggings"), "");
  job->start_snapshot("s2");
  EXPECT_FALSE(fs::exists(job->get_progress_file()));
}

// The command file gets the checkpoint text as one argument, unchanged.
TEST_F(writing_job_test, the_command_file_gets_each_part_as_one_argument) {
  auto job = make_job();
  {
    std::lock_guard g(console->m);
    console->writing = detail({"s1"});
    console->writing.post_snapshot_script = "printf '%s|%s|%s' \"$1\" \"$2\" \"$3\" > " + (dir / "args.txt").string() + "\n";
  }
  ASSERT_TRUE(job->refresh_create_detail());
  ASSERT_TRUE(job->prepare());
  job->start_snapshot("s1");
  job->run_command_file(true, R"({"quiescent":false} "; touch )" + (dir / "injected").string());
  EXPECT_EQ(velmor_test::read_file(dir / "args.txt"),
            R"(s1|checkpoint|{"quiescent":false} "; touch )" + (dir / "injected").string());
  EXPECT_FALSE(fs::exists(dir / "injected"));
}

// Two source disks on one target: the writer refuses the settings.
TEST_F(writing_job_test, two_sources_on_one_target_are_refused) {
  make_target(disk_size);
  auto job = make_job();
  auto d = detail({"s1"});
  d.disks.push_back("disk-b");
  d.lun_mapping["disk-b"] = d.lun_mapping[key];
  server::local_disk_writer writer(*job, d);
  EXPECT_FALSE(writer.initial());
  bool said = false;
  for (const auto& m : job->get_messages()) said = said || m.desc == "Incorrect process settings.";
  EXPECT_TRUE(said);
}

// A target smaller than its source is taken for disks of this machine
// (the writer reports the smaller size) and refused for a cloud target; a
// source that matches no disk is said.
TEST_F(writing_job_test, the_local_writer_takes_a_smaller_disk_only_off_the_cloud_and_says_a_missing_one) {
  make_target(disk_size / 2);
  auto job = make_job();
  const struct {
    const char* name;
    std::string cloud;
    const char* serial;
    bool found;
  } rows[] = {{"smaller, this machine", "", "VLM1001", true},
              {"smaller, cloud target", "5f0c3a9e-1111-4222-8333-944455556666", "VLM1001", false},
              {"no such disk", "", "VLM9999", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A source id of its own per row: a message equal to the last one is
    // not recorded twice.
    const std::string id = std::string("disk-") + r.name;
    auto d = detail({"s1"});
    d.cloud_uuid = r.cloud;
    d.lun_mapping = {{id, std::string(R"({"serial_number":")") + r.serial + "\"}"}};
    d.size_of_disks = {{id, static_cast<std::int64_t>(disk_size)}};
    job->set_writing_detail(d);
    const auto before = job->get_messages().size();
    server::local_disk_writer writer(*job, d);
    EXPECT_EQ(writer.initial(), r.found);
    EXPECT_EQ(writer.get_target_size(id), r.found ? disk_size / 2 : 0u);
    EXPECT_EQ(static_cast<bool>(writer.open(id, true)), r.found);
    auto messages = job->get_messages();
    const auto said = std::count_if(messages.begin() + static_cast<std::ptrdiff_t>(before), messages.end(),
                                    [&](const auto& m) { return m.desc == "Unable to find target disk " + id + "."; });
    EXPECT_EQ(said, r.found ? 0 : 1);
  }
}

// The writer's second between two searches for the targets comes only
// before a second search: a first search that found every target answers
// without a pause, one that missed one searches once more after it.
TEST_F(writing_job_test, the_local_writer_pauses_only_before_a_second_search) {
  make_target(disk_size);
  auto job = make_job();
  for (const auto& [serial, found, pauses] :
       std::vector<std::tuple<const char*, bool, std::uint64_t>>{{"VLM1001", true, 0}, {"VLM9999", false, 1}}) {
    SCOPED_TRACE(serial);
    auto d = detail({"s1"});
    d.lun_mapping = {{key, std::string(R"({"serial_number":")") + serial + "\"}"}};
    job->set_writing_detail(d);
    server::local_disk_writer writer(*job, d);
    const auto waits = clock.waits_started();
    const auto tick = clock.tick_ms();
    EXPECT_EQ(writer.initial(), found);
    EXPECT_EQ(clock.waits_started() - waits, pauses);
    EXPECT_EQ(clock.tick_ms() - tick, pauses * server::local_disk_writer::pause_ms);
  }
}

// The writer's finish flushes its targets; a target held in a file has
// taken in the writes by then, and no second is waited before the target
// snapshot.
TEST_F(writing_job_test, the_local_writer_finishes_a_target_held_in_a_file_without_a_pause) {
  make_target(disk_size);
  auto job = make_job();
  auto d = detail({"s1"});
  job->set_writing_detail(d);
  server::local_disk_writer writer(*job, d);
  ASSERT_TRUE(writer.initial());
  const auto waits = clock.waits_started();
  const auto tick = clock.tick_ms();
  EXPECT_TRUE(writer.finish("s1", false, ""));
  EXPECT_EQ(clock.waits_started() - waits, 0u);
  EXPECT_EQ(clock.tick_ms() - tick, 0u);
}

// A target more than 20 KiB larger than its source keeps the customized id
// that the console put on it, even where the image writes that sector.
TEST_F(writing_job_test, the_customized_id_of_a_larger_target_is_kept) {
  const std::uint64_t target_size = disk_size + 24 * KiB;
  make_target(target_size);
  const std::uint64_t sector = target_size / 512 - 40;
  const std::string id = "0123456789abcdef";
  {
    std::fstream f(target_path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(sector * 512 + 496));
    f.write(id.data(), 16);
  }
  source_disk source(target_size);
  store_image(*repo, "img-s1", key, disk_size, {source.change(sector * 512 - 4 * KiB, 8 * KiB, 5)}, {});
  {
    std::lock_guard g(console->m);
    console->writing = detail({"s1"});
  }
  auto job = make_job();
  job->execute();
  std::string got = target_bytes();
  EXPECT_EQ(got.substr(sector * 512 + 496, 16), id);
  EXPECT_EQ(got.substr(sector * 512 - 4 * KiB, 4 * KiB + 496), source.bytes.substr(sector * 512 - 4 * KiB, 4 * KiB + 496));
}

// The console is asked whether it still knows the job at most every 900
// seconds of the job's clock, and again at once when the clock went back; a
// job it has forgotten is removed.
TEST_F(writing_job_test, the_console_is_asked_for_the_job_at_most_every_900_seconds) {
  auto job = make_job();
  struct step {
    std::int64_t seconds;  // clock move before the call (negative: the wall clock goes back)
    bool asked;
  };
  const step steps[] = {{0, true}, {1, false}, {898, false}, {1, true}, {450, false}, {450, true}, {-3600, true}, {899, false}};
  std::size_t expected = 0;
  int n = 0;
  for (const auto& st : steps) {
    SCOPED_TRACE("step " + std::to_string(n++));
    if (st.seconds >= 0)
      clock.advance(std::chrono::seconds(st.seconds));
    else
      clock.set_utc(clock.utc_now() + std::chrono::seconds(st.seconds));
    job->check_alive_when_due();
    if (st.asked) ++expected;
    EXPECT_EQ(console->count("is_job_alive"), expected);
  }
  EXPECT_TRUE(owner.calls().empty() || std::find(owner.calls().begin(), owner.calls().end(),
                                                 std::string("remove_job ") + job_id) == owner.calls().end());
  // Forgotten by the console: the job asks to be removed.
  console->script("is_job_alive", [] { return false; });
  clock.advance(std::chrono::seconds(900));
  job->check_alive_when_due();
  auto calls = owner.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), std::string("remove_job ") + job_id), calls.end());
}

// The stored configuration holds no credential in the clear: WebDAV
// connections (the repository's and the cascading tree's) keep theirs
// protected, others store none (the console hands them out each run). The
// file is the owner's alone, and a job loaded from it has the same detail,
// with the credentials it kept.
TEST_F(writing_job_test, the_stored_configuration_holds_no_plain_credential_and_reloads_equal) {
  auto d = detail({"s1"});
  d.conn.type = quill::folder_type::WEBDAV;
  d.conn.detail.remote.path = "https://127.0.0.1:1/dav";
  d.conn.detail.remote.username = "dav-user-name-7";
  d.conn.detail.remote.password = std::string("Pw-webdav-1-secret");
  d.conn.detail.remote.proxy_password = std::string("Pw-proxy-4-secret");
  d.cascadings.level = 0;
  d.cascadings.conn = d.conn;
  quill::cascading webdav_branch, smb_branch;
  webdav_branch.level = 1;
  webdav_branch.machine_id = "machine-2";
  webdav_branch.conn.type = quill::folder_type::WEBDAV_EX;
  webdav_branch.conn.detail.remote.username = "cascade-user-8";
  webdav_branch.conn.detail.remote.password = std::string("Pw-cascade-2-secret");
  smb_branch.level = 1;
  smb_branch.machine_id = "machine-3";
  smb_branch.conn.type = quill::folder_type::SMB;
  smb_branch.conn.detail.remote.username = "smb-user-9";
  smb_branch.conn.detail.remote.password = std::string("Pw-smb-3-secret");
  d.cascadings.branches["c1"] = webdav_branch;
  d.cascadings.branches["c2"] = smb_branch;
  {
    std::lock_guard g(console->m);
    console->writing = d;
  }
  auto job = make_job();
  ASSERT_TRUE(job->refresh_create_detail());
  ASSERT_TRUE(job->prepare());
  // The record in memory keeps the clear values.
  EXPECT_EQ(job->get_writing_detail(), d);

  const fs::path config = folder.jobs() / (std::string(job_id) + ".wrt");
  ASSERT_TRUE(fs::exists(config));
  EXPECT_EQ(fs::status(config).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  std::string text;
  ASSERT_EQ(velmor_test::sh("unzip -p " + velmor_test::quoted(config), &text), 0) << text;
  ASSERT_NE(text.find(job_id), std::string::npos) << "the archive's entry was not read";
  for (const char* secret : {"dav-user-name-7", "Pw-webdav-1-secret", "Pw-proxy-4-secret", "cascade-user-8",
                             "Pw-cascade-2-secret", "smb-user-9", "Pw-smb-3-secret"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " stored in the clear";

  auto again = reload_job();
  ASSERT_TRUE(again);
  auto back = again->get_writing_detail();
  auto kept = d;
  // The SMB branch's credentials are not stored: they come from the console.
  kept.cascadings.branches["c2"].conn.detail.remote.username.clear();
  kept.cascadings.branches["c2"].conn.detail.remote.password = std::string();
  EXPECT_EQ(back, kept);
}

// Whether the images of this job end on this server: a cascading tree with
// a branch below this server says no.
TEST_F(writing_job_test, the_images_end_here_only_without_a_branch_below_this_server) {
  auto job = make_job();
  auto d = detail({});
  job->set_writing_detail(d);
  EXPECT_FALSE(job->has_no_cascading_target()) << "a job not yet initialized takes no direct writes";
  {
    std::lock_guard g(console->m);
    console->writing = d;
  }
  job->execute();  // initializes (no snapshot to write)
  EXPECT_TRUE(job->has_no_cascading_target());
  quill::cascading here, below;
  here.level = 1;
  here.machine_id = owner.get_machine_id();
  below.level = 2;
  below.machine_id = "machine-9";
  here.branches["c-below"] = below;
  d.cascadings.branches[job_id] = here;
  job->set_writing_detail(d);
  EXPECT_FALSE(job->has_no_cascading_target());
}

// The jobs the scheduler holds under a writing job's id: the cascading job
// of the branch below this server is wanted; every other companion is
// interrupted when the job has no snapshot to write; on removal each
// cascading job is interrupted and removed, and no other job.
TEST_F(writing_job_test, companions_not_wanted_are_interrupted_and_removal_takes_the_cascading_jobs) {
  struct holding_owner : fake_owner {
    std::vector<std::shared_ptr<tessel::job>> held;
    std::vector<std::shared_ptr<tessel::job>> get_scheduled_jobs(const std::wstring& group) override {
      groups.push_back(group);
      return held;
    }
    std::vector<std::wstring> groups;
  } server;
  server.console = console;
  const char* const wanted_id = "c0ffee00-0000-4000-8000-000000000001";
  const char* const other_cascading_id = "c0ffee00-0000-4000-8000-000000000002";
  const char* const companion_id = "c0ffee00-0000-4000-8000-000000000003";
  auto wanted = std::make_shared<jobs_test::probe_job>(&server, wanted_id, jobs_test::detail_of(quill::job_type::cascading_job));
  auto other = std::make_shared<jobs_test::probe_job>(&server, other_cascading_id,
                                                       jobs_test::detail_of(quill::job_type::cascading_job));
  auto companion = std::make_shared<jobs_test::probe_job>(&server, companion_id,
                                                           jobs_test::detail_of(quill::job_type::recovery_job));
  auto job = without_pauses(std::dynamic_pointer_cast<server::writing_job>(
      server::server_job::create(&server, job_id, jobs_test::detail_of(quill::job_type::writing_job))));
  ASSERT_TRUE(job);
  server.held = {wanted, other, companion, job};
  auto d = detail({});
  quill::cascading here, below;
  here.level = 1;
  here.machine_id = server.get_machine_id();
  below.level = 2;
  below.machine_id = "machine-9";
  here.branches[std::string("{") + wanted_id + "}"] = below;
  d.cascadings.branches[job_id] = here;
  job->set_writing_detail(d);

  job->interrupt_other_jobs();
  ASSERT_FALSE(server.groups.empty());
  EXPECT_EQ(server.groups.back(), platform::utf8_to_wide(job_id));
  EXPECT_FALSE(wanted->is_stopped()) << "the branch's cascading job is wanted";
  EXPECT_TRUE(other->is_stopped());
  EXPECT_TRUE(companion->is_stopped());
  EXPECT_FALSE(job->is_stopped());

  // Nothing wanted: every companion goes.
  auto none = detail({});
  job->set_writing_detail(none);
  auto again = std::make_shared<jobs_test::probe_job>(&server, wanted_id, jobs_test::detail_of(quill::job_type::cascading_job));
  server.held = {again, job};
  job->interrupt_other_jobs();
  EXPECT_TRUE(again->is_stopped());

  auto first = std::make_shared<jobs_test::probe_job>(&server, wanted_id, jobs_test::detail_of(quill::job_type::cascading_job));
  auto second = std::make_shared<jobs_test::probe_job>(&server, other_cascading_id,
                                                        jobs_test::detail_of(quill::job_type::cascading_job));
  auto bystander = std::make_shared<jobs_test::probe_job>(&server, companion_id,
                                                           jobs_test::detail_of(quill::job_type::recovery_job));
  server.held = {first, job, bystander, second};
  job->remove_cascading_jobs();
  EXPECT_TRUE(first->is_stopped());
  EXPECT_TRUE(second->is_stopped());
  EXPECT_FALSE(bystander->is_stopped()) << "only cascading jobs are removed";
  EXPECT_FALSE(job->is_stopped());
  const auto calls = server.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("remove_job ") + wanted_id), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("remove_job ") + other_cascading_id), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("remove_job ") + companion_id), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("remove_job ") + job_id), 0);
}

// In the recovery environment, with no disk holding the Windows folder, a
// new job zeroes the first sector of each disk whose only volume is labelled
// "WINPE" (the kit's own disk when it was written by an earlier run), and no
// other disk.
TEST_F(writing_job_test, in_the_recovery_environment_only_a_lone_winpe_volume_disk_is_zeroed) {
  struct disk_case {
    const char* name;
    std::vector<const char*> labels;
    bool zeroed;
  };
  const disk_case cases[] = {{"lone-winpe", {"WINPE"}, true},
                             {"lone-data", {"DATA"}, false},
                             {"winpe-and-data", {"WINPE", "DATA"}, false}};
  std::vector<fs::path> images;
  platform::DWORD n = 1;
  for (const auto& c : cases) {
    const fs::path image = dir / (std::string(c.name) + ".img");
    std::string script = "label: dos\n";
    for (std::size_t i = 0; i < c.labels.size(); ++i)
      script += "start=" + std::to_string(2048 + i * 16384) + ", size=16384, type=c\n";
    velmor_test::make_mbr_image(image, 24 * MiB, script);
    for (std::size_t i = 0; i < c.labels.size(); ++i)
      velmor_test::format_range(image, (2048 + i * 16384) * 512, 16384 * 512,
                                std::string("mkfs.vfat -n ") + c.labels[i] + " {}");
    velmor_test::add_image_disk(n++, image);
    images.push_back(image);
  }
  std::vector<std::string> before;
  for (const auto& i : images) before.push_back(velmor_test::read_file(i).substr(0, 512));
  tessel::windows::set_winpe_key_probe([] { return 0L; });
  auto job = make_job();
  tessel::windows::set_winpe_key_probe({});
  EXPECT_TRUE(job->get_boot_disk_path().empty());
  for (std::size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::string first = velmor_test::read_file(images[i]).substr(0, 512);
    if (cases[i].zeroed)
      EXPECT_EQ(first, std::string(512, '\0'));
    else
      EXPECT_EQ(first, before[i]);
  }
}

// A writing job in the recovery environment whose target is the disk the
// kit runs from (as clean_disk_headers finds it there).
class kit_disk_job : public server::writing_job {
 public:
  kit_disk_job(server::job_owner* owner, const std::wstring& kit_disk)
      : writing_job(owner, job_id, jobs_test::detail_of(quill::job_type::writing_job)) {
    boot_disk_path = kit_disk;
    set_management_link(owner->get_management_link(get_group(), std::string(), get_create_detail()));
  }
};

// On the kit's own disk the first MiB of the image goes to the header file
// (the kit's partition table stays), a range across the MiB is split there,
// and the part beyond the header is held to the target's size like any
// other write: a range past the end fails the pass and the backing file
// keeps its size.
TEST_F(writing_job_test, on_the_kit_disk_the_header_is_split_at_one_mib_and_the_rest_is_bounded) {
  struct header_case {
    const char* name;
    std::uint64_t target_size;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // offset, length
    bool completes;
  };
  const header_case cases[] = {
      {"inside", 4 * MiB, {{0, 64 * KiB}, {960 * KiB, 128 * KiB}, {2 * MiB, 64 * KiB}}, true},
      {"past the end beyond the header", MiB + 64 * KiB, {{0, 4 * KiB}, {960 * KiB, 512 * KiB}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(repo_dir);
    fs::create_directories(repo_dir);
    fs::remove_all(folder.jobs());
    make_target(c.target_size);
    const std::string kit(MiB, '\xAB');
    {
      std::fstream f(target_path, std::ios::in | std::ios::out | std::ios::binary);
      f.write(kit.data(), static_cast<std::streamsize>(kit.size()));
    }
    const std::string before = target_bytes();
    source_disk source(2 * MiB + 4 * MiB);
    std::vector<range> ranges;
    std::uint32_t seed = 40;
    for (const auto& [offset, length] : c.ranges) ranges.push_back(source.change(offset, length, seed++));
    disk_size = 4 * MiB;
    store_image(*repo, "img-s1", key, disk_size, ranges, {});
    {
      std::lock_guard g(console->m);
      console->writing = detail({"s1"});
      console->taken.clear();
    }
    auto job = writing_test::without_pauses(std::make_shared<kit_disk_job>(&owner, L"\\\\.\\PhysicalDrive1"));
    job->execute();
    const std::string after = target_bytes();
    EXPECT_EQ(after.size(), before.size()) << "the backing file changed its size";
    EXPECT_EQ(after.substr(0, MiB), kit) << "the kit's first MiB was written over";
    // The header file: the image's first MiB over zeros.
    std::ifstream in(folder.jobs() / "winpe_boot_disk_header.blk", std::ios::binary);
    server::data_block header;
    ASSERT_TRUE(in && header.read(in));
    EXPECT_EQ(header.offset, 0u);
    ASSERT_EQ(header.data.size(), MiB);
    if (c.completes) {
      EXPECT_TRUE(header.data == source.bytes.substr(0, MiB)) << "the header differs from the image's first MiB";
      EXPECT_EQ(job->get_state() & 0x7FFFFFFF, quill::job_state::job_state_finished);
      EXPECT_TRUE(after.substr(MiB) == source.bytes.substr(MiB, after.size() - MiB));
      EXPECT_EQ(files_named(repo_dir, "img-"), 0u);
    } else {
      // (The range across the MiB put its head into the header first.)
      EXPECT_TRUE(header.data.substr(960 * KiB) == source.bytes.substr(960 * KiB, 64 * KiB));
      EXPECT_NE(job->get_state() & 0x7FFFFFFF, quill::job_state::job_state_finished);
      bool said = false;
      for (const auto& m : job->get_messages())
        said = said || m.desc.find("Failed to write protected data into target disk") != std::string::npos;
      EXPECT_TRUE(said);
      EXPECT_GT(files_named(repo_dir, "img-s1"), 0u) << "an image not written was erased";
    }
  }
}

// The console's reader of the detail takes the status lock and then the
// message lock; a message being recorded meanwhile asks the job (under its
// status lock) whether it is shown. Two readers and a writer race for a
// bounded time; the readers see the messages as they come. A wait on each
// other would stall them all: the watchdog ends the process with a failure
// rather than let the suite hang.
TEST_F(writing_job_test, reading_the_detail_while_messages_are_recorded_waits_for_nothing) {
  auto job = std::make_shared<state_job>(&owner);
  std::atomic<bool> stop{false};
  std::atomic<int> recorded{0};
  std::atomic<int> reads{0};
  std::atomic<bool> saw_one{false};
  auto reader = [&] {
    while (!stop) {
      quill::job_detail d;
      job->get_job_detail(d, boost::posix_time::ptime());
      if (!d.w.histories.empty() && d.w.histories.back().description.rfind("Message ", 0) == 0) saw_one = true;
      ++reads;
      // (A breath between reads, or the writer would seldom get the locks.)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  };
  auto race = std::async(std::launch::async, [&] {
    std::thread r1(reader), r2(reader);
    // The second between messages passes on the fake clock as soon as the
    // writer waits for it.
    std::thread ticker([&] {
      while (!stop)
        if (clock.blocked() > 0)
          clock.advance(std::chrono::seconds(1));
        else
          std::this_thread::yield();
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
      job->record_message(tessel::TRACE_LOG_LEVEL_INFO, "Message " + std::to_string(i));
      ++recorded;
    }
    stop = true;
    r1.join();
    r2.join();
    ticker.join();
  });
  if (race.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::cerr << "get_job_detail and record_message wait on each other (" << recorded << " messages, " << reads
              << " reads)" << std::endl;
    ADD_FAILURE() << "deadlock between the detail's reader and the message writer";
    std::_Exit(1);
  }
  EXPECT_GT(recorded.load(), 100) << "too few messages to stress the window";
  EXPECT_GT(reads.load(), 100);
  EXPECT_TRUE(saw_one);
  const auto messages = job->get_messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_LE(messages.size(), server::server_job::max_messages);
  EXPECT_EQ(messages.back().desc, "Message " + std::to_string(recorded - 1));
}

// A writing job whose next reader of the detail stays a while in the
// middle of it: after the status and message locks, before the disks'.
class slow_reader_job : public server::writing_job {
 public:
  explicit slow_reader_job(server::job_owner* owner)
      : writing_job(owner, job_id, jobs_test::detail_of(quill::job_type::writing_job)) {
    set_management_link(owner->get_management_link(get_group(), std::string(), get_create_detail()));
  }
  std::vector<quill::job_history> get_histories(const boost::posix_time::ptime& since) override {
    if (pause_next.exchange(false)) {
      inside.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return writing_job::get_histories(since);
  }
  std::atomic<bool> pause_next{false};
  std::promise<void> inside;
};

// A merge whose flush fails says so while the console reads the detail:
// the reader holds the message lock and wants the disk's lock next, the
// merge must not hold the disk's lock while it waits for the message lock.
// The pass ends in error with the message, and the reader gets its detail.
TEST_F(writing_job_test, a_failed_flush_is_reported_while_the_detail_is_read_without_waiting_on_each_other) {
  target_settings target;
  target.file = dir / "file-target.img";
  target.size = disk_size;
  register_file_writer(quill::detect_type::OPENSTACK_DISK, target);
  velmor_test::write_file(target.file, std::string(disk_size, '\0'));
  store_two_snapshots(*repo, disk_size, 5);
  auto d = detail({"s1", "s2"});
  d.detect_type = quill::detect_type::OPENSTACK_DISK;
  {
    std::lock_guard g(console->m);
    console->writing = d;
  }
  auto job = writing_test::without_pauses(std::make_shared<slow_reader_job>(&owner));
  std::thread reader;
  std::atomic<int> flushes{0};
  std::atomic<bool> read{false};
  {
    std::lock_guard g(target.m);
    target.flush_succeeds = [&] {
      if (++flushes == 1) {
        // The reader is inside the detail when the merge goes on.
        job->pause_next = true;
        auto inside = job->inside.get_future();
        reader = std::thread([&] {
          quill::job_detail detail;
          job->get_job_detail(detail, boost::posix_time::ptime());
          read = true;
        });
        inside.wait();
      }
      return false;
    };
  }
  auto run = std::async(std::launch::async, [&] {
    job->execute();
    if (reader.joinable()) reader.join();
  });
  if (run.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    std::cerr << "the merge reporting its failed flush and the detail's reader wait on each other" << std::endl;
    ADD_FAILURE() << "deadlock between a failed merge and the detail's reader";
    std::_Exit(1);
  }
  {
    std::lock_guard g(target.m);
    target.flush_succeeds = nullptr;
  }
  ASSERT_GE(flushes.load(), 1);
  EXPECT_TRUE(read);
  EXPECT_TRUE(job->get_state() & server::writing_job::error_bit);
  bool said = false;
  for (const auto& m : job->get_messages())
    said = said || m.desc.find("Failed to write protected data into target disk") != std::string::npos;
  EXPECT_TRUE(said);
  settings = nullptr;
}

// The "Writing" gate: its size is the processor count unless
// ConcurrentWritingJobNumber names another (0 counts as unset); a run that
// finds no free unit writes nothing, says why and leaves the image for the
// next run.
TEST_F(writing_job_test, the_writing_gate_holds_back_a_run_while_no_unit_is_free) {
  auto job = make_job();
  const auto processors = static_cast<std::int32_t>(std::max(1u, std::thread::hardware_concurrency()));
  struct gate_case {
    std::optional<platform::DWORD> setting;
    std::int32_t size;
  };
  const gate_case cases[] = {{std::nullopt, processors}, {0, processors}, {3, 3}, {1, 1}};
  for (const auto& c : cases) {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    if (c.setting)
      key[L"ConcurrentWritingJobNumber"] = *c.setting;
    else
      key[L"ConcurrentWritingJobNumber"].remove();
    EXPECT_EQ(job->writing_gate_size(), c.size) << (c.setting ? std::to_string(*c.setting) : "unset");
  }

  make_target(disk_size);
  source_disk source(disk_size);
  store_image(*repo, "img-s1", key, disk_size, {source.change(64 * KiB, 64 * KiB, 9)}, {});
  {
    std::lock_guard g(console->m);
    console->writing = detail({"s1"});
  }
  const std::string blank_target = target_bytes();
  tessel::semaphore held(server::writing_job::writing_gate, 1);
  ASSERT_TRUE(held.try_lock());
  job->execute();
  std::vector<std::string> texts;
  for (const auto& m : job->get_messages()) texts.push_back(m.desc);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Waiting on available CPU resource to start protection process."),
            texts.end());
  EXPECT_TRUE(target_bytes() == blank_target);
  EXPECT_EQ(files_named(repo_dir, "img-s1"), 3u);
  held.unlock();
  job->execute();
  EXPECT_TRUE(target_bytes() == source.bytes);
  EXPECT_EQ(files_named(repo_dir, "img-s1"), 0u);
}

// How a run ends, by what the console answers: the state, the error mark,
// the last message, and whether the data was written and the image erased.
// A target snapshot the console refused is taken again by the next run
// without writing the data again.
// A console that cannot hand out the job's detail: three runs in a row say
// nothing, the fourth and every further one says so and marks the error; a
// run that reaches the repository starts the count again.
TEST_F(writing_job_test, failed_fetches_of_the_detail_are_said_from_the_fourth_in_a_row) {
  const char* failed = "Failed to retrieve protection writing job details.";
  auto said = [&](server::writing_job& j) {
    auto m = j.get_messages();
    return std::count_if(m.begin(), m.end(), [&](const auto& x) { return x.desc == failed; });
  };
  make_target(disk_size);
  {
    std::lock_guard g(console->m);
    console->writing = detail({});
  }
  auto job = make_job();
  job->execute();
  ASSERT_EQ(said(*job), 0);
  auto fail = [&](bool on) {
    std::lock_guard g(console->m);
    console->fail_fetches = on;
  };
  fail(true);
  for (int run = 1; run <= 5; ++run) {
    SCOPED_TRACE(run);
    job->execute();
    if (run < 4) EXPECT_EQ(said(*job), 0);
    else EXPECT_GE(said(*job), 1);
    EXPECT_EQ((job->get_state() & server::writing_job::error_bit) != 0, run >= 4);
  }
  // The detail comes again with a snapshot: the run reaches the repository.
  source_disk source(disk_size);
  store_image(*repo, "img-s1", key, disk_size, {source.change(0, 64 * KiB, 5)}, {});
  {
    std::lock_guard g(console->m);
    console->writing = detail({"s1"});
    console->fail_fetches = false;
  }
  job->execute();
  EXPECT_EQ(job->get_state() & server::writing_job::error_bit, 0);
  const auto before = said(*job);
  fail(true);
  for (int run = 1; run <= 3; ++run) job->execute();
  EXPECT_EQ(said(*job), before) << "three failures after a good run are silent again";
  EXPECT_EQ(job->get_state() & server::writing_job::error_bit, 0);
}

// The server's disk listing asks each writing job whether a disk is one of
// its targets: only an initialised job of local disks says so, and only for
// the disks of its mapping.
TEST_F(writing_job_test, a_target_disk_is_one_of_an_initialised_local_disk_jobs_mapping) {
  auto disk = [](const char* serial) {
    quill::disk_info d;
    d.detail.p.serial_number = serial;
    return d;
  };
  make_target(disk_size);
  auto job = make_job();
  {
    std::lock_guard g(console->m);
    console->writing = detail({});
  }
  job->set_writing_detail(console->writing);
  EXPECT_FALSE(job->is_target_disk(disk("VLM1001"))) << "not initialised yet";
  job->execute();
  EXPECT_TRUE(job->is_target_disk(disk("VLM1001")));
  EXPECT_FALSE(job->is_target_disk(disk("VLM1002")));
  for (auto type : {quill::detect_type::AZURE_BLOB, quill::detect_type::VMWARE_VADP}) {
    SCOPED_TRACE(static_cast<int>(type));
    auto d = console->writing;
    d.detect_type = type;
    job->set_writing_detail(d);
    EXPECT_FALSE(job->is_target_disk(disk("VLM1001")));
  }
}

// The progress file and its ".backup" as the loader takes them after a
// restart: either may be an archive or plain JSON; a file that names a disk
// the status calls completed, or that cannot be read, gives way to the
// backup; with neither usable the load fails, with neither there it holds.
TEST_F(writing_job_test, the_progress_loader_falls_back_to_the_backup_and_never_touches_a_completed_disk) {
  auto job = make_job();
  const fs::path file = job->get_progress_file();
  server::writing_disk written("d1");
  written.progress = 5 * MiB;
  written.data = 7;
  ASSERT_TRUE(job->save_progress(written));
  const fs::path archive = dir / "archive", plain = dir / "plain";
  fs::copy_file(file, archive);
  auto text = server::job_files::extract_entry(file, ".txt", dir / "x.tmp");
  ASSERT_TRUE(text);
  std::ofstream(plain, std::ios::binary) << *text;
  fs::remove(file);
  auto loaded = [&](server::writing_job& j) {
    quill::job_detail d;
    j.get_job_detail(d, {});
    auto it = d.w.progress.find("d1");
    return it == d.w.progress.end() ? std::int64_t(-1) : it->second.progress;
  };
  struct row {
    const char* name;
    const fs::path* main;    // the progress file's content (null: none)
    const fs::path* backup;  // the backup's (null: none)
    bool garbage_main;
    bool completed;          // the status holds the disk completed
    bool result;
    std::int64_t progress;
  } rows[] = {
      {"neither file", nullptr, nullptr, false, false, true, -1},
      {"an archive", &archive, nullptr, false, false, true, 5 * MiB},
      {"plain JSON", &plain, nullptr, false, false, true, 5 * MiB},
      {"unreadable, the backup holds it", nullptr, &archive, true, false, true, 5 * MiB},
      {"a completed disk", &archive, &plain, false, true, false, 0},
      {"unreadable and no backup", nullptr, nullptr, true, false, false, -1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove(file);
    fs::path backup = file;
    backup += ".backup";
    fs::remove(backup);
    if (r.main) fs::copy_file(*r.main, file);
    if (r.garbage_main) std::ofstream(file) << "{ not json";
    if (r.backup) fs::copy_file(*r.backup, backup);
    auto j = make_job();
    if (r.completed) {
      boost::property_tree::ptree done = server::job_files::from_json(*text);
      done.put("progress", 0);
      done.put("completed", true);
      ASSERT_TRUE(j->load_disk_progress(done));
    }
    EXPECT_EQ(j->load_progress(file.wstring()), r.result);
    EXPECT_EQ(loaded(*j), r.progress);
  }
}

// Every run with snapshots sets the mount policies of the machine that
// holds the targets (new volumes not mounted, new disks offline), also
// over values someone changed; the console's cloud id names a cloud target
// unless it is the recovery kit's or this server's own.
TEST_F(writing_job_test, each_pass_sets_the_mount_policies_and_the_cloud_id_tells_a_cloud_target) {
  const wchar_t* mountmgr = L"System\\CurrentControlSet\\Services\\mountmgr";
  const wchar_t* partmgr = L"System\\CurrentControlSet\\Services\\partmgr\\Parameters";
  auto set = [](const wchar_t* path, const wchar_t* name, platform::DWORD v) {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(path));
    key[name] = v;
  };
  auto get = [](const wchar_t* path, const wchar_t* name) -> platform::DWORD {
    tessel::windows::registry key(tessel::windows::registry::read_only);
    if (!key.open(path)) return 99;
    return key[name].to_dword();
  };
  set(mountmgr, L"NoAutoMount", 0);
  set(partmgr, L"SanPolicy", 1);
  make_target(disk_size);
  source_disk source(disk_size);
  store_image(*repo, "img-s1", key, disk_size, {source.change(0, 64 * KiB, 3)}, {});
  {
    std::lock_guard g(console->m);
    console->writing = detail({"s1"});
  }
  auto job = make_job();
  job->execute();
  EXPECT_EQ(get(mountmgr, L"NoAutoMount"), 1u);
  EXPECT_EQ(get(partmgr, L"SanPolicy"), 3u);
  set(mountmgr, L"NoAutoMount", 0);
  set(partmgr, L"SanPolicy", 2);
  job->execute();
  EXPECT_EQ(get(mountmgr, L"NoAutoMount"), 1u) << "written again on the next pass";
  EXPECT_EQ(get(partmgr, L"SanPolicy"), 3u);

  const struct {
    std::string cloud;
    bool target;
  } rows[] = {{"", false}, {"RECOVER-000000-KIT-000000-RECOVER", false}, {owner.get_machine_id(), false},
              {"5f0c3a9e-1111-4222-8333-944455556666", true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.cloud);
    auto d = detail({"s1"});
    d.cloud_uuid = r.cloud;
    job->set_writing_detail(d);
    EXPECT_EQ(job->has_cloud_target(), r.target);
  }
}

TEST_F(writing_job_test, a_run_ends_by_the_consoles_answers) {
  struct end_case {
    const char* name;
    std::vector<std::string> snapshots;
    bool mapped;               // the snapshot has an image mapping
    std::deque<bool> answers;  // take_snapshots
    std::int32_t state;
    bool error;
    const char* message;
    bool written;
  };
  const end_case cases[] = {
      {"taken", {"s1"}, true, {}, quill::job_state::job_state_finished, false, "Target snapshot created.", true},
      {"refused", {"s1"}, true, {false}, quill::job_state::job_state_snapshot_created, true,
       "Failed to create target snapshot.", true},
      {"no mapping", {"s1"}, false, {}, quill::job_state::job_state_initialed, false,
       "Incorrect process settings: snapshot s1 names no image of the job's disks.", false},
      {"no snapshot", {}, true, {}, quill::job_state::job_state_none, false, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(repo_dir);
    fs::create_directories(repo_dir);
    fs::remove_all(folder.jobs());
    make_target(disk_size);
    source_disk source(disk_size);
    store_image(*repo, "img-s1", key, disk_size, {source.change(256 * KiB, 128 * KiB, 17)}, {});
    const std::string blank_target = target_bytes();
    {
      std::lock_guard g(console->m);
      console->writing = detail(c.snapshots);
      if (!c.mapped) console->writing.snapshot_mapping.clear();
      console->taken.clear();
      console->take_answers = c.answers;
    }
    auto job = make_job();
    job->execute();
    EXPECT_EQ(job->get_state() & 0x7FFFFFFF, c.state);
    EXPECT_EQ((job->get_state() & server::writing_job::error_bit) != 0, c.error);
    auto messages = job->get_messages();
    if (c.message) {
      ASSERT_FALSE(messages.empty());
      EXPECT_EQ(messages.back().desc, c.message);
    }
    EXPECT_EQ(target_bytes() == source.bytes, c.written);
    if (!c.written) {
      EXPECT_TRUE(target_bytes() == blank_target);
    }
    EXPECT_EQ(files_named(repo_dir, "img-s1"), c.written ? 0u : 3u);
    if (c.error) {
      // The next run (after a restart) takes the snapshot; nothing is
      // written twice: the target stays as it is even if it changes.
      auto again = reload_job();
      ASSERT_TRUE(again);
      {
        std::fstream f(target_path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(256 * KiB);
        f.write("marker", 6);
      }
      again->execute();
      EXPECT_EQ(again->get_state() & 0x7FFFFFFF, quill::job_state::job_state_finished);
      EXPECT_EQ(target_bytes().substr(256 * KiB, 6), "marker");
      EXPECT_EQ(console->taken, (std::vector<std::string>{"s1"}));
    }
  }
}

}  // namespace

// Lifecycle calls while a pass holds the run lock: the pass is held inside
// its first merge (the target's first flush, at the first journal tag) on
// the scheduler's thread, which holds the run lock as the scheduler does.
// Each call returns at once without waiting for the lock and only asks the
// pass to stop; what needs the lock is left until it is free. Afterwards:
// an interrupted job, loaded from its files by a second object as after a
// restart, ends with an exact replica; a removed one deletes its files at
// the next removal; a removal prepared for answers true once the run has
// ended and then deletes the snapshot's checksum request and answer.
TEST_F(writing_job_test, lifecycle_calls_while_a_pass_holds_the_run_lock_wait_for_nothing) {
  enum class call { interrupt, remove, prepare_for_removal };
  struct lifecycle_case {
    const char* name;
    call what;
  };
  const lifecycle_case cases[] = {
      {"interrupt", call::interrupt}, {"remove", call::remove}, {"prepare for removal", call::prepare_for_removal}};
  target_settings target;
  target.file = dir / "file-target.img";
  target.size = disk_size;
  register_file_writer(quill::detect_type::OPENSTACK_DISK, target);
  const fs::path jobs = folder.jobs();
  const fs::path config = jobs / (std::string(job_id) + ".wrt"), status = jobs / (std::string(job_id) + ".wrt.status");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(repo_dir);
    fs::create_directories(repo_dir);
    fs::remove_all(jobs);
    velmor_test::write_file(target.file, std::string(disk_size, '\0'));
    source_disk source(disk_size);
    std::vector<range> ranges;
    for (int i = 0; i < 25; ++i) ranges.push_back(source.change(i * 96 * KiB, 32 * KiB, 300 + i));
    store_image(*repo, "img-s1", key, disk_size, ranges, {10, 20});
    auto d = detail({"s1"});
    d.detect_type = quill::detect_type::OPENSTACK_DISK;
    {
      std::lock_guard g(console->m);
      console->writing = d;
      console->taken.clear();
    }
    std::mutex m;
    std::condition_variable cv;
    bool held = false, release = false;
    {
      std::lock_guard g(target.m);
      target.after_flush = [&] {
        std::unique_lock l(m);
        if (held) return;
        held = true;
        cv.notify_all();
        cv.wait(l, [&] { return release; });
      };
    }
    auto job = make_job();
    std::thread scheduler([&] {
      std::lock_guard<boost::recursive_mutex> g(job->run_lock);
      job->execute();
    });
    {
      std::unique_lock l(m);
      ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return held; })) << "the pass never merged";
    }
    ASSERT_TRUE(fs::exists(config));
    // A checksum request of the snapshot and its answer, which a removal
    // prepared for deletes from the repository.
    const fs::path request = repo_dir / (std::string(job_id) + "s1.chk");
    velmor_test::write_file(request, "{}");
    velmor_test::write_file(request.string() + ".result", "{}");
    // The call, made while the pass is held: it must not wait for the lock
    // (a call that does is let go with the pass, and fails the case).
    auto made = std::async(std::launch::async, [&] {
      switch (c.what) {
        case call::interrupt: job->interrupt(); return true;
        case call::remove: job->remove(); return true;
        case call::prepare_for_removal: return !job->prepare_for_job_removing();
      }
      return true;
    });
    const bool returned = made.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the call waited for the run";
    EXPECT_TRUE(fs::exists(config)) << "files deleted under a running pass";
    EXPECT_TRUE(fs::exists(repo_dir / "img-s1")) << "the image went under a running pass";
    EXPECT_TRUE(fs::exists(request)) << "the checksum request went under a running pass";
    {
      std::lock_guard l(m);
      release = true;
    }
    cv.notify_all();
    scheduler.join();
    EXPECT_TRUE(made.get() || !returned) << "removal prepared under a running pass";
    // The pass stopped at its next check: the blocks past the first tag
    // were never written.
    EXPECT_NE(job->get_state() & 0x7FFFFFFF, quill::job_state::job_state_finished);
    EXPECT_FALSE(velmor_test::read_file(target.file) == source.bytes) << "the stopped pass wrote on to the end";
    switch (c.what) {
      case call::interrupt: {
        job.reset();
        auto again = reload_job();
        ASSERT_TRUE(again);
        again->execute();
        EXPECT_EQ(again->get_state() & 0x7FFFFFFF, quill::job_state::job_state_finished);
        EXPECT_TRUE(velmor_test::read_file(target.file) == source.bytes) << "the resumed job left a different disk";
        EXPECT_EQ(files_named(repo_dir, "img-"), 0u) << names_of(repo_dir, "img-");
        break;
      }
      case call::remove:
        job->execute();  // a removed job runs no more
        EXPECT_TRUE(fs::exists(config)) << "the run itself deleted the files";
        job->remove();
        for (const fs::path& p : {config, status, fs::path(job->get_progress_file())})
          EXPECT_FALSE(fs::exists(p)) << p;
        break;
      case call::prepare_for_removal:
        EXPECT_TRUE(job->prepare_for_job_removing());
        EXPECT_FALSE(fs::exists(request));
        EXPECT_FALSE(fs::exists(request.string() + ".result"));
        job->execute();  // a job prepared for removal runs no more
        EXPECT_FALSE(velmor_test::read_file(target.file) == source.bytes);
        break;
    }
    std::lock_guard g(target.m);
    target.after_flush = nullptr;
  }
  settings = nullptr;
}

// ---------------------------------------------------------------------------
// Checkpoints of cloud target volumes

namespace {

namespace clouds = server::clouds;

// A platform in memory: volumes and their snapshots, with the status each
// snapshot answers in turn (the last one stays).
class memory_cloud : public clouds::cloud_op {
 public:
  struct snapshot {
    std::string id, volume, name, description;
    clouds::metadata_map metadata;
    std::deque<std::string> statuses{"available"};
  };
  std::map<std::string, std::pair<std::string, std::uint64_t>> volumes;  // id -> name, size
  std::vector<snapshot> snapshots;
  std::vector<std::string> deleted;
  bool login = true;
  bool refuse_creation = false;
  std::deque<std::string> new_statuses{"creating", "available"};
  int status_calls = 0;

  void add_checkpoint(const std::string& volume, const std::string& id, const std::string& time,
                      const std::string& snapshot_id = "old") {
    snapshots.push_back({id, volume, "n", "", {{"IsCheckPoint", "true"}, {"SnapshotTime", time}, {"SnapshotId", snapshot_id}}, {"available"}});
  }
  std::vector<std::string> ids_of(const std::string& volume) const {
    std::vector<std::string> out;
    for (const auto& s : snapshots)
      if (s.volume == volume) out.push_back(s.id);
    return out;
  }

  bool authenticate() override { return login; }
  std::string create_snapshot(std::string volume, std::string name, std::string description,
                              clouds::metadata_map metadata) override {
    if (refuse_creation) return {};
    std::string id = "new-" + std::to_string(snapshots.size());
    snapshots.push_back({id, volume, name, description, metadata, new_statuses});
    return id;
  }
  bool delete_snapshot(std::string id) override {
    deleted.push_back(id);
    std::erase_if(snapshots, [&](const snapshot& s) { return s.id == id; });
    return true;
  }
  std::string get_snapshot_status(std::string id) override {
    ++status_calls;
    for (auto& s : snapshots)
      if (s.id == id) {
        std::string st = s.statuses.front();
        if (s.statuses.size() > 1) s.statuses.pop_front();
        return st;
      }
    return "missing";
  }
  clouds::snapshot_list list_snapshots(std::vector<std::string> ids, bool) override {
    clouds::snapshot_list out;
    for (const auto& v : ids) {
      auto& list = out[v];
      for (const auto& s : snapshots) {
        if (s.volume != v) continue;
        auto i = std::make_shared<clouds::cloud_snapshot_info>();
        i->id = s.id;
        i->volume_id = v;
        auto get = [&](const char* k) { auto it = s.metadata.find(k); return it == s.metadata.end() ? std::string() : it->second; };
        i->snapshot_id = get("SnapshotId");
        i->snapshot_time = get("SnapshotTime");
        i->is_checkpoint = get("IsCheckPoint") == "true";
        list.push_back(i);
      }
    }
    return out;
  }
  std::pair<std::string, std::uint64_t> get_volume_info(std::string id) override {
    auto it = volumes.find(id);
    return it == volumes.end() ? std::pair<std::string, std::uint64_t>{} : it->second;
  }
  std::shared_ptr<clouds::cloud_snapshot_info> get_snapshot_info(std::string) override { return nullptr; }
  std::string create_volume_from_snapshot(std::string, std::string, std::uint64_t, std::string, clouds::metadata_map,
                                          std::string) override { return {}; }
  bool delete_volume(std::string) override { return false; }
  bool attach_volume(std::string, std::string, std::string&) override { return false; }
  bool detach_volume(std::string, std::string) override { return false; }
  clouds::attachment_map list_vm_volumes(std::string) override { return {}; }
  std::string get_volume_status(std::string) override { return {}; }
  std::string get_volume_image(std::string) override { return {}; }
  bool verify() override { return true; }
  bool get_changed_blocks(std::string, std::shared_ptr<disk::universal_rw>&, std::string, std::string,
                          clouds::changed_ranges&) override { return false; }
};

class cloud_job : public state_job {
 public:
  using state_job::state_job;
  std::shared_ptr<clouds::cloud_op> get_cloud(const std::string& id) override { return id.empty() ? nullptr : cloud; }
  using writing_job::create_cloud_checkpoint;
  using writing_job::set_writing_detail;
  void set_interrupted() { interrupted = true; }
  std::shared_ptr<memory_cloud> cloud = std::make_shared<memory_cloud>();
};

}  // namespace

TEST_F(writing_job_test, checkpoints_of_cloud_volumes_are_made_pruned_and_waited_for) {
  auto job = std::make_shared<cloud_job>(&owner);
  auto setup = [&](std::int32_t keep, std::map<std::string, std::string> times = {}) {
    auto d = detail({"s1"});
    d.cloud_uuid = "cloud-1";
    d.cloud_disks_mapping = {{"d1", "vol-a"}, {"d2", "vol-b"}};
    d.max_cdr_checkpoint_number = keep;
    d.snapshot_times = times;
    job->set_writing_detail(d);
  };
  auto& c = *job->cloud;
  c.volumes = {{"vol-a", {"data@2024-Mar-01 00:00:00", 1 << 30}}, {"vol-b", {"logs", 1 << 30}}};
  for (int i = 1; i <= 4; ++i) c.add_checkpoint("vol-a", "a" + std::to_string(i), "2024-Mar-0" + std::to_string(i) + " 10:00:00");

  // Three kept: one new beside the two newest listed; the quiescence marker read.
  setup(3);
  EXPECT_TRUE(job->create_cloud_checkpoint("s1", R"({"quiescent":false})"));
  EXPECT_EQ(c.deleted, (std::vector<std::string>{"a2", "a1"}));
  ASSERT_EQ(c.ids_of("vol-a").size(), 3u);
  const auto& made = c.snapshots[c.snapshots.size() - 2];
  EXPECT_EQ(made.volume, "vol-a");
  EXPECT_EQ(made.name.rfind("data@", 0), 0u) << made.name;
  EXPECT_NE(made.name, "data@2024-Mar-01 00:00:00");
  EXPECT_EQ(made.metadata.at("Quiescent"), "false");
  EXPECT_EQ(made.metadata.at("SnapshotId"), "s1");
  EXPECT_EQ(made.metadata.at("IsCheckPoint"), "true");
  EXPECT_EQ(made.description, "Checkpoint Created By Orvane Service @ " + made.metadata.at("SnapshotTime") + " UTC");
  EXPECT_EQ(c.snapshots.back().name.rfind("logs@", 0), 0u);
  EXPECT_GE(c.status_calls, 3);  // "creating" polled again

  // A retry of s1: the volumes that have its checkpoint only wait for it.
  c.deleted.clear();
  std::size_t before = c.snapshots.size();
  setup(5, {{"s1", "2024-Mar-09 10:00:00"}});
  EXPECT_TRUE(job->create_cloud_checkpoint("s1", "{}"));
  EXPECT_EQ(c.snapshots.size(), before);

  // Taking a snapshot prunes to the number kept.
  setup(2);
  ASSERT_TRUE(job->take_snapshot("s1"));
  EXPECT_EQ(c.ids_of("vol-a").size(), 2u);
  EXPECT_EQ(c.ids_of("vol-b").size(), 1u);

  // A size of 0, a refused creation or a failed state: false, pruning done.
  c.volumes["vol-a"].second = 0;
  setup(1);
  EXPECT_FALSE(job->create_cloud_checkpoint("s2", "{}"));
  EXPECT_TRUE(c.ids_of("vol-a").empty());
  c.volumes["vol-a"].second = 1 << 30;
  c.refuse_creation = true;
  EXPECT_FALSE(job->create_cloud_checkpoint("s3", "{}"));
  c.refuse_creation = false;
  c.new_statuses = {"error"};
  EXPECT_FALSE(job->create_cloud_checkpoint("s4", "{}"));

  // None kept: nothing made, every listed one deleted.
  setup(0);
  c.new_statuses = {"available"};
  EXPECT_TRUE(job->create_cloud_checkpoint("s5", "{}"));
  EXPECT_TRUE(c.snapshots.empty());

  // A login refused: false; no platform at all: true.
  c.login = false;
  setup(3);
  EXPECT_FALSE(job->create_cloud_checkpoint("s6", "{}"));
  auto plain = detail({"s1"});
  job->set_writing_detail(plain);
  EXPECT_TRUE(job->create_cloud_checkpoint("s6", "{}"));

  // Stuck in "creating": an interrupted job stops waiting.
  c.login = true;
  c.new_statuses = {"creating"};
  setup(3);
  job->set_interrupted();
  EXPECT_FALSE(job->create_cloud_checkpoint("s7", "{}"));
}
