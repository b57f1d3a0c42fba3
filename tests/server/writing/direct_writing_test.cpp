// Direct writing: the image intake of this process puts the data of
// continuous (".cdp") images straight onto the targets of the writing job
// named by their replica id, through the job's writer, with no block file
// in between. The writer here is a test kind over plain files whose size
// and boot flag each case chooses; the job is a real writing job.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "../image_store/intake_stub.hpp"
#include "file_target.hpp"
#include "common/image_format/data_block.hpp"
#include "common/image_format/image_records.hpp"
#include "job_test_support.hpp"
#include "server/image_store/repository/connection_op.hpp"
#include "server/jobs/job_files.hpp"
#include "server/writing/writing_job.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace quill = cloud::quill;
using writing_test::file_writer;
using writing_test::key;
using writing_test::settings;
using writing_test::target_settings;

constexpr std::uint64_t KiB = 1024, MiB = 1024 * 1024;
const char* const job_id = "5d2c9a7e-1b3f-4c8d-9e0a-6f7b8c9d0e1f";

// A writing job that the tests make ready without a console round.
class direct_job : public server::writing_job {
 public:
  direct_job(server::job_owner* owner, const quill::create_job_detail& d) : writing_job(owner, job_id, d) {}
  void make_ready(const quill::writing_job_create_detail& d) {
    set_writing_detail(d);
    initialized = true;
  }
  std::shared_ptr<server::direct_target_writer> open_cdp_writer() override {
    ++opened;
    return writing_job::open_cdp_writer();
  }
  boost::recursive_mutex& pass_lock() { return run_lock; }
  std::atomic<int> opened{0};
};

// The intake of a server whose only writing job is the given one.
class direct_intake : public server::test::intake {
 public:
  using intake::intake;
  std::shared_ptr<server::direct_writing_job> find_direct_job(const std::string& id) override {
    return id == job_id ? job : nullptr;
  }
  std::shared_ptr<direct_job> job;
};

class direct_writing_test : public ::testing::Test {
 protected:
  void SetUp() override {
    writing_test::register_file_writer(quill::detect_type::OPENSTACK_DISK, target);
    fs::create_directories(repo_dir);
    fs::create_directories(db_dir);
    fs::create_directories(header_dir);
    target.file = dir / "target.img";
    job = std::make_shared<direct_job>(&owner, jobs_test::detail_of(quill::job_type::writing_job));
    job->make_ready(writing_detail());
    intake = std::make_shared<direct_intake>(server::connection_op::get_local_op(db_dir.string()),
                                             server::connection_op::get_local_op(repo_dir.string()));
    intake->job = job;
    intake->set_jobs_folder(server::connection_op::get_local_op(header_dir.string()));
  }
  void TearDown() override { settings = nullptr; }

  quill::writing_job_create_detail writing_detail() {
    quill::writing_job_create_detail d;
    d.detect_type = quill::detect_type::OPENSTACK_DISK;
    d.disks = {key};
    d.conn.type = quill::folder_type::LOCAL_FOLDER;
    d.conn.detail.local.path = repo_dir.string();
    return d;
  }

  // A target of the size, filled with one byte.
  void make_target(std::uint64_t size, char fill = '\x5A') {
    velmor_test::write_file(target.file, std::string(size, fill));
    std::lock_guard g(target.m);
    target.size = size;
  }
  std::string target_bytes() { return velmor_test::read_file(target.file); }

  static constexpr const char* image_prefix = "{0f8fad5b-d9cb-469f-a165-70867728950e}_";
  std::string image_name(int n) {
    char tail[48];
    std::snprintf(tail, sizeof tail, "7c9e6679-7425-40de-944b-e07fc1f9%04d", n);
    return image_prefix + std::string(tail);
  }
  // Creates a continuous image of the job; its id (empty when refused).
  std::string create(int n) {
    quill::create_image_info i;
    i.name = image_name(n);
    i.base = key;
    i.size = static_cast<std::int64_t>(target.size);
    i.replica_id = job_id;
    i.__set_cdp(true);
    quill::connection c;
    c.type = quill::folder_type::LOCAL_FOLDER;
    c.detail.local.path = repo_dir.string();
    i.connections.insert(c);
    std::string id;
    intake->create(id, i);
    return id;
  }

