// The scan of a shared-folder pass over an exported folder: a first pass,
// an unchanged share, each kind of change, deletions alone, exclusions, an
// unreadable record of the last pass, and the commit of the pass's
// database, which a kill at any instant leaves old or new.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "platform/net/wnet.hpp"
#include "platform/process_env.hpp"
#include "server/protection/share_scan.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace server;

// Builds a small exported tree, scans it and checks the rows and outcome after each kind of
// change. Each scan compares the share with the main database and writes its findings to a
// numbered pass database; committing that file makes it the main one, so the next scan measures
// against it. Other tests damage the main database, kill a process during the commit, or block the
// swap. The last two tests need no share: they check the size, request and answer arithmetic on
// hand-made records.
void write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

void set_mtime(const fs::path& p, std::int64_t seconds) {
  // Works by offset because the file clock need not share the Unix epoch: the distance from now
  // back to the wanted second is taken off the file clock's now. A second in the future gives a
  // negative distance and so a later time.
  fs::last_write_time(p, fs::file_time_type::clock::now() -
                             std::chrono::seconds(std::time(nullptr) - seconds));
}

// The share and the job databases live in separate temporary folders, so a database file never
// turns up in the scanned tree.
struct share_scan_test : ::testing::Test {
  velmor_test::temp_dir machine{"machine"}, exported{"export"}, jobs{"jobs"};
  cloud::quill::reading_job_create_detail detail;
  fs::path main_path() const { return jobs.path() / "job.db"; }
  fs::path snapshot_path(int n) const { return jobs.path() / ("job.snap" + std::to_string(n)); }
  fs::path data() const { return exported.path() / "data"; }

  void SetUp() override {
    platform::set_machine_root(machine.path());
    platform::wnet_add_server(L"\\\\nas01", L"NFS Network", L"", L"");
    platform::wnet_add_nfs_export(L"nas01:/export", exported.path());
    // The pass starts one level below the export, so record paths are relative to data:
    // data/docs/b.txt becomes docs\b.txt.
    detail.data_source.detail.remote.path = "nas01:/export/data";
    write(data() / "a.txt", "aaaa");
    write(data() / "docs" / "b.txt", "bbbbbb");
    write(data() / "docs" / "tmp" / "t.txt", "t");
    write(data() / "logs" / "l.txt", "l");
    write(data() / "kind", "a file, later a folder");
    // Done after every file is written, because creating an entry moves its folder's time. The
    // iterator does not yield data() itself, hence the separate call after the loop.
    for (auto& e : fs::recursive_directory_iterator(data())) set_mtime(e.path(), 1700000000);
    set_mtime(data(), 1700000000);
  }
  void TearDown() override { platform::set_machine_root({}); }

  share_scan scan(int n, const share_exclusions& exclusions = share_exclusions()) {
    nas_file_op share(detail);
    EXPECT_TRUE(share.connect());
    // Without a main file the scan gets a null pointer, which is the first-pass case. The handle
    // is local, so it is let go before a test commits over the file.
    auto main = fs::exists(main_path()) ? checksum_db::open(main_path().string()) : nullptr;
    return scan_share(share, main.get(), snapshot_path(n), exclusions);
  }
  std::map<std::string, file_record> rows(const fs::path& p) {
    auto db = checksum_db::open(p.string());
    checksum_db::file_infos infos;
    EXPECT_TRUE(db && db->get_file_infos(infos));
    std::map<std::string, file_record> out;
    // Records are copied by value, so the map outlives the database handle. Indexing the result
    // with an absent path inserts a default record; use count to test for absence.
    for (auto& [k, v] : infos) out[k] = *v;
    return out;
  }
  void commit(share_scan& s, int n) {
    std::shared_ptr<checksum_db> main;
    // Passes an empty main handle, since the fixture keeps none open. A failed ASSERT returns from
    // this helper only, not from the test that called it.
    ASSERT_TRUE(commit_snapshot_database(main, s.snapshot, main_path(), snapshot_path(n)));
    ASSERT_FALSE(fs::exists(snapshot_path(n)));
  }
};

