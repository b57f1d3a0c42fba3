// The power-cut hook and the writers it watches: what a cut keeps (what was
// flushed, with its folder entry) and what it undoes (everything else), and
// folder flushes shared by many writers.
#include "platform/power_cut.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/durable_file.hpp"
#include "test_support.hpp"

using namespace platform;
namespace fs = std::filesystem;

namespace {

struct armed_hook {
  armed_hook() { power_cut::arm(); }
  ~armed_hook() { power_cut::disarm(); }
};

TEST(platform_power_cut, a_cut_keeps_what_was_flushed_and_undoes_the_rest) {
  velmor_test::temp_dir dir("cut");
  const fs::path kept = dir / "kept", replaced = dir / "replaced", staged = dir / "staged", log = dir / "log",
                 fresh_log = dir / "fresh";
  velmor_test::write_file(replaced, "old");
  {
    armed_hook hook;
    // Replaced in full (file and folder flushed): stays new.
    ASSERT_TRUE(replace_file_contents(kept, "kept"));
    // Written and flushed but not swapped in before the cut; written and
    // never flushed; appended (each append flushed).
    durable_file half(replaced);
    ASSERT_TRUE(half.write("new"));
    ASSERT_TRUE(half.flush());
    durable_file unflushed(staged);
    ASSERT_TRUE(unflushed.write("lost"));
    append_file a;
    ASSERT_TRUE(a.open(log, 0));
    ASSERT_TRUE(a.append("one;"));
    ASSERT_TRUE(a.append("two;"));
    append_file b;
    ASSERT_TRUE(b.open(fresh_log, 0));
    power_cut::cut();
    // After the cut nothing reaches the disk.
    EXPECT_FALSE(a.append("three;"));
    EXPECT_FALSE(half.commit());
    EXPECT_FALSE(replace_file_contents(dir / "late", "late"));
    EXPECT_FALSE(flush_folder_entries(dir.path()));
  }
  EXPECT_EQ(velmor_test::read_file(kept), "kept");
  EXPECT_EQ(velmor_test::read_file(replaced), "old");
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_EQ(velmor_test::read_file(log), "one;two;");
  EXPECT_TRUE(fs::exists(fresh_log));  // made with its folder entry flushed
  EXPECT_FALSE(fs::exists(dir / "late"));
  // The temporary files of the two replacements the cut stopped had their
  // entries flushed with the folder (by the append file made after them):
  // they stay, as on a real disk, for the sweep of stale temporaries;
  // nothing the hook kept aside is left.
  std::size_t temporaries = 0, others = 0;
  for (auto& e : fs::directory_iterator(dir.path()))
    ++(is_replacement_temporary(e.path().filename().string()) ? temporaries : others);
  EXPECT_EQ(temporaries, 2u);
  EXPECT_EQ(others, 4u);
}

TEST(platform_power_cut, a_committed_replacement_survives_the_cut) {
  velmor_test::temp_dir dir("cut");
  const fs::path target = dir / "t";
  velmor_test::write_file(target, "before");
  armed_hook hook;
  // The commit flushes the folder after the swap: the new file stands.
  ASSERT_TRUE(replace_file_contents(target, "after"));
  power_cut::cut();
  EXPECT_EQ(velmor_test::read_file(target), "after");
}

TEST(platform_append_file, keeps_only_the_bytes_asked_and_appends_after_them) {
  velmor_test::temp_dir dir("append");
  const fs::path p = dir / "r";
  velmor_test::write_file(p, "whole-torn");
  append_file a;
  ASSERT_TRUE(a.open(p, 5));
  EXPECT_EQ(a.size(), 5u);
  ASSERT_TRUE(a.append("+next"));
  EXPECT_EQ(velmor_test::read_file(p), "whole+next");
  ASSERT_TRUE(a.clear());
  EXPECT_EQ(velmor_test::read_file(p), "");
  ASSERT_TRUE(a.append("x"));
  EXPECT_EQ(velmor_test::read_file(p), "x");
  append_file missing;
  EXPECT_FALSE(missing.open(dir / "no" / "such", 0));
  EXPECT_NE(missing.error(), 0);
  EXPECT_FALSE(missing.append("x"));
}

// Many writers flushing one folder at once: each is answered, and each
// answer comes from a flush that started after it asked.
TEST(platform_durable_file, shared_folder_flushes_answer_every_writer) {
  velmor_test::temp_dir dir("flushes");
  std::atomic<int> ok{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < 8; ++t)
    pool.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i)
        if (replace_file_contents(dir / ("f" + std::to_string(t) + "-" + std::to_string(i)), "x") &&
            flush_folder_entries(dir.path()))
          ++ok;
    });
  for (auto& t : pool) t.join();
  EXPECT_EQ(ok.load(), 200);
  EXPECT_FALSE(flush_folder_entries(dir / "missing"));
}

}  // namespace
