// The image intake in process: the write path, its files on disk, names,
// back-pressure, closing, restarts and concurrent writers.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <random>
#include <thread>

#include "intake_fixture.hpp"
#include "platform/clock.hpp"
#include "platform/durable_file.hpp"
#include "platform/utf.hpp"
#include "tessel/common/log_capture.hpp"
#include "tessel/common/strings.hpp"

namespace server::test {
namespace {

namespace fs = std::filesystem;

struct intake_test : ::testing::Test, folders {
  std::shared_ptr<intake> h = make();
  std::string name = image_name();
  std::string id;
  void SetUp() override {
    h->create(id, info(name));
    ASSERT_FALSE(id.empty());
  }
};

TEST_F(intake_test, blocks_journals_tags_and_close_on_disk) {
  EXPECT_TRUE(fs::exists(repo / name));
  EXPECT_TRUE(fs::exists(db / job / name));
  EXPECT_TRUE(fs::exists(db / job / (name + ".journal")));
  EXPECT_NE(velmor_test::read_file(db / "images.run").find(name), std::string::npos);

  std::string zeros(65536, '\0');
  for (int i = 0; i < 7; ++i) EXPECT_EQ(h->write(i % 2 ? id : name, i * 65536, zeros), 65536);
  // Block files 0..6; the db copy counts all of them, the repository journal
  // was written as the count passed six.
  for (int i = 0; i < 7; ++i) {
    char n[32];
    std::snprintf(n, sizeof n, "-%08d", i);
    auto block = load_record<image_block>(repo / (name + n));
    EXPECT_EQ(block.start, static_cast<std::uint64_t>(i) * 65536);
    EXPECT_EQ(block.compressed, 1);
    EXPECT_EQ(block.expand(), zeros);
  }
  EXPECT_EQ(counted_in_db(db.path(), name), 7u);
  settle_journal(h->get_instances(id));
  const std::uint64_t in_repository = load_record<image_journal>(repo / (name + ".journal")).block_count;
  EXPECT_GE(in_repository, 6u);
  EXPECT_LE(in_repository, 7u);

  EXPECT_TRUE(h->tag(id));
  EXPECT_TRUE(h->tag(id));
  EXPECT_EQ(load_record<image_journal>(repo / (name + ".journal")).tags, (std::vector<std::uint64_t>{7}));

  EXPECT_TRUE(h->close3(id, false, true, "{\"why\":\"x.cdp\"}"));
  auto header = load_record<image_file>(repo / name);
  EXPECT_EQ(header.closed, 1);
  EXPECT_EQ(header.is_checkpoint, 1);
  EXPECT_FALSE(header.is_direct_mode());
  EXPECT_EQ(load_record<image_journal>(repo / (name + ".journal")).block_count, 7u);
  EXPECT_FALSE(fs::exists(db / job / name));
  EXPECT_FALSE(fs::exists(db / job / (name + ".journal")));
  EXPECT_EQ(velmor_test::read_file(db / "images.run").find(name), std::string::npos);
  EXPECT_EQ(h->write(id, 0, zeros), 0);
  // A repeated close finds the image closed and leaves it as it is; an open
  // answers so that a writer can close it again, and takes no block.
  EXPECT_TRUE(h->close(id, true));
  EXPECT_EQ(load_record<image_file>(repo / name).is_canceled, 0);
  std::string opened;
  h->open(opened, info(name).connections, job, name);
  EXPECT_EQ(opened, id);
  EXPECT_EQ(h->write2(opened, 0, zeros, 65536, false), 0);
  EXPECT_TRUE(h->close3(opened, false, true, "{\"why\":\"x.cdp\"}"));
  EXPECT_EQ(load_record<image_file>(repo / name).get_comment(), L"{\"why\":\"x.cdp\"}");
}

TEST_F(intake_test, empty_and_inconsistent_writes_store_nothing) {
  EXPECT_EQ(h->write(id, 0, ""), 0);
  std::string data(1000, 'd');
  std::string lz = lz4_compress(std::string(4000, 'a'), 4000);
  struct row {
    const char* what;
    std::string buffer;
    int32_t length;
    bool compressed;
  } rows[] = {
      {"negative length", data, -5, false},
      {"zero length", data, 0, false},
      {"length beyond the data", data, 1001, false},
      {"compressed that decodes short", lz, 4001, true},
      {"compressed that decodes long", lz, 3999, true},
      {"packed list with a bad count", std::string("\xFF\xFF\x00\x00", 4) + data, 1004, false},
      {"empty buffer", "", 10, false},
  };
  for (const row& r : rows) {
    std::int64_t start = std::string(r.what).find("packed") != std::string::npos ? -1 : 0;
    EXPECT_EQ(h->write2(id, start, r.buffer, r.length, r.compressed), 0) << r.what;
  }
  EXPECT_FALSE(fs::exists(repo / (name + "-00000000")));
  // A compressed block is written aside while it is checked: a refused one
  // leaves nothing behind and takes no number.
  for (auto& e : fs::directory_iterator(repo.path()))
    EXPECT_EQ(e.path().filename().string().find("staged"), std::string::npos) << e.path();
  EXPECT_EQ(h->write2(id, 0, lz, 4000, true), 4000);
  EXPECT_TRUE(fs::exists(repo / (name + "-00000000")));
  EXPECT_EQ(counted_in_db(db.path(), name), 1u);
}

TEST_F(intake_test, names_outside_the_scheme_are_refused_by_every_method) {
  velmor_test::temp_dir outside{"outside"};
  velmor_test::write_file(outside / "victim", "keep");
  std::string escape = fs::relative(outside / "victim", repo.path()).string();
  for (std::string bad : {escape, (outside / "victim").string(), std::string("../victim"), std::string("a/b"),
                          std::string("a\\b"), std::string("C:victim"), name + "/../../x", name + "-1/x",
                          std::string(".hidden"), name + "-00000001.tmp", std::string("plain")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(h->write_file(bad, "x"));
    std::string r = "unchanged";
    h->read_file(r, bad);
    EXPECT_EQ(r, "");
    EXPECT_FALSE(h->delete_file(bad));
    EXPECT_FALSE(h->delete_files({bad}));
    EXPECT_FALSE(h->is_file_ready(bad));
    std::string created;
    auto i = info(bad);
    h->create(created, i);
    EXPECT_EQ(created, "");
    i = info(image_name(9));
    if (!is_safe_file_name(bad)) {  // a base is any one plain folder name
      i.base = bad;
      h->create(created, i);
      EXPECT_EQ(created, "");
    }
    h->open(created, i.connections, job, bad);
    EXPECT_EQ(created, "");
  }
  EXPECT_EQ(velmor_test::read_file(outside / "victim"), "keep");
  EXPECT_TRUE(h->is_file_ready(name));
  EXPECT_TRUE(h->write_file("{a}{b}.chk", "sums"));
  // A file of no image in a set is deleted, and the set ends there: the
  // names after it (in set order: the block, then the two) stay.
  EXPECT_TRUE(h->write_file("{a}{b}.chk.result", "result"));
  EXPECT_TRUE(h->write_file(name + "-00000003", "block"));
  EXPECT_FALSE(h->delete_files({"{a}{b}.chk", "{a}{b}.chk.result", name + "-00000003"}));
  EXPECT_FALSE(fs::exists(repo / (name + "-00000003")));
  EXPECT_FALSE(fs::exists(repo / "{a}{b}.chk"));
  EXPECT_TRUE(fs::exists(repo / "{a}{b}.chk.result"));
}

// The files of the checksum exchange, named by the one rule both ends use:
// a protection job's request, a writing job's answer, and the part of the
// answer a server of a cascade level gives under its machine id. Each is
// written, read and deleted through the intake; a name that only looks
// like one is refused.
TEST_F(intake_test, checksum_exchange_files_are_written_and_deleted_through_the_intake) {
  const std::string key = "{5d6f1a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b}";
  const std::string request = checksum_request_name(key, "w1");
  const std::string result = checksum_result_name(request);
  for (const std::string& file :
       {request, result, checksum_partial_name(result, "4c4c4544-0042-3510-8052-b4c04f4e3532"),
        checksum_partial_name(checksum_result_name(checksum_request_name(key, "{9a8b7c6d-1111-2222-3333-444455556666}")),
                              "machine-2")}) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(is_repository_file_name(file));
    EXPECT_TRUE(h->write_file(file, "sums"));
    std::string back;
    h->read_file(back, file);
    EXPECT_EQ(back, "sums");
    EXPECT_TRUE(h->is_file_ready(file));
    EXPECT_TRUE(h->delete_file(file));
    EXPECT_FALSE(fs::exists(repo.path() / file));
    // A set that holds a file of no block is answered false, and the file
    // is removed.
    EXPECT_TRUE(h->write_file(file, "sums"));
    EXPECT_FALSE(h->delete_files({file}));
    EXPECT_FALSE(h->is_file_ready(file));
  }
  for (const std::string& bad : {result + ".", result + ".a.b", request + ".other"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(h->write_file(bad, "sums"));
    EXPECT_FALSE(h->delete_file(bad));
  }
}

TEST_F(intake_test, buffer_limits_and_free_space) {
  ASSERT_TRUE(h->buffering_enabled());
  std::string other = image_name(2), oid;
  h->create(oid, info(other, 25));
  ASSERT_FALSE(oid.empty());
  std::string data(512, 'x');
  for (int i = 0; i < 12; ++i) ASSERT_EQ(h->write2(oid, 0, data, 512, false), 512);
  EXPECT_TRUE(h->is_buffer_free(oid));  // 12 unconsumed, limit 12
  ASSERT_EQ(h->write2(oid, 0, data, 512, false), 512);
  EXPECT_FALSE(h->is_buffer_free(oid));
  for (int i = 13; i < 25; ++i) ASSERT_EQ(h->write2(oid, 0, data, 512, false), 512);
  EXPECT_EQ(h->write(oid, 0, data), 512);  // 25 unconsumed: room for one more
  EXPECT_THROW(h->write2(oid, 0, data, 512, false), cloud::quill::out_of_space);
  EXPECT_THROW(h->write(oid, 0, data), cloud::quill::out_of_space);
  EXPECT_THROW(h->write_file(other + "-00000026", "x"), cloud::quill::out_of_space);
  // A reader removes what it applied: room again.
  EXPECT_TRUE(h->delete_files({other + "-00000000", other + "-00000002", other + "-00000001"}));
  EXPECT_TRUE(h->delete_file(other + "-00000001"));
  EXPECT_EQ(h->write2(oid, 0, data, 512, false), 512);
  EXPECT_FALSE(fs::exists(repo / (other + "-00000002")));

  // No limit below 20; free space still counts.
  std::string small = image_name(3), sid;
  h->create(sid, info(small, 19));
  ASSERT_FALSE(sid.empty());
  for (int i = 0; i < 21; ++i) ASSERT_EQ(h->write2(sid, 0, data, 512, false), 512) << i;
  EXPECT_TRUE(h->is_buffer_free(sid));
  auto repository = std::dynamic_pointer_cast<local_connection_op>(h->repository());
  repository->set_min_free_space(~0ull);
  EXPECT_THROW(h->write2(id, 0, data, 512, false), cloud::quill::out_of_space);
  EXPECT_THROW(h->write(id, 0, data), cloud::quill::out_of_space);
  EXPECT_FALSE(h->is_buffer_free(id));
}

// What a reader's removals leave of an image's `consumed`: an older block
// deleted after a newer one lowers nothing, and a set stops at a name that
// is no block file; the blocks removed before it still count.
TEST_F(intake_test, removed_blocks_raise_consumed_and_a_set_stops_at_a_journal) {
  const std::string data(512, 'x');
  struct row {
    const char* what;
    std::function<bool(const std::string&)> remove;
  };
  const std::vector<row> rows = {
      {"delete_file", [&](const std::string& f) { return h->delete_file(f); }},
      {"delete_files", [&](const std::string& f) { return h->delete_files({f}); }},
  };
  int n = 10;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string image = image_name(++n);
    std::string iid;
    h->create(iid, info(image, 25));  // at most 12 unconsumed blocks
    ASSERT_FALSE(iid.empty());
    for (int i = 0; i < 21; ++i) ASSERT_EQ(h->write2(iid, 0, data, 512, false), 512);
    EXPECT_FALSE(h->is_buffer_free(iid));
    ASSERT_TRUE(r.remove(image + "-00000009"));
    EXPECT_EQ(h->get_instances(image)->consumed, 9u);
    EXPECT_TRUE(h->is_buffer_free(iid));  // 21 - 9 = 12
    ASSERT_TRUE(r.remove(image + "-00000007"));
    EXPECT_EQ(h->get_instances(image)->consumed, 9u);
    EXPECT_TRUE(h->is_buffer_free(iid));
  }

  // In set order: blocks 3 and 5 of this image, its journal, then a block
  // of a later image.
  for (int i = 0; i < 6; ++i) ASSERT_EQ(h->write2(id, 0, data, 512, false), 512);
  const std::string later = image_name(2);
  ASSERT_TRUE(h->write_file(later + "-00000000", "block"));
  settle_journal(h->get_instances(name));
  EXPECT_FALSE(h->delete_files({name + "-00000005", name + "-00000003", name + ".journal", later + "-00000000"}));
  EXPECT_EQ(h->get_instances(name)->consumed, 5u);
  for (const char* gone : {"-00000003", "-00000005"}) EXPECT_FALSE(fs::exists(repo / (name + gone))) << gone;
  EXPECT_TRUE(fs::exists(repo / (later + "-00000000")));
}

TEST_F(intake_test, a_failed_close_is_tried_again_in_full) {
  ASSERT_EQ(h->write(id, 0, std::string(100, 'a')), 100);
  // Something in the way of the header's backup, so its replacement fails.
  fs::create_directories(repo / (name + ".bk") / "busy");
  EXPECT_FALSE(h->close3(id, false, false, "{\"c\":1}"));
  EXPECT_EQ(load_record<image_file>(repo / name).closed, 0);
  EXPECT_TRUE(fs::exists(db / job / name));
  fs::remove_all(repo / (name + ".bk"));
  EXPECT_TRUE(h->close3(id, false, false, "{\"c\":1}"));
  auto header = load_record<image_file>(repo / name);
  EXPECT_EQ(header.closed, 1);
  EXPECT_EQ(header.get_comment(), L"{\"c\":1}");
}

TEST_F(intake_test, creating_an_open_image_again_keeps_it) {
  ASSERT_EQ(h->write(id, 0, std::string(100, 'a')), 100);
  fs::remove(db / job / name);
  auto changed = info(name);
  changed.size = 7;
  std::string again;
  h->create(again, changed);
  EXPECT_EQ(again, id);
  EXPECT_TRUE(fs::exists(db / job / name));  // the local copies are written again
  EXPECT_EQ(load_record<image_file>(repo / name).size, 1u << 20);  // from the open image, not the request
  EXPECT_EQ(counted_in_db(db.path(), name), 1u);
}

TEST_F(intake_test, a_restarted_intake_reopens_and_continues) {
  ASSERT_EQ(h->write(id, 0, std::string(100, 'a')), 100);
  ASSERT_EQ(h->write(id, 100, std::string(100, 'b')), 100);
  h.reset();
  auto again = make();
  std::string reopened;
  again->create(reopened, info(name));
  EXPECT_EQ(reopened, id);
  EXPECT_EQ(again->write(id, 200, std::string(100, 'c')), 100);
  EXPECT_TRUE(fs::exists(repo / (name + "-00000002")));
  std::string opened;
  again->open(opened, info(name).connections, job, name);
  EXPECT_EQ(opened, id);
  again->open(opened, info(name).connections, job, image_name(5));
  EXPECT_EQ(opened, "");
}

// An open image taken out of the repository behind the intake's back (its
// header and blocks removed while its writer was away): it opens no more,
// and a create makes it anew from block 0, never a closed image that lacks
// the blocks that went; the intake (still running, or restarted over its
// db copies) says it is gone. A direct or untouched image is not gone.
TEST_F(intake_test, an_image_taken_out_of_the_repository_is_gone_and_made_anew) {
  struct row {
    const char* name;
    bool restart;
    bool create;
  };
  const row rows[] = {{"opened", false, false},
                      {"opened after a restart", true, false},
                      {"created", false, true},
                      {"created after a restart", true, true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    h = make();
    h->create(id, info(name));
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(h->write(id, 0, std::string(100, 'a')), 100);
    ASSERT_EQ(h->write(id, 100, std::string(100, 'b')), 100);
    EXPECT_FALSE(h->image_gone(job, name));
    for (const auto& e : fs::directory_iterator(repo.path()))
      if (e.path().filename().string().rfind(name, 0) == 0) fs::remove(e.path());
    if (r.restart) h = make();
    EXPECT_TRUE(h->image_gone(job, name));
    std::string again;
    if (r.create) {
      h->create(again, info(name));
      ASSERT_FALSE(again.empty());
      EXPECT_FALSE(h->image_gone(job, name));
      EXPECT_EQ(h->write(again, 0, std::string(100, 'c')), 100);
      EXPECT_TRUE(fs::exists(repo / (name + "-00000000")));
      EXPECT_EQ(load_record<image_block>(repo / (name + "-00000000")).expand(), std::string(100, 'c'));
      EXPECT_TRUE(h->close(again, false));
      EXPECT_EQ(load_record<image_journal>(repo / (name + ".journal")).block_count, 1u);
    } else {
      h->open(again, info(name).connections, job, name);
      EXPECT_EQ(again, "");
      EXPECT_TRUE(h->image_gone(job, name));
      EXPECT_FALSE(fs::exists(db / job / name)) << "the local copies of a gone image stay";
    }
    for (const auto& e : fs::directory_iterator(repo.path())) fs::remove_all(e.path());
  }
  // An image this intake never had is gone; a closed one that is still in
  // the repository is not.
  EXPECT_TRUE(h->image_gone(job, image_name(5)));
  std::string other;
  h->create(other, info(image_name(6)));
  ASSERT_FALSE(other.empty());
  EXPECT_TRUE(h->close(other, false));
  EXPECT_FALSE(h->image_gone(job, image_name(6)));
}

TEST_F(intake_test, pushed_images_register_and_follow_their_journal) {
  std::string pushed = image_name(3);
  image_file header;
  header.name = platform::utf8_to_wide(pushed);
  header.base = L"../../elsewhere";
  std::stringstream hs;
  header.save(hs);
  ASSERT_TRUE(h->write_file(pushed, hs.str()));
  EXPECT_TRUE(fs::exists(db / job / pushed));  // below the name's prefix, not the header's base
  EXPECT_FALSE(fs::exists(db.path().parent_path() / "elsewhere"));
  ASSERT_TRUE(h->write_file(pushed + "-00000000", "block"));
  image_journal j;
  j.block_count = 1;
  std::stringstream js;
  j.save(js);
  ASSERT_TRUE(h->write_file(pushed + ".journal", js.str()));
  EXPECT_EQ(h->get_instances(pushed)->journal->block_count, 1u);
  ASSERT_TRUE(h->write_file(pushed + ".journal", "garbage"));
  EXPECT_EQ(h->get_instances(pushed)->journal->block_count, 1u);
  std::string back;
  h->read_file(back, pushed + "-00000000");
  EXPECT_EQ(back, "block");
  EXPECT_TRUE(h->delete_file(pushed));
  EXPECT_FALSE(fs::exists(repo / pushed));
  EXPECT_FALSE(fs::exists(repo / (pushed + "-00000000")));
  EXPECT_EQ(h->get_instances(pushed), nullptr);
  EXPECT_TRUE(fs::exists(repo / name));
}

TEST_F(intake_test, concurrent_writers_get_distinct_blocks) {
  constexpr int threads = 4, per_thread = 12;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      std::string data(4096, static_cast<char>('a' + t));
      for (int i = 0; i < per_thread; ++i)
        EXPECT_EQ(h->write2(id, (t * per_thread + i) * 4096, data, 4096, false), 4096);
    });
  std::thread tagger([&] {
    for (int i = 0; i < 5; ++i) h->tag(id);
  });
  for (auto& t : pool) t.join();
  tagger.join();
  ASSERT_EQ(counted_in_db(db.path(), name), static_cast<std::uint64_t>(threads * per_thread));
  std::set<std::uint64_t> starts;
  for (int i = 0; i < threads * per_thread; ++i) {
    char n[32];
    std::snprintf(n, sizeof n, "-%08d", i);
    starts.insert(load_record<image_block>(repo / (name + n)).start);
  }
  EXPECT_EQ(starts.size(), static_cast<std::size_t>(threads * per_thread));
  h->terminate();
  EXPECT_EQ(h->write(id, 0, "x"), 0);
  EXPECT_TRUE(h->is_buffer_free(id));
}

}  // namespace
}  // namespace server::test