  std::string header_file() { return (header_dir / "winpe_boot_disk_header.blk").string(); }

  velmor_test::temp_dir dir{"direct"};
  fs::path repo_dir = dir / "repo";
  fs::path db_dir = dir / "db";
  fs::path header_dir = dir / "jobs";
  jobs_test::program_folder folder;
  jobs_test::fake_owner owner;
  target_settings target;
  std::shared_ptr<direct_job> job;
  std::shared_ptr<direct_intake> intake;
};

std::size_t files_in(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) ++n;
  return n;
}

// Plain ranges, LZ4 ranges and a packed list land where they belong; the
// job counts the bytes written, the highest end and the bytes received;
// the repository gets no block file.
TEST_F(direct_writing_test, ranges_compressed_ranges_and_packed_lists_land_on_the_target) {
  make_target(4 * MiB);
  std::string expected = target_bytes();
  const std::string id = create(1);
  ASSERT_EQ(id.empty(), false);
  std::uint64_t sent = 0, written = 0;

  const std::string a = velmor_test::noise(64 * KiB, 1);
  EXPECT_EQ(intake->write(id, 2 * MiB, a), static_cast<std::int32_t>(a.size()));
  expected.replace(2 * MiB, a.size(), a);
  sent += a.size();
  written += a.size();

  const std::string b(96 * KiB, '\x11');
  const std::string packed_b = server::lz4_compress(b, b.size());
  ASSERT_FALSE(packed_b.empty());
  EXPECT_EQ(intake->write2(id, 3 * MiB + 512, packed_b, static_cast<std::int32_t>(b.size()), true),
            static_cast<std::int32_t>(b.size()));
  expected.replace(3 * MiB + 512, b.size(), b);
  sent += packed_b.size();
  written += b.size();

  std::vector<server::block_range> list;
  for (std::uint32_t i = 0; i < 3; ++i) {
    server::block_range r;
    r.start = 128 * KiB + i * 300 * KiB;
    r.data = velmor_test::noise(8 * KiB + i * 512, 10 + i);
    r.length = static_cast<std::uint32_t>(r.data.size());
    expected.replace(r.start, r.data.size(), r.data);
    written += r.data.size();
    list.push_back(r);
  }
  const std::string packed = server::write_packed_block_list(list);
  const std::string packed_lz4 = server::lz4_compress(packed, packed.size() + 1024);
  EXPECT_EQ(intake->write2(id, -1, packed_lz4, static_cast<std::int32_t>(packed.size()), true),
            static_cast<std::int32_t>(written - a.size() - b.size()));
  sent += packed_lz4.size();

  EXPECT_TRUE(target_bytes() == expected);
  auto progress = job->get_progress();
  ASSERT_TRUE(progress.count(key));
  EXPECT_EQ(progress[key]->data, written);
  EXPECT_EQ(progress[key]->transport, sent);
  EXPECT_EQ(progress[key]->progress, 3 * MiB + 512 + b.size()) << "the highest end written";
  EXPECT_EQ(files_in(repo_dir), 0u) << "a block file was stored";
  EXPECT_TRUE(intake->has_job_target(job_id));

  // The job takes the pass's snapshot up only afterwards: what the intake
  // wrote for it stays counted as written.
  job->start_snapshot("s1");
  progress = job->get_progress();
  ASSERT_TRUE(progress.count(key));
  EXPECT_EQ(progress[key]->data, written);
  EXPECT_EQ(progress[key]->direct_data, written);
}

