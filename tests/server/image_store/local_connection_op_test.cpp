// The local-folder repository: confinement of every path, in-place and
// replacing writes, backups, image removal, and files that survive a kill.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "platform/durable_file.hpp"
#include "platform/utf.hpp"
#include "server/image_store/repository/local_connection_op.hpp"
#include "test_support.hpp"
#include "tessel/windows/registry.hpp"

namespace server {
namespace {

namespace fs = std::filesystem;

struct local_repository : ::testing::Test {
  velmor_test::temp_dir dir{"repo"};
  std::shared_ptr<local_connection_op> op = std::dynamic_pointer_cast<local_connection_op>(
      connection_op::get_local_op(dir.path().string()));
  fs::path at(const std::string& name) { return dir / name; }
};

TEST_F(local_repository, paths_outside_the_root_are_refused_by_every_operation) {
  velmor_test::temp_dir outside{"outside"};
  velmor_test::write_file(outside / "victim", "keep");
  std::string rel = fs::relative(outside / "victim", dir.path()).string();
  std::stringstream content("data");
  image_journal j;
  for (std::wstring bad : {std::wstring(L"../x"), std::wstring(L"a/../../x"), std::wstring(L"..\\x"),
                           platform::utf8_to_wide(rel), platform::utf8_to_wide((outside / "victim").string()),
                           std::wstring(L"C:x"), std::wstring(L"\\x"), std::wstring(L"a\0b", 3)}) {
    SCOPED_TRACE(platform::wide_to_utf8(bad));
    EXPECT_FALSE(op->write_file(bad, content));
    EXPECT_FALSE(op->write_file(bad, j));
    EXPECT_FALSE(op->exists(bad));
    EXPECT_FALSE(op->remove_file(bad));
    EXPECT_FALSE(op->create_folder(bad));
    std::stringstream s;
    EXPECT_FALSE(op->read_file(bad, s));
    std::int32_t n = 0;
    EXPECT_FALSE(op->read_file(bad, j, n, nullptr));
    EXPECT_EQ(op->get_lock(bad, "c"), nullptr);
    EXPECT_FALSE(op->remove_files({platform::wide_to_utf8(bad)}));
  }
  EXPECT_FALSE(op->remove_image(L"../victim"));
  EXPECT_EQ(velmor_test::read_file(outside / "victim"), "keep");
  // Subfolders inside the root are fine.
  EXPECT_TRUE(op->create_folder(L"{job}\\sub"));
  EXPECT_TRUE(op->write_file(L"{job}\\sub\\f", j));
  EXPECT_TRUE(fs::exists(at("{job}/sub/f")));
}

// Links planted in the repository by someone with a shell on the machine:
// to a file outside, to a device that reads without end, to a pipe that
// never answers, a folder in the middle of the path that is a link out.
// Nothing is read, written, removed or locked through any of them.
TEST_F(local_repository, links_and_special_files_in_the_repository_are_never_followed) {
  velmor_test::temp_dir outside{"outside"};
  velmor_test::write_file(outside / "secret", "secret");
  fs::create_symlink(outside / "secret", at("img.shadow"));
  fs::create_symlink("/dev/zero", at("img.zero"));
  fs::create_directory_symlink(outside.path(), at("{job}"));
  ASSERT_EQ(::mkfifo(at("img.fifo").c_str(), 0600), 0);
  fs::create_directories(at("real"));
  fs::create_symlink(outside / "secret", at("real/inner"));
  // A second name of the outside file, and one of a file with its backup's
  // name besides (one name too many).
  fs::create_hard_link(outside / "secret", at("img.hard"));
  velmor_test::write_file(at("real/twice"), "twice");
  fs::create_hard_link(at("real/twice"), at("real/twice.bk"));
  fs::create_hard_link(at("real/twice"), at("real/thrice"));
  velmor_test::write_file(outside / "second", "secret");
  fs::create_hard_link(outside / "second", at("real/other"));
  velmor_test::write_file(at("real/other.bk"), "another file");
  image_journal j;
  for (std::wstring name : {std::wstring(L"img.shadow"), std::wstring(L"img.zero"), std::wstring(L"img.fifo"),
                            std::wstring(L"{job}/secret"), std::wstring(L"{job}\\secret"), std::wstring(L"real/inner"),
                            std::wstring(L"img.hard"), std::wstring(L"real/twice"), std::wstring(L"real/thrice"),
                            std::wstring(L"real/other")}) {
    SCOPED_TRACE(platform::wide_to_utf8(name));
    std::stringstream s;
    EXPECT_FALSE(op->read_file(name, s));
    EXPECT_TRUE(s.str().empty());
    std::ifstream in;
    EXPECT_FALSE(op->read_file(name, in));
    std::int32_t n = 0;
    EXPECT_FALSE(op->read_file(name, j, n, nullptr));
    EXPECT_FALSE(op->exists(name));
    std::stringstream content("overwritten");
    EXPECT_FALSE(op->write_file(name, content));
    EXPECT_FALSE(op->write_file(name, j));
    EXPECT_EQ(op->stage_file(name, "overwritten"), nullptr);
    EXPECT_EQ(op->get_lock(name, "c"), nullptr);
    EXPECT_FALSE(op->remove_file(name));
    EXPECT_FALSE(op->remove_files({platform::wide_to_utf8(name)}));
  }
  EXPECT_EQ(fs::hard_link_count(outside / "secret"), 2u);
  EXPECT_EQ(fs::hard_link_count(outside / "second"), 2u);
  // Through the linked folder: nothing made, removed or written outside.
  EXPECT_FALSE(op->create_folder(L"{job}\\sub"));
  EXPECT_FALSE(op->remove_file(L"{job}\\secret"));
  EXPECT_FALSE(op->remove_files({"{job}/secret"}));
  EXPECT_FALSE(fs::exists(outside / "sub"));
  EXPECT_EQ(velmor_test::read_file(outside / "secret"), "secret");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 2);
  // A plain file beside them still reads.
  velmor_test::write_file(at("real/plain"), "plain");
  std::stringstream s;
  EXPECT_TRUE(op->read_file(L"real\\plain", s));
  EXPECT_EQ(s.str(), "plain");
  EXPECT_TRUE(op->exists(L"real"));
}

// A record's save killed after its backup was kept and before the new
// record was swapped in leaves the record and its backup one file under two
// names: the record still reads and is written again.
// The second names a killed save leaves: the backup itself, or the
// backup's temporary before it took the backup's place.
TEST_F(local_repository, a_record_sharing_its_file_with_its_own_backup_still_reads_and_writes) {
  for (const char* second : {"n.journal.bk", "n.journal.bk.bak.1-2-3.0"}) {
    SCOPED_TRACE(second);
    image_journal j;
    j.block_count = 3;
    ASSERT_TRUE(op->write_file(L"n.journal", j));
    fs::remove(at("n.journal.bk"));
    fs::create_hard_link(at("n.journal"), at(second));
    image_journal back;
    std::int32_t bytes = 0;
    ASSERT_TRUE(op->read_file(L"n.journal", back, bytes, nullptr));
    EXPECT_EQ(back.block_count, 3u);
    if (std::string_view(second).ends_with(".bk")) {
      EXPECT_TRUE(op->exists(L"n.journal.bk"));
    }
    j.block_count = 4;
    EXPECT_TRUE(op->write_file(L"n.journal", j));
    ASSERT_TRUE(op->read_file(L"n.journal", back, bytes, nullptr));
    EXPECT_EQ(back.block_count, 4u);
    fs::remove(at(second));
  }
}

// Under the usual process mask (022) what it writes and makes is still
// readable by its owner only: new files, replaced ones, staged ones, folders.
TEST_F(local_repository, what_it_writes_and_makes_is_readable_by_its_owner_only) {
  const mode_t mask = ::umask(022);
  image_journal j;
  std::stringstream content("data");
  EXPECT_TRUE(op->create_folder(L"{job}\\sub"));
  EXPECT_TRUE(op->write_file(L"{job}\\sub\\img.journal", j));
  EXPECT_TRUE(op->write_file(L"{job}\\sub\\img.journal", j));  // replaced
  EXPECT_TRUE(op->write_file(L"img-00000001", content));
  auto staged = op->stage_file(L"img.cfg", "staged");
  ASSERT_NE(staged, nullptr);
  EXPECT_TRUE(staged->commit());
  ::umask(mask);
  auto mode = [&](const char* p) {
    struct stat st{};
    return ::stat(at(p).c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  };
  for (const char* file : {"{job}/sub/img.journal", "img-00000001", "img.cfg"}) EXPECT_EQ(mode(file), 0600) << file;
  for (const char* folder : {"{job}", "{job}/sub"}) EXPECT_EQ(mode(folder), 0700) << folder;
}

TEST_F(local_repository, writes_in_place_then_replace_keeping_no_leftovers) {
  image_journal j;
  j.block_count = 1;
  ASSERT_TRUE(op->write_file(L"n.journal", j));
  j.block_count = 2;
  ASSERT_TRUE(op->write_file(L"n.journal", j));
  EXPECT_FALSE(fs::exists(at("n.journal.tmp")));
  EXPECT_FALSE(fs::exists(at("n.journal.bk")));
  image_journal back;
  std::int32_t bytes = 0;
  ASSERT_TRUE(op->read_file(L"n.journal", back, bytes, nullptr));
  EXPECT_EQ(back.block_count, 2u);
  EXPECT_EQ(bytes, 21);

  // A record whose save fails leaves the old file untouched and no ".tmp".
  struct failing : imagex_base {
    bool save(std::ostream&) override { return false; }
    bool load(std::istream&) override { return false; }
  } bad;
  EXPECT_FALSE(op->write_file(L"n.journal", bad));
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  ASSERT_TRUE(op->read_file(L"n.journal", back, bytes, nullptr));
  EXPECT_EQ(back.block_count, 2u);
  EXPECT_FALSE(op->write_file(L"new", bad));
  EXPECT_FALSE(fs::exists(at("new")));

  // Block records are written from the referred buffer.
  std::string data(100000, 'r');
  image_block b;
  b.length = 100000;
  b.refer(data);
  ASSERT_TRUE(op->write_file(L"n-00000000", b));
  image_block rb;
  ASSERT_TRUE(op->read_file(L"n-00000000", rb, bytes, nullptr));
  EXPECT_EQ(rb.data, data);
  EXPECT_EQ(bytes, 100000 + 21);
}

TEST_F(local_repository, staged_files_appear_only_when_committed) {
  velmor_test::write_file(at("n.journal"), "old");
  {
    auto staged = op->stage_file(L"n.journal", "new");
    ASSERT_TRUE(staged);
    EXPECT_EQ(velmor_test::read_file(at("n.journal")), "old");
  }  // dropped: nothing changes and nothing stays beside it
  EXPECT_EQ(velmor_test::read_file(at("n.journal")), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  auto staged = op->stage_file(L"n.journal", "new");
  ASSERT_TRUE(staged && staged->commit());
  EXPECT_EQ(velmor_test::read_file(at("n.journal")), "new");
  auto fresh = op->stage_file(L"fresh", "first");
  ASSERT_TRUE(fresh && fresh->commit());
  EXPECT_EQ(velmor_test::read_file(at("fresh")), "first");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
  EXPECT_FALSE(op->stage_file(L"../outside", "x"));
  EXPECT_FALSE(op->stage_file(L"no-folder/x", "x"));
}

TEST_F(local_repository, reads_copy_to_a_replica_first) {
  velmor_test::temp_dir other{"replica"};
  auto replica = connection_op::get_local_op(other.path().string());
  image_journal j;
  j.block_count = 5;
  ASSERT_TRUE(op->write_file(L"img.journal", j));
  image_journal back;
  std::int32_t n = 0;
  ASSERT_TRUE(op->read_file(L"img.journal", back, n, replica));
  EXPECT_EQ(velmor_test::read_file(other / "img.journal"), velmor_test::read_file(at("img.journal")));
  // A replica that cannot take the file fails the read, unloaded.
  fs::create_directories(other / "blocked.journal");
  velmor_test::write_file(other / "blocked.journal" / "x", "");
  ASSERT_TRUE(op->write_file(L"blocked.journal", j));
  image_journal unloaded;
  EXPECT_FALSE(op->read_file(L"blocked.journal", unloaded, n, replica));
  EXPECT_EQ(unloaded.block_count, 0u);
}

TEST_F(local_repository, image_removal_takes_exactly_the_image_files) {
  fs::create_directories(at("sub"));
  for (const char* f : {"img", "img-00000001", "img.journal", "img.journal.bk", "im", "other-img", "img-x", "imgx",
                        "sub/img.journal", "sub/img-00000002", "sub/keep"})
    velmor_test::write_file(at(f), "x");
  fs::create_directories(at("img.journal.lock/c"));
  ASSERT_TRUE(op->remove_image(L"img"));
  for (const char* gone : {"img", "img-00000001", "img.journal", "img.journal.bk", "img.journal.lock",
                           "sub/img.journal", "sub/img-00000002"})
    EXPECT_FALSE(fs::exists(at(gone))) << gone;
  for (const char* kept : {"im", "other-img", "img-x", "imgx", "sub/keep"}) EXPECT_TRUE(fs::exists(at(kept))) << kept;
  EXPECT_TRUE(op->remove_image(L""));
  // A disk id takes its snapshots' images, never another id it begins.
  for (const char* f : {"1", "1_snap", "1_snap-00000001", "10", "10_snap", "1x_snap"}) velmor_test::write_file(at(f), "x");
  ASSERT_TRUE(op->remove_image(L"1"));
  for (const char* gone : {"1", "1_snap", "1_snap-00000001"}) EXPECT_FALSE(fs::exists(at(gone))) << gone;
  for (const char* kept : {"10", "10_snap", "1x_snap"}) EXPECT_TRUE(fs::exists(at(kept))) << kept;
  EXPECT_TRUE(op->remove_files({"none", "im"}));
  EXPECT_FALSE(fs::exists(at("im")));
}

TEST_F(local_repository, factories_and_free_space) {
  cloud::quill::connection c;
  c.type = cloud::quill::folder_type::WEBDAV;
  EXPECT_EQ(connection_op::get_local_op(c), nullptr);
  c.type = cloud::quill::folder_type::WEBDAV_EX;
  c.detail.local.path = dir.path().string();
  ASSERT_NE(connection_op::get_local_op(c), nullptr);
  EXPECT_EQ(connection_op::get_local_op(c)->root(), platform::utf8_to_wide(dir.path().string()));

  ::unsetenv("DAVROOT");
  EXPECT_EQ(connection_op::get_local_op()->root(), L"");
  ::setenv("DAVROOT", dir.path().c_str(), 1);
  EXPECT_EQ(connection_op::get_local_op()->root(), platform::utf8_to_wide(dir.path().string()));
  ::unsetenv("DAVROOT");

  auto space = fs::space(dir.path());
  op->set_min_free_space(space.available / 2);
  EXPECT_TRUE(op->is_buffer_free());
  op->set_min_free_space(~0ull);
  EXPECT_FALSE(op->is_buffer_free(L"any"));

  EXPECT_FALSE(op->stop_requested());
  op->stop_signal.connect([] { return false; });
  EXPECT_FALSE(op->stop_requested());
  op->stop_signal.connect([] { return true; });
  EXPECT_TRUE(op->stop_requested());
  EXPECT_FALSE(op->clone()->stop_requested());
}

// The free-space floor below which the repository takes no more data:
// 2 GiB, or 128 MiB in Windows PE (whose RAM disk and kit disk are small).
TEST_F(local_repository, the_free_space_floor_is_smaller_in_windows_pe) {
  EXPECT_EQ(op->min_free_space(), 2147483648ull);
  ASSERT_TRUE(velmor_test::enter_winpe());
  auto in_pe = std::dynamic_pointer_cast<local_connection_op>(connection_op::get_local_op(dir.path().string()));
  const auto floor = in_pe->min_free_space();
  tessel::windows::registry key(tessel::windows::registry::create);
  if (key.open(L"Software\\Microsoft\\Windows NT\\CurrentVersion\\WinPE")) key.delete_key();
  EXPECT_EQ(floor, 134217728ull);
  EXPECT_EQ(in_pe->clone() ? std::dynamic_pointer_cast<local_connection_op>(in_pe->clone())->min_free_space() : 0,
            134217728ull)
      << "a clone keeps the floor";
}

TEST_F(local_repository, locks_wait_until_the_connection_is_told_to_stop) {
  auto holder = op->get_lock(L"img.journal", "reader");
  ASSERT_TRUE(holder->try_lock());
  auto untied = op->get_lock(L"img.journal", "c");  // no receiver yet: not tied
  bool stop = true;
  op->stop_signal.connect([&] { return stop; });
  auto waiting = op->get_lock(L"img.journal", "c");
  EXPECT_THROW(waiting->lock(), tessel::windows::lock_able::exception);
  EXPECT_TRUE(untied->cancel_signal.empty());
  auto same_owner = op->get_lock(L"img.journal", "reader");
  EXPECT_TRUE(same_owner->lock());  // the holder's own mark lets it in
}

// A process killed at any instant while it rewrites a journal leaves a file
// that loads: the old content or the new one.
TEST_F(local_repository, a_killed_writer_leaves_old_or_new) {
  for (int round = 0; round < 5; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      image_journal j;
      for (std::uint64_t i = 1;; ++i) {
        j.block_count = i;
        j.tags.assign(i % 50, i);
        op->write_file(L"k.journal", j);
      }
    }
    // Killed at once in the first round, before or while it creates the
    // file; later rounds find it there and kill a replacement.
    if (round > 0) {
      for (int i = 0; i < 2000 && !fs::exists(dir.path() / "k.journal"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(17 * round));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    image_journal back;
    std::int32_t n = 0;
    if (round == 0 && !fs::exists(dir.path() / "k.journal")) continue;  // killed before the first rename
    if (round > 0) {
      ASSERT_TRUE(fs::exists(dir.path() / "k.journal")) << "round " << round;
    }
    bool from_main = op->read_file(L"k.journal", back, n, nullptr);
    bool from_backup = !from_main && op->read_file(L"k.journal.bk", back, n, nullptr);
    EXPECT_TRUE(from_main || from_backup) << "round " << round;
    EXPECT_EQ(back.tags.size(), back.block_count % 50);
  }
}

// The step of its replacement a killed writer dies at.
platform::replace_step kill_step;
void kill_at_step(platform::replace_step step, const fs::path&) {
  if (step == kill_step) ::kill(::getpid(), SIGKILL);
}

// A journal version written by a process that kills itself at one step of
// its replacement (or, with `not_killed`, is not killed).
constexpr int not_killed = -1;
void write_journal_killed_at(const fs::path& root, std::uint64_t version, int step) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto op = connection_op::get_local_op(root.string());
    if (step != not_killed) {
      kill_step = static_cast<platform::replace_step>(step);
      platform::set_replace_observer(kill_at_step);
    }
    image_journal j;
    j.block_count = version;
    ::_exit(op->write_file(L"k.journal", j) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (step == not_killed)
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer failed";
  else
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer was not killed at step " << step;
}

// The version a repository loads: the journal's, or its backup's when the
// journal does not load; 0 when neither does.
std::uint64_t journal_version(connection_op& op) {
  image_journal back;
  std::int32_t n = 0;
  if (op.read_file(L"k.journal", back, n, nullptr) || op.read_file(L"k.journal.bk", back, n, nullptr))
    return back.block_count;
  return 0;
}

// The version that a process that had the folder open before the writers
// came loads (it swept the folder when it opened it), and the one that a
// process opening it now loads; they must agree.
std::uint64_t journal_version_read(connection_op& opened_before, const fs::path& root) {
  const std::uint64_t old_reader = journal_version(opened_before);
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    const std::uint64_t version = journal_version(*connection_op::get_local_op(root.string()));
    ::_exit(::write(fds[1], &version, sizeof version) == sizeof version ? 0 : 1);
  }
  ::close(fds[1]);
  std::uint64_t version = 0;
  if (::read(fds[0], &version, sizeof version) != sizeof version) version = 0;
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(old_reader, version) << "a process that had the folder open loads another version than a fresh one";
  return std::min(old_reader, version);
}

// Two writers in turn, each killed at each step of its replacement of an
// existing journal (the second one finding what the first left): a process
// that had the folder open, and one that opens it now, load the journal or
// its backup at every such instant, as one of the versions written, and a
// later writer replaces it as usual.
TEST(local_repository_kills, two_writers_killed_in_turn_at_each_step_leave_a_journal_that_loads) {
  const platform::replace_step steps[] = {platform::replace_step::written, platform::replace_step::flushed,
                                          platform::replace_step::backup_kept, platform::replace_step::swapped};
  for (auto first : steps)
    for (auto second : steps) {
      SCOPED_TRACE("killed at step " + std::to_string(static_cast<int>(first)) + ", then at step " +
                   std::to_string(static_cast<int>(second)));
      velmor_test::temp_dir dir{"kills"};
      auto opened_before = connection_op::get_local_op(dir.path().string());
      write_journal_killed_at(dir.path(), 1, not_killed);
      write_journal_killed_at(dir.path(), 2, static_cast<int>(first));
      const std::uint64_t after_first = journal_version_read(*opened_before, dir.path());
      EXPECT_TRUE(after_first == 1 || after_first == 2) << "read " << after_first << " after the first kill";
      write_journal_killed_at(dir.path(), 3, static_cast<int>(second));
      const std::uint64_t after_second = journal_version_read(*opened_before, dir.path());
      EXPECT_TRUE(after_second >= 1 && after_second <= 3 && after_second >= after_first)
          << "read " << after_second << " after the second kill (" << after_first << " after the first)";
      write_journal_killed_at(dir.path(), 4, not_killed);
      EXPECT_EQ(journal_version_read(*opened_before, dir.path()), 4u);
      if (HasFatalFailure()) return;
    }
}

// Writers killed in the middle of a replacement leave temporary files
// ("k.journal.tmp.*", "k.journal.bk.bak.*", a partial block); a store that
// opens the folder in a fresh process removes them, and what was written
// stays readable.
TEST_F(local_repository, a_store_opening_its_folder_removes_what_killed_writers_left) {
  std::mt19937 rng(33);
  for (int round = 0; round < 8; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (round % 4 == 3) {
        // Ends between writing and committing a block, as a kill there does.
        platform::durable_file block(dir / "k-00000001");
        if (!block.write(std::string(100000, 'b'))) ::_exit(1);
        ::_exit(0);
      }
      image_journal j;
      for (std::uint64_t i = 1;; ++i) {
        j.block_count = i;
        j.tags.assign(i % 50, i);
        op->write_file(L"k.journal", j);
      }
    }
    // (The block writer ends by itself: a kill could come before it began.)
    if (round % 4 != 3) {
      std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 30000));
      ::kill(child, SIGKILL);
    }
    ::waitpid(child, nullptr, 0);
  }
  auto leftovers = [&] {
    std::size_t n = 0;
    for (auto& e : fs::directory_iterator(dir.path()))
      if (platform::is_replacement_temporary(e.path().filename().string())) ++n;
    return n;
  };
  ASSERT_GE(leftovers(), 1u) << "the ended block writer leaves its file";
  pid_t fresh = ::fork();
  ASSERT_GE(fresh, 0);
  if (fresh == 0) {
    auto again = connection_op::get_local_op(dir.path().string());
    ::_exit(again ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(fresh, &status, 0), fresh);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(leftovers(), 0u);
  EXPECT_FALSE(fs::exists(dir / "k-00000001")) << "a block never committed is not there";
  if (fs::exists(dir / "k.journal")) {
    image_journal back;
    std::int32_t n = 0;
    EXPECT_TRUE(op->read_file(L"k.journal", back, n, nullptr) || op->read_file(L"k.journal.bk", back, n, nullptr));
  }
}

}  // namespace
}  // namespace server