TEST_F(share_scan_test, first_pass_then_unchanged_then_each_kind_of_change) {
  auto first = scan(1);
  ASSERT_EQ(first.outcome, scan_outcome::pass) << first.error;
  EXPECT_TRUE(first.changed);
  EXPECT_TRUE(first.may_checksum_verify);
  // rows opens a second handle by path, so the scan's own handle is flushed first.
  first.snapshot->flush();
  auto r1 = rows(snapshot_path(1));
  // Four entries at the top (a.txt, docs, logs, kind), two inside docs, one in docs\tmp and one in
  // logs: the root folder itself has no row.
  EXPECT_EQ(r1.size(), 8u);
  EXPECT_EQ(r1["a.txt"].progress, 0);
  commit(first, 1);

  // A folder whose time alone moved leaves the listing unchanged.
  set_mtime(data() / "logs", 1700000300);
  auto same = scan(2);
  EXPECT_EQ(same.outcome, scan_outcome::unchanged);
  EXPECT_FALSE(same.changed);
  EXPECT_FALSE(same.may_checksum_verify);
  // An unchanged scan leaves nothing to commit, so scan 3 still compares with pass 1.
  EXPECT_FALSE(fs::exists(snapshot_path(2)));

  // A folder whose time moved is unchanged; a file that grew is changed;
  // a file that became a folder is new; one file gone, one new.
  set_mtime(data() / "docs", 1700000500);
  write(data() / "docs" / "b.txt", "bbbbbbbbbb");
  // The file has to go first: a folder cannot be created under a name that a file holds.
  fs::remove(data() / "kind");
  write(data() / "kind" / "inside.txt", "i");
  fs::remove(data() / "logs" / "l.txt");
  write(data() / "new.txt", "n");
  auto changed = scan(3);
  ASSERT_EQ(changed.outcome, scan_outcome::pass);
  EXPECT_TRUE(changed.may_checksum_verify);
  changed.snapshot->flush();
  auto r3 = rows(snapshot_path(3));
  // Progress equal to the size, 4 of 4 bytes, marks an unchanged file with nothing left to copy;
  // changed and new files start at 0.
  EXPECT_EQ(r3["a.txt"].progress, 4);
  EXPECT_EQ(r3["docs"].progress, 0);
  EXPECT_EQ(r3["docs"].type, 1);
  EXPECT_EQ(r3["docs\\b.txt"].progress, 0);
  EXPECT_EQ(r3["docs\\b.txt"].size, 10u);
  EXPECT_EQ(r3["kind"].type, 1);
  EXPECT_EQ(r3["new.txt"].progress, 0);
  EXPECT_EQ(r3.count("logs\\l.txt"), 0u);
  // Makes new.txt part of the main database, so that removing it next shows up as a deletion.
  commit(changed, 3);

  // Deletions alone still make a pass.
  fs::remove(data() / "new.txt");
  auto deleted = scan(4);
  EXPECT_EQ(deleted.outcome, scan_outcome::pass);
  // The outcome reports any difference from the last pass, while changed stays false when no entry
  // is new or altered; with nothing to copy there is nothing to verify by checksum either.
  EXPECT_FALSE(deleted.changed);
  EXPECT_FALSE(deleted.may_checksum_verify);
}