// A target that reads back cheaply gets only the pieces of a range that it
// does not hold already; the job still counts the whole range as written.
TEST_F(direct_writing_test, a_local_target_gets_only_the_pieces_of_a_range_it_does_not_hold) {
  make_target(8 * MiB);
  {
    std::lock_guard g(target.m);
    target.reads_back_cheaply = true;
  }
  std::string expected = target_bytes();
  const std::string id = create(1);
  ASSERT_FALSE(id.empty());
  const std::uint64_t at = 1 * MiB;
  std::string range = velmor_test::noise(4 * MiB, 5);
  std::uint64_t counted = 0;
  struct step {
    const char* name;
    std::function<void(std::string&)> change;
    std::uint64_t least_written, most_written;  // bytes the target takes
  };
  const step steps[] = {
      {"all new: written whole", [](std::string&) {}, 4 * MiB, 4 * MiB},
      {"the same again: nothing written", [](std::string&) {}, 0, 0},
      {"64 KiB across two pieces and 10 bytes in the last chunk",
       [](std::string& r) {
         r.replace(300 * KiB, 64 * KiB, velmor_test::noise(64 * KiB, 6));
         r.replace(3 * MiB + 5, 10, std::string(10, '\x01'));
       },
       64 * KiB, 3 * 64 * KiB},
      {"a first chunk rewritten whole: the rest written as it is",
       [](std::string& r) { r.replace(0, MiB, velmor_test::noise(MiB, 7)); }, 4 * MiB, 4 * MiB},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.change(range);
    {
      std::lock_guard g(target.m);
      target.writes.clear();
    }
    EXPECT_EQ(intake->write(id, static_cast<std::int64_t>(at), range), static_cast<std::int32_t>(range.size()));
    expected.replace(at, range.size(), range);
    counted += range.size();
    EXPECT_TRUE(target_bytes() == expected);
    std::uint64_t written = 0;
    {
      std::lock_guard g(target.m);
      for (const auto& [offset, length] : target.writes) {
        EXPECT_GE(offset, at);
        EXPECT_LE(offset + length, at + range.size());
        written += length;
      }
    }
    EXPECT_GE(written, s.least_written);
    EXPECT_LE(written, s.most_written);
  }
  EXPECT_EQ(job->get_progress()[key]->data, counted);
}

// Each fault returns 0 and leaves the target (and its size) as it was.
TEST_F(direct_writing_test, faulty_writes_return_zero_and_change_nothing) {
  struct fault_case {
    const char* name;
    std::function<std::int32_t(direct_intake&, const std::string& id)> write;
  };
  const std::string data = velmor_test::noise(16 * KiB, 3);
  const std::string packed = server::lz4_compress(data, data.size() + 1024);
  const fault_case cases[] = {
      {"bytes that are no LZ4", [&](direct_intake& in, const std::string& id) {
         return in.write2(id, 0, std::string(64, '\xFF'), 4096, true);
       }},
      {"LZ4 that decodes to fewer bytes than announced", [&](direct_intake& in, const std::string& id) {
         return in.write2(id, 0, packed, static_cast<std::int32_t>(data.size() + 4096), true);
       }},
      {"a range across the target's end", [&](direct_intake& in, const std::string& id) {
         return in.write(id, static_cast<std::int64_t>(MiB - 4 * KiB), data);
       }},
      {"a range past the target's end", [&](direct_intake& in, const std::string& id) {
         return in.write(id, static_cast<std::int64_t>(2 * MiB), data);
       }},
      {"a packed list whose second range passes the end", [&](direct_intake& in, const std::string& id) {
         std::vector<server::block_range> list(2);
         list[0].start = 0;
         list[0].data = data;
         list[0].length = static_cast<std::uint32_t>(data.size());
         list[1].start = MiB - 1;
         list[1].data = "xy";
         list[1].length = 2;
         return in.write(id, -1, server::write_packed_block_list(list));
       }},
      {"a packed list that announces more than it holds", [&](direct_intake& in, const std::string& id) {
         std::string list = server::write_packed_block_list({server::block_range{0, 4096, std::string(4096, 'q')}});
         list.resize(list.size() - 100);
         return in.write(id, -1, list);
       }},
  };
  make_target(MiB);
  const std::string id = create(1);
  ASSERT_FALSE(id.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = target_bytes();
    EXPECT_EQ(c.write(*intake, id), 0);
    const std::string after = target_bytes();
    EXPECT_EQ(after.size(), before.size());
    // (The packed list's first range may have landed before the second
    // failed; the write as a whole still counts nothing.)
    if (std::string(c.name).find("second range") == std::string::npos) {
      EXPECT_TRUE(after == before);
    }
  }
  EXPECT_EQ(job->get_progress()[key]->transport, 0u) << "a refused write counted as received";
}