namespace server::test {
namespace {

// An intake killed while it takes blocks keeps every block it acknowledged:
// a new intake over the same folders reopens the image with a count that
// covers them, every counted block file loads, and numbering continues.
TEST(intake_crash, a_killed_intake_keeps_every_acknowledged_block) {
  for (int round = 0; round < 3; ++round) {
    folders f;
    std::string name = image_name(round + 10), id;
    f.make()->create(id, f.info(name));
    ASSERT_FALSE(id.empty());
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(acks[0]);
      auto h = f.make();
      std::string reopened;  // a writer opens again after a restart
      h->open(reopened, f.info(name).connections, job, name);
      if (reopened != id) ::_exit(2);
      for (std::uint32_t i = 0;; ++i) {
        std::string data(4096, static_cast<char>('a' + i % 26));
        if (h->write2(id, static_cast<std::int64_t>(i) * 4096, data, 4096, false) != 4096) ::_exit(3);
        if (::write(acks[1], &i, sizeof i) != sizeof i) ::_exit(4);
      }
    }
    ::close(acks[1]);
    std::uint32_t last = 0, got = 0;
    while (got < static_cast<std::uint32_t>(8 + 11 * round) && ::read(acks[0], &last, sizeof last) == sizeof last) ++got;
    ::kill(child, SIGKILL);
    while (::read(acks[0], &last, sizeof last) == sizeof last) ++got;
    ::close(acks[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;

    auto again = f.make();
    auto instance = again->get_instances(name);
    ASSERT_TRUE(instance) << "round " << round;
    std::uint64_t count = instance->journal->block_count;
    EXPECT_GE(count, got);
    for (std::uint64_t k = 0; k < count; ++k) {
      char n[32];
      std::snprintf(n, sizeof n, "-%08llu", static_cast<unsigned long long>(k));
      auto block = load_record<image_block>(f.repo / (name + n));
      EXPECT_EQ(block.start, k * 4096);
      EXPECT_EQ(block.expand(), std::string(4096, static_cast<char>('a' + k % 26)));
    }
    std::string reopened;
    again->open(reopened, f.info(name).connections, job, name);
    ASSERT_EQ(reopened, id);
    ASSERT_EQ(again->write2(id, 0, std::string(10, 'z'), 10, false), 10);
    char n[32];
    std::snprintf(n, sizeof n, "-%08llu", static_cast<unsigned long long>(count));
    EXPECT_EQ(load_record<image_block>(f.repo / (name + n)).length, 10u);
  }
}

}  // namespace
}  // namespace server::test

namespace server::test {
namespace {

struct lock_breaker : intake {
  using intake::intake;
  using intake::break_stale_lock;
};

// Only a lock left from before this intake started is broken after a
// time-out; a younger one has a live holder.
TEST(intake_locks, only_abandoned_locks_are_broken) {
  folders f;
  auto old_lock = std::make_shared<tessel::windows::file_lock_ex>(
      platform::utf8_to_wide((f.repo / "old.journal").string()), "reader");
  ASSERT_TRUE(old_lock->try_lock());
  fs::last_write_time(f.repo / "old.journal.lock", fs::file_time_type::clock::now() - std::chrono::hours(1));
  auto h = std::make_shared<lock_breaker>(f.db_op(), f.repo_op());
  auto young = std::make_shared<tessel::windows::file_lock_ex>(
      platform::utf8_to_wide((f.repo / "young.journal").string()), "reader");
  ASSERT_TRUE(young->try_lock());
  h->break_stale_lock(std::make_shared<tessel::windows::file_lock_ex>(
      platform::utf8_to_wide((f.repo / "old.journal").string()), "c"));
  h->break_stale_lock(std::make_shared<tessel::windows::file_lock_ex>(
      platform::utf8_to_wide((f.repo / "young.journal").string()), "c"));
  EXPECT_FALSE(fs::exists(f.repo / "old.journal.lock"));
  EXPECT_TRUE(fs::exists(f.repo / "young.journal.lock"));
}

}  // namespace
}  // namespace server::test

namespace server::test {
namespace {

// Lookups renew an image's use; the list is rewritten only after 90 idle
// seconds (or when the clock went back); images idle over an hour are swept
// at the next close; prefixes remove the images of a job.
TEST(intake_instances, idle_times_and_sweeps_run_on_the_clock) {
  platform::fake_clock clock;
  platform::scoped_clock use(clock);
  folders f;
  auto h = f.make();
  std::string a = image_name(20), b = image_name(21), id_a, id_b;
  h->create(id_a, f.info(a));
  h->create(id_b, f.info(b));
  ASSERT_FALSE(id_a.empty() || id_b.empty());
  auto list = [&] { return velmor_test::read_file(f.db / "images.run"); };
  std::string before = list();
  clock.advance(std::chrono::seconds(90));
  ASSERT_TRUE(h->get_instances(id_a));
  EXPECT_EQ(list(), before);  // 90 seconds: no rewrite
  clock.advance(std::chrono::seconds(91));
  ASSERT_TRUE(h->get_instances(id_a));
  EXPECT_NE(list(), before);  // 91 seconds: rewritten
  before = list();
  clock.set_utc(clock.utc_now() - std::chrono::seconds(5));
  ASSERT_TRUE(h->get_instances(id_a));
  EXPECT_NE(list(), before);  // the clock went back

  // b was last used 176 s ago (181, less the 5 the clock went back); a
  // sweep needs more than 3600 s.
  clock.advance(std::chrono::seconds(3600 - 176 + 5));
  ASSERT_TRUE(h->get_instances(id_a));
  EXPECT_FALSE(h->close(image_name(99), false));  // an unknown image sweeps
  EXPECT_FALSE(h->get_instances(id_b));
  EXPECT_TRUE(h->get_instances(id_a));

  h->erase_instances({});
  EXPECT_TRUE(h->get_instances(id_a));
  h->erase_instances({job});
  EXPECT_FALSE(h->get_instances(id_a));
  EXPECT_EQ(list().find(a), std::string::npos);
}

}  // namespace
}  // namespace server::test

namespace server::test {
namespace {

// Journal pushes and tags of one image meet on the same locks in the same
// order: they finish, and the journal in memory stays whole.
TEST(intake_locks, journal_pushes_and_tags_do_not_block_each_other) {
  folders f;
  auto h = f.make();
  std::string name = image_name(30), id;
  h->create(id, f.info(name));
  ASSERT_FALSE(id.empty());
  image_journal j;
  j.block_count = 3;
  std::stringstream js;
  j.save(js);
  std::thread pusher([&] {
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(h->write_file(name + ".journal", js.str()));
  });
  std::thread tagger([&] {
    for (int i = 0; i < 40; ++i) h->tag(id);
  });
  std::thread writer([&] {
    for (int i = 0; i < 20; ++i) h->write2(id, 0, std::string(64, 'w'), 64, false);
  });
  pusher.join();
  tagger.join();
  writer.join();
  EXPECT_GE(h->get_instances(id)->journal->block_count, 3u);
}

TEST(intake_folders, a_folder_outside_the_repository_is_answered_as_a_missing_one) {
  folders f;
  auto h = f.make();
  velmor_test::temp_dir elsewhere("elsewhere");
  fs::create_directories(f.repo / "sub");
  fs::create_symlink(elsewhere.path(), f.repo / "link");
  struct folder_case {
    const char* what;
    std::string path;
    bool accepted;
  };
  const folder_case cases[] = {
      {"the repository", f.repo.path().string(), true},
      {"a folder of it", (f.repo / "sub").string(), true},
      {"an existing folder elsewhere", elsewhere.path().string(), false},
      {"the root folder", "/", false},
      {"a way out through ..", (f.repo / "sub" / ".." / ".." / elsewhere.path().filename()).string(), false},
      {"a link out of it", (f.repo / "link").string(), false},
      {"a missing folder", (f.repo / "missing").string(), false},
  };
  int n = 10;
  for (const auto& c : cases) {
    auto i = f.info(image_name(++n));
    i.connections.clear();
    cloud::quill::connection conn;
    conn.type = cloud::quill::folder_type::LOCAL_FOLDER;
    conn.detail.local.path = c.path;
    i.connections.insert(conn);
    std::string id;
    h->create(id, i);
    EXPECT_EQ(!id.empty(), c.accepted) << c.what;
    std::string opened;
    h->open(opened, i.connections, job, image_name(++n));
    if (!c.accepted) {
      EXPECT_TRUE(opened.empty()) << c.what;
    }
  }
  // Nothing was made outside.
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

}  // namespace
}  // namespace server::test

namespace server::test {
namespace {

// The steps of every durable replacement a close makes, counted by the
// process that closes; it kills itself at the chosen one.
std::atomic<int> kill_at{-1};
std::atomic<int> steps_seen{0};
void kill_at_step(platform::replace_step, const fs::path&) {
  if (steps_seen.fetch_add(1) == kill_at.load()) ::kill(::getpid(), SIGKILL);
}

// A server killed at any instant of a close: after the restart the writer's
// repeated close answers true, the image is closed once (its comment not
// twice), its journal counts every block, and neither "images.run" nor the
// db folder keeps anything of it.
TEST(intake_crash, a_close_killed_at_any_instant_is_finished_by_the_repeated_close) {
  std::mt19937 rng(20261218);
  const std::string comment = "{\"pass\":7}";
  int completed = 0;
  for (int round = 0; round < 26; ++round) {
    SCOPED_TRACE(round);
    folders f;
    std::string name = image_name(30 + round), id;
    {
      auto h = f.make();
      h->create(id, f.info(name));
      ASSERT_FALSE(id.empty());
      for (int i = 0; i < 7; ++i) ASSERT_EQ(h->write2(id, i * 512, std::string(512, 'a' + i), 512, false), 512);
    }
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      auto h = f.make();
      // 20 rounds stop at each step of the close in turn, the rest at a
      // random instant.
      if (round < 20) {
        kill_at = round;
        platform::set_replace_observer(kill_at_step);
      }
      char c = 1;
      if (::write(ready[1], &c, 1) != 1) ::_exit(4);
      ::_exit(h->close3(id, false, true, comment) ? 0 : 3);
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    if (round >= 20) {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
      ::kill(child, SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0);
      ++completed;
    }

    // The restart, and the writer's repeated close.
    auto again = f.make();
    EXPECT_TRUE(again->close3(id, false, true, comment));
    auto header = load_record<image_file>(f.repo / name);
    EXPECT_EQ(header.closed, 1);
    EXPECT_EQ(header.is_checkpoint, 1);
    EXPECT_EQ(header.get_comment(), platform::utf8_to_wide(comment));
    EXPECT_EQ(load_record<image_journal>(f.repo / (name + ".journal")).block_count, 7u);
    EXPECT_EQ(velmor_test::read_file(f.db / "images.run").find(name), std::string::npos);
    for (const char* copy : {"", ".journal", ".bk", ".journal.bk"})
      EXPECT_FALSE(fs::exists(f.db / job / (name + copy))) << copy;
    // And after one more restart, still closed, still answered.
    auto third = f.make();
    EXPECT_TRUE(third->close3(id, false, true, comment));
    std::string opened;
    third->open(opened, f.info(name).connections, job, name);
    EXPECT_EQ(opened, id);
    EXPECT_EQ(third->get_instances(name), nullptr);
    EXPECT_EQ(velmor_test::read_file(f.db / "images.run").find(name), std::string::npos);
  }
  // The steps of a close run out before round 20: some closes completed.
  EXPECT_GT(completed, 0);
}

}  // namespace
}  // namespace server::test

namespace server::test {
namespace {

// The list of open images a restarted server reads: elements whose images
// are gone are left out, a header or journal is taken from its ".bk" copy,
// names that differ in case are one image, and a time that cannot be read
// empties the whole list.
TEST(image_list, a_restart_reopens_what_the_list_and_the_db_copies_allow) {
  folders f;
  const fs::path folder = f.db.path() / job;
  fs::create_directories(folder);
  auto put = [&](const std::string& file, imagex_base& record) {
    std::stringstream s;
    ASSERT_TRUE(record.save(s));
    velmor_test::write_file(folder / file, s.str());
  };
  auto image = [&](const std::string& name, const std::string& header_suffix, const std::string& journal_suffix,
                   std::uint64_t blocks) {
    server::image_file h;
    h.name = tessel::from_utf8(name);
    h.replica_id = L"replica-" + tessel::from_utf8(name);
    image_journal j;
    j.block_count = blocks;
    put(name + header_suffix, h);
    put(name + ".journal" + journal_suffix, j);
  };
  image("alpha", "", "", 3);
  image("beta", ".bk", ".bk", 7);
  image("Delta", "", "", 1);
  image("DELTA", "", "", 2);
  auto element = [](const std::string& base, const std::string& name, const std::string& id,
                    const std::string& created = "2024-Mar-05 14:03:09.250000") {
    return "{\"base\":\"" + base + "\",\"name\":\"" + name + "\",\"id\":\"" + id + "\",\"created_time\":\"" + created +
           "\",\"updated_time\":\"2024-Mar-05 14:04:00\"}";
  };
  const fs::path list = f.db.path() / "images.run";
  velmor_test::write_file(list, "{\"instances\":[" + element(job, "alpha", "i1") + "," + element(job, "beta", "i2") +
                                    "," + element(job, "gamma", "i3") + "," + element("", "alpha", "i4") + "," +
                                    element(job, "Delta", "i5") + "," + element(job, "DELTA", "i6") + "]}");
  std::size_t listed = 0;
  auto map = image_instance::load(list.wstring(), f.db_op(), &listed);
  EXPECT_EQ(listed, 6u);
  ASSERT_EQ(map.size(), 3u) << "gamma's files are gone, the empty base is skipped, the Deltas are one";
  EXPECT_EQ(map.at("alpha")->id, "i1");
  EXPECT_EQ(map.at("alpha")->journal->block_count, 3u);
  EXPECT_EQ(map.at("alpha")->replica_id, "replica-alpha");
  EXPECT_EQ(boost::posix_time::to_simple_string(map.at("alpha")->created_time), "2024-Mar-05 14:03:09.250000");
  EXPECT_EQ(map.at("beta")->journal->block_count, 7u) << "read from the .bk copies";
  EXPECT_EQ(map.at("delta")->id, "i6") << "the later of two names differing in case";
  EXPECT_EQ(map.at("delta")->journal->block_count, 2u);

  velmor_test::write_file(list, "{\"instances\":[" + element(job, "alpha", "i1") + "," +
                                    element(job, "beta", "i2", "yesterday") + "]}");
  EXPECT_TRUE(image_instance::load(list.wstring(), f.db_op(), &listed).empty()) << "one bad time empties the list";
  EXPECT_EQ(listed, image_instance::unreadable_list);

  // No list: nothing, and no error line. An empty map saves and loads back.
  fs::remove(list);
  {
    velmor_test::log_capture log(1);
    EXPECT_TRUE(image_instance::load(list.wstring(), f.db_op()).empty());
    EXPECT_TRUE(log.lines().empty());
  }
  ASSERT_TRUE(image_instance::save(list.wstring(), {}));
  EXPECT_NE(velmor_test::read_file(list).find("\"instances\": \"\""), std::string::npos) << velmor_test::read_file(list);
  EXPECT_FALSE(fs::exists(f.db.path() / "images.run.tmp"));
  EXPECT_TRUE(image_instance::load(list.wstring(), f.db_op(), &listed).empty());
  EXPECT_EQ(listed, 0u);

  // From a request: ".cdp" wins over the non-cache mode; an unset buffer is 0.
  cloud::quill::create_image_info both;
  both.name = "n";
  both.cdp = true;
  both.enable_non_cache_mode = true;
  auto made = image_instance::create(both);
  EXPECT_EQ(made->image_file->attributes, L".v1.cdp");
  EXPECT_EQ(made->image_file->buffer_size, 0u);
  EXPECT_FALSE(made->connection);
}

}  // namespace
}  // namespace server::test