TEST_F(share_scan_test, exclusions_match_whole_components_from_the_root) {
  // Case, drive prefix, leading slash and slash direction do not matter: C:/Docs/tmp covers
  // docs\tmp and all below it. Components must match whole, so kin leaves kind alone, and from the
  // root, so /logs leaves x\logs alone.
  share_exclusions ex({"C:/Docs/tmp", "/logs", "a.TXT", "kin"});
  struct {
    const char* path;
    bool excluded;
  } cases[] = {
      {"docs\\tmp", true},  {"docs\\tmp\\t.txt", true}, {"docs\\tmpx", false}, {"docs", false},
      {"logs\\l.txt", true}, {"Logs", true},           {"a.txt", true},       {"a.txt.bak", false},
      {"kind", false},       {"x\\logs", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ex.excludes(c.path), c.excluded) << c.path;
  auto s = scan(1, ex);
  ASSERT_EQ(s.outcome, scan_outcome::pass);
  s.snapshot->flush();
  auto r = rows(snapshot_path(1));
  EXPECT_EQ(r.count("docs\\tmp\\t.txt"), 0u);
  // Excluding a folder drops its own row as well as the rows beneath it.
  EXPECT_EQ(r.count("logs"), 0u);
  EXPECT_EQ(r.count("a.txt"), 0u);
  EXPECT_EQ(r.count("docs\\b.txt"), 1u);
}

TEST_F(share_scan_test, an_unreadable_main_database_makes_no_pass) {
  {
    auto db = checksum_db::open(main_path().string());
    // Paths of 101 to 104 characters give over 300,000 bytes of path text, enough to spread the
    // rows well through the file.
    for (int i = 0; i < 3000; ++i) {
      file_record f;
      f.path = std::string(100, 'p') + std::to_string(i);
      ASSERT_TRUE(db->insert_file_info(f));
    }
  }
  auto size = fs::file_size(main_path());
  {
    // Opened for both reading and writing, because out alone would truncate the file. The garbage
    // covers the third quarter: in a 400,000-byte file, bytes 200,000 to 299,999. The beginning
    // stays intact.
    std::fstream f(main_path(), std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(size / 2));
    std::string garbage(static_cast<std::size_t>(size / 4), '\xff');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  auto s = scan(1);
  // A main database that exists but cannot be read must not pass for a missing one, which would
  // turn the scan into a first pass.
  EXPECT_EQ(s.outcome, scan_outcome::failed);
  EXPECT_FALSE(s.error.empty());
  EXPECT_FALSE(s.snapshot);
}

TEST_F(share_scan_test, a_kill_during_the_commit_leaves_the_old_or_the_new_database) {
  auto first = scan(1);
  ASSERT_EQ(first.outcome, scan_outcome::pass);
  commit(first, 1);
  const auto old_rows = rows(main_path());
  write(data() / "second.txt", "2");
  // The fixed seed repeats the same delays on each run, though where in the commit the kill lands
  // still depends on scheduling.
  std::mt19937 gen(42);
  for (int round = 0; round < 8; ++round) {
    auto next = scan(2);
    ASSERT_EQ(next.outcome, scan_outcome::pass);
    next.snapshot->flush();
    // Closed before the fork, so the child opens its own handles and inherits no open pass
    // database.
    next.snapshot.reset();
    const auto new_rows = rows(snapshot_path(2));
    pid_t child = ::fork();
    // The child leaves through _exit, which skips destructors and exit handlers; otherwise it
    // could remove the temporary folders the parent still uses.
    if (child == 0) {
      std::shared_ptr<checksum_db> main = checksum_db::open(main_path().string());
      std::shared_ptr<checksum_db> snapshot = checksum_db::open(snapshot_path(2).string());
      bool ok = commit_snapshot_database(main, snapshot, main_path(), snapshot_path(2));
      ::_exit(ok ? 0 : 1);
    }
    ::usleep(std::uniform_int_distribution<int>(0, 3000)(gen));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child has been reaped, so nothing writes any more. The row count tells the two states
    // apart: 8 rows before second.txt, 9 with it.
    auto now = rows(main_path());
    EXPECT_TRUE(now.size() == old_rows.size() || now.size() == new_rows.size()) << now.size();
    // Put the old database back for the next round.
    std::error_code ec;
    // A kill before the swap leaves the pass's file behind; removing it lets the next round start
    // without one.
    fs::remove(snapshot_path(2), ec);
    // When the commit got through, a pass without second.txt brings the main database back to 8
    // rows, and the file is then written again. Without this the next scan would find no change
    // and the outcome check would fail.
    if (now.size() == new_rows.size()) {
      fs::remove(data() / "second.txt");
      auto back = scan(3);
      ASSERT_EQ(back.outcome, scan_outcome::pass);
      commit(back, 3);
      write(data() / "second.txt", "2");
    }
  }
}

// A swap that cannot be made (here the main database's name is taken by a
// folder) answers false and leaves the pass's database for the next try;
// once the name is free, the same file is committed whole.
TEST_F(share_scan_test, a_failed_commit_answers_false_and_keeps_the_pass_database) {
  auto first = scan(1);
  ASSERT_EQ(first.outcome, scan_outcome::pass);
  const auto pass_rows = rows(snapshot_path(1));
  // A folder with something in it can neither be replaced by renaming a file over it nor deleted
  // by a plain remove, so the swap is sure to fail.
  fs::create_directories(main_path() / "taken");
  std::shared_ptr<checksum_db> main;
  EXPECT_FALSE(commit_snapshot_database(main, first.snapshot, main_path(), snapshot_path(1)));
  EXPECT_FALSE(first.snapshot) << "the pass's database is closed before the swap";
  ASSERT_TRUE(fs::exists(snapshot_path(1)));
  fs::remove_all(main_path());
  std::shared_ptr<checksum_db> none;
  // Both handles are null on this try: the pass's file is found by its path alone.
  ASSERT_TRUE(commit_snapshot_database(main, none, main_path(), snapshot_path(1)));
  EXPECT_EQ(rows(main_path()).size(), pass_rows.size());
  EXPECT_FALSE(fs::exists(snapshot_path(1)));
}

}  // namespace

namespace {

std::shared_ptr<server::file_record> record(const std::string& path, std::uint64_t size, std::int64_t progress,
                                            std::int64_t type = 0) {
  // In these tests a progress equal to the size means a finished file, and type 1 means a folder.
  auto f = std::make_shared<server::file_record>();
  f->path = path;
  f->size = size;
  f->progress = progress;
  f->type = type;
  return f;
}

TEST(share_pass_sizes, protection_size_counts_files_to_copy_and_the_missing_record) {
  constexpr std::uint64_t MiB = 1 << 20;
  velmor_test::temp_dir dir{"db"};
  server::checksum_db::file_infos files;
  for (auto f : {record("a", 10 * MiB, 0), record("b", 5, 5), record("c", 7, 3), record("d", 0, 0, 1),
                 record("e", 0, 0)})
    files[f->path] = f;
  server::image_missing_files missing;
  // Only a and c count. b is finished (5 of 5), d is a folder and e is empty; c counts its full 7
  // bytes although its progress is 3. With no main database, no file can be missing.
  EXPECT_EQ(server::protection_size(files, nullptr, missing), 10 * MiB + 7);
  EXPECT_TRUE(missing.files.empty());

  auto main = server::checksum_db::open((dir.path() / "main.db").string());
  for (auto f : {record("a", 1, 1), record("gone\\x", 1, 1), record("gone", 0, 0, 1)}) ASSERT_TRUE(main->insert_file_info(*f));
  std::uint64_t size = server::protection_size(files, main.get(), missing);
  // The two paths known only to the main database are the missing ones; a is in both.
  EXPECT_EQ(missing.files, (std::list<std::string>{"gone", "gone\\x"}));
  std::ostringstream out;
  ASSERT_TRUE(missing.save(out));
  // The missing record is written to the image too, so its saved length is added to the bytes to
  // copy.
  EXPECT_EQ(size, 10 * MiB + 7 + out.str().size());
  // The record reads back.
  std::istringstream in(out.str());
  server::image_missing_files back;
  ASSERT_TRUE(back.load(in));
  EXPECT_EQ(back.files, missing.files);
}

TEST(share_pass_sizes, checksum_requests_and_answers) {
  constexpr std::uint64_t MiB = 1 << 20;
  server::checksum_db::file_infos files;
  for (auto f : {record("x16", 16 * MiB, 0), record("x16p", 16 * MiB + 1, 0), record("done", 40 * MiB, 40 * MiB),
                 record("dir", 0, 0, 1), record("sub\\f", 3 * MiB, 0)})
    files[f->path] = f;
  // The block size is in MiB, and 0 or a negative value gives the same result as 16. A file of 16
  // MiB + 1 byte splits into one full block and a 1-byte tail, or four full blocks and the tail at
  // 4 MiB.
  struct {
    std::int32_t block;
    std::vector<std::int32_t> x16p;
  } cases[] = {{16, {16 << 20, 1}}, {0, {16 << 20, 1}}, {-3, {16 << 20, 1}}, {4, {4 << 20, 4 << 20, 4 << 20, 4 << 20, 1}}};
  for (const auto& c : cases) {
    std::uint64_t bytes = 0;
    auto request = server::checksum_request(files, c.block, bytes);
    // Each of the five files has an entry, though the finished file and the folder have no ranges
    // in theirs.
    EXPECT_EQ(request.checksums.size(), 5u);
    std::vector<std::int32_t> lengths;
    for (const auto& d : request.checksums["x16p"]) lengths.push_back(d.length);
    EXPECT_EQ(lengths, c.x16p) << c.block;
    EXPECT_TRUE(request.checksums["done"].empty());
    EXPECT_TRUE(request.checksums["dir"].empty());
    // The total covers x16, x16p and sub\f only, and does not depend on the block size.
    EXPECT_EQ(bytes, 16 * MiB + 16 * MiB + 1 + 3 * MiB) << c.block;
  }
  std::uint64_t bytes = 0;
  auto request = server::checksum_request(files, 16, bytes);
  ASSERT_EQ(request.checksums["x16"].size(), 1u);
  EXPECT_EQ(request.checksums["x16"][0].length, 16 << 20);

  cloud::quill::disks_checksums answer;
  cloud::quill::data_checksum good, negative;
  good.start = 0;
  good.length = 3 << 20;
  good.checksum = "00112233445566778899aabbccddeeff";
  negative.start = -1;
  negative.length = 5;
  // The answer uses a forward slash where the record has a backslash, and they still match. The
  // range with the negative start is dropped, and a file not in the list is not added.
  answer.checksums["sub/f"] = {good, negative};
  answer.checksums["unknown"] = {good};
  // A leftover entry at offset 99 shows that applying an answer replaces the old checksums instead
  // of merging with them.
  files["sub\\f"]->checksums[99] = nullptr;
  server::apply_checksums(files, answer);
  ASSERT_EQ(files["sub\\f"]->checksums.size(), 1u);
  EXPECT_EQ(files["sub\\f"]->checksums[0]->checksum, good.checksum);
  EXPECT_EQ(files["sub\\f"]->checksums[0]->length, 3u << 20);
  EXPECT_EQ(files.count("unknown"), 0u);
  cloud::quill::remote_folder remote;
  remote.path = "\\\\nas\\share";
  remote.paths = {"a", "b\\c"};
  EXPECT_EQ(server::source_text(remote), "\\\\nas\\share( a,b\\c )");
}

}  // namespace