// A boot target keeps its first MiB in the header file: a write across the
// MiB is split there (0x0FF000 + 0x2000: 0x1000 to the header, 0x1000 to the
// disk), a write inside it rewrites only the file, and a header that
// cannot be written fails the write.
TEST_F(direct_writing_test, a_boot_targets_first_mib_goes_to_the_header_file_split_at_one_mib) {
  make_target(4 * MiB, '\xAB');
  {
    std::lock_guard g(target.m);
    target.boot = true;
  }
  const std::string kit = target_bytes();
  const std::string id = create(1);
  ASSERT_FALSE(id.empty());
  const std::string across = velmor_test::noise(0x2000, 7);
  EXPECT_EQ(intake->write(id, 0x0FF000, across), 0x2000);
  std::string disk = target_bytes();
  EXPECT_TRUE(disk.substr(0, MiB) == kit.substr(0, MiB)) << "the kit's first MiB was written";
  EXPECT_TRUE(disk.substr(MiB, 0x1000) == across.substr(0x1000));
  auto read_header = [&] {
    server::data_block header;
    std::ifstream in(header_file(), std::ios::binary);
    EXPECT_TRUE(in && header.read(in));
    return header;
  };
  auto header = read_header();
  EXPECT_EQ(header.offset, 0u);
  EXPECT_EQ(header.length, MiB);
  ASSERT_EQ(header.data.size(), MiB);
  EXPECT_TRUE(header.data.substr(0x0FF000) == across.substr(0, 0x1000));
  EXPECT_TRUE(header.data.substr(0, 0x0FF000) == std::string(0x0FF000, '\0'));

  const std::string inside = velmor_test::noise(4 * KiB, 8);
  EXPECT_EQ(intake->write(id, 8 * KiB, inside), static_cast<std::int32_t>(inside.size()));
  EXPECT_TRUE(target_bytes() == disk);
  header = read_header();
  EXPECT_TRUE(header.data.substr(8 * KiB, inside.size()) == inside);
  EXPECT_TRUE(header.data.substr(0x0FF000) == across.substr(0, 0x1000)) << "the earlier write was lost";

  // The header folder turns into a file: the header cannot be written, the
  // write counts nothing and the header in memory stays as the file has it.
  fs::remove_all(header_dir);
  velmor_test::write_file(header_dir, "not a folder");
  EXPECT_EQ(intake->write(id, 16 * KiB, velmor_test::noise(4 * KiB, 9)), 0);
  EXPECT_EQ(intake->write(id, 0x0FF000, across), 0);
  fs::remove(header_dir);
  fs::create_directories(header_dir);
  EXPECT_EQ(intake->write(id, 0, std::string(512, 'z')), 512);
  header = read_header();
  EXPECT_TRUE(header.data.substr(16 * KiB, 4 * KiB) == std::string(4 * KiB, '\0')) << "a failed write reached the header";
  EXPECT_TRUE(header.data.substr(8 * KiB, inside.size()) == inside);
}

// A header file left by an earlier run is taken up by the next image.
TEST_F(direct_writing_test, the_next_image_of_a_boot_target_starts_from_the_header_file) {
  make_target(4 * MiB);
  {
    std::lock_guard g(target.m);
    target.boot = true;
  }
  const std::string first = velmor_test::noise(4 * KiB, 21);
  {
    const std::string id = create(1);
    ASSERT_EQ(intake->write(id, 0, first), 4096);
    ASSERT_TRUE(intake->close(id, false));
  }
  intake->release_job_target(job_id);
  const std::string id = create(2);
  ASSERT_EQ(intake->write(id, 4 * KiB, first), 4096);
  server::data_block header;
  std::ifstream in(header_file(), std::ios::binary);
  ASSERT_TRUE(in && header.read(in));
  EXPECT_TRUE(header.data.substr(0, 4 * KiB) == first);
  EXPECT_TRUE(header.data.substr(4 * KiB, 4 * KiB) == first);
}

// One writer serves every image of a job: a second image uses the first's,
// a closed image leaves it idle for the next one, a released job gets a new
// one; a checkpoint reaches the active writer with the nil id.
TEST_F(direct_writing_test, images_of_one_job_share_one_writer_and_a_checkpoint_reaches_it) {
  make_target(4 * MiB);
  EXPECT_FALSE(intake->take_checkpoint(job_id, "c0")) << "no active writer yet";
  const std::string one = create(1), two = create(2);
  ASSERT_FALSE(one.empty());
  ASSERT_FALSE(two.empty());
  EXPECT_EQ(job->opened.load(), 1);
  EXPECT_EQ(target.made, 1);
  EXPECT_EQ(intake->write(one, 0, std::string(512, 'a')), 512);
  EXPECT_EQ(intake->write(two, 512, std::string(512, 'b')), 512);
  EXPECT_TRUE(intake->take_checkpoint(job_id, R"({"quiescent":true})"));
  {
    std::lock_guard g(target.m);
    ASSERT_EQ(target.finishes.size(), 1u);
    EXPECT_EQ(target.finishes[0], R"(00000000-0000-0000-0000-000000000000|1|{"quiescent":true})");
  }
  ASSERT_TRUE(intake->close(one, false));
  EXPECT_FALSE(intake->has_job_target(job_id)) << "the writer turns idle when an image closes";
  EXPECT_EQ(intake->write(two, 1024, std::string(512, 'c')), 512) << "the open image keeps writing";
  const std::string three = create(3);
  ASSERT_FALSE(three.empty());
  EXPECT_EQ(job->opened.load(), 1) << "the idle writer is taken back";
  EXPECT_TRUE(intake->has_job_target(job_id));
  intake->release_job_target(job_id);
  EXPECT_FALSE(intake->take_checkpoint(job_id, "c1"));
  ASSERT_TRUE(intake->close(two, false));
  ASSERT_TRUE(intake->close(three, false));
  ASSERT_FALSE(create(4).empty());
  EXPECT_EQ(job->opened.load(), 2) << "a released job gets a new writer";
  // Erasing the job's images lets its writer go.
  intake->erase_instances({image_prefix});
  EXPECT_FALSE(intake->has_job_target(job_id));
  const std::string got = target_bytes();
  EXPECT_EQ(got.substr(0, 1536), std::string(512, 'a') + std::string(512, 'b') + std::string(512, 'c'));
}

// Jobs that cannot take direct writes: not ready, a kind that is not
// written in place, a writer that cannot prepare its targets, a branch
// below this server.
TEST_F(direct_writing_test, only_a_ready_in_place_job_without_a_branch_below_takes_direct_writes) {
  make_target(MiB);
  struct job_case {
    const char* name;
    std::function<void(direct_job&, quill::writing_job_create_detail&)> change;
    bool direct;
  };
  const job_case cases[] = {
      {"ready", [](direct_job&, quill::writing_job_create_detail&) {}, true},
      {"object storage", [](direct_job&, quill::writing_job_create_detail& d) { d.detect_type = quill::detect_type::S3_STORAGE; },
       false},
      {"network block device", [](direct_job&, quill::writing_job_create_detail& d) { d.detect_type = quill::detect_type::NBD_DISK; },
       false},
      {"a branch below this server",
       [](direct_job&, quill::writing_job_create_detail& d) {
         quill::cascading here, below;
         here.level = 1;
         here.machine_id = "machine-1";
         below.level = 2;
         below.machine_id = "machine-9";
         here.branches["c-below"] = below;
         d.cascadings.branches[job_id] = here;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = writing_detail();
    c.change(*job, d);
    job->make_ready(d);
    EXPECT_EQ(job->can_write_directly(), c.direct);
    EXPECT_EQ(job->has_no_cascading_target(), c.direct);
  }
  job->make_ready(writing_detail());
  {
    std::lock_guard g(target.m);
    target.initial_answer = false;
  }
  EXPECT_FALSE(job->open_cdp_writer()) << "a writer that cannot prepare its targets";
  EXPECT_TRUE(job->get_progress().empty());
  EXPECT_TRUE(create(1).empty());
  auto fresh = std::make_shared<direct_job>(&owner, jobs_test::detail_of(quill::job_type::writing_job));
  fresh->set_writing_detail(writing_detail());
  EXPECT_FALSE(fresh->can_write_directly()) << "not initialized";
  EXPECT_FALSE(fresh->open_cdp_writer());
}

// The intake never waits for the job's run lock: while a pass of the job
// holds it, images are created and written.
TEST_F(direct_writing_test, intake_calls_complete_while_a_pass_of_the_job_runs) {
  make_target(4 * MiB);
  std::atomic<bool> held{false}, done{false};
  std::thread pass([&] {
    boost::unique_lock<boost::recursive_mutex> l(job->pass_lock());
    held = true;
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  while (!held) std::this_thread::yield();
  std::vector<std::thread> writers;
  std::atomic<int> ok{0};
  const std::string id = create(1);
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i)
        if (intake->write(id, static_cast<std::int64_t>((t * 25 + i) * 8 * KiB), velmor_test::noise(8 * KiB, t * 100 + i)) ==
            8 * 1024)
          ++ok;
    });
  for (auto& w : writers) w.join();
  done = true;
  pass.join();
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(ok.load(), 100);
  EXPECT_EQ(job->get_progress()[key]->data, 100 * 8 * KiB);
  EXPECT_EQ(job->get_progress()[key]->progress, 100 * 8 * KiB);
}

// Writes of one image from several workers reach its target disk at the
// same time, outside the header; the image's close waits for a write still
// under way, and the target holds it once the close has returned.
TEST_F(direct_writing_test, writes_of_one_image_overlap_and_its_close_waits_for_them) {
  make_target(4 * MiB);
  const std::string id = create(1);
  ASSERT_FALSE(id.empty());
  std::mutex m;
  std::condition_variable cv;
  int inside = 0, most = 0;
  {
    std::lock_guard g(target.m);
    target.before_write = [&] {
      std::unique_lock l(m);
      most = std::max(most, ++inside);
      cv.notify_all();
      // Each write waits until another is inside too (or a while).
      cv.wait_for(l, std::chrono::seconds(3), [&] { return most >= 2; });
      --inside;
    };
  }
  const std::string a = velmor_test::noise(256 * KiB, 1), b = velmor_test::noise(256 * KiB, 2);
  std::thread one([&] { EXPECT_EQ(intake->write(id, 1 * MiB, a), static_cast<std::int32_t>(a.size())); });
  std::thread two([&] { EXPECT_EQ(intake->write(id, 2 * MiB, b), static_cast<std::int32_t>(b.size())); });
  one.join();
  two.join();
  EXPECT_EQ(most, 2) << "the writes to one disk went one at a time";

  // A write held inside the target, and the close asked meanwhile.
  const std::string c = velmor_test::noise(128 * KiB, 3);
  bool entered = false, go = false;
  {
    std::lock_guard g(target.m);
    target.before_write = [&] {
      std::unique_lock l(m);
      entered = true;
      cv.notify_all();
      cv.wait(l, [&] { return go; });
    };
  }
  std::thread writer([&] { EXPECT_EQ(intake->write(id, 3 * MiB, c), static_cast<std::int32_t>(c.size())); });
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return entered; }));
  }
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_TRUE(intake->close(id, false));
    closed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(closed) << "the close returned while a write was under way";
  {
    std::lock_guard l(m);
    go = true;
  }
  cv.notify_all();
  writer.join();
  closer.join();
  {
    std::lock_guard g(target.m);
    target.before_write = nullptr;
  }
  const std::string bytes = target_bytes();
  EXPECT_TRUE(bytes.substr(1 * MiB, a.size()) == a);
  EXPECT_TRUE(bytes.substr(2 * MiB, b.size()) == b);
  EXPECT_TRUE(bytes.substr(3 * MiB, c.size()) == c);
  EXPECT_EQ(job->get_progress()[key]->data, a.size() + b.size() + c.size());
}

}  // namespace

namespace {

// While the intake writes the job's images straight to its targets, a run
// of the job only saves the progress of the disk being written (and
// reports the job): it fetches no detail and writes nothing itself.
TEST_F(direct_writing_test, a_run_while_the_intake_writes_directly_only_saves_the_progress) {
  make_target(4 * MiB);
  const std::string id = create(1);
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(intake->write(id, 1 * MiB, std::string(4096, 'x')), 4096);
  ASSERT_TRUE(intake->has_job_target(job_id));
  job->set_image_intake(intake.get());
  const fs::path progress_file = job->get_progress_file();
  std::error_code ec;
  fs::remove(progress_file, ec);
  const auto state = job->get_state();
  job->execute();
  EXPECT_EQ(job->get_state(), state);
  EXPECT_TRUE(fs::exists(progress_file)) << "the written disk's progress is saved";
  auto text = server::job_files::extract_entry(progress_file, ".txt", dir / "x.tmp");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(key), std::string::npos) << *text;
  for (const auto& m : job->get_messages()) EXPECT_EQ(m.desc.find("Initializing"), std::string::npos) << m.desc;
}

}  // namespace
